// A whole 600 dpi A4 colour scan through morxmodule as the host loads it,
// against the simulated Genesys controller with no modelled bulk transfer
// time, next to a plain memcpy of the same bytes.
//
// The scan's CPU time is taken over the reads alone (the start with its
// calibration is outside), per output byte. The simulator produces the
// stream in the same thread, inside its control and bulk handlers; those
// handlers are timed on their own, so the whole path splits into the
// device's share and the line path's (bulk transport through the access
// bundle, colour alignment and de-interleave, shading and gamma where the
// engine does them in software, and the copies to the host's buffer). The
// cost of the timer reads themselves is measured and taken off both.
// Peak memory is the most heap the scan holds at once above what the open
// session holds (every operator new of the process, the bundle's included),
// for half and whole page heights: it must not grow with the height.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "HostScan.h"
#include "ScanningHost.h"
#include "TimedDevice.h"
#include "zkclock.h"
#include "zksim_genesys.h"
#include "zksim_usb.h"

namespace {

constexpr uint32_t kWidth300 = 2480;   // 210 mm in 1/300 inch
constexpr uint32_t kLength300 = 3508;  // 297 mm
constexpr WORD kDpi = 600;
constexpr DWORD kLinesPerRead = 64;


using zkbench::ProcessCpuSeconds;
using zkbench::TimerReadSeconds;

// The simulated controller with its handlers timed: the CPU the device
// spends producing the stream and answering requests.
using TimedDevice = zkbench::TimedDevice<zksim::genesys::GenesysDevice>;

// The scratch root with the access bundle, the manual clock, a simulated
// scanner with no transfer cost, the bundle and one open session.
struct Rig : zkbench::HostSession {
  std::string root;
  std::shared_ptr<TimedDevice> dev;
  bool ok = false;

  Rig() {
    root = zkbench::MakeAccessRoot("morx-bench", ZKACCESS_BUNDLE_PATH);
    zk::clock::setMode(zk::clock::Mode::Manual);
    zk::clock::setStartMicros(100'000'000);
    zksim::genesys::Config c;
    // Bulk data costs no virtual time; control requests keep their small
    // cost so that the engine's polling waits see the clock move.
    c.bulkBytesPerMilli = 0xFFFFFFFFu;
    dev = std::make_shared<TimedDevice>(c);
    dev->setEepromWords(std::vector<uint16_t>(64, 0));
    // Neither the bus transcript nor the device's event log may hold the
    // image: their bounds keep the peak the module's own.
    dev->setEventLimit(1024);
    zksim::setTranscriptLimits(0, 0);
    zksim::attach(dev);
    ok = Open(std::string(ZK_BUNDLE_DIR) + "/morxmodule.bundle", 0x1605);
  }
  ~Rig() {
    Close();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

using ScanResult = zkbench::HostScanResult;

ScanResult ScanOnce(Rig& rig, uint32_t length300, BYTE bits, std::vector<uint8_t>& buf) {
  const SCANNER_PARAMETERS p = zkbench::ColourWindow(INT(kWidth300), INT(length300), kDpi, bits);
  zkbench::HostScanOptions options;
  options.linesPerRead = kLinesPerRead;
  options.device = &rig.dev->time;
  return zkbench::ScanOnHost(rig.scanner, rig.id, p, buf, options);
}

// range(0): page height in eighths of A4; range(1): bits per channel.
void BM_MorxA4Colour600(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("no session on the simulated scanner");
    return;
  }
  const uint32_t length300 = uint32_t(kLength300 * state.range(0) / 8);
  const BYTE bits = BYTE(state.range(1));
  std::vector<uint8_t> buf;
  uint64_t bytes = 0, calls = 0;
  double cpu = 0, device = 0;
  int64_t rise = 0;
  for (auto _ : state) {
    const ScanResult r = ScanOnce(rig, length300, bits, buf);
    if (!r.whole()) {
      state.SkipWithError("short scan");
      return;
    }
    bytes += r.bytes;
    cpu += r.readCpu;
    device += r.deviceCpu;
    calls += r.deviceCalls;
    rise = std::max(rise, r.peakRise);
  }
  // Each timed handler costs about two timer reads: one falls inside its
  // interval, one outside.
  static const double timer = TimerReadSeconds();
  const double overhead = double(calls) * timer;
  const double deviceOwn = std::max(0.0, device - overhead);
  const double linePath = std::max(0.0, cpu - device - overhead);
  const auto perByte = [&](double seconds) { return bytes ? seconds * 1e9 / double(bytes) : 0.0; };
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["read_cpu_ns_per_byte"] = perByte(cpu);
  state.counters["device_ns_per_byte"] = perByte(deviceOwn);
  state.counters["line_path_ns_per_byte"] = perByte(linePath);
  state.counters["device_calls_per_line"] =
      double(calls) / double(state.iterations()) / (double(length300) * kDpi / 300.0);
  state.counters["peak_heap_MiB"] = double(rise) / (1024.0 * 1024.0);
  state.counters["image_MiB"] = double(bytes) / double(state.iterations()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_MorxA4Colour600)
    ->Args({4, 8})
    ->Args({8, 8})
    ->Args({8, 16})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// The same bytes, copied in the same pieces.
void BM_MemcpyA4Colour600(benchmark::State& state) {
  const size_t line = size_t(kWidth300) * kDpi / 300 * 3 * size_t(state.range(0)) / 8;
  const size_t lines = size_t(kLength300) * kDpi / 300;
  std::vector<uint8_t> src(size_t(kLinesPerRead) * line, 0x5A), dst(src.size());
  uint64_t bytes = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double start = ProcessCpuSeconds();
    for (size_t y = 0; y < lines; y += kLinesPerRead) {
      const size_t n = std::min<size_t>(kLinesPerRead, lines - y) * line;
      std::memcpy(dst.data(), src.data(), n);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
      bytes += n;
    }
    cpu += ProcessCpuSeconds() - start;
  }
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["cpu_ns_per_byte"] = bytes ? cpu * 1e9 / double(bytes) : 0.0;
}
BENCHMARK(BM_MemcpyA4Colour600)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

// The same scans as a person runs them: the scan tool in its own process,
// the simulated controller picked by name, the picture written as PNG. Peak
// memory is the most the tool's process held resident, for half and whole
// page heights: the rows stream to the file, so it must not grow with the
// height.
void BM_ZkscanMorxA4Colour600(benchmark::State& state) {
  Rig& rig = TheRig();
  const double heightMm = 297.0 * double(state.range(0)) / 8.0;
  const std::string out = rig.root + "/scan.png";
  const std::string cmd = "ZK_ROOT=" + zkbench::Quoted(rig.root) +
                          " ZK_SIM_DEVICE=genesys ZK_CLOCK=manual ZK_SIM_GENESYS=bulkBytesPerMilli=4294967295 exec " +
                          ZKSCAN_PATH + " -m " + ZK_BUNDLE_DIR + "/morxmodule.bundle --no-progress --mode colour" +
                          " --resolution 600 -x 210 -y " + std::to_string(heightMm) + " -o " + zkbench::Quoted(out) +
                          " >/dev/null";
  zkbench::MeasureChild(state, cmd, "zkscan");
  std::error_code ec;
  std::filesystem::remove(out, ec);
}
BENCHMARK(BM_ZkscanMorxA4Colour600)->Arg(4)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

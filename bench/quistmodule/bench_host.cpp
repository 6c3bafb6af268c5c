// Whole scans through the quistmodule bundle as the host loads it, against
// the simulated Kelvo scanner with no device latency: 600 dpi A4 colour, and
// 400 dpi A4 colour, where the engine reads one device line at a time and
// drops every third. The simulator produces the stream in the same thread,
// inside its handlers, which are timed on their own (the timer's own cost
// taken off): line path = read CPU - device CPU, per output byte and as a
// ratio to memcpy of the same bytes in the same pieces, in the same run.
// Peak heap is the most the scan holds above the open session (every
// operator new of the process, the bundle's included), at half and whole
// heights. A two-sided feeder page is reported apart: its back side is read
// into memory whole before it is served, so that scan holds one page.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "HostScan.h"
#include "ScanningHost.h"
#include "TimedDevice.h"
#include "zkclock.h"
#include "zksim_kelvo.h"
#include "zksim_usb.h"

namespace {

using zkbench::TimerReadSeconds;

constexpr INT kWidth300 = 2480;   // 210 mm in 1/300 inch
constexpr INT kLength300 = 3508;  // 297 mm
constexpr DWORD kLinesPerRead = 64;

using TimedDevice = zkbench::TimedDevice<zksim::kelvo::KelvoDevice>;

// The scratch root with the access bundle, the manual clock, an Ulbrin with
// its feeder and no transfer cost, the bundle and one open session.
struct Rig : zkbench::HostSession {
  std::string root;
  std::shared_ptr<TimedDevice> dev;
  bool ok = false;

  Rig() {
    root = zkbench::MakeAccessRoot("quist-host-bench", ZKACCESS_BUNDLE_PATH);
    zk::clock::setMode(zk::clock::Mode::Manual);
    zk::clock::setStartMicros(100'000'000);
    zksim::kelvo::Config c;
    c.model = zksim::kelvo::Model::Ulbrin;
    c.feederPresent = true;
    c.bulkBytesPerMilli = 0;
    dev = std::make_shared<TimedDevice>(c);
    // Neither transcript nor event log may hold the image.
    dev->setEventLimit(64);
    zksim::setTranscriptLimits(0, 0);
    zksim::attach(dev);
    DWORD err = 0;
    ok = Open(std::string(ZK_BUNDLE_DIR) + "/quistmodule.bundle", 0x1805) && scanner->LampOn(id, &err) == S_OK;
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

struct ScanResult {
  DWORD err = 0;
  uint64_t bytes = 0;
  double readCpu = 0, deviceCpu = 0, memcpyCpu = 0;
  uint64_t calls = 0;
  int64_t peakRise = 0;
};

// One side: set-up, start, every line in 64-line reads, stop. memcpy of the
// same bytes in the same pieces follows, from an image-sized source.
ScanResult ScanOnce(Rig& rig, WORD dpi, INT length300, WORD method, std::vector<uint8_t>& buf) {
  SCANNER_PARAMETERS p = zkbench::ColourWindow(kWidth300, length300, dpi, 8);
  p.wScanMethod = method;
  zkbench::HostScanOptions options;
  options.linesPerRead = kLinesPerRead;
  options.device = &rig.dev->time;
  // The start (and a back side's pre-read) is outside the line path's figure.
  const zkbench::HostScanResult scan = zkbench::ScanOnHost(rig.scanner, rig.id, p, buf, options);
  ScanResult r;
  r.err = scan.err;
  if (!scan.started) return r;
  r.bytes = scan.bytes;
  r.readCpu = scan.readCpu;
  r.deviceCpu = scan.deviceCpu;
  r.calls = scan.deviceCalls;
  r.peakRise = scan.peakRise;
  r.memcpyCpu = zkbench::MemcpySeconds(r.bytes, buf);
  return r;
}

void Report(benchmark::State& state, const ScanResult& sum, int64_t rise) {
  static const double timer = TimerReadSeconds();
  const double overhead = double(sum.calls) * timer;
  const double linePath = std::max(0.0, sum.readCpu - sum.deviceCpu - overhead);
  const auto perByte = [&](double s) { return sum.bytes ? s * 1e9 / double(sum.bytes) : 0.0; };
  state.SetBytesProcessed(int64_t(sum.bytes));
  state.counters["line_path_ns_per_byte"] = perByte(linePath);
  state.counters["device_ns_per_byte"] = perByte(std::max(0.0, sum.deviceCpu - overhead));
  state.counters["memcpy_ns_per_byte"] = perByte(sum.memcpyCpu);
  state.counters["line_path_to_memcpy"] = sum.memcpyCpu > 0 ? linePath / sum.memcpyCpu : 0;
  state.counters["peak_heap_MiB"] = double(rise) / (1024.0 * 1024.0);
  state.counters["image_MiB"] = double(sum.bytes) / double(state.iterations()) / (1024.0 * 1024.0);
}

// range(0): dpi; range(1): height in eighths of A4.
void BM_QuistFlatbedA4Colour(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("no session on the simulated scanner");
    return;
  }
  const WORD dpi = WORD(state.range(0));
  const INT length300 = INT(kLength300 * state.range(1) / 8);
  std::vector<uint8_t> buf;
  // The session's first scan makes what every later one reuses: unmeasured.
  static const bool warm = ScanOnce(rig, 300, 300, Q_SCAN_METHOD_FLATBED, buf).bytes > 0;
  benchmark::DoNotOptimize(warm);
  ScanResult sum;
  int64_t rise = 0;
  for (auto _ : state) {
    const ScanResult r = ScanOnce(rig, dpi, length300, Q_SCAN_METHOD_FLATBED, buf);
    if (r.bytes == 0) {
      state.SkipWithError("short scan");
      return;
    }
    sum.bytes += r.bytes, sum.readCpu += r.readCpu, sum.deviceCpu += r.deviceCpu;
    sum.memcpyCpu += r.memcpyCpu, sum.calls += r.calls;
    rise = std::max(rise, r.peakRise);
  }
  Report(state, sum, rise);
}
BENCHMARK(BM_QuistFlatbedA4Colour)
    ->Args({600, 4})
    ->Args({600, 8})
    ->Args({400, 4})
    ->Args({400, 8})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

// A two-sided A4 sheet at 300 dpi from the feeder: the front, then the back
// side, which the set-up reads into memory whole. range(0): 0 front, 1 back.
void BM_QuistTwoSidedA4Colour300(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("no session on the simulated scanner");
    return;
  }
  const bool back = state.range(0) == 1;
  std::vector<uint8_t> buf;
  ScanResult sum;
  int64_t rise = 0;
  for (auto _ : state) {
    rig.dev->setStack({{uint32_t(kLength300), uint32_t(kLength300)}});
    DWORD err = 0;
    if (rig.module->Get<IADF2>(SLOT_IADF2)->SetADFOptions(rig.id, Q_ADF_DUPLEX | Q_ADF_MULTIPAGE_FLOW, &err) != S_OK) {
      state.SkipWithError("two-sided option refused");
      return;
    }
    ScanResult front = ScanOnce(rig, 300, kLength300, Q_SCAN_METHOD_ADF, buf);
    // Both sides always, so that the sheet leaves the feeder whole.
    ScanResult second = ScanOnce(rig, 300, kLength300, Q_SCAN_METHOD_ADF, buf);
    const ScanResult& r = back ? second : front;
    if (second.bytes == 0 || front.bytes == 0) {
      state.SkipWithError(("short side, device error " + std::to_string(front.err) + "/" + std::to_string(second.err)).c_str());
      return;
    }
    sum.bytes += r.bytes, sum.readCpu += r.readCpu, sum.deviceCpu += r.deviceCpu;
    sum.memcpyCpu += r.memcpyCpu, sum.calls += r.calls;
    rise = std::max(rise, r.peakRise);
  }
  Report(state, sum, rise);
}
BENCHMARK(BM_QuistTwoSidedA4Colour300)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

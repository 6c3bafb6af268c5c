// Whole scans through velkmodule as the host loads it (the bundle by path,
// velkdriver bound by the module from a scratch root beside the access
// bundle), against the simulated RTS8822 with zero device latency: 600 dpi
// A4 colour at 8 and 16 bits, each at half and at whole height, read in
// pieces of 64 lines.
//
// The clock is the real one with no modelled device time, as for the
// driver's own benchmark: the start (calibration included) is timed apart
// by its wall time, and the read is measured in CPU time, so no wait
// counts. (A scaled clock would make the driver's 5 ms polls of its ring
// twenty times as frequent, and their sleeps would show as line-path CPU.)
// The driver's task reads the bulk pipe on its own thread while the host's
// thread runs the module and the driver's pipeline, so the whole path is
// the process's CPU over the reads. It splits into
//   - the simulator's share: its control and bulk handlers, timed on every
//     thread that calls them (the optical model renders each line);
//   - the module's share: ReadScanEx hands the host's buffer straight to
//     the driver's read, so the module copies nothing. Its own work is
//     timed as a long row of ReadScanEx calls that stop at its last check,
//     just before the driver would be called, times the reads of the scan.
//     BM_VelkModuleAgainstDriver checks it on the real path: a scan whose
//     pieces go in turn through ReadScanEx and straight to the driver's
//     export, the reading thread's CPU of the one less that of the other;
//   - the driver's line path (the task's transfers, the ring, the pipeline
//     and the copy to the host's buffer): the rest; the task's part of it
//     is what the process spent beyond the reading thread and the device.
// The cost of the timer reads is measured and taken off. Each share is
// also given as a ratio to memcpy of the same bytes in the same pieces
// (from an image-sized source, the fastest of three passes), in the same run.
//
// The heap is what malloc holds above what it held before the start (the
// driver's ring and buffers come from malloc), the most of the snapshots
// after the start and after every read, and operator new's peak beside it:
// neither may grow with the height. The bus transcript and the device's
// log are bounded so that neither holds the image.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "HostScan.h"
#include "RTFlowCtrl.h"
#include "ScanningHost.h"
#include "SimDriverRoot.h"
#include "TimedDevice.h"
#include "zkbundle.h"
#include "zkclock.h"
#include "zksim_rts8822.h"
#include "zksim_usb.h"

namespace {

using zkbench::ThreadCpuSeconds;
using zkbench::TimerReadSeconds;

constexpr INT kWidth300 = 2480;   // 210 mm in 1/300 inch
constexpr INT kLength300 = 3508;  // 297 mm
constexpr WORD kDpi = 600;
constexpr DWORD kLinesPerRead = 64;

using TimedDevice = zkbench::TimedDevice<zksim::rts8822::Rts8822Device>;

// The scratch root with the access bundle and the real driver, the real
// clock, the device with no modelled latency, the module bundle and one
// open session; and the driver's export as the module bound it.
struct Rig : zkbench::HostSession {
  std::unique_ptr<zktest::SimDriverRoot> root;
  std::shared_ptr<TimedDevice> dev;
  PFN_RTFlowCtrl driver = nullptr;
  bool ok = false;

  Rig() {
    root = std::make_unique<zktest::SimDriverRoot>("velk-bench", VELKDRIVER_BUNDLE_PATH, false);
    if (!root->ok) return;
    zk::clock::setMode(zk::clock::Mode::Real);
    zksim::rts8822::Config c;
    c.lineMicros = 0;
    c.stepMicros = 0;
    c.minRunMicros = 0;
    c.controlCostMicros = 0;
    // The start calibrates against the platen's white strip and the lamp:
    // the coded test image has neither, and the start fails with 12.
    c.optical = true;
    dev = std::make_shared<TimedDevice>(c);
    dev->setLogReads(false);
    dev->setEventLimit(1024);
    zksim::setTranscriptLimits(1000, 64);
    zksim::attach(dev);
    if (!Open(std::string(ZK_BUNDLE_DIR) + "/velkmodule.bundle", kZKRts8822ProductId)) return;
    // The module loaded it from this place; opening it again reuses the image.
    const auto bundle = zk::Bundle::open(root->driverPath);
    driver = bundle ? reinterpret_cast<PFN_RTFlowCtrl>(bundle->function("RTFlowCtrl")) : nullptr;
    ok = driver != nullptr;
  }
  ~Rig() {
    Close();
    root.reset();
  }

  // One piece read straight through the driver's export, as the module's
  // ReadScanEx asks for it.
  HRESULT ReadDirect(BYTE* buffer, DWORD length, DWORD* read, DWORD* err) {
    DWORD bytes = length, done = 0;
    RT_SCAN_CC cc{};
    *read = 0;
    if (driver(nullptr, RT_OP_READ, buffer, &bytes, &done, &cc) != RT_OK) {
      *err = QERR_SCANNER_COMMUNICATION_FAILED;
      return E_FAIL;
    }
    *read = done;
    return S_OK;
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

// The module's own work on one read, in seconds: ReadScanEx after the last
// line, refused at its last check (end of page) before the driver would be
// called, many times in a row on this thread. 0 when a call got further.
double ModuleReadSeconds(Rig& rig, DWORD bytesPerLine, std::vector<uint8_t>& buf) {
  constexpr int kCalls = 100000;
  DWORD read = 0, err = 0;
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < kCalls; ++i) {
    rig.scanner->ReadScanEx(rig.id, buf.data(), bytesPerLine, &read, &err);
    benchmark::DoNotOptimize(err);
  }
  const double seconds = (ThreadCpuSeconds() - start) / kCalls;
  return err == QERR_SCANNER_END_OF_PAGE ? seconds : 0;
}

// The module's share from a scan read alternately through the module and
// straight through the driver: the reading thread's CPU per byte of each.
struct ModuleShare {
  double moduleCpu = 0, driverCpu = 0;
  uint64_t moduleBytes = 0, driverBytes = 0;
  // Below the noise the difference can come out negative.
  double SignedNsPerByte() const {
    if (!moduleBytes || !driverBytes) return 0;
    return (moduleCpu / double(moduleBytes) - driverCpu / double(driverBytes)) * 1e9;
  }
};

bool SplitScan(Rig& rig, const SCANNER_PARAMETERS& p, std::vector<uint8_t>& buf, ModuleShare& share) {
  unsigned piece = 0;
  zkbench::HostScanOptions options;
  options.linesPerRead = kLinesPerRead;
  options.read = [&](BYTE* b, DWORD length, DWORD* read, DWORD* err) {
    const unsigned index = piece++;
    const bool straight = index % 2 == 1;
    const double start = ThreadCpuSeconds();
    const HRESULT hr =
        straight ? rig.ReadDirect(b, length, read, err) : rig.scanner->ReadScanEx(rig.id, b, length, read, err);
    const double cpu = ThreadCpuSeconds() - start;
    // The first read also sets up the colour arrangement and fills it ahead:
    // the first pair is left out.
    if (index >= 2) {
      (straight ? share.driverCpu : share.moduleCpu) += cpu;
      (straight ? share.driverBytes : share.moduleBytes) += *read;
    }
    return hr;
  };
  return zkbench::ScanOnHost(rig.scanner, rig.id, p, buf, options).whole();
}

// range(0): height in eighths of A4; range(1): bits per channel.
void BM_VelkA4Colour600(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError(("no session on the simulated scanner, device error " + std::to_string(rig.openError)).c_str());
    return;
  }
  const SCANNER_PARAMETERS p =
      zkbench::ColourWindow(kWidth300, INT(kLength300 * state.range(0) / 8), kDpi, BYTE(state.range(1)));
  std::vector<uint8_t> buf;
  // The session's first scan, from a cold device, is not measured.
  static const bool warm =
      zkbench::ScanOnHost(rig.scanner, rig.id, zkbench::ColourWindow(kWidth300, 300, kDpi, 8), buf).whole();
  benchmark::DoNotOptimize(warm);
  zkbench::HostScanResult sum;
  double memcpyCpu = 0, moduleCpu = 0;
  for (auto _ : state) {
    zkbench::HostScanOptions options;
    options.linesPerRead = kLinesPerRead;
    options.device = &rig.dev->time;
    options.sampleMalloc = true;
    const zkbench::HostScanResult r = zkbench::ScanOnHost(rig.scanner, rig.id, p, buf, options);
    if (!r.whole()) {
      state.SkipWithError(("short scan, device error " + std::to_string(r.err)).c_str());
      return;
    }
    memcpyCpu += zkbench::MemcpySeconds(r.bytes, buf, 3);
    const double perRead = ModuleReadSeconds(rig, r.info.dwBytesPerLine, buf);
    if (perRead == 0) {
      state.SkipWithError("a read after the last line was not refused by the module");
      return;
    }
    moduleCpu += perRead * double((r.info.dwPixelHeight + kLinesPerRead - 1) / kLinesPerRead);
    sum.bytes += r.bytes;
    sum.startWall += r.startWall;
    sum.readProcessCpu += r.readProcessCpu;
    sum.readCpu += r.readCpu;
    sum.readWall += r.readWall;
    sum.deviceCpu += r.deviceCpu;
    sum.deviceCalls += r.deviceCalls;
    sum.peakRise = std::max(sum.peakRise, r.peakRise);
    sum.mallocRise = std::max(sum.mallocRise, r.mallocRise);
  }
  // Each timed handler costs about two timer reads: one falls inside its
  // interval, one outside.
  static const double timer = TimerReadSeconds();
  const double overhead = double(sum.deviceCalls) * timer;
  const auto perByte = [&](double seconds) { return seconds * 1e9 / double(sum.bytes); };
  const double whole = perByte(std::max(0.0, sum.readProcessCpu - overhead));
  const double device = perByte(std::max(0.0, sum.deviceCpu - overhead));
  const double moduleShare = perByte(moduleCpu);
  const double driver = std::max(0.0, whole - device - moduleShare);
  const double task = std::max(0.0, whole - device - perByte(sum.readCpu));
  const double copy = perByte(memcpyCpu);
  const auto toMemcpy = [&](double ns) { return copy > 0 ? ns / copy : 0.0; };
  const double iterations = double(state.iterations());
  state.SetBytesProcessed(int64_t(sum.bytes));
  state.counters["whole_ns_per_byte"] = whole;
  state.counters["device_ns_per_byte"] = device;
  state.counters["driver_ns_per_byte"] = driver;
  state.counters["driver_task_ns_per_byte"] = task;
  state.counters["module_ns_per_byte"] = moduleShare;
  state.counters["memcpy_ns_per_byte"] = copy;
  state.counters["whole_to_memcpy"] = toMemcpy(whole);
  state.counters["device_to_memcpy"] = toMemcpy(device);
  state.counters["driver_to_memcpy"] = toMemcpy(driver);
  state.counters["module_to_memcpy"] = toMemcpy(moduleShare);
  state.counters["read_wall_ns_per_byte"] = perByte(sum.readWall);
  state.counters["start_wall_s"] = sum.startWall / iterations;
  state.counters["peak_heap_MiB"] = double(sum.mallocRise) / (1024.0 * 1024.0);
  state.counters["peak_new_MiB"] = double(sum.peakRise) / (1024.0 * 1024.0);
  state.counters["image_MiB"] = double(sum.bytes) / iterations / (1024.0 * 1024.0);
}
BENCHMARK(BM_VelkA4Colour600)
    ->Args({4, 8})
    ->Args({8, 8})
    ->Args({4, 16})
    ->Args({8, 16})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The module's share on the real path, half an A4 page at 8 bits: the
// reading thread's CPU per byte of the pieces read through ReadScanEx less
// that of the pieces read straight through the driver, in the same scan.
// Far below the pieces' own spread, it comes out either side of 0.
void BM_VelkModuleAgainstDriver(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("no session on the simulated scanner");
    return;
  }
  const SCANNER_PARAMETERS p = zkbench::ColourWindow(kWidth300, kLength300 / 2, kDpi, 8);
  std::vector<uint8_t> buf;
  ModuleShare share;
  for (auto _ : state) {
    if (!SplitScan(rig, p, buf, share)) {
      state.SkipWithError("short scan read in turn through the module and the driver");
      return;
    }
  }
  state.SetBytesProcessed(int64_t(share.moduleBytes + share.driverBytes));
  state.counters["module_ns_per_byte"] = share.SignedNsPerByte();
  state.counters["through_module_ns_per_byte"] = share.moduleCpu * 1e9 / double(share.moduleBytes);
  state.counters["straight_ns_per_byte"] = share.driverCpu * 1e9 / double(share.driverBytes);
}
BENCHMARK(BM_VelkModuleAgainstDriver)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

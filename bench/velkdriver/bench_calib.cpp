// The scan start's calibration through velkdriver's core against the
// simulated RTS8822 with its optical model and zero device latency: a cold
// start (warm-up readings, reference search, offsets, gains, dark and white
// shading, uploads) and a warm preview start that takes the cached offsets
// and gains.
//
// The start runs on the calling thread (the internal scans read
// synchronously), on the manual clock, so the modelled waits (lamp warm-up,
// settling delays) advance virtual time and cost no CPU. The simulator's
// control and bulk handlers, which make the optical image, are timed on
// their own and taken off; what is left is the driver's CPU: the passes'
// arithmetic, the register images, the tables and their uploads, the
// transfers. It is divided by the calibration bytes the driver read from
// the device (every bulk IN of the start) and set beside memcpy of the same
// bytes in the same run (the fastest of five passes).
//
// The heap is the most operator new held during the start above what it
// held before (the start's first run in the process is left out); the
// shading tables (calloc) are counted from their size. A
// start at two widths and two heights shows that it follows the width only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "FitApi.h"
#include "VelkBench.h"
#include "zkclock.h"
#include "zksim_rts8822.h"
#include "zksim_usb.h"

using namespace velkdriver;
using zkbench::ThreadCpuSeconds;

namespace {

using velkbench::Names;
using velkbench::TimedDevice;

struct StartResult {
  bool ok = false;
  uint64_t bytes = 0;    // calibration data read from the device
  double cpu = 0;        // the calling thread over the start
  double device = 0;     // of which inside the device's handlers
  uint64_t calls = 0;
  int64_t peakRise = 0;  // operator new above what was held before the start
};

class Scanner {
 public:
  Scanner() {
    zk::clock::setMode(zk::clock::Mode::Manual);
    zksim::detachAll();
    zksim::rts8822::Config config;
    config.optical = true;
    config.lineMicros = 0;
    config.stepMicros = 0;
    config.minRunMicros = 0;
    config.controlCostMicros = 0;
    dev = std::make_shared<TimedDevice>(config);
    dev->setLogReads(false);
    dev->setEventLimit(1024);
    zksim::attach(dev);
    zksim::setTranscriptLimits(1000, 64);
    fit = std::make_unique<CFitApi>();
    fit->scanParam.IniFile = names.file;
    fit->usb2 = 1;
    fit->PwmLampLevel = 0;
    fit->chip.CdSetDeviceName(reinterpret_cast<void*>(uintptr_t(u32(kZKUsbVendorId) << 16 | kZKRts8822ProductId)));
    opened = fit->chip.CdUSBOpenDriver(0, nullptr) == 0;
    fit->GetInitializeDataFromINI();
    fit->chip.CdGetInitializeDataFromINI(&names.file);
    fit->PwmLampLevel = 0;
    FirstPowerOn = 0;
    g_bInvokedByZK = 0;
    opened = opened && fit->IsScannerLinked() == 0;
  }
  ~Scanner() {
    fit->scanParam.IniFile = _INI_FILE{};
    fit.reset();
    zksim::detachAll();
  }
  void window(u16 dpi, u32 width, u32 lines, bool preview) {
    g_bInvokedByZK = preview ? 1 : 0;
    fit->previewFlag = preview ? 1 : 0;
    fit->source = 1;
    _SCAN_IMAGE_INFO& i = fit->scanInfo;
    i = {};
    i.colorMode = 0;
    i.bitDepth = 8;
    i.channel = 1;
    i.xDpi = i.yDpi = dpi;
    i.left = 0;
    i.top = 30;
    i.width = width;
    i.lines = lines;
  }
  StartResult start() {
    StartResult r;
    const int64_t live = zkbench::LiveHeapBytes();
    zkbench::ResetHeapPeak();
    dev->count(true);
    const double cpu0 = ThreadCpuSeconds();
    r.ok = fit->SetStartScan() == 0;
    r.cpu = ThreadCpuSeconds() - cpu0;
    dev->count(false);
    r.peakRise = zkbench::PeakHeapBytes() - live;
    r.bytes = dev->bytesIn.load();
    r.device = dev->time.seconds();
    r.calls = dev->time.calls.load();
    fit->remainingLines = 5;  // stopped before its end: the stop parks
    fit->SetStopScan();
    fit->chip.CdWaitScanEnd(15000);
    return r;
  }

  Names names;
  std::shared_ptr<TimedDevice> dev;
  std::unique_ptr<CFitApi> fit;
  bool opened = false;
};

double memcpyBest(uint64_t bytes) {
  const size_t piece = 64 * 1024;
  std::vector<u8> src(piece, 0x5A), dst(piece);
  double best = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const double t0 = ThreadCpuSeconds();
    for (uint64_t done = 0; done < bytes; done += piece) {
      std::memcpy(dst.data(), src.data(), size_t(std::min<uint64_t>(piece, bytes - done)));
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
    const double t = ThreadCpuSeconds() - t0;
    best = pass == 0 ? t : std::min(best, t);
  }
  return best;
}

void report(benchmark::State& state, const StartResult& sum, double memcpyCpu, u32 width) {
  static const double timer = zkbench::TimerReadSeconds();
  const double overhead = double(sum.calls) * timer;
  const double driver = std::max(0.0, sum.cpu - sum.device - overhead);
  const double device = std::max(0.0, sum.device - overhead);
  const double n = double(state.iterations());
  state.counters["calib_KiB"] = double(sum.bytes) / n / 1024.0;
  state.counters["driver_ms"] = driver * 1e3 / n;
  state.counters["device_ms"] = device * 1e3 / n;
  state.counters["driver_ns_per_byte"] = driver * 1e9 / double(sum.bytes);
  state.counters["memcpy_ns_per_byte"] = memcpyCpu * 1e9 / double(sum.bytes);
  state.counters["driver_vs_memcpy"] = memcpyCpu > 0 ? driver / memcpyCpu : 0.0;
  state.counters["device_calls"] = double(sum.calls) / n;
  state.counters["timer_us"] = timer * 1e6;
  state.counters["peak_heap_KiB"] = double(sum.peakRise) / 1024.0;
  // The six shading tables of the start (calloc: not in the operator new figure).
  state.counters["tables_KiB"] = 6.0 * (width + 20) * 2 / 1024.0;
}

void add(StartResult& sum, const StartResult& r) {
  sum.bytes += r.bytes;
  sum.cpu += r.cpu;
  sum.device += r.device;
  sum.calls += r.calls;
  sum.peakRise = std::max(sum.peakRise, r.peakRise);
}

// A cold device for every start. range(0) width, range(1) height (pixels
// and lines at 300 dpi).
void ColdStart(benchmark::State& state) {
  const u32 width = u32(state.range(0)), lines = u32(state.range(1));
  {
    // Once untimed: what the process allocates on its first start (the
    // profile texts' parsed copies, the stand-ins' tables) is not a start's.
    Scanner first;
    first.window(300, width, lines, false);
    if (first.opened) first.start();
  }
  StartResult sum;
  double memcpyCpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Scanner>();
    state.ResumeTiming();
    if (!s->opened) {
      state.SkipWithError("open failed");
      return;
    }
    s->window(300, width, lines, false);
    const StartResult r = s->start();
    if (!r.ok || r.bytes == 0) {
      state.SkipWithError("start failed");
      return;
    }
    add(sum, r);
    memcpyCpu += memcpyBest(r.bytes);
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  report(state, sum, memcpyCpu, width);
}

// Previews at 100 dpi, the whole bed: the first calibrates and fills the
// cache, the timed ones take the cached offsets and gains.
void WarmPreviewStart(benchmark::State& state) {
  const u32 width = u32(state.range(0)), lines = u32(state.range(1));
  Scanner s;
  if (!s.opened) {
    state.SkipWithError("open failed");
    return;
  }
  s.window(100, width, lines, true);
  if (!s.start().ok) {
    state.SkipWithError("cold preview failed");
    return;
  }
  StartResult sum;
  double memcpyCpu = 0;
  int used = 0;
  for (auto _ : state) {
    if (++used > 14) {  // fifteen previews per cache
      state.SkipWithError("cache used up");
      return;
    }
    const StartResult r = s.start();
    if (!r.ok || r.bytes == 0) {
      state.SkipWithError("start failed");
      return;
    }
    add(sum, r);
    memcpyCpu += memcpyBest(r.bytes);
  }
  report(state, sum, memcpyCpu, width);
}

}  // namespace

// Two widths (4 and 8 in) at two heights (1 and 11 in).
BENCHMARK(ColdStart)
    ->Args({1200, 300})
    ->Args({1200, 3300})
    ->Args({2400, 300})
    ->Args({2400, 3300})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(WarmPreviewStart)->Args({850, 1100})->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_MAIN();

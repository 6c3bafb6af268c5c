// Scans through the chip layer (set-up, scan-data task, image pipeline)
// against the simulated RTS8822 with zero device latency: 600 dpi A4 colour
// at 8 and 16 bits and a 2400 dpi strip with software arrangement, read
// through CdImageGetData in chunks of 64 lines, each at half and at whole
// height.
//
// The scan-data task reads the bulk pipe on its own thread while the reader
// runs the pipeline, so the whole path is the process's CPU time from the
// image start to the last read (the waits of both sides sleep and cost
// none). The simulator produces the stream inside its control and bulk
// handlers, on whichever thread calls them; those handlers are timed on
// their own, so the whole path splits into the device's share and the
// driver's line path (the task's transfers, the ring, the pipeline and the
// copies to the caller's buffer). The cost of the timer reads is measured
// and taken off both. The line path per output byte is set beside memcpy of
// the same bytes in the same pieces, timed in the same run (the fastest of
// five passes).
//
// The heap is what malloc holds above what it held before the scan's set-up
// (every buffer of the read path comes from malloc), the most of the
// snapshots after the start and after every read: it must not grow with the
// height. The bus transcript and the device's log are bounded so that
// neither holds the image.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ChipDriver.h"
#include "ScanParameter.h"
#include "VelkBench.h"
#include "zkclock.h"
#include "zksim_rts8822.h"
#include "zksim_usb.h"

using namespace velkdriver;

namespace {

using zkbench::ProcessCpuSeconds;
using zkbench::ThreadCpuSeconds;
using zkbench::TimerReadSeconds;

using velkbench::Names;
using velkbench::TimedDevice;

struct ScanResult {
  uint64_t bytes = 0;
  double wall = 0;       // the whole read, wall time
  double cpu = 0;        // the whole path: the process's CPU over the read
  double device = 0;     // of which inside the device's handlers
  uint64_t deviceCalls = 0;
  double memcpyCpu = 0;  // the same bytes copied in the same pieces
  int64_t peakRise = 0;  // heap above what was held before the set-up
};

ScanResult scanOnce(CChipDriver& chip, TimedDevice& dev, u16 dpi, u8 depth, u32 width, u32 lines, u8 arrange) {
  ScanResult r;
  auto image = std::make_unique<_RTS8822REGISTER>();
  std::memset(image.get(), 0, sizeof *image);
  chip.CdRegInitialize(image.get());
  image->at(0xE946) |= 0x40;
  _SCAN_IMAGE_INFO info{};
  info.colorMode = 0;
  info.bitDepth = depth;
  info.xDpi = info.yDpi = dpi;
  info.left = 10;
  info.top = 10;
  info.width = width;
  info.lines = lines;
  _SCAN_PLATFORM_INFO platform{};
  platform.arrange = arrange;
  platform.source = 1;
  platform.staggerOn = arrange == 2 ? 1 : 0;
  platform.staggerDistance = arrange == 2 ? 4 : 0;
  chip.arrangeMode = arrange;
  const u32 chunkLines = 64;
  std::vector<u8> out;
  const int64_t before = zkbench::MallocInUseBytes();
  const auto sample = [&] { r.peakRise = std::max(r.peakRise, zkbench::MallocInUseBytes() - before); };
  chip.CdRegSetParameters(image.get(), &info, &platform);
  chip.CdRegConfigInfo(image.get(), &info, &platform, nullptr);
  chip.CdRegWrite(image.get(), kRegFirst, u16(kRegCount));
  chip.CdRegSetStartScan();
  out.resize(size_t(info.lineBytes) * chunkLines);
  // From the image start on: the task fills the ring from then.
  dev.count(true);
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = ProcessCpuSeconds();
  chip.CdImageStartScan();
  sample();
  for (u32 done = 0; done < lines; done += chunkLines) {
    const u32 n = std::min(chunkLines, lines - done);
    const u32 length = n * info.lineBytes;
    if (chip.CdImageGetData(out.data(), &length) != 0) {
      r.bytes = 0;
      break;
    }
    r.bytes += length;
    sample();
  }
  r.cpu = ProcessCpuSeconds() - cpu0;
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  dev.count(false);
  r.device = dev.time.seconds();
  r.deviceCalls = dev.time.calls.load();
  chip.CdImageStopScan();
  if (r.bytes != uint64_t(info.lineBytes) * lines) r.bytes = 0;
  // The fastest of a few passes: a strip's copy takes well under a
  // millisecond, where one preemption would swamp it.
  std::vector<u8> src(out.size(), 0x5A), dst(out.size());
  for (int pass = 0; pass < 5; ++pass) {
    const double m0 = ThreadCpuSeconds();
    for (u64 copied = 0; copied < r.bytes; copied += out.size()) {
      const size_t n = size_t(std::min<u64>(out.size(), r.bytes - copied));
      std::memcpy(dst.data(), src.data(), n);
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
    const double t = ThreadCpuSeconds() - m0;
    r.memcpyCpu = pass == 0 ? t : std::min(r.memcpyCpu, t);
  }
  return r;
}

// range(0): height in eighths of the whole.
void scan(benchmark::State& state, u16 dpi, u8 depth, u32 width, u32 wholeLines, u8 arrange) {
  const u32 lines = u32(wholeLines * state.range(0) / 8);
  zk::clock::setMode(zk::clock::Mode::Real);
  zksim::detachAll();
  zksim::rts8822::Config config;
  config.lineMicros = 0;
  config.stepMicros = 0;
  config.minRunMicros = 0;
  config.controlCostMicros = 0;
  auto dev = std::make_shared<TimedDevice>(config);
  // Neither the bus transcript nor the device's log may hold the image:
  // their bounds keep the peak the driver's own.
  dev->setLogReads(false);
  dev->setEventLimit(1024);
  zksim::attach(dev);
  zksim::setTranscriptLimits(1000, 64);
  auto chip = std::make_unique<CChipDriver>();
  chip->CdSetDeviceName(reinterpret_cast<void*>(uintptr_t(u32(kZKUsbVendorId) << 16 | kZKRts8822ProductId)));
  if (chip->CdUSBOpenDriver(0, nullptr) != 0) {
    state.SkipWithError("open failed");
    zksim::detachAll();
    return;
  }
  Names names;
  chip->CdGetInitializeDataFromINI(&names.file);
  ScanResult sum;
  for (auto _ : state) {
    const ScanResult r = scanOnce(*chip, *dev, dpi, depth, width, lines, arrange);
    if (r.bytes == 0) {
      state.SkipWithError("read failed");
      break;
    }
    sum.bytes += r.bytes;
    sum.wall += r.wall;
    sum.cpu += r.cpu;
    sum.device += r.device;
    sum.deviceCalls += r.deviceCalls;
    sum.memcpyCpu += r.memcpyCpu;
    sum.peakRise = std::max(sum.peakRise, r.peakRise);
  }
  chip.reset();
  zksim::detachAll();
  if (sum.bytes == 0) return;
  // Each timed handler costs about two timer reads: one falls inside its
  // interval, one outside.
  static const double timer = TimerReadSeconds();
  const double overhead = double(sum.deviceCalls) * timer;
  const double device = std::max(0.0, sum.device - overhead);
  const double linePath = std::max(0.0, sum.cpu - sum.device - overhead);
  const auto perByte = [&](double seconds) { return seconds * 1e9 / double(sum.bytes); };
  state.SetBytesProcessed(int64_t(sum.bytes));
  state.counters["wall_ns_per_byte"] = perByte(sum.wall);
  state.counters["whole_cpu_ns_per_byte"] = perByte(sum.cpu);
  state.counters["device_ns_per_byte"] = perByte(device);
  state.counters["line_path_ns_per_byte"] = perByte(linePath);
  state.counters["memcpy_ns_per_byte"] = perByte(sum.memcpyCpu);
  state.counters["line_path_vs_memcpy"] = sum.memcpyCpu > 0 ? linePath / sum.memcpyCpu : 0.0;
  state.counters["device_calls_per_line"] = double(sum.deviceCalls) / double(state.iterations()) / double(lines);
  state.counters["peak_heap_MiB"] = double(sum.peakRise) / (1024.0 * 1024.0);
  state.counters["image_MiB"] = double(sum.bytes) / double(state.iterations()) / (1024.0 * 1024.0);
}

void A4Colour600Dpi8Bit(benchmark::State& s) { scan(s, 600, 8, 4960, 7016, 1); }
void A4Colour600Dpi16Bit(benchmark::State& s) { scan(s, 600, 16, 4960, 7016, 1); }
void Strip2400DpiArranged(benchmark::State& s) { scan(s, 2400, 8, 2400, 2000, 2); }

}  // namespace

// Half and whole height.
BENCHMARK(A4Colour600Dpi8Bit)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(A4Colour600Dpi16Bit)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Strip2400DpiArranged)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();

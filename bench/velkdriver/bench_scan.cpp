// Scans through the chip layer (set-up, scan-data task, image pipeline)
// against the simulated RTS8822 with zero device latency: 600 dpi A4 colour
// at 8 and 16 bits and a 2400 dpi strip with software arrangement, read
// through CdImageGetData in chunks of 64 lines.
//
// Counters: ns per output byte of the whole read (the task and the simulator
// run beside the reader, so this is the slower of the two), the same bytes
// copied by memcpy in the same run as a ratio, and the heap in use at half
// and at whole height above what was in use before the scan (mallinfo2:
// every buffer of the read path comes from malloc), which must not grow with
// the height.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ChipDriver.h"
#include "ScanParameter.h"
#include "zkclock.h"
#include "zksim_rts8822.h"
#include "zksim_usb.h"

using namespace velkdriver;

namespace {

struct Names {
  std::string main = "s_RtIniFile.ini", timings, curves;
  _INI_FILE file{};
  Names() {
    for (int i = 1; i <= 12; ++i) timings += "s_Timing" + std::to_string(i) + ".ini" + '\0';
    for (int i = 1; i <= 8; ++i) curves += "MotorCurve" + std::to_string(i) + ".ini" + '\0';
    file.MainProfileName = main.data();
    file.TimingFileNames = timings.data();
    file.MotorCurveFileNames = curves.data();
  }
};

// Small blocks in the arenas plus the large ones malloc maps on its own.
size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void scan(benchmark::State& state, u16 dpi, u8 depth, u32 width, u32 lines, u8 arrange) {
  zk::clock::setMode(zk::clock::Mode::Real);
  zksim::detachAll();
  zksim::rts8822::Config config;
  config.lineMicros = 0;
  config.stepMicros = 0;
  config.minRunMicros = 0;
  config.controlCostMicros = 0;
  auto sim = zksim::rts8822::replaceShared(config);
  sim->setLogReads(false);
  zksim::attach(sim);
  zksim::setTranscriptLimits(1000, 64);
  auto chip = std::make_unique<CChipDriver>();
  chip->CdSetDeviceName(reinterpret_cast<void*>(uintptr_t(u32(kZKUsbVendorId) << 16 | kZKRts8822ProductId)));
  if (chip->CdUSBOpenDriver(0, nullptr) != 0) {
    state.SkipWithError("open failed");
    return;
  }
  Names names;
  chip->CdGetInitializeDataFromINI(&names.file);
  double nsPerByte = 0, memcpyRatio = 0, halfHeap = 0, wholeHeap = 0;
  for (auto _ : state) {
    auto image = std::make_unique<_RTS8822REGISTER>();
    std::memset(image.get(), 0, sizeof *image);
    chip->CdRegInitialize(image.get());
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
    chip->arrangeMode = arrange;
    const size_t before = heapInUse();
    chip->CdRegSetParameters(image.get(), &info, &platform);
    chip->CdRegConfigInfo(image.get(), &info, &platform, nullptr);
    chip->CdRegWrite(image.get(), kRegFirst, u16(kRegCount));
    chip->CdRegSetStartScan();
    chip->CdImageStartScan();
    const u32 chunkLines = 64;
    std::vector<u8> out(size_t(info.lineBytes) * chunkLines);
    const auto t0 = std::chrono::steady_clock::now();
    u64 bytes = 0;
    for (u32 done = 0; done < lines; done += chunkLines) {
      const u32 n = lines - done < chunkLines ? lines - done : chunkLines;
      const u32 length = n * info.lineBytes;
      if (chip->CdImageGetData(out.data(), &length) != 0) {
        state.SkipWithError("read failed");
        break;
      }
      bytes += length;
      const double held = double(heapInUse() > before ? heapInUse() - before : 0) / (1024.0 * 1024.0);
      if (done < lines / 2) halfHeap = std::max(halfHeap, held);
      wholeHeap = std::max(wholeHeap, held);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    chip->CdImageStopScan();
    // The same bytes by memcpy, one chunk at a time.
    std::vector<u8> src(out.size(), 0x5A), dst(out.size());
    const auto m0 = std::chrono::steady_clock::now();
    for (u64 copied = 0; copied < bytes; copied += out.size()) {
      std::memcpy(dst.data(), src.data(), out.size());
      benchmark::DoNotOptimize(dst.data());
    }
    const double memcpyNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - m0).count();
    nsPerByte = bytes ? ns / double(bytes) : 0;
    memcpyRatio = memcpyNs > 0 ? ns / memcpyNs : 0;
    state.SetBytesProcessed(int64_t(bytes));
  }
  state.counters["ns_per_byte"] = nsPerByte;
  state.counters["vs_memcpy"] = memcpyRatio;
  state.counters["heap_half_MiB"] = halfHeap;
  state.counters["heap_whole_MiB"] = wholeHeap;
  chip.reset();
  zksim::detachAll();
}

void A4Colour600Dpi8Bit(benchmark::State& s) { scan(s, 600, 8, 4960, 7016, 1); }
void A4Colour600Dpi16Bit(benchmark::State& s) { scan(s, 600, 16, 4960, 7016, 1); }
void Strip2400DpiArranged(benchmark::State& s) { scan(s, 2400, 8, 2400, 2000, 2); }

}  // namespace

BENCHMARK(A4Colour600Dpi8Bit)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(A4Colour600Dpi16Bit)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Strip2400DpiArranged)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();

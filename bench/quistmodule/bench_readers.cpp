// The Kelvo engine's image readers, from scan control down, against the
// simulated Kelvo scanner with no transfer cost: 600 dpi A4 colour at 8 and
// 16 bits, YCC pairs, and a 2400 dpi wide strip through the line-distance
// ring. The simulator produces the stream in the same thread, inside its
// handlers, which are timed on their own: line path = read CPU - device CPU,
// reported per output byte and as a ratio to memcpy of the same bytes in the
// same run. Peak heap (every operator new of the process) is taken at half
// and whole heights: the readers hold the same buffers whatever the height.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "MacFunctions.h"
#include "ScanCtrl.h"
#include "zkclock.h"
#include "zksim_kelvo.h"
#include "zksim_usb.h"

namespace {

using namespace quist;

using zkbench::ThreadCpuSeconds;

class TimedDevice : public zksim::kelvo::KelvoDevice {
 public:
  using KelvoDevice::KelvoDevice;
  template <typename F>
  int Timed(F f) {
    if (!counting) return f();
    const double start = ThreadCpuSeconds();
    const int rc = f();
    seconds += ThreadCpuSeconds() - start;
    return rc;
  }
  int control(const zksim::SetupPacket& s, uint8_t* d) override {
    return Timed([&] { return KelvoDevice::control(s, d); });
  }
  int bulkIn(uint8_t* d, uint32_t* n) override {
    return Timed([&] { return KelvoDevice::bulkIn(d, n); });
  }
  bool counting = false;
  double seconds = 0;
};

struct Rig {
  std::string root;
  std::shared_ptr<TimedDevice> dev;
  DWORD status = 0;
  std::unique_ptr<CKelvoSFC> sfc;

  Rig() {
    root = zkbench::MakeAccessRoot("quist-bench", ZKACCESS_BUNDLE_PATH);
    zk::clock::setMode(zk::clock::Mode::Manual);
    zksim::setTranscriptLimits(64, 64);
    zksim::kelvo::Config c;
    c.bulkBytesPerMilli = 0;
    dev = std::make_shared<TimedDevice>(c);
    dev->setEventLimit(64);
    zksim::attach(dev);
    sfc = std::make_unique<CKelvoSFC>(&status);
    if (!sfc->SFC_OpenScanner()) std::abort();
  }
  ~Rig() {
    sfc->SFC_CloseScanner();
    zksim::detachAll();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

struct Case {
  WORD mode;
  WORD dpi;
  DWORD pixels;  // host pixels per line
  DWORD lines;   // whole height
  DWORD compression;
};

// The facade's window for a host scan of `lines` lines of `pixels` pixels.
SCANCTRLINFO Window(const Case& c, DWORD lines, DWORD bytesPerLine) {
  const WORD base = c.dpi > 1200 ? 2400 : c.dpi > 600 ? 1200 : c.dpi > 300 ? 600 : 300;
  SCANCTRLINFO w{};
  w.Width = c.pixels * base / c.dpi;
  w.Height = lines * base / c.dpi;
  w.ScanMode = c.mode;
  w.ScanResol = c.dpi;
  w.NominalResol = base;
  w.BytesPerLine = bytesPerLine;
  w.GrayChnel = 4;
  w.RGBOrder = 1;
  w.Is16Bit = (c.mode & kMode16Bit) ? 1 : 0;
  w.ScanMethod = kMethodFlatbed;
  return w;
}

void BM_Read(benchmark::State& state, Case c) {
  Rig& rig = TheRig();
  CKelvoSFC& sfc = *rig.sfc;
  const bool half = state.range(0) == 0;
  const DWORD lines = half ? c.lines / 2 : c.lines;
  const DWORD sample = (c.mode & kMode16Bit) ? 2 : 1;
  const DWORD bytesPerLine = c.pixels * 3 * sample;
  constexpr DWORD kLinesPerRead = 64;
  std::vector<uint8_t> buf(size_t(kLinesPerRead) * bytesPerLine);
  uint64_t bytes = 0;
  double readCpu = 0, deviceCpu = 0;
  int64_t rise = 0;
  for (auto _ : state) {
    sfc.m_wBaseResol = c.dpi > 1200 ? 2400 : c.dpi > 600 ? 1200 : c.dpi > 300 ? 600 : 300;
    sfc.m_byScanMethod = kMethodFlatbed;
    sfc.m_dwCompressionType = c.compression;
    sfc.SFC_SetScanMethod(kMethodFlatbed);
    sfc.SFC_LampOn(1);
    for (INT ready = 0; sfc.SFC_LampIsReady(&ready) && !ready;) Sleep(1000);
    SCANCTRLINFO w = Window(c, lines, bytesPerLine);
    if (!sfc.SFC_SetScanParameter(&w) || !sfc.SFC_StartScan()) {
      state.SkipWithError("set-up failed");
      return;
    }
    const int64_t before = zkbench::LiveHeapBytes();
    zkbench::ResetHeapPeak();
    rig.dev->counting = true;
    rig.dev->seconds = 0;
    const double start = ThreadCpuSeconds();
    bool ok = sfc.AllocReadImageBuffer(&sfc.m_ReadScanInfo) && sfc.PreReadImage();
    for (DWORD y = 0; ok && y < lines; y += kLinesPerRead) {
      const DWORD n = std::min(kLinesPerRead, lines - y);
      ok = sfc.ReadImage(buf.data(), n, 0);
      benchmark::DoNotOptimize(buf.data());
      bytes += uint64_t(n) * bytesPerLine;
    }
    sfc.FreeReadImageBuffer();
    readCpu += ThreadCpuSeconds() - start;
    rig.dev->counting = false;
    deviceCpu += rig.dev->seconds;
    rise = std::max(rise, zkbench::PeakHeapBytes() - before);
    sfc.SFC_StopScan();
    if (!ok) {
      state.SkipWithError("read failed");
      return;
    }
    if (rig.dev->violations()) {
      state.SkipWithError("violations at the wire");
      return;
    }
  }
  // memcpy of the same bytes, in this run: from an image-sized source into
  // the 64-line buffer, as the readers hand lines out.
  const uint64_t perScan = uint64_t(lines) * bytesPerLine;
  std::vector<uint8_t> src(perScan, 1), dst(buf.size());
  const double mstart = ThreadCpuSeconds();
  for (uint64_t done = 0; done < perScan; done += dst.size()) {
    std::memcpy(dst.data(), src.data() + done, std::min<uint64_t>(dst.size(), perScan - done));
    benchmark::DoNotOptimize(dst.data());
  }
  const double memcpyPerByte = (ThreadCpuSeconds() - mstart) / double(perScan);
  const double linePerByte = (readCpu - deviceCpu) / double(bytes);
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["line_path_ns_per_byte"] = linePerByte * 1e9;
  state.counters["device_ns_per_byte"] = deviceCpu / double(bytes) * 1e9;
  state.counters["memcpy_ns_per_byte"] = memcpyPerByte * 1e9;
  state.counters["line_path_to_memcpy"] = memcpyPerByte > 0 ? linePerByte / memcpyPerByte : 0;
  state.counters["peak_heap_MiB"] = double(rise) / (1024.0 * 1024.0);
  state.counters["lines"] = lines;
}

// 600 dpi A4: 4960 x 7016; the wide strip: 5000 pixels at 2400 dpi, 2400 lines.
BENCHMARK_CAPTURE(BM_Read, colour8_600_A4, Case{kModeColour, 600, 4960, 7016, 0})
    ->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, colour16_600_A4, Case{kModeColour | kMode16Bit, 600, 4960, 7016, 0})
    ->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, ycc_600_A4, Case{kModeColour, 600, 4960, 7016, kCompressYCC})
    ->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, colour8_2400_strip, Case{kModeColour, 2400, 5000, 2400, 0})
    ->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

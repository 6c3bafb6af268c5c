// A whole 300 dpi A4 colour scan through picturefeed: from a BMP through the
// module bundle as the host loads it, and from an LZW TIFF through the
// scanner object (the host cannot name a TIFF with the compiled settings),
// next to a plain memcpy of the same bytes. Peak memory is the most heap the
// scan holds at once (every operator new of the process, the bundle's too),
// for one and two page heights: with the file sources it must not grow with
// the height. The same page also goes through zkscan as a person runs it,
// with the tool's peak resident memory for one and two page heights.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "CScanner.h"
#include "ImageFiles.h"
#include "ScanningHost.h"
#include "zkprefs.h"

namespace {

constexpr uint32_t kWidth = 2480;   // 210 mm at 300 dpi
constexpr uint32_t kHeight = 3508;  // 297 mm
constexpr DWORD kLinesPerRead = 64;

void ResetPeak() { zkbench::ResetHeapPeak(); }
long PeakKiB() { return long(zkbench::PeakHeapBytes() / 1024); }

// The scratch folder with the sample files, made once.
struct Files {
  std::string dir;
  Files() {
    dir = std::filesystem::temp_directory_path() / "pf-bench-XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    ::setenv("ZK_ROOT", dir.c_str(), 1);
    std::filesystem::create_directories(dir + "/Preferences");
    for (uint32_t pages : {1u, 2u}) {
      const uint32_t h = kHeight * pages;
      const zkimg::Bytes rgb = zkimg::MakeChart(kWidth, h);
      zkimg::BmpSpec s;
      s.width = int32_t(kWidth);
      s.height = int32_t(h);
      zkimg::WriteFile(Bmp(pages), zkimg::BuildBmp(s, rgb));
      zkimg::TiffPage t;
      t.width = kWidth;
      t.length = h;
      t.samplesPerPixel = 3;
      t.bitsPerSample = {8, 8, 8};
      t.photometric = 2;
      t.compression = zkimg::TiffCompression::LZW;
      t.predictor = 2;
      t.rowsPerStrip = 8;  // about 60 KB per strip
      t.data = rgb;
      zkimg::WriteFile(Tiff(pages), zkimg::BuildTiff({t}, false));
    }
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Bmp(uint32_t pages) const { return dir + "/a4x" + std::to_string(pages) + ".bmp"; }
  std::string Tiff(uint32_t pages) const { return dir + "/a4x" + std::to_string(pages) + ".tif"; }
  // The working folder where the module finds "\tbmpsrc.bmp".
  std::string Work(uint32_t pages) const {
    const std::string w = dir + "/work" + std::to_string(pages);
    std::filesystem::create_directories(w);
    const std::string link = w + "/\\tbmpsrc.bmp";
    if (!std::filesystem::exists(link)) std::filesystem::create_symlink(Bmp(pages), link);
    return w;
  }
};

const Files& TheFiles() {
  static Files f;
  return f;
}

SCANNER_PARAMETERS A4(uint32_t height) {
  SCANNER_PARAMETERS p{};
  p.PixelWidth = INT(kWidth);
  p.PixelLength = INT(height);
  p.dwScanMode = Q_COLOR;
  p.dwScanOptions = Q_PIXEL_COORDINATES;
  p.byBitsPerChannel = 8;
  p.wXResolution = p.wYResolution = 300;
  return p;
}

// One scan: capabilities, parameters, buffer information, start, whole-line
// reads, stop. Answers the bytes delivered.
uint64_t ScanOnce(IScanner* s, DWORD id, uint32_t height, std::vector<uint8_t>& buf) {
  DWORD err = 0;
  SCANNER_CAPABILITIES caps{};
  if (s->GetScannerCapabilities(id, &caps, &err) != S_OK) return 0;
  SCANNER_PARAMETERS p = A4(height);
  BUFFER_INFO info{};
  if (s->SetScannerParameters(id, &p, &err) != S_OK || s->GetBufferInfo(id, &p, &info, &err) != S_OK) return 0;
  s->StartScan(id, &err);
  uint64_t total = 0;
  for (uint32_t y = 0; y < height; y += kLinesPerRead) {
    const DWORD n = std::min<DWORD>(kLinesPerRead, height - y);
    DWORD read = 0;
    if (s->ReadScanEx(id, buf.data(), n * info.dwBytesPerLine, &read, &err) != S_OK) break;
    total += read;
  }
  s->StopScan(id, &err);
  return total;
}

void Report(benchmark::State& state, uint64_t bytes, long peakRise) {
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["peak_heap_MiB"] = double(peakRise) / 1024.0;
}

void BM_ScanBmpThroughBundle(benchmark::State& state) {
  const uint32_t pages = uint32_t(state.range(0));
  const Files& f = TheFiles();
  if (::chdir(f.Work(pages).c_str()) != 0) state.SkipWithError("chdir");
  std::string error;
  static auto module = zkhost::Module::Load(std::string(ZK_BUNDLE_DIR) + "/picturefeed.bundle", &error);
  if (!module || !module->Open(0)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<uint8_t> buf(size_t(kLinesPerRead) * kWidth * 3);
  uint64_t bytes = 0;
  long rise = 0;
  for (auto _ : state) {
    // A fresh session per scan: the flatbed file is opened by the session.
    zkhost::Session session(module->Scanner());
    ResetPeak();
    const long before = PeakKiB();
    const uint64_t got = ScanOnce(module->Scanner(), session.id(), kHeight * pages, buf);
    rise = std::max(rise, PeakKiB() - before);
    if (got != uint64_t(kWidth) * 3 * kHeight * pages) state.SkipWithError("short scan");
    bytes += got;
  }
  module->Close();
  Report(state, bytes, rise);
}

void BM_ScanLzwTiffThroughScanner(benchmark::State& state) {
  const uint32_t pages = uint32_t(state.range(0));
  const Files& f = TheFiles();
  if (::chdir(f.Work(pages).c_str()) != 0) state.SkipWithError("chdir");
  picturefeed::CScanner scanner;
  std::vector<uint8_t> buf(size_t(kLinesPerRead) * kWidth * 3);
  uint64_t bytes = 0;
  long rise = 0;
  for (auto _ : state) {
    DWORD id = 0, err = 0;
    scanner.OpenScannerSession(nullptr, 0, &id, &err);
    picturefeed::SessionState& st = picturefeed::Session::Current()->m_State;
    delete st.pFlatbed;
    auto* t = new picturefeed::TIFFFile();
    t->Open(f.Tiff(pages).c_str());
    st.pFlatbed = t;
    ResetPeak();
    const long before = PeakKiB();
    const uint64_t got = ScanOnce(&scanner, id, kHeight * pages, buf);
    rise = std::max(rise, PeakKiB() - before);
    scanner.CloseScannerSession(id, &err);
    if (got != uint64_t(kWidth) * 3 * kHeight * pages) state.SkipWithError("short scan");
    bytes += got;
  }
  Report(state, bytes, rise);
}

// The in-memory fallback source holds its whole file by design: the peak
// counter shows what a source that buffers the image costs.
void BM_ScanBmpResourceThroughScanner(benchmark::State& state) {
  const uint32_t pages = uint32_t(state.range(0));
  const Files& f = TheFiles();
  if (::chdir(f.Work(pages).c_str()) != 0) state.SkipWithError("chdir");
  zk::prefs::setString("com.zk.brevix.registry", "BMPSRC", f.Bmp(pages));
  picturefeed::CScanner scanner;
  std::vector<uint8_t> buf(size_t(kLinesPerRead) * kWidth * 3);
  uint64_t bytes = 0;
  long rise = 0;
  for (auto _ : state) {
    DWORD id = 0, err = 0;
    scanner.OpenScannerSession(nullptr, 0, &id, &err);
    picturefeed::SessionState& st = picturefeed::Session::Current()->m_State;
    delete st.pFlatbed;
    st.pFlatbed = nullptr;
    ResetPeak();
    const long before = PeakKiB();
    auto* r = new picturefeed::BmpResource();
    r->Open("BMPSRC");
    st.pFlatbed = r;
    const uint64_t got = ScanOnce(&scanner, id, kHeight * pages, buf);
    rise = std::max(rise, PeakKiB() - before);
    scanner.CloseScannerSession(id, &err);
    if (got != uint64_t(kWidth) * 3 * kHeight * pages) state.SkipWithError("short scan");
    bytes += got;
  }
  Report(state, bytes, rise);
}

void BM_MemcpySameBytes(benchmark::State& state) {
  const uint32_t pages = uint32_t(state.range(0));
  const size_t total = size_t(kWidth) * 3 * kHeight * pages;
  std::vector<uint8_t> src(total, 1), buf(size_t(kLinesPerRead) * kWidth * 3);
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < total; off += buf.size()) {
      const size_t n = std::min(buf.size(), total - off);
      std::memcpy(buf.data(), src.data() + off, n);
      benchmark::DoNotOptimize(buf.data());
    }
    bytes += total;
  }
  state.SetBytesProcessed(int64_t(bytes));
}

// The same page as a person scans it: the scan tool in its own process,
// the BMP placed where the module looks, the picture written as PNG. Peak
// memory is the most the tool's process held resident, for one and two page
// heights: the rows stream to the file, so it must not grow with the height.
void BM_ZkscanBmpToPng(benchmark::State& state) {
  const uint32_t pages = uint32_t(state.range(0));
  const Files& f = TheFiles();
  const std::string out = f.dir + "/scan.png";
  const std::string cmd = "ZK_ROOT=" + zkbench::Quoted(f.dir) + " exec " + ZKSCAN_PATH + " -m " + ZK_BUNDLE_DIR +
                          "/picturefeed.bundle --no-progress --flatbed-file " + zkbench::Quoted(f.Bmp(pages)) +
                          " -o " + zkbench::Quoted(out) + " >/dev/null";
  if (zkbench::MeasureChild(state, cmd, "zkscan"))
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * 3 * kHeight * pages);
  std::error_code ec;
  std::filesystem::remove(out, ec);
}

BENCHMARK(BM_ZkscanBmpToPng)->Arg(1)->Arg(2)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanBmpThroughBundle)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanLzwTiffThroughScanner)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanBmpResourceThroughScanner)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpySameBytes)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

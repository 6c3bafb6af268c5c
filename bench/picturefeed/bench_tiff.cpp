// picturefeed's TIFF reader beside libtiff: the same A4 files at 300 dpi
// (colour LZW with the horizontal predictor, colour PackBits, colour
// uncompressed, and a bilevel CCITT page) decoded to rows by each, in the
// same run. The counter "reader_vs_libtiff" is the reader's time over
// libtiff's (below 1: the reader is faster).
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ImageFiles.h"
#include "cTiff.h"

namespace {

constexpr uint32_t kWidth = 2480;
constexpr uint32_t kHeight = 3508;
// A colour row is 2480 * 3 = 7440 bytes, so a full strip decodes to 59520. kRowsPerRead must stay
// a whole multiple of this value, because LibtiffSeconds divides the two to size its buffer.
constexpr uint32_t kRowsPerStrip = 8;
constexpr int32_t kRowsPerRead = 64;

using zkbench::ThreadCpuSeconds;

// The chart with a little noise, as a scanned page has.
zkimg::Bytes Page() {
  zkimg::Bytes rgb = zkimg::MakeChart(kWidth, kHeight);
  std::mt19937 rng(11);
  // The fixed seed makes each run decode the same pixels. rng() % 5 - 2 shifts a sample by -2 to
  // 2, and the clamp keeps 1 - 2 at 0 instead of letting it wrap to 255.
  for (auto& b : rgb) b = uint8_t(std::min(255, std::max(0, int(b) + int(rng() % 5) - 2)));
  return rgb;
}

// Packs the green sample into one bit per pixel, leftmost pixel in the high bit: pixel 10 goes to
// byte 1 under mask 0x20. Dark is 1, which matches the photometric 0 (white is zero) set for the
// CCITT page.
zkimg::Bytes Bilevel(const zkimg::Bytes& rgb) {
  const uint32_t rb = (kWidth + 7) / 8;
  zkimg::Bytes bits(size_t(rb) * kHeight, 0);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x)
      if (rgb[(size_t(y) * kWidth + x) * 3 + 1] < 128) bits[size_t(y) * rb + x / 8] |= uint8_t(0x80 >> (x % 8));
  return bits;
}

// The values index kNames and Files::path and are the benchmark's argument, so those arrays and
// the DenseRange must change together with them.
enum Kind { kLzwPredictor, kPackBits, kCcitt, kNone };
const char* const kNames[] = {"lzw_predictor", "packbits", "ccitt", "none"};

struct Files {
  std::string dir;
  std::string path[4];
  Files() {
    dir = std::filesystem::temp_directory_path() / "pf-tiff-bench-XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    const zkimg::Bytes rgb = Page();
    for (int k = 0; k < 4; ++k) {
      zkimg::TiffPage t;
      t.width = kWidth;
      t.length = kHeight;
      t.rowsPerStrip = kRowsPerStrip;
      if (k == kCcitt) {
        t.bitsPerSample = {1};
        t.photometric = 0;
        t.compression = zkimg::TiffCompression::CCITT;
        const zkimg::Bytes bits = Bilevel(rgb);
        const uint32_t rb = (kWidth + 7) / 8;
        // Each strip is encoded on its own. 3508 rows make 438 full strips and a last one of 4
        // rows, hence the min.
        for (uint32_t y = 0; y < kHeight; y += kRowsPerStrip) {
          const uint32_t n = std::min(kRowsPerStrip, kHeight - y);
          t.rawStrips.push_back(zkimg::EncodeCCITT(bits.data() + size_t(y) * rb, kWidth, n, 0));
        }
      } else {
        t.samplesPerPixel = 3;
        t.bitsPerSample = {8, 8, 8};
        t.photometric = 2;
        t.compression = k == kLzwPredictor ? zkimg::TiffCompression::LZW
                        : k == kPackBits   ? zkimg::TiffCompression::PackBits
                                           : zkimg::TiffCompression::None;
        t.predictor = k == kLzwPredictor ? 2 : 1;
        t.data = rgb;
      }
      path[k] = dir + "/" + kNames[k] + ".tif";
      zkimg::WriteFile(path[k], zkimg::BuildTiff({t}, false));
    }
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const Files& TheFiles() {
  static Files f;
  return f;
}

// Every row through the reader, kRowsPerRead at a time, as the module reads.
double ReaderSeconds(const std::string& path, std::vector<uint8_t>& buf, bool* ok) {
  // Opening and closing fall inside the timed span here and in LibtiffSeconds, so the ratio
  // compares the same work.
  const double start = ThreadCpuSeconds();
  picturefeed::cTiffLibrary t(path.c_str(), picturefeed::kTiffMM);
  *ok = t.OpenTiff() == picturefeed::kTiffOK && t.GetSubfile(0) == picturefeed::kTiffOK;
  const int32_t rb = int32_t(t.RowBytes());
  buf.resize(size_t(rb) * kRowsPerRead);
  // The first failure ends the loop. 3508 = 54 * 64 + 52, so the last read asks for 52 rows.
  for (int32_t y = 0; *ok && y < int32_t(kHeight); y += kRowsPerRead) {
    const int32_t n = std::min<int32_t>(kRowsPerRead, int32_t(kHeight) - y);
    *ok = t.GetImage(0, y, n, buf.data(), rb) == picturefeed::kTiffOK;
    benchmark::DoNotOptimize(buf.data());
  }
  t.CloseTiff();
  return ThreadCpuSeconds() - start;
}

// Every strip through libtiff's decoder, into the same kRowsPerRead-row
// buffer the reader fills.
double LibtiffSeconds(const std::string& path, std::vector<uint8_t>& buf, bool* ok) {
  const double start = ThreadCpuSeconds();
  TIFF* t = TIFFOpen(path.c_str(), "r");
  *ok = t != nullptr;
  if (t) {
    constexpr uint32_t kStripsPerRead = kRowsPerRead / kRowsPerStrip;
    const size_t stripSize = size_t(TIFFStripSize(t));
    // Room for eight decoded strips. Strip s lands in slot s % 8, so strip 8 overwrites strip 0.
    // The short last strip yields fewer bytes, and only a negative result counts as failure.
    buf.resize(stripSize * kStripsPerRead);
    const uint32_t strips = TIFFNumberOfStrips(t);
    for (uint32_t s = 0; *ok && s < strips; ++s) {
      *ok = TIFFReadEncodedStrip(t, s, buf.data() + (s % kStripsPerRead) * stripSize, tmsize_t(stripSize)) >= 0;
      benchmark::DoNotOptimize(buf.data());
    }
    TIFFClose(t);
  }
  return ThreadCpuSeconds() - start;
}

void BM_TiffReaderVsLibtiff(benchmark::State& state) {
  const int kind = int(state.range(0));
  // The first call writes all four files, so it has to stay outside the timed loop.
  const std::string& path = TheFiles().path[kind];
  state.SetLabel(kNames[kind]);
  // Kept across iterations, so that later resizes to the same size find the room already
  // allocated.
  std::vector<uint8_t> a, b;
  double reader = 0, libtiff = 0;
  for (auto _ : state) {
    bool okA = false, okB = false;
    reader += ReaderSeconds(path, a, &okA);
    libtiff += LibtiffSeconds(path, b, &okB);
    if (!okA || !okB) {
      state.SkipWithError(okA ? "libtiff failed" : "reader failed");
      return;
    }
  }
  // Throughput counts decoded bytes, not file bytes: 310 per bilevel row, 7440 per colour row.
  const double rowBytes = kind == kCcitt ? (kWidth + 7) / 8 : kWidth * 3.0;
  const double bytes = rowBytes * kHeight * double(state.iterations());
  state.counters["reader_MBps"] = bytes / reader / 1e6;
  state.counters["libtiff_MBps"] = bytes / libtiff / 1e6;
  state.counters["reader_vs_libtiff"] = reader / libtiff;
}
BENCHMARK(BM_TiffReaderVsLibtiff)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

// Cross-check of the TIFF reader against an independent writer: libtiff
// writes files in each compression the reader handles, and the reader must
// decode them to the rows libtiff was given.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <random>

#include "Scratch.h"
#include "cTiff.h"

using namespace picturefeed;
using zkimg::Bytes;

namespace {

struct LibtiffCase {
  const char* name;
  uint16_t compression;
  uint16_t predictor;
  uint16_t bits;
  uint16_t samples;
  uint16_t photometric;
  bool bigEndian;
  bool noise = false;  // one large strip of noise: the LZW table fills and clears
};

class PfTiffLibtiff : public ScratchTest, public ::testing::WithParamInterface<LibtiffCase> {};
class PfTiffLibtiffWriter : public ScratchTest {};

// Bilevel rows made of runs of random lengths, some long enough for the
// make-up and extended make-up codes.
Bytes BilevelRows(uint32_t width, uint32_t rows) {
  const uint32_t rb = (width + 7) / 8;
  Bytes b(size_t(rb) * rows, 0);
  std::mt19937 rng(7);
  for (uint32_t y = 0; y < rows; ++y) {
    uint32_t x = 0;
    bool black = false;
    while (x < width) {
      const uint32_t kind = rng() % 4;
      uint32_t run = kind == 0 ? rng() % 8 : kind == 1 ? rng() % 70 : kind == 2 ? rng() % 700 : rng() % 2700;
      run = std::min(run, width - x);
      if (black)
        for (uint32_t i = x; i < x + run; ++i) b[size_t(y) * rb + i / 8] |= uint8_t(0x80 >> (i % 8));
      x += run;
      black = !black;
    }
  }
  return b;
}

TEST_P(PfTiffLibtiff, ReaderDecodesLibtiffFile) {
  const LibtiffCase& c = GetParam();
  const uint32_t width = c.bits == 1 ? 3000 : c.noise ? 1000 : 301;
  const uint32_t rows = c.bits == 1 ? 40 : c.noise ? 120 : 57;
  const uint32_t rb = (uint32_t(c.bits) * c.samples * width + 7) / 8;
  Bytes data;
  if (c.bits == 1) {
    data = BilevelRows(width, rows);
  } else {
    // Smooth content with noise, so LZW builds long strings and clears its table.
    data.resize(size_t(rb) * rows);
    std::mt19937 rng(3);
    for (size_t i = 0; i < data.size(); ++i) data[i] = c.noise ? uint8_t(rng() % 61) : uint8_t((i / 7) % 251 + (rng() % 3));
  }
  const std::string path = Path("lib.tif");
  TIFF* t = TIFFOpen(path.c_str(), c.bigEndian ? "wb" : "wl");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, rows);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
  if (c.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, c.predictor);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, c.noise ? rows : 16u);
  TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
  TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0);
  TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  for (uint32_t y = 0; y < rows; ++y) {
    Bytes row(data.begin() + size_t(y) * rb, data.begin() + size_t(y + 1) * rb);
    ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
  }
  TIFFClose(t);

  cTiffLibrary r(path.c_str(), kTiffMM);
  ASSERT_EQ(r.OpenTiff(), kTiffOK);
  ASSERT_EQ(r.GetSubfile(0), kTiffOK);
  ASSERT_EQ(r.RowBytes(), rb);
  Bytes out(data.size(), 0xEE);
  // Pieces that start inside strips.
  for (uint32_t first = 0; first < rows; first += 11) {
    const uint32_t n = std::min(11u, rows - first);
    ASSERT_EQ(r.GetImage(0, int(first), int(n), out.data() + size_t(first) * rb, int(rb)), kTiffOK) << first;
  }
  // libtiff takes native samples and stores big-endian files big-endian; the
  // reader hands out the file's order.
  Bytes expect = data;
  if (c.bits == 16 && c.bigEndian)
    for (size_t i = 0; i + 1 < expect.size(); i += 2) std::swap(expect[i], expect[i + 1]);
  // libtiff's fax coder takes 0 bits as white whatever the photometric; the
  // reader keeps the file's sense, so under BlackIsZero white comes out as 1.
  if (c.compression == COMPRESSION_CCITTRLE && c.photometric == 1)
    for (auto& b : expect) b = uint8_t(~b);
  EXPECT_EQ(out, expect);
  EXPECT_FLOAT_EQ(r.XResolution(), 300.5f);
}

INSTANTIATE_TEST_SUITE_P(
    PfCompressions, PfTiffLibtiff,
    ::testing::Values(LibtiffCase{"NoneGrey8", COMPRESSION_NONE, 1, 8, 1, 1, false},
                      LibtiffCase{"NoneRgb8Big", COMPRESSION_NONE, 1, 8, 3, 2, true},
                      LibtiffCase{"NoneGrey16Big", COMPRESSION_NONE, 1, 16, 1, 1, true},
                      LibtiffCase{"LzwGrey8", COMPRESSION_LZW, 1, 8, 1, 1, false},
                      LibtiffCase{"LzwRgb8Predictor", COMPRESSION_LZW, 2, 8, 3, 2, false},
                      LibtiffCase{"LzwRgb8PredictorBig", COMPRESSION_LZW, 2, 8, 3, 2, true},
                      LibtiffCase{"LzwGrey16", COMPRESSION_LZW, 1, 16, 1, 1, false},
                      LibtiffCase{"LzwNoiseOneStrip", COMPRESSION_LZW, 1, 8, 1, 1, false, true},
                      LibtiffCase{"PackBitsRgb8", COMPRESSION_PACKBITS, 1, 8, 3, 2, false},
                      LibtiffCase{"PackBitsGrey8Big", COMPRESSION_PACKBITS, 1, 8, 1, 1, true},
                      LibtiffCase{"CcittPhotometric0", COMPRESSION_CCITTRLE, 1, 1, 1, 0, false},
                      LibtiffCase{"CcittPhotometric1Big", COMPRESSION_CCITTRLE, 1, 1, 1, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The other way round: the fax coder of the project's TIFF writer, which the
// reader's tests rely on, read back by libtiff. Whole rows of one colour
// need the widest make-up code more than once.
TEST_F(PfTiffLibtiffWriter, LibtiffDecodesProjectFaxCoder) {
  const uint32_t width = 6000, rows = 40, rb = width / 8;
  Bytes data = BilevelRows(width, rows);
  std::fill(data.begin(), data.begin() + rb, 0x00);
  std::fill(data.begin() + rb, data.begin() + 2 * rb, 0xFF);
  for (uint16_t photometric : {0, 1}) {
    zkimg::TiffPage p;
    p.width = width;
    p.length = rows;
    p.bitsPerSample = {1};
    p.photometric = photometric;
    p.compression = zkimg::TiffCompression::CCITT;
    p.rowsPerStrip = 16;
    p.data = data;
    const std::string path = Write("fax.tif", zkimg::BuildTiff({p}, photometric == 1));
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint16_t compression = 0;
    ASSERT_EQ(TIFFGetField(t, TIFFTAG_COMPRESSION, &compression), 1);
    EXPECT_EQ(compression, COMPRESSION_CCITTRLE);
    Bytes row(rb);
    for (uint32_t y = 0; y < rows; ++y) {
      ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1) << y;
      // libtiff hands out 0 as white; the writer stores a set bit as black
      // under WhiteIsZero and as white under BlackIsZero.
      Bytes want(data.begin() + size_t(y) * rb, data.begin() + size_t(y + 1) * rb);
      if (photometric == 1)
        for (auto& b : want) b = uint8_t(~b);
      ASSERT_EQ(row, want) << "photometric " << photometric << " row " << y;
    }
    TIFFClose(t);
  }
}

}  // namespace

// The TIFF reader's strip cursor: reading the rows of a compressed strip in
// order continues the decode instead of starting the strip over, so a tall
// single-strip image costs work linear in its height; reads backwards, in
// other strips, after other file access or after damage still give what a
// decode from the strip's start gives.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "Scratch.h"
#include "TFileSource.h"
#include "cTiff.h"

using namespace picturefeed;
using zkimg::Bytes;
using zkimg::TiffCompression;
using zkimg::TiffPage;

namespace {

struct TallCase {
  const char* name;
  TiffCompression compression;
  std::vector<uint16_t> bits;
  uint16_t predictor;
  uint32_t width;
};

// Rows that give every coder something to do: runs of one value (PackBits
// repeats, long LZW strings, long fax runs) next to noise (literals, a table
// that fills and clears, short fax runs).
Bytes MixedRows(uint32_t rowBytes, uint32_t rows, uint32_t seed) {
  Bytes b(size_t(rowBytes) * rows);
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < rows; ++y) {
    uint8_t* p = b.data() + size_t(y) * rowBytes;
    const uint32_t flat = rng() % (rowBytes + 1);
    const uint8_t v = uint8_t(rng() % 3 == 0 ? 0xFF : y / 7);
    for (uint32_t i = 0; i < rowBytes; ++i) p[i] = i < flat ? v : uint8_t(rng());
  }
  return b;
}

void PrintTo(const TallCase& c, std::ostream* os) { *os << c.name; }

TiffPage TallPage(const TallCase& c, uint32_t height, uint32_t rowsPerStrip = 0, uint32_t seed = 5) {
  TiffPage p;
  p.width = c.width;
  p.length = height;
  p.bitsPerSample = c.bits;
  p.samplesPerPixel = uint16_t(c.bits.size());
  p.photometric = c.bits.size() == 3 ? 2 : c.compression == TiffCompression::CCITT ? 0 : 1;
  p.compression = c.compression;
  p.predictor = c.predictor;
  p.rowsPerStrip = rowsPerStrip;
  uint32_t bits = 0;
  for (uint16_t b : c.bits) bits += b;
  const uint32_t rb = (bits * c.width + 7) / 8;
  p.data = MixedRows(rb, height, seed);
  // Bits past the last pixel of a row are not stored: the reader gives zeros.
  if (const uint32_t used = bits * c.width % 8)
    for (uint32_t y = 0; y < height; ++y) p.data[size_t(y) * rb + rb - 1] &= uint8_t(0xFF00u >> used);
  return p;
}

const TallCase kTallCases[] = {
    {"None", TiffCompression::None, {8}, 1, 40},
    {"Ccitt", TiffCompression::CCITT, {1}, 1, 300},
    {"Lzw", TiffCompression::LZW, {8}, 1, 40},
    {"LzwRgbPredictor", TiffCompression::LZW, {8, 8, 8}, 2, 17},
    {"PackBits", TiffCompression::PackBits, {8}, 1, 40},
};

class PfTiffCursor : public ScratchTest, public ::testing::WithParamInterface<TallCase> {
 protected:
  std::unique_ptr<cTiffLibrary> Open(const Bytes& file) {
    path_ = Write("tall.tif", file);
    auto t = std::make_unique<cTiffLibrary>(path_.c_str(), kTiffMM);
    EXPECT_EQ(t->OpenTiff(), kTiffOK);
    EXPECT_EQ(t->GetSubfile(0), kTiffOK);
    return t;
  }
  // One row through a reader of its own: always a decode from the strip's start.
  int FreshRow(uint32_t y, uint8_t* dest, int32_t stride) {
    cTiffLibrary t(path_.c_str(), kTiffMM);
    if (t.OpenTiff() != kTiffOK || t.GetSubfile(0) != kTiffOK) return -1;
    return t.GetImage(0, int32_t(y), 1, dest, stride);
  }
  std::string path_;
};

// Ten thousand rows in one strip, read one row at a time in order: every row
// is right, each is decoded once, and the compressed input is read once.
TEST_P(PfTiffCursor, TallSingleStripReadInOrderIsLinear) {
  const uint32_t kHeight = 10000;
  const TiffPage p = TallPage(GetParam(), kHeight);
  const Bytes file = zkimg::BuildTiff({p}, true);
  auto t = Open(file);
  ASSERT_EQ(t->RowsPerStrip(), kHeight);
  const uint32_t rb = t->RowBytes();
  ASSERT_EQ(size_t(rb) * kHeight, p.data.size());
  Bytes row(rb);
  for (uint32_t y = 0; y < kHeight; ++y) {
    std::fill(row.begin(), row.end(), 0xEE);
    ASSERT_EQ(t->GetImage(0, int32_t(y), 1, row.data(), int32_t(rb)), kTiffOK) << y;
    ASSERT_TRUE(std::equal(row.begin(), row.end(), p.data.begin() + size_t(y) * rb)) << "row " << y;
  }
  EXPECT_EQ(t->DecodedRows(), kHeight);
  // Never more compressed input than the file holds; decoding from the start
  // for each row would have taken about kHeight / 2 times that.
  EXPECT_LE(t->StripBytesRead(), file.size());
}

// The scan path reads through the file source in small pieces; the same
// linear work shows there.
TEST_P(PfTiffCursor, FileSourceReadsTallStripInPieces) {
  const uint32_t kHeight = 3000;
  const TiffPage p = TallPage(GetParam(), kHeight);
  path_ = Write("tall.tif", zkimg::BuildTiff({p}, false));
  TIFFFile src;
  ASSERT_TRUE(src.Open(path_.c_str()));
  const uint32_t rb = uint32_t(src.BytesPerLine());
  Bytes out(p.data.size(), 0xEE);
  for (uint32_t y = 0; y < kHeight; y += 7) {
    const uint32_t n = std::min<uint32_t>(7, kHeight - y);
    ASSERT_EQ(src.ReadLines(out.data() + size_t(y) * rb, int(y), int(n)), 1) << y;
  }
  EXPECT_EQ(out, p.data);
  EXPECT_EQ(src.Reader()->DecodedRows(), kHeight);
}

// Backwards, skipping forward, into another strip and back, and with other
// reads of the file in between: each row is the stored one.
TEST_P(PfTiffCursor, ReadsOutOfOrderGiveTheRightRows) {
  const uint32_t kHeight = 600;
  const TiffPage p = TallPage(GetParam(), kHeight, 250);  // strips of 250, 250, 100 rows
  auto t = Open(zkimg::BuildTiff({p}, false));
  const uint32_t rb = t->RowBytes();
  auto expectRow = [&](uint32_t y) {
    Bytes row(rb, 0xEE);
    ASSERT_EQ(t->GetImage(0, int32_t(y), 1, row.data(), int32_t(rb)), kTiffOK) << y;
    EXPECT_TRUE(std::equal(row.begin(), row.end(), p.data.begin() + size_t(y) * rb)) << "row " << y;
  };
  for (uint32_t y = 0; y < 120; ++y) expectRow(y);
  const uint64_t inOrder = t->DecodedRows();
  EXPECT_EQ(inOrder, 120u);
  expectRow(40);  // backwards: the strip starts over
  if (p.compression != TiffCompression::None) {
    EXPECT_EQ(t->DecodedRows(), inOrder + 41);
  }
  expectRow(41);  // and continues from there
  expectRow(200);  // a skip forward decodes only the rows between
  if (p.compression != TiffCompression::None) {
    EXPECT_EQ(t->DecodedRows(), inOrder + 41 + 1 + 159);
  }
  expectRow(260);  // the next strip
  expectRow(201);  // back in the first strip
  expectRow(249);  // its last row
  expectRow(599);  // the last row of the image
  // Directory values read from elsewhere in the file move the file between
  // rows; the decoder still continues where its input stopped.
  uint16_t bits[3] = {};
  uint32_t n = 0;
  for (uint32_t y = 202; y < 215; ++y) {
    ASSERT_EQ(t->GetEntryData(258, 0, -1, sizeof bits, nullptr, &n, bits), kTiffOK);
    ASSERT_EQ(t->GetEntryData(273, 0, -1, 0, nullptr, &n, nullptr), kTiffOK);
    expectRow(y);
  }
  // Several rows at once, starting behind the cursor and crossing strips.
  Bytes block(size_t(rb) * 300, 0xEE);
  ASSERT_EQ(t->GetImage(0, 100, 300, block.data(), int32_t(rb)), kTiffOK);
  EXPECT_TRUE(std::equal(block.begin(), block.end(), p.data.begin() + size_t(100) * rb));
}

// A directory change forgets the cursor: the same strip index of another
// page is another strip.
TEST_P(PfTiffCursor, OtherDirectoryIsAnotherStrip) {
  const TiffPage a = TallPage(GetParam(), 80, 0, 11);
  const TiffPage b = TallPage(GetParam(), 80, 0, 12);
  auto t = Open(zkimg::BuildTiff({a, b}, true));
  const uint32_t rb = t->RowBytes();
  Bytes row(rb);
  for (uint32_t y = 0; y < 30; ++y) ASSERT_EQ(t->GetImage(0, int32_t(y), 1, row.data(), int32_t(rb)), kTiffOK);
  ASSERT_EQ(t->GetSubfile(1), kTiffOK);
  ASSERT_EQ(t->GetImage(0, 30, 1, row.data(), int32_t(rb)), kTiffOK);
  EXPECT_TRUE(std::equal(row.begin(), row.end(), b.data.begin() + size_t(30) * rb));
  ASSERT_EQ(t->GetSubfile(0), kTiffOK);
  ASSERT_EQ(t->GetImage(0, 31, 1, row.data(), int32_t(rb)), kTiffOK);
  EXPECT_TRUE(std::equal(row.begin(), row.end(), a.data.begin() + size_t(31) * rb));
  // Closed and opened again: the file is read afresh.
  EXPECT_EQ(t->CloseTiff(), 0);
  ASSERT_EQ(t->OpenTiff(), kTiffOK);
  ASSERT_EQ(t->GetSubfile(0), kTiffOK);
  ASSERT_EQ(t->GetImage(0, 32, 1, row.data(), int32_t(rb)), kTiffOK);
  EXPECT_TRUE(std::equal(row.begin(), row.end(), a.data.begin() + size_t(32) * rb));
}

// The strip the writer would store for a page of one strip.
Bytes EncodeStrip(const TiffPage& p, uint32_t rowBytes) {
  Bytes raw = p.data;
  switch (p.compression) {
    case TiffCompression::None: return raw;
    case TiffCompression::PackBits: return zkimg::EncodePackBits(raw.data(), rowBytes, p.length);
    case TiffCompression::CCITT: return zkimg::EncodeCCITT(raw.data(), p.width, p.length, p.photometric);
    case TiffCompression::LZW:
      if (p.predictor == 2) zkimg::ApplyPredictor(raw.data(), rowBytes, p.length, p.samplesPerPixel);
      return zkimg::EncodeLZW(raw.data(), raw.size());
  }
  return raw;
}

// Damaged strips: reading rows in order on one reader answers every row with
// the code and bytes a decode from the strip's start gives, also at the first
// failure and for the rows after it.
TEST_P(PfTiffCursor, DamagedStripMatchesDecodeFromStart) {
  const uint32_t kHeight = 40;
  TiffPage p = TallPage(GetParam(), kHeight);
  const uint32_t rb = uint32_t((p.bitsPerSample.size() * p.bitsPerSample[0] * p.width + 7) / 8);
  const Bytes strip = EncodeStrip(p, rb);
  {
    // The strip as written decodes to the rows.
    p.rawStrips = {strip};
    auto t = Open(zkimg::BuildTiff({p}, false));
    Bytes out(p.data.size(), 0xEE);
    ASSERT_EQ(t->GetImage(0, 0, int32_t(kHeight), out.data(), int32_t(rb)), kTiffOK);
    ASSERT_EQ(out, p.data);
  }
  std::mt19937 rng(99);
  int failures = 0;
  for (int variant = 0; variant < 12; ++variant) {
    Bytes bad = strip;
    if (variant % 3 == 2) {
      bad.resize(bad.size() / 2 + rng() % (bad.size() / 4));  // cut short; what follows is read instead
    } else {
      for (int k = 0; k < 1 + variant % 4; ++k) bad[rng() % (bad.size() / 2)] ^= uint8_t(1 + rng() % 255);
    }
    p.rawStrips = {bad};
    auto t = Open(zkimg::BuildTiff({p}, variant % 2 == 0));
    ASSERT_EQ(t->RowBytes(), rb);
    for (uint32_t y = 0; y < kHeight; ++y) {
      Bytes got(rb, 0xEE), want(rb, 0xEE);
      const int rc = t->GetImage(0, int32_t(y), 1, got.data(), int32_t(rb));
      const int wantRc = FreshRow(y, want.data(), int32_t(rb));
      ASSERT_EQ(rc, wantRc) << "variant " << variant << " row " << y;
      if (rc == kTiffOK) {
        EXPECT_EQ(got, want) << "variant " << variant << " row " << y;
      } else {
        ++failures;
      }
    }
  }
  // Uncompressed rows read whatever the file holds; the coders meet damage.
  if (p.compression != TiffCompression::None) {
    EXPECT_GT(failures, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(PfCodecs, PfTiffCursor, ::testing::ValuesIn(kTallCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

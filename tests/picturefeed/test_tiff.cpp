// The TIFF reader: byte orders, depths, strips, directories, the four
// compressions with hand-computed golden code streams, and malformed files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <tuple>

#include "Scratch.h"
#include "TFileSource.h"
#include "cTiff.h"

using namespace picturefeed;
using zkimg::Bytes;
using zkimg::TiffCompression;
using zkimg::TiffPage;

namespace {

// Tests here build a TIFF in memory with zkimg::BuildTiff or byte by byte, write it to a scratch
// file and compare what cTiffLibrary decodes with the rows that went in or were worked out by
// hand. Open carries out the order the reader needs: construct, OpenTiff, then GetSubfile, after
// which GetImage can deliver rows. The parameterised fixtures below derive from this one to share
// Open and path_.
class PfTiff : public ScratchTest {
 protected:
  // Opens a file written from pages and selects directory 0.
  std::unique_ptr<cTiffLibrary> Open(const Bytes& file, int* rc = nullptr) {
    // Each call reuses the name t.tif, so a test that opens two files finishes reading from the
    // first reader before it calls Open again.
    path_ = Write("t.tif", file);
    auto t = std::make_unique<cTiffLibrary>(path_.c_str(), kTiffMM);
    int r = t->OpenTiff();
    // A directory is selected only after a successful open, so rc reports the first step that
    // failed.
    if (r == kTiffOK) r = t->GetSubfile(0);
    if (rc) *rc = r;
    return t;
  }
  // Kept in the fixture so that the string behind the c_str() given to the reader outlives Open; a
  // second Open assigns it anew.
  std::string path_;
};

// Builds a page with one entry in bps per sample; three samples make it RGB (photometric 2), any
// other number BlackIsZero (1). With rps left at 0 the whole image goes into one strip.
TiffPage Page(uint32_t w, uint32_t h, std::vector<uint16_t> bps, TiffCompression c, uint32_t rps = 0) {
  TiffPage p;
  p.width = w;
  p.length = h;
  p.samplesPerPixel = uint16_t(bps.size());
  p.bitsPerSample = bps;
  p.photometric = bps.size() == 3 ? 2 : 1;
  p.compression = c;
  p.rowsPerStrip = rps;
  uint32_t bits = 0;
  for (auto b : bps) bits += b;
  // Rows are padded to whole bytes: 37 pixels of three 16-bit samples are 1776 bits, so 222 bytes.
  // The size_t cast comes before the multiplication so that the product is formed in the wider
  // type.
  p.data = Pattern((size_t(bits) * w + 7) / 8, h, w * 7 + h);
  return p;
}

using Case = std::tuple<bool, std::vector<uint16_t>, TiffCompression>;

// Runs 2 byte orders x 4 sample layouts x 3 compressions, 24 cases.
class PfTiffRows : public PfTiff, public ::testing::WithParamInterface<Case> {};

// Every depth, byte order and compression delivers the stored rows, read in
// pieces that cross strip boundaries.
TEST_P(PfTiffRows, DeliversStoredRowsInPieces) {
  const auto& [bigEndian, bps, compression] = GetParam();
  // 45 rows at 16 per strip make strips of 16, 16 and 13 rows. The ten-row reads below cross a
  // boundary at rows 10 to 19 (row 16) and 30 to 39 (row 32), and the last read is cut to 5 rows.
  TiffPage p = Page(37, 45, bps, compression, 16);
  int rc = -1;
  auto t = Open(zkimg::BuildTiff({p}, bigEndian), &rc);
  ASSERT_EQ(rc, kTiffOK);
  // Open constructs the reader with kTiffMM in every case, so this also shows that the file's own
  // mark decides the order.
  EXPECT_EQ(t->ByteOrder(), bigEndian ? kTiffMM : kTiffII);
  const uint32_t rb = t->RowBytes();
  ASSERT_EQ(rb * 45u, p.data.size());
  // The 0xEE fill makes bytes that the reader leaves unwritten show up in the comparison.
  Bytes out(p.data.size(), 0xEE);
  for (int first = 0; first < 45; first += 10) {
    const int n = std::min(10, 45 - first);
    ASSERT_EQ(t->GetImage(0, first, n, out.data() + size_t(first) * rb, int32_t(rb)), kTiffOK) << first;
  }
  EXPECT_EQ(out, p.data);
}

// CCITT is left out because these layouts have 8 or 16 bits per sample, while the CCITT cases
// further down use 1-bit pixels.
INSTANTIATE_TEST_SUITE_P(
    PfAllKinds, PfTiffRows,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(std::vector<uint16_t>{8}, std::vector<uint16_t>{16},
                                         std::vector<uint16_t>{8, 8, 8}, std::vector<uint16_t>{16, 16, 16}),
                       ::testing::Values(TiffCompression::None, TiffCompression::LZW, TiffCompression::PackBits)));

TEST_F(PfTiff, SameImageInBothByteOrdersGivesSameRows) {
  TiffPage p = Page(20, 9, {8}, TiffCompression::None, 4);
  // The two files differ in this flag as well as in byte order; the pixel data stays the same.
  p.shortTags = true;
  int rc1 = -1, rc2 = -1;
  auto a = Open(zkimg::BuildTiff({p}, false), &rc1);
  Bytes ra(20 * 9);
  ASSERT_EQ(rc1, 0);
  ASSERT_EQ(a->GetImage(0, 0, 9, ra.data(), 20), 0);
  p.shortTags = false;
  // This overwrites the file that reader a was opened on, which is why a's rows are fetched first.
  // The size checks below use values a already holds.
  auto b = Open(zkimg::BuildTiff({p}, true), &rc2);
  Bytes rb(20 * 9);
  ASSERT_EQ(rc2, 0);
  ASSERT_EQ(b->GetImage(0, 0, 9, rb.data(), 20), 0);
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(a->Width(), 20u);
  EXPECT_EQ(b->Length(), 9u);
}

// GetImage hands out sample bytes as stored and swaps nothing: 12 34 comes back as 12 34 from both
// files, although it means 0x1234 in one and 0x3412 in the other. Callers must consult ByteOrder()
// to interpret 16-bit samples.
TEST_F(PfTiff, SixteenBitSamplesKeepFileByteOrder) {
  TiffPage p = Page(2, 1, {16}, TiffCompression::None);
  p.data = {0x12, 0x34, 0xAB, 0xCD};
  for (bool be : {false, true}) {
    int rc = -1;
    auto t = Open(zkimg::BuildTiff({p}, be), &rc);
    ASSERT_EQ(rc, 0);
    Bytes out(4);
    ASSERT_EQ(t->GetImage(0, 0, 1, out.data(), 4), 0);
    EXPECT_EQ(out, p.data) << be;
  }
}

TEST_F(PfTiff, DirectoryChainAndKeptValues) {
  TiffPage a = Page(10, 4, {8}, TiffCompression::None);
  TiffPage b = Page(12, 5, {8, 8, 8}, TiffCompression::LZW);
  TiffPage c = Page(14, 6, {8}, TiffCompression::PackBits);
  c.writeResolution = false;  // keeps the resolution of the directory before
  // Set on the middle page, so the value found after the last page can be told to come from there.
  b.xresNum = 150;
  int rc = -1;
  auto t = Open(zkimg::BuildTiff({a, b, c}, true), &rc);
  ASSERT_EQ(rc, 0);
  const uint32_t widths[] = {10, 12, 14};
  const Bytes* data[] = {&a.data, &b.data, &c.data};
  // Directories must be visited in ascending order here, because the resolution check after the
  // loop depends on directory 1 having been read just before directory 2.
  for (int16_t i = 0; i < 3; ++i) {
    ASSERT_EQ(t->GetSubfile(i), kTiffOK) << i;
    EXPECT_EQ(t->Width(), widths[i]);
    Bytes out(data[i]->size());
    ASSERT_EQ(t->GetImage(0, 0, int(t->Length()), out.data(), int(t->RowBytes())), 0);
    EXPECT_EQ(out, *data[i]);
  }
  // Directory 2 is current and has no resolution of its own, so this is 150 + 0.5 carried over
  // from directory 1.
  EXPECT_FLOAT_EQ(t->XResolution(), 150.5f);
  // Three directories have indices 0 to 2; both the index just past them and a negative one are
  // refused.
  EXPECT_EQ(t->GetSubfile(3), kTiffReadError);
  EXPECT_EQ(t->GetSubfile(-1), kTiffReadError);
}

// The chain walk: each directory's offset, the place of the final zero link
// in append mode, and a chain whose last link points back to its first
// directory, which has no end and must still stop.
TEST_F(PfTiff, IndexSubfileWalksTheChain) {
  const TiffPage p = Page(6, 3, {8}, TiffCompression::None);
  // Little-endian, because the u16 and u32 helpers below assemble values low byte first.
  Bytes f = zkimg::BuildTiff({p, p, p}, false);
  auto u16 = [&](size_t at) { return uint32_t(f[at] | f[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  // The links as the file holds them: header, then each directory's next.
  std::vector<uint32_t> dirs;
  // The header stores the offset of the first directory at byte 4. From here on link is the
  // position of a link, not its value.
  uint32_t link = 4;
  while (u32(link) != 0) {
    dirs.push_back(u32(link));
    // A directory is a 2-byte entry count, 12 bytes per entry and then the 4-byte link to the next
    // one. With 7 entries at offset 8 the link would lie at 8 + 2 + 84 = 94.
    link = dirs.back() + 2 + 12 * u16(dirs.back());
  }
  ASSERT_EQ(dirs.size(), 3u);
  // The loop stopped on a link holding zero, so this is the position where a further directory
  // would be attached.
  const uint32_t lastLink = link;

  int rc = -1;
  auto t = Open(f, &rc);
  ASSERT_EQ(rc, 0);
  for (uint16_t n = 0; n < 3; ++n) {
    uint32_t at = 0;
    // IndexSubfile answers 1 for success and 0 for failure, the reverse of the kTiff codes, where
    // success is 0.
    EXPECT_EQ(t->IndexSubfile(n, &at), 1) << n;
    EXPECT_EQ(at, dirs[n]) << n;
  }
  uint32_t at = 77;
  EXPECT_EQ(t->IndexSubfile(3, &at), 0);
  // 0x8000 asks for append mode: the result is the position of the final zero link, not the offset
  // of a directory.
  EXPECT_EQ(t->IndexSubfile(0x8000, &at), 1);
  EXPECT_EQ(at, lastLink);

  // Replaces the zero link with the first directory's offset, low byte first, so that the chain
  // runs 0, 1, 2, 0 and so on.
  for (int k = 0; k < 4; ++k) f[lastLink + k] = uint8_t(dirs[0] >> (8 * k));
  auto loop = Open(f, &rc);
  ASSERT_EQ(rc, 0);
  // Append mode has no zero link to find in a ring, so it must give up with 0.
  EXPECT_EQ(loop->IndexSubfile(0x8000, &at), 0);
  // Plain indices still count around the ring: step 4 passes 0, 1, 2, 0 and lands on directory 1.
  EXPECT_EQ(loop->IndexSubfile(4, &at), 1);
  EXPECT_EQ(at, dirs[1]);
  // 32767 is the largest index an int16_t can hold, so even the longest walk has to finish.
  EXPECT_EQ(loop->GetSubfile(0x7FFF), kTiffOK);
}

TEST_F(PfTiff, ResolutionIsRationalPlusHalf) {
  TiffPage p = Page(4, 2, {8}, TiffCompression::None);
  p.xresNum = 300;
  p.yresNum = 600;
  // 600 / 2 + 0.5 gives the same 300.5 as the x value of 300, which shows that the denominator is
  // applied before the half is added.
  p.yresDen = 2;
  int rc = -1;
  auto t = Open(zkimg::BuildTiff({p}, false), &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_FLOAT_EQ(t->XResolution(), 300.5f);
  EXPECT_FLOAT_EQ(t->YResolution(), 300.5f);
}

TEST_F(PfTiff, BadMarkIsNotTiffAndClosesTheFile) {
  Bytes f = zkimg::BuildTiff({Page(4, 2, {8}, TiffCompression::None)}, false);
  // The mark becomes "MI", a mix of the two valid marks "II" and "MM".
  f[0] = 0x4D;
  f[1] = 0x49;
  path_ = Write("bad.tif", f);
  cTiffLibrary t(path_.c_str(), kTiffMM);
  EXPECT_EQ(t.OpenTiff(), kTiffNotTiff);
  EXPECT_FALSE(t.IsOpen());
  // The failed open left no file behind, so selecting a directory reports that state and not a
  // read error.
  EXPECT_EQ(t.GetSubfile(0), kTiffNoFile);
  cTiffLibrary missing(Path("none.tif").c_str(), kTiffMM);
  EXPECT_EQ(missing.OpenTiff(), kTiffCannotOpen);
  // Opening a missing path must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(Path("none.tif")));
}

TEST_F(PfTiff, SecondOpenClosesAndAnswers3) {
  path_ = Write("t.tif", zkimg::BuildTiff({Page(4, 2, {8}, TiffCompression::None)}, false));
  cTiffLibrary t(path_.c_str(), kTiffMM);
  ASSERT_EQ(t.OpenTiff(), kTiffOK);
  // Opening a reader that is already open is an error that also drops the file it had, so the
  // caller has to open again before further use.
  EXPECT_EQ(t.OpenTiff(), kTiffCannotOpen);
  EXPECT_FALSE(t.IsOpen());
  // CloseTiff answers 1 when no file is open; closing an open file gives 0.
  EXPECT_EQ(t.CloseTiff(), 1);
}

// Hand-computed strips: the rows each must decode to.
struct Golden {
  const char* name;
  TiffCompression compression;
  uint32_t width;
  uint16_t bits;
  uint16_t photometric;
  // The compressed bytes exactly as they go into the file.
  Bytes strip;
  // The expected bytes of the single decoded row, in the sense set by photometric.
  Bytes rows;
};

class PfTiffGolden : public PfTiff, public ::testing::WithParamInterface<Golden> {};

TEST_P(PfTiffGolden, DecodesHandComputedStrip) {
  const Golden& g = GetParam();
  TiffPage p;
  p.width = g.width;
  p.length = 1;
  p.bitsPerSample = {g.bits};
  p.photometric = g.photometric;
  p.compression = g.compression;
  // Supplying the strip directly keeps the project's encoders out of the test, so an error shared
  // by encoder and decoder can't cancel out.
  p.rawStrips = {g.strip};
  int rc = -1;
  auto t = Open(zkimg::BuildTiff({p}, false), &rc);
  ASSERT_EQ(rc, 0);
  Bytes out(t->RowBytes(), 0xEE);
  ASSERT_EQ(t->GetImage(0, 0, 1, out.data(), int(out.size())), kTiffOK);
  EXPECT_EQ(out, g.rows);
}

Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }

// 1930 white pixels, then 70 black, with black as 1 (WhiteIsZero).
Bytes WhiteThenBlack() {
  // 2000 one-bit pixels take 250 bytes. Pixel 1930 is 241 * 8 + 2, so the change of colour falls
  // inside byte 241.
  Bytes row(250, 0x00);
  row[241] = 0x3F;  // pixels 1928, 1929 white, 1930 ... 1935 black
  for (size_t i = 242; i < 250; ++i) row[i] = 0xFF;
  return row;
}

// The two white-row cases share one strip: 4D 9A 80 is 010011011, 00110101 and seven padding bits.
// Its 1728 pixels fill 216 bytes, with 0x00 under photometric 0 and 0xFF under 1. In CcittRuns the
// runs add up to 40 pixels, and the black run of 9 fills byte 3 and spills one bit into the last
// byte, giving 0x81 with the final black pixel.
INSTANTIATE_TEST_SUITE_P(
    PfCodecs, PfTiffGolden,
    ::testing::Values(
        // -3 repeats the next byte 4 times, -128 is skipped, 2 copies 3 bytes, -1 repeats twice.
        Golden{"PackBits", TiffCompression::PackBits, 9, 8, 1, {0xFD, 0xAA, 0x80, 0x02, 1, 2, 3, 0xFF, 7},
               {0xAA, 0xAA, 0xAA, 0xAA, 1, 2, 3, 7, 7}},
        // Clear, 'A', 'B', 258 ("AB"), 260 (not yet in the table: "ABA"), end; 9-bit codes.
        Golden{"LZW", TiffCompression::LZW, 7, 8, 1, {0x80, 0x10, 0x48, 0x50, 0x28, 0x24, 0x04},
               {'A', 'B', 'A', 'B', 'A', 'B', 'A'}},
        // White make-up 1728 (010011011) and white 0 (00110101).
        Golden{"CcittWhiteRowPhotometric0", TiffCompression::CCITT, 1728, 1, 0, {0x4D, 0x9A, 0x80},
               Fill(216, 0x00)},
        Golden{"CcittWhiteRowPhotometric1", TiffCompression::CCITT, 1728, 1, 1, {0x4D, 0x9A, 0x80},
               Fill(216, 0xFF)},
        // White 0, black 4, white 8, black 4, white 8, black 9, white 6, black 1.
        Golden{"CcittRuns", TiffCompression::CCITT, 40, 1, 0, {0x35, 0x73, 0x73, 0x13, 0x90},
               {0xF0, 0x0F, 0x00, 0xFF, 0x81}},
        // White extended make-up 1920 (00000001101) and white 10 (00111), then
        // black make-up 64 (0000001111) and black 6 (0010).
        Golden{"CcittExtendedAndBlackMakeUp", TiffCompression::CCITT, 2000, 1, 0, {0x01, 0xA7, 0x03, 0xC8},
               WhiteThenBlack()}),
    [](const auto& info) { return std::string(info.param.name); });

// A CCITT strip that ends exactly at the end of the file still decodes: bits
// are fetched only when a code needs them.
TEST_F(PfTiff, CcittLastStripEndingAtEndOfFile) {
  // The file is laid out by hand so that the strip's last byte is also the file's last byte. The
  // header is the mark, 42 and the first directory's offset, 8.
  Bytes f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint16_t v) { f.push_back(uint8_t(v)); f.push_back(uint8_t(v >> 8)); };
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) f.push_back(uint8_t(v >> (8 * i))); };
  const uint16_t n = 7;
  // Header 8, count 2, seven entries 84 and the closing link 4 put the strip at offset 98. This
  // must agree with n and with the number of entry calls below.
  const uint32_t stripAt = 8 + 2 + n * 12 + 4;
  u16(n);
  // Writes one 12-byte entry with a count of 1. Writing a SHORT as 32 bits works because in
  // little-endian order its value lands in the first two bytes of the field.
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) { u16(tag); u16(type); u32(1); u32(value); };
  entry(256, 4, 1728);
  entry(257, 4, 1);
  entry(258, 3, 1);
  entry(259, 3, 2);
  entry(262, 3, 0);
  // No entry gives rows per strip (278) or strip byte counts (279), so the reader has to decode
  // from the offset alone.
  entry(273, 4, stripAt);
  entry(277, 3, 1);
  u32(0);
  // 17 bits of code and 7 of padding; a decoder that fetched further bytes ahead of need would run
  // into the end of the file here.
  f.insert(f.end(), {0x4D, 0x9A, 0x80});
  int rc = -1;
  auto t = Open(f, &rc);
  ASSERT_EQ(rc, 0);
  Bytes out(216, 0xEE);
  EXPECT_EQ(t->GetImage(0, 0, 1, out.data(), 216), kTiffOK);
  EXPECT_EQ(out, Fill(216, 0));
}

TEST_F(PfTiff, LzwWithPredictorOnRgb) {
  // Two rows per strip give strips of 2, 2 and 1 rows, so the predictor also has to work in a
  // short last strip.
  TiffPage p = Page(9, 5, {8, 8, 8}, TiffCompression::LZW, 2);
  p.predictor = 2;
  int rc = -1;
  auto t = Open(zkimg::BuildTiff({p}, false), &rc);
  ASSERT_EQ(rc, 0);
  Bytes out(p.data.size());
  ASSERT_EQ(t->GetImage(0, 0, 5, out.data(), 27), 0);
  EXPECT_EQ(out, p.data);
}

// By hand: clear, 10, 20, 30, 5, 5, 5, end in 9-bit codes are the stored
// differences of two RGB pixels; each channel sums its own.
TEST_F(PfTiff, LzwPredictorGoldenOnRgb) {
  TiffPage p;
  p.width = 2;
  p.length = 1;
  p.samplesPerPixel = 3;
  p.bitsPerSample = {8, 8, 8};
  p.photometric = 2;
  p.compression = TiffCompression::LZW;
  p.predictor = 2;
  // Eight codes of 9 bits are 72 bits, exactly these nine bytes. The second pixel adds 5 to each
  // channel of the first: 10 + 5, 20 + 5, 30 + 5.
  p.rawStrips = {{0x80, 0x02, 0x82, 0x81, 0xE0, 0x28, 0x14, 0x0B, 0x01}};
  int rc = -1;
  auto t = Open(zkimg::BuildTiff({p}, true), &rc);
  ASSERT_EQ(rc, 0);
  Bytes out(6, 0xEE);
  ASSERT_EQ(t->GetImage(0, 0, 1, out.data(), 6), kTiffOK);
  EXPECT_EQ(out, (Bytes{10, 20, 30, 15, 25, 35}));
}

TEST_F(PfTiff, PlanarPlanesAreSeparateRows) {
  TiffPage p = Page(6, 4, {8, 8, 8}, TiffCompression::None, 2);
  p.planar = 2;
  // Replaces the interleaved rows from Page: with separate planes a row is 6 bytes of one sample,
  // and plane k starts at byte k * 24.
  p.data = Pattern(6, 12, 3);  // three planes of 4 rows
  int rc = -1;
  auto t = Open(zkimg::BuildTiff({p}, false), &rc);
  ASSERT_EQ(rc, 0);
  // In planar files the pixel size counts one plane's sample, 8 bits and not 24.
  EXPECT_EQ(t->BitsPerPixel(), 8u);
  for (int plane = 0; plane < 3; ++plane) {
    Bytes out(6 * 4);
    ASSERT_EQ(t->GetImage(plane, 0, 4, out.data(), 6), 0);
    EXPECT_EQ(out, Bytes(p.data.begin() + plane * 24, p.data.begin() + plane * 24 + 24)) << plane;
  }
  // Three planes are numbered 0 to 2.
  EXPECT_EQ(t->GetImage(3, 0, 1, p.data.data(), 6), kTiffReadError);
}

// Malformed files: each gets its code and nothing is read out of bounds.
struct Broken {
  const char* name;
  // Changes the page before BuildTiff turns it into a file; may be null.
  std::function<void(TiffPage&)> page;
  // Damages the finished bytes, for faults that are made by patching; may be null.
  std::function<void(Bytes&)> file;
  int openRc;   // of OpenTiff + GetSubfile(0)
  // Not looked at when openRc is an error, so those cases just give 0.
  int imageRc;  // of GetImage of all rows, when the directory opened
};

class PfTiffBroken : public PfTiff, public ::testing::WithParamInterface<Broken> {};

// Patches the first entry with the given tag in a little-endian file.
void PatchEntry(Bytes& f, uint16_t tag, int field, uint32_t value) {
  const uint32_t ifd = f[4] | f[5] << 8 | f[6] << 16 | uint32_t(f[7]) << 24;
  const uint16_t n = uint16_t(f[ifd] | f[ifd + 1] << 8);
  for (uint16_t i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + 12u * i;
    if ((f[e] | f[e + 1] << 8) != tag) continue;
    const size_t at = e + (field == 0 ? 0 : field == 1 ? 2 : field == 2 ? 4 : 8);
    const int bytes = field <= 1 ? 2 : 4;
    for (int k = 0; k < bytes; ++k) f[at + k] = uint8_t(value >> (8 * k));
    return;
  }
  // Without this a case whose tag is absent would go on with an undamaged file.
  ADD_FAILURE() << "no tag " << tag;
}

TEST_P(PfTiffBroken, ReportsItsCode) {
  const Broken& b = GetParam();
  // The base page has 128 bytes in two strips of 4 rows; each case alters this page or the file
  // made from it.
  TiffPage p = Page(16, 8, {8}, TiffCompression::None, 4);
  if (b.page) b.page(p);
  Bytes f = zkimg::BuildTiff({p}, false);
  if (b.file) b.file(f);
  int rc = -1;
  auto t = Open(f, &rc);
  EXPECT_EQ(rc, b.openRc);
  if (rc == kTiffOK) {
    // The extra byte keeps the buffer non-empty even if the computed image size is zero.
    Bytes out(size_t(t->RowBytes()) * t->Length() + 1);
    EXPECT_EQ(t->GetImage(0, 0, int(t->Length()), out.data(), int(t->RowBytes())), b.imageRc);
  }
}

// Renaming a tag to 999 hides an entry while the count and offsets stay valid, so the failure
// comes from the missing value alone. Faults in the directory show at open; faults in strips,
// compression or predictor show only when GetImage runs. TruncatedUncompressedStrip puts the strip
// 20 bytes before the end of the file, although the image needs 128.
INSTANTIATE_TEST_SUITE_P(
    PfFiles, PfTiffBroken,
    ::testing::Values(
        Broken{"MissingWidth", nullptr, [](Bytes& f) { PatchEntry(f, 256, 0, 999); }, kTiffNotTiff, 0},
        Broken{"MissingStripOffsets", nullptr, [](Bytes& f) { PatchEntry(f, 273, 0, 999); }, kTiffNotTiff, 0},
        Broken{"FortyThreeEntries", nullptr,
               [](Bytes& f) {
                 const uint32_t ifd = f[4] | f[5] << 8 | f[6] << 16 | uint32_t(f[7]) << 24;
                 f[ifd] = 43;
                 f[ifd + 1] = 0;
                 // Appends room for 43 entries, so the directory lies inside the file and the
                 // count itself has to cause the refusal.
                 f.resize(f.size() + 43 * 12, 0);
               },
               kTiffNoFile, 0},
        Broken{"DirectoryBeyondFile", nullptr, [](Bytes& f) { f[4] = 0xF0; f[5] = 0xFF; f[6] = 0xFF; f[7] = 0x7F; },
               kTiffReadError, 0},
        Broken{"UnknownCompression", [](TiffPage& p) { p.compression = TiffCompression(7); }, nullptr, kTiffOK,
               kTiffUnsupportedCompression},
        Broken{"StripBeyondFile", nullptr, [](Bytes& f) { PatchEntry(f, 273, 3, 0x7FFFFF00u); }, kTiffOK,
               kTiffReadError},
        Broken{"TruncatedUncompressedStrip", [](TiffPage& p) { p.rowsPerStrip = 0; },
               [](Bytes& f) { PatchEntry(f, 273, 3, uint32_t(f.size() - 20)); }, kTiffOK, kTiffReadError},
        Broken{"TruncatedLzw",
               [](TiffPage& p) {
                 p.compression = TiffCompression::LZW;
                 // Puts all 8 rows in one strip to match the single raw strip; the base page's 4
                 // rows per strip would call for two.
                 p.rowsPerStrip = 0;
                 // 16 bits hold the 9-bit clear code and just 7 bits of the next code.
                 p.rawStrips = {{0x80, 0x10}};
               },
               nullptr, kTiffOK, kTiffReadError},
        Broken{"LzwCodeBeyondTable",
               [](TiffPage& p) {
                 p.compression = TiffCompression::LZW;
                 p.rowsPerStrip = 0;
                 // clear, 'A', then code 300 while the next free code is 258
                 p.rawStrips = {{0x80, 0x10, 0x65, 0x80, 0x00, 0x00}};
               },
               nullptr, kTiffOK, kTiffReadError},
        Broken{"PackBitsRunLeavesRow",
               [](TiffPage& p) {
                 p.compression = TiffCompression::PackBits;
                 p.rowsPerStrip = 0;
                 p.rawStrips = {{0x81, 0x55}};  // 128 repeats in a 16-byte row
               },
               nullptr, kTiffOK, kTiffReadError},
        Broken{"CcittRunLeavesRow",
               [](TiffPage& p) {
                 p.compression = TiffCompression::CCITT;
                 // The base page has 8-bit samples; with 1 bit a row of 16 pixels is 2 bytes.
                 p.bitsPerSample = {1};
                 p.rowsPerStrip = 0;
                 p.rawStrips = {{0x4D, 0x9A, 0x80}};  // a 1728 white run in a 16-pixel row
               },
               nullptr, kTiffOK, kTiffReadError},
        Broken{"CcittBadCode",
               [](TiffPage& p) {
                 p.compression = TiffCompression::CCITT;
                 p.bitsPerSample = {1};
                 p.rowsPerStrip = 0;
                 // No run code consists of zeros only, so the search for a code has to end in an
                 // error.
                 p.rawStrips = {{0x00, 0x00, 0x00, 0x00}};
               },
               nullptr, kTiffOK, kTiffReadError},
        Broken{"PredictorOn16Bit",
               [](TiffPage& p) {
                 p.compression = TiffCompression::LZW;
                 p.bitsPerSample = {16};
                 p.predictor = 2;
                 // At 16 bits a row takes 32 bytes, twice what Page made, so the data is built
                 // again to fit.
                 p.data = Pattern(32, 8);
               },
               nullptr, kTiffOK, kTiffBadPredictor},
        Broken{"Predictor3",
               [](TiffPage& p) {
                 p.compression = TiffCompression::LZW;
                 p.predictor = 3;
               },
               nullptr, kTiffOK, kTiffBadPredictor},
        Broken{"HugeRow", nullptr, [](Bytes& f) { PatchEntry(f, 256, 1, 4); PatchEntry(f, 256, 3, 0x7FFFFFF0u); }, kTiffNotTiff, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PfTiff, RowRangeOutsideImageFails) {
  int rc = -1;
  auto t = Open(zkimg::BuildTiff({Page(8, 4, {8}, TiffCompression::None)}, false), &rc);
  ASSERT_EQ(rc, 0);
  Bytes out(64);
  EXPECT_EQ(t->GetImage(0, 4, 1, out.data(), 8), kTiffReadError);
  // The start is inside the image, but rows 2 to 4 reach one past the last row, 3.
  EXPECT_EQ(t->GetImage(0, 2, 3, out.data(), 8), kTiffReadError);
  EXPECT_EQ(t->GetImage(0, -1, 1, out.data(), 8), kTiffReadError);
  EXPECT_EQ(t->GetImage(0, 0, 1, out.data(), 4), kTiffReadError);  // stride below the row
  // An empty request is a success, not a range error.
  EXPECT_EQ(t->GetImage(0, 0, 0, out.data(), 8), kTiffOK);
}

TEST_F(PfTiff, ZeroDenominatorHasNoResolution) {
  TiffPage p = Page(8, 4, {8}, TiffCompression::None);
  p.xresDen = 0;
  p.yresDen = 0;
  path_ = Write("z.tif", zkimg::BuildTiff({p}, false));
  cTiffLibrary t(path_.c_str(), kTiffMM);
  ASSERT_EQ(t.OpenTiff(), 0);
  ASSERT_EQ(t.GetSubfile(0), 0);
  // Exactly 0, without the added half: a zero denominator means no resolution, and no division
  // takes place.
  EXPECT_EQ(t.XResolution(), 0.0f);
  TIFFFile src;
  ASSERT_EQ(src.Open(path_.c_str()), 1);
  // The file source replaces a missing resolution with 72 where the reader below it reports 0.
  EXPECT_EQ(src.XRes(), 72);
  EXPECT_EQ(src.YRes(), 72);
}

TEST_F(PfTiff, EntryDataReadsValuesInAndOutOfEntry) {
  TiffPage p = Page(8, 9, {8, 8, 8}, TiffCompression::None, 2);  // 5 strips
  int rc = -1;
  auto t = Open(zkimg::BuildTiff({p}, true), &rc);
  ASSERT_EQ(rc, 0);
  uint16_t type = 0;
  uint32_t count = 0;
  uint16_t bps[3] = {};
  // A count of -1 asks for every value from the start index on. Three SHORTs need 6 bytes, more
  // than the entry's 4-byte value field, so they are fetched from elsewhere in the file.
  EXPECT_EQ(t->GetEntryData(258, 0, -1, sizeof bps, &type, &count, bps), 0);
  EXPECT_EQ(type, kTypeShort);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(bps[2], 8);
  uint32_t offsets[8] = {};
  // Copies two values starting at index 1, while count still reports the 5 the entry holds.
  EXPECT_EQ(t->GetEntryData(273, 1, 2, sizeof offsets, &type, &count, offsets), 0);
  EXPECT_EQ(count, 5u);
  EXPECT_LT(offsets[0], offsets[1]);
  // The five offsets have indices 0 to 4, so index 5 is out of range; type and count may be null
  // when they are not wanted.
  EXPECT_EQ(t->GetEntryData(273, 5, 1, 4, nullptr, nullptr, offsets), kTiffReadError);
  EXPECT_EQ(t->GetEntryData(999, 0, 1, 4, nullptr, nullptr, offsets), kTiffTagNotFound);
  TIFFENTRY e{};
  EXPECT_EQ(t->GetTagData(256, &e), 0);
  EXPECT_EQ(e.value.u16[0], 8);  // SHORT values left-aligned, in two 16-bit halves
}

}  // namespace

namespace {

// The project's encoder and the reader agree on a stream long enough to fill
// the table several times (clear codes) and to pass every width change.
TEST_F(PfTiff, LzwStreamWithClearCodes) {
  // 120000 bytes in a single strip, so one LZW stream has to carry the whole image.
  TiffPage p = Page(4000, 30, {8}, TiffCompression::LZW);
  int rc = -1;
  auto t = Open(zkimg::BuildTiff({p}, false), &rc);
  ASSERT_EQ(rc, 0);
  // Count the clear codes the stream holds by decoding its codes here.
  const Bytes strip = zkimg::EncodeLZW(p.data.data(), p.data.size());
  int clears = 0;
  uint32_t acc = 0, next = 258;
  int held = 0, width = 9;
  bool first = true;
  for (uint8_t b : strip) {
    // Old bits fall off the top of acc. At most 11 bits are left over before a byte is added, so
    // the 19 or fewer still needed fit easily.
    acc = (acc << 8) | b;
    held += 8;
    while (held >= width) {
      held -= width;
      const uint32_t code = (acc >> held) & ((1u << width) - 1);
      if (code == 256) {
        ++clears;
        // A clear code empties the table back to its first free code, 258, and the width back to 9
        // bits.
        next = 258;
        width = 9;
        first = true;
        continue;
      }
      if (code == 257) break;
      // The first code after a clear has no predecessor to form a string with, so it adds no table
      // entry; each later one adds one.
      if (!first) ++next;
      first = false;
      // The width grows one entry early: at 511, which would still fit in 9 bits, the next code is
      // already read with 10. The same happens at 1023 and 2047, and 12 bits is the limit.
      width = next <= 510 ? 9 : next <= 1022 ? 10 : next <= 2046 ? 11 : 12;
    }
  }
  // Guards the test's purpose: with fewer clears the comparison below could pass without the table
  // having been refilled several times.
  EXPECT_GE(clears, 3);
  Bytes out(p.data.size());
  ASSERT_EQ(t->GetImage(0, 0, 30, out.data(), 4000), kTiffOK);
  EXPECT_EQ(out, p.data);
}

}  // namespace

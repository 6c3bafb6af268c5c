// The image sources: BMP line order, pixel order and packing for every depth,
// resolutions, broken headers, the in-memory fallback source and TIFF.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Scratch.h"
#include "TFileSource.h"
#include "zkprefs.h"

using namespace picturefeed;
using zkimg::BmpSpec;
using zkimg::Bytes;

namespace {

constexpr char kDomain[] = "com.zk.brevix.registry";

class PfSource : public ScratchTest {
 protected:
  std::string WriteBmp(const std::string& name, const BmpSpec& s, const Bytes& rows) {
    return Write(name, zkimg::BuildBmp(s, rows));
  }
};

// Bytes of one row without padding, rounded up: 5 pixels of 24 bits make 15, and 13 pixels of one
// bit make 2.
size_t Packed(const BmpSpec& s) { return (size_t(s.bits) * size_t(s.width) + 7) / 8; }

using DepthCase = std::tuple<int, bool>;
class PfBmpDepths : public PfSource, public ::testing::WithParamInterface<DepthCase> {};

// Both BMP sources deliver top line first, packed, red-green-blue, whatever
// the depth and the stored row order (the in-memory one leaves 48-bit
// samples as stored).
TEST_P(PfBmpDepths, RowsComeTopFirstPackedRgb) {
  const auto [bits, topDown] = GetParam();
  BmpSpec s;
  // 24 one-bit pixels fill 3 whole bytes, which avoids the partial byte tested separately below.
  // The rows of 3, 5, 10, 15 and 30 bytes for the five depths all need filling up to a multiple of
  // four in the file.
  s.width = bits == 1 ? 24 : 5;  // rows that need padding
  s.height = 7;
  s.bits = uint16_t(bits);
  s.topDown = topDown;
  const Bytes rows = Pattern(Packed(s), 7, uint32_t(bits));
  const std::string path = WriteBmp("img.bmp", s, rows);

  BmpFile f;
  ASSERT_EQ(f.Open(path.c_str()), 1);
  EXPECT_EQ(f.Width(), s.width);
  EXPECT_EQ(f.Height(), 7);
  EXPECT_EQ(f.BitCount(), bits);
  EXPECT_EQ(f.ActualBytesPerLine(), int(Packed(s)));
  EXPECT_EQ(f.BytesPerLine() % 4, 0);
  // The fill value makes any byte the reader leaves out show up in the comparison.
  Bytes out(rows.size(), 0xEE);
  ASSERT_EQ(f.ReadLines(out.data(), 0, 7), 1);
  EXPECT_EQ(out, rows);
  // A piece from the middle.
  Bytes mid(Packed(s) * 3);
  ASSERT_EQ(f.ReadLines(mid.data(), 2, 3), 1);
  // Rows 2, 3 and 4, counted from the top whatever the stored order.
  EXPECT_EQ(mid, Bytes(rows.begin() + 2 * Packed(s), rows.begin() + 5 * Packed(s)));

  // BmpResource is opened by a preference name, and the preference holds the path of the file.
  ASSERT_TRUE(zk::prefs::setString(kDomain, "BMPSRC", path));
  BmpResource r;
  ASSERT_EQ(r.Open("BMPSRC"), 1);
  Bytes res(rows.size(), 0xEE);
  ASSERT_EQ(r.ReadLines(res.data(), 0, 7), 1);
  Bytes expect = rows;
  if (bits == 48)  // stays blue, green, red
    for (size_t i = 0; i + 5 < expect.size(); i += 6) {
      // A pixel is three samples of two bytes. The first and third samples change places with
      // their byte order kept, and the middle one stays.
      std::swap(expect[i], expect[i + 4]);
      std::swap(expect[i + 1], expect[i + 5]);
    }
  EXPECT_EQ(res, expect);
}

// Five depths in both row orders make ten cases.
INSTANTIATE_TEST_SUITE_P(PfDepths, PfBmpDepths, ::testing::Combine(::testing::Values(1, 8, 16, 24, 48), ::testing::Bool()));

TEST_F(PfSource, ThreeByTwoColourImage) {
  BmpSpec s;
  s.width = 3;
  s.height = 2;
  const Bytes rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  for (bool topDown : {false, true}) {
    s.topDown = topDown;
    const Bytes file = zkimg::BuildBmp(s, rows);
    // Stored bottom row first (unless top-down), blue first, padded to 12.
    const size_t first = topDown ? 54 : 66;
    EXPECT_EQ(file[first], 3);
    EXPECT_EQ(file[first + 2], 1);
    BmpFile f;
    ASSERT_EQ(f.Open(Write("a.bmp", file).c_str()), 1);
    EXPECT_EQ(f.ActualBytesPerLine(), 9);
    EXPECT_EQ(f.BytesPerLine(), 12);
    Bytes out(18);
    ASSERT_EQ(f.ReadLines(out.data(), 0, 2), 1);
    EXPECT_EQ(out, rows);
  }
}

TEST_F(PfSource, OneBitLineOfThirteenPixels) {
  BmpSpec s;
  s.width = 13;
  s.height = 2;
  s.bits = 1;
  BmpFile f;
  ASSERT_EQ(f.Open(WriteBmp("b.bmp", s, {0xAB, 0xC8, 0x12, 0x30}).c_str()), 1);
  // Only whole bytes count here: 13 pixels give 1. Each stored row takes 4 bytes, and the read
  // returns the first byte of each, 0xAB and 0x12.
  EXPECT_EQ(f.ActualBytesPerLine(), 1);
  EXPECT_EQ(f.BytesPerLine(), 4);
  EXPECT_EQ(f.NumColors(), 2);
  Bytes out(2);
  ASSERT_EQ(f.ReadLines(out.data(), 0, 2), 1);
  EXPECT_EQ(out, (Bytes{0xAB, 0x12}));
}

TEST_F(PfSource, PaletteSizes) {
  BmpSpec s;
  s.width = 4;
  s.height = 1;
  s.bits = 8;
  BmpFile f;
  ASSERT_EQ(f.Open(WriteBmp("p.bmp", s, Bytes(4)).c_str()), 1);
  EXPECT_EQ(f.NumColors(), 256);
  // A nonzero count in the header replaces the full 256 of an 8-bit image.
  s.coloursUsed = 16;
  BmpFile g;
  ASSERT_EQ(g.Open(WriteBmp("q.bmp", s, Bytes(4)).c_str()), 1);
  EXPECT_EQ(g.NumColors(), 16);
  s.bits = 24;
  s.coloursUsed = 0;
  BmpFile h;
  ASSERT_EQ(h.Open(WriteBmp("r.bmp", s, Bytes(12)).c_str()), 1);
  EXPECT_EQ(h.NumColors(), 0);
}

TEST_F(PfSource, ResolutionFromPixelsPerMetre) {
  // The result is rounded: 3937 pixels per metre are 99.9998 dpi and must give 100. Zero and
  // negative values fall back to 72.
  const std::pair<int32_t, int> cases[] = {{0, 72}, {11811, 300}, {2835, 72}, {3937, 100}, {23622, 600},
                                           {-100, 72}, {-5, 72}};
  for (auto [ppm, dpi] : cases) EXPECT_EQ(ResolutionFromPPM(ppm), dpi) << ppm;
}

// One kind of damage: edit changes a file that was valid until then.
struct BrokenBmp {
  const char* name;
  std::function<void(Bytes&)> edit;
};

class PfBmpBroken : public PfSource, public ::testing::WithParamInterface<BrokenBmp> {};

// Writes a little-endian 32-bit header field. The caller must make sure that at + 3 lies inside
// the buffer, as nothing is checked here.
void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Both sources refuse the file and keep nothing open.
TEST_P(PfBmpBroken, OpenFails) {
  BmpSpec s;
  s.width = 6;
  s.height = 5;
  Bytes f = zkimg::BuildBmp(s, Pattern(18, 5));
  GetParam().edit(f);
  const std::string path = Write("broken.bmp", f);
  BmpFile a;
  EXPECT_EQ(a.Open(path.c_str()), 0);
  Bytes out(18);
  // After a failed open a read must return 0 and not touch a half-opened file.
  EXPECT_EQ(a.ReadLines(out.data(), 0, 1), 0);
  ASSERT_TRUE(zk::prefs::setString(kDomain, "BMPSRC", path));
  BmpResource b;
  EXPECT_EQ(b.Open("BMPSRC"), 0);
  EXPECT_EQ(b.ReadLines(out.data(), 0, 1), 0);
}

// ShortPixelData also corrects the stored file size, so only the check of the pixel data can catch
// it. HeightTimesLineOverflows gives lines of 0xC0000000 bytes times 0x40000 rows, whose low 32
// bits are 0. The height 0x80000000 has no positive counterpart in 32 bits.
INSTANTIATE_TEST_SUITE_P(
    PfHeaders, PfBmpBroken,
    ::testing::Values(
        BrokenBmp{"FileSizePlusOne", [](Bytes& f) { Set32(f, 2, uint32_t(f.size() + 1)); }},
        BrokenBmp{"FileSizeMinusOne", [](Bytes& f) { Set32(f, 2, uint32_t(f.size() - 1)); }},
        BrokenBmp{"InfoSize12", [](Bytes& f) { Set32(f, 14, 12); }},
        BrokenBmp{"MagicBN", [](Bytes& f) { f[1] = 'N'; }},
        BrokenBmp{"ShortPixelData", [](Bytes& f) { f.resize(f.size() - 10); Set32(f, 2, uint32_t(f.size())); }},
        BrokenBmp{"NegativeWidth", [](Bytes& f) { Set32(f, 18, uint32_t(-6)); }},
        BrokenBmp{"HugeHeight", [](Bytes& f) { Set32(f, 22, 0x7FFFFFFF); }},
        BrokenBmp{"MostNegativeHeight", [](Bytes& f) { Set32(f, 22, 0x80000000u); }},
        BrokenBmp{"HeightTimesLineOverflows", [](Bytes& f) { Set32(f, 18, 0x40000000); Set32(f, 22, 0x40000); }},
        BrokenBmp{"PixelOffsetBeyondFile", [](Bytes& f) { Set32(f, 10, 0x7FFFFFF0); }},
        BrokenBmp{"ZeroBits", [](Bytes& f) { f[28] = 0; }},
        BrokenBmp{"HugePalette", [](Bytes& f) { Set32(f, 46, 0xFFFFFFFF); }},
        BrokenBmp{"HeaderOnly", [](Bytes& f) { f.resize(30); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PfSource, LineRangeOutsideImageFails) {
  BmpSpec s;
  s.width = 4;
  s.height = 3;
  BmpFile f;
  ASSERT_EQ(f.Open(WriteBmp("r.bmp", s, Pattern(12, 3)).c_str()), 1);
  Bytes out(64);
  EXPECT_EQ(f.ReadLines(out.data(), 3, 1), 0);
  EXPECT_EQ(f.ReadLines(out.data(), 1, 3), 0);
  EXPECT_EQ(f.ReadLines(out.data(), 0, 0), 0);
  EXPECT_EQ(f.ReadLines(out.data(), -1, 1), 0);
  EXPECT_EQ(f.ReadLines(out.data(), 2, 1), 1);
}

// Read-only images open, and the descriptor really is read-only (CI runs as
// root, where opening for update would succeed too).
TEST_F(PfSource, ReadOnlyFileOpensForReading) {
  BmpSpec s;
  s.width = 4;
  s.height = 2;
  const std::string path = WriteBmp("ro.bmp", s, Pattern(12, 2));
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  BmpFile f;
  ASSERT_EQ(f.Open(path.c_str()), 1);
  bool found = false;
  // Linux lists the open descriptors of the process here as links to their files, so f must still
  // be open at this point.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, a link that cannot be read is passed over and does not throw.
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    std::string key;
    unsigned flags = 0;
    while (info >> key) {
      if (key == "flags:") {
        // The flags in fdinfo are printed in octal.
        info >> std::oct >> flags;
        break;
      }
    }
    EXPECT_EQ(flags & O_ACCMODE, unsigned(O_RDONLY));
    found = true;
  }
  // Without this the test would pass when no descriptor matched the path.
  EXPECT_TRUE(found);
}

TEST_F(PfSource, ResourceHonoursOffsetAndHeightSign) {
  BmpSpec s;
  s.width = 6;
  s.height = 4;
  // The palette moves the rows away from the end of the headers, so the reader has to follow the
  // stored pixel offset.
  s.bits = 8;  // palette in front of the rows
  s.topDown = true;
  const Bytes rows = Pattern(6, 4, 9);
  ASSERT_TRUE(zk::prefs::setString(kDomain, "BMPTMA", WriteBmp("pal.bmp", s, rows)));
  BmpResource r;
  ASSERT_EQ(r.Open("BMPTMA"), 1);
  Bytes out(24);
  ASSERT_EQ(r.ReadLines(out.data(), 0, 4), 1);
  EXPECT_EQ(out, rows);
  EXPECT_EQ(r.ReadLines(out.data(), 4, 1), 0);
}

// Three ways to have no image: no preference, an empty one, and a path to a file that does not
// exist.
TEST_F(PfSource, ResourceWithoutPreferenceFails) {
  BmpResource r;
  EXPECT_EQ(r.Open("BMPADF"), 0);
  ASSERT_TRUE(zk::prefs::setString(kDomain, "BMPADF", ""));
  EXPECT_EQ(r.Open("BMPADF"), 0);
  ASSERT_TRUE(zk::prefs::setString(kDomain, "BMPADF", Path("missing.bmp")));
  EXPECT_EQ(r.Open("BMPADF"), 0);
}

TEST_F(PfSource, TiffSourceValues) {
  zkimg::TiffPage p;
  p.width = 10;
  p.length = 6;
  p.samplesPerPixel = 3;
  p.bitsPerSample = {8, 8, 8};
  p.photometric = 2;
  // The two resolutions differ so that a mix-up of the axes would show.
  p.xresNum = 200;
  p.yresNum = 100;
  p.compression = zkimg::TiffCompression::LZW;
  p.rowsPerStrip = 4;
  p.data = Pattern(30, 6);
  const std::string path = Write("s.tif", zkimg::BuildTiff({p}, true));
  TIFFFile t;
  ASSERT_EQ(t.Open(path.c_str()), 1);
  EXPECT_EQ(t.Width(), 10);
  EXPECT_EQ(t.Height(), 6);
  EXPECT_EQ(t.BitCount(), 24);
  EXPECT_EQ(t.XRes(), 200);
  EXPECT_EQ(t.YRes(), 100);
  EXPECT_EQ(t.BytesPerLine(), 30);
  EXPECT_EQ(t.ActualBytesPerLine(), 30);
  EXPECT_EQ(t.NumColors(), 0);
  // This is 0 even after a successful open, so the result of Open is what tells success.
  EXPECT_EQ(t.IsValid(), 0);
  EXPECT_FALSE(t.IsPlanar());
  Bytes out(60);
  ASSERT_EQ(t.ReadLines(out.data(), 1, 2), 1);
  EXPECT_EQ(out, Bytes(p.data.begin() + 30, p.data.begin() + 90));
  // Reader errors end as a failed read with the fixed text, not a throw.
  EXPECT_EQ(t.ReadLines(out.data(), 5, 2), 0);
  EXPECT_EQ(t.LastError(), TIFFFile::kReadError);
}

TEST_F(PfSource, TiffSourceRefusesWhatIsNoTiff) {
  BmpSpec s;
  s.width = 4;
  s.height = 2;
  TIFFFile t;
  // The content decides and not the name: a bitmap called .tiff is refused.
  EXPECT_EQ(t.Open(WriteBmp("image.tiff", s, Pattern(12, 2)).c_str()), 0);
  EXPECT_EQ(t.Open(Path("nothing.tif").c_str()), 0);
  // A failed open must not leave a new file behind.
  EXPECT_FALSE(std::filesystem::exists(Path("nothing.tif")));
  Bytes out(12);
  EXPECT_EQ(t.ReadLines(out.data(), 0, 1), 0);
}

TEST_F(PfSource, GreyTiffPaletteCountAndPlanarFlag) {
  zkimg::TiffPage p;
  p.width = 4;
  p.length = 2;
  p.bitsPerSample = {16};
  p.data = Pattern(8, 2);
  TIFFFile t;
  ASSERT_EQ(t.Open(Write("g.tif", zkimg::BuildTiff({p}, false)).c_str()), 1);
  // One 16-bit sample gives 2 to the power of 16 grey levels.
  EXPECT_EQ(t.NumColors(), 65536);
  EXPECT_EQ(t.BitCount(), 16);
  p.samplesPerPixel = 3;
  p.bitsPerSample = {8, 8, 8};
  p.planar = 2;
  // Three planes of 2 rows with 4 bytes each. The bit count below is still the sum of the three
  // samples.
  p.data = Pattern(4, 6);
  TIFFFile u;
  ASSERT_EQ(u.Open(Write("pl.tif", zkimg::BuildTiff({p}, false)).c_str()), 1);
  EXPECT_TRUE(u.IsPlanar());
  EXPECT_EQ(u.BitCount(), 24);
}

}  // namespace

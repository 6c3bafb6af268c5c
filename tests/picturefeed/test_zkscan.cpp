// The scan tool end to end: it loads the bundle, scans a generated sample and
// writes PNG, PNM and TIFF files that independent readers decode to the
// sample's pixels; feeder pages get one file each.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Scratch.h"
#include "cTiff.h"

using zkimg::Bytes;

namespace {

// Runs the tool as a child process. Sample writes a BMP into the scratch directory and returns the
// pixel rows it was built from, Run hands its path to the tool, and the tests compare the output
// with those rows in memory.
class PfZkscan : public ScratchTest {
 protected:
  // The arguments are joined into one shell command without quoting, so args must not hold spaces
  // within a path or characters the shell would expand. Both output streams go to stdout.txt,
  // which the next Run overwrites; *out is filled whether or not the tool succeeded.
  int Run(const std::string& args, std::string* out = nullptr) {
    const std::string cmd = std::string(ZKSCAN_PATH) + " -m " + ZK_BUNDLE_DIR + "/picturefeed.bundle --no-progress " +
                            args + " > " + Path("stdout.txt") + " 2>&1";
    const int rc = std::system(cmd.c_str());
    if (out) {
      std::ifstream f(Path("stdout.txt"));
      std::stringstream ss;
      ss << f.rdbuf();
      *out = ss.str();
    }
    // std::system gives a wait status, from which the exit code has to be extracted. A run without
    // an exit code becomes -1, which matches none of the codes 0, 1 and 2 that the tests expect.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  Bytes Sample(const std::string& name, int w, int h, uint16_t bits) {
    zkimg::BmpSpec s;
    s.width = w;
    s.height = h;
    s.bits = bits;
    // A row is rounded up to whole bytes: 300 pixels of 24 bits take 900 bytes, 64 pixels of 1 bit
    // take 8. The returned rows are tight, without the padding to 4 bytes that BMP rows have in
    // the file, so they compare directly with decoded output.
    Bytes rows = Pattern((size_t(bits) * size_t(w) + 7) / 8, size_t(h), 3);
    Write(name, zkimg::BuildBmp(s, rows));
    return rows;
  }
};

// Decodes an open PNG stream; the caller closes it.
bool DecodePng(FILE* f, Bytes* out, png_uint_32* w, png_uint_32* h, int* depth, int* type) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error in any later call by jumping back here, which turns it into a false
  // result. *out may be partly filled by then; ReadPng clears it.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, f);
  // No transforms are requested after this, so rows arrive in the file's own sample format, with
  // 16-bit values still big-endian.
  png_read_info(png, info);
  *w = png_get_image_width(png, info);
  *h = png_get_image_height(png, info);
  *depth = png_get_bit_depth(png, info);
  *type = png_get_color_type(png, info);
  const size_t rb = png_get_rowbytes(png, info);
  out->resize(rb * *h);
  for (png_uint_32 y = 0; y < *h; ++y) png_read_row(png, out->data() + y * rb, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// An empty result means that the file could not be opened or decoded. The size, depth and type may
// then be untouched, so callers set them to 0 first.
Bytes ReadPng(const std::string& path, png_uint_32* w, png_uint_32* h, int* depth, int* type) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  if (!DecodePng(f, &out, w, h, depth, type)) out.clear();
  std::fclose(f);
  return out;
}

TEST_F(PfZkscan, ListsInterfacesAndCapabilities) {
  Sample("s.bmp", 30, 20, 24);
  std::string out;
  ASSERT_EQ(Run("--flatbed-file " + Path("s.bmp") + " --list", &out), 0) << out;
  // The strings are matched with their exact spacing, so a change to the column widths of the list
  // breaks these checks.
  EXPECT_NE(out.find("slot  0  IScanner"), std::string::npos) << out;
  EXPECT_NE(out.find("slot 31  IColorDropout"), std::string::npos);
  EXPECT_NE(out.find("flatbed model \"bmpsrc\""), std::string::npos);
}

TEST_F(PfZkscan, ColourScanToPngWithWindow) {
  // At 300 dpi the offset of 8.4667 mm is 8.4667 / 25.4 * 300 = 100 pixels and 4.2333 mm is 50.
  // The window therefore covers columns 100 to 199 and rows 50 to 99 of the sample.
  const Bytes rows = Sample("s.bmp", 300, 200, 24);
  std::string out;
  // 1/3 inch in, 1/6 inch down, 100 x 50 pixels.
  ASSERT_EQ(Run("--flatbed-file " + Path("s.bmp") + " -l 8.4667 -t 4.2333 -x 8.4667 -y 4.2333 -o " + Path("o.png"), &out),
            0)
      << out;
  png_uint_32 w = 0, h = 0;
  int depth = 0, type = 0;
  const Bytes png = ReadPng(Path("o.png"), &w, &h, &depth, &type);
  ASSERT_EQ(w, 100u);
  ASSERT_EQ(h, 50u);
  EXPECT_EQ(depth, 8);
  EXPECT_EQ(type, PNG_COLOR_TYPE_RGB);
  // An output row has 100 * 3 = 300 bytes and a sample row 900. For y = 0 the comparison starts at
  // 50 * 900 + 300 = 45300, which is pixel 100 of row 50.
  for (size_t y = 0; y < 50; ++y)
    ASSERT_EQ(0, std::memcmp(png.data() + y * 300, rows.data() + (50 + y) * 900 + 300, 300)) << y;
}

TEST_F(PfZkscan, GreyScanToPnmAndSixteenBitToPng) {
  const Bytes grey = Sample("g.bmp", 40, 10, 8);
  ASSERT_EQ(Run("--flatbed-file " + Path("g.bmp") + " --mode grey -o " + Path("o.pgm")), 0);
  Bytes pnm;
  ASSERT_TRUE(zkimg::ReadFile(Path("o.pgm"), &pnm));
  // The pixels start right after the header's last newline. The rest of the file must equal the 40
  // * 10 = 400 grey bytes, so extra bytes at the end fail as well.
  const std::string head = "P5\n40 10\n255\n";
  ASSERT_EQ(std::string(pnm.begin(), pnm.begin() + head.size()), head);
  EXPECT_EQ(Bytes(pnm.begin() + head.size(), pnm.end()), grey);

  const Bytes deep = Sample("d.bmp", 8, 4, 16);
  ASSERT_EQ(Run("--flatbed-file " + Path("d.bmp") + " -o " + Path("d.png")), 0);
  png_uint_32 w = 0, h = 0;
  int depth = 0, type = 0;
  const Bytes png = ReadPng(Path("d.png"), &w, &h, &depth, &type);
  ASSERT_EQ(depth, 16);
  // The loop indexes both buffers by the size of one, so the sizes have to agree first: 8 * 4
  // pixels of 2 bytes make 64 bytes.
  ASSERT_EQ(png.size(), deep.size());
  for (size_t i = 0; i + 1 < png.size(); i += 2) {  // PNG stores big-endian
    EXPECT_EQ(png[i], deep[i + 1]);
    EXPECT_EQ(png[i + 1], deep[i]);
  }
}

TEST_F(PfZkscan, LineArtToTiffReadByLibtiff) {
  // 64 one-bit pixels fill 8 bytes exactly, so no padding bits enter the comparison.
  const Bytes bits = Sample("b.bmp", 64, 12, 1);
  ASSERT_EQ(Run("--flatbed-file " + Path("b.bmp") + " -o " + Path("o.tif")), 0);
  TIFF* t = TIFFOpen(Path("o.tif").c_str(), "r");
  ASSERT_NE(t, nullptr);
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  EXPECT_EQ(w, 64u);
  EXPECT_EQ(h, 12u);
  // TIFFReadScanline writes a whole scanline and is not told the buffer's size. A wider or deeper
  // sample needs a larger row here and in the comparison.
  Bytes row(8);
  for (uint32_t y = 0; y < h; ++y) {
    ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
    EXPECT_EQ(0, std::memcmp(row.data(), bits.data() + y * 8, 8)) << y;
  }
  TIFFClose(t);
}

TEST_F(PfZkscan, FeederPageGetsItsOwnFile) {
  Sample("flat.bmp", 20, 10, 24);
  // The page is 30 rows high and the flatbed image 10, so the height in the header tells which of
  // them was scanned.
  const Bytes page = Sample("page.bmp", 20, 30, 24);
  std::string out;
  ASSERT_EQ(Run("--flatbed-file " + Path("flat.bmp") + " --feeder-file " + Path("page.bmp") +
                    " --source feeder --format pnm -o " + Path("page.ppm"),
                &out),
            0)
      << out;
  Bytes pnm;
  // The name page.ppm has no place for a number, so "-1" goes in before the extension.
  ASSERT_TRUE(zkimg::ReadFile(Path("page-1.ppm"), &pnm));
  const std::string head = "P6\n20 30\n255\n";
  // Building a string from the first head.size() bytes would run past the end of a shorter file.
  ASSERT_GE(pnm.size(), head.size());
  EXPECT_EQ(std::string(pnm.begin(), pnm.begin() + head.size()), head);
  EXPECT_EQ(Bytes(pnm.begin() + head.size(), pnm.end()), page);
  EXPECT_FALSE(std::filesystem::exists(Path("page-2.ppm")));
}

// A page-name pattern takes the number at its first "%d"; anything else in it
// is kept as written, never read as a format.
TEST_F(PfZkscan, FeederNamePatternIsNoFormat) {
  Sample("flat.bmp", 20, 10, 24);
  Sample("page.bmp", 20, 30, 24);
  std::string out;
  ASSERT_EQ(Run("--flatbed-file " + Path("flat.bmp") + " --feeder-file " + Path("page.bmp") +
                    " --source feeder --format pnm -o " + Path("p%d-%s%n.ppm"),
                &out),
            0)
      << out;
  // The "%d" takes the page number, so no "-1" is added to this name. Through printf, "%s" and
  // "%n" would reach for arguments that do not exist.
  EXPECT_TRUE(std::filesystem::exists(Path("p1-%s%n.ppm"))) << out;
}

// The transparency adapter, positive and negative, scans its own file; the
// progress bar, asked for, runs to 100%.
TEST_F(PfZkscan, TransparencyScanWithProgress) {
  Sample("flat.bmp", 20, 10, 24);
  // The film's 16 x 12 pixels differ from the flatbed's 20 x 10, so a scan of the wrong image
  // shows in the size too.
  const Bytes film = Sample("film.bmp", 16, 12, 24);
  for (const std::string source : {"transparency", "negative"}) {
    std::string out;
    const std::string png = Path(source + ".png");
    // Run puts --no-progress ahead of args, so this also needs the later --progress to win.
    ASSERT_EQ(Run("--flatbed-file " + Path("flat.bmp") + " --transparency-file " + Path("film.bmp") + " --source " +
                      source + " --progress -o " + png,
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("100%"), std::string::npos) << out;
    png_uint_32 w = 0, h = 0;
    int depth = 0, type = 0;
    // Both sources must give the file's bytes as they are: the negative is not inverted.
    EXPECT_EQ(ReadPng(png, &w, &h, &depth, &type), film) << source;
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(h, 12u);
  }
}

TEST_F(PfZkscan, FallbackThroughStoredPreference) {
  // No --flatbed-file is passed, so --set-source alone has to lead the scan to this image.
  const Bytes rows = Sample("pref.bmp", 16, 8, 24);
  std::string out;
  ASSERT_EQ(Run("--set-source " + Path("pref.bmp") + " -o " + Path("p.png"), &out), 0) << out;
  png_uint_32 w = 0, h = 0;
  int depth = 0, type = 0;
  EXPECT_EQ(ReadPng(Path("p.png"), &w, &h, &depth, &type), rows);
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. In the table below, rc 2 goes with words and numbers the tool cannot interpret, and
// 1 with well-formed requests that the given images cannot meet.
struct BadArgs {
  const char* name;
  const char* args;
  int rc;
};

// PfZkscan already brings in the gtest base class, so only the parameter interface is added;
// TestWithParam would bring that base in twice.
class PfZkscanBad : public PfZkscan, public ::testing::WithParamInterface<BadArgs> {};

TEST_P(PfZkscanBad, RefusedWithAMessage) {
  Sample("s.bmp", 30, 20, 24);
  std::string out;
  EXPECT_EQ(Run("--flatbed-file " + Path("s.bmp") + " " + GetParam().args + " -o " + Path("x.png"), &out),
            GetParam().rc)
      << out;
  EXPECT_FALSE(out.empty());
  EXPECT_FALSE(std::filesystem::exists(Path("x.png")));
}

// The sample is 30 x 20 pixels in 24-bit colour. WindowOutsideImage ends at 2 + 5 = 7 mm, about 83
// pixels at 300 dpi and so well beyond the 30 there are.
INSTANTIATE_TEST_SUITE_P(PfArgs, PfZkscanBad,
                         ::testing::Values(BadArgs{"UnknownSource", "--source roof", 2},
                                           BadArgs{"UnknownMode", "--mode sepia", 2},
                                           BadArgs{"OtherResolution", "--resolution 150", 1},
                                           BadArgs{"GreyOnColourFile", "--mode grey", 1},
                                           BadArgs{"WindowOutsideImage", "-l 2 -x 5", 1},
                                           BadArgs{"NoFeederImage", "--source feeder", 1},
                                           BadArgs{"BadNumber", "-x ten", 2}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// An image the module cannot open is named in the message, whichever way
// the tool was given it.
TEST_F(PfZkscan, ImageTheModuleCannotOpenIsNamed) {
  // The file exists and can be read but lacks the "BM" signature, so the failure comes from its
  // content and not from a missing file.
  Write("junk.bmp", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  Sample("flat.bmp", 20, 10, 24);
  struct Case {
    std::string args, message;
  };
  // The last case gives a good flatbed image, so only the transparency file can be at fault.
  const Case cases[] = {
      {"--flatbed-file " + Path("junk.bmp"), "cannot open the flatbed image " + Path("junk.bmp")},
      {"--set-source " + Path("junk.bmp"), "cannot open the flatbed image " + Path("junk.bmp")},
      {"--flatbed-file " + Path("flat.bmp") + " --transparency-file " + Path("junk.bmp") + " --source transparency",
       "transparency image " + Path("junk.bmp")},
  };
  for (const Case& c : cases) {
    std::string out;
    // The code is 1 and not 2 because the options themselves are well formed. The cases share one
    // scratch directory, so an x.png left by one would fail the following ones too.
    EXPECT_EQ(Run(c.args + " -o " + Path("x.png"), &out), 1) << c.args;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(Path("x.png")));
  }
}

}  // namespace

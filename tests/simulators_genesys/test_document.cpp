// The document source of the simulated scanners: the built-in chart's
// layout, and picture files read at their own resolution.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "zksim_document.h"
#include "zksim_genesys.h"

namespace {

using zksim::document::Document;

// The tests write small image files into a Scratch directory, load them with Document::load and
// sample colours at positions given in inches, while the built-in chart is sampled directly.
// BmpHeader and Put32 build BMP headers byte by byte, so a test can give odd or damaged ones. A
// Scratch must outlive the loading of its files, since its destructor deletes the directory.
struct Scratch {
  std::string dir;
  // mkdtemp replaces the X characters in place, so it needs the writable string. On failure dir
  // stays empty, which each user asserts against before writing.
  Scratch() {
    std::string t = "/tmp/zk-document-XXXXXX";
    if (char* p = ::mkdtemp(t.data())) dir = p;
  }
  ~Scratch() {
    // Without the check for an empty name, a failed mkdtemp would lead to a pointless rm command.
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

void Write(const std::string& path, const std::vector<uint8_t>& b) {
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // test loads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Stores v with its low byte first, as BMP fields need: 40 becomes 28 00 00 00 in hex. The vector
// must already reach at + 4.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A BMP header for w x h at `bits` (height negative: top-down rows).
std::vector<uint8_t> BmpHeader(int32_t w, int32_t h, uint16_t bits, uint32_t ppm, uint32_t colours) {
  // 14 bytes of file header and 40 of info header make 54, followed by four bytes per palette
  // entry. With two colours the size is 62, which is also the pixel offset stored at byte 10.
  std::vector<uint8_t> b(54 + 4 * colours, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 10, uint32_t(b.size()));
  Put32(b, 14, 40);
  Put32(b, 18, uint32_t(w));
  // The cast keeps the two's complement bits, so -2 is stored as a negative height and marks
  // top-down rows.
  Put32(b, 22, uint32_t(h));
  b[26] = 1;
  b[28] = uint8_t(bits);
  Put32(b, 38, ppm);
  Put32(b, 42, ppm);
  Put32(b, 46, colours);
  return b;
}

TEST(SimDocumentChart, PatchesEdgesLinesAndRampSitWhereTheLayoutPutsThem) {
  const auto chart = Document::chart();
  EXPECT_DOUBLE_EQ(chart->widthInches(), 8.0);
  EXPECT_DOUBLE_EQ(chart->heightInches(), 10.0);
  // Every listed patch has its colour all over, and paper just outside it.
  for (const auto& p : chart->patches()) {
    SCOPED_TRACE(p.name);
    // The fractions stay 2 percent inside each edge, so rounding at a border cannot pick up the
    // neighbouring colour.
    for (double fx : {0.02, 0.5, 0.98})
      for (double fy : {0.02, 0.5, 0.98})
        for (int c = 0; c < 3; ++c)
          EXPECT_EQ(chart->value(c, p.left + fx * p.width, p.top + fy * p.height), p.rgb[c]);
  }
  struct Point {
    const char* what;
    double x, y;
    uint8_t v;
  };
  const Point points[] = {
      {"corner paper", 0.1, 0.1, zksim::document::kPaper},
      {"ink square", 0.3, 3.6, zksim::document::kInk},
      {"its right neighbour", 0.8, 3.6, zksim::document::kPaper},
      {"the square below", 0.3, 4.1, zksim::document::kPaper},
      {"coarsest vertical line", 0.51, 6.0, zksim::document::kInk},
      {"between two coarse lines", 0.55, 6.0, zksim::document::kPaper},
      {"finest vertical line, second stripe", 0.5 + 5 * 1.2 + 1.5 / 800, 6.0, zksim::document::kPaper},
      {"coarsest horizontal line", 0.8, 7.01, zksim::document::kInk},
      {"ramp start", 0.5, 8.5, 0},
      {"ramp end", 7.4999, 8.5, 255},
      {"past the chart: lid", 9.0, 1.0, zksim::document::kLid},
      {"before it: lid", -0.1, 1.0, zksim::document::kLid},
  };
  for (const Point& p : points)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(chart->value(c, p.x, p.y), p.v) << p.what;
  // The colour patches differ per channel: red is red.
  EXPECT_GT(chart->value(0, 0.5, 0.5), chart->value(1, 0.5, 0.5) + 100);
}

TEST(SimDocumentFile, BmpsOfEachDepthReadAtTheirResolution) {
  Scratch s;
  ASSERT_FALSE(s.dir.empty());
  // 200 dpi is 7874.016 pixels per metre and is stored as 7874. The width check below therefore
  // divides by the rounded figure, not by 200.
  const uint32_t ppm200 = uint32_t(std::lround(200 / 0.0254));
  // 24 bits, bottom-up, 200 dpi: 4 x 2 pixels, top row red, bottom row blue.
  {
    auto b = BmpHeader(4, 2, 24, ppm200, 0);
    const uint8_t rows[2][3] = {{255, 0, 0}, {0, 0, 255}};  // BGR: blue bottom row first, then red
    for (int r = 0; r < 2; ++r) {
      // Four pixels of three bytes make 12 per row, already a multiple of four, so the rows need
      // no BMP padding.
      for (int x = 0; x < 4; ++x)
        for (int k = 0; k < 3; ++k) b.push_back(rows[r][k]);
    }
    Write(s.dir + "/d24.bmp", b);
  }
  // 8 bits with a palette, top-down, no resolution given (300 dpi).
  {
    auto b = BmpHeader(4, -2, 8, 0, 2);
    const uint8_t palette[8] = {0, 0, 0, 0, 10, 20, 30, 0};  // BGRX: black, (30, 20, 10)
    std::copy(palette, palette + 8, b.begin() + 54);
    for (uint8_t v : {0, 1, 0, 1, 1, 1, 1, 1}) b.push_back(v);
    Write(s.dir + "/d8.bmp", b);
  }
  std::string error;
  const auto d24 = Document::load(s.dir + "/d24.bmp", &error);
  ASSERT_TRUE(d24) << error;
  EXPECT_DOUBLE_EQ(d24->widthInches(), 4 / (ppm200 * 0.0254));
  EXPECT_EQ(d24->value(0, 0.001, 0.001), 255) << "top row red";
  EXPECT_EQ(d24->value(2, 0.001, 0.001), 0);
  // 0.006 inch is 1.2 rows at 200 dpi, inside the second row, while 0.021 inch is 4.2 pixels, past
  // the last column.
  EXPECT_EQ(d24->value(2, 0.001, 0.006), 255) << "bottom row blue";
  EXPECT_EQ(d24->value(0, 0.021, 0.001), zksim::document::kLid) << "past four pixels at 200 dpi";
  const auto d8 = Document::load(s.dir + "/d8.bmp", &error);
  ASSERT_TRUE(d8) << error;
  EXPECT_DOUBLE_EQ(d8->widthInches(), 4 / 300.0);
  EXPECT_EQ(d8->value(0, 0.0001, 0.0001), 0);
  // 1.5 / 300 is the middle of the second pixel. Its index 1 selects the palette entry stored as
  // blue 10, green 20, red 30.
  EXPECT_EQ(d8->value(0, 1.5 / 300, 0.0001), 30);
  EXPECT_EQ(d8->value(2, 1.5 / 300, 0.0001), 10);
  EXPECT_EQ(d8->value(0, 0.0001, 1.5 / 300), 30) << "second row, top-down";
}

TEST(SimDocumentFile, PngWithoutAResolutionLiesAt300Dpi) {
  Scratch s;
  ASSERT_FALSE(s.dir.empty());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 3;
  image.height = 1;
  image.format = PNG_FORMAT_RGB;
  const uint8_t pixels[9] = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  // A row stride of 0 tells libpng that the rows are tightly packed.
  ASSERT_TRUE(png_image_write_to_file(&image, (s.dir + "/p.png").c_str(), 0, pixels, 0, nullptr));
  std::string error;
  const auto d = Document::load(s.dir + "/p.png", &error);
  ASSERT_TRUE(d) << error;
  EXPECT_DOUBLE_EQ(d->widthInches(), 3 / 300.0) << "no resolution given: 300 dpi";
  EXPECT_EQ(d->value(0, 1.5 / 300, 0.001), 40);
  EXPECT_EQ(d->value(2, 2.5 / 300, 0.001), 90);
}

TEST(SimDocumentFile, UnreadableFilesAreRefusedWithAReason) {
  Scratch s;
  ASSERT_FALSE(s.dir.empty());
  Write(s.dir + "/text.png", {'h', 'e', 'l', 'l', 'o'});
  // The header promises 100 x 100 pixels at 24 bits, about 30000 bytes, but the file ends after
  // the header.
  auto cut = BmpHeader(100, 100, 24, 0, 0);  // no pixel data
  Write(s.dir + "/cut.bmp", cut);
  auto rle = BmpHeader(4, 4, 8, 0, 2);
  rle[30] = 1;  // run-length compressed
  // Sixteen bytes are just enough for 4 x 4 uncompressed pixels at 8 bits, so a short file cannot
  // be the cause of the refusal.
  rle.resize(rle.size() + 16, 0);
  Write(s.dir + "/rle.bmp", rle);
  for (const char* name : {"missing.png", "text.png", "cut.bmp", "rle.bmp"}) {
    std::string error;
    EXPECT_FALSE(Document::load(s.dir + "/" + name, &error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
  // The controller's settings text refuses them as well, and takes a
  // readable one.
  zksim::genesys::Config c;
  zksim::genesys::Faults f;
  EXPECT_FALSE(zksim::genesys::applySettings(c, f, "document=" + s.dir + "/text.png"));
  // A refused document must leave the setting as it was, here empty.
  EXPECT_TRUE(c.document.empty());
  auto ok = BmpHeader(2, 2, 24, 0, 0);
  // Two 24-bit pixels take 6 bytes, padded to 8 per row, so two rows need 16.
  ok.resize(ok.size() + 16, 128);
  Write(s.dir + "/ok.bmp", ok);
  EXPECT_TRUE(zksim::genesys::applySettings(c, f, "document=" + s.dir + "/ok.bmp,documentTop=500"));
  EXPECT_EQ(c.document, s.dir + "/ok.bmp");
  EXPECT_EQ(c.documentTop, 500);
}

}  // namespace

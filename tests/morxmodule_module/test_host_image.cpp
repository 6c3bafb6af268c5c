// morxmodule's picture through the host against the simulated controller and
// its colour chart: colour rows and staggered columns registered at every
// resolution, and the chart's colour patches in the scan channel by channel.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fstream>

#include "HostFixture.h"
#include "zksim_document.h"

namespace {

using namespace morxhost;

__attribute__((init_priority(101))) SimRoot g_root;

// An 8-bit image of `channels` samples a pixel.
struct Image {
  std::vector<BYTE> bytes;
  DWORD width = 0, height = 0, channels = 1;
  int at(DWORD x, DWORD y, DWORD c) const { return bytes[(size_t(y) * width + x) * channels + c]; }
};

class MorxModHostImage : public HostSim {
 protected:
  // A window in 1/300 inch at dpi, colour or grey (green).
  Image ScanWindow(DWORD mode, WORD dpi, INT left, INT top, INT width, INT length) {
    Image im;
    DWORD err = 0;
    BUFFER_INFO info{};
    im.bytes = Scan(Params(mode, 8, dpi, left, top, width, length), &err, &info, 64);
    EXPECT_EQ(err, 0u);
    im.width = info.dwPixelWidth;
    im.height = info.dwPixelHeight;
    im.channels = mode == Q_COLOR ? 3 : 1;
    EXPECT_EQ(im.bytes.size(), size_t(im.width) * im.height * im.channels);
    return im;
  }
};

// Where the sample sequence first crosses the level halfway between its
// start and the opposite extreme of the chart (ink 12, paper 240): the first
// index past the crossing, or -1.
template <class At>
int FirstCrossing(At at, int n) {
  const int start = at(0);
  const bool light = start > 126;
  for (int i = 1; i < n; ++i)
    if (light ? at(i) < 126 : at(i) > 126) return i;
  return -1;
}

// The chart's field of ink and paper squares, scanned in colour and grey at
// 600, 1200 and 2400 dpi. Along every column the first horizontal edge, and
// along every row the first vertical edge, lie within one line (one pixel)
// for every channel and, at 2400 dpi where the sensor's staggered rows are
// rebuilt, for both column parities.
struct Registration {
  const char* name;
  DWORD mode;
  WORD dpi;
};

void PrintTo(const Registration& c, std::ostream* os) { *os << c.name; }

class MorxModHostRegistration : public MorxModHostImage, public ::testing::WithParamInterface<Registration> {};

TEST_P(MorxModHostRegistration, ChannelsAndColumnParitiesLineUp) {
  const Registration& c = GetParam();
  OpenOk();
  // Across the left edge of the field (0.25 inch) and down over its first
  // square rows (3.5 and 4.0 inch), with room for the window's placement.
  const Image im = ScanWindow(c.mode, c.dpi, 90, 1065, 150, 210);
  ASSERT_GT(im.width, 0u);

  // Horizontal edges: per column and channel, the first crossing down the
  // column; compared across channels in one column and with the column's
  // neighbour of the other parity.
  std::vector<int> down(size_t(im.width) * im.channels, -1);
  for (DWORD x = 0; x < im.width; ++x)
    for (DWORD ch = 0; ch < im.channels; ++ch)
      down[x * im.channels + ch] = FirstCrossing([&](int y) { return im.at(x, DWORD(y), ch); }, int(im.height));
  int columns = 0, worst = 0;
  for (DWORD x = 0; x + 1 < im.width; ++x) {
    int lo = 1 << 30, hi = -1;
    bool all = true;
    for (DWORD xx = x; xx <= x + 1; ++xx)
      for (DWORD ch = 0; ch < im.channels; ++ch) {
        const int e = down[xx * im.channels + ch];
        all = all && e >= 0;
        lo = std::min(lo, e);
        hi = std::max(hi, e);
      }
    if (!all) continue;
    ++columns;
    worst = std::max(worst, hi - lo);
  }
  EXPECT_GT(columns, int(im.width) / 3) << "the field's edges cross most columns";
  EXPECT_LE(worst, 1) << "lines between the first and last channel or parity to meet the edge";

  // Vertical edges: per row and channel, the first crossing along the row.
  int rows = 0;
  worst = 0;
  for (DWORD y = 0; y < im.height; ++y) {
    int lo = 1 << 30, hi = -1;
    bool all = true;
    for (DWORD ch = 0; ch < im.channels; ++ch) {
      const int e = FirstCrossing([&](int x) { return im.at(DWORD(x), y, ch); }, int(im.width));
      all = all && e >= 0;
      lo = std::min(lo, e);
      hi = std::max(hi, e);
    }
    if (!all) continue;
    ++rows;
    worst = std::max(worst, hi - lo);
  }
  EXPECT_GT(rows, int(im.height) / 4) << "the field's edge crosses the rows";
  EXPECT_LE(worst, 1) << "pixels between the first and last channel to meet the edge";
}

INSTANTIATE_TEST_SUITE_P(Resolutions, MorxModHostRegistration,
                         ::testing::Values(Registration{"Colour600", Q_COLOR, 600},
                                           Registration{"Colour1200", Q_COLOR, 1200},
                                           Registration{"Colour2400", Q_COLOR, 2400},
                                           Registration{"Grey600", Q_GREYSCALE, 600},
                                           Registration{"Grey1200", Q_GREYSCALE, 1200},
                                           Registration{"Grey2400", Q_GREYSCALE, 2400}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The chart's patches in a 300-dpi colour scan of the chart, channel by
// channel: the mean of each patch's middle, against the chart's value.
TEST_F(MorxModHostImage, ColourScanShowsTheChartsPatchesChannelByChannel) {
  OpenOk();
  // From half an inch down: the chart's patch rows and the first squares.
  const Image im = ScanWindow(Q_COLOR, 300, 0, 150, 2400, 1200);
  ASSERT_EQ(im.width, 2400u);
  const auto chart = zksim::document::Document::chart();
  ASSERT_GE(chart->patches().size(), 18u);
  double worst = 0;
  for (const auto& p : chart->patches()) {
    SCOPED_TRACE(p.name);
    // The middle half of the patch, in pixels at 300 dpi.
    const DWORD x0 = DWORD((p.left + p.width / 4) * 300), x1 = DWORD((p.left + 3 * p.width / 4) * 300);
    const DWORD y0 = DWORD((p.top + p.height / 4 - 0.5) * 300), y1 = DWORD((p.top + 3 * p.height / 4 - 0.5) * 300);
    ASSERT_LE(x1, im.width);
    ASSERT_LE(y1, im.height);
    for (DWORD ch = 0; ch < 3; ++ch) {
      double sum = 0;
      for (DWORD y = y0; y < y1; ++y)
        for (DWORD x = x0; x < x1; ++x) sum += im.at(x, y, ch);
      const double mean = sum / double((x1 - x0) * (y1 - y0));
      EXPECT_NEAR(mean, p.rgb[ch], 10.0) << "channel " << ch;
      worst = std::max(worst, std::abs(mean - p.rgb[ch]));
    }
  }
  RecordProperty("worst", std::to_string(worst));
}

}  // namespace

namespace {

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A 24-bit BMP of w x h pixels at dpi, the left half one colour, the right
// half another.
std::string WriteTwoColourBmp(const std::string& path, uint32_t w, uint32_t h, uint32_t dpi, const uint8_t left[3],
                              const uint8_t right[3]) {
  const uint32_t stride = (w * 3 + 3) & ~3u;
  std::vector<uint8_t> b(54 + size_t(stride) * h, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, uint32_t(b.size()));
  Put32(b, 10, 54);
  Put32(b, 14, 40);
  Put32(b, 18, w);
  Put32(b, 22, h);
  b[26] = 1;
  b[28] = 24;
  Put32(b, 38, uint32_t(std::lround(dpi / 0.0254)));
  Put32(b, 42, uint32_t(std::lround(dpi / 0.0254)));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* c = x < w / 2 ? left : right;
      uint8_t* p = &b[54 + size_t(y) * stride + size_t(x) * 3];
      p[0] = c[2];
      p[1] = c[1];
      p[2] = c[0];
    }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  return path;
}

// A picture file on the glass lies there at its own resolution: a 150-dpi
// file two inches wide shows its two halves an inch each, and the lid past it.
TEST_F(MorxModHostImage, APictureFileLiesOnTheGlassAtItsResolution) {
  const uint8_t left[3] = {200, 60, 40}, right[3] = {40, 90, 210};
  auto cfg = dev->config();
  cfg.document = WriteTwoColourBmp(g_root.path + "/two.bmp", 300, 225, 150, left, right);
  dev->setConfig(cfg);
  OpenOk();
  const Image im = ScanWindow(Q_COLOR, 300, 0, 150, 900, 300);  // 3 x 1 inch from half an inch down
  ASSERT_EQ(im.width, 900u);
  auto mean = [&](DWORD x0, DWORD x1, DWORD ch) {
    double sum = 0;
    for (DWORD y = 60; y < 240; ++y)
      for (DWORD x = x0; x < x1; ++x) sum += im.at(x, y, ch);
    return sum / double((x1 - x0) * 180);
  };
  for (DWORD ch = 0; ch < 3; ++ch) {
    EXPECT_NEAR(mean(60, 240, ch), left[ch], 10.0) << "left inch, channel " << ch;
    EXPECT_NEAR(mean(360, 540, ch), right[ch], 10.0) << "second inch, channel " << ch;
    EXPECT_NEAR(mean(660, 840, ch), zksim::document::kLid, 12.0) << "the lid past the file, channel " << ch;
  }
}

}  // namespace

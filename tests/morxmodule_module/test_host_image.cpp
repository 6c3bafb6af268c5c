// morxmodule's picture through the host against the simulated controller and
// its colour chart: colour rows and staggered columns registered at every
// resolution, and the chart's colour patches in the scan channel by channel.
#include <algorithm>
#include <cmath>
#include <cstdlib>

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

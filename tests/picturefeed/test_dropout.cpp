// The colour-dropout table.
#include <gtest/gtest.h>

#include "ColorDropout.h"

using picturefeed::CColorDropout;

namespace {

// Checks which pixels CColorDropout turns white for a given colour and level. BuildDropoutLUT
// marks cells in a table and ApplyDropoutLUT then looks up each RGB pixel and changes it in place,
// so the table is built first. The table has 32 cells on each axis, each covering eight values of
// a channel, and the level widens the dropped cube by that many cells in both directions.
struct DropCase {
  uint8_t colour[3];
  uint16_t level;
  uint8_t pixel[3];
  bool dropped;
};

class PfDropoutCases : public ::testing::TestWithParam<DropCase> {};

TEST_P(PfDropoutCases, PixelTurnsWhiteOrStays) {
  const DropCase& c = GetParam();
  CColorDropout d;
  ASSERT_EQ(d.BuildDropoutLUT(1, &c.level, c.colour), 1);
  EXPECT_EQ(d.GetColors(), 1);
  // The second pixel lies outside the cube in each case, which shows that pixels are judged one by
  // one.
  uint8_t px[6] = {c.pixel[0], c.pixel[1], c.pixel[2], 128, 0, 255};
  EXPECT_EQ(d.ApplyDropoutLUT(6, px), 1);
  if (c.dropped) {
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[1], 255);
    EXPECT_EQ(px[2], 255);
  } else {
    EXPECT_EQ(px[0], c.pixel[0]);
    EXPECT_EQ(px[2], c.pixel[2]);
  }
  EXPECT_EQ(px[3], 128);  // a colour far away stays
}

// Red 200 is in cell 200 / 8 = 25. Level 0 drops 200 to 207, and level 1 adds cells 24 and 26, so
// 208 goes and 216, in cell 27, stays. White at level 3 reaches down to cell 28, which starts at
// 224.
INSTANTIATE_TEST_SUITE_P(PfCells, PfDropoutCases,
                         ::testing::Values(DropCase{{200, 16, 40}, 0, {207, 23, 47}, true},
                                           DropCase{{200, 16, 40}, 0, {208, 16, 40}, false},
                                           DropCase{{200, 16, 40}, 1, {208, 16, 40}, true},
                                           DropCase{{200, 16, 40}, 1, {216, 16, 40}, false},
                                           DropCase{{0, 0, 0}, 2, {23, 23, 23}, true},
                                           DropCase{{0, 0, 0}, 2, {24, 0, 0}, false},
                                           DropCase{{255, 255, 255}, 3, {224, 230, 255}, true}));

TEST(PfDropout, CubeAtTheEdgeStaysInsideTheTable) {
  CColorDropout d;
  const uint8_t black[3] = {0, 0, 0};
  const uint16_t level = 2;
  ASSERT_EQ(d.BuildDropoutLUT(1, &level, black), 1);
  const uint8_t* t = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(d.GetDropoutLUT(&t, &size), 1);
  ASSERT_EQ(size, 0x8000u);
  int zeros = 0;
  for (uint32_t i = 0; i < size; ++i) zeros += t[i] == 0;
  // A zero entry means dropped. Black is in cell 0, so the cube must be cut at the lower edge: 3 *
  // 3 * 3 = 27 cells, not 5 on an axis.
  EXPECT_EQ(zeros, 27);  // cells 0 ... 2 on every axis
  EXPECT_EQ(t[2 * 1024 + 2 * 32 + 2], 0);
  EXPECT_EQ(t[3], 1);
}

TEST(PfDropout, HugeLevelDropsTheWholeCubeAtOnce) {
  CColorDropout d;
  std::vector<uint8_t> colours(3 * 1000, 128);
  // Cell 16 plus 65535 does not fit in 16 bits and would wrap to 15, so the upper edge needs wider
  // arithmetic before it is limited to 31.
  std::vector<uint16_t> levels(1000, 65535);
  ASSERT_EQ(d.BuildDropoutLUT(1000, levels.data(), colours.data()), 1);
  uint8_t px[3] = {1, 2, 3};
  d.ApplyDropoutLUT(3, px);
  EXPECT_EQ(px[0], 255);
}

TEST(PfDropout, EmptyListRestoresTableButKeepsCount) {
  CColorDropout d;
  const uint8_t red[3] = {255, 0, 0};
  const uint16_t level = 0;
  ASSERT_EQ(d.BuildDropoutLUT(1, &level, red), 1);
  ASSERT_EQ(d.BuildDropoutLUT(0, nullptr, nullptr), 1);
  EXPECT_EQ(d.GetColors(), 1);
  uint8_t px[3] = {255, 0, 0};
  d.ApplyDropoutLUT(3, px);
  // Green is the telling byte: a dropped red pixel would have 255 here, while its red byte is 255
  // either way.
  EXPECT_EQ(px[1], 0);
}

TEST(PfDropout, BuffersThatAreNotWholePixelsStayUnchanged) {
  CColorDropout d;
  const uint8_t c[3] = {10, 10, 10};
  // Level 31 covers the whole table, so a buffer that was processed at all would turn white.
  const uint16_t level = 31;
  ASSERT_EQ(d.BuildDropoutLUT(1, &level, c), 1);
  uint8_t buf[10] = {};
  EXPECT_EQ(d.ApplyDropoutLUT(10, buf), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(d.ApplyDropoutLUT(0, buf), 0);
  EXPECT_EQ(d.ApplyDropoutLUT(3, nullptr), 0);
}

}  // namespace

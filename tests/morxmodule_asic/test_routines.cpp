// Statistics and image routines of the scan engine.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "ImageRoutines.h"

using namespace morx;

namespace {
using Words = std::vector<WORD>;
}

TEST(MorxAsicStatistics, AveragesOfEachSampleType) {
  const BYTE b[] = {1, 2, 3, 250};
  const WORD w[] = {65535, 65535, 1};
  const float f[] = {0.5f, 1.5f};
  const double t[] = {1e9, 3e9};
  // The bytes add up to 256, more than a byte can hold, so the sum needs a wider type: 256 / 4 =
  // 64.
  EXPECT_DOUBLE_EQ(AverageByte(b, 4), 64.0);
  EXPECT_DOUBLE_EQ(AverageWord(w, 3), (65535.0 * 2 + 1) / 3);  // sums past 16 bits
  EXPECT_DOUBLE_EQ(AverageReal(f, 2), 1.0);
  EXPECT_DOUBLE_EQ(AverageTrue(t, 2), 2e9);
  const WORD x[] = {10, 999, 20, 999, 30};
  // The count is the number of samples taken, not the array's length: 3 samples reach over 5
  // elements, so a caller must have 2 x count - 1 of them.
  EXPECT_DOUBLE_EQ(AverageWordX(x, 3), 20.0);  // elements 0, 2, 4
}

// An empty array is an answer of 0, never a division by zero.
TEST(MorxAsicStatistics, EmptyArraysAverageToZero) {
  WORD w[] = {7};
  float f[] = {7};
  EXPECT_EQ(AverageByte(nullptr, 0), 0);
  EXPECT_EQ(AverageWord(w, 0), 0);
  EXPECT_EQ(AverageWordX(w, 0), 0);
  // Either number may be 0: here the array is empty, and in the next line no extremes are asked
  // for.
  EXPECT_EQ(AverageMaxWord(w, 0, 3), 0);
  EXPECT_EQ(AverageMinWord(w, 1, 0), 0);
  EXPECT_EQ(AverageMaxReal(f, 1, 0), 0);
  EXPECT_EQ(GetMeanWord(w, 0), 0);
  EXPECT_EQ(FindMaxWord(w, 0), 0);
}

TEST(MorxAsicStatistics, SortsInBothOrders) {
  // The sorts work in place. Max in the name means largest first and Min smallest first, and
  // duplicates such as the two nines are kept.
  Words w = {3, 9, 1, 9, 4};
  SortMaxWord(w.data(), 5);
  EXPECT_EQ(w, (Words{9, 9, 4, 3, 1}));
  SortMinWord(w.data(), 5);
  EXPECT_EQ(w, (Words{1, 3, 4, 9, 9}));
  std::vector<float> f = {0.5f, -2, 7};
  SortMaxReal(f.data(), 3);
  EXPECT_EQ(f, (std::vector<float>{7, 0.5f, -2}));
  SortMinReal(f.data(), 3);
  EXPECT_EQ(f, (std::vector<float>{-2, 0.5f, 7}));
}

TEST(MorxAsicStatistics, MedianFindAndSearch) {
  Words m = {5, 1, 9};
  // The answer is the middle element once the array is sorted, largest first. The caller's array
  // stays in that order, so pass a copy if the original order matters.
  EXPECT_EQ(GetMeanWord(m.data(), 3), 5);
  EXPECT_EQ(m, (Words{9, 5, 1}));

  const Words v = {4, 8, 2, 6};
  EXPECT_EQ(FindMaxWord(v.data(), 4), 8);
  EXPECT_EQ(FindMinWord(v.data(), 4), 2);
  EXPECT_EQ(FindMaxWord(v.data(), 1), 4);  // element 0 below two elements

  Words mid = {4, 6, 12, 5};
  // The upper limit comes before the lower one. 4 and 12 fall outside 10 to 5, while 5 equals the
  // lower limit and is kept. The kept values move to the front and their number, 2, is the answer,
  // so the original start of the array is overwritten.
  EXPECT_EQ(SearchMidWord(mid.data(), 4, 10, 5), 2);
  EXPECT_EQ(mid[0], 6);
  EXPECT_EQ(mid[1], 5);

  Words high = {1, 7, 3, 9, 7};
  // The threshold itself counts, so both sevens stay with the 9.
  EXPECT_EQ(SearchMaxWord(high.data(), 5, 7.0f), 3);
  EXPECT_EQ((Words{high[0], high[1], high[2]}), (Words{7, 9, 7}));  // in order of appearance
}

TEST(MorxAsicStatistics, MeansOfTheExtremes) {
  // In the first row the two largest give (9 + 7) / 2 = 8 and the two smallest (1 + 3) / 2 = 2. In
  // the last, (50 + 30 + 10) / 3 = 30 and (2 + 4 + 6) / 3 = 4.
  struct Case {
    Words values;
    WORD n;
    double max, min;
  } cases[] = {
      {{1, 7, 3, 9}, 2, 8.0, 2.0},
      {{1, 7, 3, 9}, 10, 5.0, 5.0},  // n above the count: all of them
      {{5, 5, 5}, 1, 5.0, 5.0},
      {{10, 2, 30, 4, 50, 6}, 3, 30.0, 4.0},
  };
  for (const auto& c : cases) {
    // Both routines reorder their input, so each gets its own copy.
    Words a = c.values, b = c.values;
    EXPECT_DOUBLE_EQ(AverageMaxWord(a.data(), static_cast<WORD>(a.size()), c.n), c.max);
    EXPECT_DOUBLE_EQ(AverageMinWord(b.data(), static_cast<WORD>(b.size()), c.n), c.min);
    // The chosen values stand sorted at the front.
    const size_t k = std::min<size_t>(c.n, a.size());
    // Only the first k elements are checked; nothing is promised about the order of the rest.
    EXPECT_TRUE(std::is_sorted(a.begin(), a.begin() + k, std::greater<>()));
    EXPECT_TRUE(std::is_sorted(b.begin(), b.begin() + k));
  }
  std::vector<float> r = {0.5f, 4, 2, 8};
  EXPECT_DOUBLE_EQ(AverageMaxReal(r.data(), 4, 2), 6.0);
  EXPECT_DOUBLE_EQ(AverageMinReal(r.data(), 4, 2), 1.25);
}

TEST(MorxAsicStatistics, CopyQuadMemoryCopiesTheTail) {
  // The lengths cover nothing at all, a tail alone, one full group of four, and two groups with
  // one byte left over.
  for (DWORD n : {0u, 3u, 4u, 9u}) {
    // The extra byte behind the copy is a guard: it must still be 0xEE afterwards, also when n is
    // 0.
    std::vector<BYTE> src(n), dst(n + 1, 0xEE);
    std::iota(src.begin(), src.end(), 1);
    CopyQuadMemory(src.data(), dst.data(), n);
    EXPECT_TRUE(std::equal(src.begin(), src.end(), dst.begin())) << n;
    EXPECT_EQ(dst[n], 0xEE) << n;
  }
}

class MorxAsicGamma : public ::testing::Test {
 protected:
  GammaTables g;
};

TEST_F(MorxAsicGamma, LinearTablesRoundSixteenBitInputToEightBits) {
  // The result is (input + 128) / 256, held at 255: 127 stays 0, 128 becomes 1, and 0xFFFF would
  // round to 256 without the limit.
  struct Case {
    DWORD in;
    BYTE out;
  } cases[] = {{0, 0}, {127, 0}, {128, 1}, {0x7F7F, 0x7F}, {0x7F80, 0x80}, {0xFF00, 255}, {0xFFFF, 255}};
  for (int c = 0; c < 3; ++c)
    for (const auto& k : cases) EXPECT_EQ(g.Table(c, k.in), k.out) << k.in;
}

TEST_F(MorxAsicGamma, LookUpWithLinearTables) {
  // Four pixels of three channels in two lines. With linear tables 8-bit samples must come back
  // unchanged.
  std::vector<BYTE> eight(2 * 3 * 4);
  std::iota(eight.begin(), eight.end(), 100);
  const auto before = eight;
  g.LookUpGammaTable(4, 2, eight.data(), false, false, 1);
  EXPECT_EQ(eight, before);

  // Wide samples keep 16 bits, but the 8-bit result stands in the high byte and the low byte is
  // cleared: 0x12A0 rounds up to 0x13 and is stored as 0x1300.
  std::vector<WORD> wide = {0x1234, 0x12A0, 0xFFFF};
  g.LookUpGammaTable(1, 1, reinterpret_cast<BYTE*>(wide.data()), true, false, 1);
  EXPECT_EQ(wide, (std::vector<WORD>{0x1200, 0x1300, 0xFF00}));
}

TEST_F(MorxAsicGamma, MergedHostTablesAndGreyChannel) {
  std::vector<WORD> full(65536, 0xFFFF), zero(65536, 0), identity(65536);
  std::iota(identity.begin(), identity.end(), 0);
  // One table per channel in the order red, green, blue, so each pixel below should have its red
  // forced to 255, its green to 0 and its blue left alone.
  g.MergeCustomGammaTable(full.data(), zero.data(), identity.data());
  std::vector<BYTE> colour = {10, 10, 10, 200, 200, 200};
  g.LookUpGammaTable(2, 1, colour.data(), false, false, 1);
  EXPECT_EQ(colour, (std::vector<BYTE>{255, 0, 10, 255, 0, 200}));
  // A grey scan maps through the grey channel's table only.
  std::vector<BYTE> grey = {10, 200};
  g.LookUpGammaTable(2, 1, grey.data(), false, true, 0);
  EXPECT_EQ(grey, (std::vector<BYTE>{255, 255}));
  // The lookup overwrites its buffer, so the input is set again before the next channel is tried.
  grey = {10, 200};
  g.LookUpGammaTable(2, 1, grey.data(), false, true, 2);
  EXPECT_EQ(grey, (std::vector<BYTE>{10, 200}));
}

TEST(MorxAsicLineArt, PacksMostSignificantBitFirst) {
  // A sample of 128 or more sets its bit: the first line gives 01010001, which is 0x51, with 127
  // just below the limit and 128 just on it.
  const BYTE src[16] = {0, 255, 127, 128, 0, 0, 0, 200, 255, 255, 255, 255, 255, 255, 255, 128};
  BYTE dst[2] = {};
  ConvertGrayToLineArt(8, 2, src, dst);
  EXPECT_EQ(dst[0], 0x51);
  EXPECT_EQ(dst[1], 0xFF);
}

TEST(MorxAsicSmoothing, UniformImagesStayUniform) {
  for (bool staggered : {false, true}) {
    // The source needs two rows more than the output, one above and one below, because each output
    // row is computed from three source rows.
    std::vector<BYTE> img(5 * 6, 77), out(3 * 6, 0);
    FuzzySmoothImage(6, 3, img.data(), out.data(), {1, false, staggered});
    EXPECT_EQ(out, std::vector<BYTE>(18, 77)) << staggered;
    // Nine samples of 40000 add up to far more than 16 bits, so a sum kept in a WORD would show
    // here.
    std::vector<WORD> wide(5 * 6 * 3, 40000), wout(3 * 6 * 3, 0);
    FuzzySmoothImage(6, 3, reinterpret_cast<const BYTE*>(wide.data()), reinterpret_cast<BYTE*>(wout.data()),
                     {3, true, staggered});
    EXPECT_EQ(wout, std::vector<WORD>(54, 40000)) << staggered;
  }
}

TEST(MorxAsicSmoothing, WeightsSpreadOnePointAndEdgesAreCopied) {
  // One bright centre pixel in a 3 x 5 field: output row 0 is centred on
  // source row 1.
  std::vector<BYTE> img(3 * 5, 0);
  img[5 + 2] = 200;
  std::vector<BYTE> out(5, 9);
  FuzzySmoothImage(5, 1, img.data(), out.data(), {});
  // 200 x 0.616 = 123.2 and 200 x 0.056 = 11.2, rounded to 123 and 11. The outer zeros are copied
  // from source row 1 and replace the 9 put there before.
  EXPECT_EQ(out, (std::vector<BYTE>{0, 11, 123, 11, 0}));  // f = 0.056, e = 0.616
  std::vector<BYTE> st(5, 9);
  FuzzySmoothImage(5, 1, img.data(), st.data(), {1, false, true});
  // Here 200 x 0.364 = 72.8 becomes 73, so results are rounded and not cut off.
  EXPECT_EQ(st, (std::vector<BYTE>{0, 36, 73, 36, 0}));  // f = 0.182, e = 0.364

  // In place: the first and last pixel keep the centre row's values.
  std::vector<BYTE> field = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Source and destination are the same buffer. Output row 0 replaces source row 0, while the
  // centre row it copies its edges from is source row 1, hence 4 and 6.
  FuzzySmoothImage(3, 1, field.data(), field.data(), {});
  EXPECT_EQ(field[0], 4);
  EXPECT_EQ(field[2], 6);
  EXPECT_EQ(field[1], 5);  // a linear ramp averages to its centre
}

TEST(MorxAsicRegrouping, PixelAndLineGroupsRoundTrip) {
  for (DWORD width : {8u, 16u}) {
    // Widths up to 8 bits take one byte per sample and wider ones two, so the buffer is 18 or 36
    // bytes.
    const DWORD pixels = 3, lines = 2, sample = width < 9 ? 1 : 2;
    std::vector<BYTE> data(3 * pixels * lines * sample);
    std::iota(data.begin(), data.end(), 0);
    const auto original = data;
    ASSERT_TRUE(ConvertPixelGroupToLineGroup(width, pixels, lines, data.data()));
    // Line 0: red samples of the three pixels first.
    for (DWORD p = 0; p < pixels; ++p)
      EXPECT_EQ(data[p * sample], original[3 * p * sample]) << width;
    // The second call must undo the first exactly, for both sample sizes and with more than one
    // line.
    ASSERT_TRUE(ConvertLineGroupToPixelGroup(width, pixels, lines, data.data()));
    EXPECT_EQ(data, original) << width;
  }
  BYTE one[3] = {};
  // One pixel over the limit has to be refused before any data is touched, as the buffer holds
  // just three bytes.
  EXPECT_FALSE(ConvertPixelGroupToLineGroup(8, kMaxGroupPixels + 1, 1, one));
}

// The calibration arithmetic on synthetic buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "CalibMath.h"

using namespace velkdriver;
using namespace velkdriver::calib;

namespace {

// --- Offsets ---------------------------------------------------------------------------

TEST(VelkCalibOffset, CodeDomainsFollowTheirRules) {
  // The columns are the register value, the set's base and the results of flipDomain, translateDc
  // and inverseDc. Below the base, flipDomain and inverseDc give base - v and translateDc gives
  // one less: 100 with base 256 becomes 156, 155 and 156. At or above the base, each leaves the
  // value alone.
  struct Case {
    u16 v, base, flip, translate, inverse;
  } cases[] = {
      {100, 256, 156, 155, 156}, {256, 256, 256, 256, 256}, {300, 256, 300, 300, 300},
      {0, 256, 256, 255, 256},   {10, 64, 54, 53, 54},      {64, 64, 64, 64, 64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flipDomain(c.v, c.base), c.flip) << c.v;
    // Zero is left out of the round trip: it flips to 256, which is already at the base and stays
    // there, so a second flip cannot bring back 0.
    if (c.v) {
      EXPECT_EQ(flipDomain(flipDomain(c.v, c.base), c.base), c.v) << "the rule is its own inverse: " << c.v;
    }
    EXPECT_EQ(translateDc(c.v, c.base), c.translate) << c.v;
    EXPECT_EQ(inverseDc(c.v, c.base), c.inverse) << c.v;
  }
  // A register below the base that the step-model pass rewrites unchanged drifts up by one.
  EXPECT_EQ(inverseDc(translateDc(100, 256), 256), 101);
  // Set 0 works around base 64 with codes up to 127. Set 1 reaches 511 and set 2 has base 256, so
  // a code from one set must not be limited with another set's numbers.
  EXPECT_EQ(offsetSet(0).base, 64);
  EXPECT_EQ(offsetSet(0).maxCode, 127);
  EXPECT_EQ(offsetSet(1).maxCode, 511);
  EXPECT_EQ(offsetSet(2).base, 256);
}

// profileOffset gives the plain distance and loses the side: 300 lies 44 above 256 and 200 lies 56
// below it, and neither result carries a sign.
TEST(VelkCalibOffset, ProfileOffsetsAreTheDistanceFromTheBase) {
  struct Case {
    u16 v, base, reg;
  } cases[] = {{300, 256, 44}, {200, 256, 56}, {256, 256, 0}, {0, 256, 256}, {70, 64, 6}, {10, 64, 54}};
  for (const Case& c : cases) EXPECT_EQ(profileOffset(c.v, c.base), c.reg) << c.v;
}

TEST(VelkCalibOffset, TargetsScaleWithDepthAndRatios) {
  const u8 avg[3] = {10, 13, 200};
  // With both ratios at 1.0 and 8 bits the inputs pass through unchanged, which is the baseline
  // for the two calls below.
  OffsetTargets t = offsetTargets(avg, 1.0, 0.5, 0.02, 1.0, 8);
  EXPECT_DOUBLE_EQ(t.avg[0], 10.0);
  EXPECT_DOUBLE_EQ(t.avg[1], 13.0);
  EXPECT_DOUBLE_EQ(t.upper, 0.5);
  EXPECT_DOUBLE_EQ(t.lower, 0.02);
  // The average ratio doubles 200 to 400, cut to 255. The boundary ratio of 1.5 widens the window
  // on both sides: the lower bound follows 0.02 x (2 - 1.5) = 0.01, so a ratio above 2 would turn
  // it negative without the floor at 0.
  t = offsetTargets(avg, 2.0, 300.0, 0.02, 1.5, 8);
  EXPECT_DOUBLE_EQ(t.avg[2], 255.0) << "the average target is clamped at 255";
  EXPECT_DOUBLE_EQ(t.upper, 255.0);
  EXPECT_DOUBLE_EQ(t.lower, 0.01);
  // Targets are held in levels of the scan's depth, so 4 bits divides the 8-bit target by 16.
  t = offsetTargets(avg, 1.0, 0.5, 0.02, 3.0, 4);
  EXPECT_DOUBLE_EQ(t.avg[0], 10.0 / 16.0);
  EXPECT_DOUBLE_EQ(t.lower, 0.0) << "the lower bound never goes negative";
}

// a0 and a1 are the levels at c0 and c0 + 50, so the slope is (a1 - a0) / 50. In the first row it
// is 0.1 and 3 levels are missing at 350, giving 380; in the second it is 0.2 and 8 levels are
// missing at 300, giving 340. The fifth row shows that a result below the start of 300 is allowed:
// 300 - 10 / 0.2 = 250.
TEST(VelkCalibOffset, PredictedCodeFollowsTheMeasuredSlope) {
  struct Case {
    u16 c0;
    double a0, a1, target;
    u16 code;
  } cases[] = {
      {300, 2.0, 7.0, 10.0, 350 + 30},  // still below the target after +50: extrapolate from c0 + 50
      {300, 2.0, 12.0, 10.0, 340},      // beyond it: interpolate from c0
      {300, 5.0, 5.0, 10.0, 300},       // no slope: the predicted start
      {450, 2.0, 3.0, 10.0, 500},       // far beyond the end: the end
      {300, 20.0, 30.0, 10.0, 250},
      {10, 20.0, 30.0, 10.0, 500},      // a negative result lands on the end
  };
  for (const Case& c : cases) EXPECT_EQ(predictCode(c.c0, c.a0, c.a1, c.target, 300, 500), c.code) << c.c0;
}

TEST(VelkCalibOffset, SlopeCorrectionUsesTheFirstGainAndStaysInTheSet) {
  // k = 40 / (44 - 4) x 0.1 = 0.1
  EXPECT_EQ(slopeCorrect(300, 8.0, 10.0, 0.1, 4, 511), 320);
  // The correction is -2.55 / 0.1 = -25.5, and the resulting 274.5 comes out as 275.
  EXPECT_EQ(slopeCorrect(300, 12.55, 10.0, 0.1, 4, 511), 275);
  EXPECT_EQ(slopeCorrect(300, 8.0, 10.0, 0.0, 4, 511), 300) << "a zero slope leaves the code";
  // The raw results here are 10 - 900 and 500 + 100, so the code must be limited at both ends
  // before it is stored as unsigned.
  EXPECT_EQ(slopeCorrect(10, 100.0, 10.0, 0.1, 4, 511), 0);
  EXPECT_EQ(slopeCorrect(500, 0.0, 10.0, 0.1, 4, 511), 511);
}

// The state remembers the direction of the last move, so a level on the other side of the window
// ends the search instead of letting it swing back and forth. The flags write and changed are
// separate: taking back a step has a new code to write but reports changed as false, so one cannot
// stand in for the other.
TEST(VelkCalibOffset, SearchStepMovesFinishesAndTakesBackAStep) {
  using S = SearchState;
  struct Case {
    u16 code;
    S state;
    double level;
    u16 newCode;
    S newState;
    bool write, changed;
  } cases[] = {
      {300, S::Open, 15.0, 295, S::Falling, true, true},
      {300, S::Falling, 15.0, 295, S::Falling, true, true},
      {300, S::Rising, 15.0, 300, S::Finished, false, false},  // overshot while rising: stays
      {300, S::Open, 8.0, 305, S::Rising, true, true},
      {300, S::Falling, 8.0, 305, S::Finished, true, false},   // undershot while falling: one step back
      {509, S::Rising, 8.0, 511, S::Finished, true, true},     // reaches the highest code
      {3, S::Open, 15.0, 1, S::Falling, true, true},           // never below 1
      {300, S::Open, 11.5, 300, S::Open, false, false},        // inside the window
      {300, S::Finished, 50.0, 300, S::Finished, false, false},
  };
  for (const Case& c : cases) {
    // The step is 5 and the highest code 511, so 509 stops at 511 and 3 stops at 1. Although 11.0
    // is passed twice, a level of 11.5 still counts as inside.
    const SearchStep r = offsetSearchStep(c.code, c.state, c.level, 11.0, 11.0, 5, 511);
    EXPECT_EQ(r.code, c.newCode) << c.code << " " << c.level;
    EXPECT_EQ(r.state, c.newState) << c.code << " " << c.level;
    EXPECT_EQ(r.write, c.write) << c.code << " " << c.level;
    EXPECT_EQ(r.changed, c.changed) << c.code << " " << c.level;
  }
}

TEST(VelkCalibOffset, SampleStatisticsGiveThePopulationSigma) {
  SampleStats s;
  // The squared distances from the mean 5 add up to 32; divided by all 8 samples that is 4, so
  // sigma is 2. Dividing by 7 would give about 2.14.
  for (u8 v : {2, 4, 4, 4, 5, 5, 7, 9}) s.add(v);
  EXPECT_DOUBLE_EQ(s.average(), 5.0);
  EXPECT_DOUBLE_EQ(s.sigma(), 2.0);
  EXPECT_EQ(s.min, 2);
  EXPECT_EQ(s.max, 9);
  // Without samples both results are 0.0 rather than the NaN of a division by zero.
  SampleStats empty;
  EXPECT_EQ(empty.average(), 0.0);
  EXPECT_EQ(empty.sigma(), 0.0);
}

// --- Gains ------------------------------------------------------------------------------

TEST(VelkCalibGain, AmplificationAndCodes) {
  // The amplification is 40 / (44 - code), so code 4 is unity and equal code steps raise the gain
  // more and more towards 31.
  EXPECT_DOUBLE_EQ(adcAmplification(0), 40.0 / 44.0);
  EXPECT_DOUBLE_EQ(adcAmplification(4), 1.0);
  EXPECT_DOUBLE_EQ(adcAmplification(31), 40.0 / 13.0);
  // gainCode inverts that formula, cuts to a whole code and limits it to 0..31: 1.25 gives 44 - 32
  // = 12, and 5.0 gives 36, held at 31. A ratio of -1.0 would give 84 by the formula, so negative
  // ratios and NaN need their own way to code 0.
  struct Case {
    double r;
    u8 code;
  } cases[] = {
      {40.0 / 44.0, 0}, {0.5, 0},  {1.0, 4},   {1.25, 12},          {40.0 / 13.0, 31},
      {5.0, 31},        {INFINITY, 31}, {NAN, 0}, {-1.0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(gainCode(c.r), c.code) << c.r;
}

TEST(VelkCalibGain, PgaThresholdsAreStrict) {
  // A ratio equal to 1.125 or 1.5 still takes the lower setting. Infinity, the ratio of a channel
  // that reads 0, must land on the highest setting.
  struct Case {
    double r;
    u8 pga;
  } cases[] = {{1.0, 0}, {1.125, 0}, {1.13, 1}, {1.286, 1}, {1.29, 2}, {1.5, 2}, {1.51, 3}, {INFINITY, 3}};
  for (const Case& c : cases) EXPECT_EQ(pgaSetting(c.r), c.pga) << c.r;
}

TEST(VelkCalibGain, BrightAverageTakesTheBrightestTenthAndAtLeastOne) {
  u32 hist[256] = {};
  hist[200] = 3;
  hist[100] = 97;
  // A tenth of 100 pixels is 10: the three at 200 are used up first and seven at 100 fill the
  // rest, giving 130.
  EXPECT_DOUBLE_EQ(brightAverage(hist, 100), (3 * 200 + 7 * 100) / 10.0);
  // For 30 pixels the tenth is 3, all at 200. For 6 pixels the integer tenth would be 0, so one
  // pixel is the least that is averaged.
  EXPECT_DOUBLE_EQ(brightAverage(hist, 30), 200.0);
  EXPECT_DOUBLE_EQ(brightAverage(hist, 6), 200.0) << "a window under 10 pixels still averages its brightest";
  u32 none[256] = {};
  EXPECT_EQ(brightAverage(none, 100), 0.0);
}

TEST(VelkCalibGain, ColumnAveragesReadTheirChannel) {
  // Two lines of three colour pixels.
  const u8 buf[] = {10, 20, 30, 11, 21, 31, 12, 22, 32, 13, 23, 33, 14, 24, 34, 15, 25, 35};
  // The stride is 9 bytes and the samples are interleaved. Green of the first column is (20 + 23)
  // / 2 = 21.5, cut to 21.
  EXPECT_EQ(columnAverages(buf, 3, 2, 9, 3, 1), (std::vector<u16>{21, 22, 23}));
  EXPECT_EQ(columnAverages(buf, 3, 2, 9, 3, 2), (std::vector<u16>{31, 32, 33}));
}

// With a target of 10 a channel counts as dark up to 14 and as lit from 15. A single lit channel,
// even blue alone, is enough to keep the lamp judged on.
TEST(VelkCalibGain, LampIsOffOnlyWhenEveryChannelIsDark) {
  const u8 target[3] = {10, 10, 10};
  struct Case {
    u16 peak[3];
    bool off;
  } cases[] = {{{14, 14, 14}, true}, {{15, 14, 14}, false}, {{0, 0, 200}, false}, {{0, 0, 0}, true}};
  for (const Case& c : cases) EXPECT_EQ(lampJudgedOff(c.peak, target), c.off) << c.peak[0];
}

TEST(VelkCalibGain, GreyTakesItsChannelAndTrueGreyTheGreenEntry) {
  EXPECT_EQ(greyEntry(0), 0);
  EXPECT_EQ(greyEntry(2), 2);
  EXPECT_EQ(greyEntry(3), 1);
}

// --- Dark tables -------------------------------------------------------------------------

TEST(VelkCalibShading, FormatGivesScaleAndCap) {
  // Bits 3-4 pick the cap: 65535, 65535 - 192, 511 or 319. Any non-zero value there also drops the
  // 8-bit scale from 256 to 16, and 0x70, with bits 5 and 6 set too, brings it down to 2. At 16
  // bits the samples are stored unscaled.
  struct Case {
    u8 reg, depth;
    double scale;
    u32 cap;
  } cases[] = {
      {0x00, 8, 256.0, 65535},          {0x08, 8, 16.0, 65535 - 192},  {0x10, 8, 16.0, 511},
      {0x18, 8, 16.0, 319},             {0x70, 8, 2.0, 511},           {0x00, 16, 1.0, 65535},
  };
  for (const Case& c : cases) {
    const ShadingFormat f = shadingFormat(c.reg, c.depth);
    EXPECT_DOUBLE_EQ(f.scale, c.scale) << int(c.reg);
    EXPECT_EQ(f.cap, c.cap) << int(c.reg);
  }
  EXPECT_EQ(darkEntry(100.0, shadingFormat(0x10, 8)), 511) << "bits 3-4 = 2 cap at 511";
  EXPECT_EQ(darkEntry(-3.0, shadingFormat(0x00, 8)), 0);
  // 10.9 x 256 = 2790.4, and the fraction is cut off.
  EXPECT_EQ(darkEntry(10.9, shadingFormat(0x00, 8)), 2790);
  // The cut-off is kept in tenths of an 8-bit level, so -15 is -1.5 levels, and 16-bit data needs
  // it 256 times larger.
  EXPECT_DOUBLE_EQ(cutOff(-15, 8), -1.5);
  EXPECT_DOUBLE_EQ(cutOff(-15, 16), -384.0);
}

// Format 0 at 8 bits gives scale 256 and the full cap, so with this line a table entry is simply
// the level x 256.
DarkLine colourLine(int mode) {
  DarkLine p{};
  p.mode = mode;
  p.depth = 8;
  p.channels = 3;
  for (int c = 0; c < 3; ++c) {
    p.preDiff[c] = 2;
    p.bref[c] = 10;
  }
  p.format = shadingFormat(0, 8);
  return p;
}

TEST(VelkCalibShading, PerPixelTableLimitsAHotPixelByPreDiff) {
  // Red reads 5 everywhere except one hot pixel at 50.
  const u32 px = 6;
  std::vector<double> avg(3 * px, 5.0);
  // The averages are interleaved by channel, so this is red of pixel 2. Its entry is held at 5 +
  // preDiff 2 = 7; a limit taken from the line's mean of 12.5 would have let through twice as
  // much.
  avg[3 * 2] = 50.0;
  std::vector<u16> r(px), g(px), b(px);
  u16* tables[3] = {r.data(), g.data(), b.data()};
  double sums[3] = {}, eo[3][2] = {};
  darkTableFromAverages(avg.data(), 3 * px, colourLine(1), tables, sums, eo);
  EXPECT_EQ(r, (std::vector<u16>{5 * 256, 5 * 256, 7 * 256, 5 * 256, 5 * 256, 5 * 256}));
  EXPECT_EQ(g[3], 5 * 256);
  // The sums take the averages before limiting, so the hot pixel counts with its full 50, both in
  // the line's sum and in that of the even pixels 0, 2 and 4.
  EXPECT_DOUBLE_EQ(sums[0], 5.0 * 5 + 50.0);
  EXPECT_DOUBLE_EQ(eo[0][0], 5.0 + 50.0 + 5.0);
}

TEST(VelkCalibShading, PerPixelModesPreviewBlackReferenceAndCutOff) {
  std::vector<double> avg(6, 20.0);
  std::vector<u16> r(2), g(2), b(2);
  u16* tables[3] = {r.data(), g.data(), b.data()};
  double sums[3] = {}, eo[3][2] = {};
  DarkLine p = colourLine(1);
  p.preview = true;
  p.format = shadingFormat(0x10, 8);  // a cap the preview encoding ignores
  darkTableFromAverages(avg.data(), 6, p, tables, sums, eo);
  EXPECT_EQ(r[1], 20 << 8);
  // Mode 2 subtracts the black reference and adds the signed cut-off: 20 - 1.5 - 10 = 8.5 levels.
  // The new line also drops the preview flag and the narrow format set above.
  p = colourLine(2);
  for (double& c : p.cut) c = -1.5;
  darkTableFromAverages(avg.data(), 6, p, tables, sums, eo);
  EXPECT_EQ(b[0], darkEntry(20.0 - 1.5 - 10.0, p.format));
  std::vector<u16> untouched(2, 0x1234);
  u16* t2[3] = {untouched.data(), untouched.data(), untouched.data()};
  darkTableFromAverages(avg.data(), 6, colourLine(-2), t2, sums, eo);
  EXPECT_EQ(untouched[0], 0x1234) << "the flat mode writes no per-pixel entry";
}

// --- White tables ------------------------------------------------------------------------

TEST(VelkCalibShading, Q14GainsCapAt0xFFFF) {
  // The gain is target / level x 0x4000: 1.165 x 16384 is cut to 19087. Sixteen bits hold just
  // under 4.0, so 233 / 50 = 4.66 is capped, and a level of 0 takes the cap too.
  EXPECT_EQ(q14Gain(233.0, 200.0), 19087);
  EXPECT_EQ(q14Gain(233.0, 50.0), 0xFFFF);
  EXPECT_EQ(q14Gain(233.0, 0.0), 0xFFFF);
  EXPECT_EQ(q14Gain(100.0, 100.0), 0x4000);
}

TEST(VelkCalibShading, WhiteMeansOfTheThreeVariants) {
  std::vector<double> flat(24, 200.0);
  EXPECT_DOUBLE_EQ(whiteMeanExchanged(flat.data(), 24, 8), 200.0);
  std::vector<u8> flat8(24, 200);
  EXPECT_EQ(whiteMeanTrimmed(flat8.data(), 24), 200);
  // 21 moving averages less four extremes over 17: a single spike at line 23
  // lifts only the last moving average, which is then dropped.
  flat8[23] = 255;
  EXPECT_EQ(whiteMeanTrimmed(flat8.data(), 24), 200);
  EXPECT_EQ(whiteMeanTrimmed(flat8.data(), 7), 0) << "fewer than 8 lines give no mean";
  EXPECT_EQ(whiteMeanExchanged(flat.data(), 7, 8), 0.0);

  // Both rules take two thirds of the lines at 24 and 60, but part at the ends: of 12 lines one
  // uses all 12 and the other 10, and at 60 lines one drops 12 values and the other 10. They
  // cannot be exchanged.
  struct Counts {
    u32 h, n, q;
  } bright[] = {{24, 16, 5}, {12, 12, 4}, {8, 8, 2}, {60, 40, 12}}, total[] = {{24, 16, 5}, {12, 10, 3}, {60, 40, 10}};
  for (const Counts& c : bright) {
    u32 n = 0, q = 0;
    brightestLinesCounts(c.h, &n, &q);
    EXPECT_EQ(n, c.n) << c.h;
    EXPECT_EQ(q, c.q) << c.h;
  }
  for (const Counts& c : total) {
    u32 n = 0, q = 0;
    totalShadingCounts(c.h, &n, &q);
    EXPECT_EQ(n, c.n) << c.h;
    EXPECT_EQ(q, c.q) << c.h;
  }
  // Ranks 6 to 16 of 24 samples 1..24: 19 down to 9.
  std::vector<double> ramp(24);
  for (int i = 0; i < 24; ++i) ramp[i] = i + 1;
  EXPECT_DOUBLE_EQ(topMean(ramp.data(), 24, 16, 5), 14.0);
}

TEST(VelkCalibShading, ExchangedMeanReplacesExtremesWithTheLastValues) {
  // Lines 0..11 give moving averages; a dip in the last four lines.
  std::vector<double> s(12, 100.0);
  s[11] = 60.0;  // the last moving average is 90: below H's larger entry, replaces it
  const double m = whiteMeanExchanged(s.data(), 12, 8);
  // The last window is (300 + 60) / 4 = 90, so the result is 98. A plain mean of the nine moving
  // averages would be about 98.9.
  EXPECT_DOUBLE_EQ(m, (100.0 * 5 - 100.0 + 90.0) / 5.0);
}

TEST(VelkCalibShading, TotalShadingGainIsBoundedAtFour) {
  // The gain is the target span over the measured span: 232 / 116 = 2. A span of 10 would give
  // 23.2; a zero or negative span must also end at 4 instead of dividing by zero or changing sign.
  EXPECT_DOUBLE_EQ(totalShadingGain(242, 10, 126, 10), 2.0);
  EXPECT_DOUBLE_EQ(totalShadingGain(242, 10, 20, 10), 4.0);
  EXPECT_DOUBLE_EQ(totalShadingGain(242, 10, 10, 10), 4.0) << "a white level at the dark level";
  EXPECT_DOUBLE_EQ(totalShadingGain(242, 10, 5, 10), 4.0);
}

// --- Reference position --------------------------------------------------------------------

TEST(VelkCalibReference, EdgeSearchFindsASharpStep) {
  std::vector<i64> a(60, 10);
  for (size_t i = 30; i < a.size(); ++i) a[i] = 200;
  // The result is the index of the first sample beyond the step, and the flag selects a falling
  // edge instead of a rising one.
  EXPECT_EQ(edgeSearch(a, false), 30u);
  std::vector<i64> f(60, 200);
  for (size_t i = 40; i < f.size(); ++i) f[i] = 10;
  EXPECT_EQ(edgeSearch(f, true), 40u);
  EXPECT_EQ(edgeSearch(std::vector<i64>(60, 50), false), 6u) << "a flat profile keeps best at 1";
  // Six samples are too few for the search, which then answers 0, while a flat but long enough
  // profile answers 6. Neither value means that an edge was found.
  EXPECT_EQ(edgeSearch(std::vector<i64>(6, 50), false), 0u);
}

// A 180 x 240 image: dark left of column serCol, a bright strip above row lerRow
// right of it, and below the strip a second bright area right of column ser2.
std::vector<u8> referenceImage(u32 w, u32 h, u32 serCol, u32 lerRow, u32 ser2) {
  std::vector<u8> img(size_t(w) * h, 10);
  for (u32 y = 0; y < h; ++y)
    for (u32 x = 0; x < w; ++x) {
      // The strip and the lower area start at different columns, so the image holds two vertical
      // edges, with the row edge between them.
      if (y < lerRow && x >= serCol) img[size_t(y) * w + x] = 220;
      if (y >= lerRow && x >= ser2) img[size_t(y) * w + x] = 180;
    }
  return img;
}

TEST(VelkCalibReference, ReferenceCornerOfASyntheticImage) {
  // The reported column is that of the second edge, 140, not the strip's own 105. In the failing
  // rows the last two numbers are only fillers, since the positions are compared only when the
  // result is 0.
  struct Case {
    u32 serCol, lerRow, ser2;
    int result;
    u32 ser, ler;
  } cases[] = {
      {105, 180, 140, 0, 140, 180},
      {105, 120, 140, -1, 0, 0},  // LER under 150
      {10, 180, 140, -1, 0, 0},   // SER under 15
      {105, 180, 60, -1, 0, 0},   // the second edge is not further right
      {175, 180, 177, 0, 177, 180},  // the band is cut at the line's end
  };
  for (const Case& c : cases) {
    const std::vector<u8> img = referenceImage(180, 240, c.serCol, c.lerRow, c.ser2);
    u32 ser = 0, ler = 0;
    EXPECT_EQ(referencePosition(img.data(), 180, 240, &ser, &ler), c.result) << c.serCol << " " << c.lerRow;
    if (c.result == 0) {
      EXPECT_EQ(ser, c.ser);
      EXPECT_EQ(ler, c.ler);
    }
  }
  const std::vector<u8> flat(180 * 240, 90);
  u32 ser = 0, ler = 0;
  EXPECT_EQ(referencePosition(flat.data(), 180, 240, &ser, &ler), -1) << "a flat image has no corner";
}

}  // namespace

// The calibration arithmetic on synthetic values and profiles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "CalArithmetic.h"
#include "CalFixture.h"

namespace morx::test {
namespace {

using namespace morx::cal;

TEST(CalStatistics, ExtremeMeansMedianAndSearches) {
  std::vector<WORD> v{1, 7, 3, 9};
  EXPECT_DOUBLE_EQ(AverageMaxWord(v.data(), 4, 2), 8.0);
  v = {1, 7, 3, 9};
  EXPECT_DOUBLE_EQ(AverageMaxWord(v.data(), 4, 10), 5.0);
  v = {1, 7, 3, 9};
  EXPECT_DOUBLE_EQ(AverageMinWord(v.data(), 4, 2), 2.0);
  std::vector<WORD> m{5, 1, 9};
  EXPECT_EQ(GetMeanWord(m.data(), 3), 5);
  EXPECT_EQ(m, (std::vector<WORD>{9, 5, 1}));
  std::vector<WORD> s{4, 6, 12, 5};
  EXPECT_EQ(SearchMidWord(s.data(), 4, 10, 5), 2u);
  EXPECT_EQ(s[0], 6);
  EXPECT_EQ(s[1], 5);
  // Empty sets average to 0 rather than dividing by zero.
  EXPECT_EQ(AverageWord(nullptr, 0), 0.0);
  EXPECT_EQ(AverageMinReal(nullptr, 0, 3), 0.0);
  std::vector<float> f{0.5f, 0.25f};
  EXPECT_EQ(AverageMaxReal(f.data(), 2, 0), 0.0);
  EXPECT_EQ(GetMeanWord(nullptr, 0), 0);
}

struct GainCase {
  DWORD type;
  double factor;
  WORD code;
};
class GainCodes : public ::testing::TestWithParam<GainCase> {};
TEST_P(GainCodes, FactorToCode) {
  const GainCase& c = GetParam();
  EXPECT_EQ(GainCodeFromFactor(c.type, c.factor), c.code) << "type " << c.type << " factor " << c.factor;
}
INSTANTIATE_TEST_SUITE_P(
    CalTable, GainCodes,
    ::testing::Values(GainCase{1, 1.0, 2}, GainCase{3, 1.0, 75}, GainCase{1, 0.4, 0}, GainCase{3, 3.0, 213},
                      GainCase{3, 4.0, 231}, GainCase{0, 2.0, 0}, GainCase{2, 2.0, 0},
                      // Factors that would divide by zero or leave the code range.
                      GainCase{3, 0.0, 0}, GainCase{3, -1.0, 0}, GainCase{3, 0.1, 0},
                      GainCase{3, std::numeric_limits<double>::infinity(), 0},
                      GainCase{3, std::numeric_limits<double>::quiet_NaN(), 0}, GainCase{3, 1e9, 255},
                      GainCase{1, 100.0, 15}));

TEST(CalGain, CodeToFactorStaysFinite) {
  EXPECT_DOUBLE_EQ(GainFactorFromCode(1, 2), 1.0);
  EXPECT_DOUBLE_EQ(GainFactorFromCode(3, 75), 1.0);
  EXPECT_DOUBLE_EQ(GainFactorFromCode(0, 9), 1.0);
  // Code 283 would divide by zero: codes are held to the 8-bit width.
  EXPECT_DOUBLE_EQ(GainFactorFromCode(3, 283), 208.0 / 28.0);
  EXPECT_TRUE(std::isfinite(GainFactorFromCode(3, 0xFFFF)));
}

struct SecantCase {
  double d1, d2;
  WORD step, expected;
  double target;
};
class Secant : public ::testing::TestWithParam<SecantCase> {};
TEST_P(Secant, Step) {
  const SecantCase& c = GetParam();
  EXPECT_EQ(SecantStep(c.d1, c.d2, c.step, c.target), c.expected);
}
INSTANTIATE_TEST_SUITE_P(
    CalTable, Secant,
    ::testing::Values(SecantCase{4000, 3800, 10, 168, 640},    // linear: lands on the target at once
                      SecantCase{4000, 3500, 10, 67, 640},     // steeper
                      SecantCase{600, 500, 10, 0, 640},        // already below the target: never negative
                      SecantCase{4000, 4000, 10, 10, 640},     // flat response: keep the step
                      SecantCase{4000, 4100, 17, 17, 640},     // rising response: keep the step
                      SecantCase{65000, 64999.99, 10, 0xFFFF, 640},  // huge step saturates
                      SecantCase{3000, 2900, 10, 216, 840}));

TEST(CalDummyLines, TermsOfTransferAndMotor) {
  // 15,000 bytes at high speed with 1.6 ms: negative term, no dummy lines.
  EXPECT_EQ(UsbDummyLines(15000 / 10485760.0, 1.6, 0.45), 0u);
  // 92,160 bytes at full speed: 100 ms per line against 10 ms -> 9.
  EXPECT_EQ(UsbDummyLines(92160 / 921600.0, 10.0, 0.45), 9u);
  EXPECT_EQ(MotorDummyLines(2400, 0.125, 600, 3.2), 0u);
  EXPECT_EQ(MotorDummyLines(2400, 0.125, 50, 1.6), 3u);
  // A zero exposure (the tables hold some) gives no term instead of infinity.
  EXPECT_EQ(UsbDummyLines(0.1, 0.0, 0.45), 0u);
  EXPECT_EQ(MotorDummyLines(2400, 0.125, 600, 0.0), 0u);
  EXPECT_EQ(MotorDummyLines(2400, 0.125, 0, 3.2), 0u);
}

struct CorrectCase {
  int32_t base;
  WORD black, white, outBlack, outWhite;
};
class Correction : public ::testing::TestWithParam<CorrectCase> {};
TEST_P(Correction, Pixel) {
  CorrectCase c = GetParam();
  CorrectPixel(c.base, &c.black, &c.white);
  EXPECT_EQ(c.black, c.outBlack);
  EXPECT_EQ(c.white, c.outWhite);
}
INSTANTIATE_TEST_SUITE_P(CalTable, Correction,
                         ::testing::Values(CorrectCase{256, 300, 60000, 44, 59744}, CorrectCase{256, 100, 100, 0, 1},
                                           CorrectCase{-2048, 500, 20000, 2548, 22048},
                                           // White below the subtracted part saturates instead of wrapping.
                                           CorrectCase{256, 300, 100, 44, 45},
                                           CorrectCase{-2048, 65000, 65000, 65534, 65535}));

TEST(CalProfilesArithmetic, EqualSamplesKeepTheirValue) {
  for (DWORD L : {4u, 24u, 48u}) {
    std::vector<WORD> v(L, 1234);
    EXPECT_EQ(WhitePixel(v.data(), L, 1.0, 1.0, 1.0), 1234) << L;
    v.assign(L, 1234);
    EXPECT_EQ(BlackPixel(v.data(), L, 1.0, 1.0), 1234) << L;
  }
}

TEST(CalProfilesArithmetic, DustIsDroppedFromTheWhiteBand) {
  // 24 samples of 50,000 and one bright dust sample above mean x B.
  std::vector<WORD> v(24, 50000);
  v[7] = 65000;
  EXPECT_EQ(WhitePixel(v.data(), 24, 0.97, 1.02, 0.98), 50000);
  // A dark speck below mean x A goes in the first stage; 48 lines use the loop.
  std::vector<WORD> w(48, 40000);
  w[3] = 1000;
  w[9] = 46000;
  EXPECT_EQ(WhitePixel(w.data(), 48, 0.9, 1.02, 0.98), 40000);
  // Thresholds of 0 (a window of zeros) keep every sample.
  std::vector<WORD> z{10, 20, 30, 40};
  EXPECT_EQ(WhitePixel(z.data(), 4, 0.0, 0.0, 0.0), 25);
}

TEST(CalEdges, LargestRiseAndTies) {
  std::vector<double> in(40, 10.0), s(40);
  for (DWORD j = 20; j < 40; ++j) in[j] = 200.0;
  DWORD n = Smooth5(in.data(), 40, s.data());
  ASSERT_EQ(n, 36u);
  EdgeResult e = LargestRise(s.data(), n, true);
  EXPECT_EQ(e.index, 20u);
  EXPECT_DOUBLE_EQ(e.rise, 190.0);
  // Two equal rises: downward scans keep the larger index, upward the smaller.
  std::vector<double> t{0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 9};
  EXPECT_EQ(LargestRise(t.data(), 12, true).index, 11u);
  EXPECT_EQ(LargestRise(t.data(), 12, false).index, 5u);
  // No rise: index 0.
  std::vector<double> flat(12, 3.0);
  EXPECT_EQ(LargestRise(flat.data(), 12, true).index, 0u);
  EXPECT_EQ(Smooth5(in.data(), 4, s.data()), 0u);
}

TEST(CalConversions, TruncClampHandlesInfinitiesAndNaN) {
  EXPECT_EQ(TruncClamp(std::numeric_limits<double>::infinity(), 0, 255), 255);
  EXPECT_EQ(TruncClamp(-std::numeric_limits<double>::infinity(), 0, 255), 0);
  EXPECT_EQ(TruncClamp(std::numeric_limits<double>::quiet_NaN(), 0, 255), 0);
  EXPECT_EQ(TruncClamp(12.9, 0, 255), 12);
}

// --- Member routines without scans ---

using CalMembers = CalFixture;

TEST_F(CalMembers, TimingModeAndResolutionCheck) {
  struct {
    WORD res;
    DWORD t;
  } modes[] = {{1200, 9}, {250, 0}, {50, 0}, {600, 7}, {2400, 11}};
  for (auto m : modes) {
    cal->m_wResX = m.res;
    EXPECT_EQ(cal->DecideTimingMode(), m.t) << m.res;
  }
  cal->m_dwResMaskX = 0x2DB6E;
  EXPECT_EQ(cal->CheckScanResolution(0, 300), 0);
  EXPECT_EQ(cal->CheckScanResolution(0, 250), 1);
  cal->m_dwResMaskY = 0x125B6E;
  EXPECT_EQ(cal->CheckScanResolution(1, 4800), 0);
  EXPECT_EQ(cal->CheckScanResolution(0, 4800), 1);
}

TEST_F(CalMembers, ProfilePixelsAndDerivedValues) {
  // Model 3 at 600 dpi: lump 4, 64 + 21,360 pixels.
  EXPECT_EQ(cal->Lump(), 4u);
  EXPECT_EQ(cal->ProfilePixels(), (64 + 21360) / 4);
  cal->m_wResX = 2400;
  cal->DecideTimingMode();
  EXPECT_EQ(cal->Lump(), 1u);
  EXPECT_EQ(cal->FirstPixel(), 64u);
  EXPECT_EQ(cal->ProfilePixels(), 64 + 21360);
}

TEST_F(CalMembers, IntegraTimeByteSizesAndZeroExposure) {
  cal->m_dwRawLineBytes = 15000;
  cal->m_byConnection = 2;
  cal->m_wResY = 600;
  cal->DecideIntegraTime();
  EXPECT_FLOAT_EQ(cal->m_fExposureTime, 3.2f);
  EXPECT_FLOAT_EQ(cal->m_fProfileExposure, 3.2f);
  EXPECT_EQ(cal->m_byDummyLines, 0);
  for (float s : cal->m_fSepExposure) EXPECT_EQ(s, 0.0f);
  // 1600 dpi: the model's table holds exposure 0 there; no infinity reaches
  // the dummy-line byte.
  cal->m_wResX = cal->m_wResY = 1600;
  cal->DecideTimingMode();
  cal->DecideIntegraTime();
  EXPECT_EQ(cal->m_fExposureTime, 0.0f);
  EXPECT_EQ(cal->m_byDummyLines, 0);
  EXPECT_EQ(cal->m_byProfileDummyLines, 0);
  // A margin from a damaged record (0, NaN) is taken as the initial one.
  cal->m_wResX = cal->m_wResY = 600;
  cal->DecideTimingMode();
  cal->m_fFlatbedMargin = 0.24f;
  cal->DecideIntegraTime();
  const BYTE expected = cal->m_byProfileDummyLines;
  for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    cal->m_fFlatbedMargin = bad;
    cal->DecideIntegraTime();
    EXPECT_EQ(cal->m_byProfileDummyLines, expected);
  }
}

TEST_F(CalMembers, SixteenBitFullSpeedLinesCountHalf) {
  // 100 dpi on a full-speed connection: 30,000 bytes in 1.6 ms exposures.
  cal->m_wResX = cal->m_wResY = 100;
  cal->DecideTimingMode();
  cal->m_byConnection = 1;
  cal->m_dwRawLineBytes = 30000;
  struct {
    BYTE wide;
    BYTE dummy;
  } cases[] = {{0, 19}, {1, 9}};
  for (auto c : cases) {
    cal->m_bWide = c.wide;
    cal->DecideIntegraTime();
    EXPECT_EQ(cal->m_byDummyLines, c.dummy) << int(c.wide);
  }
}

TEST_F(CalMembers, NegativeFilmExposures) {
  cal->m_bXpa = 1;
  cal->m_bNegative = 1;
  cal->m_wResX = cal->m_wResY = 600;
  cal->DecideTimingMode();
  cal->DecideIntegraTime();
  EXPECT_FLOAT_EQ(cal->m_fExposureTime, 19.7f);
  EXPECT_FLOAT_EQ(cal->m_fProfileExposure, 3.2f);
  EXPECT_FLOAT_EQ(cal->m_fSepExposure[0], 6.4f);
  EXPECT_FLOAT_EQ(cal->m_fSepExposure[2], 16.0f);
}

TEST_F(CalMembers, CorrectShadingDataTargetsAndBases) {
  const DWORD N = cal->ProfilePixels();
  for (DWORD c = 0; c < 3; ++c)
    for (DWORD j = 0; j < N; ++j) {
      cal->m_wBlackProfile[c * kPlaneWords + j] = 300;
      cal->m_wWhiteProfile[c * kPlaneWords + j] = 60000;
    }
  cal->CorrectShadingData();
  EXPECT_EQ(cal->m_wBlackProfile[5], 44);
  EXPECT_EQ(cal->m_wWhiteProfile[2 * kPlaneWords + N - 1], 59744);
  EXPECT_EQ(cal->m_wWhiteProfile[kPlaneWords - 1], 64000);
  EXPECT_EQ(cal->m_wWhiteProfile[3 * kPlaneWords - 1], 62720);
  // Pixels past N are untouched.
  EXPECT_EQ(cal->m_wBlackProfile[N], 0);
}

TEST_F(CalMembers, SmoothingAveragesTheBlackPlanes) {
  // 600 dpi, lump 4, not staggered at this lump: window 32 / 4 = 8.
  const DWORD N = cal->ProfilePixels();
  for (DWORD j = 0; j < N; ++j) cal->m_wBlackProfile[j] = (j % 2) ? 1000 : 0;
  cal->SmoothShadingData();
  const DWORD start = cal->FirstPixel() / 4;
  EXPECT_EQ(cal->m_wBlackProfile[start + 4 + 10], 500);
  EXPECT_EQ(cal->m_wBlackProfile[1], 1000);  // before the range: kept
  EXPECT_EQ(cal->m_wBlackProfile[N - 1], 1000);
  // At optical resolution on the staggered sensor only same-row pixels mix.
  cal->m_wResX = 2400;
  cal->DecideTimingMode();
  for (DWORD j = 0; j < kPlaneWords; ++j) cal->m_wBlackProfile[j] = (j % 2) ? 1000 : 0;
  cal->SmoothShadingData();
  EXPECT_EQ(cal->m_wBlackProfile[201], 1000);
  EXPECT_EQ(cal->m_wBlackProfile[200], 0);
}

TEST_F(CalMembers, WriteDataCacheSumsBytes4To379) {
  BYTE* r = fake->DataRecord();
  for (DWORD i = 0; i < kRecordBytes; ++i) r[i] = static_cast<BYTE>(i);
  EXPECT_EQ(cal->WriteDataCache(), 1);
  DWORD sum = 0;
  for (DWORD i = 4; i < 380; ++i) sum += static_cast<BYTE>(i);
  ASSERT_EQ(fake->saved.size(), kRecordBytes);
  EXPECT_EQ(fake->saved[0] | (fake->saved[1] << 8) | (fake->saved[2] << 16) | (DWORD(fake->saved[3]) << 24), sum);
  EXPECT_EQ(fake->saved[380], 380 & 0xFF);
}

}  // namespace
}  // namespace morx::test

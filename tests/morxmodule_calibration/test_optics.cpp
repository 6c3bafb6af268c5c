// Searches and lamp routines on the scripted optical model: dark offsets,
// gain codes, lamp check and warm-up, PWM code, light box, reference mark
// and light-box bounds.
#include <gtest/gtest.h>

#include <cmath>

#include "CalFixture.h"

namespace morx::test {
namespace {

using CalSearch = CalFixture;
using CalOptics = CalFixture;

// Dark level the fake delivers at the current gains and offsets: the mean of
// the q darkest samples, as the sampler does.
float DarkNow(ToolkitCalibration& cal, OpticalFake& fake) {
  fake.SwitchLampPower(0, 0);
  float d[3];
  cal.SampleWeakPixel(0, 3.2f, nullptr, d);
  return d[1];
}

TEST_F(CalSearch, DarkOffsetsReachTheTargetInThreeSecantSteps) {
  struct Case {
    double perCode, curve;
  } cases[] = {{20, 0}, {15, 0.02}, {30, 0.05}};
  for (const Case& c : cases) {
    SetUp();
    fake->optics.darkPerCode = c.perCode;
    fake->optics.darkCurve = c.curve;
    cal->m_byLampPWM[0] = 72;
    const int before = fake->samplerScans;
    cal->DecideDarkOffset(0);
    EXPECT_EQ(fake->samplerScans - before, 4) << "base sample and three secant passes";
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_LT(fake->offset[ch], 0) << "signed AFE moves below 0";
      EXPECT_GE(fake->offset[ch], -255);
    }
    // The lamp is lit again afterwards, at its PWM code.
    EXPECT_TRUE(fake->lampOn[0]);
    EXPECT_EQ(fake->pwmLog.back(), 72);
    EXPECT_NEAR(DarkNow(*cal, *fake), 640.0, 120.0) << c.perCode << " " << c.curve;
  }
}

TEST_F(CalSearch, NegativeFilmAimsAtItsBlackLevels) {
  cal->m_bXpa = 1;
  cal->m_bNegative = 1;
  cal->DecideTimingMode();  // 600 dpi: lumped, so the second row of levels
  fake->optics.darkPattern = [](DWORD, DWORD) { return 0.0; };
  cal->DecideDarkOffset(0);
  fake->SwitchLampPower(1, 0);
  float d[3];
  cal->SampleWeakPixel(0, 3.2f, nullptr, d);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(d[c], cNegativeBlackLevel[3][1][c], 25.0f) << c;
}

TEST_F(CalSearch, DarkOffsetFirstStepIsMinusTenAndLimitedByTheCodeWidth) {
  // So bright a dark level that the secant asks for more than 255 codes.
  fake->optics.dark[0] = fake->optics.dark[1] = fake->optics.dark[2] = 60000;
  fake->optics.darkPerCode = 10;
  std::vector<std::vector<int16_t>> loads;
  cal->DecideDarkOffset(0);
  EXPECT_EQ(fake->offset[0], -255);
  EXPECT_EQ(fake->offset[2], -255);
}

TEST_F(CalSearch, DarkOffsetGuards) {
  // A flat response keeps the first step instead of dividing by zero.
  fake->optics.darkFrozen = true;
  cal->DecideDarkOffset(0);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(fake->offset[c], -10);
  // Out of range at the base: offsets stay at the base, no secant.
  SetUp();
  fake->optics.dark[1] = 100;
  fake->optics.darkPattern = [](DWORD, DWORD) { return 0.0; };
  const int before = fake->samplerScans;
  cal->DecideDarkOffset(0);
  EXPECT_EQ(fake->samplerScans - before, 1);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(fake->offset[c], 0);
}

TEST_F(CalSearch, GainSearchFindsTheLargestCodeBelowTheWhiteLimit) {
  LightFlatbed(72);
  cal->DecideDarkOffset(0);
  const int16_t offsets[3] = {fake->offset[0], fake->offset[1], fake->offset[2]};
  const int before = fake->samplerScans;
  cal->AdjustAnalogGain(1);
  EXPECT_EQ(fake->samplerScans - before, 8) << "one sampler scan per gain bit of the type-3 AFE";
  for (int c = 0; c < 3; ++c) {
    const double limit = cTemplateWhiteLevel[3][c] + 256.0;
    auto peakAt = [&](int code) {
      double best = 0;
      for (DWORD u = 64; u < 64 + 21360; u += 4) {
        double v = std::trunc(fake->GainFactor(BYTE(code)) * (fake->DarkAt(c, u, offsets[c]) + fake->Light(c, u)));
        best = std::max(best, std::min(v, 65535.0));
      }
      return best;
    };
    const BYTE g = fake->gain[c];
    EXPECT_GT(g, 75) << c;
    EXPECT_LE(peakAt(g), limit) << c;
    EXPECT_GT(peakAt(g + 1), limit - 300) << "no code above is much below the limit, channel " << c;
  }
}

TEST_F(CalSearch, CorrectAspCodingFromColdConverges) {
  LightFlatbed(72);
  cal->CorrectAspCoding();
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(cal->m_byAspClamp[c], 15);
    EXPECT_EQ(fake->gain[c], cal->m_byAspGain[c]);
    EXPECT_EQ(fake->offset[c], cal->m_nAspOffset[c]);
    EXPECT_GT(cal->m_byAspGain[c], 75);
  }
  EXPECT_EQ(fake->samplerScans, 4 + 8 + 4);
  EXPECT_NEAR(DarkNow(*cal, *fake), 640.0, 150.0);
  // After a negative film the default gains stand and only offsets are found.
  SetUp();
  cal->m_bNegativeSeen = 1;
  cal->CorrectAspCoding();
  EXPECT_EQ(fake->samplerScans, 4);
  EXPECT_EQ(cal->m_byAspGain[0], 160);
  EXPECT_EQ(cal->m_byAspGain[2], 144);
}

TEST_F(CalSearch, OffsetBitSearchOnAnUnsignedFrontEnd) {
  cal->m_nAspChipSet = 0;  // 8 offset bits, unsigned
  fake->optics.darkPerCode = 10;
  cal->AdjustDarkOffset(0);
  EXPECT_EQ(fake->samplerScans, 1 + 8);
  EXPECT_LT(fake->offset[1], 0);
  EXPECT_GE(DarkNow(*cal, *fake), 500.0);
}

TEST_F(CalSearch, TurnOnLampSwitchesTheOtherOff) {
  fake->SwitchLampPower(1, 1);  // transparency lamp lit and selected
  cal->TurnOnLamp();
  EXPECT_FALSE(fake->lampOn[1]);
  EXPECT_TRUE(fake->lampOn[0]);
  EXPECT_EQ(fake->selected, 0);
  EXPECT_EQ(cal->m_bLampWasLit, 0);
  EXPECT_EQ(fake->pwmLog.back(), 72);
  EXPECT_EQ(cal->m_bLampStable, 1);
  cal->TurnOnLamp();
  EXPECT_EQ(cal->m_bLampWasLit, 1);
}

// The green 8-bit mean the lamp check sees at the current gain and PWM.
struct CalLamp : CalFixture {
  void SetUp() override {
    CalFixture::SetUp();
    fake->gain[0] = 160;
    fake->gain[1] = 154;
    fake->gain[2] = 144;
    cal->m_byAspGain[0] = 160;
    cal->m_byAspGain[1] = 154;
    cal->m_byAspGain[2] = 144;
    cal->TurnOnLamp();
  }
  double Luminance() {
    double L = 0;
    cal->SampleTruePixel(0, 3.2f, nullptr, &L);
    return L;
  }
};

TEST_F(CalLamp, StableBrightLampTakesOneMeasurement) {
  zk::clock::advance(60'000'000);  // long lit
  const double L = Luminance();
  ASSERT_GE(L, 80);
  fake->SetRecordWord(kRecLampStable, WORD(L * 100));
  fake->SetRecordWord(kRecMaskColour, 0x80);
  const int before = fake->samplerScans;
  EXPECT_EQ(cal->CheckLampStatus(), 0);
  EXPECT_EQ(fake->samplerScans - before, 1);
  EXPECT_EQ(cal->m_bLampStable, 1);
  EXPECT_EQ(fake->RecordWord(kRecMaskColour), 0x80) << "no warm-up, masks kept";
  ASSERT_FALSE(fake->moves.empty());
  EXPECT_EQ(fake->moves.back().stepTime, 0.0f);
}

TEST_F(CalLamp, StableAndSteadyBands) {
  // S = 200.00, L = 189: 5.5 % off: not stable but steady with T = 200.00.
  zk::clock::advance(60'000'000);
  const double L = Luminance();
  const WORD ref = WORD(L / 189.0 * 200.0 * 100.0);
  fake->SetRecordWord(kRecLampStable, ref);
  fake->SetRecordWord(kRecLampSteady, ref);
  cal->m_bInstantWarmup = 1;  // answer after the first measurement
  EXPECT_EQ(cal->CheckLampStatus(), 0);
  EXPECT_EQ(cal->m_bLampStable, 0);
  EXPECT_EQ(cal->m_bLampSteady, 1);
  // A reference of 0 matches nothing and does not divide by zero.
  fake->SetRecordWord(kRecLampStable, 0);
  fake->SetRecordWord(kRecLampSteady, 0);
  EXPECT_EQ(cal->CheckLampStatus(), 0);
  EXPECT_EQ(cal->m_bLampStable, 0);
  EXPECT_EQ(cal->m_bLampSteady, 0);
}

TEST_F(CalLamp, ColdLampWarmsUpAndResetsTheReference) {
  SetUp();
  fake->optics.warmDepth = 0.4;
  fake->optics.warmTauMs = 5000;
  fake->SwitchLampPower(0, 0);
  cal->TurnOnLamp();  // lit just now: cold
  fake->SetRecordWord(kRecMaskGrey, 0xFFFF);
  fake->SetRecordWord(kRecMaskColour, 0xFFFF);
  const DWORD start = GetTickCount();
  EXPECT_EQ(cal->CheckLampStatus(), 0);
  const DWORD spent = GetTickCount() - start;
  EXPECT_GE(spent, 2000u) << "a warm-up takes at least ten samples";
  EXPECT_LT(spent, 30000u) << "the quick warm-up settles before its deadline";
  const WORD ref = fake->RecordWord(kRecLampStable);
  EXPECT_NEAR(ref / 100.0, Luminance(), Luminance() * 0.02);
  EXPECT_EQ(fake->RecordWord(kRecMaskGrey), 0);
  EXPECT_EQ(fake->RecordWord(kRecMaskColour), 0);
  EXPECT_EQ(fake->pwmLog.back(), 72);
}

TEST_F(CalLamp, WarmUpDeadlines) {
  fake->optics.flickerPct = 3.0;  // never within 0.5 %
  zk::clock::advance(60'000'000);
  DWORD start = GetTickCount();
  const double L = cal->WarmUpLamp(1);
  DWORD spent = GetTickCount() - start;
  EXPECT_GE(spent, 30000u);
  EXPECT_LT(spent, 33000u);
  EXPECT_GE(L, 80);
  start = GetTickCount();
  cal->WarmUpLamp(0);
  spent = GetTickCount() - start;
  EXPECT_GE(spent, 150000u);
  EXPECT_LT(spent, 153000u);
}

TEST_F(CalLamp, QuickWarmUpStopsAfterTheFirstPassWhenSettled) {
  zk::clock::advance(60'000'000);
  const int before = fake->samplerScans;
  cal->WarmUpLamp(1);
  EXPECT_EQ(fake->samplerScans - before, 10);
}

TEST_F(CalLamp, DeadLampIsAbnormal) {
  fake->optics.deadLamp = true;
  const DWORD start = GetTickCount();
  EXPECT_EQ(cal->CheckLampStatus(), 1);
  EXPECT_EQ(cal->m_dwInternalError, kErrLampAbnormal);
  // A lamp that stays dark is weak: it keeps PWM 255 and takes the long warm-up.
  EXPECT_GE(GetTickCount() - start, 150000u);
  EXPECT_LT(fake->RecordWord(kRecLampStable), 8000) << "the reference follows the dark reading";
}

TEST_F(CalLamp, WeakLampWarmsAtFullPowerButIsGoodWhenItRecovers) {
  // Dim at PWM 72 (below 80), fine at 255.
  fake->optics.white[1] = 25000;
  zk::clock::advance(60'000'000);
  ASSERT_LT(Luminance(), 80);
  fake->SetLampLuminance(255);
  const double full = Luminance();
  ASSERT_GE(full, 120);
  fake->SetLampLuminance(72);
  EXPECT_EQ(cal->CheckLampStatus(), 1) << "back at its code the lamp is still below 80";
  // With a light that just passes 80 after warming at full power.
  SetUp();
  fake->optics.white[0] = fake->optics.white[1] = fake->optics.white[2] = 12000;
  zk::clock::advance(60'000'000);
  fake->SetLampLuminance(255);
  const double weak = Luminance();
  ASSERT_GE(weak, 80);
  ASSERT_LT(weak, 120);
  fake->SetLampLuminance(72);
  const DWORD start = GetTickCount();
  EXPECT_EQ(cal->CheckLampStatus(), 0);
  EXPECT_GE(GetTickCount() - start, 2000u);
  // The weak lamp stayed at 255 through the warm-up.
  bool at255 = false;
  for (size_t i = 0; i + 1 < fake->pwmLog.size(); ++i) at255 = at255 || fake->pwmLog[i] == 255;
  EXPECT_TRUE(at255);
}

TEST_F(CalLamp, PwmSearchTriesBitsSixToTwo) {
  zk::clock::advance(60'000'000);
  const int before = fake->samplerScans;
  cal->AdjustLampLumen();
  EXPECT_EQ(fake->samplerScans - before, 5 + 1);
  const BYTE code = cal->m_byLampPWM[0];
  EXPECT_EQ(code & 3, 0);
  EXPECT_LE(code, 0x7C);
  EXPECT_GT(code, 0);
  // The chosen code keeps every peak below 92.5 % of the white limit.
  fake->SetLampLuminance(code);
  float p[3];
  cal->SamplePeakPixel(0, 3.2f, nullptr, p);
  for (int c = 0; c < 3; ++c) EXPECT_LE(p[c], (cTemplateWhiteLevel[3][c] + 256) * 0.925f);
  EXPECT_EQ(fake->RecordWord(kRecLampStable), fake->RecordWord(kRecLampSteady));
  // A model whose lamp runs without PWM: nothing at all.
  SetUp();
  cal->m_nModel = 0;
  const int scans = fake->scans;
  cal->AdjustLampLumen();
  EXPECT_EQ(fake->scans, scans);
}

TEST_F(CalLamp, TransparencyLampUsesItsOwnWindowExposureAndReference) {
  cal->m_bXpa = 1;
  cal->m_wLightBoxLine = 6188;
  cal->m_wXpaOrigin[0] = 9118;
  cal->TurnOnLamp();
  EXPECT_TRUE(fake->lampOn[1]);
  EXPECT_FALSE(fake->lampOn[0]);
  fake->SetRecordWord(kRecMaskColour, 0x80);
  fake->SetRecordWord(kRecMaskXpa, 0x80);
  EXPECT_EQ(cal->CheckLampStatus(), 0);
  EXPECT_EQ(fake->moves.front().target, 6188);
  EXPECT_FLOAT_EQ(Got(fake->last.ExposureTime), 5.12f);
  EXPECT_EQ(fake->RecordWord(kRecLampStable), 30000) << "the flatbed reference is untouched";
  EXPECT_NE(fake->RecordWord(kRecLampStable + 2), 30000);
  EXPECT_EQ(fake->RecordWord(kRecMaskXpa), 0);
  EXPECT_EQ(fake->RecordWord(kRecMaskColour), 0x80);
}

TEST_F(CalLamp, TransparencyPwmSearchTriesBitsSevenToTwo) {
  cal->m_bXpa = 1;
  cal->TurnOnLamp();
  zk::clock::advance(60'000'000);
  const int before = fake->samplerScans;
  cal->AdjustLampLumen();
  EXPECT_EQ(fake->samplerScans - before, 6 + 1);
  const BYTE code = cal->m_byLampPWM[1];
  EXPECT_EQ(code & 3, 0);
  // The chosen code keeps the 8-bit mean at or below 59,200 / 256.
  fake->SetLampLuminance(code);
  double mean = 0;
  cal->SampleTruePixel(0, 5.12f, nullptr, &mean);
  EXPECT_LE(mean * 256.0, 59200.0);
  fake->SetLampLuminance(static_cast<BYTE>(code + 4));
  cal->SampleTruePixel(0, 5.12f, nullptr, &mean);
  EXPECT_GT(mean * 256.0, 59200.0 * 0.97) << "no much brighter code was left out";
}

TEST_F(CalOptics, LightBoxCheckNeedsTenLevels) {
  struct {
    BYTE dark, lit, answer;
  } cases[] = {{30, 39, 1}, {30, 40, 0}, {30, 30, 1}, {0, 200, 0}};
  cal->m_bXpa = 1;
  for (auto c : cases) {
    fake->optics.templ = [](DWORD, DWORD, bool) { return BYTE(0); };
    fake->optics.white[1] = 0;
    fake->optics.dark[1] = 0;
    fake->optics.darkPattern = [](DWORD, DWORD) { return 0.0; };
    // The sampler reads 8-bit green: dark level with the lamp off, light with it on.
    const BYTE d = c.dark, l = c.lit;
    fake->optics.dark[1] = d * 256.0;
    fake->optics.white[1] = (l - d) * 256.0;
    fake->optics.pattern = [](DWORD, DWORD) { return 1.0; };
    fake->gain[1] = 75;
    fake->optics.pwmLaw = 0.0;
    EXPECT_EQ(cal->CheckLightBoxObject(), c.answer) << int(c.dark) << "/" << int(c.lit);
  }
}

// The reference mark: a dark corner, dark left of markX in the lines above markY.
struct CalMark : CalFixture {
  void Mark(DWORD markX, DWORD markY) {
    fake->optics.templ = [markX, markY](DWORD k, DWORD l, bool) { return BYTE(k < markX && l < markY ? 20 : 200); };
  }
};

TEST_F(CalMark, ReferenceMarkGivesOriginAndTemplateLine) {
  Mark(77, 49);
  cal->m_byAspGain[1] = 140;
  cal->DetectReferenceMark();
  // x: 77 edge pixels at 300 dpi x 8 + first pixel 64 + 2 mm at 2400 dpi.
  EXPECT_EQ(cal->m_wFlatbedOrigin[0], 77 * 8 + 64 + 189);
  // y: edge line 49 x 8 + 10, plus 6.2 mm.
  const int y = 49 * 8 + 10;
  EXPECT_EQ(cal->m_wFlatbedOrigin[1], 586 + y);
  // The strip lies 4.5 mm (425 steps) before the mark: before home here, so
  // the line is 0 and the margin shrinks.
  EXPECT_EQ(cal->m_wTemplateLine, 0);
  EXPECT_NEAR(cal->m_fFlatbedMargin, 0.24 - (425 - y) / 2400.0, 1e-6);
  // The template scan ran with gain code 213 (factor 3) and the gain is back.
  bool sawTemplateGain = false;
  for (auto& g : fake->gainLog) sawTemplateGain = sawTemplateGain || g[1] == 213;
  EXPECT_TRUE(sawTemplateGain);
  EXPECT_EQ(fake->gain[1], 140);
  EXPECT_EQ(Got(fake->last.PixelResolution), 300);
  EXPECT_EQ(Got(fake->last.TotalScanLines), 71);
  EXPECT_EQ(Got(fake->last.ExposureTime), float(14.08));
  EXPECT_EQ(fake->cancels, 1);
  ASSERT_EQ(fake->homeStarts.size(), 1u);
  EXPECT_FLOAT_EQ(fake->homeStarts[0], 1.2f);
}

TEST_F(CalMark, MarkFurtherDownKeepsAPositiveLine) {
  Mark(90, 64);
  cal->DetectReferenceMark();
  EXPECT_EQ(cal->m_wTemplateLine, 64 * 8 + 10 - 425);
  EXPECT_FLOAT_EQ(cal->m_fFlatbedMargin, 0.24f);
}

TEST_F(CalMark, NoMarkOrAnEdgeAtTheBorderStoresNothing) {
  struct {
    DWORD x, y;
  } cases[] = {{0, 0}, {5, 49}, {300, 49}};
  for (auto c : cases) {
    SetUp();
    Mark(c.x, c.y);
    cal->m_wFlatbedOrigin[0] = 803;
    cal->m_wFlatbedOrigin[1] = 992;
    cal->m_wTemplateLine = 77;
    cal->DetectReferenceMark();
    EXPECT_EQ(cal->m_wFlatbedOrigin[0], 803) << c.x;
    EXPECT_EQ(cal->m_wFlatbedOrigin[1], 992) << c.x;
    EXPECT_EQ(cal->m_wTemplateLine, 77) << c.x;
  }
  // A weak mark (rise below 40) is not accepted either.
  SetUp();
  fake->optics.templ = [](DWORD k, DWORD l, bool) { return BYTE(k < 77 && l < 49 ? 170 : 200); };
  cal->m_wTemplateLine = 77;
  cal->DetectReferenceMark();
  EXPECT_EQ(cal->m_wTemplateLine, 77);
}

TEST_F(CalOptics, LightBoxBoundsFromALitRectangle) {
  cal->m_bXpa = 1;
  cal->m_wFlatbedOrigin[1] = 992;
  fake->optics.templ = [](DWORD k, DWORD l, bool) { return BYTE(k >= 120 && l >= 60 ? 210 : 15); };
  cal->DetectLightBoxBound();
  // y0 = 992 + 47 mm (4441 steps) - 177 x 8 / 2.
  const int y0 = 992 + 4441 - 177 * 8 / 2;
  ASSERT_FALSE(fake->moves.empty());
  EXPECT_EQ(fake->moves.back().target, y0 - 10);
  ASSERT_EQ(fake->returns.size(), 1u);
  EXPECT_EQ(fake->returns[0], 1);
  const int bp = 64 + (21360 - 4157 - 300 * 8) / 2;
  EXPECT_EQ(Got(fake->last.ScanBeginPixel), bp);
  EXPECT_EQ(cal->m_wXpaOrigin[0], 120 * 8 + bp + 283);
  const int y = 60 * 8 + y0;
  EXPECT_EQ(cal->m_wXpaOrigin[1], 2457 + y);
  EXPECT_EQ(cal->m_wLightBoxLine, y + 472);
  EXPECT_EQ(fake->homeStarts.back(), 0.0f);
  // A box that stays dark shows no edge: nothing stored.
  SetUp();
  cal->m_bXpa = 1;
  cal->m_wLightBoxLine = 4000;
  fake->optics.templ = [](DWORD, DWORD, bool) { return BYTE(15); };
  cal->DetectLightBoxBound();
  EXPECT_EQ(cal->m_wLightBoxLine, 4000);
}

TEST_F(CalOptics, GetScanDataCancelsAndRegroups) {
  // A colour calibration scan of 4 pixels, 8-bit: regrouped into planes.
  ScanParamBlock& last = fake->last;
  (void)last;
  cal->ConfigureSamplerScan(0, 0, kPixelWidth8, 3.2f, nullptr);
  fake->last.ScanLinePixels = 4;
  fake->optics.pattern = [](DWORD, DWORD) { return 1.0; };
  std::vector<BYTE> buf(4 * 3);
  EXPECT_EQ(cal->GetScanData(0, 4, 1, buf.data()), 0);
  EXPECT_EQ(fake->cancels, 0) << "cancel 0 leaves the scan running";
  EXPECT_EQ(buf[0], buf[1]);  // red plane first
  EXPECT_EQ(fake->fetchModes.back(), 0);
  fake->readResult = 0x101;
  cal->ConfigureSamplerScan(0, 0, kPixelWidth16, 3.2f, nullptr);
  fake->last.ScanLinePixels = 4;
  std::vector<WORD> wide(4 * 3);
  EXPECT_EQ(cal->GetScanData(1, 4, 1, wide.data()), 1) << "the low byte of the read's result";
  EXPECT_EQ(fake->cancels, 1);
  EXPECT_EQ(fake->fetchModes.back(), 1);
}

}  // namespace
}  // namespace morx::test

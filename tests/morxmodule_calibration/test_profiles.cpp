// Shading profiles and the calibration sequence on the scripted optical
// model: robust white and black levels, grey planes, and how much stored
// work a calibration reuses.
#include <gtest/gtest.h>

#include <cmath>

#include "CalFixture.h"

namespace morx::test {
namespace {

// 50 dpi colour: lump 8, N = 2,678 pixels, 24 white lines, 8 black lines.
struct CalProfile : CalFixture {
  // The base fixture runs first, because the resolution, gains and lamp set here replace its
  // defaults.
  void SetUp() override {
    CalFixture::SetUp();
    cal->m_wResX = cal->m_wResY = 50;
    // The timing mode follows from the X resolution (50 dpi gives mode 0), so it has to be decided
    // again after the change.
    cal->DecideTimingMode();
    // Code 75 is factor 1.0 on the type-3 AFE, so the fake's samples reach the profiles
    // unamplified.
    fake->gain[0] = fake->gain[1] = fake->gain[2] = 75;
    LightFlatbed(72);
    cal->DecideIntegraTime();
  }
  // The clean value the fake gives for profile pixel k, channel c, lamp as now.
  double Clean(DWORD c, DWORD k) { return fake->Sample16(c, k * 8); }
};

TEST_F(CalProfile, WhiteProfileIsARobustMeanOfTheLines) {
  // Lines swing by 1 % except on every 50th pixel; pixel 1000 carries one
  // bright dust sample 5 % above its column.
  fake->optics.hook = [](DWORD, DWORD k, DWORD l, double v) {
    if (k % 50 == 0) return (k == 1000 && l == 7) ? v * 1.05 : v;
    // The factors run 0.99, 1.00, 1.01 over each three lines. The cast comes before the
    // subtraction because an unsigned 0 - 1 would wrap to a huge factor.
    return v * (1.0 + 0.01 * (static_cast<int>(l % 3) - 1));
  };
  cal->SampleWhiteProfile();
  const DWORD N = cal->ProfilePixels();
  // (64 + 21,360) / 8 = 2,678.
  ASSERT_EQ(N, 2678u);
  EXPECT_EQ(Got(fake->last.TotalScanLines), 24);
  EXPECT_EQ(Got(fake->last.ScanLinePixels), N);
  EXPECT_EQ(Got(fake->last.PixelResolution), 300);
  EXPECT_EQ(Got(fake->last.MotorResolution), 100) << "24 lines over the 0.24-inch margin";
  EXPECT_EQ(Got(fake->last.Features) & kFeatStillMode, 0u);
  EXPECT_EQ(fake->cancels, 1);
  for (DWORD c = 0; c < 3; ++c) {
    // Pixel 1000 must equal its clean value: a plain mean of 24 lines would keep 5 % / 24, about
    // 0.2 %, of the dust.
    for (DWORD k : {0u, 50u, 500u, 1000u, 2650u})
      EXPECT_EQ(cal->m_wWhiteProfile[c * kPlaneWords + k], WORD(Clean(c, k))) << c << " " << k;
    // Swinging pixels get a tolerance, since dropping samples need not remove as many high lines
    // as low ones. The kept lines lie within 1 %, so 1.5 % leaves room for rounding.
    for (DWORD k : {1u, 333u, 1001u, 2677u})
      EXPECT_NEAR(cal->m_wWhiteProfile[c * kPlaneWords + k], Clean(c, k), Clean(c, k) * 0.015) << c << " " << k;
  }
}

TEST_F(CalProfile, BlackProfileTakenWithTheLampOff) {
  // Lines swing by 1 % except on every 50th pixel; pixel 700 has one hot
  // sample 3 % above its column.
  fake->optics.hook = [](DWORD, DWORD k, DWORD l, double v) {
    if (k % 50 == 0) return (k == 700 && l == 2) ? v * 1.03 : v;
    // Eight lines are no multiple of three: 0.99 and 1.00 occur three times and 1.01 twice. The
    // mean is therefore slightly low, and only steady pixels are compared below.
    return v * (1.0 + 0.01 * (static_cast<int>(l % 3) - 1));
  };
  // Clean() reads the fake with the lamp as it is at that moment, so the expected dark levels must
  // be taken before the lamp is lit again. SampleBlackProfile then starts with a lit lamp and has
  // to switch it off itself.
  fake->SwitchLampPower(0, 0);
  const double dark100 = Clean(1, 100), dark700 = Clean(1, 700);
  LightFlatbed(72);
  cal->SampleBlackProfile();
  EXPECT_EQ(Got(fake->last.TotalScanLines), 8);
  EXPECT_NE(Got(fake->last.Features) & kFeatStillMode, 0u);
  EXPECT_EQ(Got(fake->last.MotorResolution), 2400);
  EXPECT_EQ(cal->m_wBlackProfile[kPlaneWords + 100], WORD(dark100));
  EXPECT_EQ(cal->m_wBlackProfile[kPlaneWords + 700], WORD(dark700));
  // The lamp is back at its code.
  EXPECT_TRUE(fake->lampOn[0]);
  EXPECT_EQ(fake->pwmLog.back(), 72);
}

TEST_F(CalProfile, GreyScanWritesOnlyItsChannel) {
  cal->m_nColorMode = 1;
  cal->m_bColorOrPreview = 0;
  cal->m_nGreyChannel = 2;
  // The value 7 marks words that were not written; real levels lie far above it, so a changed word
  // shows which plane a scan has filled.
  std::fill(cal->m_wWhiteProfile.begin(), cal->m_wWhiteProfile.end(), 7);
  std::fill(cal->m_wBlackProfile.begin(), cal->m_wBlackProfile.end(), 7);
  cal->SampleWhiteProfile();
  cal->SampleBlackProfile();
  EXPECT_EQ(Got(fake->last.MonoFlag), 1);
  EXPECT_EQ(Got(fake->last.MonoChannel), 2);
  for (DWORD k : {0u, 1000u}) {
    EXPECT_EQ(cal->m_wWhiteProfile[k], 7);
    EXPECT_EQ(cal->m_wWhiteProfile[kPlaneWords + k], 7);
    EXPECT_EQ(cal->m_wBlackProfile[kPlaneWords + k], 7);
    EXPECT_NE(cal->m_wWhiteProfile[2 * kPlaneWords + k], 7);
    EXPECT_NE(cal->m_wBlackProfile[2 * kPlaneWords + k], 7);
  }
}

TEST_F(CalProfile, ABlockSizeOtherThan52IsRecorded) {
  fake->answerSize = 0;
  cal->ConfigureProfileScan(1, kPixelWidth16, 24);
  EXPECT_EQ(cal->m_dwInternalError, kErrBadParamSize);
}

// The whole calibration at 600 dpi colour.
struct CalSequence : CalFixture {
  void SetUp() override {
    CalFixture::SetUp();
    cal->m_wTemplateLine = 120;
    cal->m_bLampStable = 1;
    fake->gain[0] = 160;
    fake->gain[1] = 154;
    fake->gain[2] = 144;
    cal->TurnOnLamp();
    zk::clock::advance(60'000'000);
  }
  // Makes the record look as if the current mode were calibrated for the flatbed. At 600 dpi the
  // mode is 7, so the colour mask becomes 1 << 7 = 0x80; bits of other modes are overwritten. The
  // timing mode must be decided before the call.
  void MarkCalibrated() {
    fake->SetRecordWord(kRecMaskColour, WORD(1u << cal->m_nTimingMode));
    BYTE* r = fake->DataRecord();
    r[kRecStoredTimingMode] = static_cast<BYTE>(cal->m_nTimingMode);
    r[kRecAdapterSelected] = 0;
  }
};

TEST_F(CalSequence, ColdDeviceDecidesEverythingAndDownloads) {
  cal->Calibration();
  const DWORD N = cal->ProfilePixels();
  ASSERT_FALSE(fake->moves.empty());
  EXPECT_EQ(fake->moves[0].target, 120);
  EXPECT_FLOAT_EQ(fake->moves[0].stepTime, 1.2f);
  EXPECT_EQ(fake->samplerScans, 16) << "dark offsets, eight gain bits, dark offsets again";
  EXPECT_EQ(fake->cacheSaves, 1);
  ASSERT_EQ(fake->homeStarts.size(), 1u);
  ASSERT_EQ(fake->downloads.size(), 2u);
  EXPECT_EQ(fake->downloads[0].white, 0);
  EXPECT_EQ(fake->downloads[1].white, 1);
  EXPECT_EQ(fake->downloads[1].pixels, N);
  EXPECT_EQ(fake->downloads[1].target, 64000);
  // The AFE holds the decided coding; white sits above black everywhere.
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(fake->gain[c], cal->m_byAspGain[c]);
    EXPECT_EQ(fake->offset[c], cal->m_nAspOffset[c]);
    // A stride of 97 spreads the check over the whole plane without testing every pixel.
    for (DWORD j = 0; j < N; j += 97)
      EXPECT_GT(cal->m_wWhiteProfile[c * kPlaneWords + j], cal->m_wBlackProfile[c * kPlaneWords + j]);
  }
  // The coded white reaches close to the target level before shading.
  EXPECT_GT(cal->m_wWhiteProfile[kPlaneWords + N / 2], 40000);
  EXPECT_LT(cal->m_wWhiteProfile[kPlaneWords + N / 2], 64000);
  EXPECT_GT(cal->m_dwCalibrationMs, 0u);
  EXPECT_FLOAT_EQ(cal->m_fExposureTime, 3.2f);
}

TEST_F(CalSequence, WarmReuseScansNothing) {
  cal->Calibration();
  // Counted after the first run, so that the comparison below covers the second calibration alone.
  const int scans = fake->scans;
  MarkCalibrated();
  fake->downloads.clear();
  fake->moves.clear();
  cal->Calibration();
  EXPECT_EQ(fake->scans, scans) << "coding, profiles and table all reused";
  EXPECT_TRUE(fake->downloads.empty());
  EXPECT_TRUE(fake->moves.empty());
  EXPECT_EQ(fake->cacheReads, 1);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(fake->gain[c], cal->m_byAspGain[c]);
  // The controller holds another mode's table: only the download is redone.
  fake->DataRecord()[kRecStoredTimingMode] = 3;
  // The profiles are still in memory, so the black and white tables can be sent again without a
  // scan.
  cal->Calibration();
  EXPECT_EQ(fake->scans, scans);
  EXPECT_EQ(fake->downloads.size(), 2u);
}

TEST_F(CalSequence, WhatForcesTheWorkAgain) {
  struct Case {
    const char* what;
    BYTE stable, negativeSeen, otherRecord;
    // 16 is the full search (4 + 8 + 4), 4 is one offset search with the default gains, and 0
    // means that the stored coding is reused.
    int sampler;   // sampler scans expected
    bool profiles;
  } cases[] = {{"unstable lamp", 0, 0, 0, 16, true},
               {"negative film seen", 1, 1, 0, 4, true},
               {"profiles of another record", 1, 0, 1, 0, true}};
  for (const Case& c : cases) {
    // Each case starts from a fresh fixture, so flags and counters of the case before cannot leak
    // in.
    SetUp();
    cal->Calibration();
    MarkCalibrated();
    const int sampler = fake->samplerScans, scans = fake->scans;
    fake->downloads.clear();
    // The flags are changed only after a complete, marked calibration; otherwise the cold device
    // would force the work by itself.
    cal->m_bLampStable = c.stable;
    cal->m_bNegativeSeen = c.negativeSeen;
    fake->cacheOtherRecord = c.otherRecord;
    cal->Calibration();
    EXPECT_EQ(fake->samplerScans - sampler, c.sampler) << c.what;
    // Sampler scans are part of the total and are taken off, which leaves the profile scans: 18 -
    // 16 = 2 for the unstable lamp, one white and one black.
    EXPECT_EQ(fake->scans - scans - (fake->samplerScans - sampler), c.profiles ? 2 : 0) << c.what;
    EXPECT_EQ(fake->downloads.size(), 2u) << c.what;
  }
}

TEST_F(CalSequence, TransparencyAlwaysTakesProfilesAtTheLightBox) {
  cal->m_bXpa = 1;
  cal->m_wLightBoxLine = 5000;
  cal->DecideTimingMode();
  // The transparency unit has its own mask. Its bit is built from the mode decided just above, so
  // this order matters.
  fake->SetRecordWord(kRecMaskXpa, WORD(1u << cal->m_nTimingMode));
  fake->DataRecord()[kRecAdapterSelected] = 1;
  fake->DataRecord()[kRecStoredTimingMode] = static_cast<BYTE>(cal->m_nTimingMode);
  cal->Calibration();
  ASSERT_FALSE(fake->moves.empty());
  EXPECT_EQ(fake->moves[0].target, 5000);
  EXPECT_EQ(fake->moves[0].stepTime, 0.0f);
  EXPECT_EQ(fake->samplerScans, 0) << "stored coding reused";
  EXPECT_EQ(fake->scans, 2) << "white and black profile";
  EXPECT_EQ(fake->cacheReads, 0);
  EXPECT_EQ(fake->cacheSaves, 0);
  ASSERT_EQ(fake->downloads.size(), 2u);
  EXPECT_EQ(fake->downloads[1].target, 21760) << "positive-film white level of lumped scans";
  // A window far below the light box: the carriage is not sent home.
  SetUp();
  cal->m_bXpa = 1;
  cal->m_bXpaShifted = 1;
  cal->Calibration();
  EXPECT_TRUE(fake->homeStarts.empty());
}

TEST_F(CalSequence, LampWithoutPwmWaitsThreeSecondsUnlessPreview) {
  struct {
    BYTE preview;
    bool waits;
  } cases[] = {{0, true}, {1, false}};
  for (auto c : cases) {
    SetUp();
    // Model 0: lamp without PWM, type-1 AFE, unstaggered 600 dpi sensor.
    cal->m_nModel = 0;
    cal->m_nSensorModel = 0;
    cal->m_nAspChipSet = 1;
    cal->m_bPreview = c.preview;
    cal->m_wResX = cal->m_wResY = 300;
    cal->DecideTimingMode();
    // The slept time is a running total, so it is read after SetUp and only the sleep within
    // Calibration counts.
    const DWORD before = static_cast<DWORD>(zk::clock::sleptMicros() / 1000);
    cal->Calibration();
    const DWORD slept = static_cast<DWORD>(zk::clock::sleptMicros() / 1000) - before;
    EXPECT_EQ(slept >= 3000, c.waits) << int(c.preview) << " slept " << slept;
    EXPECT_EQ(fake->samplerScans, 4 + 4 + 4) << "type-1 AFE: four gain bits";
  }
}

}  // namespace
}  // namespace morx::test

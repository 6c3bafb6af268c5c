// The calibration passes on synthetic buffers: this program defines the
// internal scan itself, so every pass reads the lines a test makes up.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "FitApi.h"
#include "zkclock.h"

using namespace velkdriver;

namespace {

// One recorded call of the internal scan. The window and front end are copied because they arrive
// by pointer and a pass goes on changing them between scans.
struct Scan {
  _SCAN_IMAGE_INFO info;
  _AFE_INFO afe;
  u32 flags;
  bool hadCal;
};

// With no fill set, a scan succeeds and leaves the buffer as it was.
struct Script {
  // Fills the buffer of one scan; returns its status.
  std::function<u32(const _SCAN_IMAGE_INFO&, const _AFE_INFO&, u8*)> fill;
  std::vector<Scan> scans;
};
// ScanData is a member of CFitApi and cannot reach the fixture, so the script is shared at file
// level and SetUp replaces it before each test.
Script script;

}  // namespace

// The call is recorded before the fill runs, so failed scans are counted as well and a fill can
// look up its own flags in the last record. A null front end is recorded as an all-zero one.
u32 velkdriver::CFitApi::ScanData(_RTS8822REGISTER*, _SCAN_IMAGE_INFO* info, _AFE_INFO* afe, u8* buffer,
                                  _CAL_INFO* cal, u32 flags, u8) {
  script.scans.push_back({*info, afe ? *afe : _AFE_INFO{}, flags, cal != nullptr});
  if (!script.fill) return 0;
  return script.fill(*info, afe ? *afe : _AFE_INFO{}, buffer);
}

namespace {

// Colour mode 0 interleaves three samples per pixel; other modes have one.
u32 channelsOf(const _SCAN_IMAGE_INFO& i) { return i.colorMode == 0 ? 3 : 1; }

// Every sample of a scan from one function of (line, pixel, channel).
std::function<u32(const _SCAN_IMAGE_INFO&, const _AFE_INFO&, u8*)> image(std::function<u8(u32, u32, u32)> f) {
  // The function is captured by value because the returned fill outlives this call. Lines are
  // written packed, width x channels bytes apart.
  return [f](const _SCAN_IMAGE_INFO& i, const _AFE_INFO&, u8* buf) -> u32 {
    const u32 ch = channelsOf(i);
    for (u32 y = 0; y < i.lines; ++y)
      for (u32 x = 0; x < i.width; ++x)
        for (u32 c = 0; c < ch; ++c) buf[size_t(y) * i.width * ch + x * ch + c] = f(y, x, c);
    return 0;
  };
}

// The tests call the passes directly, so this fixture fills in by hand what they read: the
// calibration window, the front end, the profile values and the tables.
class VelkCalibPasses : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    script = Script{};
    fit.usb2 = 1;
    fit.source = 1;
    fit.calibScanInfo.colorMode = 0;
    fit.calibScanInfo.bitDepth = 8;
    fit.calibScanInfo.xDpi = fit.calibScanInfo.yDpi = 300;
    fit.calibScanInfo.sensorDpi = 2400;
    fit.calibScanInfo.left = 10;
    fit.calibScanInfo.width = 40;
    fit.scanInfo = fit.calibScanInfo;
    // ci has no initializer, so it is cleared first; fields not set below read as 0, and tests
    // rely on that for result fields that must stay untouched.
    std::memset(&ci, 0, sizeof ci);
    ci.OffsetHeight = 10;
    ci.WRef[0] = 242;
    ci.WRef[1] = 238;
    ci.WRef[2] = 230;
    ci.GainTargetFactor = 0.9;
    for (int c = 0; c < 3; ++c) {
      ci.OffsetAvgTarget[c] = 10;
      ci.BShadingPreDiff[c] = 2;
      ci.BRef[c] = 10;
      // Code 4 is an amplification of 1.0, so the ratios in the tests are just target over level.
      fit.afeInfo.Gain1[c] = fit.afeInfo.Gain2[c] = 4;
    }
    ci.WShadingHeight = 24;
    ci.BShadingHeight = 30;
    for (int c = 0; c < 3; ++c) {
      // The tables have 60 entries for a window of 40 pixels, so a write past the window shows up
      // in the spare ones. cal keeps raw pointers into these vectors: a test may refill them but
      // must not make them grow.
      dark[c].assign(60, 0);
      white[c].assign(60, 0x4000);
      cal.DarkShading[c] = dark[c].data();
      cal.WhiteShading[c] = white[c].data();
      cal.WhiteTarget[c] = ci.WRef[c];
    }
    cal.pixels = 40;
  }
  CFitApi fit;
  SCAN_PARAMETER sp{};
  tagCalibInfo ci;
  _CAL_INFO cal{};
  std::vector<u16> dark[3], white[3];
};

// --- Gain -------------------------------------------------------------------------------

TEST_F(VelkCalibPasses, GainPassSetsCodesFromTheBrightestColumnsAndKeepsPeaks) {
  // The window starts at 10, so the reference offset moves the scan to 17.
  fit.refSER = 7;
  // Red 200, green 100, blue 50 with one darker column.
  script.fill = image([](u32, u32 x, u32 c) -> u8 { return u8((c == 0 ? 200 : c == 1 ? 100 : 50) - (x == 0 ? 20 : 0)); });
  ASSERT_EQ(fit.CalibAdcGain(&sp, &ci, 1, 1), 1);
  ASSERT_EQ(script.scans.size(), 1u);
  EXPECT_EQ(script.scans[0].info.left, 17u) << "the scan's left plus the reference offset";
  EXPECT_EQ(script.scans[0].info.lines, 10u);
  EXPECT_EQ(script.scans[0].flags, 0x001u);
  // r = A(4) x 242 x 0.9 / 200 = 1.089: g = trunc(44 - 40 / 1.089) = 7
  EXPECT_EQ(fit.afeInfo.Gain1[0], 7);
  EXPECT_EQ(ci.Gain1[0], 7);
  // Green gives 44 - 40 / 2.142 = 25.3, cut to 25; blue gives 34.3 and is held at 31. The one
  // darker column does not count, because a tenth of 40 columns is the brightest four.
  EXPECT_EQ(fit.afeInfo.Gain1[1], 25);  // r = 2.142
  EXPECT_EQ(fit.afeInfo.Gain1[2], 31);  // r = 4.14: at most 31
  EXPECT_EQ(ci.Peak[0], 200);
  EXPECT_EQ(ci.Min[0], 180);
  EXPECT_EQ(fit.calibrationError, 0);
}

TEST_F(VelkCalibPasses, GainPassOnADarkLampFailsWithTheErrorByte) {
  fit.calibrationError = 0;
  // With an average target of 10, 14 is the brightest level still judged dark. The ratio 217.8 /
  // 14 would ask for code 41, hence the 31 below.
  script.fill = image([](u32, u32, u32) -> u8 { return 14; });
  EXPECT_EQ(fit.CalibAdcGain(&sp, &ci, 1, 1), 0);
  EXPECT_EQ(fit.calibrationError, 1);
  EXPECT_EQ(fit.afeInfo.Gain1[0], 31) << "the new codes are written before the check";
  // A scan that fails leaves the error byte and the gains as they were.
  script.fill = [](const _SCAN_IMAGE_INFO&, const _AFE_INFO&, u8*) -> u32 { return 101; };
  EXPECT_EQ(fit.CalibAdcGain(&sp, &ci, 1, 1), 0);
  EXPECT_EQ(fit.lastCalibStatus, 101u);
  // This 1 is left from the dark scan before; the failed scan reports only through
  // lastCalibStatus. The lit pass below is what clears the byte.
  EXPECT_EQ(fit.calibrationError, 1);
  script.fill = image([](u32, u32, u32) -> u8 { return 15; });
  EXPECT_EQ(fit.CalibAdcGain(&sp, &ci, 0, 1), 1) << "one level brighter is lit";
  EXPECT_EQ(fit.calibrationError, 0);
}

TEST_F(VelkCalibPasses, GreyGainPassSetsOneCodeAgainstItsChannelTarget) {
  // Channels 0 and 2 use their own white reference, and channel 3, true grey, uses green's 238.
  struct Case {
    u8 channel;
    u16 wref;
  } cases[] = {{0, 242}, {2, 230}, {3, 238}};
  for (const Case& c : cases) {
    fit.calibScanInfo.colorMode = 1;
    fit.calibScanInfo.channel = c.channel;
    // The new code builds on the amplification in force during the scan, so each round starts
    // again from unity.
    for (int k = 0; k < 3; ++k) fit.afeInfo.Gain2[k] = 4;
    script.fill = image([](u32, u32, u32) -> u8 { return 100; });
    ASSERT_EQ(fit.CalibAdcGain(&sp, &ci, 0, 1), 1);
    // The cast cuts the fraction as the pass does: the three channels come to 25, 24 and 25. All
    // three entries take the one code although a single channel was scanned.
    const u8 expect = u8(44 - 40 / (c.wref * 0.9 / 100));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(fit.afeInfo.Gain2[k], expect) << int(c.channel);
    EXPECT_EQ(ci.Gain1[0], expect) << "Gain1 takes the second-stage codes";
  }
}

TEST_F(VelkCalibPasses, PgaPassScansThePlatenWidthAndTakesSettingThreeForABlackChannel) {
  // Red reads 0, so its ratio has no finite value and must end at the highest setting instead of
  // failing the pass.
  script.fill = image([](u32, u32, u32 c) -> u8 { return c == 0 ? 0 : c == 1 ? 180 : 150; });
  ASSERT_EQ(fit.CalibPAGain(&sp, &ci, 1), 1);
  // This is 8.5 inches at the sensor's 2400 dpi, 20400 pixels, whatever the 40 pixels of the
  // calibration window say.
  EXPECT_EQ(script.scans[0].info.width, 2400u * 17 / 2);
  EXPECT_EQ(fit.afeInfo.PGAGain[0], 3);
  EXPECT_EQ(fit.afeInfo.PGAGain[1], 1);  // 238 x 0.9 / 180 = 1.19: above 1.125
  EXPECT_EQ(fit.afeInfo.PGAGain[2], 2);  // 1.38
}

// --- Dark tables -------------------------------------------------------------------------

TEST_F(VelkCalibPasses, FlatBlackShadingStoresTheMeanLessTheCutOff) {
  // The mode field is unsigned but holds negative modes, so -2 has to be cast; it selects one flat
  // value per channel.
  ci.BShadingOn = u32(-2);
  ci.BShadingDefCutOff = u16(-15);  // the profile's keys give -15 in every mode
  // Red alternates between 8 and 9 like a chessboard, which gives the mean 8.5. Green's 1 - 1.5
  // would be negative and must stop at 0 rather than wrap round in the unsigned table.
  script.fill = image([](u32 y, u32 x, u32 c) -> u8 { return u8(c == 0 ? 8 + (x + y) % 2 : c == 1 ? 1 : 6); });
  ASSERT_EQ(fit.CalibBlackShading(&sp, &ci, &cal, 1), 1);
  EXPECT_EQ(script.scans[0].flags, 0x101u);
  EXPECT_TRUE(script.scans[0].hadCal);
  EXPECT_DOUBLE_EQ(ci.BShadingCutOff[0], -1.5);
  for (u32 i = 0; i < 40; ++i) {
    EXPECT_EQ(dark[0][i], u16(7.0 * 256)) << i;  // mean 8.5 - 1.5
    EXPECT_EQ(dark[1][i], 0) << "never below 0";
    EXPECT_EQ(dark[2][i], u16(4.5 * 256));
  }
  EXPECT_EQ(dark[0][40], 0) << "nothing past the window";
}

TEST_F(VelkCalibPasses, EvenOddBlackShadingKeepsEachParity) {
  ci.BShadingOn = u32(-2);
  // Each parity keeps its own mean less the cut-off: 4 - 1.5 = 2.5 for even pixels and 12 - 1.5 =
  // 10.5 for odd ones. One common mean would leave a stripe of 8 levels.
  script.fill = image([](u32, u32 x, u32) -> u8 { return x % 2 ? 12 : 4; });
  ASSERT_EQ(fit.CalibBlackShadingEvenOdd(&sp, &ci, &cal, 1), 1);
  // The built-in profile's cut-off of -15 (1.5 levels) for this mode.
  EXPECT_EQ(dark[1][0], u16(2.5 * 256));
  EXPECT_EQ(dark[1][1], u16(10.5 * 256));
  EXPECT_EQ(dark[1][38], u16(2.5 * 256));
}

TEST_F(VelkCalibPasses, BlackShadingCapsByTheFormatAndFailsWithoutTouchingTables) {
  ci.BShadingOn = 1;
  fit.calibRegImage.at(0xE9BF) = 0x10;  // bits 3-4 = 2: cap 511
  script.fill = image([](u32, u32, u32) -> u8 { return 100; });
  ASSERT_EQ(fit.CalibBlackShading(&sp, &ci, &cal, 1), 1);
  // 100 levels at the scale of 16 would be 1600.
  EXPECT_EQ(dark[0][5], 511);
  // Cleared so that the entry checked after the failed scan cannot be the 511 left by the first
  // pass.
  std::fill(dark[0].begin(), dark[0].end(), 0);
  script.fill = [](const _SCAN_IMAGE_INFO&, const _AFE_INFO&, u8*) -> u32 { return 101; };
  EXPECT_EQ(fit.CalibBlackShading(&sp, &ci, &cal, 1), 0);
  EXPECT_EQ(fit.lastCalibStatus, 101u);
  EXPECT_EQ(dark[0][5], 0);
}

TEST_F(VelkCalibPasses, ConstantBlackShadingNeedsNoScan) {
  // Mode -1 fills the table from the cut-off alone, so the script needs no fill. The value 30
  // becomes 3.0 levels, stored x 256.
  ci.BShadingOn = u32(-1);
  ci.BShadingDefCutOff = 30;  // 3.0 levels, at a resolution the profile has no cut-off for
  fit.calibScanInfo.xDpi = 4800;
  ASSERT_EQ(fit.CalibBlackShading(&sp, &ci, &cal, 1), 1);
  EXPECT_TRUE(script.scans.empty());
  EXPECT_EQ(dark[2][39], 3 * 256);
}

// --- White tables ------------------------------------------------------------------------

TEST_F(VelkCalibPasses, WhiteShadingGivesQ14GainsCappedAt0xFFFF) {
  ci.WRef[0] = 233;
  // Red gives 233 / 200 in Q14, 19087; green is exactly on its reference except in column 3, where
  // the ratio is 4.76.
  script.fill = image([](u32, u32 x, u32 c) -> u8 { return c == 0 ? 200 : (x == 3 ? 50 : 238); });
  ASSERT_EQ(fit.CalibWhiteShading_ZK(&sp, &ci, &cal, 1), 1);
  // The pass chooses its own vertical resolution and line count; the calibration window itself is
  // set to 300 dpi.
  EXPECT_EQ(script.scans[0].info.yDpi, 200);
  EXPECT_EQ(script.scans[0].info.lines, 24u);
  EXPECT_EQ(script.scans[0].flags, 0x20000080u);
  EXPECT_EQ(white[0][0], 19087);
  EXPECT_EQ(white[1][0], 0x4000);
  EXPECT_EQ(white[1][3], 0xFFFF) << "238 / 50 does not fit Q14";
  // 0 marks finished gains in the table. The raw variants further down set 1, because they leave
  // levels that still have to be turned into gains.
  EXPECT_EQ(cal.whiteShadingDone, 0);
}

TEST_F(VelkCalibPasses, WhiteShadingInDarkTableModeMergesIntoTheDarkEntries) {
  fit.calibRegImage.at(0xE9BF) = 0x10;  // bits 3-4 = 2: mask 0xFFC0
  for (auto& d : dark) std::fill(d.begin(), d.end(), 0x0011);
  script.fill = image([](u32, u32, u32) -> u8 { return 238; });
  ci.WRef[1] = 238;
  ASSERT_EQ(fit.CalibWhiteShading_ZK(&sp, &ci, &cal, 1), 1);
  // Gain and dark value share one word: the mask keeps the gain's upper ten bits and the dark
  // value takes the lower six, giving 0x4011. A dark value wider than six bits would run into the
  // gain.
  EXPECT_EQ(dark[1][0], u16((0x4000 & 0xFFC0) | 0x0011));
  EXPECT_EQ(white[1][0], 0x4000) << "the white table is left";
}

TEST_F(VelkCalibPasses, RawWhiteVariantsLeaveLevelsForTheUpload) {
  // Each line is one level brighter than the one before, so the mean shows exactly which lines
  // were used.
  script.fill = image([](u32 y, u32, u32) -> u8 { return u8(100 + y); });
  ASSERT_EQ(fit.CalibWhiteShading(&sp, &ci, &cal, 1), 1);
  // 24 lines 100..123: the 16 largest less the 5 largest, 118 down to 108.
  EXPECT_EQ(white[0][0], 113);
  EXPECT_EQ(cal.whiteShadingDone, 1);
  EXPECT_EQ(script.scans[0].flags, 0x200000A0u);
  ci.SaveCalibFile = 0;
  ASSERT_EQ(fit.ZK_CalibWhiteShading(&sp, &ci, &cal, 1), 1);
  EXPECT_EQ(cal.whiteShadingDone, 1);
  // Seven lines are one too few for the moving averages, so the pass fails although its scan
  // succeeds.
  ci.WShadingHeight = 7;
  EXPECT_EQ(fit.ZK_CalibWhiteShading(&sp, &ci, &cal, 1), 0) << "fewer than 8 lines give no mean";
}

TEST_F(VelkCalibPasses, TotalShadingTakesTheRobustWhiteAndTheBlackOffset) {
  // With these three switches a single call makes both scans, the dark one first and the white one
  // second.
  ci.TotShading = 1;
  ci.BShadingOn = 1;
  ci.WShadingOn = 1;
  for (int c = 0; c < 3; ++c) ci.WShadingPreDiff[c] = -1;
  script.fill = [](const _SCAN_IMAGE_INFO& i, const _AFE_INFO&, u8* buf) -> u32 {
    // The fill tells the two scans apart by the flags ScanData has just recorded: 0x101 is the
    // dark scan with its flat level of 10, and the other rises from 100 to 123.
    const bool dark = script.scans.back().flags == 0x101;
    for (u32 y = 0; y < i.lines; ++y)
      for (u32 x = 0; x < i.lineBytes; ++x) buf[size_t(y) * i.lineBytes + x] = u8(dark ? 10 : 100 + y);
    return 0;
  };
  ASSERT_EQ(fit.CalibShading(&sp, &ci, &cal, 1), 1);
  ASSERT_EQ(script.scans.size(), 2u);
  EXPECT_EQ(script.scans[1].flags, 0x20000000u);
  EXPECT_EQ(script.scans[1].info.yDpi, 200);
  EXPECT_EQ(white[0][0], 113) << "ranks 6 to 16 of 24 lines";
  EXPECT_EQ(cal.whiteShadingDone, 1);
  // g = (242 - 10) / (113 - 10), o = 10 - 10 / g, at 8 bits x 256.
  const double g = (242.0 - 10.0) / (113.0 - 10.0);
  // g is 232 / 103, about 2.25, so o is about 5.56 levels and the entry is 1423. The dark table
  // thus depends on the white result, and neither entry can be worked out before both scans are
  // done.
  EXPECT_EQ(dark[0][0], u16((10.0 - 10.0 / g) * 256.0));
}

// --- Reference position ------------------------------------------------------------------

TEST_F(VelkCalibPasses, ReferenceSearchSetsThePositionAndRestoresTheLampLevel) {
  // The level is checked after a success, a missing corner and a failed scan, since each way out
  // of the search has to put it back.
  fit.PwmLampLevel = 1;
  fit.UseFixedPwm = 1;
  script.fill = [](const _SCAN_IMAGE_INFO& i, const _AFE_INFO& afe, u8* buf) -> u32 {
    // The front end handed to the scan must already carry the highest PGA setting.
    EXPECT_EQ(afe.PGAGain[0], 3);
    for (u32 y = 0; y < i.lines; ++y)
      for (u32 x = 0; x < i.width; ++x)
        buf[size_t(y) * i.width + x] = (y < 180 && x >= 105) ? 220 : (y >= 180 && x >= 140) ? 180 : 10;
    return 0;
  };
  _RTS8822REGISTER reg{};
  // Both fields start at 9 so that a result written by the search can be told from the starting
  // value.
  sp.StartPos = 9;
  sp.LeftLeading = 9;
  ASSERT_EQ(fit.FindRefPosition(&sp, &reg, 600, 600, 0), 1);
  EXPECT_EQ(script.scans[0].info.width, 180u);
  EXPECT_EQ(script.scans[0].info.lines, 240u);
  // The corner lies at row 180 and column 140; the stored positions are one row and four columns
  // further on.
  EXPECT_EQ(sp.StartPos, 181);
  EXPECT_EQ(sp.LeftLeading, 144);
  EXPECT_EQ(fit.PwmLampLevel, 1);
  // At 300 dpi vertical no row step can be found, and nothing changes.
  EXPECT_EQ(fit.FindRefPosition(&sp, &reg, 600, 300, 0), 0);
  EXPECT_EQ(sp.StartPos, 181);
  // 102 reports that the scan worked but no corner was found, as opposed to the scan's own error
  // of 101 below.
  EXPECT_EQ(fit.lastCalibStatus, 102u);
  EXPECT_EQ(fit.PwmLampLevel, 1);
  script.fill = [](const _SCAN_IMAGE_INFO&, const _AFE_INFO&, u8*) -> u32 { return 101; };
  EXPECT_EQ(fit.FindRefPosition(&sp, &reg, 600, 600, 0), 0);
  EXPECT_EQ(fit.PwmLampLevel, 1);
}

}  // namespace

namespace {

// --- Offsets ---------------------------------------------------------------------------

// A black level rising 0.2 per first-set code from code 280, each register
// acting on its own pixel parity (window pixel 0 is even), plus a fixed
// extra level on the odd pixels.
std::function<u32(const _SCAN_IMAGE_INFO&, const _AFE_INFO&, u8*)> blackLevel(double oddExtra = 0.0,
                                                                               bool ignored = false) {
  // The settings are captured by value, as the fill is called after this function has returned.
  return [=](const _SCAN_IMAGE_INFO& i, const _AFE_INFO& afe, u8* buf) -> u32 {
    const u32 ch = i.colorMode == 0 ? 3 : 1;
    for (u32 y = 0; y < i.lines; ++y)
      for (u32 x = 0; x < i.width; ++x)
        for (u32 c = 0; c < ch; ++c) {
          const u16 r = (x % 2) ? afe.OddOffset1[c] : afe.EvenOffset1[c];
          // Registers below 256 count downwards: 100 acts as code 156, while 330 is taken as it is
          // and gives (330 - 280) x 0.2 = 10. The cast then drops the fraction, so a pass sees 10
          // for a level of 10.6.
          const int code = r < 256 ? 256 - r : r;
          const double v = ignored ? 0.0 : std::clamp((code - 280) * 0.2 + ((x % 2) ? oddExtra : 0.0), 0.0, 255.0);
          buf[size_t(y) * i.lineBytes + x * ch + c] = u8(v);
        }
    return 0;
  };
}

class VelkCalibOffsetPass : public VelkCalibPasses {
 protected:
  void SetUp() override {
    // The base SetUp has to come first: it clears ci and would wipe the values set here.
    VelkCalibPasses::SetUp();
    // The flatbed values of the built-in profile.
    ci.CalibOffset1On = 2;
    ci.OffsetTuneStep1 = 5;
    ci.OffsetTuneStep2 = 1;
    ci.AdcOffPredictStart = 300;
    ci.AdcOffPredictEnd = 500;
    ci.OffsetNPixel = 16;
    ci.OffsetPixelStart = 10;
    ci.OffsetNSigma = 2;
    ci.OffsetTargetMax = 0.5;
    ci.OffsetTargetMin = 0.02;
    ci.OffsetBoundaryRatio1 = ci.OffsetBoundaryRatio2 = 1.0;
    ci.OffsetAvgRatio1 = ci.OffsetAvgRatio2 = 1.0;
    for (int c = 0; c < 3; ++c) {
      // Register 256 is the base, and in the model it lies below code 280, so the search starts
      // from black.
      fit.afeInfo.EvenOffset1[c] = fit.afeInfo.OddOffset1[c] = 256;
      ci.Gain1[c] = 4;
    }
  }
};

// The model's level for a register without clamping or cutting, so it can be negative and shows
// where between two whole levels a code lies.
double levelOf(u16 reg) { return ((reg < 256 ? 256 - reg : reg) - 280) * 0.2; }

TEST_F(VelkCalibOffsetPass, PredictsFromTheStartAndLandsInTheWindow) {
  script.fill = blackLevel();
  ASSERT_EQ(fit.CalibAdcOffset(&sp, &ci, 1, 1), 1);
  EXPECT_EQ(script.scans[0].info.left, 11u) << "one past the offset pixel start";
  EXPECT_EQ(script.scans[0].info.width, 100u);
  EXPECT_EQ(script.scans[0].info.lines, 1u);
  EXPECT_EQ(script.scans[0].flags, 0x001u);
  for (int c = 0; c < 3; ++c) {
    const double l = levelOf(fit.afeInfo.OddOffset1[c]);
    EXPECT_GE(l, 10.0) << c;
    EXPECT_LE(l, 12.0) << c;
    EXPECT_EQ(fit.afeInfo.EvenOffset1[c], fit.afeInfo.OddOffset1[c]);
    EXPECT_EQ(ci.OffsetEven1[c], fit.afeInfo.EvenOffset1[c]);
    EXPECT_NEAR(ci.OffsetSlope[c], 0.2, 1e-9);
  }
  // Code 300 reads 4 and code 350 reads 14, a slope of 0.2. The target of 10 lies 6 levels above
  // the start, which is 30 codes.
  EXPECT_EQ(fit.afeInfo.OddOffset1[0], 330);
}

TEST_F(VelkCalibOffsetPass, ABlackLevelThatNeverRisesFailsAtTheHighestCode) {
  script.fill = blackLevel(0.0, true);
  EXPECT_EQ(fit.CalibAdcOffset(&sp, &ci, 1, 1), 0);
  EXPECT_LE(script.scans.size(), 20u) << "the raise loop stops at code 511";
  // The front end keeps the last code tried even though the pass fails, while the result codes in
  // ci stay at their cleared value.
  EXPECT_EQ(fit.afeInfo.OddOffset1[0], 511);
  EXPECT_EQ(ci.OffsetEven1[0], 0) << "no result codes are written";
}

TEST_F(VelkCalibOffsetPass, AFailedScanEndsThePassWithItsStatus) {
  // The pass must stop at the first failed scan, because the buffer then holds no samples to
  // judge.
  script.fill = [](const _SCAN_IMAGE_INFO&, const _AFE_INFO&, u8*) -> u32 { return 101; };
  EXPECT_EQ(fit.CalibAdcOffset(&sp, &ci, 1, 1), 0);
  EXPECT_EQ(fit.lastCalibStatus, 101u);
  EXPECT_EQ(script.scans.size(), 1u);
}

TEST_F(VelkCalibOffsetPass, SigmaCriterionOnlyEverLowers) {
  // Mode 1 judges by the spread limits instead of the average target, so the accepted level lies
  // near 0 and not near 10.
  ci.CalibOffset1On = 1;
  script.fill = blackLevel();
  ASSERT_EQ(fit.CalibAdcOffset(&sp, &ci, 1, 1), 1);
  for (int c = 0; c < 3; ++c) EXPECT_LE(levelOf(fit.afeInfo.OddOffset1[c]), 1.5) << c;
}

TEST_F(VelkCalibOffsetPass, EvenOddPassSetsEachParityOnItsOwn) {
  // The 3 extra levels on odd pixels are worth 15 codes, so the odd register has to end lower than
  // the even one for both to reach the same level. The window starts at 10 itself, not one past
  // it.
  script.fill = blackLevel(3.0);
  ASSERT_EQ(fit.CalibAdcOffset2(&sp, &ci, 1, 1), 1);
  EXPECT_EQ(script.scans[0].info.left, 10u);
  for (int c = 0; c < 3; ++c) {
    const double e = levelOf(fit.afeInfo.EvenOffset1[c]);
    const double o = levelOf(fit.afeInfo.OddOffset1[c]) + 3.0;
    EXPECT_GE(e, 10.0 - 1e-9) << c;
    EXPECT_LE(e, 12.0 + 1e-9) << c;
    EXPECT_GE(o, 10.0 - 1e-9) << c;
    EXPECT_LE(o, 12.0 + 1e-9) << c;
    EXPECT_LT(fit.afeInfo.OddOffset1[c], fit.afeInfo.EvenOffset1[c]);
  }
}

TEST_F(VelkCalibOffsetPass, RefiningPassMovesOnlyTheStartOfItsSearch) {
  script.fill = blackLevel();
  for (int c = 0; c < 3; ++c) {
    fit.afeInfo.EvenOffset1[c] = fit.afeInfo.OddOffset1[c] = 333;  // level 10.6: inside
    // The first pass leaves its slope in ci for the second. This test runs the second alone and
    // has to supply it.
    ci.OffsetSlope[c] = 0.2;
  }
  ASSERT_EQ(fit.CalibAdcOffset(&sp, &ci, 2, 1), 1);
  // The sample reads 10, which equals the target, so the slope correction is zero and the code
  // stays.
  EXPECT_EQ(fit.afeInfo.OddOffset1[0], 333);
}

TEST_F(VelkCalibOffsetPass, StepModelPassStoresUnitStepsAndDriftsUntouchedRegisters) {
  ci.OffsetAvgTarget[0] = ci.OffsetAvgTarget[1] = ci.OffsetAvgTarget[2] = 10;
  for (int c = 0; c < 3; ++c) fit.afeInfo.EvenOffset1[c] = fit.afeInfo.OddOffset1[c] = 100;
  // The samples are already on target, so one scan is enough and no correction is due. The
  // registers still change, because translating and writing back a value below the base adds one:
  // 100 becomes 155 and then 101.
  script.fill = image([](u32, u32, u32) -> u8 { return 10; });
  ASSERT_EQ(fit.CalibAdcOffset_RT(&sp, &ci, 1), 1);
  EXPECT_EQ(script.scans.size(), 1u);
  EXPECT_EQ(fit.afeInfo.EvenOffset1[0], 101);
  // A 2400-dpi sensor takes the even/odd path with the parity steps.
  EXPECT_EQ(sp.DCStepEven[0], 1);
  EXPECT_EQ(sp.DCStepOdd[0], 1);
  EXPECT_EQ(ci.OffsetEven1[0], 154);
  fit.calibScanInfo.sensorDpi = 600;
  ASSERT_EQ(fit.CalibAdcOffset_RT(&sp, &ci, 1), 1);
  EXPECT_EQ(sp.DCStepDS[0], 1) << "the single path at 600 dpi and below";
  // The second run drifts the register again, from 101 to 102, so repeated runs do not leave it in
  // place.
  EXPECT_EQ(fit.afeInfo.OddOffset1[0], 102);
}

TEST_F(VelkCalibOffsetPass, StepModelPassIsBounded) {
  script.fill = image([](u32, u32, u32) -> u8 { return 0; });
  for (int c = 0; c < 3; ++c) fit.afeInfo.EvenOffset1[c] = 100;
  EXPECT_EQ(fit.CalibAdcOffset_RT(&sp, &ci, 1), 1) << "a zero sum moves the registers to 511 once";
  EXPECT_EQ(fit.afeInfo.EvenOffset1[0], 511);
  // A target no code reaches keeps lowering the gain and then ends.
  ci.OffsetAvgTarget[0] = 255;
  script.fill = image([](u32, u32, u32) -> u8 { return 1; });
  // Scans are counted from here because the first part of the test has already added its own.
  const size_t before = script.scans.size();
  // The return value is not checked: what matters is that the pass ends, within 64 scans, when a
  // level of 1 can never reach the target of 255.
  fit.CalibAdcOffset_RT(&sp, &ci, 1);
  EXPECT_LE(script.scans.size() - before, 64u);
}

}  // namespace

// The calibration flow with the built-in calibration profile on a synthetic
// scanner: this program defines the internal scan, whose samples follow the
// front end the flow sets (a black level rising with the first-set offset
// code, a white strip amplified by the first-stage gain, darkness with the
// lamp switched off for the scan).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "FitApi.h"
#include "zkclock.h"

using namespace velkdriver;

namespace {

struct Model {
  double white = 150.0;  // strip level at gain code 4
  bool failDark = false;
  std::vector<_SCAN_IMAGE_INFO> scans;
  std::vector<u32> flags;
};
Model model;

}  // namespace

u32 velkdriver::CFitApi::ScanData(_RTS8822REGISTER*, _SCAN_IMAGE_INFO* info, _AFE_INFO* afe, u8* buffer,
                                  _CAL_INFO*, u32 flags, u8) {
  model.scans.push_back(*info);
  model.flags.push_back(flags);
  if (model.failDark && (flags & 0x100)) return 101;
  const u32 ch = info->colorMode == 0 ? 3 : 1;
  const bool lampOff = (flags & 0x100) != 0;
  for (u32 y = 0; y < info->lines; ++y)
    for (u32 x = 0; x < info->width; ++x)
      for (u32 c = 0; c < ch; ++c) {
        const u16 r = (x % 2) ? afe->OddOffset1[c] : afe->EvenOffset1[c];
        const int code = r < 256 ? 256 - r : r;
        double v = (code - 280) * 0.2;
        const bool shielded = info->left < 50;
        if (!shielded && !lampOff) v += model.white * (40.0 / (44 - afe->Gain1[c]));
        buffer[size_t(y) * info->lineBytes + x * ch + c] = u8(std::clamp(v, 0.0, 255.0));
      }
  return 0;
}

namespace {

class VelkCalibFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    model = Model{};
    fit.usb2 = 1;
    fit.source = 1;
    info.colorMode = 0;
    info.bitDepth = 8;
    info.channel = 1;
    info.xDpi = info.yDpi = 300;
    info.sensorDpi = 2400;
    info.left = 100;
    info.width = 64;
    info.lines = 10;
    for (int c = 0; c < 3; ++c) {
      dark[c].assign(200, 0);
      white[c].assign(200, 0x4000);
      cal.DarkShading[c] = dark[c].data();
      cal.WhiteShading[c] = white[c].data();
    }
    cal.pixels = 64;
  }
  // The kind of each scan, from its flags and window.
  std::string order() const {
    std::string s;
    for (size_t i = 0; i < model.scans.size(); ++i) {
      const u32 f = model.flags[i];
      char k = f == 0x101 ? 'B' : (f & 0x80) ? 'W' : model.scans[i].width == 100 ? 'O' : 'G';
      if (s.empty() || s.back() != k) s += k;
    }
    return s;
  }
  CFitApi fit;
  SCAN_PARAMETER sp{};
  _RTS8822REGISTER reg{};
  _SCAN_IMAGE_INFO info{};
  _CAL_INFO cal{};
  std::vector<u16> dark[3], white[3];
};

TEST_F(VelkCalibFlow, FlatbedRunsOffsetGainBlackAndWhiteInOrder) {
  ASSERT_EQ(fit.CalibrateScanner(&sp, reg, &info, &cal, 0), 0u);
  EXPECT_EQ(order(), "OGBW");
  for (int c = 0; c < 3; ++c) {
    const u16 r = cal.afe.OddOffset1[c];
    const double level = ((r < 256 ? 256 - r : r) - 280) * 0.2;
    EXPECT_GE(level, 10.0) << c;
    EXPECT_LE(level, 12.0) << c;
    EXPECT_EQ(sp.ODCG1[c], r);
    EXPECT_GT(cal.afe.Gain1[c], 4) << "the strip is brought up towards its target";
  }
  EXPECT_EQ(cal.setToOne, 1u);
  EXPECT_EQ(cal.WhiteTarget[0], 242);
  EXPECT_EQ(fit.calibrationError, 0);
  EXPECT_NE(white[1][0], 0x4000) << "white gains were measured";
}

TEST_F(VelkCalibFlow, ADarkLampFailsTheGainPassAndRunsNoShading) {
  model.white = 0.0;
  cal.whiteShadingDone = 1;
  EXPECT_EQ(fit.CalibrateScanner(&sp, reg, &info, &cal, 0), 1u);
  EXPECT_EQ(fit.calibrationError, 1);
  EXPECT_EQ(order(), "OG");
  EXPECT_EQ(cal.whiteShadingDone, 0);
  EXPECT_EQ(cal.afe.Gain2[0], 4) << "the second gain from the profile";
}

TEST_F(VelkCalibFlow, AFailedShadingPassFailsTheFlowAlthoughTheErrorByteIsClear) {
  fit.calibrationError = 1;  // left from an earlier start: cleared when the flow begins
  model.failDark = true;
  EXPECT_NE(fit.CalibrateScanner(&sp, reg, &info, &cal, 0), 0u);
  EXPECT_EQ(fit.calibrationError, 0);
  EXPECT_EQ(order(), "OGB");
}

TEST_F(VelkCalibFlow, At2400DpiTheOffsetsAreSearchedPerParity) {
  info.xDpi = info.yDpi = 2400;
  fit.CalibrateScanner(&sp, reg, &info, &cal, 0);
  ASSERT_FALSE(model.scans.empty());
  // The even/odd pass starts at the offset pixel start itself (the other at one past it).
  EXPECT_EQ(model.scans[0].left, 100u);
  EXPECT_EQ(model.scans[0].width, 100u);
}

TEST_F(VelkCalibFlow, HundredDpiIsCalibratedAtTwoHundred) {
  info.xDpi = info.yDpi = 100;
  ASSERT_EQ(fit.CalibrateScanner(&sp, reg, &info, &cal, 0), 0u);
  EXPECT_EQ(fit.calibScanInfo.xDpi, 200);
  EXPECT_EQ(fit.calibScanInfo.width, 128u);
  EXPECT_EQ(fit.calibScanInfo.left, 200u);
}

TEST_F(VelkCalibFlow, AdapterFlowKeepsTheResetSecondSetAndItsModeTargets) {
  fit.source = 2;
  std::fill(white[0].begin(), white[0].end(), 7);
  ASSERT_EQ(fit.TMA_CalibrateScanner(&sp, reg, &info, &cal, 0), 0u) << int(fit.calibrationError);
  EXPECT_EQ(white[0][100], 7) << "nothing past the table row";
  EXPECT_EQ(cal.afe.EvenOffset2[0], 0);
  EXPECT_EQ(order().substr(order().size() - 2), "BW") << "dark and white shading end the adapter's flow";
  EXPECT_EQ(cal.WhiteTarget[0], 80) << "the adapter's white target by mode, default 80";
}

}  // namespace

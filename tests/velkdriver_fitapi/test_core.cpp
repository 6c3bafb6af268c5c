// The driver core on the simulated RTS8822: open with the profile choice,
// the window, start, read and abort, the device module's gamma tables.
#include <cstring>
#include <string>
#include <vector>

#include "FitFixture.h"

using namespace velktest;
using namespace velkdriver;

namespace {

// Runs the driver core, CFitApi, through a scanner session on the simulator: open, set the window,
// start, read, abort, close. The base fixture clears the profile names that FitFixture fills in,
// so that OpenDeviceDriver has to choose them from the sensor type and USB speed. Derived fixtures
// change the simulated device by overriding its configuration, its faults or the blocked register.
// SetScanParameter, StartScan, ReadImage and AbortScan answer 1 for success and 0 for refusal,
// with the reason in lastStatus, whereas open and close return the status itself, 0 for success.
class VelkCore : public FitFixture {
 protected:
  explicit VelkCore(bool manual = true) : FitFixture(manual) {}
  void SetUp() override {
    FitFixture::SetUp();
    fit->scanParam.IniFile = _INI_FILE{};  // the core chooses its own names
    FirstPowerOn = 0;
    g_bInvokedByZK = 0;
  }
  static TL_PARAM window(u16 dpi, u16 width, u16 length) {
    TL_PARAM p{};
    p.source = 1;
    p.composition = 0;
    p.xDpi = p.yDpi = dpi;
    p.left = 50;
    p.top = 40;
    p.width = width;
    p.length = length;
    p.depth = 8;
    p.colour = 1;
    p.channel = 1;
    return p;
  }
};

// The two sensor codes run opposite ways: the simulator's 1 is the driver's ccdType 0, and its 0
// is ccdType 1.
struct ProfileCase {
  uint8_t simCcd;  // 1 Sony, 0 Toshiba (0xE969 bit 0)
  bool usb2;
  const char* main;
  u32 ccdType;
};

class VelkCoreProfile : public VelkCore, public ::testing::WithParamInterface<ProfileCase> {
 protected:
  zksim::rts8822::Config config() const override {
    zksim::rts8822::Config c;
    c.ccdType = GetParam().simCcd;
    c.usb2 = GetParam().usb2;
    return c;
  }
};

TEST_P(VelkCoreProfile, OpenChoosesTheProfileByCcdAndUsbSpeed) {
  const ProfileCase& c = GetParam();
  ASSERT_EQ(fit->OpenDeviceDriver(), 0u);
  EXPECT_EQ(fit->deviceOpen, 1);
  EXPECT_STREQ(fit->scanParam.IniFile.MainProfileName, c.main);
  EXPECT_EQ(CCDType, c.ccdType);
  EXPECT_EQ(fit->usb2, c.usb2 ? 1 : 0);
  // The timing names packed, each behind the one before and its NUL, as
  // the chip layer reads them: the fourth and the twelfth where it looks.
  std::vector<std::string> timings;
  // The names have no fixed width, so the walk steps over each text and its NUL. It relies on
  // twelve names being there.
  for (const char* n = fit->scanParam.IniFile.TimingFileNames; timings.size() < 12; n += std::strlen(n) + 1)
    timings.emplace_back(n);
  EXPECT_EQ(timings[3], c.ccdType ? "t_Timing4.ini" : "s_Timing4.ini");
  EXPECT_EQ(timings[11], c.ccdType ? "t_Timing12.ini" : "s_Timing12.ini");
  EXPECT_STREQ(fit->chip.iniTimingNames[11], timings[11].c_str());
  // Here a fixed step of 16 works, since "MotorCurve8.ini" is 15 characters and its NUL makes 16;
  // 7 x 16 is the start of the eighth name.
  EXPECT_STREQ(fit->scanParam.IniFile.MotorCurveFileNames + 7 * 16, "MotorCurve8.ini");
  EXPECT_EQ(fit->chip.RealSensorResolution, 2400) << "the chip tables are loaded";
  EXPECT_EQ(sim->reg(0xE950) & 0x40, 0) << "instant-on off";
  EXPECT_EQ(fit->CloseDeviceDriver(), 0u);
  EXPECT_EQ(fit->deviceOpen, 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, VelkCoreProfile,
                         ::testing::Values(ProfileCase{1, true, "s_RtIniFile.ini", 0},
                                           ProfileCase{1, false, "s_USB1IniFile.ini", 0},
                                           ProfileCase{0, true, "t_RtIniFile.ini", 1},
                                           ProfileCase{0, false, "t_USB1IniFile.ini", 1}));

class VelkCoreAbsent : public VelkCore {
 protected:
  zksim::rts8822::Faults faults() const override {
    zksim::rts8822::Faults f;
    f.absent = true;
    return f;
  }
};

TEST_F(VelkCoreAbsent, OpenWithoutTheScannerFailsWith104) {
  EXPECT_EQ(fit->OpenDeviceDriver(), u32(kStatusNotOpen));
  EXPECT_EQ(fit->deviceOpen, 0);
}

class VelkCoreLinkFails : public VelkCore {
 protected:
  // The shim answers a pipe error to register writes that start at this address, so the device
  // opens but the link check fails.
  int blockedRegister() const override { return 0xF8FF; }
};

TEST_F(VelkCoreLinkFails, OpenWhoseLinkCheckFailsClosesTheDeviceAndFails) {
  EXPECT_EQ(fit->OpenDeviceDriver(), u32(kStatusLinkCheckFailed));
  EXPECT_EQ(fit->deviceOpen, 0);
  EXPECT_NE(fit->lastStatus, 0u);
  // The open gave up before it chose a profile, so no names are left behind.
  EXPECT_EQ(fit->scanParam.IniFile.MainProfileName, nullptr);
  u8 v = 0;
  EXPECT_NE(fit->chip.CdExecCommand(0x20, 0xE800, 1, &v), 0u) << "the channel is closed";
}

TEST_F(VelkCore, WindowWithoutWidthIsRefusedAfterTheImageIsWrittenAndReadsBeforeAWindowAreRefused) {
  ASSERT_EQ(fit->OpenDeviceDriver(), 0u);
  std::vector<u8> buf(600);
  u32 done = 7;
  // A refused read also resets the count, from 7 to 0.
  EXPECT_EQ(fit->ReadImage(nullptr, buf.data(), int(buf.size()), &done), 0);
  EXPECT_EQ(fit->lastStatus, u32(kStatusBadRequest));
  EXPECT_EQ(done, 0u);
  sim->clearEvents();
  // A width of 0 is refused only after registers from 0xE800 have been written, so a refusal does
  // not mean that the chip was left untouched.
  TL_PARAM p = window(300, 0, 10);
  EXPECT_EQ(fit->SetScanParameter(nullptr, &p, 0, 0), 0);
  bool wroteImage = false;
  for (auto& e : sim->events(zksim::rts8822::EventKind::RegWrite)) wroteImage |= e.a == 0xE800;
  EXPECT_TRUE(wroteImage);
  p = window(300, 64, 6);
  EXPECT_EQ(fit->SetScanParameter(nullptr, &p, 0, 0), 1);
  EXPECT_EQ(fit->remainingLines, 6u);
  EXPECT_EQ(fit->scanInfo.lineBytes, 64u * 3);
  // 2400 x 17 / 2 is 8.5 inches at 2400 dpi, 20400 pixels; the rest rounds up to a multiple of 4,
  // which 20400 already is.
  EXPECT_EQ(fit->scanInfo.sensorPixels, (2400u * 17 / 2 + 3) / 4 * 4);
}

TEST_F(VelkCore, GammaTableSetsTheLineArtThresholdBelowTheFirstLitEntry) {
  struct Case {
    int zeros;  // leading zero entries of the red curve
    u16 enable;
    u16 threshold;
  };
  // The threshold is the index of the first non-zero entry less one: 20 zeros give 19. It stays at
  // 0 when the first entry is lit, and an all-zero curve gives 255. With the enable off the curve
  // is ignored and 128 is used.
  for (const Case& c : {Case{20, 1, 19}, Case{0, 1, 0}, Case{256, 1, 255}, Case{20, 0, 128}}) {
    std::vector<u8> t(768, 0);
    for (int k = c.zeros; k < 256; ++k) t[k] = 200;
    // The cast wraps at 256, so the second and third curves are plain ramps: k = 261 gives 5.
    for (int k = 256; k < 768; ++k) t[k] = u8(k);
    fit->ZKGammaEnable = c.enable;
    ASSERT_EQ(fit->ZK_GetGammaTable(8, 3, t.data()), 1);
    EXPECT_EQ(fit->bwThreshold, c.threshold) << c.zeros << " zeros, enable " << c.enable;
    EXPECT_EQ(fit->gammaInUse, 1);
    EXPECT_EQ(fit->gammaTables.g[5], c.enable ? u8(256 + 5) : 5);
  }
  EXPECT_EQ(fit->ZK_FreeGammaTable(), 1);
  EXPECT_EQ(fit->gammaInUse, 0);
}

class VelkCoreScan : public VelkCore {
 protected:
  // Passing false turns off the manual clock that the other core tests use.
  VelkCoreScan() : VelkCore(false) {}
  // The optical model, so the start's calibration has a platen to measure.
  zksim::rts8822::Config config() const override {
    zksim::rts8822::Config c;
    c.optical = true;
    return c;
  }
};

TEST_F(VelkCoreScan, ScanFromAColdDeviceStartsReadsAndAborts) {
  ASSERT_EQ(fit->OpenDeviceDriver(), 0u);
  TL_PARAM p = window(300, 64, 6);
  ASSERT_EQ(fit->SetScanParameter(nullptr, &p, 0, 0), 1);
  ASSERT_EQ(fit->StartScan(nullptr, 0), 1) << fit->lastStatus;
  // Room for three of the six lines: 64 pixels x 3 colours x 3 lines = 576 bytes. The abort below
  // therefore comes with three lines still unread.
  std::vector<u8> buf(64 * 3 * 3);
  u32 done = 0;
  ASSERT_EQ(fit->ReadImage(nullptr, buf.data(), int(buf.size()), &done), 1);
  EXPECT_EQ(done, buf.size());
  EXPECT_EQ(fit->remainingLines, 3u);
  EXPECT_EQ(fit->AbortScan(nullptr), 1);
  // The abort ends the scan but leaves the lamp lit.
  EXPECT_TRUE(sim->lampOn(0));
  EXPECT_EQ(fit->CloseDeviceDriver(), 0u);
}

}  // namespace

// Internal scans on the simulated RTS8822 and their register helpers.
#include "FitFixture.h"

using namespace velktest;
using namespace velkdriver;

namespace {

// Prepares what a scan needs, in order: an open channel, the chip's start-up data from the
// profile, a register image initialised from it, and a lit flatbed lamp. ScanData then works on
// three things owned by the fixture, the image, the description and the AFE values, and the tests
// look at both the simulator's run and what was left in these structures.
class VelkScanData : public FitFixture {
 protected:
  void SetUp() override {
    FitFixture::SetUp();
    ASSERT_EQ(openFit(), 0u);
    ASSERT_EQ(fit->chip.CdGetInitializeDataFromINI(&names.file), 0u);
    fit->scanParam.BaseSpeedPPS = 700;
    reg = zeroImage();
    ASSERT_EQ(fit->chip.CdRegInitialize(reg.get()), 0u);
    // The on bit is added to the image and that one byte is sent, so the image and the chip agree
    // before ScanData starts writing from it.
    reg->at(0xE946) |= 0x40;
    ASSERT_EQ(fit->chip.CdRegWrite(reg.get(), 0xE946, 1), 0u);
    info.colorMode = 0;
    info.bitDepth = 8;
    info.channel = 1;
    info.xDpi = info.yDpi = 300;
    info.left = 40;
    info.top = 0;
    info.width = 200;
    info.lines = 4;
  }
  std::unique_ptr<_RTS8822REGISTER> reg;
  _SCAN_IMAGE_INFO info{};
  _AFE_INFO afe{{256, 256, 256}, {}, {256, 256, 256}, {}, {}, {4, 4, 4}, {4, 4, 4}};
};

TEST_F(VelkScanData, EmptyDescriptionIsRefusedWithABufferAndScansNothing) {
  std::vector<u8> buf(64);
  info.width = 0;
  EXPECT_EQ(fit->ScanData(reg.get(), &info, &afe, buf.data(), nullptr, 0x001, 1), u32(kStatusBadRequest));
  // Without a buffer an empty description counts as success, so the return value alone does not
  // prove that a scan took place. The missing RunStart event does.
  EXPECT_EQ(fit->ScanData(reg.get(), &info, &afe, nullptr, nullptr, 0x001, 1), 0u);
  info.width = 200;
  info.lines = 0;
  EXPECT_EQ(fit->ScanData(reg.get(), &info, &afe, buf.data(), nullptr, 0x001, 1), u32(kStatusBadRequest));
  EXPECT_EQ(sim->count(zksim::rts8822::EventKind::RunStart), 0u);
}

TEST_F(VelkScanData, ShortScanFillsTheBufferAndRestoresTheDescription) {
  std::vector<u8> buf(size_t(info.width) * 3 * info.lines + 4096, 0xEE);
  // The core may change the description while it works, and callers reuse it for the next scan, so
  // it is compared as a whole afterwards.
  const _SCAN_IMAGE_INFO before = info;
  ASSERT_EQ(fit->ScanData(reg.get(), &info, &afe, buf.data(), nullptr, 0x001, 1), 0u);
  EXPECT_EQ(std::memcmp(&before, &info, sizeof info), 0) << "the description comes back as it was";
  EXPECT_EQ(sim->count(zksim::rts8822::EventKind::RunStart), 1u);
  const auto run = sim->currentRun();
  EXPECT_EQ(run.lines, info.lines);
  EXPECT_EQ(run.pixels, info.width);
  EXPECT_EQ(sim->imageBytesSent(), run.totalBytes);
  EXPECT_EQ(sim->reg(0xEE00) & 0x04, 0) << "the 8-bit switch is cleared again";
  EXPECT_EQ(reg->at(0xE954) & 0x40, 0) << "gain mode 1";
  EXPECT_EQ(reg->at(0xE955) & 0x01, 0x01) << "300 dpi sets bit 8";
}

TEST_F(VelkScanData, LampOffFlagDarkensTheLampAndTheOnFlagLightsItAgain) {
  std::vector<u8> buf(size_t(info.width) * 3 * info.lines + 4096);
  ASSERT_TRUE(sim->lampOn(0));
  // Bit 0x100 of the flags puts the lamp out and bit 0x200 lights it; both are added to the 0x001
  // used by the plain scan. The first call leaves the lamp dark for whatever scan comes next.
  ASSERT_EQ(fit->ScanData(reg.get(), &info, &afe, buf.data(), nullptr, 0x101, 1), 0u);
  EXPECT_FALSE(sim->lampOn(0));
  ASSERT_EQ(fit->ScanData(reg.get(), &info, &afe, buf.data(), nullptr, 0x201, 1), 0u);
  EXPECT_TRUE(sim->lampOn(0));
}

TEST_F(VelkScanData, WaveTestScansOneLineWithTheDefaultDutyAndKeepsTheDutyMode) {
  // WaveTest takes its geometry from scanInfo and not from an argument. The copied description
  // asks for 4 lines, yet one is scanned, so a buffer for one line (200 x 3 bytes plus a margin)
  // is enough.
  fit->scanInfo = info;
  // Both fields start at 1 so that a temporary change inside WaveTest that was not undone would
  // show at the end.
  fit->PwmLampLevel = 1;
  fit->gammaInUse = 1;
  std::vector<u8> buf(size_t(info.width) * 3 + 64);
  ASSERT_EQ(fit->WaveTest(buf.data()), 0u);
  EXPECT_EQ(sim->currentRun().lines, 1u);
  EXPECT_EQ(sim->reg(0xE948) & 0x3F, 18) << "the profile's gain control 0 gives low gain: 18";
  EXPECT_EQ(sim->reg(0xE948) & 0x40, 0x40) << "driven in the 6-bit mode";
  EXPECT_EQ(fit->PwmLampLevel, 1);
  EXPECT_EQ(fit->gammaInUse, 1);
}

// The scan can start but no image data ever arrives, which places the failure in the middle of
// ScanData, before its closing register writes.
class VelkScanDataNoData : public VelkScanData {
 protected:
  zksim::rts8822::Faults faults() const override {
    zksim::rts8822::Faults f;
    f.fifoNeverFills = true;
    return f;
  }
};

TEST_F(VelkScanDataNoData, FirstFailingStepIsTheResultAndTheDescriptionIsStillRestored) {
  std::vector<u8> buf(size_t(info.width) * 3 * info.lines + 4096);
  const u32 left = info.left;
  const u32 st = fit->ScanData(reg.get(), &info, &afe, buf.data(), nullptr, 0x001, 1);
  EXPECT_NE(st, 0u) << "the later register writes must not hide the failed read";
  EXPECT_EQ(info.left, left);
}

TEST(VelkScanHelpers, CcdModeBitsFollowResolutionGainModeAndCcd) {
  struct Case {
    u16 dpi;
    u8 gainMode;
    u32 ccd;
    u16 bits;  // bits 6-8 of 0xE954-0xE955
  };
  // Bit 6 is clear for gain mode 1 and set for gain mode 0. The two 1200 dpi rows differ only in
  // the sensor, and sensor 1 adds bit 8: 0x080 becomes 0x180.
  const Case cases[] = {{300, 1, 0, 0x100}, {600, 0, 0, 0x140}, {1200, 1, 0, 0x080}, {1200, 1, 1, 0x180},
                        {2400, 0, 0, 0x1C0}, {150, 1, 0, 0x000}};
  CFitApi fit;
  for (const Case& c : cases) {
    _RTS8822REGISTER r{};
    // Starting from all ones shows that the bits are cleared where needed and not merely set.
    r.at(0xE954) = 0xFF;
    r.at(0xE955) = 0xFF;
    CCDType = c.ccd;
    fit.SetCCDByGainMode(&r, c.dpi, c.gainMode);
    const u16 v = u16(r.at(0xE954) | r.at(0xE955) << 8);
    EXPECT_EQ(v & 0x1C0, c.bits) << c.dpi << " dpi, gain mode " << int(c.gainMode);
    EXPECT_EQ(v & ~0x1C0, 0xFFFF & ~0x1C0) << "other bits kept";
  }
  CCDType = 0;
  EXPECT_EQ(fit.IsStaggerStack(1200), 0);
  EXPECT_EQ(fit.IsStaggerStack(2400), 1);
}

TEST(VelkScanHelpers, MultipleExposureStretchesAShortLinePeriod) {
  CFitApi fit;
  fit.scanParam.BaseSpeedPPS = 700;
  _RTS8822REGISTER r{};
  r.at(0xE800) = 0x01;  // 12 MHz
  r.at(0xE896) = 0x00;  // divisor 1
  r.at(0xE8E0) = 1;     // n = 1
  r.at(0xE830) = 0x0F;  // L = 0x2710 = 10000
  r.at(0xE831) = 0x27;
  r.at(0xE833) = 5;     // an exposure already set stays
  r.at(0xE8DF) = 0x10;
  // s = 12e6 / 1 / 700 = 17142; m = 0 < s; x = 17143 x 2 = 34286 rounded up to 40000.
  fit.SetMultiExposure(&r);
  auto get24 = [&](u16 a) { return u32(r.at(a)) | u32(r.at(u16(a + 1))) << 8 | u32(r.at(u16(a + 2))) << 16; };
  // The registers hold the period less one: 40000 gives 39999. Half of it, 20000, goes to 0xE8E1,
  // and a quarter, 10000, to 0xE836 and 0xE83C.
  EXPECT_EQ(get24(0xE830), 39999u);
  EXPECT_EQ(get24(0xE8E1), 19999u);
  EXPECT_EQ(get24(0xE836), 9999u);
  EXPECT_EQ(get24(0xE83C), 9999u);
  EXPECT_EQ(r.at(0xE8DF) & 0x10, 0);
  // m at s already: nothing stretches.
  const u32 before = get24(0xE830);
  // This raises the value at 0xE8E1 to 65535, well above the limit of 17142, so the second call
  // must leave the period alone.
  r.at(0xE8E1) = 0xFF;
  r.at(0xE8E2) = 0xFF;
  fit.SetMultiExposure(&r);
  EXPECT_EQ(get24(0xE830), before);
}

}  // namespace

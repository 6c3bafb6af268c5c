// The start's calibration from a cold device on the simulated RTS8822 with
// its optical model, and the model's switches with their results.
#include "FitFixture.h"

using namespace velktest;
using namespace velkdriver;

namespace {

class VelkCalibSim : public FitFixture {
 protected:
  zksim::rts8822::Config config() const override {
    zksim::rts8822::Config c;
    c.optical = true;
    return c;
  }
  zksim::rts8822::Faults faults() const override { return switches; }
  void SetUp() override {
    FitFixture::SetUp();
    ASSERT_EQ(openFit(), 0u);
    fit->GetInitializeDataFromINI();
    ASSERT_EQ(fit->chip.CdGetInitializeDataFromINI(&names.file), 0u);
    fit->PwmLampLevel = 0;
    FirstPowerOn = 0;
    g_bInvokedByZK = 0;
    ASSERT_EQ(fit->IsScannerLinked(), 0u);
    fit->source = 1;
    _SCAN_IMAGE_INFO& i = fit->scanInfo;
    i = {};
    i.colorMode = 0;
    i.bitDepth = 8;
    i.channel = 1;
    i.xDpi = i.yDpi = 300;
    i.left = 100;
    i.top = 100;
    i.width = 200;
    i.lines = 10;
  }
  zksim::rts8822::Faults switches;
};

TEST_F(VelkCalibSim, ColdStartCalibratesAndStarts) {
  ASSERT_EQ(fit->SetStartScan(), 0u);
  EXPECT_EQ(fit->calibrationError, 0);
  for (int c = 0; c < 3; ++c) EXPECT_NE(fit->afeInfo.OddOffset1[c], 256) << "the offsets were searched: " << c;
  EXPECT_TRUE(sim->running());
}

class VelkCalibSimDarkLamp : public VelkCalibSim {
 protected:
  void SetUp() override {
    switches.darkLamp = true;
    VelkCalibSim::SetUp();
  }
};

TEST_F(VelkCalibSimDarkLamp, ADarkLampGivesErrorByteOneAndStartTwo) {
  EXPECT_EQ(fit->SetStartScan(), 2u);
  EXPECT_EQ(fit->calibrationError, 1);
  EXPECT_FALSE(sim->running());
}

class VelkCalibSimOffsetIgnored : public VelkCalibSim {
 protected:
  void SetUp() override {
    switches.offsetIgnored = true;
    VelkCalibSim::SetUp();
  }
};

TEST_F(VelkCalibSimOffsetIgnored, OffsetsThatDoNotMoveTheBlackLevelFailTheStartInBoundedTime) {
  EXPECT_EQ(fit->SetStartScan(), 2u);
  EXPECT_FALSE(sim->running());
}

}  // namespace

namespace {

class VelkCalibSimFlatPlaten : public VelkCalibSim {
 protected:
  void SetUp() override {
    switches.flatPlaten = true;
    VelkCalibSim::SetUp();
  }
};

TEST_F(VelkCalibSimFlatPlaten, APlatenWithoutAFrameScansWithTheProfilesReference) {
  auto b = nv();
  b[120] = 0;  // no stored position to fall back on: the start searches
  sim->setNvram(b);
  ASSERT_EQ(fit->SetStartScan(), 0u);
  EXPECT_EQ(nv()[120], 0) << "no reference found";
  EXPECT_TRUE(sim->running());
}

}  // namespace

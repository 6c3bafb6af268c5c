// Calibration against the simulated Genesys controller through the Asic
// layer: from a cold scanner (new record, cold lamp) the lamp check, the PWM
// search, the reference mark and the full calibration converge; a second
// calibration of the same mode reuses everything; a dead lamp is abnormal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SimAccessRoot.h"
#include "AsicCalibrationOps.h"
#include "ModelTables.h"
#include "ToolkitCalibration.h"
#include "zkclock.h"
#include "zksim_genesys.h"
#include "zksim_usb.h"

namespace morx::test {
namespace {

using namespace morx::cal;

// A scratch file-system root holding the access bundle, set before anything
// maps a path.
struct SimRoot : zktest::SimAccessRoot {
  SimRoot() : zktest::SimAccessRoot("morxcal") {}
};
__attribute__((init_priority(101))) SimRoot g_root;

// Counts what the calibration asks of the device.
class CountingOps : public AsicCalibrationOps {
 public:
  using AsicCalibrationOps::AsicCalibrationOps;
  BYTE PassScanParameter(ScanParamBlock* block, BYTE pixelWidth, BYTE dataFormat) override {
    ++scans;
    pwmAtScan.push_back(pwm);
    return AsicCalibrationOps::PassScanParameter(block, pixelWidth, dataFormat);
  }
  void SetLampLuminance(BYTE code) override {
    pwm = code;
    AsicCalibrationOps::SetLampLuminance(code);
  }
  void DownLoadShadingData(BYTE white, WORD pixels, const WORD* planes) override {
    ++downloads;
    AsicCalibrationOps::DownLoadShadingData(white, pixels, planes);
  }
  int scans = 0;
  int downloads = 0;
  BYTE pwm = 0;                 // the lamp code last set
  std::vector<BYTE> pwmAtScan;  // the lamp code each sampler scan ran at
};

class CalSim : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    zk::clock::setStartMicros(100'000'000);
    zksim::detachAll();
    dev = zksim::genesys::replaceShared({});
  }
  void TearDown() override {
    cal.reset();
    ops.reset();
    store.reset();
    carriage.reset();
    nvram.reset();
    asicOps.reset();
    asic.reset();
    zksim::detachAll();
  }

  // The engine's bring-up and configuration for model 3, as a session open does.
  void Open() {
    zksim::attach(dev);
    asic = std::make_unique<Asic>();
    asicOps = std::make_unique<AsicOps>(*asic);
    BuildDeviceProperty(3, 3, scratch, &prop);
    BYTE size = 0;
    asic->LogDeviceProperty(&size, &prop);
    asic->GetAsicProperty(&size, &asicProp);
    ASSERT_TRUE(asic->InitiateAsic());
    nvram = std::make_unique<NvramView>(*asicOps);
    carriage = std::make_unique<Carriage>(*asicOps, 3);
    store = std::make_unique<DeviceRecordStore>(*asicOps, *nvram, *carriage);
    const WORD originY = 992;
    ASSERT_EQ(store->CheckUniqueData(3, false, 0, static_cast<WORD>(originY + 5196)), 0);
    ops = std::make_unique<CountingOps>(*asicOps, *carriage, *store, cache);
    cal = std::make_unique<ToolkitCalibration>(*ops);
    cal->m_nModel = 3;
    cal->m_nSensorModel = 3;
    cal->m_nAspChipSet = 3;
    cal->m_byConnection = asicProp.connection;
    const DeviceDataRecord& r = store->Record();
    cal->m_byLampPWM[0] = r.lampPwm[0];
    cal->m_byLampPWM[1] = r.lampPwm[1];
    cal->m_wFlatbedOrigin[0] = 803;
    cal->m_wFlatbedOrigin[1] = originY;
    cal->m_wTemplateLine = r.templateLine;
    cal->m_wLightBoxLine = r.lightBoxLine;
    cal->m_fFlatbedMargin = r.flatbedMargin;
    // The default coding of the front end before any calibration.
    for (int c = 0; c < 3; ++c) {
      cal->m_byAspClamp[c] = cDefaultClamping[3][c];
      cal->m_byAspGain[c] = cDefaultGainCode[3][0][c];
      cal->m_nAspOffset[c] = 0;
    }
    ops->SetAspClamping(cal->m_byAspClamp);
    ops->SetAspGainCode(cal->m_byAspGain);
    ops->SetAspOffset(cal->m_nAspOffset);
  }

  // 600 dpi colour flatbed scan settings.
  void Colour600() {
    cal->m_wResX = cal->m_wResY = 600;
    cal->m_bColorOrPreview = 1;
    cal->m_nColorMode = 0;
    cal->DecideTimingMode();
    cal->m_dwRawLineBytes = 5100 * 3;
    ops->SetProfileSlot(true, cal->m_nTimingMode, 1);
  }

  // What a scan start stores after calibration.
  void Store() {
    RecordUpdate u;
    u.timingMode = cal->m_nTimingMode;
    u.lampPwm[0] = cal->m_byLampPWM[0];
    u.lampPwm[1] = cal->m_byLampPWM[1];
    u.lumenDone = true;
    u.refMarkDone = true;
    u.flatbedOrigin[0] = cal->m_wFlatbedOrigin[0];
    u.flatbedOrigin[1] = cal->m_wFlatbedOrigin[1];
    u.templateLine = cal->m_wTemplateLine;
    u.lightBoxLine = cal->m_wLightBoxLine;
    u.flatbedMargin = cal->m_fFlatbedMargin;
    u.source = CalSource::FlatbedColour;
    for (int c = 0; c < 3; ++c) {
      u.coding.clamp[c] = cal->m_byAspClamp[c];
      u.coding.offset[c] = cal->m_nAspOffset[c];
      u.coding.gain[c] = cal->m_byAspGain[c];
    }
    store->SaveUniqueData(u);
  }

  std::shared_ptr<zksim::genesys::GenesysDevice> dev;
  std::unique_ptr<Asic> asic;
  std::unique_ptr<AsicOps> asicOps;
  std::unique_ptr<NvramView> nvram;
  std::unique_ptr<Carriage> carriage;
  std::unique_ptr<DeviceRecordStore> store;
  ProfileCache cache;
  std::unique_ptr<CountingOps> ops;
  std::unique_ptr<ToolkitCalibration> cal;
  BYTE scratch[128] = {};
  DeviceProperty prop{};
  AsicProperty asicProp{};
};

TEST_F(CalSim, ColdScannerCalibratesAndAWarmOneReusesTheResult) {
  Open();
  cal->TurnOnLamp();
  EXPECT_TRUE(dev->lampOn(0));
  carriage->ReturnCarriage(0);
  EXPECT_EQ(cal->CheckLampStatus(), 0) << "the cold lamp warms up";

  cal->AdjustLampLumen();
  const BYTE pwm = cal->m_byLampPWM[0];
  EXPECT_EQ(pwm & 3, 0);
  EXPECT_GT(pwm, 0);
  EXPECT_LE(pwm, 0x7C);

  cal->DetectReferenceMark();
  // The scene's mark: right edge near optical pixel 616 (the template scan
  // starts at the first pixel, which the origin adds back), bottom edge near
  // step 400 (one line at 300 dpi is 8 steps); 2 mm and 6.2 mm beyond it the
  // glass origin, close to the model's table origin (803, 992).
  EXPECT_NEAR(cal->m_wFlatbedOrigin[0], 616 + 189, 16);
  EXPECT_NEAR(cal->m_wFlatbedOrigin[1], 400 + 586, 16);
  // The strip lies 4.5 mm (425 steps) before the mark's bottom edge.
  EXPECT_EQ(cal->m_wTemplateLine, 0) << "before home: folded into the margin";
  EXPECT_LT(cal->m_fFlatbedMargin, 0.24f) << cal->m_wTemplateLine;
  EXPECT_GT(cal->m_fFlatbedMargin, 0.2f);

  Colour600();
  cal->Calibration();
  EXPECT_EQ(ops->downloads, 2);
  for (int c = 0; c < 3; ++c) {
    EXPECT_LT(cal->m_nAspOffset[c], 0) << c;
    EXPECT_GT(cal->m_byAspGain[c], 75) << c;
    EXPECT_EQ(dev->afe(0x28 + c), cal->m_byAspGain[c]) << c;
  }
  // Coded so: the lamp-off dark level near 640, the brightest white below
  // its limit and not far under it.
  float dark[3], peak[3];
  cal->SamplePeakPixel(0, 3.2f, nullptr, peak);
  ops->SwitchLampPower(0, 0);
  cal->SampleWeakPixel(0, 3.2f, nullptr, dark);
  ops->SwitchLampPower(0, 1);
  ops->SetLampLuminance(pwm);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(dark[c], 640.0f, 250.0f) << c;
    EXPECT_LE(peak[c], cTemplateWhiteLevel[3][c] + 256.0f) << c;
    EXPECT_GT(peak[c], cTemplateWhiteLevel[3][c] * 0.9f) << c;
  }
  // The profiles give every pixel a white above its dark level.
  const DWORD N = cal->ProfilePixels();
  for (DWORD c = 0; c < 3; ++c)
    for (DWORD j = 0; j < N; j += 53)
      EXPECT_GT(cal->m_wWhiteProfile[c * kPlaneWords + j], cal->m_wBlackProfile[c * kPlaneWords + j]);
  EXPECT_FALSE(dev->memory(0, N * 12).empty());

  // The next scan start lights the lamp again; the same mode reuses it all.
  Store();
  cal->TurnOnLamp();
  ops->scans = 0;
  ops->downloads = 0;
  cal->Calibration();
  EXPECT_EQ(ops->scans, 0) << "stored coding, cached profiles and the controller's table reused";
  EXPECT_EQ(ops->downloads, 0);
}

TEST_F(CalSim, DeadLampIsAbnormal) {
  zksim::genesys::Faults f;
  f.lampDead = true;
  dev->setFaults(f);
  Open();
  cal->TurnOnLamp();
  const DWORD start = GetTickCount();
  EXPECT_EQ(cal->CheckLampStatus(), 1);
  EXPECT_EQ(cal->m_dwInternalError, kErrLampAbnormal);
  EXPECT_LE(GetTickCount() - start, 160000u) << "the warm-up ends at its deadline";
}

// A lamp below 80 at its code is tried at full power: one that recovers goes
// back to its code for the quick warm-up; a weak one (below 120 even at 255)
// keeps 255 through the long warm-up and is good when that reaches 80.
TEST_F(CalSim, DimLampTriesFullPowerAndAWeakOneKeepsIt) {
  struct Case {
    double strength;
    BYTE answer;
    BYTE warmUpPwm;
    DWORD minMs, maxMs;
  } cases[] = {
      {0.3, 1, 72, 30000, 32000},     // bright at 255, dim again at 72: quick deadline
      {0.15, 0, 255, 2000, 150000},   // weak, but above 80 at 255: settles
      {0.1, 1, 255, 150000, 160000},  // weak and below 80: long deadline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strength);
    TearDown();
    SetUp();
    zksim::genesys::Faults f;
    f.lampStrength = c.strength;
    dev->setFaults(f);
    Open();
    cal->TurnOnLamp();
    zk::clock::advance(60'000'000);  // warm: only the strength keeps it dim
    ASSERT_EQ(cal->m_byLampPWM[0], 72);
    ops->pwmAtScan.clear();
    const DWORD start = GetTickCount();
    EXPECT_EQ(cal->CheckLampStatus(), c.answer);
    const DWORD spent = GetTickCount() - start;
    EXPECT_GE(spent, c.minMs);
    EXPECT_LE(spent, c.maxMs);
    EXPECT_EQ(cal->m_dwInternalError, c.answer ? kErrLampAbnormal : 0u);
    // First sample at the code, the second at 255, the warm-up's at its code.
    ASSERT_GE(ops->pwmAtScan.size(), 12u);
    EXPECT_EQ(ops->pwmAtScan[0], 72);
    EXPECT_EQ(ops->pwmAtScan[1], 255);
    for (size_t i = 2; i < ops->pwmAtScan.size(); ++i) EXPECT_EQ(ops->pwmAtScan[i], c.warmUpPwm) << i;
    // Afterwards the lamp is back at its code, and the reference follows the
    // warm-up's last mean, taken at the warm-up's code.
    EXPECT_EQ(ops->pwm, 72);
    EXPECT_EQ(dev->reg(0x29), 72);
    WORD refWord = 0;
    std::memcpy(&refWord, ops->DataRecord() + kRecLampStable, 2);
    const double ref = refWord / 100.0;
    if (!c.answer) {
      EXPECT_GE(ref, 80.0);
    }
    EXPECT_LT(ref, c.answer ? 80.0 : 120.0);
  }
}

TEST_F(CalSim, NeverSettlingLampEndsAtTheQuickDeadline) {
  zksim::genesys::Faults f;
  f.lampNeverSettles = true;
  dev->setFaults(f);
  Open();
  cal->TurnOnLamp();
  const DWORD start = GetTickCount();
  EXPECT_EQ(cal->CheckLampStatus(), 0) << "bright enough, only unsettled";
  const DWORD spent = GetTickCount() - start;
  // Its swing may pass for settled between two passes now and then; the
  // deadline bounds the wait in any case.
  EXPECT_GE(spent, 2000u);
  EXPECT_LE(spent, 32000u);
}

TEST_F(CalSim, FlatDarkResponseKeepsTheFirstStep) {
  zksim::genesys::Faults f;
  f.flatDarkResponse = true;
  dev->setFaults(f);
  Open();
  cal->TurnOnLamp();
  Colour600();
  cal->DecideDarkOffset(0);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(cal->m_nAspOffset[c], -10) << c;
  EXPECT_TRUE(dev->lampOn(0));
}

TEST_F(CalSim, MissingOrWeakMarkStoresNothing) {
  struct {
    bool absent;
    double rise;
  } cases[] = {{true, 1.0}, {false, 0.1}};
  for (auto c : cases) {
    TearDown();
    SetUp();
    zksim::genesys::Faults f;
    f.markAbsent = c.absent;
    f.markRise = c.rise;
    dev->setFaults(f);
    Open();
    cal->TurnOnLamp();
    cal->m_wTemplateLine = 77;
    cal->DetectReferenceMark();
    EXPECT_EQ(cal->m_wFlatbedOrigin[0], 803) << c.absent;
    EXPECT_EQ(cal->m_wFlatbedOrigin[1], 992) << c.absent;
    EXPECT_EQ(cal->m_wTemplateLine, 77) << c.absent;
    EXPECT_FLOAT_EQ(cal->m_fFlatbedMargin, 0.24f);
  }
}

TEST_F(CalSim, LightBoxBoundsFromTheAdapter) {
  zksim::genesys::Config config;
  config.adapterPresent = true;
  dev->setConfig(config);
  Open();
  cal->m_bXpa = 1;
  cal->TurnOnLamp();
  cal->DetectLightBoxBound();
  // The scene's box: lit right of optical pixel 8,000 and from step 5,300;
  // 3 mm and 26 mm beyond its corner the transparency origin, 5 mm below
  // its top edge the light-box line.
  EXPECT_NEAR(cal->m_wXpaOrigin[0], 8000 + 283, 16);
  EXPECT_NEAR(cal->m_wXpaOrigin[1], 5300 + 2457, 16);
  EXPECT_NEAR(cal->m_wLightBoxLine, 5300 + 472, 16);
  EXPECT_EQ(cal->m_byAspGain[1], cDefaultGainCode[3][0][1]) << "green gain restored";
  EXPECT_EQ(dev->afe(0x29), cal->m_byAspGain[1]);
}

TEST_F(CalSim, LightBoxCheck) {
  for (bool dark : {false, true}) {
    TearDown();
    SetUp();
    zksim::genesys::Config config;
    config.adapterPresent = true;
    dev->setConfig(config);
    zksim::genesys::Faults f;
    f.lightBoxDark = dark;
    dev->setFaults(f);
    Open();
    cal->m_bXpa = 1;
    // The simulated light box lies right of optical pixel 8,000; lumped scans
    // program their margins in lumped pixels and see the scene there, so the
    // check runs unlumped.
    cal->m_wResX = 2400;
    cal->DecideTimingMode();
    cal->TurnOnLamp();
    // The transparency origin as the configuration places it.
    cal->m_wXpaOrigin[0] = 803 + 8315;
    cal->m_wXpaOrigin[1] = 992 + 6803;
    EXPECT_TRUE(dev->lampOn(1));
    EXPECT_FALSE(dev->lampOn(0));
    EXPECT_EQ(cal->CheckLightBoxObject(), dark ? 1 : 0) << dark;
    EXPECT_EQ(dev->carriagePosition(), 6188);
  }
}

}  // namespace
}  // namespace morx::test

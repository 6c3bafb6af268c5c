// Lamps, timer, PWM, fixed duty, gain mode, PGA and CCD detection of the
// scanner core on the simulated RTS8822.
#include "FitFixture.h"

using namespace velktest;
using velkdriver::u8;
using velkdriver::u16;

namespace {

// Opens the scanner before each test; if that fails, the fatal assertion in SetUp keeps the test
// body from running. The tests put the chip in a known state through sim, call the core through
// fit, and compare the chip's registers with the core's own copy in regImage, since a later write
// built from a stale copy would undo a change.
class VelkLamp : public FitFixture {
 protected:
  void SetUp() override {
    FitFixture::SetUp();
    ASSERT_EQ(openFit(), 0u);
  }
  // Lights a lamp directly in the chip: 0 none, 1 flatbed, 2 transparency.
  void light(int which) {
    sim->setReg(0xE955, which == 2 ? 0x10 : 0x00);
    sim->setReg(0xE946, which ? 0x40 : 0x00);
  }
};

TEST_F(VelkLamp, LampCodesSwitchTheLampsAndMarkAWarmupOnlyForADarkLamp) {
  struct Case {
    int before;  // 0 none, 1 flatbed, 2 transparency lit
    u8 code;
    bool flatbed, transparency;  // lit afterwards
    int needOverDrive;
    u8 selected;
  };
  // Codes 5 and 2 light the flatbed and the transparency lamp, with a warm-up only if that lamp
  // was dark. Codes 4 and 0 light nothing new: 4 keeps a lit transparency lamp and puts out the
  // flatbed, while 0 keeps a lit flatbed and puts out the transparency lamp.
  const Case cases[] = {
      {0, 5, true, false, 1, 0}, {1, 5, true, false, 0, 0}, {0, 2, false, true, 1, 1},
      {2, 2, false, true, 0, 1}, {2, 4, false, true, 0, 1}, {1, 4, false, false, 0, 0},
      {1, 0, true, false, 0, 0}, {2, 0, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    light(c.before);
    // Clearing byte 121 to 0xFF for each case means that a 0x5A found there afterwards was written
    // by this call.
    sim->setNvram(std::vector<uint8_t>(128, 0xFF));
    EXPECT_EQ(fit->ZK_SetLamp(c.code), 1u) << "code " << int(c.code) << " from " << c.before;
    EXPECT_EQ(sim->lampOn(0), c.flatbed) << "code " << int(c.code) << " from " << c.before;
    EXPECT_EQ(sim->lampOn(1), c.transparency) << "code " << int(c.code) << " from " << c.before;
    EXPECT_EQ(fit->NeedOverDrive, c.needOverDrive) << "code " << int(c.code) << " from " << c.before;
    EXPECT_EQ(nv()[121], c.needOverDrive ? 0x5A : 0xFF) << "code " << int(c.code) << " from " << c.before;
    EXPECT_EQ(fit->TALampSelected, c.selected);
    velkdriver::_LAMPSTATUS s{};
    ASSERT_EQ(fit->CheckLampStatus(&s), 0u);
    EXPECT_EQ(s.flatbed, c.flatbed ? 1 : 0);
    EXPECT_EQ(s.transparency, c.transparency ? 1 : 0);
  }
}

TEST_F(VelkLamp, BothArgumentsOnLightTheTransparencyLampAndTheImageFollows) {
  ASSERT_EQ(fit->SetLampStatus(1, 1), 1);
  EXPECT_TRUE(sim->lampOn(1));
  EXPECT_FALSE(sim->lampOn(0));
  EXPECT_EQ(fit->regImage.at(0xE946) & 0x40, 0x40);
  EXPECT_EQ(fit->regImage.at(0xE955) & 0x10, 0x10);
  // Switching off clears just the on bit. Code that wants to know whether the transparency lamp is
  // lit must therefore look at 0xE946 as well as the selector.
  ASSERT_EQ(fit->SetLampStatus(0, 0), 1);
  EXPECT_FALSE(sim->lampOn(1));
  EXPECT_EQ(sim->reg(0xE955) & 0x10, 0x10) << "the selector keeps its value when the lamp goes off";
}

TEST_F(VelkLamp, LampStatusFailsWhenTheRegistersCannotBeRead) {
  fit->chip.CdUSBCloseDriver();
  // The success values differ between these calls: SetLampStatus and ZK_SetLamp answer 1,
  // CheckLampStatus answers 0. Checking them all the same way would turn a failure into a success.
  EXPECT_EQ(fit->SetLampStatus(1, 0), 0);
  velkdriver::_LAMPSTATUS s{};
  EXPECT_NE(fit->CheckLampStatus(&s), 0u);
  EXPECT_NE(fit->ZK_SetLamp(5), 1u);
}

// Makes the chip refuse writes to the register that holds the lamp's on bit, so the lamp stays
// dark and the core has to notice.
class VelkLampStalled : public VelkLamp {
 protected:
  int blockedRegister() const override { return 0xE946; }
};

TEST_F(VelkLampStalled, LampSwitchReportsAWriteTheChipRefused) {
  EXPECT_EQ(fit->SetLampStatus(1, 0), 0);
  EXPECT_FALSE(sim->lampOn(0));
  // A failed transfer leaves the channel in error until the next open. Without this reopen, the
  // next call would fail for the old error and not for the refused write; the same goes for the
  // reopen after blocking is lifted.
  ASSERT_EQ(openFit(), 0u);
  EXPECT_EQ(fit->ZK_SetLamp(5), 0u);
  shim->blocking = false;
  ASSERT_EQ(openFit(), 0u);
  EXPECT_EQ(fit->ZK_SetLamp(5), 1u);
  EXPECT_TRUE(sim->lampOn(0));
}

TEST_F(VelkLamp, LampTimerCountsUnitsOf22Point37SecondsAndClampsAt255) {
  struct Case {
    u8 minutes;
    uint8_t enable, count;
  };
  // The division is cut, not rounded: 13 minutes are 780 s / 22.37 = 34.9, stored as 34, and 96
  // minutes would be 257, held at 255. The row for 0 must stay last but after a clamped one,
  // because it expects the 255 left by its predecessor.
  const Case cases[] = {{15, 0x10, 40}, {13, 0x10, 34}, {95, 0x10, 254}, {96, 0x10, 255}, {255, 0x10, 255}, {0, 0, 255}};
  for (const Case& c : cases) {
    ASSERT_EQ(fit->SetLampTimer(c.minutes), 1) << int(c.minutes);
    EXPECT_EQ(sim->reg(0xE946) & 0x10, c.enable) << int(c.minutes);
    EXPECT_EQ(sim->reg(0xE947), c.count) << int(c.minutes) << " (0 keeps the count)";
    EXPECT_EQ(fit->regImage.at(0xE947), c.count);
  }
}

TEST_F(VelkLamp, PwmModeAndDutySitInTheirBitsForBothDutyModes) {
  struct Case {
    u8 level, duty;
    uint8_t e948, e9e0;  // after mode on and the duty
  };
  // With level 0 the 0x40 seeded in 0xE9E0 is cleared and bit 6 of 0xE948 is set. With level 1,
  // 0xE9E0 ends at 0xC0 for both duties, and 0xE948 ends at 0x65 for duty 0xE5 but at 0x25 for
  // duty 0x25.
  const Case cases[] = {{0, 0x25, 0x40 | 0x25, 0x00}, {1, 0xE5, 0x40 | 0x25, 0xC0}, {1, 0x25, 0x25, 0xC0} /* bit 6 keeps its value */};
  for (const Case& c : cases) {
    sim->setReg(0xE948, 0);
    sim->setReg(0xE9E0, 0x40);
    fit->PwmLampLevel = c.level;
    ASSERT_EQ(fit->SetPWMLampMode(1), 1);
    ASSERT_EQ(fit->SetPWMDuty(c.duty), 1);
    EXPECT_EQ(sim->reg(0xE948), c.e948) << int(c.level) << "/" << int(c.duty);
    EXPECT_EQ(sim->reg(0xE9E0), c.e9e0) << int(c.level) << "/" << int(c.duty);
    u8 cur = 0;
    ASSERT_EQ(fit->GetCurPwm(&cur), 1);
    // Only the low six bits are reported, so a duty of 0xE5 reads back as 0x25.
    EXPECT_EQ(cur, c.duty & 0x3F);
    // Switching the mode off clears the mode bits in both registers, whichever level switched it
    // on.
    ASSERT_EQ(fit->SetPWMLampMode(0), 1);
    EXPECT_EQ(sim->reg(0xE948) & 0x40, 0);
    EXPECT_EQ(sim->reg(0xE9E0) & 0x80, 0);
  }
}

TEST_F(VelkLamp, FixedPwmTakesTheDefaultsAndWritesNoDutyAlreadyInTheChip) {
  fit->GetDefFixedPwmFromIni();
  // CCDType is a global that other tests change, so it is fixed here before the defaults are
  // compared.
  velkdriver::CCDType = 0;
  EXPECT_EQ(fit->GetDefFixedPwm(1), 22);
  EXPECT_EQ(fit->GetDefFixedPwm(2), 18);
  EXPECT_EQ(fit->GetDefFixedPwm(3), 18);
  EXPECT_EQ(fit->GetDefFixedPwm(4), 0);
  ASSERT_EQ(fit->SetDefFixedPwm(1), 1);
  EXPECT_EQ(sim->reg(0xE948), 0x40 | 22);
  // Drops the writes of the first call, so the count below covers only the repeated one.
  sim->clearEvents();
  ASSERT_EQ(fit->SetDefFixedPwm(1), 1);
  // Counts one-byte writes to 0xE948 that carry duty 22 and equal the final register value, 0x40 |
  // 22 = 0x56. The mode write already matches because it keeps the duty bits, so a needless duty
  // write would raise the count to 2.
  size_t dutyWrites = 0;
  for (auto& e : sim->events(zksim::rts8822::EventKind::RegWrite))
    if (e.a == 0xE948 && e.b == 1 && !e.data.empty() && (e.data[0] & 0x3F) == 22 && e.data[0] == sim->reg(0xE948))
      ++dutyWrites;
  EXPECT_EQ(dutyWrites, 1u) << "only the mode write, not a second duty write";
  fit->GetOverDriveTimeFromIni();
  EXPECT_EQ(fit->OverDriveTime_FLB, 20000u);
  EXPECT_EQ(fit->OverDriveTime_TA, 35000u);
}

TEST_F(VelkLamp, GainModeFollowsSourceResolutionAndUsbSpeed) {
  struct Case {
    u16 dpi, source;
    u8 usb2, mode;
  };
  // Mode 1 appears only in rows without USB 2. There source 1 has it at 100 dpi but not at 200,
  // while source 3 still has it at 300, so the resolution limit depends on the source.
  const Case cases[] = {{1200, 1, 1, 0}, {600, 1, 1, 0} /* the profile's key is 0 */, {100, 1, 0, 1}, {200, 1, 0, 0}, {2400, 2, 1, 0},
                        {600, 2, 0, 0}, {300, 3, 0, 1}, {1200, 3, 1, 0}, {150, 1, 1, 0}};
  for (const Case& c : cases) {
    fit->usb2 = c.usb2;
    EXPECT_EQ(fit->GetGainMode(c.dpi, c.source), c.mode) << c.dpi << " dpi source " << c.source << " usb2 " << int(c.usb2);
  }
  EXPECT_EQ(fit->GetPAGValue(1, 0, 1, 1), 3);
  EXPECT_EQ(fit->GetPAGValue(3, 3, 0, 0), 3);
}

TEST_F(VelkLamp, CcdTypeComesFromTheGpioAndTheGpioIsRestored) {
  struct Case {
    uint8_t simType;  // 1 Sony, 0 Toshiba
    u8 out;
    velkdriver::u32 ccd;
  };
  // The simulator and the core number the two sensors the opposite way round: 1 in the simulator
  // is 0 in CCDType.
  for (const Case& c : {Case{1, 0, 0}, Case{0, 1, 1}}) {
    auto cfg = sim->config();
    cfg.ccdType = c.simType;
    sim->setConfig(cfg);
    // Detection uses these two registers for its own purpose. The odd starting values make a
    // missing restore visible.
    sim->setReg(0xE950, 0x12);
    sim->setReg(0xE957, 0x34);
    u8 type = 9;
    ASSERT_EQ(fit->Rq_GetCCDTypeFromGPIO(&type), 0u);
    EXPECT_EQ(type, c.out);
    EXPECT_EQ(velkdriver::CCDType, c.ccd);
    EXPECT_EQ(fit->toshibaCCD, c.ccd);
    EXPECT_EQ(fit->sonyCCD, 1 - c.ccd);
    EXPECT_EQ(sim->reg(0xE950), 0x12);
    EXPECT_EQ(sim->reg(0xE957), 0x34);
  }
  fit->chip.CdUSBCloseDriver();
  u8 type = 9;
  EXPECT_NE(fit->Rq_GetCCDTypeFromGPIO(&type), 0u);
  // The starting 9 is replaced even though the call fails: 2 stands for a sensor that could not be
  // determined.
  EXPECT_EQ(type, 2);
}

TEST_F(VelkLamp, AdapterModelIdAndButtonsAreRead) {
  EXPECT_EQ(fit->IsTMAAttached(), 0);
  auto cfg = sim->config();
  cfg.adapterAttached = true;
  cfg.modelId = 0x5C;
  sim->setConfig(cfg);
  EXPECT_EQ(fit->IsTMAAttached(), 1);
  u8 id = 0;
  EXPECT_EQ(fit->GetModelID(&id), 0u);
  EXPECT_EQ(id, 0x5C);
  sim->pressButton(2);
  u8 button = 0;
  EXPECT_EQ(fit->GetButtonStatus(&button), 0u);
  EXPECT_EQ(button, 2);
  // Reading the button consumes the press, so a caller gets it once and has to keep it.
  EXPECT_EQ(fit->GetButtonStatus(&button), 0u);
  EXPECT_EQ(button, 0);
}

}  // namespace

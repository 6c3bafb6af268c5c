// Scan sequencing on the simulated RTS8822: first connection, register
// defaults, the start's return codes, the reference bookkeeping, the stop
// and the park, on the optical model's platen.
#include "FitFixture.h"
#include "MacSupport.h"

using namespace velktest;
using namespace velkdriver;

namespace {

// Each test starts with an opened driver on the simulator, with initialisation data read from the
// INI by both fit and its chip. A test then calls link(), fills a request with host() and starts,
// stops or parks. Derived fixtures change one condition through config(), faults() or
// blockedRegister() and keep the rest. Results are read back from simulator registers, from NVRAM
// through nv() and from the fields of fit.
class VelkSequence : public FitFixture {
 protected:
  // The optical model, so the start's calibration has a platen to measure.
  zksim::rts8822::Config config() const override {
    zksim::rts8822::Config c;
    c.optical = true;
    return c;
  }
  void SetUp() override {
    FitFixture::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a driver
    // that did not open.
    ASSERT_EQ(openFit(), 0u);
    fit->GetInitializeDataFromINI();
    ASSERT_EQ(fit->chip.CdGetInitializeDataFromINI(&names.file), 0u);
    fit->PwmLampLevel = 0;
    // These two are not reached through fit, so they are zeroed here; the first-connection test
    // then sees FirstPowerOn go from 0 to 1.
    FirstPowerOn = 0;
    g_bInvokedByZK = 0;
  }
  // Writes the request straight into fit, with nothing sent to the chip. The whole structure is
  // cleared first, so a test that wants another field, such as a larger top, must set it after
  // this call. Source 1 is the flatbed and 2 the transparency adapter.
  void host(u16 dpi, u16 src = 1) {
    fit->source = src;
    _SCAN_IMAGE_INFO& i = fit->scanInfo;
    i = {};
    i.colorMode = 0;
    i.bitDepth = 8;
    i.channel = 1;
    i.xDpi = i.yDpi = dpi;
    i.left = 100;
    i.top = 100;
    i.width = 200;
    i.lines = 10;
  }
  u32 link() { return fit->IsScannerLinked(); }
};

// The registers are bit fields, so a default is compared under its mask and the other bits may
// hold anything. With mask 0xC0 and value 0xC0 the two top bits must be set and the lower six are
// ignored. A value with bits outside its mask could never match.
TEST_F(VelkSequence, RegisterInitialisationSetsTheListedDefaults) {
  ASSERT_EQ(fit->InitializeRegister(&fit->scanParam), 0u);
  EXPECT_EQ(shim->outside[0xF8FF] & 0x01, 0x01);
  const _RTS8822REGISTER& R = fit->regImage;
  struct Case {
    u16 reg;
    u8 mask, value;
  };
  const Case cases[] = {
      {0xE800, 0x0F, 0x05}, {0xE810, 0x1F, 0x00} /* the profile's CRVS */, {0xE811, 0x10, 0x10}, {0xE812, 0xC0, 0xC0},
      {0xE814, 0xE0, 0x00}, {0xE826, 0x7F, 0x50}, {0xE827, 0xC0, 0x00}, {0xE829, 0xFF, 0x24},
      {0xE82A, 0xFF, 0x10}, {0xE896, 0x3F, 0x17}, {0xE8DE, 0xFF, 0x00}, {0xE8DF, 0x0F, 0x00},
      {0xE904, 0xFF, 0xFF}, {0xE905, 0xFF, 0xB4}, {0xE924, 0xFF, 0x94}, {0xE950, 0xFF, 0xFF},
      {0xE951, 0xFF, 0x13}, {0xE956, 0xFF, 0xF0}, {0xE957, 0xFF, 0xFD}, {0xE985, 0xFF, 0x88},
      {0xE986, 0xFF, 0x88}, {0xE987, 0x0F, 0x08}, {0xE9D0, 0x30, 0x00}, {0xEE0A, 0x7F, 0x24},
  };
  for (const Case& c : cases)
    EXPECT_EQ(R.at(c.reg) & c.mask, c.value) << std::hex << "register 0x" << c.reg;
  EXPECT_EQ(shim->outside[0xFE3A] & 0x10, 0) << "spread spectrum off";
}

TEST_F(VelkSequence, FirstConnectionAfterPowerOnResetsTheCountsAndArmsTheLampTimer) {
  // The NVRAM is filled with 7, so the zeros expected below must have been written by the
  // connection and cannot be left-over content.
  sim->setNvram(std::vector<uint8_t>(128, 0x07));
  ASSERT_EQ(link(), 0u);
  EXPECT_EQ(fit->firstConnection, 1);
  EXPECT_EQ(FirstPowerOn, 1);
  const auto b = nv();
  EXPECT_EQ(b[119], 0) << "preview count";
  EXPECT_EQ(b[120], 0) << "auto-reference count";
  EXPECT_EQ(b[118], 0) << "preview words erased";
  // 22 x 4 is 0x58, and with the top bit the byte is 0xD8: the duty sits two bits up in NVRAM,
  // while register 0xE948 holds the same 22 unshifted in its low six bits.
  EXPECT_EQ(b[123], 0x80 | (22 * 4)) << "fixed flatbed duty in the PWM byte";
  EXPECT_EQ(sim->reg(0xE946) & 0x10, 0x10);
  EXPECT_EQ(sim->reg(0xE947), 34) << "13 minutes";
  EXPECT_EQ(fit->lastParkStatus, 13u) << "the carriage was home";
  EXPECT_EQ(sim->reg(0xE948) & 0x3F, 22);
  EXPECT_DOUBLE_EQ(fit->stable[1].Diff, 3.0);
  EXPECT_EQ(fit->stable[2].TotTime, 25000u);
}

// The open in SetUp is asserted with this register already blocked, so the failure has to come
// from the connection itself.
class VelkSequenceWarmResetFails : public VelkSequence {
 protected:
  int blockedRegister() const override { return 0xE800; }
};

TEST_F(VelkSequenceWarmResetFails, FirstConnectionCodesAFailedWarmResetWith0x50000) {
  const u32 st = link();
  // The upper 16 bits name the stage that failed and the lower 16 carry the cause. The cause is
  // only required to be non-zero, so the test does not depend on which transfer error comes back.
  EXPECT_EQ(st & 0xFFFF0000u, 0x50000u);
  EXPECT_NE(st & 0xFFFFu, 0u);
}

TEST_F(VelkSequence, StartScansTheFlatbedAndReturnsZero) {
  ASSERT_EQ(link(), 0u);
  host(300);
  ASSERT_EQ(fit->SetStartScan(), 0u);
  EXPECT_TRUE(sim->lampOn(0));
  EXPECT_TRUE(sim->running());
  // The connection armed this bit, so the start has to clear it, or the lamp could go out during a
  // scan.
  EXPECT_EQ(sim->reg(0xE946) & 0x10, 0) << "the lamp-off timer is off while scanning";
  EXPECT_EQ(FirstPowerOn, 0);
  EXPECT_EQ(nv()[120], 1) << "the search found the frame: count 1";
  // The park refuses with 14 and must leave the motor alone, which is why running() is checked
  // again afterwards.
  EXPECT_EQ(fit->ParkToHome(0, &fit->scanParam.ParkHomeMotorMove), 14u) << "a running scan is not parked";
  EXPECT_TRUE(sim->running());
  EXPECT_EQ(fit->calInfo.DarkShading[0], nullptr) << "the tables are freed once uploaded";
}

// Both starts return 2 but get there by different ways: the first with the count at 0 after the
// connection, the second with the reference search skipped.
TEST_F(VelkSequence, TransparencyStartWithoutTheAdapterFailsBeforeCalibrating) {
  ASSERT_EQ(link(), 0u);
  host(300, 2);
  EXPECT_EQ(fit->SetStartScan(), 2u);
  EXPECT_FALSE(sim->running());
  // Without the search (count 5) the dark adapter lamp is the first failure.
  sim->setNvram([&] { auto b = nv(); b[120] = 5; return b; }());
  EXPECT_EQ(fit->SetStartScan(), 2u);
}

// The count runs from 0 to 14 and wraps: 13 becomes 14, and 14 becomes 0. It advances whether the
// position came from NVRAM or from a search.
TEST_F(VelkSequence, ReferenceCountAdvancesOnlyAfterAFoundReference) {
  ASSERT_EQ(link(), 0u);
  host(300);
  struct Case {
    uint8_t count;
    bool stored;  // a valid position in NVRAM; without one the search finds the platen's frame
    uint8_t after;
  };
  for (const Case& c : {Case{13, true, 14}, Case{13, false, 14}, Case{14, true, 0}, Case{3, true, 4}}) {
    if (c.stored) ASSERT_EQ(fit->SetAutoRefToNvram(100, 200), 1);
    else ASSERT_EQ(fit->ErasePreviewOffsetGain() && fit->SetAutoRefToNvram(100, 200), 1);
    // The contents are read after the position has been stored, so writing them back keeps it.
    // Flipping byte 110 afterwards spoils the stored position and sends the start to the search.
    auto b = nv();
    b[120] = c.count;
    if (!c.stored) b[110] ^= 0xFF;
    sim->setNvram(b);
    ASSERT_EQ(fit->SetStartScan(), 0u) << int(c.count);
    EXPECT_EQ(nv()[120], c.after) << int(c.count) << (c.stored ? " stored" : " none");
    fit->SetStopScan();
    // With a wait of 1 the carriage is home before the next case begins; a carriage still under
    // way would disturb the next start.
    fit->ParkToHome(1, &fit->scanParam.ParkHomeMotorMove);  // the park operation after a stop
    ASSERT_TRUE(sim->atHome());
  }
}

// The same stored position is converted for several resolutions. At 300 dpi the pixel offset is
// 400 / 8 = 50 and the line offset 752 / 8 = 94 plus 3; at 100 dpi it is 31 plus 3, while 600 dpi
// takes 188 as it is. At 1200 dpi the result is 352, which is 24 less than 752 / 2 = 376. With CCD
// type 1 the pixel offset there falls from 200 to 137.
TEST_F(VelkSequence, StoredReferenceGivesTheWindowOffsets) {
  struct Case {
    u16 dpi;
    u32 ccd;
    u32 ser, ler;
  };
  // x = 100, y = 200 (600 dpi): LeftLeading 400, StartPos (200 - 12) x 4 = 752 below 1200 dpi.
  // 100 dpi without lumping counts 200 dpi pixels, kept even: 400 x 200 / 2400 = 33 becomes 32.
  const Case cases[] = {{300, 0, 50, 97}, {600, 0, 100, 188}, {1200, 0, 200, 352}, {1200, 1, 137, 352}, {100, 0, 32, 34}};
  ASSERT_EQ(fit->SetAutoRefToNvram(100, 200), 1);
  for (const Case& c : cases) {
    host(c.dpi);
    CCDType = c.ccd;
    ASSERT_EQ(fit->GetAutoRefValue(1, &fit->scanParam, &fit->regImage, &fit->scanInfo), 1);
    EXPECT_EQ(fit->refSER, c.ser) << c.dpi << " dpi ccd " << c.ccd;
    EXPECT_EQ(fit->refLER, c.ler) << c.dpi << " dpi ccd " << c.ccd;
  }
  // CCDType is not a field of fit, so the last case's value is put back before going on.
  CCDType = 0;
  // With y = 12 the margin uses up the whole distance, (12 - 12) x 4 = 0, and the call has to
  // answer 0 although a position is stored.
  ASSERT_EQ(fit->SetAutoRefToNvram(100, 12), 1);
  EXPECT_EQ(fit->GetAutoRefValue(1, &fit->scanParam, &fit->regImage, &fit->scanInfo), 0) << "y within the margin";
}

// The home sensor never reports, so a wait for home can end only by its time limit.
class VelkSequenceNoHome : public VelkSequence {
 protected:
  zksim::rts8822::Faults faults() const override {
    zksim::rts8822::Faults f;
    f.homeNeverSet = true;
    return f;
  }
};

TEST_F(VelkSequenceNoHome, StartGivesUpWaitingForHomeAfter15Seconds) {
  ASSERT_EQ(link(), 0u);
  // The carriage is put away from home, so the start has something to wait for.
  sim->setCarriagePosition(5000);
  host(300);
  const u32 start = GetTickCount();
  EXPECT_EQ(fit->SetStartScan(), 2u);
  const u32 spent = GetTickCount() - start;
  EXPECT_GE(spent, 15000u);
  // The upper bound shows that the start gives up after one 15 second wait and does not begin
  // another.
  EXPECT_LT(spent, 16000u);
}

TEST_F(VelkSequence, StopKeepsTheGammaTablesAndParks) {
  ASSERT_EQ(link(), 0u);
  host(300);
  // The flag is set by hand, so the test shows that the stop leaves it alone without needing a
  // gamma upload.
  fit->gammaInUse = 1;
  ASSERT_EQ(fit->SetStartScan(), 0u);
  // Lines are still outstanding, so this is a stop in the middle of a scan.
  fit->remainingLines = 5;
  EXPECT_EQ(fit->SetStopScan(), 0u);
  EXPECT_EQ(fit->gammaInUse, 1) << "gamma lives until close";
  // The test calls no park of its own; the stop starts the move, and this waits for it to end
  // before the position is checked.
  fit->chip.CdWaitScanEnd(15000);
  EXPECT_TRUE(sim->atHome());
}

class VelkSequenceShadingDiffers : public VelkSequence {
 protected:
  zksim::rts8822::Faults faults() const override {
    zksim::rts8822::Faults f;
    // The test counts on no read-back matching for as long as the start keeps trying, so a retry
    // cannot rescue it.
    f.shadingReadBackDiffers = -1;
    return f;
  }
};

TEST_F(VelkSequenceShadingDiffers, StartFailsWhenTheShadingNeverReadsBackRight) {
  ASSERT_EQ(link(), 0u);
  host(300);
  EXPECT_EQ(fit->SetStartScan(), 2u) << "tables known to be wrong are not scanned with";
  EXPECT_FALSE(sim->running());
  // The failing path has to release the tables just as the successful start does, or a later start
  // would leave them behind.
  EXPECT_EQ(fit->calInfo.DarkShading[0], nullptr) << "freed on the failure";
}

class VelkSequenceAdapter : public VelkSequence {
 protected:
  zksim::rts8822::Config config() const override {
    zksim::rts8822::Config c = VelkSequence::config();  // the optical model: the passes measure the adapter
    c.adapterAttached = true;
    return c;
  }
};

// At 300 dpi the strip distance is 1392 / 8 = 174 lines with nothing taken off. At 1200 dpi it is
// 1392 / 2 = 696, less 48, which gives 648.
TEST_F(VelkSequenceAdapter, TransparencyStartPlacesTheWindowBehindTheStrip) {
  ASSERT_EQ(link(), 0u);
  EXPECT_EQ(fit->adapterAttached, 1);
  auto b = nv();
  b[120] = 5;  // no reference search
  sim->setNvram(b);
  struct Case {
    u16 dpi;
    u32 ler;  // TA_StripToScan 1392 over 2400 / dpi, less the 1200 and 2400 dpi margins
  };
  for (const Case& c : {Case{1200, 648}, Case{300, 174}}) {
    host(c.dpi, 2);
    ASSERT_EQ(fit->SetStartScan(), 0u) << c.dpi;
    EXPECT_EQ(fit->refLER, c.ler) << c.dpi;
    // Lamp 1 is the adapter's; the flatbed start checks lamp 0.
    EXPECT_TRUE(sim->lampOn(1));
    fit->SetStopScan();
    fit->ParkToHome(1, &fit->scanParam.ParkHomeMotorMove);
  }
}

class VelkSequenceSlowMotor : public VelkSequence {
 protected:
  zksim::rts8822::Config config() const override {
    zksim::rts8822::Config c = VelkSequence::config();
    c.stepMicros = 2000;  // a feed of 20,000 steps takes 40 s
    return c;
  }
};

TEST_F(VelkSequenceSlowMotor, StartGoesOnAfterAWaitForTheChipThatRanOutOfTime) {
  ASSERT_EQ(link(), 0u);
  auto b = nv();
  b[120] = 5;  // no reference search
  sim->setNvram(b);
  host(1200);
  fit->scanInfo.top = 10000 + 120;  // the feed ahead: 10,000 lines, 20,000 steps
  const u32 start = GetTickCount();
  EXPECT_EQ(fit->SetStartScan(), 0u);
  // 30 seconds of waiting is still less than the 40 the feed needs, so the start goes on without
  // an error although its waits expired.
  EXPECT_GE(GetTickCount() - start, 30000u) << "the feed's wait and the wait before the start both ran out";
  EXPECT_TRUE(sim->running());
}

TEST_F(VelkSequence, ParkReportsMovingHomeOrTheWaitedEnd) {
  ASSERT_EQ(link(), 0u);
  u16* park = &fit->scanParam.ParkHomeMotorMove;
  EXPECT_EQ(fit->ParkToHome(0, park), 13u) << "already home";
  struct Case {
    u8 wait;
    u32 result;
    bool homeAfter;
  };
  // The move itself waits up to 10 s for the chip: a short park is over by then.
  for (const Case& c : {Case{0, 13, true}, Case{1, 13, true}, Case{2, 13, true}}) {
    // The previous case left the carriage home, so it is moved away again; otherwise the park
    // would answer at once.
    sim->setCarriagePosition(6000);
    EXPECT_EQ(fit->ParkToHome(c.wait, park), c.result) << "wait " << int(c.wait);
    EXPECT_EQ(sim->atHome(), c.homeAfter) << "wait " << int(c.wait);
  }
}

// Register 0xE810 is refused only while shim->blocking is set, so a test can choose the moment at
// which it starts to fail.
class VelkSequencePowerSaveRefused : public VelkSequence {
 protected:
  int blockedRegister() const override { return 0xE810; }
};

TEST_F(VelkSequencePowerSaveRefused, StopThatCannotRestorePowerSavingAnswers0x40079AndStartCodes0x50000) {
  shim->blocking = false;
  ASSERT_EQ(link(), 0u);
  shim->blocking = true;
  // The stop has a stage code of its own, 4 in the upper half, with the cause 0x79 below it.
  EXPECT_EQ(fit->SetStopScan(), 0x40079u);
  ASSERT_EQ(openFit(), 0u);
  host(300);
  // Blocking stays on through the second open, so the start meets the same refusal and reports it
  // under its own stage, 5.
  EXPECT_EQ(fit->SetStartScan() & 0xFFFF0000u, 0x50000u);
}

TEST_F(VelkSequenceSlowMotor, ParkStillMovingAfterTheMoveWaitAnswers12) {
  ASSERT_EQ(link(), 0u);
  sim->setCarriagePosition(20000);
  // 20,000 steps at 2 ms take 40 seconds, well past the 10 second wait of the move, so the answer
  // is 12 and the motor keeps running.
  EXPECT_EQ(fit->ParkToHome(0, &fit->scanParam.ParkHomeMotorMove), 12u);
  EXPECT_FALSE(sim->atHome());
  EXPECT_EQ(fit->ParkToHome(0, &fit->scanParam.ParkHomeMotorMove), 14u) << "a running move is not parked again";
}

// At 300 dpi the pixel count equals the width, and at 100 dpi it is doubled. The shared tables
// serve up to 2020 pixels at 300 dpi, but at 100 dpi only up to width 1000: width 1001 needs 2002
// and gets its own tables. Without the preview flag the tables are separate even for a small
// window.
TEST(VelkShadingTables, PreviewTablesServeOnlyWindowsThatFitThem) {
  CFitApi fit;
  struct Case {
    u16 dpi;
    u32 width;
    u8 preview;
    bool shared;  // the preview tables of CFitApi
    u32 pixels;
  };
  const Case cases[] = {{300, 1000, 1, true, 1000}, {300, 2020, 1, true, 2020}, {300, 2021, 1, false, 2021},
                        {100, 1000, 1, true, 2000}, {100, 1001, 1, false, 2002}, {100, 1000, 0, false, 2000}, {300, 500, 0, false, 500}};
  for (const Case& c : cases) {
    fit.scanInfo.xDpi = c.dpi;
    fit.scanInfo.width = c.width;
    _CAL_INFO cal{};
    ASSERT_EQ(fit.InitShadingTable(&cal, c.preview), 1);
    EXPECT_EQ(cal.pixels, c.pixels);
    EXPECT_EQ(cal.DarkShading[0] == fit.previewDark[0], c.shared) << c.width << " at " << c.dpi;
    // Looking at the last element shows that the fill reaches the full pixel count.
    EXPECT_EQ(cal.WhiteShading[2][c.pixels - 1], 0x4000);
    EXPECT_EQ(cal.DarkShading[1][c.pixels - 1], 0);
    // Freeing has to clear the caller's pointer in both cases but must not release the preview
    // tables, which later previews use again.
    fit.FreeCalBuffer(&cal);
    EXPECT_EQ(cal.DarkShading[0], nullptr);
    EXPECT_NE(fit.previewDark[0], nullptr) << "the preview tables stay";
  }
}

}  // namespace

// Motor tables through the simulator's RAM spy, the motor registers of a
// scan, free moves and the wait for the end of a run.
#include <cstring>

#include "ChipFixture.h"
#include "FitApi.h"

using namespace velkdriver;
using velktest::ChipFixture;

namespace {

// A motor-curve record built from literal curves.
struct Curves {
  // The step records point into the inner vectors and p points into accSteps and decSteps, so the
  // object must outlive each use of p. A copy would still point into the object it was copied
  // from.
  std::vector<std::vector<u32>> acc, dec;
  std::vector<MotorCurveSteps> accSteps, decSteps;
  _MOTOR_PARAM p{};
  Curves(std::vector<std::vector<u32>> a, std::vector<std::vector<u32>> d) : acc(std::move(a)), dec(std::move(d)) {
    for (auto& c : acc) accSteps.push_back({0, u16(c.size()), c.data()});
    for (auto& c : dec) decSteps.push_back({0, u16(c.size()), c.data()});
    // Taken after both loops, because push_back can reallocate the record arrays and leave an
    // earlier pointer dangling.
    p.AccCurves = accSteps.data();
    p.DecCurves = decSteps.data();
    p.AccCurveCount = u8(acc.size());
    p.DecCurveCount = u8(dec.size());
  }
};

// Stores the low 24 bits with the lowest byte first: 1000 is 0x0003E8, so reg gets 0xE8, reg + 1
// gets 0x03 and reg + 2 gets 0x00.
void put24(_RTS8822REGISTER& r, u16 reg, u32 v) {
  for (int i = 0; i < 3; ++i) r.at(u16(reg + i)) = u8(v >> (8 * i));
}

// Works on a host image that reaches the chip when a test writes it, with the default manual clock
// of ChipFixture.
class VelkMotor : public ChipFixture {
 protected:
  void SetUp() override {
    ChipFixture::SetUp();
    ASSERT_EQ(open(), 0u);
    image = zeroImage();
    put24(*image, 0xE8E1, 1000);  // scan speed v
    put24(*image, 0xE830, 99);    // line period + 1 = 100
    // Holds the divisor less one, as the line period does, so 3 stands for 4.
    image->at(0xE8E0) = 3;
  }
  // Builds and uploads, then lets the spy decode what the chip holds.
  std::array<zksim::rts8822::MotorTable, 8> build(_MOTOR_PARAM& p) {
    chip->CdMotorSetAcceleration(image.get(), &p);
    // Covers 0xE8E1 to 0xE903. The pointers and speeds are set in the host image, so without this
    // write the spy would decode with those the chip held before.
    EXPECT_EQ(chip->CdRegWrite(image.get(), 0xE8E1, 0x23), 0u);  // pointers and speeds
    return sim->motorTables();
  }
  std::unique_ptr<_RTS8822REGISTER> image;
};

// The scan speed v is 1000 and table lengths are padded to multiples of the line period, 100.
// Curve values are periods, so a larger number is a slower step, and values at or below v are left
// out of the tables.
TEST_F(VelkMotor, TheScanTablesFollowTheCurvesAroundTheScanSpeed) {
  const std::vector<u32> acc = {3000, 2000, 1500, 900, 800};
  struct Case {
    const char* what;
    std::vector<u32> acc, dec;
    u16 backStep;
    std::vector<u32> table1, table2;
  } cases[] = {
      // S = 3001 + 2001 + 1501 + 1001 = 7504, padded to 7600: g0 = 3000 + 96 - 13.
      {"back step 0: v, the kept values, g0", acc, {2500, 1800, 900, 700}, 0, {3083, 2000, 1500, 1000},
       {1000, 2500, 1800, 3083}},
      // x = ((20 - 4 - 2) mod 65536) mod 4 = 2 entries of e - 1, e = v + 1 (the last value is below v).
      {"a back step leaves a remainder", acc, {2500, 1800, 900, 700}, 20, {3083, 2000, 1500, 1000},
       {1000, 2500, 1800, 1000, 1000, 1001}},
      // First value not above v: g0 = 900 + (2002 + 1001 -> 3100) - 13.
      {"first value at or below the speed", {900, 800}, {900, 800}, 0, {984, 1000}, {1000, 984}},
      // All above: Count + 1 entries; S = 1201 + 1101 + 1001 = 3303 -> 3400: g0 = 1200 + 97 - 13.
      {"all values above the speed", {1200, 1100}, {1200, 1100}, 0, {1284, 1100, 1000}, {1000, 1200, 1284}},
  };
  for (const Case& c : cases) {
    Curves curves({c.acc}, {c.dec});
    curves.p.MotorBackStep = c.backStep;
    // Clears what the previous case uploaded, so that entries of a longer table cannot pass for
    // part of a shorter one.
    sim->setRam(0, std::vector<uint8_t>(256, 0));
    auto t = build(curves.p);
    EXPECT_EQ(t[1].entries, c.table1) << c.what;
    EXPECT_EQ(t[2].entries, c.table2) << c.what;
    // The counts include the added entries: the back step of 20 makes the deceleration six steps
    // long instead of four.
    EXPECT_EQ(chip->scanAccSteps, c.table1.size()) << c.what;
    EXPECT_EQ(chip->scanDecSteps, c.table2.size()) << c.what;
    // The speed is the curve's own last value even when the table dropped it: the first case gives
    // 700 although no entry is below 1000.
    EXPECT_EQ(t[2].speed, c.dec.back()) << c.what;
  }
}

// Sharing goes by curve index within one direction. Acceleration and deceleration indexes count
// separately, so AccSmearing 1 and DecSmearing 1 name different curves.
TEST_F(VelkMotor, LaterTablesShareAnEarlierTableOnTheSameCurve) {
  Curves curves({{3000, 2000}, {5000, 4000, 3000}}, {{2500, 1800}, {4500, 3500, 2500}, {6000, 5000}});
  auto& p = curves.p;
  p.AccNormalScan = 0;
  p.AccSmearing = 1;
  p.AccParkHome = 1;    // shares table 3
  p.DecScanBufferFull = 0;
  p.DecSmearing = 1;
  p.DecNormalScan = 0;  // shares table 2
  p.DecParkHome = 2;
  auto t = build(p);
  EXPECT_EQ(t[6].pointer, t[3].pointer);
  EXPECT_EQ(t[6].speed, 3000u);
  EXPECT_EQ(t[5].pointer, t[2].pointer);
  // Unlike tables 1 and 2, these hold the curve values as given, with no scan speed inserted and
  // no padded first entry.
  EXPECT_EQ(t[3].entries, (std::vector<u32>{5000, 4000, 3000}));
  EXPECT_EQ(t[4].entries, (std::vector<u32>{4500, 3500, 2500}));
  EXPECT_EQ(t[7].entries, (std::vector<u32>{6000, 5000}));
  EXPECT_EQ(t[7].speed, 5000u);
  EXPECT_EQ(chip->smearAccSteps, 3);
  EXPECT_EQ(chip->smearDecSteps, 3);
}

TEST_F(VelkMotor, TheShippedCurveTextsShareOnlyWhereTheyShould) {
  velktest::ProfileNames names("s_RtIniFile.ini");
  ASSERT_EQ(chip->CdGetInitializeDataFromINI(&names.file), 0u);
  for (u8 c = 0; c < 8; ++c) {
    ASSERT_EQ(chip->GetMotorParamFromINIEx(c), 0u);
    auto t = build(chip->pMotorCurves[c]);
    EXPECT_NE(t[3].pointer, t[1].pointer) << "curve " << c + 1;
    EXPECT_NE(t[4].pointer, t[2].pointer) << "curve " << c + 1;
    // c counts from 0 and the messages from 1, so these are curves 5, 7 and 8. Comparing the
    // equality with a bool also fails when a curve shares where it should not.
    const bool parkShares = c == 4 || c == 6 || c == 7;
    EXPECT_EQ(t[6].pointer == t[3].pointer, parkShares) << "curve " << c + 1;
    EXPECT_EQ(t[5].pointer == t[2].pointer, c == 7) << "curve " << c + 1;
  }
}

// The scan motor set-up, on the profile's first colour mode (2400 dpi).
class VelkMotorControl : public VelkMotor {
 protected:
  void SetUp() override {
    VelkMotor::SetUp();
    ASSERT_EQ(chip->CdGetInitializeDataFromINI(&names.file), 0u);
  }
  // Its file member holds raw pointers into its own strings, so it is a member that lives through
  // the whole test and is not a temporary.
  velktest::ProfileNames names{"s_RtIniFile.ini"};
};

TEST_F(VelkMotorControl, TheLinePeriodGrowsByItsRemainderAndTheStartMovesBackByTheAcceleration) {
  _SCAN_IMAGE_INFO info{};
  info.xDpi = info.yDpi = 300;
  info.top = 500;
  put24(*image, 0xE830, 5499);
  const u8 slot = chip->GetResolutionIndex(0, 300);
  // 255 means that no mode matches, and it must be ruled out before slot indexes scanModes.
  ASSERT_NE(slot, 255);
  const _SCAN_MODE m = chip->scanModes[slot];
  const u16 r = chip->CdMotorSetControl(image.get(), &info, 0);
  const u32 t = 1u << m.ScanMotorStepType;
  // For example, step type 1 with DummyLine 1 gives 2 * 2400 / 300 = 16.
  const u32 div = t * 2400 / (300 * m.DummyLine);  // E8E0 + 1
  EXPECT_EQ(image->at(0xE8E0), div - 1);
  // The remainder is added, which is not the same as rounding up to a multiple. With div 16, 5500
  // mod 16 is 12, so L is 5511 and the step period below is 5512 / 16 - 1 = 343 in integer
  // division.
  const u32 L = 5499 + (5499 + 1) % div;
  EXPECT_EQ(image->at(0xE830) | image->at(0xE831) << 8 | image->at(0xE832) << 16, L);
  EXPECT_EQ(image->at(0xE8E1) | image->at(0xE8E2) << 8 | image->at(0xE8E3) << 16, (L + 1) / div - 1);
  EXPECT_GT(r, 0);
  // r is the acceleration's length in motor steps. With r = 64, div 16 and DummyLine 1 the top
  // becomes 500 - 4 - 1 = 495.
  EXPECT_EQ(info.top, 500 - r / (div * m.DummyLine) - 1);
  // An acceleration at least as long as the distance to the top starts at
  // line 1; a shorter one moves the top back, to 0 from line 1.
  info.top = 0;
  // The image keeps the line period that the first call enlarged, so from here on the checks look
  // at info.top alone.
  chip->CdMotorSetControl(image.get(), &info, 0);
  EXPECT_EQ(info.top, 1u);
  info.top = 1;
  chip->CdMotorSetControl(image.get(), &info, 0);
  EXPECT_EQ(info.top, 0u);
}

// Requests below two steps are raised to 2. The count is then shifted left by the step type and
// cut to 16 bits: 9000 steps at type 3 are 72000, held as 6464, which runs as 808 whole steps.
TEST_F(VelkMotor, FreeMovesProgramTheirStepsAndStepPeriod) {
  struct Case {
    u8 stepType;
    u32 steps;
    u32 programmed;
  } cases[] = {{0, 0, 2}, {0, 1, 2}, {0, 700, 700}, {1, 700, 1400}, {3, 9000, (8 * 9000) & 0xFFFF}};
  for (const Case& c : cases) {
    _MOVE_MOTOR move{};
    move.SystemClock = 2;  // 18 MHz
    move.CTPC = 2000;
    move.ScanMotorStepType = c.stepType;
    move.MoveDirection = 8;
    move.MoveSteps = c.steps;
    sim->clearEvents();
    chip->CdMotorMove(image.get(), &move);
    auto run = sim->currentRun();
    EXPECT_TRUE(run.freeMove);
    EXPECT_EQ(sim->reg(0xE8D2) | sim->reg(0xE8D3) << 8, c.programmed) << c.steps;
    EXPECT_EQ(sim->reg(0xE8D0) | sim->reg(0xE8D1) << 8, c.programmed - 1) << c.steps;
    EXPECT_EQ(run.steps, c.programmed >> c.stepType) << c.steps;  // whole motor steps
    // The same period is expected in each case, so neither the step count nor the step type scales
    // it.
    EXPECT_EQ(sim->reg(0xE830) | sim->reg(0xE831) << 8 | sim->reg(0xE832) << 16, 750) << c.steps;
    EXPECT_EQ(sim->reg(0xE8E1) | sim->reg(0xE8E2) << 8 | sim->reg(0xE8E3) << 16, 750) << c.steps;
  }
  // The caller's image is not changed.
  EXPECT_EQ(image->at(0xE8B0), 0);
}

// The first four cases fail on the clock selector with a valid period; the last has a usable clock
// but a zero period.
TEST_F(VelkMotor, MovesWithoutAFrequencyOrLinePeriodAreRefusedBeforeAnythingRuns) {
  struct Case {
    u8 clock;
    u32 ctpc;
  } cases[] = {{6, 2000}, {7, 2000}, {14, 2000}, {15, 2000}, {2, 0}};
  for (const Case& c : cases) {
    _MOVE_MOTOR move{};
    move.SystemClock = c.clock;
    move.CTPC = c.ctpc;
    move.MoveSteps = 100;
    // Needed so that the RunStart count below belongs to this case.
    sim->clearEvents();
    EXPECT_EQ(chip->CdMotorMove(image.get(), &move), 124u);
    EXPECT_EQ(sim->count(zksim::rts8822::EventKind::RunStart), 0u);
  }
}

TEST_F(VelkMotor, WaitingForTheEndAnswersZeroWhenTheTimeRunsOut) {
  // A free move of 1,000 steps of 10 ms each.
  auto cfg = sim->config();
  cfg.stepMicros = 10'000;
  sim->setConfig(cfg);
  // Low bytes first, this is 999 and then 1000: the step count less one followed by the count, as
  // a free move programs them. At 10 ms a step the run takes 10 s, far longer than the 500 ms
  // wait.
  const uint8_t window[5] = {0xE7, 0x03, 0xE8, 0x03, 0x00};
  for (int i = 0; i < 5; ++i) sim->setReg(u16(0xE8D0 + i), window[i]);
  sim->setReg(0xE801, 0x10);
  sim->setReg(0xE8D6, 0x10);
  sim->setReg(0xE8D9, 0x80);
  ASSERT_EQ(chip->CdRegSetStartScan(), 0u);
  ASSERT_TRUE(sim->running());
  const uint64_t t0 = zk::clock::nowMicros();
  // Zero reports the timeout and does not mean that the motor stopped; the run is still going
  // afterwards.
  EXPECT_EQ(chip->CdWaitScanEnd(500), 0u);
  EXPECT_GE(zk::clock::nowMicros() - t0, 500'000u);
  EXPECT_TRUE(sim->running());
  auto f = sim->faults();
  // With control transfers failing the answer is nonzero, so a caller can tell a transfer error
  // from a timeout.
  f.failControl = -1;
  sim->setFaults(f);
  EXPECT_NE(chip->CdWaitScanEnd(500), 0u);
}

TEST_F(VelkMotor, TheMotorCurrentLevelGoesIntoItsTwoBitsAndOtherLevelsClearThem) {
  CFitApi fit;
  fit.chip.usbError = 0;  // the fixture's open holds the one channel
  struct Case {
    u8 level;
    u8 bits;
  } cases[] = {{1, 0x10}, {2, 0x20}, {3, 0x30}, {0, 0x00}, {4, 0x00}};
  for (const Case& c : cases) {
    // Starts with bits 4 and 5 clear and the other six set, so level 2 must read back as 0xEF,
    // which shows that the neighbouring bits survive.
    sim->setReg(0xE954, 0xCF);
    EXPECT_EQ(fit.SetMotorCurrent(image.get(), c.level), 0u);
    EXPECT_EQ(sim->reg(0xE954), 0xCF | c.bits) << int(c.level);
  }
}

// A null pointer is treated like number zero. The proof is that no run starts, since the calls'
// results are not examined.
TEST_F(VelkMotor, ACarriageMoveNumberZeroNamesNoRecordAndMovesNothing) {
  CFitApi fit;
  fit.chip.usbError = 0;
  u16 none = 0;
  sim->clearEvents();
  fit.MoveMotor(&none, 1, 100);
  fit.MoveMotor(nullptr, 1, 100);
  EXPECT_EQ(sim->count(zksim::rts8822::EventKind::RunStart), 0u);
}

// Pairs of resolutions sit on either side of each limit: 1200 dpi for the flatbed on USB 2, 600
// dpi for the flatbed on USB 1.1 and for source 2. From the limit up the level drops from 3 to 0,
// while source 4 keeps level 3 even at 2400 dpi. No device is opened, as the choice needs just
// these fields.
TEST(VelkMotorCurrent, DependsOnResolutionSpeedAndSource) {
  CFitApi fit;
  struct Case {
    u8 usb2;
    u16 source, dpi;
    u8 level;
  } cases[] = {{1, 1, 1199, 3}, {1, 1, 1200, 0}, {0, 1, 599, 3}, {0, 1, 600, 0},
               {1, 2, 599, 3},  {1, 2, 600, 0},  {1, 3, 600, 0}, {1, 4, 2400, 3}};
  for (const Case& c : cases) {
    fit.usb2 = c.usb2;
    fit.source = c.source;
    EXPECT_EQ(fit.GetMotorCurrent(c.dpi), c.level) << c.dpi;
  }
}

}  // namespace

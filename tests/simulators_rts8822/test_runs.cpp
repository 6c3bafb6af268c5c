// Runs: the run bit, warm reset, free moves with the home sensor, the
// carriage under a scan, run times on the clock.
#include "wire.h"

namespace simrts {
namespace {

// A free move of `steps` motor steps (step type 0) as the motor layer programs it.
void programMove(Wire& w, uint32_t steps, bool forward, bool stopAtHome) {
  // Both values go low byte first: 1200 steps give AF 04 for 1199 and B0 04 for 1200. The fifth
  // byte holds the bits from 16 up and stays 0, so steps must lie between 1 and 65535.
  ASSERT_TRUE(w.writeRegs(0xE8D0, {uint8_t(steps - 1), uint8_t((steps - 1) >> 8), uint8_t(steps),
                                   uint8_t(steps >> 8), 0}));
  ASSERT_TRUE(w.writeReg(0xE8D9, forward ? 0x80 : 0x00));
  ASSERT_TRUE(w.writeReg(0xE801, uint8_t(0x10 | (stopAtHome ? 0x04 : 0))));
}

TEST_F(SimTest, TheRunBitReadsOneUntilTheRunEndsAndZeroStopsIt) {
  ScanSetup s;
  program(*wire, s);
  ASSERT_TRUE(wire->setBits(0xE800, 0x80, 0x80));
  EXPECT_TRUE(dev->running());
  EXPECT_EQ(wire->reg(0xE800) & 0x80, 0x80);
  zk::clock::advance(dev->currentRun().durationMicros);
  EXPECT_EQ(wire->reg(0xE800) & 0x80, 0);
  auto ends = dev->events(EventKind::RunEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].text, "ended");

  struct Case {
    const char* how;
    uint8_t value;
  } stops[] = {{"stopped", 0x00}, {"warm reset", 0x40}};
  // Two ways to end a run early: writing 0 drops the run bit, and 0x40 is the warm reset. Each
  // must leave its own text in the last RunEnd event.
  for (const auto& c : stops) {
    ASSERT_TRUE(wire->writeReg(0xE800, 0x80));
    ASSERT_TRUE(dev->running());
    ASSERT_TRUE(wire->writeReg(0xE800, c.value));
    EXPECT_FALSE(dev->running()) << c.how;
    EXPECT_EQ(dev->events(EventKind::RunEnd).back().text, c.how);
    // Writing 0 after the warm reset must not count as another one, which the total of 1 below
    // confirms.
    ASSERT_TRUE(wire->writeReg(0xE800, 0x00));
  }
  EXPECT_EQ(dev->count(EventKind::WarmReset), 1u);
}

TEST_F(SimTest, FreeMovesCarryTheCarriageAndStopAtHome) {
  struct Case {
    const char* name;
    int32_t from;
    uint32_t steps;
    bool forward, stopAtHome, homeNeverSet;
    int32_t to;
    bool home;
  } cases[] = {
      {"forward from home", 0, 1200, true, false, false, 1200, false},
      {"back part of the way", 3000, 1000, false, false, false, 2000, false},
      {"back to the home sensor", 500, 4000, false, true, false, 0, true},
      {"forward to the end of travel", 28000, 4000, true, false, false, zksim::rts8822::kCarriageTravel, false},
      {"a home sensor that never reports", 500, 4000, false, true, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zksim::rts8822::Faults f;
    f.homeNeverSet = c.homeNeverSet;
    // The device is shared by the rows, so the faults are set afresh each time, or one row's fault
    // would leak into the next.
    dev->setFaults(f);
    dev->setCarriagePosition(c.from);
    programMove(*wire, c.steps, c.forward, c.stopAtHome);
    ASSERT_TRUE(wire->writeReg(0xE800, 0x80));
    EXPECT_TRUE(dev->currentRun().freeMove);
    EXPECT_EQ(dev->currentRun().totalBytes, 0u);  // a move sends no data
    // The time covers all the steps asked for, even where the carriage stops sooner; the extra
    // 1000 microseconds are slack.
    zk::clock::advance(uint64_t(c.steps) * dev->config().stepMicros + 1000);
    EXPECT_FALSE(dev->running());
    EXPECT_EQ(dev->carriagePosition(), c.to);
    EXPECT_EQ((wire->reg(0xE96F) & 0x40) != 0, c.home);
  }
}

TEST_F(SimTest, AMoveToHomeEndsWhenTheSensorIsReached) {
  dev->setCarriagePosition(100);
  programMove(*wire, 20000, false, true);
  ASSERT_TRUE(wire->writeReg(0xE800, 0x80));
  // The clock is manual, so the loop itself has to move it or the run would never end. The limit
  // of 200 steps is twice the way home, which leaves room for the 100 microsecond polls yet stays
  // far below the 20,000 steps programmed.
  const uint64_t start = zk::clock::nowMicros();
  while (dev->running()) zk::clock::advance(100);
  // 100 steps, not 20,000.
  EXPECT_LT(zk::clock::nowMicros() - start, 200u * dev->config().stepMicros);
  EXPECT_TRUE(dev->atHome());
}

TEST_F(SimTest, AScanAdvancesTheCarriageByItsLineWindowAndTakesItsTime) {
  ScanSetup s;
  s.lines = 95;
  s.delay = 5;          // 100 lines in the window
  s.stepDivider = 3;    // four steps a line: 600 lines per inch
  program(*wire, s);
  ASSERT_TRUE(wire->writeReg(0xE800, 0x80));
  // 2400 / (3 + 1) = 600 lines per inch.
  EXPECT_EQ(dev->currentRun().yDpi, 600u);
  EXPECT_EQ(dev->currentRun().durationMicros, 100u * dev->config().lineMicros);
  zk::clock::advance(dev->currentRun().durationMicros / 2);
  // Half of 100 lines at four steps each is 200 steps. The tolerance of 5 is little more than one
  // line.
  EXPECT_NEAR(dev->carriagePosition(), 200, 5);
  EXPECT_FALSE(dev->atHome());
  zk::clock::advance(dev->currentRun().durationMicros);
  EXPECT_EQ(dev->carriagePosition(), 400);
}

// 0xE801 bit 1 (set for scans on the step tables) has the chip bring the
// carriage back home when the scan ends; the driver then does not park.
TEST_F(SimTest, AScanWithTheReturnBitEndsWithTheCarriageHome) {
  const struct {
    uint8_t flags;
    int32_t end;
    bool home;
  } rows[] = {{0x00, 400, false}, {0x02, 0, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(int(r.flags));
    // The power cycle puts the carriage back at 0, so both rows measure from the same place.
    dev->powerCycle();
    ScanSetup s;
    s.lines = 95;
    s.delay = 5;
    s.stepDivider = 3;
    program(*wire, s);
    // This has to follow program(), which writes 0 to 0xE801 and would wipe the flag.
    ASSERT_TRUE(wire->writeReg(0xE801, r.flags));
    ASSERT_TRUE(wire->writeReg(0xE800, 0x80));
    zk::clock::advance(dev->currentRun().durationMicros / 2);
    EXPECT_NEAR(dev->carriagePosition(), 200, 5) << "the scan itself moves away from home";
    // With the half already passed this makes one and a half run times, well beyond the end of the
    // scan.
    zk::clock::advance(dev->currentRun().durationMicros);
    EXPECT_EQ(dev->carriagePosition(), r.end);
    EXPECT_EQ(dev->atHome(), r.home);
  }
}

TEST_F(SimTest, StateSurvivesUsbResetsUntilThePowerCycle) {
  dev->setCarriagePosition(777);
  ASSERT_TRUE(wire->writeReg(0xE830, 0x5A));
  // RAM is addressed here in units of 16 bytes, so unit 2 is byte 32, where ram(32, 1) looks
  // below.
  ASSERT_TRUE(wire->ramWrite(2, std::vector<uint8_t>(16, 0x33)));
  dev->resetDevice();
  EXPECT_EQ(dev->carriagePosition(), 777);
  EXPECT_EQ(wire->reg(0xE830), 0x5A);
  EXPECT_EQ(dev->ram(32, 1)[0], 0x33);
  dev->powerCycle();
  EXPECT_EQ(dev->carriagePosition(), 0);
  EXPECT_EQ(wire->reg(0xE830), 0);
  EXPECT_EQ(dev->ram(32, 1)[0], 0);
}

}  // namespace
}  // namespace simrts

// Motor and carriage: moves timed from the slope table in buffer memory,
// the home sensor, auto home after a scan, and the motor fault switches.
#include <cmath>

#include "wire.h"

namespace simtest {
namespace {

class SimGenesysMotor : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // 2400-dpi sensor (slopes at 0x2000..0x2080), 15 clocks per pixel at
    // 30 MHz: T = 0.5 µs.
    wire->writeRegs({0x05, 0x80, 0x06, 0xB0, 0x67, 0x40, 0x68, 0x40});
    wire->usbWrite(0x10, 0xA4);
  }
  void fastTable(const std::vector<uint16_t>& entries) {
    std::vector<uint8_t> bytes;
    for (uint16_t e : entries) {
      bytes.push_back(uint8_t(e));
      bytes.push_back(uint8_t(e >> 8));
    }
    ASSERT_TRUE(wire->writeBuffer(0x2080, bytes));
    uint8_t h = uint8_t((entries.size() + 1) / 2);
    wire->writeRegs({0x6A, h, 0x5F, h});
  }
  void run(uint8_t reg02, uint32_t feed) {
    wire->writeRegs({0x02, reg02, 0x3D, uint8_t(feed >> 16), 0x3E, uint8_t(feed >> 8), 0x3F, uint8_t(feed)});
    wire->writeReg(0x0F, 0xFF);
  }
  bool movingBit() { return wire->reg(0x41) & 0x01; }
  bool homeBit() { return wire->reg(0x41) & 0x08; }
};

TEST_F(SimGenesysMotor, ForwardMoveTakesMicrostepsTimesLastEntry) {
  fastTable({300, 200, 154, 154});
  run(0x18, 1000 - 8);  // power, fast table, forward; feed + both ramps = 1000 microsteps
  EXPECT_TRUE(movingBit());
  EXPECT_EQ(0x06, wire->reg(0x40) & 0x06);
  EXPECT_FALSE(homeBit());
  zk::clock::advance(40'000);
  int32_t mid = dev->carriagePosition();
  EXPECT_GT(mid, 200);
  EXPECT_LT(mid, 300);
  zk::clock::advance(40'000);  // 1000 × 154 × 0.5 µs = 77 ms in all
  EXPECT_FALSE(movingBit());
  EXPECT_EQ(500, dev->carriagePosition()) << "1000 microsteps of step type 2";
  auto runs = of(EventKind::MotorRun);
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ(0u, runs[0].a);
  EXPECT_EQ(500u, runs[0].b);
}

TEST_F(SimGenesysMotor, BackwardMoveStopsAtTheHomeSensor) {
  fastTable({300, 200, 154, 154});
  dev->setCarriagePosition(500);
  run(0x1C, 2 * 32000);
  zk::clock::advance(78'000);
  EXPECT_FALSE(movingBit());
  EXPECT_TRUE(homeBit());
  EXPECT_EQ(0, dev->carriagePosition());
}

TEST_F(SimGenesysMotor, ModelSlopeHomeSearchFromFarOutEndsWithinFiveSeconds) {
  // The last entry of the fast-move curve: 1 / 6465 pps / 2 / T.
  uint16_t last = uint16_t(1.0 / 6465.0 / 2.0 / 0.5e-6);
  fastTable({2000, 1000, 500, last});
  dev->setCarriagePosition(zksim::genesys::kCarriageTravel);
  run(0x1C, 2 * 32000);
  zk::clock::advance(5'000'000);
  EXPECT_TRUE(homeBit());
  EXPECT_FALSE(movingBit());
}

TEST_F(SimGenesysMotor, StepTimeMovesTakeAboutTheirStepTime) {
  // A 1.2 ms step time at step factor 2: entries of 1,200 clock units.
  fastTable({2073, 1728, 1440, 1200});
  run(0x18, 2 * 100 - 8);
  zk::clock::advance(118'000);
  EXPECT_TRUE(movingBit());
  zk::clock::advance(3'000);
  EXPECT_FALSE(movingBit());
  EXPECT_EQ(100, dev->carriagePosition());
}

TEST_F(SimGenesysMotor, WithoutMotorPowerNothingMoves) {
  fastTable({300, 200, 154, 154});
  run(0x08, 1000);
  EXPECT_FALSE(movingBit());
  EXPECT_EQ(0, dev->carriagePosition());
}

TEST_F(SimGenesysMotor, FaultSwitches) {
  fastTable({300, 200, 154, 154});
  zksim::genesys::Faults f;
  f.homeNeverFound = true;
  dev->setFaults(f);
  dev->setCarriagePosition(100);
  run(0x1C, 2 * 32000);
  zk::clock::advance(1'000'000);
  EXPECT_TRUE(movingBit()) << "the motor runs its whole count against the stop";
  EXPECT_FALSE(homeBit());
  zk::clock::advance(10'000'000);
  EXPECT_FALSE(movingBit());
  EXPECT_FALSE(homeBit());

  f = {};
  f.motorNeverStops = true;
  dev->setFaults(f);
  run(0x18, 100);
  zk::clock::advance(60'000'000);
  EXPECT_TRUE(movingBit());
  EXPECT_EQ(0x06, wire->reg(0x40) & 0x06);
}

TEST_F(SimGenesysMotor, MovingScanAdvancesTheCarriageAndAutoHomeReturnsIt) {
  fastTable({300, 200, 154, 154});
  // Scan table at 0x2000 with a last entry of 1,000: (0 + 1) × LP 0x55F0 /
  // (2 × 1000) ≈ 11 steps per line.
  ASSERT_TRUE(wire->writeBuffer(0x2000, {0xE8, 0x03, 0xE8, 0x03}));
  wire->writeRegs({0x21, 1, 0x3D, 0, 0x3E, 0, 0x3F, 100, 0x1E, 0x00});
  ScanSetup s;
  s.lines = 10;
  s.motor = true;
  programScan(*wire, s);
  wire->writeReg(0x02, 0x30);  // power, auto home
  std::vector<uint8_t> img;
  ASSERT_EQ(10u * 300, wire->readImage(img, 10 * 300));
  EXPECT_TRUE(movingBit());
  EXPECT_NEAR(10 * 0x55F0 * 0.5, dev->currentScan().lineMicros * 10, 1.0);
  zk::clock::advance(200'000);  // past the feed and ten line periods
  EXPECT_FALSE(movingBit()) << "the scan's motion has ended";
  wire->writeReg(0x01, 0x00);
  auto stops = of(EventKind::ScanStop);
  ASSERT_EQ(1u, stops.size());
  auto runs = of(EventKind::MotorRun);
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(1u, runs.back().a) << "auto home runs backward";
  double expected = (100 + 4) / 2.0 + 10 * (0x55F0 / 2000.0);
  EXPECT_NEAR(expected, runs.back().b, 1.0);
  zk::clock::advance(1'000'000);
  EXPECT_TRUE(homeBit());
}

}  // namespace
}  // namespace simtest

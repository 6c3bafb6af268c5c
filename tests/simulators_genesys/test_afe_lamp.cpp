// The AFE window and the lamp register: triples split across requests,
// read-back through 0x50/0x46/0x47, lamp selection and power, the status
// bit, the watchdog and the warm-up state.
#include "wire.h"

namespace simtest {
namespace {

// Register writes go in through the wire, and the results are checked on the simulated device: its
// AFE words, its event log, its lamp states and its brightness. The tests move time with
// zk::clock::advance, in microseconds, so minutes of watchdog or warm-up pass at once.
class SimGenesysAfeLamp : public SimTest {};

TEST_F(SimGenesysAfeLamp, TripleSplitAcrossRequestsCommitsOnLowByte) {
  // Register 0x51 holds the AFE address, 0x3A the high byte and 0x3B the low byte. With 0x01 and
  // 0xA5 the committed word is 0x1A5.
  ASSERT_TRUE(wire->writeRegs({0x51, 0x28}));
  ASSERT_TRUE(wire->writeRegs({0x3A, 0x01}));
  EXPECT_EQ(0u, dev->count(EventKind::AfeWrite)) << "nothing before the low byte";
  ASSERT_TRUE(wire->writeRegs({0x3B, 0xA5}));
  auto w = of(EventKind::AfeWrite);
  ASSERT_EQ(1u, w.size());
  EXPECT_EQ(0x28u, w[0].a);
  EXPECT_EQ(0x1A5u, w[0].b);
  EXPECT_EQ(0x1A5, dev->afe(0x28));
  EXPECT_EQ(0x1A5, wire->readAfe(0x28));
}

TEST_F(SimGenesysAfeLamp, SixByteGroupsCutIntoSixtyFourBytePieces) {
  // Eleven groups are 66 bytes: the eleventh straddles the two requests.
  std::vector<uint8_t> groups;
  for (uint8_t a = 0; a < 11; ++a) {
    std::vector<uint8_t> g = {0x51, uint8_t(0x20 + a), 0x3A, 0, 0x3B, uint8_t(0x10 + a)};
    groups.insert(groups.end(), g.begin(), g.end());
  }
  ASSERT_TRUE(wire->writeRegs(groups));
  auto w = of(EventKind::AfeWrite);
  ASSERT_EQ(11u, w.size());
  // The first 64 bytes hold ten whole groups plus the address and high byte of the eleventh. Its
  // low byte arrives in the next request, so the half-built triple must survive between requests.
  EXPECT_NE(w[9].request, w[10].request);
  for (uint8_t a = 0; a < 11; ++a) EXPECT_EQ(0x10 + a, dev->afe(uint8_t(0x20 + a)));
}

TEST_F(SimGenesysAfeLamp, LampSelectAndPowerPickTheLamp) {
  auto c = dev->config();
  c.adapterPresent = true;
  dev->setConfig(c);
  struct Case {
    uint8_t reg03;
    bool flatbed, xpa;
  } cases[] = {{0x00, false, false}, {0x10, true, false}, {0x30, false, true}, {0x20, false, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(int(k.reg03));
    wire->writeReg(0x03, k.reg03);
    EXPECT_EQ(k.flatbed, dev->lampOn(0));
    EXPECT_EQ(k.xpa, dev->lampOn(1));
  }
  auto changes = of(EventKind::LampChange);
  // Going from 0x10 to 0x30 makes two changes at once, flatbed off and transparency on. The
  // opening 0x00 makes none, which leaves four.
  EXPECT_EQ(4u, changes.size()) << "flatbed on, off; transparency on, off";
}

TEST_F(SimGenesysAfeLamp, StatusBitNeedsALitLampAtHighPwm) {
  wire->writeReg(0x29, 0x08);
  wire->writeReg(0x03, 0x10);
  EXPECT_EQ(0, wire->reg(0x41) & 0x04) << "dimmed lamp reads dark";
  wire->writeReg(0x29, 0xFF);
  EXPECT_EQ(0x04, wire->reg(0x41) & 0x04);
  zksim::genesys::Faults f;
  f.lampDead = true;
  dev->setFaults(f);
  EXPECT_EQ(0, wire->reg(0x41) & 0x04);
  EXPECT_EQ(0.0, dev->lampBrightness(0));
}

TEST_F(SimGenesysAfeLamp, WatchdogSwitchesTheLampOffAndRestartsOnReenable) {
  wire->writeReg(0x29, 0xFF);
  wire->writeReg(0x05, 0x10);         // multiplier bits 1: times two
  wire->writeReg(0x03, 0x13);         // lamp on, time 3, watchdog off
  wire->writeReg(0x03, 0x93);         // watchdog on: 6 minutes
  zk::clock::advance(5 * 60'000'000ull);
  wire->writeReg(0x03, 0x13);         // off then on restarts the count
  wire->writeReg(0x03, 0x93);
  // Ten minutes have now passed since the watchdog was first enabled, more than its six, so a lamp
  // still lit proves the restart. The next 61 seconds bring the second count to 6:01.
  zk::clock::advance(5 * 60'000'000ull);
  EXPECT_TRUE(dev->lampOn(0)) << "restarted five minutes ago";
  zk::clock::advance(61'000'000ull);
  EXPECT_FALSE(dev->lampOn(0));
  EXPECT_EQ(0, wire->reg(0x03) & 0x10) << "power bit reads back cleared";
}

TEST_F(SimGenesysAfeLamp, WarmUpRisesAndABriefOffDoesNotRestartIt) {
  wire->writeReg(0x29, 0xFF);
  wire->writeReg(0x03, 0x10);
  double cold = dev->lampBrightness(0);
  zk::clock::advance(10'000'000);
  double warm = dev->lampBrightness(0);
  EXPECT_LT(cold, 0.6);
  EXPECT_GT(warm, 0.98);
  wire->writeReg(0x03, 0x00);
  zk::clock::advance(2'000'000);
  wire->writeReg(0x03, 0x10);
  EXPECT_GT(dev->lampBrightness(0), 0.97 * warm);
  // Ten minutes lit make the lamp fully warm again, so the low reading at the end can only come
  // from the long time off.
  zk::clock::advance(600'000'000);
  wire->writeReg(0x03, 0x00);
  zk::clock::advance(600'000'000);
  wire->writeReg(0x03, 0x10);
  EXPECT_LT(dev->lampBrightness(0), 0.6) << "cold again after ten minutes off";
}

TEST_F(SimGenesysAfeLamp, BrightnessFollowsPwmAndLampFaults) {
  wire->writeReg(0x03, 0x10);
  zk::clock::advance(30'000'000);
  wire->writeReg(0x29, 0xFF);
  double full = dev->lampBrightness(0);
  wire->writeReg(0x29, 0x48);
  // 0x48 is 72, so brightness is expected to scale linearly as 72/255 of full.
  EXPECT_NEAR(full * 72 / 255, dev->lampBrightness(0), 1e-6);
  zksim::genesys::Faults f;
  f.lampStrength = 0.4;
  dev->setFaults(f);
  EXPECT_NEAR(0.4 * full * 72 / 255, dev->lampBrightness(0), 1e-6);
  // Clearing the struct drops the reduced strength, so only the unsettled lamp affects the samples
  // below.
  f = {};
  f.lampNeverSettles = true;
  dev->setFaults(f);
  // lo and hi start outside the expected range so that the first sample replaces both. Twenty
  // samples half a second apart must then swing by more than 3 percent.
  double lo = 10, hi = 0;
  for (int i = 0; i < 20; ++i) {
    zk::clock::advance(500'000);
    lo = std::min(lo, dev->lampBrightness(0));
    hi = std::max(hi, dev->lampBrightness(0));
  }
  EXPECT_GT((hi - lo) / hi, 0.03);
}

}  // namespace
}  // namespace simtest

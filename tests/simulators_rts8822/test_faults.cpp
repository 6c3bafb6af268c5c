// The fault switches, each at the wire.
#include "wire.h"

namespace simrts {
namespace {

using zksim::rts8822::Faults;

// With k = 3 the first three writes fail and the fourth succeeds; with k = 8 the whole row of
// tries is used up and the value is not written.
TEST_F(SimTest, FailingControlRequestsCountDownAndHaveNoEffect) {
  for (int k : {3, 8}) {
    SCOPED_TRACE(k);
    Faults f;
    f.failControl = k;
    dev->setFaults(f);
    // The device lives on through both rounds and its counter keeps the earlier refusals, so each
    // round measures from its own baseline.
    const uint64_t refused = dev->refusedRequests();
    int failures = 0;
    // The driver's rule: up to eight tries in a row.
    bool written = false;
    for (int attempt = 0; attempt < 8 && !written; ++attempt) {
      written = wire->writeReg(0xE830, uint8_t(k));
      failures += !written;
    }
    EXPECT_EQ(failures, std::min(k, 8));
    EXPECT_EQ(written, k < 8);
    EXPECT_EQ(dev->refusedRequests(), refused + uint64_t(std::min(k, 8)));
    dev->setFaults({});
    // In the second round the expected 3 is the value the first round wrote.
    EXPECT_EQ(wire->reg(0xE830), k < 8 ? k : 3);  // a failed write changed nothing
  }
  EXPECT_EQ(violations(), 0u);
}

TEST_F(SimTest, OneByteReadsFailOnTheirSwitchOnly) {
  Faults f;
  f.failOneByteReads = 1;
  dev->setFaults(f);
  std::vector<uint8_t> v;
  // This read comes while the switch is armed, and the failure after it shows that a longer read
  // does not use the switch up.
  EXPECT_TRUE(wire->readRegs(0xE800, v, 4));   // longer reads still work
  EXPECT_FALSE(wire->readRegs(0xE800, v, 1));
  EXPECT_TRUE(wire->readRegs(0xE800, v, 1));   // only the next one failed
}

TEST_F(SimTest, BulkFaultsAnswerAsSwitched) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop body arm a different switch for each case.
    int Faults::*member;
    int result;
    bool stalls;
  } cases[] = {
      {"not responding", &Faults::bulkNotResponding, zksim::kErrNotResponding, false},
      {"stall", &Faults::bulkStall, zksim::kErrPipe, true},
      {"hard error", &Faults::bulkError, zksim::kErrOverrun, false},
  };
  ASSERT_TRUE(wire->ramWrite(0, std::vector<uint8_t>(64, 0x5A)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Faults f;
    f.*c.member = 1;
    dev->setFaults(f);
    // The set-up counts 16-bit units, so 32 covers the 64 bytes read below. It is made once per
    // case, and the last read relies on it surviving the fault.
    ASSERT_EQ(wire->dmaSetup(0, 0, 0, 32), zksim::kOk);
    std::vector<uint8_t> data;
    // Starting at 99 proves that the failed read itself sets the count to 0.
    uint32_t done = 99;
    EXPECT_EQ(wire->bulkIn(data, 64, &done), c.result);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(dev->stalled(1), c.stalls);
    if (c.stalls) {
      EXPECT_EQ(wire->bulkIn(data, 64, &done), zksim::kErrPipe);  // stays stalled
      EXPECT_EQ(dev->clearStall(1), zksim::kOk);
    }
    EXPECT_EQ(wire->bulkIn(data, 64, &done), zksim::kOk);  // the set-up is still there
    EXPECT_EQ(data, std::vector<uint8_t>(64, 0x5A));
  }
}

TEST_F(SimTest, HeldAndAbsentDevicesRefuseTheirOpensAndMatching) {
  Faults f;
  f.heldOpens = 2;
  dev->setFaults(f);
  EXPECT_EQ(dev->openDevice(), zksim::kErrExclusive);
  EXPECT_EQ(dev->openDevice(), zksim::kErrExclusive);
  EXPECT_EQ(dev->openDevice(), zksim::kOk);
  // Resetting the struct drops heldOpens, so that absent is the one switch set in the next call.
  f = {};
  f.absent = true;
  dev->setFaults(f);
  EXPECT_EQ(dev->productId(), 0);
  dev->setFaults({});
  EXPECT_EQ(dev->productId(), zksim::rts8822::kProductId);
}

TEST_F(SimTest, AFifoThatNeverFillsHoldsTheRunWithoutData) {
  Faults f;
  f.fifoNeverFills = true;
  dev->setFaults(f);
  ScanSetup s;
  program(*wire, s);
  lampOn(*wire);
  ASSERT_TRUE(wire->writeReg(0xE800, 0x80));
  // A hundred times the run's planned duration is far past its normal end, so a run still going is
  // held by the switch and not by lack of time.
  zk::clock::advance(100 * dev->currentRun().durationMicros);
  EXPECT_TRUE(dev->running());
  EXPECT_EQ(wire->fifoUnits(), 0u);
  ASSERT_EQ(wire->fifoSetup(32), zksim::kOk);
  std::vector<uint8_t> data;
  uint32_t done = 0;
  EXPECT_EQ(wire->bulkIn(data, 64, &done), zksim::kErrWouldBlock);
  // The run does not finish by itself here, so the test ends it by clearing the register that
  // started it.
  ASSERT_TRUE(wire->writeReg(0xE800, 0x00));
  EXPECT_FALSE(dev->running());
}

TEST_F(SimTest, TheReadyBitFollowsItsSwitch) {
  // Checked first without the fault, so the zero below can be put down to the switch.
  EXPECT_EQ(wire->reg(0xF910) & 0x08, 0x08);
  Faults f;
  f.neverReady = true;
  dev->setFaults(f);
  EXPECT_EQ(wire->reg(0xF910) & 0x08, 0);
}

}  // namespace
}  // namespace simrts

namespace simrts {
namespace {

TEST_F(SimTest, ANotRespondingImageReadCanStillMoveSomeBytes) {
  ScanSetup s;
  program(*wire, s);
  lampOn(*wire);
  runToEnd();
  zksim::rts8822::Faults f;
  f.bulkNotResponding = 1;
  f.notRespondingBytes = 40;
  dev->setFaults(f);
  // The run is complete before the fault is armed, so the total is already there to read. Half of
  // it in 16-bit units sets up the whole image, and both reads draw on that one set-up: 40 bytes,
  // then total - 40.
  const uint32_t total = uint32_t(dev->currentRun().totalBytes);
  ASSERT_EQ(wire->fifoSetup(total / 2), zksim::kOk);
  std::vector<uint8_t> first, rest;
  uint32_t done = 0;
  EXPECT_EQ(wire->bulkIn(first, 64, &done), zksim::kErrNotResponding);
  EXPECT_EQ(done, 40u);
  EXPECT_EQ(wire->bulkIn(rest, total - 40, &done), zksim::kOk);  // the retry takes the tail
  EXPECT_EQ(done, total - 40);
  EXPECT_EQ(dev->imageBytesSent(), total);
}

}  // namespace
}  // namespace simrts

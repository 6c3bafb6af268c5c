// Every fault switch, with what the host sees at the wire. A switch makes a
// transfer fail or the device answer otherwise; it never counts as the
// host's violation.
#include <algorithm>

#include "wire.h"

namespace simtest {
namespace {

class KelvoSwitches : public SimTest {
 protected:
  // A lamp just lit answers as warming, so the clock is moved on by 5 seconds to get past that.
  void warmFlatbed() {
    ASSERT_TRUE(wire.write(0xC0, 0, {2, 1, 10, 10}).none());
    zk::clock::advance(5'000'000);
  }
  // Not-ready answers among n TEST UNIT READY polls, one second apart.
  int notReady(int n) {
    // Not ready is still a completed exchange, so ok must hold while the sense is set. The clock
    // moves after each poll: n polls fall at 0 to n - 1 seconds from the call.
    int count = 0;
    for (int i = 0; i < n; ++i) {
      SenseBytes s = wire.write(0x00, 0, {1});
      EXPECT_TRUE(s.ok);
      if (!s.none()) ++count;
      zk::clock::advance(1'000'000);
    }
    return count;
  }
};

// The first poll and the first one inside notReady() fall at the same moment. With 4500 ms the
// polls at 0, 0, 1, 2, 3 and 4 s are refused, six in all, and the one at 5 s passes.
TEST_F(KelvoSwitches, ReadinessSwitchesHoldTestUnitReadyOffAfterTheWindow) {
  struct Case {
    const char* what;
    Faults f;
    int notReady;  // of 10 polls, at 0, 0, 1, ... 8 s
    uint8_t key;   // sense of the first poll
  };
  Case cases[] = {{"clean", {}, 0, 0},        {"never ready", {}, 10, 2}, {"3 polls", {}, 3, 2},
                  {"4.5 s", {}, 6, 2},        {"lamp never warm", {}, 10, 2}, {"lamp failed", {}, 10, 4}};
  cases[1].f.neverReady = true;
  cases[2].f.notReadyPolls = 3;
  cases[3].f.notReadyMillis = 4500;
  cases[4].f.lampNeverWarm = true;
  cases[5].f.lampFailed = true;
  for (const auto& c : cases) {
    plug(dev->config());
    dev->setFaults(c.f);
    // With a lamp that fails or never warms, the readiness check before the window could not pass,
    // so those two cases skip it.
    if (!c.f.lampNeverWarm && !c.f.lampFailed) {
      // The lamp wait before the window is not held off: only the
      // positioning for a new window is.
      warmFlatbed();
      EXPECT_TRUE(wire.write(0x00, 0, {1}).none()) << c.what;
    }
    prepare(WindowSpec{});
    SenseBytes first = wire.write(0x00, 0, {1});
    EXPECT_EQ(first.key, c.key) << c.what;
    // A failed lamp answers with key 4 and its own asc, where a lamp that merely stays cold keeps
    // answering key 2, like a device that is not ready yet.
    if (c.key == 4) {
      EXPECT_EQ(first.asc, 0x60) << c.what;
    }
    EXPECT_EQ(int(!first.none()) + notReady(9), c.notReady) << c.what;
    EXPECT_EQ(violations(), 0u) << log();
  }
}

// The starts fall at 0, 1, 2, 3 and 4 seconds. A hold of 2500 ms refuses those at 0, 1 and 2 and
// lets the one at 3 through. The loop ends at the first accepted start, so only refusals before it
// are counted.
TEST_F(KelvoSwitches, StartIsRefusedForSomeTriesForATimeOrForEver) {
  struct Case {
    bool always;
    int tries;
    uint32_t millis;
    int refused;  // of 5 starts, one second apart
  };
  for (const auto& c : {Case{false, 2, 0, 2}, Case{false, 0, 2500, 3}, Case{true, 0, 0, 5}}) {
    plug(dev->config());
    ASSERT_TRUE(prepare(WindowSpec{}).none());
    Faults f;
    f.startRefused = c.always;
    f.startRefusedTries = c.tries;
    f.startRefusedMillis = c.millis;
    dev->setFaults(f);
    int refused = 0;
    for (int i = 0; i < 5 && !dev->scanning(); ++i) {
      SenseBytes s = start();
      if (!s.none()) {
        EXPECT_EQ(s.key, 2);
        ++refused;
      }
      zk::clock::advance(1'000'000);
    }
    EXPECT_EQ(refused, c.refused);
    EXPECT_EQ(dev->scanning(), !c.always);
  }
}

// The same window is started three times without being sent again: a refused start leaves it in
// force. The two refusals differ in key, 0x0B for a lamp that is off and 2 for one still warming.
TEST_F(KelvoSwitches, StartWantsTheScansLampLitAndWarm) {
  WindowSpec w;
  EXPECT_TRUE(wire.write(0x15, 0, {0x01, 0x2C}).none());
  EXPECT_TRUE(wire.write(0x25, 0, w.encode()).none());
  EXPECT_EQ(start().key, 0x0B);  // lamp off
  ASSERT_TRUE(wire.write(0xC0, 0, {2, 1, 10, 10}).none());
  EXPECT_EQ(start().key, 2);  // warming
  zk::clock::advance(5'000'000);
  EXPECT_TRUE(start().none());
}

TEST_F(KelvoSwitches, FailedControlRequestsStallWithoutEffect) {
  Faults f;
  // Control requests are counted from setFaults(). The frame is the first, so the command breaks
  // off before its parameters are in, and the base resolution stays 0.
  f.failRequestAt = 2;  // the first parameter piece
  dev->setFaults(f);
  EXPECT_FALSE(wire.write(0x15, 0, {0x01, 0x2C}).ok);
  EXPECT_EQ(dev->baseResolution(), 0);
  // The switch hits one request only. Its count has passed, so the same command now succeeds with
  // the fault still set.
  EXPECT_TRUE(wire.write(0x15, 0, {0x01, 0x2C}).none());
  EXPECT_EQ(dev->baseResolution(), 300);
  // With failAllFrom the failure lasts: the third request and those after it fail, which is why
  // the following write fails as well.
  f.failAllFrom = true;
  f.failRequestAt = 3;
  dev->setFaults(f);
  EXPECT_FALSE(wire.writeCommand(0x00, 0, {1}));  // the acknowledgement is the 3rd
  EXPECT_FALSE(wire.write(0x00, 0, {1}).ok);
  EXPECT_EQ(violations(), 0u) << log();
  EXPECT_GE(of(EventKind::Failed).size(), 2u);
}

// Acknowledgements are counted from setFaults(), and only the numbered one is lost: with 2, the
// first and third commands complete. Setting the faults again restarts the count.
TEST_F(KelvoSwitches, ALostAcknowledgementOrResponseFailsThatRead) {
  warmFlatbed();
  Faults f;
  f.loseAckAt = 2;
  dev->setFaults(f);
  EXPECT_TRUE(wire.write(0x00, 0, {1}).ok);
  EXPECT_FALSE(wire.writeCommand(0x00, 0, {1}));
  EXPECT_TRUE(wire.write(0x00, 0, {1}).ok);
  f.loseAckAt = 1;
  dev->setFaults(f);
  Bytes a;
  EXPECT_FALSE(wire.readCommand(0x24, 0, 3, &a));  // a read command's closing byte
  EXPECT_TRUE(wire.read(0x24, 0, 3, &a).none());
  // Clearing the struct first keeps the lost acknowledgement from acting together with the lost
  // response.
  f = Faults{};
  f.loseResponseAt = 1;
  dev->setFaults(f);
  EXPECT_FALSE(wire.write(0x00, 0, {1}).ok);
  EXPECT_TRUE(wire.write(0x00, 0, {1}).none());
  EXPECT_EQ(violations(), 0u) << log();
}

TEST_F(KelvoSwitches, BulkSwitchesFailShortenOrEmptyTransfers) {
  WindowSpec w;
  w.length = 100;
  ASSERT_TRUE(prepare(w).none());
  ASSERT_TRUE(start().none());
  Bytes clean;
  // What the stream holds: 100 colour lines of 80 pixels.
  clean.resize(size_t(dev->streamBytes()));
  // A colour line is three runs of 81 bytes, 80 samples and a status, so channel c begins at i *
  // 243 + (c - 1) * 81. The 100 lines make 24300 bytes.
  for (uint32_t i = 0; i < 100; ++i) {
    for (int c = 1; c <= 3; ++c) {
      for (uint32_t x = 0; x < 80; ++x) clean[i * 243 + (c - 1) * 81 + x] = zksim::kelvo::scene8(0, c, i, x);
      clean[i * 243 + (c - 1) * 81 + 80] = i == 99 ? 0xFF : 0;
    }
  }
  Faults f;
  f.shortBulkIn = 1000;
  dev->setFaults(f);
  Bytes got;
  while (got.size() < clean.size()) {
    Bytes piece;
    uint32_t n = 0;
    // Each request for 4096 bytes brings 1000. The pieces must join without a gap, so a short
    // transfer may use up only the bytes it delivered.
    ASSERT_TRUE(wire.image(4096, &piece, &n));
    ASSERT_EQ(n, 1000u);
    got.insert(got.end(), piece.begin(), piece.begin() + n);
  }
  // 24300 bytes take 25 transfers of 1000, so the last one ends in 700 bytes of padding, cut off
  // here before comparing.
  got.resize(clean.size());
  EXPECT_EQ(got, clean);
  f = Faults{};
  f.emptyBulkIn = true;
  dev->setFaults(f);
  uint32_t n = 1;
  Bytes piece;
  // An empty transfer succeeds and reports zero bytes, unlike the failing one below. n starts at 1
  // so that the 0 must come from the call.
  ASSERT_TRUE(wire.image(4096, &piece, &n));
  EXPECT_EQ(n, 0u);
  f = Faults{};
  f.failBulkIn = true;
  dev->setFaults(f);
  EXPECT_FALSE(wire.image(4096, &piece));
  f = Faults{};
  f.failBulkOut = true;
  dev->setFaults(f);
  EXPECT_FALSE(wire.table(0x2B, 0, Bytes(131072, 0)).ok);
  dev->setFaults(Faults{});
  EXPECT_TRUE(wire.table(0x2B, 0, Bytes(131072, 0)).none());
  EXPECT_EQ(violations(), 0u) << log();
}

// A setting of 1 spoils the first read only, -1 every read, and 0 none. The stored bytes stay
// right throughout, as the direct look at the NVRAM shows; only the answer is wrong.
TEST_F(KelvoSwitches, NvramReadsBackWrongOnceOrAlways) {
  struct Case {
    int setting;
    int wrong;  // of three reads
  };
  for (const auto& c : {Case{1, 1}, Case{-1, 3}, Case{0, 0}}) {
    plug(dev->config());
    ASSERT_TRUE(wire.write(0xF2, 0, {0}).none());
    ASSERT_TRUE(wire.write(0xF1, 11, {1, 2, 3, 4}).none());
    Faults f;
    f.nvramReadBackWrong = c.setting;
    dev->setFaults(f);
    int wrong = 0;
    for (int i = 0; i < 3; ++i) {
      Bytes back;
      // The position is set again before each read, as it was before the write.
      ASSERT_TRUE(wire.write(0xF2, 0, {0}).none());
      ASSERT_TRUE(wire.read(0xF0, 11, 4, &back).none());
      wrong += back != Bytes{1, 2, 3, 4};
    }
    EXPECT_EQ(wrong, c.wrong) << c.setting;
    EXPECT_EQ(dev->nvram(1024, 4), (Bytes{1, 2, 3, 4}));
  }
}

TEST_F(KelvoSwitches, AButtonThatNeverDrainsKeepsReporting) {
  Faults f;
  f.buttonNeverDrains = true;
  dev->setFaults(f);
  // The reported id is one above the number pressed: 2 is read back as 3, on each of the 100
  // polls.
  dev->pressButton(2);
  for (int i = 0; i < 100; ++i) {
    uint16_t id = 0;
    ASSERT_EQ(dev->checkButton(&id), 0);
    ASSERT_EQ(id, 3);
  }
}

// Init, control requests, bulk transfers and the button poll must all return the same error, so a
// host meets it whichever call it makes first.
TEST_F(KelvoSwitches, AnAbsentScannerFailsItsInitAndEveryRequest) {
  Faults f;
  f.absent = true;
  dev->setFaults(f);
  uint16_t a = 0, b = 0;
  EXPECT_EQ(dev->init(&a, &b), zksim::kErrNoDevice);
  EXPECT_EQ(wire.bypassWrite(Wire::frame(true, 0x00, 0, 1)), zksim::kErrNoDevice);
  Bytes data(8);
  uint32_t n = 8;
  EXPECT_EQ(dev->bulkIn(data.data(), &n), zksim::kErrNoDevice);
  uint16_t id = 0;
  EXPECT_EQ(dev->checkButton(&id), zksim::kErrNoDevice);
}

// Control requests cost a fixed time each and bulk data costs time by size. At 1000 bytes a
// millisecond one byte takes one microsecond, so the table costs 131072 on top of 10 * 100 for its
// requests, 132072 in all.
TEST_F(KelvoSwitches, TransfersChargeTheClock) {
  Config c = dev->config();
  c.controlCostMicros = 100;
  c.bulkBytesPerMilli = 1000;
  plug(c);
  uint64_t t0 = zk::clock::nowMicros();
  ASSERT_TRUE(wire.write(0x00, 0, {1}).ok);  // frame, piece, ack, response (3), sense (3)
  EXPECT_EQ(zk::clock::nowMicros() - t0, 9u * 100);
  t0 = zk::clock::nowMicros();
  ASSERT_TRUE(wire.table(0x2B, 0, Bytes(131072, 0)).none());
  // Frame, piece, acknowledgement, EPP address, three setups, the response
  // in three requests; 131072 bytes at 1000 a millisecond.
  EXPECT_EQ(zk::clock::nowMicros() - t0, 10u * 100 + 131072u);
}

}  // namespace
}  // namespace simtest

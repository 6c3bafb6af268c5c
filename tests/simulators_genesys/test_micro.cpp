// The panel microcontroller on its nibble bus: hand-built exchanges, the
// command table, replies that must be read whole, the upload writes that are
// not nibbles, and the silent, never-ready and slow micro.
#include "wire.h"

namespace simtest {
namespace {

// Sends commands to the simulated micro as strobed nibbles and compares its replies with the
// configuration, earlier commands or injected faults. SetUp initiates the bus, which must happen
// before the first command and again after a power cycle. A query is a command followed by a read
// of its full reply; an unread reply keeps the micro from becoming ready for the next command.
// Feeder operations take two steps, since command 0x50 starts one and 0x51 0x01 fetches its
// result.
class SimGenesysMicro : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    wire->initiateBus();
  }
  // Pass the exact reply length in n: bytes left unread would hold up the following command.
  // Failures are recorded without stopping the test, so the caller still gets a vector to compare.
  std::vector<uint8_t> ask(const std::vector<uint8_t>& cmd, size_t n) {
    EXPECT_EQ(0, wire->sendCommand(cmd));
    std::vector<uint8_t> r;
    EXPECT_TRUE(wire->readReply(r, n));
    return r;
  }
  // Changes a copy of the current configuration, so fields that f does not touch keep their
  // values. The plain function pointer accepts lambdas without captures.
  void configure(void (*f)(zksim::genesys::Config&)) {
    auto c = dev->config();
    f(c);
    dev->setConfig(c);
  }
};

TEST_F(SimGenesysMicro, SendWritesTheStrobeSequenceAndIsDecoded) {
  // Drops the bus writes made in SetUp, which would otherwise lead the recorded sequence.
  dev->clearEvents();
  ASSERT_EQ(0, wire->sendCommand({0x5F, 0x02, 0x01}));
  std::vector<uint8_t> bus;
  for (const auto& e : of(EventKind::RegWrite)) {
    if (e.a == 0x6C) bus.push_back(uint8_t(e.b));
  }
  // High nibble first, each nibble in the upper four bits and written three times with bit 0 high,
  // low, high. 0x5F thus becomes 51 50 51 for the 5 and F1 F0 F1 for the F; three bytes give 18
  // writes.
  const std::vector<uint8_t> expected = {0x51, 0x50, 0x51, 0xF1, 0xF0, 0xF1, 0x01, 0x00, 0x01,
                                         0x21, 0x20, 0x21, 0x01, 0x00, 0x01, 0x11, 0x10, 0x11};
  EXPECT_EQ(expected, bus);
  auto cmds = of(EventKind::BusCommand);
  ASSERT_EQ(1u, cmds.size());
  EXPECT_EQ((std::vector<uint8_t>{0x5F, 0x02, 0x01}), cmds[0].data);
  EXPECT_TRUE(dev->microButtonResponse());
  EXPECT_TRUE(dev->microReady());
  EXPECT_EQ(0u, violations()) << dumpViolations();
}

TEST_F(SimGenesysMicro, QueriesAnswerFromTheConfiguration) {
  configure([](zksim::genesys::Config& c) {
    c.ccdType = 2;
    c.firmwareVersion = 7;
    c.copyCount = 0x3A;
    c.adapterPresent = true;
  });
  dev->powerCycle();  // the copy count is the micro's power-on value
  wire->initiateBus();
  struct Q {
    std::vector<uint8_t> cmd;
    // For 0x51 0x02 the value 0x80 means no feeder; the same query answers 0x00 once one is
    // configured.
    uint8_t reply;
  } qs[] = {{{0x5B, 0x00}, 2}, {{0x56, 0x00}, 7}, {{0x52, 0x00}, 0x3A},
            {{0x51, 0x03}, 0x00}, {{0x51, 0x02}, 0x80}, {{0x5D, 0x00}, 0}};
  for (const auto& q : qs) {
    SCOPED_TRACE(int(q.cmd[0]));
    EXPECT_EQ(std::vector<uint8_t>{q.reply}, ask(q.cmd, 1));
    // Reading the single reply byte completes the exchange, so ready must be back before the next
    // query.
    EXPECT_TRUE(dev->microReady());
  }
  EXPECT_EQ(0u, violations()) << dumpViolations();
}

TEST_F(SimGenesysMicro, SettersChangeWhatLaterQueriesAndInspectionSee) {
  // These four setters leave no reply behind and can follow one another directly. What 0x5A sets
  // is returned by 0x5D, and what 0x53 sets by 0x52; error code and LED are checked on the device
  // itself.
  ASSERT_EQ(0, wire->sendCommand({0x5A, 0x01}));
  ASSERT_EQ(0, wire->sendCommand({0x53, 0x09}));
  ASSERT_EQ(0, wire->sendCommand({0x5F, 0x01, 0x11}));
  ASSERT_EQ(0, wire->sendCommand({0x5F, 0x03, 0xB0}));
  EXPECT_EQ(std::vector<uint8_t>{1}, ask({0x5D, 0x00}, 1));
  EXPECT_EQ(std::vector<uint8_t>{9}, ask({0x52, 0x00}, 1));
  EXPECT_EQ(0x11, dev->microErrorCode());
  EXPECT_EQ(0xB0, dev->microLed());
}

TEST_F(SimGenesysMicro, FeederCommandsAnswerThroughTheResultCommand) {
  configure([](zksim::genesys::Config& c) {
    c.feederPresent = true;
    // One page lets the first 0x50 0x01 succeed and makes the second find the tray empty.
    c.feederPages = 1;
    c.pageLengthTenths = 297;
  });
  EXPECT_EQ(std::vector<uint8_t>{0x00}, ask({0x51, 0x02}, 1)) << "feeder present";
  ASSERT_EQ(0, wire->sendCommand({0x50, 0x06}));
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x00}), ask({0x51, 0x01}, 2)) << "hatch closed, paper";
  ASSERT_EQ(0, wire->sendCommand({0x50, 0x01}));
  // A length of 297 tenths comes back as the digits 2 and 9, a zero, then 7.
  EXPECT_EQ((std::vector<uint8_t>{0, 2, 9, 0, 7, 0}), ask({0x51, 0x01}, 6)) << "29.7";
  ASSERT_EQ(0, wire->sendCommand({0x50, 0x01}));
  EXPECT_EQ((std::vector<uint8_t>{0x15, 0, 0, 0, 0, 4}), ask({0x51, 0x01}, 6)) << "tray empty";
  ASSERT_EQ(0, wire->sendCommand({0x50, 0x02}));
  EXPECT_EQ((std::vector<uint8_t>{0, 0}), ask({0x51, 0x01}, 2));
  ASSERT_EQ(0, wire->sendCommand({0x50, 0x05}));
  // In this eight-byte reply 0x15 at index 3 reports success, whereas at index 0 of a feed or
  // eject reply it marks an error.
  EXPECT_EQ(0x15, ask({0x51, 0x01}, 8)[3]);
}

TEST_F(SimGenesysMicro, FeederFaults) {
  struct Case {
    const char* what;
    void (*set)(zksim::genesys::Config&);
    uint8_t op;
    std::vector<uint8_t> reply;
  } cases[] = {
      {"jam", [](zksim::genesys::Config& c) { c.feedError = 3; }, 0x01, {0x15, 0, 0, 0, 0, 3}},
      {"hatch", [](zksim::genesys::Config& c) { c.feederHatchOpen = true; }, 0x06, {0x41, 0}},
      {"status", [](zksim::genesys::Config& c) { c.feederStatus = 9; }, 0x06, {0x01, 9}},
      {"eject", [](zksim::genesys::Config& c) { c.ejectError = 1; }, 0x02, {0x15, 1}},
      {"cleared", [](zksim::genesys::Config&) {}, 0x05, {0, 0, 0, 0x15, 0, 0, 0, 0}},
      {"not cleared", [](zksim::genesys::Config& c) { c.feederClearWorks = false; }, 0x05, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A fresh configuration per case keeps one fault from leaking into the next. The "cleared"
    // case sets none and is the counterpart of "not cleared".
    zksim::genesys::Config c;
    c.feederPresent = true;
    k.set(c);
    dev->setConfig(c);
    ASSERT_EQ(0, wire->sendCommand({0x50, k.op}));
    EXPECT_EQ(k.reply, ask({0x51, 0x01}, k.reply.size()));
  }
}

TEST_F(SimGenesysMicro, LeftoverReplyKeepsReadyLowForTheNextCommand) {
  ASSERT_EQ(0, wire->sendCommand({0x56, 0x00}));
  // Starts at a value no poll count can have, so the check below proves that sendCommand filled it
  // in.
  int polls = -1;
  // Returns 0 even though ready never came: the wait gives up after 10,000 polls without reporting
  // an error.
  EXPECT_EQ(0, wire->sendCommand({0x5B, 0x00}, &polls));
  EXPECT_EQ(10000, polls);
  EXPECT_GE(violations(), 1u);
}

TEST_F(SimGenesysMicro, RegisterUploadWritesAreNotNibbles) {
  ASSERT_EQ(0, wire->sendCommand({0x5F, 0x02, 0x00}));  // leaves direction 0xFD, strobe high
  dev->clearEvents();
  // The upload sends 0x6C = 0 before 0x6E = 0x0C in one request.
  ASSERT_TRUE(wire->writeRegs({0x6C, 0x00, 0x6D, 0x80, 0x6E, 0x0C}));
  wire->initiateBus();
  EXPECT_EQ(std::vector<uint8_t>{0}, ask({0x5B, 0x00}, 1));
  // The one command is the query. The strobe was high when the upload wrote 0 to 0x6C, and had
  // that fallen edge counted as part of a nibble, the query would have been decoded out of step.
  EXPECT_EQ(1u, dev->count(EventKind::BusCommand));
  EXPECT_EQ(0u, violations()) << dumpViolations();
}

TEST_F(SimGenesysMicro, SilentMicroReadsAsZerosAfterTheTimeout) {
  zksim::genesys::Faults f;
  f.micro = zksim::genesys::MicroMode::Silent;
  dev->setFaults(f);
  ASSERT_EQ(0, wire->sendCommand({0x51, 0x03}));
  std::vector<uint8_t> r;
  EXPECT_FALSE(wire->readReply(r, 1));
  // The reply is still filled to the requested length with zeros, so the return value is what
  // separates silence from a real answer of 0.
  EXPECT_EQ(std::vector<uint8_t>{0}, r);
  EXPECT_EQ(1u, dev->count(EventKind::BusCommand)) << "it still hears the command";
}

TEST_F(SimGenesysMicro, NeverReadyMicroCostsTenThousandPolls) {
  zksim::genesys::Faults f;
  f.micro = zksim::genesys::MicroMode::NeverReady;
  dev->setFaults(f);
  int polls = 0;
  ASSERT_EQ(0, wire->sendCommand({0x5C, 0x01}, &polls));
  EXPECT_EQ(10000, polls);
}

TEST_F(SimGenesysMicro, SlowMicroAnswersAfterItsDelay) {
  zksim::genesys::Faults f;
  f.micro = zksim::genesys::MicroMode::Slow;
  f.microSlowPolls = 40;
  dev->setFaults(f);
  dev->clearEvents();
  // 45 is the default firmware version, as this test leaves the configuration alone.
  EXPECT_EQ(std::vector<uint8_t>{45}, ask({0x56, 0x00}, 1));
  // More than twice the 40 configured polls; the events were cleared after the fault was set, so
  // bus set-up does not count towards it.
  EXPECT_GT(dev->count(EventKind::RegRead), 80u);
}

}  // namespace
}  // namespace simtest

// Request decoding: the descriptor, strict vendor requests, register pairs in
// request order, USB-side registers, buttons and the request fault switches.
#include <algorithm>

#include "wire.h"

namespace simtest {
namespace {

// Checks how the simulated device decodes control requests, using raw setup packets for malformed
// ones and the wire helper for well-formed ones, then reads back registers and the event log. The
// fixture adds nothing to its base. Configuration is changed by copying it, editing the copy and
// setting it back, while a new fault set replaces the previous one. The later tests leave the
// fixture's device for the shared one handed out by the factory, and for the text settings that
// configure it.
class SimGenesysRequests : public SimTest {};

TEST_F(SimGenesysRequests, DescriptorCarriesConfiguredIds) {
  auto c = dev->config();
  c.productId = 0x0A01;
  dev->setConfig(c);
  uint8_t d[18] = {};
  // The standard GET_DESCRIPTOR request for the device descriptor: type, request, value, index,
  // length. Its ids are stored low byte first, vendor at bytes 8 and 9 and product at 10 and 11.
  zksim::SetupPacket s{0x80, 6, 0x100, 0, 18};
  ASSERT_EQ(0, dev->control(s, d));
  EXPECT_EQ(18, d[0]);
  EXPECT_EQ(zksim::genesys::kVendorId, d[8] | (d[9] << 8));
  EXPECT_EQ(0x0A01, d[10] | (d[11] << 8));
  EXPECT_EQ(0x0A01, dev->productId());
}

// A setup packet that must be refused, with the label shown when a case fails.
struct BadRequest {
  const char* what;
  zksim::SetupPacket setup;
};

TEST_F(SimGenesysRequests, MalformedRequestsStallAndAreLogged) {
  const BadRequest cases[] = {
      {"request code 0x0C with two bytes", {0x40, 0x0C, 0x83, 0, 2}},
      {"request code 0x04 with one byte", {0x40, 0x04, 0x83, 0, 1}},
      {"odd pair run", {0x40, 0x04, 0x83, 0, 3}},
      {"pair run over 64 bytes", {0x40, 0x04, 0x83, 0, 66}},
      {"register read of two bytes", {0xC0, 0x04, 0x84, 0, 2}},
      {"register read as a write", {0x40, 0x0C, 0x84, 0, 1}},
      {"unknown vendor value", {0x40, 0x0C, 0x85, 0, 1}},
      {"index on a chip register write", {0x40, 0x04, 0x83, 1, 2}},
      {"class request type", {0x21, 0x0C, 0x83, 0, 1}},
      {"short bulk header", {0x40, 0x04, 0x82, 0, 4}},
      {"other descriptor", {0x80, 6, 0x200, 0, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dev->clearEvents();
    // The payload forms valid pairs, 0x55 for register 0x10 and 0x66 for 0x11, so a request
    // applied in spite of its bad setup leaves a trace. The array also covers the longest case, 66
    // bytes.
    uint8_t data[80] = {0x10, 0x55, 0x11, 0x66};
    EXPECT_EQ(zksim::kErrPipe, dev->control(c.setup, data));
    EXPECT_EQ(1u, dev->count(EventKind::Failed));
    // A refused run must not be applied in part: the three-byte case starts with one complete
    // pair, which may not be written either.
    EXPECT_EQ(0u, dev->count(EventKind::RegWrite));
  }
  EXPECT_EQ(0, dev->reg(0x10));
}

TEST_F(SimGenesysRequests, PairsApplyInOrderWithinOneRequest) {
  ASSERT_TRUE(wire->writeRegs({0x05, 0x80, 0x05, 0x40, 0x1C, 0x02}));
  ASSERT_TRUE(wire->writeReg(0x2E, 0x80));
  auto writes = of(EventKind::RegWrite);
  // Three pairs from the first request and one from the second. The log keeps both writes to 0x05,
  // although the register ends up with the later value.
  ASSERT_EQ(4u, writes.size());
  // Pairs sent together share a request number, and a separate request gets a higher one.
  EXPECT_EQ(writes[0].request, writes[2].request);
  EXPECT_LT(writes[2].request, writes[3].request);
  EXPECT_EQ(0x80u, writes[0].b);
  EXPECT_EQ(0x40u, writes[1].b);
  EXPECT_EQ(0x40, wire->reg(0x05));  // the last write wins
  EXPECT_EQ(0x02, wire->reg(0x1C));
}

TEST_F(SimGenesysRequests, StatusRegistersAreNotTheLastWrite) {
  // Registers stored as written would read back 0xFF here. The last pair turns the chip power on,
  // which accounts for bit 0x80 in the status.
  wire->writeRegs({0x41, 0xFF, 0x40, 0xFF, 0x42, 0xFF, 0x06, 0x10});
  uint8_t s = wire->reg(0x41);
  EXPECT_EQ(0x80 | 0x08, s) << "power and home only";
  EXPECT_EQ(0, wire->reg(0x40));
  EXPECT_EQ(0u, wire->readTri(0x42));
}

TEST_F(SimGenesysRequests, UsbSpeedBitFollowsConfiguration) {
  for (bool high : {true, false}) {
    auto c = dev->config();
    c.highSpeed = high;
    dev->setConfig(c);
    // 0xAA has bit 3 set, so a read that left the byte untouched would fail the high-speed round,
    // where the bit must be clear.
    uint8_t v = 0xAA;
    ASSERT_TRUE(wire->usbRead(0x00, &v));
    EXPECT_EQ(high ? 0 : 0x08, v & 0x08) << (high ? "high speed" : "full speed");
  }
}

TEST_F(SimGenesysRequests, DmaBusyForConfiguredPolls) {
  zksim::genesys::Faults f;
  // The count is in reads of register 0x18: the first three show both busy bits, the following
  // ones neither.
  f.dmaBusyPolls = 3;
  dev->setFaults(f);
  std::vector<int> seen;
  for (int i = 0; i < 5; ++i) {
    uint8_t v = 0;
    ASSERT_TRUE(wire->usbRead(0x18, &v));
    seen.push_back(v & 0x0C);
  }
  EXPECT_EQ((std::vector<int>{0x0C, 0x0C, 0x0C, 0, 0}), seen);
}

TEST_F(SimGenesysRequests, NthRequestFailsAndOptionallyEveryLaterOne) {
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "from the third on" : "only the third");
    zksim::genesys::Faults f;
    f.failRequestAt = 3;
    f.failAllFrom = all;
    // Setting the faults restarts the request count. Without that, the second round would begin
    // after five requests and its failures would not start at the third.
    dev->setFaults(f);
    std::vector<bool> ok;
    for (int i = 0; i < 5; ++i) ok.push_back(wire->writeReg(0x2E, uint8_t(i)));
    if (all) {
      EXPECT_EQ((std::vector<bool>{true, true, false, false, false}), ok);
      // The values written are 0 to 4 and a failed write stores nothing, so the register keeps the
      // 1 from the second request. When just the third fails, the last value, 4, gets through.
      EXPECT_EQ(1, dev->reg(0x2E));
    } else {
      EXPECT_EQ((std::vector<bool>{true, true, false, true, true}), ok);
      EXPECT_EQ(4, dev->reg(0x2E));
    }
  }
}

TEST_F(SimGenesysRequests, RequestsChargeTheVirtualClock) {
  uint64_t t0 = zk::clock::nowMicros();
  for (int i = 0; i < 10; ++i) wire->writeReg(0x2E, 1);
  // The match is exact: a register write costs its configured control time and nothing else
  // advances the clock.
  EXPECT_EQ(10u * dev->config().controlCostMicros, zk::clock::nowMicros() - t0);
}

TEST_F(SimGenesysRequests, ButtonReportsOncePerPressUnlessHeld) {
  // A value that is no expected id, so the check for 0 shows that checkButton wrote it.
  uint16_t id = 99;
  ASSERT_EQ(0, dev->checkButton(&id));
  EXPECT_EQ(0, id);
  EXPECT_EQ(1u, violations()) << "poll before arming";
  dev->armButtons();
  dev->pressButton(2);
  std::vector<uint16_t> ids;
  for (int i = 0; i < 3; ++i) {
    dev->checkButton(&id);
    ids.push_back(id);
  }
  // Button 2 is reported as id 6 and then consumed, leaving 0 for later polls. Button 0 has id 2,
  // as the held case below shows.
  EXPECT_EQ((std::vector<uint16_t>{6, 0, 0}), ids);

  // With this fault a press is not consumed by the poll, so the same id returns each time without
  // another press.
  zksim::genesys::Faults f;
  f.buttonHeld = true;
  dev->setFaults(f);
  dev->pressButton(0);
  ids.clear();
  for (int i = 0; i < 3; ++i) {
    dev->checkButton(&id);
    ids.push_back(id);
  }
  EXPECT_EQ((std::vector<uint16_t>{2, 2, 2}), ids);
}

TEST_F(SimGenesysRequests, InterruptRearmIsRecorded) {
  ASSERT_TRUE(wire->usbWrite(0x19, 0x10));
  auto w = of(EventKind::UsbRegWrite);
  ASSERT_EQ(1u, w.size());
  EXPECT_EQ(0x19u, w[0].a);
  // The log describes the write in words besides recording register and value, so the wording is
  // part of what is tested.
  EXPECT_EQ("interrupt pipe re-armed", w[0].text);
  EXPECT_EQ(0x10, dev->usbReg(0x19));
}

TEST_F(SimGenesysRequests, FactoryHandsOutOneDeviceThatOutlivesDetach) {
  auto names = zksim::factoryNames();
  ASSERT_NE(names.end(), std::find(names.begin(), names.end(), "genesys"));
  // Starts from an empty attachment list, so the match below can come only from the device
  // attached here.
  zksim::detachAll();
  ASSERT_TRUE(zksim::attachByName("genesys"));
  auto first = zksim::match(0x1605);
  ASSERT_EQ(zksim::genesys::shared(), first);
  Wire w{*zksim::genesys::shared()};
  // Marks the device: finding 0x5A after detaching and attaching again shows that its state was
  // kept, not just its address.
  w.writeReg(0x2E, 0x5A);
  zksim::detachAll();
  ASSERT_TRUE(zksim::attachByName("genesys"));
  EXPECT_EQ(first, zksim::match(0x1605));
  EXPECT_EQ(0x5A, zksim::genesys::shared()->reg(0x2E));
  auto fresh = zksim::genesys::replaceShared();
  // The old device is still held by first, so the new one cannot reuse its address and the
  // comparison is meaningful.
  EXPECT_NE(first.get(), fresh.get());
  EXPECT_EQ(0, fresh->reg(0x2E));
  zksim::detachAll();
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

TEST(SimGenesysSettings, TextSetsConfigurationAndSwitches) {
  zksim::genesys::Config c;
  zksim::genesys::Faults f;
  // Entries may be separated by commas or semicolons with spaces around them, and numbers may be
  // hexadecimal. The fault. prefix directs an entry to the switches instead of the configuration.
  ASSERT_TRUE(zksim::genesys::applySettings(
      c, f, "highSpeed=0; ccdType=1 ,productId=0x0A01,fault.micro=never-ready,fault.lampStrength=0.25,fault.cancelAtLine=7"));
  EXPECT_FALSE(c.highSpeed);
  EXPECT_EQ(1, c.ccdType);
  EXPECT_EQ(0x0A01, c.productId);
  EXPECT_EQ(zksim::genesys::MicroMode::NeverReady, f.micro);
  EXPECT_DOUBLE_EQ(0.25, f.lampStrength);
  EXPECT_EQ(7, f.cancelAtLine);
  // In order: an unknown name, a missing value, text where a number belongs, a number out of
  // range, and an unknown mode. New structs per entry let the check below compare with the default
  // of 0.
  for (const char* bad : {"noSuchThing=1", "ccdType", "ccdType=x", "ccdType=300", "fault.micro=loud"}) {
    zksim::genesys::Config c2;
    zksim::genesys::Faults f2;
    EXPECT_FALSE(zksim::genesys::applySettings(c2, f2, bad)) << bad;
    EXPECT_EQ(0, c2.ccdType) << "nothing changes on a bad entry";
  }
}

TEST(SimGenesysSettings, SharedDeviceTakesTheEnvironment) {
  // Must come before the replacement call, which reads the variable while building the new shared
  // device.
  setenv("ZK_SIM_GENESYS", "feederPresent=1,fault.homeNeverFound=1", 1);
  auto dev = zksim::genesys::replaceSharedFromEnvironment();
  EXPECT_EQ(dev, zksim::genesys::shared());
  EXPECT_TRUE(dev->config().feederPresent);
  EXPECT_TRUE(dev->faults().homeNeverFound);
  // Removed so that later tests in the same process do not pick up these settings from the
  // environment.
  unsetenv("ZK_SIM_GENESYS");
}

}  // namespace
}  // namespace simtest

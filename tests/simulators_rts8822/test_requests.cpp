// Vendor requests by command byte, the register file's inputs and strobes,
// NVRAM, and what the chip refuses.
#include "wire.h"

namespace simrts {
namespace {

// vendor() takes direction, command, wValue, wIndex, wLength and the buffer. Command 1 reads
// registers starting at the address in wValue, so the two bytes returned are 0xE830 and its
// neighbour 0xE831.
TEST_F(SimTest, AOneByteReadComesWithWLengthTwoAndAOneByteLengthIsRefused) {
  ASSERT_TRUE(wire->writeRegs(0xE830, {0x12, 0x34}));
  uint8_t buf[2] = {};
  ASSERT_EQ(wire->vendor(true, 1, 0xE830, 0, 2, buf), zksim::kOk);
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(buf[1], 0x34);
  EXPECT_EQ(violations(), 0u);
  // Code that wants a single register still has to ask for two bytes and ignore the second. The
  // refusal is counted twice over, as a violation and as a refused request.
  EXPECT_EQ(wire->vendor(true, 1, 0xE830, 0, 1, buf), zksim::kErrPipe);
  EXPECT_EQ(violations(), 1u);
  EXPECT_EQ(dev->refusedRequests(), 1u);
}

// The wire splits the write, since the chip takes at most 64 bytes per request: 130 = 64 + 64 + 2,
// starting at 0xE880, 0xE8C0 and 0xE900. The pattern runs from 1 to 130 without repeating, so a
// piece stored at the wrong address shows in the read-back.
TEST_F(SimTest, ARegisterWriteOf130BytesGoesAsThreePiecesWithTheAddressAdvancing) {
  std::vector<uint8_t> bytes(130);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i + 1);
  ASSERT_TRUE(wire->writeRegs(0xE880, bytes));
  auto writes = dev->events(EventKind::RegWrite);
  ASSERT_EQ(writes.size(), 3u);
  const uint32_t expect[3][2] = {{0xE880, 64}, {0xE8C0, 64}, {0xE900, 2}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(writes[i].a, expect[i][0]);
    EXPECT_EQ(writes[i].b, expect[i][1]);
  }
  std::vector<uint8_t> back;
  ASSERT_TRUE(wire->readRegs(0xE880, back, 130));
  EXPECT_EQ(back, bytes);
}

TEST_F(SimTest, RequestsTheChipDoesNotTakeAreRefusedAndCounted) {
  // Larger than the longest request below (65 bytes), so the refusal comes from the chip's rules
  // and not from a short buffer.
  uint8_t buf[80] = {};
  struct Case {
    const char* what;
    bool in;
    uint8_t command;
    uint16_t value;
    uint8_t index;
    uint16_t length;
  } cases[] = {
      {"write of 65 bytes", false, 0, 0xE800, 0, 65},
      {"write outside the file", false, 0, 0xEF18, 0, 2},
      {"write to the ready register", false, 0, 0xF910, 0, 1},
      {"write across the NVRAM select", false, 0, 0xF902, 0, 3},
      {"write across the spread-spectrum pair", false, 0, 0xFE38, 0, 2},
      {"read outside the chip", true, 1, 0x1000, 0, 2},
      {"register request with an index", false, 0, 0xE800, 1, 1},
      {"NVRAM past its end", false, 2, 127, 0, 2},
      {"DMA set-up of 5 bytes", false, 4, 0, 1, 5},
      {"DMA set-up with wValue 2", false, 4, 2, 1, 6},
      {"DMA abort of 3 bytes", false, 6, 0, 0, 3},
      {"DMA reset of 2 bytes", false, 8, 0, 0, 2},
      {"unknown command 3", false, 3, 0, 0, 1},
      {"register read as a write", false, 1, 0xE800, 0, 2},
  };
  // Raised by one per case, so each refused request must add exactly one violation, neither none
  // nor two.
  uint64_t before = dev->violations();
  for (const auto& c : cases) {
    EXPECT_EQ(wire->vendor(c.in, c.command, c.value, c.index, c.length, buf), zksim::kErrPipe) << c.what;
    EXPECT_EQ(dev->violations(), ++before) << c.what;
  }
  zksim::SetupPacket other{0x80, 6, 0x100, 0, 18};  // GET_DESCRIPTOR is not the chip's business
  EXPECT_EQ(dev->control(other, buf), zksim::kErrPipe);
}

// The few registers outside the mirrored file that the driver sets up: the
// bus-power byte, the NVRAM select and the spread-spectrum pair hold what is
// written and read it back.
TEST_F(SimTest, TheSideRegistersTakeWritesAndReadThemBack) {
  // Each pair is written in one request but read back register by register, so its second byte
  // must also answer at its own address.
  struct Case {
    uint16_t address;
    std::vector<uint8_t> bytes;
  } cases[] = {{0xF8FF, {0x5A}}, {0xF902, {0x07, 0x08}}, {0xFE39, {0x12, 0x34}}};
  for (const Case& c : cases) {
    ASSERT_TRUE(wire->writeRegs(c.address, c.bytes)) << std::hex << c.address;
    for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(wire->reg(uint16_t(c.address + i)), c.bytes[i]);
  }
  EXPECT_EQ(violations(), 0u) << dump();
}

// Command 6 takes one or two bytes, command 8 one byte with wIndex 0 or 1. The neighbouring
// lengths, three and two bytes, are refused in the table of refused requests.
TEST_F(SimTest, AbortResetAndSetConfigurationAreTaken) {
  uint8_t two[2] = {0, 0};
  EXPECT_EQ(wire->vendor(false, 6, 0, 0, 1, two), zksim::kOk);  // one byte
  EXPECT_EQ(wire->vendor(false, 6, 0, 0, 2, two), zksim::kOk);  // or two
  EXPECT_EQ(wire->vendor(false, 8, 0, 0, 1, two), zksim::kOk);
  EXPECT_EQ(wire->vendor(false, 8, 0, 1, 1, two), zksim::kOk);
  EXPECT_TRUE(wire->setConfiguration());
  EXPECT_EQ(dev->configuration(), 1);
  EXPECT_EQ(dev->count(EventKind::DmaAbort), 2u);
  EXPECT_EQ(dev->count(EventKind::DmaReset), 2u);
  EXPECT_EQ(violations(), 0u) << dump();
}

// Status bits belong to the chip, so host writes over them must not stick. The 0x00 image tests
// the bits that have to stay 1, the 0xFF image the FIFO count that has to stay 0.
TEST_F(SimTest, InputsSurviveWholeImageWrites) {
  dev->setConfig([] {
    zksim::rts8822::Config c;
    c.ccdType = 1;
    c.adapterAttached = false;
    return c;
  }());
  for (uint8_t fill : {0x00, 0xFF}) {
    std::vector<uint8_t> image(zksim::rts8822::kRegCount, fill);
    // 0xFF becomes 0x1F here. Left set, bit 7 would start a run, as it does in the lamp timer
    // test.
    image[0] &= 0x1F;  // a slice write never carries the start or reset bits
    ASSERT_TRUE(wire->writeRegs(0xE800, image));
    EXPECT_EQ(wire->reg(0xE96F) & 0x40, 0x40) << int(fill);  // at home
    EXPECT_EQ(wire->reg(0xE969) & 0x03, 0x03) << int(fill);  // Sony, no adapter
    EXPECT_EQ(wire->reg(0xEF09) & 0x01, 0x01) << int(fill);  // RAM ready
    EXPECT_EQ(wire->fifoUnits(), 0u) << int(fill);
    EXPECT_EQ(wire->reg(0xE800) & 0x80, 0) << int(fill);
  }
  EXPECT_EQ(wire->reg(0xF910) & 0x08, 0x08);
  EXPECT_EQ(wire->reg(0xFE11) & 0x01, 0x01);
  EXPECT_EQ(violations(), 0u) << dump();
}

// Bit 0 of 0xE969 follows the CCD type and bit 1 is set while no adapter is attached: type 0
// without an adapter reads 0x02, type 0 with one reads 0x00. Bit 0 of 0xFE11 follows usb2.
TEST_F(SimTest, ConfigurationShowsInTheInputRegisters) {
  struct Case {
    bool usb2;
    uint8_t ccd;
    bool adapter;
    uint8_t fe11, e969;
  } cases[] = {{true, 1, false, 1, 0x03}, {false, 0, true, 0, 0x00}, {true, 0, false, 1, 0x02}};
  for (const auto& c : cases) {
    zksim::rts8822::Config cfg;
    cfg.usb2 = c.usb2;
    cfg.ccdType = c.ccd;
    cfg.adapterAttached = c.adapter;
    cfg.modelId = 0x42;
    // The new configuration shows at the next read; no reset or power cycle is needed in between.
    dev->setConfig(cfg);
    EXPECT_EQ(wire->reg(0xFE11) & 1, c.fe11);
    EXPECT_EQ(wire->reg(0xE969) & 3, c.e969);
    EXPECT_EQ(wire->reg(0xFE3C), 0x42);
  }
}

// Registers and NVRAM have different lifetimes: a USB reset keeps both, while a power cycle clears
// the marker registers and keeps the NVRAM.
TEST_F(SimTest, ThePowerOnMarkerSurvivesAUsbResetButNotAPowerCycle) {
  EXPECT_EQ(wire->reg(0xE829), 0);
  ASSERT_TRUE(wire->writeRegs(0xE829, {0x24, 0x10}));
  ASSERT_TRUE(wire->nvramWrite(10, {0xAB}));
  dev->resetDevice();
  std::vector<uint8_t> marker;
  ASSERT_TRUE(wire->readRegs(0xE829, marker, 2));
  EXPECT_EQ(marker, (std::vector<uint8_t>{0x24, 0x10}));
  dev->powerCycle();
  ASSERT_TRUE(wire->readRegs(0xE829, marker, 2));
  EXPECT_EQ(marker, (std::vector<uint8_t>{0, 0}));
  std::vector<uint8_t> nv;
  ASSERT_TRUE(wire->nvramRead(10, nv, 1));
  EXPECT_EQ(nv[0], 0xAB);  // NVRAM survives even that
}

TEST_F(SimTest, NvramIsFreshOrFormattedAndFailsAtItsSwitchedAddress) {
  std::vector<uint8_t> nv;
  ASSERT_TRUE(wire->nvramRead(0, nv, 128));
  EXPECT_EQ(nv, std::vector<uint8_t>(128, 0xFF));
  // Address 127 is the last one. Reading one byte there has to work, although a two-byte write at
  // the same address is refused.
  ASSERT_TRUE(wire->nvramRead(127, nv, 1));  // the second byte lies past the end
  ASSERT_TRUE(wire->nvramWrite(33, {1, 2, 3}));
  ASSERT_TRUE(wire->nvramRead(33, nv, 3));
  EXPECT_EQ(nv, (std::vector<uint8_t>{1, 2, 3}));

  zksim::rts8822::Faults f;
  // A transfer fails as a whole when its range includes the switched address: reading 33 to 35
  // covers 34 and fails, while writing 35 alone succeeds. Such a failure is not counted as a
  // violation.
  f.nvramFailAddress = 34;
  dev->setFaults(f);
  EXPECT_FALSE(wire->nvramRead(33, nv, 3));
  EXPECT_FALSE(wire->nvramWrite(34, {9}));
  EXPECT_TRUE(wire->nvramWrite(35, {9}));
  EXPECT_EQ(violations(), 0u);

  zksim::rts8822::Config formatted;
  formatted.nvramFormatted = true;
  Rts8822Device fresh(formatted);
  EXPECT_EQ(fresh.nvram(), std::vector<uint8_t>(128, 0x00));
}

// Bit 6 of 0xE946 switches the lamp on and bit 4 of 0xE955 chooses which one, so the third case
// selects the transparency lamp but lights nothing.
TEST_F(SimTest, TheLampBitLightsTheSelectedLamp) {
  struct Case {
    uint8_t e946, e955;
    bool flatbed, transparency;
  } cases[] = {{0x40, 0x00, true, false}, {0x40, 0x10, false, true}, {0x00, 0x10, false, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(wire->writeReg(0xE955, c.e955));
    ASSERT_TRUE(wire->writeReg(0xE946, c.e946));
    EXPECT_EQ(dev->lampOn(0), c.flatbed);
    EXPECT_EQ(dev->lampOn(1), c.transparency);
  }
  // Flatbed on makes one change. Moving the selector while the lamp bit is still set makes two,
  // flatbed off and transparency on, and clearing the bit makes the fourth.
  EXPECT_EQ(dev->count(EventKind::LampChange), 4u);
}

// The lamp-off timer (0xE946 bit 4, 0xE947 counts of 22.37 s) puts the lamp
// out once the chip has been idle that long, counted from its last write or
// the end of the last run; a run is never cut short, and 0xE946 bit 4 clear
// or a count of 0 keeps the lamp lit.
TEST_F(SimTest, TheLampOffTimerPutsTheLampOutAfterItsCountOfIdleTime) {
  using zksim::rts8822::kLampTimerUnitMicros;
  ASSERT_TRUE(wire->writeReg(0xE955, 0x00));
  // 0x50 is the lamp bit 0x40 plus the timer bit 0x10; the second byte lands in 0xE947 as the
  // count.
  ASSERT_TRUE(wire->writeRegs(0xE946, {0x50, 2}));
  zk::clock::advance(2 * kLampTimerUnitMicros - 1);
  // Asked of the device directly, because a request over the wire charges the clock and would blur
  // an edge tested to one microsecond.
  EXPECT_TRUE(dev->lampOn(0));
  zk::clock::advance(1);
  EXPECT_FALSE(dev->lampOn(0)) << "two counts of idle time";
  EXPECT_EQ(dev->reg(0xE946) & 0x40, 0) << "the lamp bit reads clear";

  // A run holds it off; the count starts again at its end.
  ASSERT_TRUE(wire->writeRegs(0xE946, {0x50, 1}));
  ScanSetup s;
  s.lines = 8;
  program(*wire, s);
  ASSERT_TRUE(wire->setBits(0xE800, 0x80, 0x80));
  // Read after the start bit is set, since it describes the run in progress. The lamp is then due
  // to go out at this duration plus one timer unit.
  const uint64_t run = dev->currentRun().durationMicros;
  zk::clock::advance(run + kLampTimerUnitMicros - 1);
  EXPECT_TRUE(dev->lampOn(0)) << "counted from the run's end";
  zk::clock::advance(1);
  EXPECT_FALSE(dev->lampOn(0));

  // Disarmed, or armed with a count of 0, the lamp stays lit.
  for (const std::vector<uint8_t>& timer : {std::vector<uint8_t>{0x40, 1}, std::vector<uint8_t>{0x50, 0}}) {
    // Sets the lamp bit again as well, because the timer cleared it when it expired above. Ten
    // units would be far past a count of 1 if the timer were armed.
    ASSERT_TRUE(wire->writeRegs(0xE946, timer));
    zk::clock::advance(10 * kLampTimerUnitMicros);
    EXPECT_TRUE(dev->lampOn(0)) << int(timer[0]) << "/" << int(timer[1]);
  }
  EXPECT_EQ(violations(), 0u) << dump();
}

// The driver's button poll: the latch in 0xE964 bit 7 written back clear,
// then the button from 0xE96A.
int pollButton(Wire& w) {
  const uint8_t latch = w.reg(0xE964);
  // Only bit 7 is cleared and the other bits go back as read; with no press latched, nothing is
  // written.
  if (latch & 0x80) {
    EXPECT_TRUE(w.writeReg(0xE964, uint8_t(latch & 0x7F)));
  }
  const uint8_t b = w.reg(0xE96A);
  // Button numbers do not follow bit order: 0x04 is button 1, 0x08 is 2, 0x02 is 3 and 0x01 is 4.
  // If several bits are set, the first match wins and one button is reported.
  if (b & 0x04) return 1;
  if (b & 0x08) return 2;
  if (b & 0x02) return 3;
  if (b & 0x01) return 4;
  return 0;
}

TEST_F(SimTest, APressIsReportedOnceToTheDriversPoll) {
  for (int button = 1; button <= 4; ++button) {
    EXPECT_EQ(pollButton(*wire), 0);
    dev->pressButton(button);
    // Looking at the latch does not use up the press; the poll below still returns the button.
    EXPECT_EQ(wire->reg(0xE964) & 0x80, 0x80);
    ASSERT_TRUE(wire->writeReg(0xE96A, 0x00));  // the panel's register, not the host's
    EXPECT_EQ(pollButton(*wire), button);
    EXPECT_EQ(wire->reg(0xE964) & 0x80, 0);
    EXPECT_EQ(pollButton(*wire), 0);
  }
  zksim::rts8822::Faults f;
  f.buttonHeld = true;
  dev->setFaults(f);
  dev->pressButton(2);
  EXPECT_EQ(pollButton(*wire), 2);
  EXPECT_EQ(pollButton(*wire), 2);  // held: it keeps reporting
}

TEST_F(SimTest, EveryRequestChargesTheClock) {
  const uint64_t before = zk::clock::nowMicros();
  // Only a lower bound is checked, so a register read may cost more than one control transfer's
  // charge.
  for (int i = 0; i < 10; ++i) wire->reg(0xE800);
  EXPECT_GE(zk::clock::nowMicros() - before, 10u * dev->config().controlCostMicros);
}

TEST(SimSettings, TextSetsConfigAndFaultsOrChangesNothing) {
  zksim::rts8822::Config c;
  zksim::rts8822::Faults f;
  // Commas and semicolons both separate settings, and spaces after them are accepted. The "fault."
  // prefix sends a value to the faults, other names go to the configuration. Each rgbOrder digit
  // is stored less one, so 312 becomes {2, 0, 1}.
  ASSERT_TRUE(zksim::rts8822::applySettings(
      c, f, "usb2=0; ccdType=0,adapterAttached=1,rgbOrder=312,fault.failControl=3,fault.darkLamp=1,"
            "fault.heldOpens=-1, fault.nvramFailAddress=5"));
  EXPECT_FALSE(c.usb2);
  EXPECT_EQ(c.ccdType, 0);
  EXPECT_TRUE(c.adapterAttached);
  EXPECT_EQ(c.rgbOrder, (std::array<uint8_t, 3>{2, 0, 1}));
  EXPECT_EQ(f.failControl, 3);
  EXPECT_TRUE(f.darkLamp);
  EXPECT_EQ(f.heldOpens, -1);
  EXPECT_EQ(f.nvramFailAddress, 5);
  // In turn: an unknown name, a missing value, a number out of range, too few digits and a value
  // that is not a number.
  for (const char* bad : {"nosuch=1", "usb2", "ccdType=300", "rgbOrder=12", "fault.bulkStall=x"}) {
    zksim::rts8822::Config c2 = c;
    EXPECT_FALSE(zksim::rts8822::applySettings(c2, f, bad)) << bad;
    EXPECT_EQ(c2.usb2, c.usb2);
  }
}

TEST(SimShared, TheProcessDeviceReadsItsSettingsOnceAndIsTheFactoryDevice) {
  ::setenv("ZK_SIM_RTS8822", "usb2=0,modelId=7", 1);
  // The variable must be set before the first shared() call in the process, because later calls
  // return the same device without reading it again.
  auto d = zksim::rts8822::shared();
  ::unsetenv("ZK_SIM_RTS8822");
  EXPECT_FALSE(d->config().usb2);
  EXPECT_EQ(d->config().modelId, 7);
  EXPECT_EQ(zksim::rts8822::shared(), d);
  // Starts from an empty attachment list, so the match below can only come from the attach by
  // name. The second call leaves nothing attached for later tests.
  zksim::detachAll();
  ASSERT_TRUE(zksim::attachByName("rts8822"));
  EXPECT_EQ(zksim::match(zksim::rts8822::kProductId), d);
  zksim::detachAll();
}

TEST_F(SimTest, TheEventLogKeepsTheNewestEventsUpToItsLimit) {
  for (uint8_t v = 1; v <= 5; ++v) ASSERT_TRUE(wire->writeReg(0xE830, v));
  // Lowering the limit trims the existing log at once: of the writes 1 to 5, 3, 4 and 5 remain.
  // The next write, 6, then pushes out 3.
  dev->setEventLimit(3);
  auto writes = dev->events(EventKind::RegWrite);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes.front().data, std::vector<uint8_t>{3});
  ASSERT_TRUE(wire->writeReg(0xE830, 6));
  writes = dev->events(EventKind::RegWrite);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes.front().data, std::vector<uint8_t>{4});
  EXPECT_EQ(writes.back().data, std::vector<uint8_t>{6});
}

}  // namespace
}  // namespace simrts

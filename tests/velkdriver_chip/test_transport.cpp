// The USB transport at the wire, against the simulated RTS8822.
#include <cstring>

#include "ChipFixture.h"

using namespace velkdriver;
using velktest::ChipFixture;

namespace {

// Checks the USB traffic that the chip driver produces. The tests drive CChipDriver through its
// public calls, then compare the recorded transcript and the simulator's registers, RAM and events
// with what is expected. Clearing the transcript after the set-up keeps the opening's own requests
// out of the counts. Faults are injected by copying the simulator's fault set, changing one field
// and setting it back. A channel must be open before commands reach the chip; without one they
// answer 104.
class VelkTransport : public ChipFixture {};

// The 0xEE in the second byte is a guard: the wire request is two bytes long, but the extra byte
// must not reach the caller's buffer.
TEST_F(VelkTransport, AOneByteReadAsksForTwoBytesAndDeliversOne) {
  ASSERT_EQ(open(), 0u);
  sim->setReg(0xE812, 0x5A);
  zksim::clearTranscript();
  u8 out[2] = {0, 0xEE};
  ASSERT_EQ(chip->USBExecCommand(0x20, 0xE812, 1, out), 0u);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(out[1], 0xEE);
  auto c = calls("control");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].setup.requestType, 0xC0);
  EXPECT_EQ(c[0].setup.value, 0xE812);
  EXPECT_EQ(c[0].setup.index, 0x0100);
  EXPECT_EQ(c[0].setup.length, 2);
}

// 130 bytes split into 64 + 64 + 2, and the address moves on with each piece: 0xE900, 0xE940,
// 0xE980.
TEST_F(VelkTransport, RegisterWritesGoOutInPiecesOfSixtyFourBytes) {
  ASSERT_EQ(open(), 0u);
  zksim::clearTranscript();
  u8 bytes[130];
  for (int i = 0; i < 130; ++i) bytes[i] = u8(i);
  ASSERT_EQ(chip->USBExecCommand(0x21, 0xE900, 130, bytes), 0u);
  auto c = calls("control");
  ASSERT_EQ(c.size(), 3u);
  const uint16_t lengths[3] = {64, 64, 2};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c[i].setup.requestType, 0x40);
    EXPECT_EQ(c[i].setup.value, 0xE900 + 64 * i);
    EXPECT_EQ(c[i].setup.index, 0x0000);
    EXPECT_EQ(c[i].setup.length, lengths[i]);
  }
  // The last byte lands at 0xE900 + 129 = 0xE981, which shows that the two-byte piece took both
  // its address and its data from the right place.
  EXPECT_EQ(sim->reg(0xE981), 129);
}

TEST_F(VelkTransport, ARamWriteResetsTheDmaSetsItUpInWordsAndSendsTheBytesInBulk) {
  ASSERT_EQ(open(), 0u);
  zksim::clearTranscript();
  std::vector<u8> data(0x3600);
  // Multiplying by 7 runs through all 256 byte values before repeating, so lost or shifted bytes
  // show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = u8(i * 7);
  ASSERT_EQ(chip->USBExecCommand(0x09, 0, 0x3600, data.data()), 0u);
  auto c = calls("control");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].setup.index, 0x0800);  // DMA reset
  EXPECT_EQ(c[0].setup.length, 1);
  EXPECT_EQ(c[1].setup.index, 0x0401);  // set-up, write
  EXPECT_EQ(c[1].setup.value, 0);
  // The length is sent in words, low byte first: 0x3600 bytes are 0x1B00 words, seen here as 00 1B
  // from the fourth byte on.
  EXPECT_EQ(c[1].data, (std::vector<u8>{0x00, 0x00, 0x00, 0x00, 0x1B, 0x00}));
  // Adding up the bytes done leaves the size of the single bulk transfers open; only the total is
  // fixed.
  size_t bulk = 0;
  for (auto& e : calls("bulkOut")) bulk += e.done;
  EXPECT_EQ(bulk, 0x3600u);
  EXPECT_EQ(sim->ram(0, 16), std::vector<u8>(data.begin(), data.begin() + 16));
  std::vector<u8> back(0x3600);
  ASSERT_EQ(chip->USBExecCommand(0x08, 0, 0x3600, back.data()), 0u);
  EXPECT_EQ(back, data);
}

TEST_F(VelkTransport, UnknownCommandsAnswer103UntilTheLatchIsSetThen100) {
  u8 b = 0;
  EXPECT_EQ(chip->USBExecCommand(0x20, 0xE800, 1, &b), 104u);  // no channel
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(chip->USBExecCommand(0x30, 0, 1, &b), 103u);
  // The latch takes precedence over the command check: the same unknown command that answered 103
  // now answers 100.
  chip->usbError = 1;
  EXPECT_EQ(chip->USBExecCommand(0x30, 0, 1, &b), 100u);
}

TEST_F(VelkTransport, ControlFailuresAreRetriedEightTimesAndLatchUntilTheNextOpen) {
  ASSERT_EQ(open(), 0u);
  struct Case {
    int failures;
    u32 status;
  } cases[] = {{7, 0}, {8, 100}};
  // With seven failures the eighth try succeeds; with eight all tries are used up. Both cases
  // therefore show eight requests, and only the status tells them apart. The failing case has to
  // come last, because its latch would spoil the status of a case after it.
  for (const Case& c : cases) {
    auto f = sim->faults();
    f.failControl = c.failures;
    sim->setFaults(f);
    zksim::clearTranscript();
    u8 v[4] = {1, 2, 3, 4};
    EXPECT_EQ(chip->USBExecCommand(0x21, 0xE900, 4, v), c.status) << c.failures;
    EXPECT_EQ(calls("control").size(), size_t(c.failures < 8 ? c.failures + 1 : 8));
  }
  // Sticky: a request that now succeeds still reports 100.
  u8 b[2] = {};
  EXPECT_EQ(chip->USBExecCommand(0x20, 0xE900, 2, b), 100u);
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(chip->USBExecCommand(0x20, 0xE900, 2, b), 0u);
}

// The one injected failure is absorbed by the recovery: the device is reset, the channel opened
// again and the read repeated, so the caller sees 0.
TEST_F(VelkTransport, AFailingOneByteReadReopensTheChannelOnce) {
  ASSERT_EQ(open(), 0u);
  auto f = sim->faults();
  f.failOneByteReads = 1;
  sim->setFaults(f);
  zksim::clearTranscript();
  u8 b = 0;
  EXPECT_EQ(chip->USBExecCommand(0x20, 0xE800, 1, &b), 0u);
  EXPECT_EQ(calls("reset").size(), 1u);
  EXPECT_EQ(calls("close").size(), 2u);  // the channel's and the reset's
  EXPECT_EQ(calls("open").size(), 2u);  // the reset's open and the channel's
}

TEST_F(VelkTransport, AHeldDeviceIsTriedThirtyTimesASecondApart) {
  struct Case {
    int held;
    u32 status;
  } cases[] = {{29, 0}, {-1, 104}};
  for (const Case& c : cases) {
    // The second case must start without the channel that the first one opened.
    chip->CdUSBCloseDriver();
    auto f = sim->faults();
    f.heldOpens = c.held;
    sim->setFaults(f);
    zksim::clearTranscript();
    const uint64_t slept = zk::clock::sleptMicros();
    chip->CdSetDeviceName(reinterpret_cast<void*>(uintptr_t(velktest::scannerId())));
    // The list open, so the reset's own open does not count.
    chip->CdSetDeviceName(nullptr);
    const u32 ids[1] = {velktest::scannerId()};
    EXPECT_EQ(chip->CdUSBOpenDriver(1, ids), c.status) << c.held;
    EXPECT_EQ(calls("open").size(), 30u) << c.held;
    // After 29 refusals the 30th open succeeds, with 29 waits before it. When the device stays
    // held, the 30th failure is followed by a wait too, hence 30 seconds.
    EXPECT_GE(zk::clock::sleptMicros() - slept, (c.held < 0 ? 30u : 29u) * 1'000'000ull);
  }
}

TEST_F(VelkTransport, TheOpenByNameResetsConfiguresAndIgnoresTheList) {
  // No device has this id, so the open can only succeed if the list is not consulted.
  const u32 wrong[1] = {0x12345678};
  chip->CdSetDeviceName(reinterpret_cast<void*>(uintptr_t(velktest::scannerId())));
  ASSERT_EQ(chip->CdUSBOpenDriver(1, wrong), 0u);
  EXPECT_EQ(chip->deviceOpen, 1);
  EXPECT_EQ(chip->usb2, 1);
  EXPECT_EQ(calls("reset").size(), 1u);
  EXPECT_EQ(sim->configuration(), 1);
  // By the list: no reset, no configuration request.
  chip->CdUSBCloseDriver();
  chip->CdSetDeviceName(nullptr);
  zksim::clearTranscript();
  // The absent id comes first, so the open has to pass over it and go on to the second entry.
  const u32 ids[2] = {0x12345678, velktest::scannerId()};
  ASSERT_EQ(chip->CdUSBOpenDriver(2, ids), 0u);
  EXPECT_EQ(calls("reset").size(), 0u);
  EXPECT_EQ(calls("setConfiguration").size(), 0u);
  // An absent scanner.
  chip->CdUSBCloseDriver();
  auto f = sim->faults();
  f.absent = true;
  sim->setFaults(f);
  // ids + 1 with a count of 1 leaves only the scanner's own id, so the 104 comes from the absent
  // device and not from a wrong id.
  EXPECT_EQ(chip->CdUSBOpenDriver(1, ids + 1), 104u);
  EXPECT_EQ(chip->deviceOpen, 0);
}

TEST_F(VelkTransport, TheUsbSpeedComesFromTheChip) {
  auto c = sim->config();
  c.usb2 = false;
  sim->setConfig(c);
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(chip->usb2, 0);
}

TEST_F(VelkTransport, ButtonsAreReadFromTheStatusRegisterInTheirOrder) {
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(chip->CdMacGetButtonStatus(), 0u);  // nothing pressed
  for (u32 button = 1; button <= 4; ++button) {
    sim->pressButton(int(button));
    EXPECT_EQ(chip->CdMacGetButtonStatus(), button);
    // Bit 7 is the press latch. The driver clears it after reading, which is why the next call
    // answers 0 for the same press.
    EXPECT_EQ(sim->reg(0xE964) & 0x80, 0);  // the latch written back clear
    EXPECT_EQ(chip->CdMacGetButtonStatus(), 0u) << button;  // reported once
  }
  chip->CdUSBCloseDriver();
  sim->pressButton(1);
  // A closed channel answers the same 0 as no button pressed, so a caller can't tell the two
  // apart.
  EXPECT_EQ(chip->CdMacGetButtonStatus(), 0u);  // no channel
}

TEST_F(VelkTransport, HandlesOfZeroOrMinusOneCloseTheChannel) {
  ASSERT_EQ(open(), 0u);
  EXPECT_EQ(chip->CdSetDeviceHandle(7), 0u);
  EXPECT_EQ(chip->CdGetDeviceHandle(), 7u);
  // 0xFFFFFFFF is -1 as a u32. The call reports the closed channel as 104, and the register read
  // below confirms that the channel is really gone.
  EXPECT_EQ(chip->CdSetDeviceHandle(0xFFFFFFFFu), 104u);
  EXPECT_EQ(chip->handleSet, 0);
  u8 b;
  EXPECT_EQ(chip->USBExecCommand(0x20, 0xE800, 1, &b), 104u);
}

TEST_F(VelkTransport, TheSynchronousReadPollsATickApartAndGivesUpAtItsDeadline) {
  ASSERT_EQ(open(), 0u);
  std::vector<u8> buf(4096);
  // A start value other than 0 shows that the failing call resets the count itself.
  u64 done = 77;
  // No channel count in 0xE812: the level cannot be read, 101 at once.
  EXPECT_EQ(chip->USBGetVideoRam(buf.size(), buf.data(), &done), 101u);
  EXPECT_EQ(done, 0u);
  // A level that never reaches the request: 101 after the deadline, and the DMA abort.
  sim->setReg(0xE812, 0xC0);
  sim->clearEvents();
  const uint64_t t0 = zk::clock::nowMicros();
  EXPECT_EQ(chip->USBGetVideoRam(buf.size(), buf.data(), &done), 101u);
  // The wait is measured on the simulated clock, at least 30 seconds of it.
  EXPECT_GE(zk::clock::nowMicros() - t0, 30'000'000u);
  EXPECT_EQ(sim->count(zksim::rts8822::EventKind::DmaAbort), 1u);
}

TEST(VelkTransportText, HexToIntReadsLeadingHexDigits) {
  EXPECT_EQ(CChipDriver::HexToInt("2F1D8822"), 0x2F1D8822u);
  // Both letter cases are accepted, and reading stops at the z, so the 1 behind it does not count.
  EXPECT_EQ(CChipDriver::HexToInt("ffz1"), 0xFFu);
  EXPECT_EQ(CChipDriver::HexToInt(""), 0u);
}

}  // namespace

// The microcontroller's nibble bus and its command set, against the test
// chip's micro model.
#include <cstring>
#include <vector>

#include "Asic.h"
#include "EngineFixture.h"

using namespace morx;
using namespace morxtest;

using Bytes = std::vector<uint8_t>;

// Each byte is sent high nibble first in bits 4-7 of 0x6C, with bit 0 as the strobe going high,
// low, high. The 5 of 0x5F becomes 0x51, 0x50, 0x51. Three bytes give six nibbles and so 18
// writes.
TEST_F(MorxWire, BusSendsNibblesWithStrobePulses) {
  ScanCtrl sc;
  chip->Clear();
  const uint64_t slept = zk::clock::sleptMicros();
  const BYTE cmd[3] = {0x5F, 0x02, 0x01};
  ASSERT_EQ(sc.WriteExtCmd(cmd, 3), 0);
  EXPECT_EQ(chip->WritesTo(0x6C), (Bytes{0x51, 0x50, 0x51, 0xF1, 0xF0, 0xF1, 0x01, 0x00, 0x01, 0x21, 0x20, 0x21,
                                         0x01, 0x00, 0x01, 0x11, 0x10, 0x11}));
  ASSERT_EQ(chip->microCommands.size(), 1u);
  EXPECT_EQ(chip->microCommands[0], (Bytes{0x5F, 0x02, 0x01}));
  // Eighteen pauses of Sleep(5), each one tick of 1/60 s.
  EXPECT_EQ(zk::clock::sleptMicros() - slept, 18u * 16666u);
  // Direction: inputs for the ready poll, then host-driven for every nibble.
  const auto dirs = chip->WritesTo(0x6E);
  EXPECT_EQ(dirs.front(), 0x0D);
  EXPECT_EQ(dirs.back(), 0xFD);
}

// The version byte is shown as two decimal digits after "0.", so 7 needs a leading zero, 0x3A
// prints as 58, and 123 keeps its last two digits. Filling the buffer with 'x' makes the
// comparison fail if the terminator is not written.
TEST_F(MorxWire, BusReceivesNibblesHighFirst) {
  Asic bus;
  struct Case {
    uint8_t reply;
    const char* text;
  } cases[] = {{45, "0.45"}, {7, "0.07"}, {0x3A, "0.58"}, {123, "0.23"}};
  for (const auto& c : cases) {
    chip->microReplies[{0x56, 0x00}] = {c.reply};
    char text[8];
    std::memset(text, 'x', sizeof text);
    bus.GetFirmwareVersion(text);
    EXPECT_STREQ(text, c.text);
  }
  // Acknowledge: ten strobe-low writes, then strobe high, for each nibble.
  chip->microReplies[{0x5D, 0x00}] = {0x3A};
  chip->Clear();
  BYTE state = 0;
  bus.GetLampInstantWarmupState(&state);
  EXPECT_EQ(state, 0x3A);
  auto w = chip->WritesTo(0x6C);
  ASSERT_GE(w.size(), 22u);
  // The last 22 writes are the acknowledges of the two nibbles of 0x3A, 11 each. The nibble just
  // read is echoed in bits 4-7, so 3 gives 0x30 and 0x31, and A gives 0xA0 and 0xA1.
  const Bytes tail(w.end() - 22, w.end());
  Bytes expect(10, 0x30);
  expect.push_back(0x31);
  expect.insert(expect.end(), 10, 0xA0);
  expect.push_back(0xA1);
  EXPECT_EQ(tail, expect);
}

// The ready poll is a bounded wait and not a gate: after 10,000 unanswered polls the command is
// sent and reports 0. Callers therefore see -1 for a failed register access, not for a busy micro.
TEST_F(MorxWire, NeverReadyMicroCostsTheFullPollAndTheCommandStillGoesOut) {
  ScanCtrl sc;
  chip->microNeverReady = true;
  chip->Clear();
  const BYTE cmd[2] = {0x54, 0x00};
  ASSERT_EQ(sc.WriteExtCmd(cmd, 2), 0);
  size_t polls = 0;
  for (const auto& e : chip->Of(Ev::RegRead))
    if (e.a == 0x6C) ++polls;
  EXPECT_EQ(polls, 10000u);
  EXPECT_EQ(chip->microCommands.back(), (Bytes{0x54, 0x00}));
  // A failed register access ends the send with -1.
  chip->failReads = {0x6C};
  EXPECT_EQ(sc.WriteExtCmd(cmd, 2), -1);
}

// A micro that never presents a nibble reads as a failure after 3,001 polls;
// the presence probes then report nothing present instead of reading the
// untouched zeros as "present".
TEST_F(MorxWire, SilentMicroReadsAsAbsent) {
  Asic bus;
  ScanCtrl& sc = bus.Ctrl();
  BYTE b[2] = {0x11, 0x22};
  chip->Clear();
  EXPECT_FALSE(sc.ReadExtData(b, 2));
  size_t polls = 0;
  for (const auto& e : chip->Of(Ev::RegRead))
    if (e.a == 0x6C) ++polls;
  EXPECT_EQ(polls, 3001u);
  // The read clears the byte it is working on and gives up at the first nibble, so b[1] keeps its
  // old value. Data after a failed read must not be used, because a reply of 0 means "present" to
  // the probes.
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 0x22);
  // The adapter flag has to be set here, or GetDeviceStatus would answer false without talking to
  // the micro and the silent case would go untested.
  bus.m_dwXpaAdapterFlag = 0xFFFFFFFF;
  EXPECT_FALSE(bus.GetDeviceStatus(1));
  EXPECT_FALSE(bus.GetDeviceStatus(2));
}

// A probe reports present when the reply byte is 0, and any other tested value, 0x01 or 0x80,
// means absent. Types 1 and 2 differ in the second command byte, and type 3 is not a known device.
TEST_F(MorxWire, PresenceProbes) {
  Asic bus;
  chip->Clear();
  EXPECT_FALSE(bus.GetDeviceStatus(1));  // adapter flag clear: nothing sent
  EXPECT_TRUE(chip->microCommands.empty());
  EXPECT_FALSE(bus.GetDeviceStatus(3));
  bus.m_dwXpaAdapterFlag = 0xFFFFFFFF;
  struct Case {
    BYTE type;
    Bytes cmd;
    uint8_t reply;
    BOOL present;
  } cases[] = {{1, {0x51, 0x03}, 0x00, 1}, {1, {0x51, 0x03}, 0x01, 0}, {2, {0x51, 0x02}, 0x80, 0},
               {2, {0x51, 0x02}, 0x00, 1}};
  for (const auto& c : cases) {
    chip->microReplies[c.cmd] = {c.reply};
    EXPECT_EQ(bus.GetDeviceStatus(c.type), c.present) << int(c.type) << " " << int(c.reply);
    EXPECT_EQ(chip->microCommands.back(), c.cmd);
  }
}

// Feeder actions send a 0x50 command and then fetch the result with 0x51, 0x01. For the length,
// bytes 1 and 2 are tens and units and the 7 in byte 4 is tenths: 20 + 9 + 0.7 = 29.7. A first
// byte of 0x15 marks an error, and the caller's length is then left untouched.
TEST_F(MorxWire, FeederCommands) {
  Asic bus;
  float length = -1;
  chip->microReplies[{0x51, 0x01}] = {0x00, 0x02, 0x09, 0x00, 0x07, 0x00};
  EXPECT_EQ(bus.FeedADFPaper(&length), 0);
  EXPECT_FLOAT_EQ(length, 29.7f);
  ASSERT_GE(chip->microCommands.size(), 2u);
  EXPECT_EQ(chip->microCommands[chip->microCommands.size() - 2], (Bytes{0x50, 0x01}));
  EXPECT_EQ(chip->microCommands.back(), (Bytes{0x51, 0x01}));
  chip->microReplies[{0x51, 0x01}] = {0x15, 0, 0, 0, 0, 0x03};
  length = -1;
  EXPECT_EQ(bus.FeedADFPaper(&length), 3);
  EXPECT_FLOAT_EQ(length, -1);
  chip->microReplies[{0x51, 0x01}] = {0x15, 0x04};
  EXPECT_EQ(bus.EjectADFPaper(), 4);
  // The error code in byte 1 counts only when byte 0 is 0x15; here byte 0 is 0, so the leftover 4
  // is ignored. ClearADFError looks at byte 3 instead and succeeds on 0x15 there.
  chip->microReplies[{0x51, 0x01}] = {0x00, 0x04};
  EXPECT_EQ(bus.EjectADFPaper(), 0);
  chip->microReplies[{0x51, 0x01}] = {0, 0, 0, 0x15, 0, 0, 0, 0};
  EXPECT_TRUE(bus.ClearADFError());
  chip->microReplies[{0x51, 0x01}] = {0, 0, 0, 0x14, 0, 0, 0, 0};
  EXPECT_FALSE(bus.ClearADFError());
  chip->microReplies[{0x51, 0x01}] = {0x41, 0x07};
  BYTE hatch = 9, paper = 9;
  EXPECT_EQ(bus.CheckADFState(&hatch, &paper), 7);
  EXPECT_EQ(hatch, 0);
  EXPECT_EQ(paper, 1);
  EXPECT_EQ(chip->microCommands[chip->microCommands.size() - 2], (Bytes{0x50, 0x06}));
}

// The button id comes from the device; only ids that fit the 16-bit mask shift.
TEST_F(MorxWire, ButtonMaskFromTheInterruptByte) {
  // Ids share a bit in pairs: the bit number is id / 2 - 1, so 2 and 3 give bit 0, 6 gives bit 2
  // and 33 gives bit 15. Ids 0 and 1 would make the shift negative and 34 would pass bit 15, so
  // these answer 0.
  Asic bus;
  struct Case {
    uint8_t id;
    WORD mask;
  } cases[] = {{0, 0}, {1, 0}, {2, 0x0001}, {3, 0x0001}, {6, 0x0004}, {32, 0x8000}, {33, 0x8000}, {34, 0},
               {200, 0}, {255, 0}};
  for (const auto& c : cases) {
    chip->buttonId = c.id;
    EXPECT_EQ(bus.GetButtonStatus(), c.mask) << int(c.id);
  }
}

// The lamp selection decides how many indicator commands follow the error code: none for 0, one
// for 1 and two for 2. A non-zero code adds 0x80 to the second command, 0x30 to 0xB0, and 0x04 to
// the third, 0x0A to 0x0E.
TEST_F(MorxWire, PanelAndIndicatorCommands) {
  Asic bus;
  ScanCtrl& sc = bus.Ctrl();
  struct Case {
    int lampSelect;
    BYTE code;
    std::vector<Bytes> cmds;
  } cases[] = {{1, 0, {{0x5F, 0x01, 0x00}, {0x5F, 0x03, 0x30}}},
               {2, 0, {{0x5F, 0x01, 0x00}, {0x5F, 0x03, 0x30}, {0x5F, 0x00, 0x0A}}},
               {2, 5, {{0x5F, 0x01, 0x05}, {0x5F, 0x03, 0xB0}, {0x5F, 0x00, 0x0E}}},
               {0, 5, {{0x5F, 0x01, 0x05}}}};
  for (const auto& c : cases) {
    sc.Shared().lampSelect = c.lampSelect;
    chip->microCommands.clear();
    bus.SetErrorCode(c.code);
    EXPECT_EQ(chip->microCommands, c.cmds) << c.lampSelect << " " << int(c.code);
  }
  chip->microCommands.clear();
  chip->Clear();
  // Panel item 1 is accepted but has no command, so it returns 0 without traffic. Item 2 sends the
  // low byte of its value, 0x107 becoming 0x07. When reading, the 0xFFFFFFFF seed shows that the
  // whole DWORD is replaced, not just its low byte.
  EXPECT_EQ(bus.SetControlPanelValue(1, 5), 0);
  EXPECT_TRUE(chip->events.empty());
  EXPECT_EQ(bus.SetControlPanelValue(2, 0x107), 0);
  EXPECT_EQ(chip->microCommands.back(), (Bytes{0x53, 0x07}));
  chip->microReplies[{0x52, 0x00}] = {9};
  chip->Clear();
  DWORD value = 0xFFFFFFFF;
  EXPECT_EQ(bus.GetControlPanelValue(2, &value), 0);
  EXPECT_EQ(value, 9u);
  const auto usb = chip->Of(Ev::UsbWrite);
  ASSERT_EQ(usb.size(), 2u);
  EXPECT_EQ(usb[0].a, 0x19u);
  EXPECT_EQ(usb[1].b, 0x10u);
  EXPECT_EQ(chip->Of(Ev::Interrupt).size(), 1u);
  EXPECT_EQ(bus.GetControlPanelValue(1, &value), 0);
  EXPECT_EQ(value, 0u);
  chip->Clear();
  bus.SwitchPowerSave(1);
  bus.SwitchCancelButton(1);
  EXPECT_EQ(chip->microCommands[chip->microCommands.size() - 2], (Bytes{0x5F, 0x00, 0x14}));
  EXPECT_EQ(chip->microCommands.back(), (Bytes{0x5C, 0x01}));
  const auto w = chip->Of(Ev::UsbWrite);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].a, 0x15u);
  EXPECT_EQ(w[0].b, 0u);
  EXPECT_EQ(w[1].b, 1u);
  EXPECT_EQ(bus.SwitchButtonResponse(1), 0);
  EXPECT_EQ(chip->microCommands.back(), (Bytes{0x5F, 0x02, 0x01}));
  chip->microReplies[{0x5B, 0x00}] = {1};
  EXPECT_EQ(bus.GetCCDType(), 1);
}

// Both writes must share one request, with the direction register 0x6E ahead of the data register
// 0x6C. InitiateBus has to leave the controller in immediate mode, or later register writes would
// stay queued.
TEST_F(MorxWire, InitiateBusQueuesItsWrites) {
  ScanCtrl sc;
  chip->Clear();
  ASSERT_TRUE(sc.InitiateBus());
  const auto w = chip->Of(Ev::RegWrite);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].a, 0x6Eu);
  EXPECT_EQ(w[0].b, 0xFDu);
  EXPECT_EQ(w[1].a, 0x6Cu);
  EXPECT_EQ(w[1].b, 0xF1u);
  EXPECT_EQ(w[0].request, w[1].request);
  EXPECT_EQ(sc.GetIOMode(), kIoImmediate);
}

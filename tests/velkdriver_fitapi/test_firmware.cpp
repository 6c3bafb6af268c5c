// The in-process firmware on the simulated RTS8822: the INQUIRY reply, the
// window block's decoding and refusals, the NVRAM window with its serial
// path, and the answers of the small operations.
#include <gtest/gtest.h>

#include "FitFixture.h"

using namespace velkdriver;

namespace {

struct NvAccess {  // the boundary's NVRAM request
  u16 Offset;
  u8* Data;
  u16 Length;
};

// A SET WINDOW block as the flow-control layer encodes it.
std::vector<u8> windowBlock(u8 source, u8 composition, u8 depth, u16 dpi, u32 left, u32 top, u32 width, u32 length,
                            u8 channel = 0) {
  // Both helpers store big-endian, and put16 keeps just the low 16 bits of its argument, so put32
  // can hand it the whole value for the second half. A resolution of 300 (0x012C) puts 0x01 in
  // byte 10 and 0x2C in byte 11. Fields left unset stay 0.
  std::vector<u8> b(97, 0);
  auto put16 = [&](int at, u32 v) { b[at] = u8(v >> 8), b[at + 1] = u8(v); };
  auto put32 = [&](int at, u32 v) { put16(at, v >> 16), put16(at + 2, v); };
  put16(10, dpi);
  put16(12, dpi);
  put32(14, left);
  put32(18, top);
  put32(22, width);
  put32(26, length);
  b[33] = composition;
  b[34] = depth;
  b[49] = channel;
  b[55] = source;
  return b;
}

}  // namespace

// Drives the core through its one entry point, RTFWCtrl, where an operation code picks the action
// and the data and length change meaning with it. Tests that need the scanner call openForModule
// first. Results are then checked in three places: the returned word, the fields of fit, and the
// simulator's NVRAM as read by nv().
class VelkFirmware : public velktest::FitFixture {
 protected:
  void SetUp() override {
    FitFixture::SetUp();
    fit->scanParam.IniFile = _INI_FILE{};  // the core chooses its own names
    // These two are globals, not members of fit, so a value left by one test would reach the next.
    // The module-open test, for one, leaves g_bInvokedByZK at 1.
    FirstPowerOn = 0;
    g_bInvokedByZK = 0;
  }
  u16 fw(u8 op, void* data = nullptr, u32 length = 0) { return fit->RTFWCtrl(op, data, length); }
  // Operation 0x00 runs before the open and its answer is dropped. What comes back is the answer
  // of 0xA0, which is 1 for an opened scanner and 0 for an absent one. The scanner's id travels in
  // the block's pointer member, so it is a number there and not an address to read.
  u16 openForModule() {
    fw(0x00);
    FwOpenBlock block{0, reinterpret_cast<const void*>(uintptr_t(velktest::scannerId()))};
    return fw(0xA0, &block, sizeof block);
  }
  // The bytes are taken by value so that the pointer in the request stays valid until the
  // operation returns. The offset counts from the start of the writable window, not from NVRAM
  // byte 0: offset 0 is byte 33.
  u16 nvWrite(u16 offset, std::vector<u8> bytes) {
    NvAccess rq{offset, bytes.data(), u16(bytes.size())};
    return fw(0x25, &rq, sizeof rq);
  }
  // strlen leaves the closing NUL out, so the core sees exactly the visible characters. A test
  // that wants zeros in the data must use the vector overload.
  u16 nvWrite(u16 offset, const char* text) { return nvWrite(offset, std::vector<u8>(text, text + std::strlen(text))); }
};

TEST_F(VelkFirmware, InquiryAnswersTheScannersFixedReplyCutToTheLengthAsked) {
  // Only five of the eight bytes are asked for, and six are compared, so the untouched 0xEE shows
  // that the reply stops at the requested length.
  u8 five[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(fw(0x10, five, 5), 0);
  EXPECT_EQ(std::vector<u8>(five, five + 6), (std::vector<u8>{6, 8, 2, 2, 0x8F, 0xEE}));

  u8 reply[256];
  std::memset(reply, 0xEE, sizeof reply);
  ASSERT_EQ(fw(0x10, reply, sizeof reply), 0);
  // The text is three space-padded fields of 8, 16 and 4 characters with no terminator, hence the
  // explicit length of 28.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply + 8), 28), std::string("Realtek RTS8822         V1.0"));
  // Byte 4 of the short reply above, 0x8F, says that 143 bytes follow it, which makes byte 147 the
  // last one. The zeros expected at 148, 200 and 255 therefore show that the rest of a longer
  // buffer is cleared instead of keeping its 0xEE.
  const struct { int at; u8 v; } table[] = {{96, '6'}, {97, '0'}, {100, 0xA3}, {102, 9}, {104, 9}, {109, 0xE1},
                                            {111, 3}, {112, 0x90}, {115, 24}, {116, 24}, {117, 24}, {118, 3},
                                            {119, 0x52}, {120, 4}, {121, 0x92}, {126, 3}, {127, 0x52}, {128, 4},
                                            {129, 0x1A}, {147, 0x3D}, {148, 0}, {200, 0}, {255, 0}, {5, 0}, {36, 0}};
  for (const auto& c : table) EXPECT_EQ(reply[c.at], c.v) << "byte " << c.at;
}

TEST_F(VelkFirmware, SmallOperationsAnswerTheirValuesWithoutADevice) {
  // Set to a value other than 0 so that the answer of 0x97 can be told from the plain success of
  // the other operations.
  fit->calibrationError = 1;
  const struct { u8 op; void* data; u16 want; } table[] = {
      {0x17, nullptr, 128},  // NVRAM size
      {0x97, nullptr, 1},    // the calibration-error byte
      {0x06, nullptr, 104},  // a null handle is a closed channel
      {0x06, reinterpret_cast<void*>(UINTPTR_MAX), 104},
      {0x21, nullptr, 0}, {0x18, nullptr, 0}, {0x22, nullptr, 0}, {0x26, nullptr, 0},
      {0x62, nullptr, 0}, {0x71, nullptr, 0}, {0x93, nullptr, 0}, {0x95, nullptr, 0},
      {0x00, nullptr, 0},
  };
  for (const auto& c : table) EXPECT_EQ(fw(c.op, c.data), c.want) << "op " << int(c.op);
  EXPECT_STREQ(fit->profileName, "FitCalibrate.ini");
  u8 ccd = 0xEE;
  EXPECT_EQ(fw(0x15, &ccd, 1), 0);
  EXPECT_EQ(ccd, 2) << "no device open";
  // Operations that need a request block answer a null one with an error code, and the code
  // differs by operation: 0xFFFF for the NVRAM pair, 108 and 102 for the last two.
  EXPECT_EQ(fw(0x16, nullptr), 0xFFFF);
  EXPECT_EQ(fw(0x25, nullptr), 0xFFFF);
  EXPECT_EQ(fw(0xA1, nullptr), 108);
  EXPECT_EQ(fw(0xA2, nullptr), 102);
}

TEST_F(VelkFirmware, ModuleOpenSetsTheInvokedFlagAllocatesGammaAndCloses) {
  ASSERT_EQ(openForModule(), 1);
  EXPECT_EQ(g_bInvokedByZK, 1);
  EXPECT_EQ(fit->deviceOpen, 1);
  u8 ccd = 0xEE;
  EXPECT_EQ(fw(0x15, &ccd, 1), 0);
  EXPECT_EQ(ccd, u8(CCDType));
  // Filled with a pattern first, so an operation that reported success without storing all four
  // bytes would fail the comparison.
  u32 attached = 0xEEEEEEEE;
  EXPECT_EQ(fw(0x63, &attached, 4), 0);
  EXPECT_EQ(attached, u32(fit->adapterAttached));
  EXPECT_EQ(fw(0x94), 1) << "the carriage rests at home";
  // The length passed with this block is 0 and the flag still arrives, so 0x96 does not depend on
  // the length argument.
  u8 preview[4] = {1, 0, 0, 0};
  EXPECT_EQ(fw(0x96, preview, 0), 0);
  EXPECT_EQ(fit->previewFlag, 1);
  EXPECT_EQ(fw(0x90), 0);
  EXPECT_EQ(fit->deviceOpen, 0);
}

// Replaces only the simulator's fault set, so the same open sequence runs as in the test above and
// the missing device is the single difference.
class VelkFirmwareAbsent : public VelkFirmware {
 protected:
  zksim::rts8822::Faults faults() const override {
    zksim::rts8822::Faults f;
    f.absent = true;
    return f;
  }
};

TEST_F(VelkFirmwareAbsent, ModuleOpenWithoutTheScannerAnswersZero) { EXPECT_EQ(openForModule(), 0); }

TEST_F(VelkFirmware, SerialAtTheSerialOffsetWritesTheTextAndItsDescriptor) {
  ASSERT_EQ(openForModule(), 1);
  // Window offset 25 is NVRAM byte 33 + 25 = 58, the start of the serial text. A write there also
  // rebuilds the string descriptor at byte 0.
  ASSERT_EQ(nvWrite(25, "ABC123"), 0);
  const auto n = nv();
  EXPECT_EQ(std::string(n.begin() + 58, n.begin() + 64), "ABC123");
  // The first byte is the descriptor's own length, 2 + 2 x 6 = 14, and 3 marks a string. Each
  // character then takes two bytes, low byte first.
  const std::vector<u8> descriptor{0x0E, 3, 'A', 0, 'B', 0, 'C', 0, '1', 0, '2', 0, '3', 0};
  EXPECT_EQ(std::vector<u8>(n.begin(), n.begin() + 14), descriptor);
  // Byte 32 brings the sum over bytes 0 to 12 up to 0x5A modulo 256. Here the sum is 365, so the
  // check byte is 90 - 365 + 512 = 237, or 0xED.
  u32 sum = 0;
  for (int i = 0; i <= 12; ++i) sum += n[i];
  EXPECT_EQ(n[32], u8(0x5A - sum));
}

TEST_F(VelkFirmware, RefusedSerialLeavesTheDescriptorAndZeroFilledSerialEndsAtItsFirstNul) {
  ASSERT_EQ(openForModule(), 1);
  ASSERT_EQ(nvWrite(25, "ABC123"), 0);
  const auto before = nv();
  EXPECT_EQ(nvWrite(25, "AB_12"), 0xFFFF);
  auto after = nv();
  // The first 33 bytes cover the descriptor and its check byte. After a refusal they still
  // describe the old serial while the text area holds the new one, so 0xFFFF does not mean that
  // nothing was written.
  EXPECT_EQ(std::vector<u8>(after.begin(), after.begin() + 33), std::vector<u8>(before.begin(), before.begin() + 33));
  EXPECT_EQ(std::string(after.begin() + 58, after.begin() + 63), "AB_12") << "the raw bytes went first";

  // Eleven bytes are sent but only three count as text, giving a descriptor length of 8 with the
  // characters at bytes 2, 4 and 6.
  std::vector<u8> padded{'X', 'Y', '9', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(nvWrite(25, padded), 0);
  after = nv();
  EXPECT_EQ(after[0], 2 + 2 * 3);
  EXPECT_EQ(after[2], 'X');
  EXPECT_EQ(after[6], '9');
}

TEST_F(VelkFirmware, WindowWritesAndReadsAreClampedToTheirAreas) {
  ASSERT_EQ(openForModule(), 1);
  const auto before = nv();
  ASSERT_EQ(nvWrite(0, std::vector<u8>{0xA1, 0xA2, 0xA3, 0xA4}), 0);
  auto after = nv();
  // All 128 bytes are compared, so a write that also touched a neighbour of bytes 33 to 36 would
  // be caught.
  for (int i = 0; i < 128; ++i)
    EXPECT_EQ(after[i], (i >= 33 && i <= 36) ? u8(0xA1 + i - 33) : before[i]) << "NVRAM " << i;

  // A write from offset 20 of ten bytes stops at the serial area.
  ASSERT_EQ(nvWrite(20, std::vector<u8>(10, 0x55)), 0);
  after = nv();
  // Offset 20 is byte 53, which leaves room for five of the ten bytes, 53 to 57, before the serial
  // text at 58.
  EXPECT_EQ(after[57], 0x55);
  EXPECT_EQ(after[58], before[58]);

  // The readable window is the 50 bytes from 33 to 82. Offset 49 with length 10 gives one byte,
  // offset 60 is pulled back to the last byte, and offset 10 with length 50 gives the 40 bytes
  // from 43 on.
  struct { u16 offset, length; u32 count; u8 first; } reads[] = {
      {0, 4, 4, 33}, {49, 10, 1, 82}, {60, 3, 1, 82}, {10, 50, 40, 43}, {0, 127, 50, 33}};
  for (const auto& r : reads) {
    std::vector<u8> buf(200, 0xEE);
    NvAccess rq{r.offset, buf.data(), r.length};
    ASSERT_EQ(fw(0x16, &rq, sizeof rq), 0);
    for (u32 i = 0; i < r.count; ++i) EXPECT_EQ(buf[i], after[r.first + i]) << r.offset << "/" << r.length;
    EXPECT_EQ(buf[r.count], 0xEE) << "nothing past the window: " << r.offset << "/" << r.length;
  }
  std::vector<u8> all(200, 0xEE);
  // A length of 127 is still held to the window, but a length of 200 returns the whole NVRAM from
  // byte 0, cut at its 128 bytes.
  NvAccess whole{0, all.data(), 200};
  ASSERT_EQ(fw(0x16, &whole, sizeof whole), 0);
  EXPECT_EQ(std::vector<u8>(all.begin(), all.begin() + 128), after);
  EXPECT_EQ(all[128], 0xEE);
}

TEST_F(VelkFirmware, WindowBlocksWithoutADecodingAreRefusedAndTheAdapterWindowMovesLeft) {
  ASSERT_EQ(openForModule(), 1);
  struct { u8 composition, depth; u16 want; } table[] = {
      {1, 8, 0xFFCE}, {3, 8, 0xFFCE}, {5, 9, 0xFFCE}, {5, 24, 0xFFCE}, {5, 8, 0}, {2, 16, 0}, {0, 1, 0}};
  for (const auto& c : table) {
    auto b = windowBlock(0, c.composition, c.depth, 300, 10, 10, 100, 20);
    EXPECT_EQ(fw(0x20, b.data(), u32(b.size())), c.want) << int(c.composition) << "/" << int(c.depth);
  }
  auto grey = windowBlock(0, 2, 8, 300, 10, 10, 100, 20, 0x20);
  ASSERT_EQ(fw(0x20, grey.data(), u32(grey.size())), 0);
  EXPECT_EQ(fit->scanInfo.colorMode, 1);
  EXPECT_EQ(fit->scanInfo.channel, 2) << "blue";

  // Source 1 in the block becomes source 2 in the core, and the left edge moves by 660 at 600 dpi:
  // 1000 - 660 = 340.
  auto ta = windowBlock(1, 5, 8, 600, 1000, 0, 200, 20);
  ASSERT_EQ(fw(0x20, ta.data(), u32(ta.size())), 0);
  EXPECT_EQ(fit->scanInfo.left, 340u);
  EXPECT_EQ(fit->source, 2);
  auto noWidth = windowBlock(0, 5, 8, 300, 0, 0, 0, 20);
  EXPECT_EQ(fw(0x20, noWidth.data(), u32(noWidth.size())), 0xFFCE);
}

TEST_F(VelkFirmware, ReadsBeforeAWindowAndWaveTestsIntoShortBuffersAreRefused) {
  ASSERT_EQ(openForModule(), 1);
  std::vector<u8> buf(4096);
  EXPECT_EQ(fw(0x40, buf.data(), 100), 101);
  EXPECT_EQ(fw(0x91, buf.data(), u32(buf.size())), 0xFFFF) << "no window: no line to size";
  auto b = windowBlock(0, 5, 8, 300, 10, 10, 100, 20);
  ASSERT_EQ(fw(0x20, b.data(), u32(b.size())), 0);
  // The buffer really has 4096 bytes, so the refusal rests on the length passed in, one byte short
  // of 100 pixels x 3 colours.
  EXPECT_EQ(fw(0x91, buf.data(), 299), 0xFFFF) << "a colour line of 100 pixels needs 300 bytes";
}

TEST_F(VelkFirmware, CarriageMoveOfZeroAnswersSuccessAndEveryMoveAnswersFailure) {
  ASSERT_EQ(openForModule(), 1);
  EXPECT_EQ(fw(0x92, nullptr, 0), 0);
  EXPECT_EQ(fw(0x92, nullptr, 40), 0xFFFF);
  // The signed step count travels in the unsigned length argument, so -40 arrives as 0xFFFFFFD8.
  // Both directions give the same answer, which leaves the home sensor read by 0x94 as the check
  // on where the carriage ended.
  EXPECT_EQ(fw(0x92, nullptr, u32(-40)), 0xFFFF);
  EXPECT_EQ(fw(0x94), 1) << "back home after forty steps each way";
}

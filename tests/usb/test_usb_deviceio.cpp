// The device-I/O functions over the binding: the exact control, bulk and
// button traffic the engine's calls produce, and what they do with a closed
// scanner.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "DeviceIO.h"
#include "UsbTestRoot.h"

// Checks the Windows-style calls DeviceIoControl, ReadFile and WriteFile, together with the USB
// button functions, down to the packets they put on a scripted device. OpenScanner creates the
// binding in gpKelvoScanner and sets gpInitialized when init succeeds; later calls go through that
// binding until CloseScanner drops it. Both are globals that outlive a test, so the two fixtures
// close the scanner in TearDown. Tests queue the device's replies first, make the call, then
// compare its answer, its out-parameters and the transcript.
static usbtest::RootAtLoad rootAtLoad __attribute__((init_priority(101)));

namespace {

using usbtest::Calls;
using usbtest::Entries;
using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// An open scanner: OpenScanner has found and initialised the scripted device,
// and the transcript starts empty.
class UsbOpenDevice : public usbtest::UsbFixture {
 protected:
  void SetUp() override {
    UsbFixture::SetUp();
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs against a
    // scanner that did not open.
    ASSERT_EQ(OpenScanner(), TRUE);
    zksim::clearTranscript();
    GetLastError();
  }
  // The scanner is closed while the fixture's device still exists. A binding left over would make
  // the next test's OpenScanner answer without searching.
  void TearDown() override {
    CloseScanner();
    UsbFixture::TearDown();
  }
};

// Starts with no binding, but its tests may open one, so TearDown closes whatever they left,
// including a binding whose open failed.
class UsbClosedDevice : public usbtest::UsbFixture {
 protected:
  void TearDown() override {
    CloseScanner();
    UsbFixture::TearDown();
  }
};

bool SamePacket(const zksim::SetupPacket& a, const zksim::SetupPacket& b) {
  return a.requestType == b.requestType && a.request == b.request && a.value == b.value && a.index == b.index &&
         a.length == b.length;
}

// --- Opening and closing ----------------------------------------------------------

TEST_F(UsbClosedDevice, OpenFindsProductZeroResetsAndInitialises) {
  EXPECT_EQ(OpenScanner(), TRUE);
  EXPECT_EQ(gpInitialized, 1);
  EXPECT_EQ(Calls(), (Strings{"find", "reset", "init"}));
  auto t = zksim::transcript();
  // One product runs through all three calls: the search for 0 goes out as 0x1605, and reset and
  // init use the same id.
  EXPECT_EQ(t[0].value, 0x1605u);
  EXPECT_EQ(t[1].value, 0x1605u);
  EXPECT_EQ(t[2].value, 0x1605u);
  // A second open only answers.
  EXPECT_EQ(OpenScanner(), TRUE);
  EXPECT_EQ(zksim::transcriptSize(), 3u);
}

TEST_F(UsbClosedDevice, FailedOpenKeepsTheBindingUntilClosed) {
  device->setResult("init", zksim::kErrNoDevice);
  EXPECT_EQ(OpenScanner(), FALSE);
  EXPECT_NE(gpKelvoScanner, nullptr);
  EXPECT_EQ(gpInitialized, 0);

  // No retry: the next open answers 1 at once, and I/O is refused.
  device->setResult("init", zksim::kOk);
  zksim::clearTranscript();
  // The existing binding alone decides this answer. TRUE therefore does not mean the scanner is
  // ready; gpInitialized is still 0, and that keeps the read below from reaching the bundle.
  EXPECT_EQ(OpenScanner(), TRUE);
  BYTE buffer[4];
  DWORD done = 99;
  EXPECT_EQ(ReadFile(nullptr, buffer, sizeof buffer, &done, nullptr), FALSE);
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(Calls().empty());

  // Closing finalises the bundle; the next open tries again.
  EXPECT_EQ(CloseScanner(), TRUE);
  EXPECT_EQ(gpKelvoScanner, nullptr);
  EXPECT_EQ(Calls(), (Strings{"finalize"}));
  EXPECT_EQ(OpenScanner(), TRUE);
  EXPECT_EQ(gpInitialized, 1);
}

// The test reset of the library also drops the binding: a failed open that
// would otherwise stick (no retry until CloseScanner) is forgotten, and the
// next open searches afresh.
TEST_F(UsbClosedDevice, TestResetDropsTheBindingAndTheInitialisedFlag) {
  EXPECT_EQ(OpenScanner(), TRUE);
  ASSERT_EQ(gpInitialized, 1);
  zksim::clearTranscript();
  // Unlike CloseScanner, which leaves gpInitialized at 1, this clears the flag as well as
  // finalising and dropping the binding.
  qcommon_test_reset();
  EXPECT_EQ(gpKelvoScanner, nullptr);
  EXPECT_EQ(gpInitialized, 0);
  EXPECT_EQ(Calls(), (Strings{"finalize"}));

  device->setResult("init", zksim::kErrNoDevice);
  EXPECT_EQ(OpenScanner(), FALSE);
  qcommon_test_reset();
  EXPECT_EQ(gpKelvoScanner, nullptr);
  device->setResult("init", zksim::kOk);
  zksim::clearTranscript();
  EXPECT_EQ(OpenScanner(), TRUE);
  EXPECT_EQ(gpInitialized, 1);
  // The find shows a fresh search; had the failed binding survived, OpenScanner would have
  // answered TRUE with an empty transcript.
  EXPECT_EQ(Calls(), (Strings{"find", "reset", "init"}));
}

TEST_F(UsbClosedDevice, OpenWithoutScannerCallsNothingButFind) {
  zksim::detachAll();
  EXPECT_EQ(OpenScanner(), FALSE);
  EXPECT_EQ(Calls(), (Strings{"find"}));
  // A binding that found no scanner has nothing to finalise, so closing it adds no call.
  CloseScanner();
  EXPECT_EQ(Calls(), (Strings{"find"}));
}

TEST_F(UsbClosedDevice, OpenWithAPartialBundleCallsNothingButFind) {
  // This bundle can still search but lacks the init function, so the table is rejected as a whole
  // and not even reset is called.
  usbtest::InstallBundle(usbtest::Variant("missing-zkUSBInit"));
  EXPECT_EQ(OpenScanner(), FALSE);
  EXPECT_EQ(gpInitialized, 0);
  CloseScanner();
  EXPECT_EQ(Calls(), (Strings{"find"}));
}

TEST_F(UsbOpenDevice, CloseLeavesTheInitialisedFlagButRefusesIo) {
  EXPECT_EQ(CloseScanner(), TRUE);
  // The flag alone does not permit I/O: here it is 1 with no binding, and the write is refused.
  // After a failed open there is a binding with the flag at 0, and that is refused too.
  EXPECT_EQ(gpInitialized, 1);
  BYTE buffer[2];
  DWORD done = 5;
  EXPECT_EQ(WriteFile(nullptr, buffer, 2, &done, nullptr), FALSE);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(Calls(), (Strings{"finalize"}));
}

// --- Register requests ------------------------------------------------------------

TEST_F(UsbOpenDevice, RegisterReadUsesRequest0x0CForOneByteAnd0x04ForMore) {
  // The length picks the request: 1 byte goes out as 0x0C, 2 or more as 0x04. For length 2 the
  // device replies A0 A1, returned is 2 and out[2] keeps its fill.
  struct Case {
    DWORD length;
    uint8_t request;
  };
  for (const Case& c : {Case{1, 0x0C}, Case{2, 0x04}, Case{64, 0x04}}) {
    SCOPED_TRACE(c.length);
    zksim::clearTranscript();
    const zksim::SetupPacket expected{0xC0, c.request, 0x8E, 0x18, static_cast<uint16_t>(c.length)};
    Bytes reply(c.length);
    for (DWORD i = 0; i < c.length; ++i) reply[i] = static_cast<uint8_t>(0xA0 + i);
    device->queueControl(expected, {reply, zksim::kOk});

    // The first field becomes the packet's value, the second its length and the last its index.
    // The data pointer may be null for a read, because the bytes go to the out-buffer.
    IO_BLOCK block{0x8E, c.length, nullptr, 0x18};
    // 0xEE lies outside the reply bytes, which run from 0xA0 to 0xDF at most, so a byte written
    // past the requested length would be noticed.
    Bytes out(64, 0xEE);
    DWORD returned = 0;
    EXPECT_EQ(DeviceIoControl(nullptr, IOCTL_READ_REGISTERS, &block, 16, out.data(), c.length, &returned, nullptr),
              TRUE);
    EXPECT_EQ(returned, c.length);
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), out.begin()));
    // A 64-byte read fills the buffer, leaving no byte behind it to check.
    if (c.length < out.size()) {
      EXPECT_EQ(out[c.length], 0xEE);
    }
    auto controls = Entries("control");
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_TRUE(SamePacket(controls[0].setup, expected));
  }
  EXPECT_TRUE(device->satisfied());
}

// Writes follow the same length rule as reads: one byte uses 0x0C, four bytes use 0x04. The data
// comes from the block's pointer, so no out-buffer is passed, and returned still gives the bytes
// sent.
TEST_F(UsbOpenDevice, RegisterWriteSendsTheBlockData) {
  struct Case {
    Bytes data;
    uint8_t request;
  };
  for (const Case& c : {Case{{0x5A}, 0x0C}, Case{{0x01, 0x10, 0x02, 0x20}, 0x04}}) {
    SCOPED_TRACE(c.data.size());
    zksim::clearTranscript();
    const zksim::SetupPacket expected{0x40, c.request, 0x83, 0, static_cast<uint16_t>(c.data.size())};
    device->queueControl(expected, {c.data, zksim::kOk});
    Bytes data = c.data;
    IO_BLOCK block{0x83, static_cast<DWORD>(data.size()), data.data(), 0};
    DWORD returned = 0;
    EXPECT_EQ(DeviceIoControl(nullptr, IOCTL_WRITE_REGISTERS, &block, 16, nullptr, 0, &returned, nullptr), TRUE);
    EXPECT_EQ(returned, data.size());
    auto controls = Entries("control");
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_TRUE(SamePacket(controls[0].setup, expected));
    EXPECT_EQ(controls[0].data, c.data);
  }
  EXPECT_TRUE(device->satisfied());
}

TEST_F(UsbOpenDevice, FailedRegisterRequestAnswersZeroWithTheBundleCode) {
  // The reply carries a byte as well as an error; 0x77 must not reach the caller's buffer.
  device->queueControl({0xC0, 0x0C, 0x84, 0, 1}, {{0x77}, zksim::kErrTimeout});
  IO_BLOCK block{0x84, 1, nullptr, 0};
  BYTE out = 0x11;
  DWORD returned = 0;
  EXPECT_EQ(DeviceIoControl(nullptr, IOCTL_READ_REGISTERS, &block, 16, &out, 1, &returned, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(zksim::kErrTimeout));
  EXPECT_EQ(out, 0x11);  // nothing arrived
}

TEST_F(UsbOpenDevice, OverlongOrMalformedRequestsAreRefusedWithoutTransfer) {
  BYTE out[4] = {};
  DWORD returned = 0;
  struct Case {
    const char* what;
    DWORD code;
    IO_BLOCK block;
    LPVOID out;
    DWORD outSize;
  };
  // The packet length has 16 bits, so 0x10000 would be cut to 0 if it were passed on. The read of
  // that size claims a 0xFFFFFFFF out-buffer, so the buffer check cannot be what refuses it.
  const Case cases[] = {
      {"read longer than the out-buffer", IOCTL_READ_REGISTERS, {0x84, 5, nullptr, 0}, out, 4},
      {"read beyond 16 bits", IOCTL_READ_REGISTERS, {0x84, 0x10000, nullptr, 0}, out, 0xFFFFFFFFu},
      {"read without out-buffer", IOCTL_READ_REGISTERS, {0x84, 1, nullptr, 0}, nullptr, 1},
      {"write without data", IOCTL_WRITE_REGISTERS, {0x83, 2, nullptr, 0}, nullptr, 0},
      {"write beyond 16 bits", IOCTL_WRITE_REGISTERS, {0x83, 0x10000, out, 0}, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IO_BLOCK block = c.block;
    EXPECT_EQ(DeviceIoControl(nullptr, c.code, &block, 16, c.out, c.outSize, &returned, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // A missing block is refused as well, before any of its fields are needed.
  EXPECT_EQ(DeviceIoControl(nullptr, IOCTL_READ_REGISTERS, nullptr, 0, out, 4, &returned, nullptr), FALSE);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(UsbOpenDevice, UnknownControlCodeAnswersZeroWithoutTransfer) {
  BYTE out[8] = {};
  DWORD returned = 0;
  EXPECT_EQ(DeviceIoControl(nullptr, 0x80002014u, out, 8, out, 8, &returned, nullptr), FALSE);
  EXPECT_TRUE(Calls().empty());
}

// --- Device descriptor ------------------------------------------------------------

TEST_F(UsbOpenDevice, DescriptorGivesVendorProductAndReleaseAsFarAsTheBufferHolds) {
  device->answerDescriptor(0x0321);
  struct Case {
    DWORD inSize;
    WORD expected[4];
  };
  const WORD v = zksim::ScriptedDevice::kVendor;
  // The sizes are in bytes and a word takes two, so size 4 receives vendor and product while the
  // release word keeps 0xAAAA. Size 8 still leaves the fourth word alone, because only three are
  // produced.
  const Case cases[] = {
      {8, {v, 0x1605, 0x0321, 0xAAAA}},
      {6, {v, 0x1605, 0x0321, 0xAAAA}},
      {4, {v, 0x1605, 0xAAAA, 0xAAAA}},
      {0, {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inSize);
    zksim::clearTranscript();
    WORD record[4] = {0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA};
    WORD out[4] = {};
    DWORD returned = 0;
    EXPECT_EQ(DeviceIoControl(nullptr, IOCTL_GET_DEVICE_DESCRIPTOR, record, c.inSize, out, sizeof out, &returned,
                              nullptr),
              TRUE);
    // The count is 8 in each case, even when nothing was written to the record, so it does not
    // tell how many words are valid.
    EXPECT_EQ(returned, 8u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(record[i], c.expected[i]) << "word " << i;
    auto controls = Entries("control");
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_TRUE(SamePacket(controls[0].setup, zksim::ScriptedDevice::descriptorRequest()));
  }
}

TEST_F(UsbOpenDevice, FailedDescriptorLeavesTheRecordAlone) {
  // No descriptor scripted: the strict device stalls the request.
  WORD record[4] = {1, 2, 3, 4};
  DWORD returned = 0;
  EXPECT_EQ(DeviceIoControl(nullptr, IOCTL_GET_DEVICE_DESCRIPTOR, record, 8, nullptr, 0, &returned, nullptr), FALSE);
  // The starting values differ from each other and from zero, so clearing or partly filling the
  // record would show.
  EXPECT_EQ(record[0], 1);
  EXPECT_EQ(record[1], 2);
  EXPECT_EQ(record[2], 3);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(zksim::kErrPipe));
}

TEST_F(UsbClosedDevice, RegisterAndDescriptorCodesNeedAnOpenScanner) {
  BYTE out[4] = {};
  IO_BLOCK block{0x84, 1, out, 0};
  DWORD returned = 1234;
  for (DWORD code : {IOCTL_READ_REGISTERS, IOCTL_WRITE_REGISTERS, IOCTL_GET_DEVICE_DESCRIPTOR}) {
    EXPECT_EQ(DeviceIoControl(nullptr, code, &block, 16, out, 4, &returned, nullptr), FALSE);
  }
  // A refused control code leaves the count untouched, whereas ReadFile and WriteFile set theirs
  // to 0 on a closed scanner.
  EXPECT_EQ(returned, 1234u);
  EXPECT_TRUE(Calls().empty());
}

// --- Buttons ---------------------------------------------------------------------

TEST_F(UsbClosedDevice, ButtonCodeAnswersOneWithZeroByteWhenClosed) {
  BYTE out[2] = {0x55, 0x55};
  DWORD returned = 77;
  EXPECT_EQ(DeviceIoControl(nullptr, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, out, 2, &returned, nullptr), TRUE);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0x55);
  EXPECT_EQ(returned, 77u);
  EXPECT_EQ(USBCheckButtonStatus(), 0u);
  EXPECT_EQ(USBResetButton(), FALSE);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(UsbOpenDevice, ButtonCodeReportsTheLowByteOfThePressedButton) {
  // The id is wider than the one-byte answer: 0x0106 is reported as 0x06.
  device->queueButton(0x0106);
  BYTE out = 0x55;
  DWORD returned = 77;
  EXPECT_EQ(DeviceIoControl(nullptr, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, &out, 1, &returned, nullptr), TRUE);
  EXPECT_EQ(out, 0x06);
  EXPECT_EQ(returned, 77u);

  // A failed poll still answers 1, with no button.
  device->holdButton(4);
  device->setResult("button", zksim::kErrPipe);
  EXPECT_EQ(DeviceIoControl(nullptr, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, &out, 1, &returned, nullptr), TRUE);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(Calls(), (Strings{"arm", "button", "button"}));
}

// Zero stands for both "nothing pressed" and "poll failed"; the answer alone does not separate
// them. The three polls share one arming.
TEST_F(UsbOpenDevice, CheckButtonStatusAnswersTheIdOrZero) {
  device->queueButton(8);
  EXPECT_EQ(USBCheckButtonStatus(), 8u);
  EXPECT_EQ(USBCheckButtonStatus(), 0u);
  device->holdButton(2);
  device->setResult("button", zksim::kErrPipe);
  EXPECT_EQ(USBCheckButtonStatus(), 0u);
  EXPECT_EQ(device->calls("arm"), 1u);
}

// The first call arms, then polls 2, 4 and the empty answer. The second finds the interrupt armed
// and the queue empty, so it makes a single poll.
TEST_F(UsbOpenDevice, ResetButtonArmsOnceAndDrains) {
  device->queueButton(2);
  device->queueButton(4);
  EXPECT_EQ(USBResetButton(), TRUE);
  EXPECT_EQ(Calls(), (Strings{"arm", "button", "button", "button"}));
  zksim::clearTranscript();
  EXPECT_EQ(USBResetButton(), TRUE);
  EXPECT_EQ(Calls(), (Strings{"button"}));
}

TEST_F(UsbOpenDevice, ResetButtonFailsOnAStuckButtonAfterBoundedPolls) {
  device->holdButton(6);
  EXPECT_EQ(USBResetButton(), FALSE);
  // The poll limit of the binding is the only way out here, and reaching it turns the answer into
  // FALSE.
  EXPECT_EQ(device->calls("button"), static_cast<size_t>(KelvoUSBint::kMaxButtonPolls));
}

TEST_F(UsbOpenDevice, ResetButtonFailsWhenArmingFailsButStillDrains) {
  device->setResult("arm", zksim::kErrPipe);
  device->queueButton(2);
  // The arming error decides the answer, yet the queued press is still removed: one poll takes 2
  // and the next comes back empty.
  EXPECT_EQ(USBResetButton(), FALSE);
  EXPECT_EQ(Calls(), (Strings{"arm", "button", "button"}));
}

// --- Bulk transfers ---------------------------------------------------------------

TEST_F(UsbClosedDevice, ReadFileOnAClosedScannerAnswersZeroAndNoBytes) {
  BYTE buffer[16];
  DWORD done = 1234;
  EXPECT_EQ(ReadFile(nullptr, buffer, sizeof buffer, &done, nullptr), FALSE);
  EXPECT_EQ(done, 0u);
  done = 1234;
  EXPECT_EQ(WriteFile(nullptr, buffer, sizeof buffer, &done, nullptr), FALSE);
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(UsbOpenDevice, ReadFileAsksForTheSizeAndReportsWhatArrived) {
  struct Case {
    const char* what;
    zksim::BulkReply reply;
    BOOL ok;
    DWORD done;
  };
  // The third reply field, when given, replaces the data size as the reported count. In the last
  // case 600 is claimed for a 512-byte request, so done is held to 512 and the read fails. On a
  // plain error the 8 bytes that did arrive are still counted.
  const Case cases[] = {
      {"full", {Bytes(512, 0x11), zksim::kOk, {}}, TRUE, 512},
      {"short", {Bytes(100, 0x22), zksim::kOk, {}}, TRUE, 100},
      {"error", {Bytes(8, 0x33), zksim::kErrTimeout, {}}, FALSE, 8},
      {"claims more than asked", {Bytes(512, 0x44), zksim::kOk, 600u}, FALSE, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zksim::clearTranscript();
    device->queueBulkIn(c.reply);
    Bytes buffer(512, 0);
    DWORD done = 0;
    EXPECT_EQ(ReadFile(nullptr, buffer.data(), 512, &done, nullptr), c.ok);
    EXPECT_EQ(done, c.done);
    auto reads = Entries("bulkIn");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].requested, 512u);
    // Holds for the failing cases too: data that came with an error stays in the caller's buffer.
    EXPECT_EQ(buffer[0], c.reply.data[0]);
  }
  EXPECT_TRUE(device->satisfied());
}

TEST_F(UsbOpenDevice, WriteFileSendsTheBytesAndKeepsTheCodeOnFailure) {
  const Bytes data{1, 2, 3, 4, 5};
  device->queueBulkOut({data, zksim::kOk, {}});
  // The device reports 2 of 5 bytes taken along with the error, and that partial count must reach
  // done.
  device->queueBulkOut({{}, zksim::kErrPipe, 2u});
  DWORD done = 0;
  EXPECT_EQ(WriteFile(nullptr, data.data(), 5, &done, nullptr), TRUE);
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(WriteFile(nullptr, data.data(), 5, &done, nullptr), FALSE);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(zksim::kErrPipe));
  // The failed write is recorded too, which makes two entries.
  ASSERT_EQ(device->bulkOutData().size(), 2u);
  EXPECT_EQ(device->bulkOutData()[0], data);
}

// --- The trace ------------------------------------------------------------------

// Every trace line of the binding fires here (failed commands, bulk counts,
// arming, a pressed button, an unknown code); with the
// trace off, the file never appears.
TEST_F(UsbOpenDevice, TraceFileIsNeverCreatedWhileOff) {
  const std::string trace = usbtest::TraceFile();
  // A file left by an earlier run would make the final check fail for the wrong reason.
  std::filesystem::remove(trace);
  BYTE byte = 0;
  IO_BLOCK block{0x84, 1, &byte, 0};
  DWORD n = 0;
  // No reply is scripted for these transfers, so they run into their failure paths; the answers
  // are ignored because only the trace file matters here.
  DeviceIoControl(nullptr, IOCTL_READ_REGISTERS, &block, 16, &byte, 1, &n, nullptr);
  DeviceIoControl(nullptr, IOCTL_WRITE_REGISTERS, &block, 16, nullptr, 0, &n, nullptr);
  DeviceIoControl(nullptr, 0x12345678u, nullptr, 0, nullptr, 0, &n, nullptr);
  ReadFile(nullptr, &byte, 1, &n, nullptr);
  WriteFile(nullptr, &byte, 1, &n, nullptr);
  device->queueButton(2);
  USBResetButton();
  CloseScanner();
  EXPECT_FALSE(std::filesystem::exists(trace));
}

// With the trace switched on (nothing in the modules does), the same kind of
// failure is written there.
TEST_F(UsbOpenDevice, TraceNamesAFailedCommandWhenSwitchedOn) {
  MacDebug::DebugOn(1);
  BYTE byte = 0;
  IO_BLOCK block{0x83, 1, &byte, 0};
  DWORD n = 0;
  EXPECT_EQ(DeviceIoControl(nullptr, IOCTL_WRITE_REGISTERS, &block, 16, nullptr, 0, &n, nullptr), FALSE);
  // The switch is global, so it is turned off before the checks; left on, it would let later tests
  // create the file they expect to be absent.
  MacDebug::DebugOn(0);
  std::ifstream in(usbtest::TraceFile());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The unscripted write fails, and its code appears in decimal and as eight hex digits: 0x2c1 is
  // 2 * 256 + 193 = 705.
  EXPECT_NE(text.find("Writing Command ERROR = 705 (0x000002c1)"), std::string::npos) << text;
}

}  // namespace

// The simulated bus, the access-bundle stand-in and the scripted device,
// without the binding: the bundle is loaded straight from the build tree.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <thread>

#include "ScriptedDevice.h"
#include "zkAccess.h"
#include "zksim_usb.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bundle's functions, bound by name as a module would.
struct Bundle {
  void* handle = nullptr;
  // The pointer types come from the declarations in zkAccess.h. decltype does not evaluate its
  // operand, so naming a function here does not make the test link against it.
  decltype(&zkUSBFindScanner) find = nullptr;
  decltype(&zkUSBInit) init = nullptr;
  decltype(&zkUSBCommand) command = nullptr;
  decltype(&zkUSBSendTo) sendTo = nullptr;
  decltype(&zkUSBReceiveFrom) receiveFrom = nullptr;
  decltype(&zkUSBSetButtonInterrupt) arm = nullptr;
  decltype(&zkUSBCheckButton) checkButton = nullptr;
  decltype(&zkResetScannerDevice) reset = nullptr;
  decltype(&zkUSBFinalize) finalize = nullptr;
  decltype(&sim_transcriptCount) transcriptCount = nullptr;
  decltype(&sim_foundProduct) foundProduct = nullptr;

  // dlsym checks the name only, so a wrong signature would go unnoticed; F is deduced from the
  // member, which ties it to the header. ASSERT_NE needs a void function and returns from bind
  // alone, so load() goes on to the next name after a miss.
  template <typename F>
  void bind(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    ASSERT_NE(f, nullptr) << name;
  }
  void load() {
    const std::string so = std::string(ZKACCESS_BUNDLE_PATH) + "/Contents/Linux/zkAccess.so";
    // RTLD_NOW resolves every undefined function at load, so a missing one fails here with a
    // dlerror text rather than in the middle of a test. RTLD_LOCAL keeps the bundle's names out of
    // the global scope, leaving dlsym on this handle as the way to them.
    handle = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    bind(find, "zkUSBFindScanner");
    bind(init, "zkUSBInit");
    bind(command, "zkUSBCommand");
    bind(sendTo, "zkUSBSendTo");
    bind(receiveFrom, "zkUSBReceiveFrom");
    bind(arm, "zkUSBSetButtonInterrupt");
    bind(checkButton, "zkUSBCheckButton");
    bind(reset, "zkResetScannerDevice");
    bind(finalize, "zkUSBFinalize");
    bind(transcriptCount, "sim_transcriptCount");
    bind(foundProduct, "sim_foundProduct");
  }
};

// Loads the bundle and puts one scripted device, product 0x1605, on an otherwise empty bus. Tests
// make calls through the bundle's pointers and check them through zksim, which works because both
// sides see the same bus and transcript.
class UsbBus : public ::testing::Test {
 protected:
  Bundle bundle;
  // The fixture keeps its own reference, so a test can still read the call counts after the device
  // has been detached.
  std::shared_ptr<zksim::ScriptedDevice> device = std::make_shared<zksim::ScriptedDevice>(0x1605);

  void SetUp() override {
    ::unsetenv("ZK_SIM_DEVICE");
    zksim::detachAll();
    zksim::clearTranscript();
    // A fatal failure in load() ends only load(). This wrapper makes SetUp return as well, and
    // gtest then skips the test body, so no null pointer gets called.
    ASSERT_NO_FATAL_FAILURE(bundle.load());
    zksim::attach(device);
  }
  void TearDown() override { zksim::detachAll(); }
};

// --- Matching --------------------------------------------------------------------

TEST_F(UsbBus, FindPrefersTheExactProductElseTheFirstDevice) {
  // Attached second, so the fixture's 0x1605 stays the first device. Asking for 0x1805 must pass
  // over it, while 0x1601 and 0 match neither product and fall back to it.
  auto other = std::make_shared<zksim::ScriptedDevice>(0x1805);
  zksim::attach(other);
  struct Case {
    uint16_t asked;
    zksim::Device* expected;
  };
  for (const Case& c : {Case{0x1805, other.get()}, Case{0x1605, device.get()}, Case{0x1601, device.get()},
                        Case{0, device.get()}}) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(zksim::match(c.asked).get(), c.expected);
    // A find answers 1 for found and 0 for none, unlike the other calls, where 0 means success.
    EXPECT_EQ(bundle.find(c.asked), 1);
    EXPECT_EQ(bundle.foundProduct(), c.expected->productId());
  }
  // zksim::find takes the exact product only; the fallback to the first device belongs to match.
  EXPECT_EQ(zksim::find(0x1601), nullptr);
  zksim::detachAll();
  EXPECT_EQ(bundle.find(0x1605), 0);
  auto finds = zksim::transcript();
  // Four finds in the loop and one on the empty bus make five. The direct zksim::match and
  // zksim::find calls leave no entry, and the failed find is recorded like the others.
  ASSERT_EQ(finds.size(), 5u);
  EXPECT_EQ(finds.back().call, "find");
  EXPECT_EQ(finds.back().value, 0x1605u);
  EXPECT_EQ(finds.back().result, 0);
}

TEST_F(UsbBus, UnpluggedDeviceFailsEveryCall) {
  ASSERT_EQ(bundle.find(0x1605), 1);
  zksim::detach(device);
  // The outputs start non-zero so that the checks below can tell a cleared value from an untouched
  // one.
  uint16_t a = 1, b = 1, id = 1;
  uint8_t data[4] = {};
  uint32_t count = 4;
  zksim::SetupPacket setup{0xC0, 0x0C, 0x84, 0, 1};
  EXPECT_EQ(bundle.init(0x1605, &a, &b), zksim::kErrNoDevice);
  EXPECT_EQ(bundle.command(&setup, data), zksim::kErrNoDevice);
  EXPECT_EQ(bundle.receiveFrom(data, &count), zksim::kErrNoDevice);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bundle.checkButton(&id), zksim::kErrNoDevice);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(bundle.finalize(), zksim::kErrNoDevice);
  // The counts are unsigned, so a zero sum means each is zero: the calls failed before they
  // reached the detached device.
  EXPECT_EQ(device->calls("init") + device->calls("control") + device->calls("finalize"), 0u);
}

TEST_F(UsbBus, SettingAttachesANamedDeviceOnlyToAnEmptyBus) {
  ::setenv("ZK_SIM_DEVICE", "scripted", 1);
  EXPECT_EQ(bundle.find(0x1605), 1);
  EXPECT_EQ(zksim::attached().size(), 1u);  // the test's own device stays alone

  zksim::detachAll();
  EXPECT_EQ(bundle.find(0x1605), 1);
  ASSERT_EQ(zksim::attached().size(), 1u);
  // The setting made a new device; the fixture's detached one was not put back.
  EXPECT_NE(zksim::attached()[0], device);

  // The device made by name answers the descriptor.
  zksim::SetupPacket setup = zksim::ScriptedDevice::descriptorRequest();
  uint8_t descriptor[18] = {};
  EXPECT_EQ(bundle.command(&setup, descriptor), zksim::kOk);
  // Bytes 10 and 11 of a USB device descriptor hold the product id, low byte first: 0x05 and 0x16
  // give 0x1605.
  EXPECT_EQ(descriptor[10] | descriptor[11] << 8, 0x1605);

  // The bus must be emptied again, because the setting is ignored while a device is attached.
  zksim::detachAll();
  ::setenv("ZK_SIM_DEVICE", "no-such-device", 1);
  EXPECT_EQ(bundle.find(0x1605), 0);
  EXPECT_FALSE(zksim::attachByName("no-such-device"));
}

// --- Transfers and transcript ----------------------------------------------------------

TEST_F(UsbBus, EveryCallIsRecordedWithItsArguments) {
  device->setInitValues(0x0200, 0x1000);
  // For a write (0x40) the scripted bytes are what the device expects to be sent; for the read
  // (0xC0) below they are what it answers.
  device->queueControl({0x40, 0x04, 0x83, 0, 4}, {{1, 2, 3, 4}, zksim::kOk});
  device->queueControl({0xC0, 0x0C, 0x84, 0, 1}, {{0x5A}, zksim::kOk});
  device->queueBulkOut({{7, 7}, zksim::kOk, {}});
  device->queueBulkIn({{9, 9, 9}, zksim::kOk, {}});
  device->queueButton(6);

  uint16_t a = 0, b = 0, id = 0;
  ASSERT_EQ(bundle.find(0), 1);
  EXPECT_EQ(bundle.reset(0x1605), 0);
  EXPECT_EQ(bundle.init(0x1605, &a, &b), 0);
  EXPECT_EQ(a, 0x0200);
  EXPECT_EQ(b, 0x1000);
  zksim::SetupPacket write{0x40, 0x04, 0x83, 0, 4};
  uint8_t regs[4] = {1, 2, 3, 4};
  EXPECT_EQ(bundle.command(&write, regs), 0);
  zksim::SetupPacket read{0xC0, 0x0C, 0x84, 0, 1};
  uint8_t value = 0;
  EXPECT_EQ(bundle.command(&read, &value), 0);
  EXPECT_EQ(value, 0x5A);
  uint8_t out[2] = {7, 7};
  uint32_t count = 2;
  EXPECT_EQ(bundle.sendTo(out, &count), 0);
  uint8_t in[8] = {};
  // The count goes in as the room in the buffer and comes back as the bytes received: 8 asked, 3
  // delivered.
  count = 8;
  EXPECT_EQ(bundle.receiveFrom(in, &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(bundle.arm(), 0);
  EXPECT_EQ(bundle.checkButton(&id), 0);
  EXPECT_EQ(id, 6);
  EXPECT_EQ(bundle.finalize(), 0);
  EXPECT_TRUE(device->satisfied());

  auto t = zksim::transcript();
  std::vector<std::string> calls;
  for (const auto& e : t) calls.push_back(e.call);
  EXPECT_EQ(calls, (std::vector<std::string>{"find", "reset", "init", "control", "control", "bulkOut", "bulkIn",
                                             "arm", "button", "finalize"}));
  EXPECT_EQ(t[1].value, 0x1605u);
  // The two init values are recorded low byte first: 0x0200 as 00 02, then 0x1000 as 00 10.
  EXPECT_EQ(t[2].data, (Bytes{0x00, 0x02, 0x00, 0x10}));
  EXPECT_EQ(t[3].setup.length, 4);
  EXPECT_EQ(t[3].data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(t[4].data, (Bytes{0x5A}));
  EXPECT_EQ(t[6].requested, 8u);
  EXPECT_EQ(t[6].done, 3u);
  EXPECT_EQ(t[6].data, (Bytes{9, 9, 9}));
  EXPECT_EQ(t[8].value, 6u);
  // A null name counts all ten entries; a name counts only its own, here the one write and the one
  // read.
  EXPECT_EQ(bundle.transcriptCount(nullptr), 10u);
  EXPECT_EQ(bundle.transcriptCount("control"), 2u);
}

TEST_F(UsbBus, FailedControlReadLeavesTheCallersBufferAlone) {
  // The reply carries bytes as well as the timeout, so the test shows that they are dropped on
  // failure, both from the caller's buffer and from the transcript.
  device->queueControl({0xC0, 0x04, 0x8E, 0, 2}, {{0x12, 0x34}, zksim::kErrTimeout});
  ASSERT_EQ(bundle.find(0), 1);
  zksim::SetupPacket read{0xC0, 0x04, 0x8E, 0, 2};
  uint8_t data[2] = {0xEE, 0xEE};
  EXPECT_EQ(bundle.command(&read, data), zksim::kErrTimeout);
  EXPECT_EQ(data[0], 0xEE);
  EXPECT_TRUE(zksim::transcript().back().data.empty());
}

TEST_F(UsbBus, BadArgumentsAndOverclaimedCountsAreCaught) {
  ASSERT_EQ(bundle.find(0), 1);
  zksim::SetupPacket read{0xC0, 0x04, 0x8E, 0, 2};
  uint32_t count = 4;
  EXPECT_EQ(bundle.command(nullptr, nullptr), zksim::kErrBadArgument);
  EXPECT_EQ(bundle.command(&read, nullptr), zksim::kErrBadArgument);
  EXPECT_EQ(bundle.receiveFrom(nullptr, &count), zksim::kErrBadArgument);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bundle.sendTo(nullptr, nullptr), zksim::kErrBadArgument);
  EXPECT_EQ(bundle.checkButton(nullptr), zksim::kErrBadArgument);
  // Bad arguments are refused before the device is asked, so its script is not used up.
  EXPECT_EQ(device->calls("control") + device->calls("bulkIn") + device->calls("button"), 0u);

  // A device claiming more than was asked is cut back and reported.
  device->queueBulkIn({{1, 2, 3, 4}, zksim::kOk, 4096u});
  uint8_t in[4] = {};
  count = 4;
  // Four bytes were asked for and the device claims 4096: the caller gets a count of 4 and the
  // overrun error, not a silent success.
  EXPECT_EQ(bundle.receiveFrom(in, &count), zksim::kErrOverrun);
  EXPECT_EQ(count, 4u);
}

TEST_F(UsbBus, TranscriptKeepsItsBounds) {
  const uint64_t before = zksim::transcriptTotal();
  // Three entries at most, with four data bytes each. The 10-byte read below keeps 4 bytes and is
  // marked truncated, while done still says 10.
  zksim::setTranscriptLimits(3, 4);
  ASSERT_EQ(bundle.find(0), 1);
  device->queueBulkIn({Bytes(10, 0xAB), zksim::kOk, {}});
  uint8_t in[10] = {};
  uint32_t count = 10;
  EXPECT_EQ(bundle.receiveFrom(in, &count), 0);
  EXPECT_EQ(count, 10u);
  auto last = zksim::transcript().back();
  EXPECT_EQ(last.data.size(), 4u);
  EXPECT_TRUE(last.truncated);
  EXPECT_EQ(last.done, 10u);
  for (int i = 0; i < 5; ++i) bundle.arm();
  EXPECT_EQ(zksim::transcriptSize(), 3u);
  // One find, one bulk read and five arms make 7. The total counts entries that have since been
  // dropped, whereas the size stops at 3.
  EXPECT_EQ(zksim::transcriptTotal(), before + 7);
  // SetUp does not reset the limits, so they are widened again here for any test that follows in
  // the same process.
  zksim::setTranscriptLimits(1000000, 65536);
}

// A whole scan's bulk data does not pile up in the transcript: past 32 MiB in
// all, the oldest entries lose their data but stay, newest data kept.
TEST_F(UsbBus, TranscriptDataIsBoundedInAll) {
  zksim::clearTranscript();
  const Bytes block(65536, 0x5A);
  for (int i = 0; i < 1024; ++i) {  // 64 MiB of data
    zksim::TranscriptEntry e;
    e.call = "bulkIn";
    e.data = block;
    zksim::record(e);
  }
  const auto t = zksim::transcript();
  ASSERT_EQ(t.size(), 1024u);
  size_t kept = 0;
  for (const auto& e : t) kept += e.data.size();
  EXPECT_LE(kept, size_t(32) << 20);
  // The lower bound shows that trimming stops close to the limit: 32 MiB is 512 of these blocks,
  // so about half the entries keep their data.
  EXPECT_GE(kept, size_t(31) << 20);
  EXPECT_TRUE(t.front().data.empty());
  EXPECT_TRUE(t.front().truncated);
  EXPECT_EQ(t.back().data, block);
  EXPECT_EQ(zksim::transcriptCount("bulkIn"), 1024u);
  zksim::clearTranscript();
}

// --- The scripted device ------------------------------------------------------------

TEST_F(UsbBus, ScriptedDeviceIsStrict) {
  ASSERT_EQ(bundle.find(0), 1);
  const zksim::SetupPacket write{0x40, 0x0C, 0x8B, 0, 1};
  device->queueControl(write, {{0x01}, zksim::kOk});
  uint8_t wrong = 0x02;
  zksim::SetupPacket setup = write;
  EXPECT_EQ(bundle.command(&setup, &wrong), zksim::kErrPipe);  // other data than scripted
  zksim::SetupPacket other{0x40, 0x0C, 0x89, 0, 1};
  EXPECT_EQ(bundle.command(&other, &wrong), zksim::kErrPipe);  // nothing scripted
  uint8_t in[4];
  uint32_t count = 4;
  EXPECT_EQ(bundle.receiveFrom(in, &count), zksim::kErrPipe);
  // One each for the wrong data, the unscripted request and the bulk read with nothing queued.
  EXPECT_EQ(device->unexpected().size(), 3u);
  EXPECT_FALSE(device->satisfied());
}

TEST_F(UsbBus, ScriptedRepliesAreUsedInOrderThenTheStandingOne) {
  ASSERT_EQ(bundle.find(0), 1);
  const zksim::SetupPacket read{0xC0, 0x0C, 0x84, 0, 1};
  device->queueControl(read, {{1}, zksim::kOk});
  device->queueControl(read, {{2}, zksim::kOk});
  // The standing reply answers once the queue is empty and may repeat, so reads three and four
  // both give 9. It does not count as left over in satisfied().
  device->setControl(read, {{9}, zksim::kOk});
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    zksim::SetupPacket setup = read;
    uint8_t value = 0;
    EXPECT_EQ(bundle.command(&setup, &value), 0);
    seen.push_back(value);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 9, 9}));
  EXPECT_TRUE(device->satisfied());
}

TEST_F(UsbBus, ScriptedButtonsQueueAndHold) {
  ASSERT_EQ(bundle.find(0), 1);
  device->queueButton(2);
  // The hold comes after the queued 2 yet wins: three polls give 4, then the release lets the 2
  // through, and the last poll finds nothing and gives 0.
  device->holdButton(4);
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i) {
    uint16_t id = 0;
    bundle.checkButton(&id);
    ids.push_back(id);
  }
  device->releaseButton();
  for (int i = 0; i < 2; ++i) {
    uint16_t id = 0;
    bundle.checkButton(&id);
    ids.push_back(id);
  }
  // A held button masks the queue; once released the queue drains.
  EXPECT_EQ(ids, (std::vector<int>{4, 4, 4, 2, 0}));
}

// --- Threads ---------------------------------------------------------------------

// The bus is reached from more than one thread (velkdriver's scan-data task
// pumps bulk data while the host's thread sends requests): calls, recording,
// reading the transcript and plugging devices may overlap.
TEST_F(UsbBus, ConcurrentCallsAreAllRecorded) {
  ASSERT_EQ(bundle.find(0), 1);
  // Taken after the find, so the difference below covers the threads' calls alone. The total is
  // used because it does not shrink when old entries are dropped.
  const uint64_t before = zksim::transcriptTotal();
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        uint16_t id = 0;
        bundle.checkButton(&id);
      }
    });
  }
  std::thread watcher([&] {
    for (int i = 0; i < 200; ++i) {
      auto other = std::make_shared<zksim::ScriptedDevice>(0x1805);
      // Plugging must not disturb the polls: they stay with the device found earlier, and attach
      // and detach add no entries, so both counts come to exactly 4 * 500 = 2000.
      zksim::attach(other);
      (void)zksim::transcript();
      zksim::detach(other);
    }
  });
  // All the threads must be joined before the counts are read; otherwise calls could still be
  // under way.
  for (auto& t : threads) t.join();
  watcher.join();
  EXPECT_EQ(zksim::transcriptTotal() - before, static_cast<uint64_t>(kThreads * kCalls));
  EXPECT_EQ(device->calls("button"), static_cast<size_t>(kThreads * kCalls));
}

}  // namespace

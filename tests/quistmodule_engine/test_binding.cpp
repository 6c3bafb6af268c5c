// quistmodule's access-bundle binding and its device-I/O functions, against
// the strict scripted device through the access-bundle stand-in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KelvoUSBint.h"
#include "ScriptedDevice.h"
#include "SimAccessRoot.h"
#include "zksim_usb.h"

namespace {

using Place = zktest::SimAccessRoot::Place;
using namespace quist;

// Each variant directory holds a bundle of the same file name, so the directory alone selects
// which function is left out.
std::string Variant(const std::string& name) {
  return std::string(ZKACCESS_VARIANTS_DIR) + "/" + name + "/zkAccess.bundle";
}

// Returns copies in transcript order, so they stay valid after the transcript is cleared.
std::vector<zksim::TranscriptEntry> Entries(const std::string& call) {
  std::vector<zksim::TranscriptEntry> out;
  for (auto& e : zksim::transcript())
    if (e.call == call) out.push_back(e);
  return out;
}

// Every I/O function refuses while no initialised binding exists.
void ExpectEveryIoFunctionRefuses() {
  BYTE buffer[4] = {};
  // The count starts at 77 so that a 0 afterwards proves the refusing function wrote it.
  DWORD count = 77;
  EXPECT_FALSE(ReadFileUSB(nullptr, buffer, 4, &count, nullptr));
  EXPECT_EQ(count, 0u);
  count = 77;
  EXPECT_FALSE(WriteFile(nullptr, buffer, 4, &count, nullptr));
  EXPECT_EQ(count, 0u);
  IO_BLOCK block{0x90, 1, buffer, 0};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(nullptr, IOCTL_READ_REGISTERS, &block, 16, buffer, 1, &returned, nullptr));
  EXPECT_FALSE(USBResetButton());
}

// Holds a scratch root with a bundle installed at the chosen place, and one scripted device. The
// binding itself lives in globals shared by the tests of a process, so TearDown has to reset it.
class QuistBinding : public ::testing::Test {
 protected:
  // Derived fixtures choose the place here because root is built with the fixture, before SetUp
  // runs. Place::None starts without a bundle.
  explicit QuistBinding(Place place = Place::First) : root("quist-binding", true, place) {}
  zktest::SimAccessRoot root;
  // 0x1805 is the product the open searches for; with another number the search would not find
  // this device.
  std::shared_ptr<zksim::ScriptedDevice> device = std::make_shared<zksim::ScriptedDevice>(0x1805);

  void SetUp() override {
    ASSERT_TRUE(root.ok);
    zksim::detachAll();
    // The transcript is global too, and entries of an earlier test would upset the counts.
    zksim::clearTranscript();
    zksim::attach(device);
  }
  void TearDown() override {
    // The binding is dropped while the device is still attached, so closing it does not meet a
    // device that is already gone.
    TestResetBinding();
    zksim::detachAll();
  }
};

class QuistBindingAtPlace : public QuistBinding, public ::testing::WithParamInterface<Place> {
 protected:
  // gtest sets the parameter before it constructs the fixture, so GetParam() can be used this
  // early.
  QuistBindingAtPlace() : QuistBinding(GetParam()) {}
};

TEST_P(QuistBindingAtPlace, OpenFindsTheBundleWithTheDefaultProductAndInitialisesIt) {
  // BufferSize must report the second of the two init values, 512; the 3 makes a mix-up of the two
  // visible.
  device->setInitValues(3, 512);
  EXPECT_TRUE(OpenScanner());
  EXPECT_EQ(gpInitialized, 1);
  ASSERT_NE(gpKelvoScanner, nullptr);
  EXPECT_EQ(gpKelvoScanner->ProductID(), 0x1805u);
  EXPECT_EQ(gpKelvoScanner->BufferSize(), 512);
  auto finds = Entries("find");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].value, 0x1805u);
  EXPECT_EQ(device->calls("init"), 1u);
  // The device is never reset on open.
  EXPECT_EQ(device->calls("reset"), 0u);
}

INSTANTIATE_TEST_SUITE_P(EitherPlace, QuistBindingAtPlace, ::testing::Values(Place::First, Place::Second));

class QuistNoBundle : public QuistBinding {
 protected:
  QuistNoBundle() : QuistBinding(Place::None) {}
};

TEST_F(QuistNoBundle, OpenFailsWithoutABundleAtEitherPlaceAndSucceedsOnceOneIsInstalled) {
  EXPECT_FALSE(OpenScanner());
  EXPECT_EQ(gpKelvoScanner, nullptr);
  // The search is a function of the bundle, so without a bundle there can be none.
  EXPECT_EQ(zksim::transcriptCount("find"), 0u);
  // The failed open must not be remembered: the next one has to look at the places again.
  ASSERT_TRUE(root.install(Place::Second));
  EXPECT_TRUE(OpenScanner());
  EXPECT_EQ(gpInitialized, 1);
}

// One bundle variant per function of the seven: the open fails, no instance
// is kept, every I/O function refuses, and the next open tries again (here
// it finds a complete bundle at the second place).
class QuistMissingFunction : public QuistBinding, public ::testing::WithParamInterface<const char*> {
 protected:
  QuistMissingFunction() : QuistBinding(Place::None) {}
};

TEST_P(QuistMissingFunction, OpenFailsWithoutAnInstanceAndTheNextOpenRetries) {
  // The fixture starts without a bundle, so this incomplete one is the only candidate.
  ASSERT_TRUE(root.install(Place::First, Variant(std::string("missing-") + GetParam())));
  EXPECT_FALSE(OpenScanner());
  EXPECT_EQ(gpKelvoScanner, nullptr);
  EXPECT_EQ(gpInitialized, 0);
  // The functions are checked before the device is initialised, so even a missing zkUSBFinalize
  // keeps init from being called.
  EXPECT_EQ(device->calls("init"), 0u);
  ExpectEveryIoFunctionRefuses();

  // Still broken: the retry looks again (a second search) and fails again.
  const size_t findsBefore = zksim::transcriptCount("find");
  EXPECT_FALSE(OpenScanner());
  // The search runs although a function is missing, so the scanner is looked for before the
  // remaining functions are.
  EXPECT_EQ(zksim::transcriptCount("find"), findsBefore + 1);

  // With the broken bundle gone from the first place, only the complete one can answer.
  root.remove(Place::First);
  ASSERT_TRUE(root.install(Place::Second));
  EXPECT_TRUE(OpenScanner());
  EXPECT_EQ(gpInitialized, 1);
  // The count covers the whole test: neither of the two failed opens reached init.
  EXPECT_EQ(device->calls("init"), 1u);
}

// Each name must match a variant directory "missing-" plus the name. The find and reset functions
// behave differently and have tests of their own below.
INSTANTIATE_TEST_SUITE_P(SevenFunctions, QuistMissingFunction,
                         ::testing::Values("zkUSBInit", "zkUSBCommand", "zkUSBSendTo", "zkUSBReceiveFrom",
                                           "zkUSBSetButtonInterrupt", "zkUSBCheckButton", "zkUSBFinalize"));

TEST_F(QuistBinding, DeviceResetIsNeitherBoundNorNeeded) {
  // The fixture has already installed a complete bundle at this place, so it has to go before the
  // variant is put there.
  root.remove(Place::First);
  ASSERT_TRUE(root.install(Place::First, Variant("missing-zkResetScannerDevice")));
  EXPECT_TRUE(OpenScanner());
  EXPECT_EQ(device->calls("reset"), 0u);
}

TEST_F(QuistBinding, MissingFindFunctionFailsBeforeAnySearch) {
  root.remove(Place::First);
  ASSERT_TRUE(root.install(Place::First, Variant("missing-zkUSBFindScanner")));
  EXPECT_FALSE(OpenScanner());
  // Unlike the seven functions above, this one is needed for the search itself, so the transcript
  // stays empty.
  EXPECT_EQ(zksim::transcriptCount("find"), 0u);
}

TEST_F(QuistBinding, AbsentScannerFailsTheOpenAndTheNextOpenFindsItOnceAttached) {
  // Undoes the attach from SetUp. The bundle is still in place, so the open can fail only for want
  // of a scanner.
  zksim::detachAll();
  EXPECT_FALSE(OpenScanner());
  EXPECT_EQ(gpKelvoScanner, nullptr);
  zksim::attach(device);
  EXPECT_TRUE(OpenScanner());
}

TEST_F(QuistBinding, FailedInitAnswersTheBundlesCodeAndDropsTheInstance) {
  device->setResult("init", zksim::kErrTimeout);
  EXPECT_FALSE(OpenScanner());
  EXPECT_EQ(gpKelvoScanner, nullptr);
  // Nothing but the result of init changes between the two opens, so success here shows that the
  // failed attempt left nothing in the way.
  device->setResult("init", zksim::kOk);
  EXPECT_TRUE(OpenScanner());
}

TEST_F(QuistBinding, RegisterReadSendsTheVendorSetupPacketAndReportsItsLength) {
  ASSERT_TRUE(OpenScanner());
  // The first braces hold request type, request, value, index and length, the second the scripted
  // data and result. A request that is not scripted is refused, as the register write test uses
  // with 0x8F.
  device->setControl({0xC0, 0x0C, 0x84, 0, 1}, {{0x5A}, zksim::kOk});
  // Removes the traffic of the open, so that exactly one control entry can be expected.
  zksim::clearTranscript();
  BYTE data = 0;
  IO_BLOCK block{0x84, 1, &data, 0};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(nullptr, IOCTL_READ_REGISTERS, &block, 16, &data, 1, &returned, nullptr));
  EXPECT_EQ(returned, 1u);
  EXPECT_EQ(data, 0x5A);
  auto controls = Entries("control");
  ASSERT_EQ(controls.size(), 1u);
  // The packet is compared as raw bytes to pin its layout: 16-bit fields are little-endian, so
  // value 0x84 appears as 84 00 and length 1 as 01 00.
  const BYTE* raw = reinterpret_cast<const BYTE*>(&controls[0].setup);
  EXPECT_EQ(std::vector<BYTE>(raw, raw + 8), (std::vector<BYTE>{0xC0, 0x0C, 0x84, 0x00, 0x00, 0x00, 0x01, 0x00}));
}

TEST_F(QuistBinding, RegisterWriteUsesTheHostToDeviceTypeAndAFailedTransferAnswersZero) {
  ASSERT_TRUE(OpenScanner());
  device->setControl({0x40, 0x0C, 0x83, 0, 1}, {{0x24}, zksim::kOk});
  BYTE address = 0x24;
  IO_BLOCK block{0x83, 1, &address, 0};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(nullptr, IOCTL_WRITE_REGISTERS, &block, 16, nullptr, 0, &returned, nullptr));
  // A request the device refuses still reports the packet's length.
  block.uOffset = 0x8F;
  // Cleared so that the 1 checked below must come from the failed call and not from the one
  // before.
  returned = 0;
  EXPECT_FALSE(DeviceIoControl(nullptr, IOCTL_WRITE_REGISTERS, &block, 16, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(returned, 1u);
}

TEST_F(QuistBinding, RequestsTheSetupPacketCannotCarryAreRefusedWithoutTraffic) {
  ASSERT_TRUE(OpenScanner());
  zksim::clearTranscript();
  // 0x10000 is one more than the packet's 16-bit length field can hold; cut to 16 bits it would
  // turn into 0.
  std::vector<BYTE> big(0x10000);
  struct Case {
    DWORD code;
    IO_BLOCK block;
  } cases[] = {
      {0x80002018u, {0x84, 1, big.data(), 0}},              // no such code here
      {IOCTL_WRITE_REGISTERS, {0x8F, 0x10000, big.data(), 0}},  // beyond 16 bits
      {IOCTL_READ_REGISTERS, {0x90, 1, nullptr, 0}},        // a data phase without data
  };
  for (auto& c : cases) {
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(nullptr, c.code, &c.block, 16, nullptr, 0, &returned, nullptr));
  }
  // One count after the loop covers the three cases, since the transcript was cleared after the
  // open.
  EXPECT_EQ(zksim::transcriptCount("control"), 0u);
}

TEST_F(QuistBinding, ButtonResetDrainsThreePendingEventsWithFourPolls) {
  ASSERT_TRUE(OpenScanner());
  for (WORD id : {4, 2, 9}) device->queueButton(id);
  EXPECT_TRUE(USBResetButton());
  // Three polls fetch the events and a fourth finds the queue empty, which is what ends the drain.
  EXPECT_EQ(device->calls("button"), 4u);
  EXPECT_EQ(device->calls("arm"), 0u);
}

TEST_F(QuistBinding, ButtonResetGivesUpOnAButtonThatNeverDrains) {
  ASSERT_TRUE(OpenScanner());
  device->holdButton(2);
  EXPECT_FALSE(USBResetButton());
  // A held button keeps reporting, so the drain needs a limit. It allows kMaxButtonEvents events
  // and the one further poll that would have found the queue empty.
  EXPECT_EQ(device->calls("button"), size_t(KelvoUSBint::kMaxButtonEvents) + 1);
}

TEST_F(QuistBinding, BulkTransfersReportTheBundlesCounts) {
  ASSERT_TRUE(OpenScanner());
  device->queueBulkIn({{1, 2, 3}, zksim::kOk, std::nullopt});
  // The third field sets the count the device reports in place of the data's size. One byte of two
  // is accepted here, and such a short write still counts as success, so callers must check the
  // count.
  device->queueBulkOut({{7, 8}, zksim::kOk, 1u});
  BYTE in[8] = {};
  DWORD count = 0;
  EXPECT_TRUE(ReadFileUSB(nullptr, in, sizeof in, &count, nullptr));
  EXPECT_EQ(count, 3u);
  BYTE out[2] = {7, 8};
  EXPECT_TRUE(WriteFile(nullptr, out, 2, &count, nullptr));
  EXPECT_EQ(count, 1u);
  // A refused transfer answers 0.
  device->setResult("bulkIn", zksim::kErrPipe);
  EXPECT_FALSE(ReadFileUSB(nullptr, in, sizeof in, &count, nullptr));
}

TEST_F(QuistBinding, AfterCloseTheIoFunctionsRefuseAndTheNextOpenMakesANewInstance) {
  ASSERT_TRUE(OpenScanner());
  // The handle is null, as in the other calls here: the functions work on the global binding and
  // not on a handle.
  EXPECT_TRUE(CloseHandle(nullptr));
  EXPECT_EQ(gpKelvoScanner, nullptr);
  EXPECT_EQ(device->calls("finalize"), 1u);
  ExpectEveryIoFunctionRefuses();
  EXPECT_TRUE(OpenScanner());
  // Counted over the whole test, 2 means that the second open initialised the device afresh.
  EXPECT_EQ(device->calls("init"), 2u);
  BYTE in[4] = {};
  DWORD count = 0;
  // A real transfer shows that the new instance works, beyond the open having answered true.
  device->queueBulkIn({{1}, zksim::kOk, std::nullopt});
  EXPECT_TRUE(ReadFileUSB(nullptr, in, 4, &count, nullptr));
}

TEST_F(QuistBinding, SecondOpenWhileOpenKeepsTheInstance) {
  ASSERT_TRUE(OpenScanner());
  KelvoUSBint* first = gpKelvoScanner;
  EXPECT_TRUE(OpenScanner());
  EXPECT_EQ(gpKelvoScanner, first);
  // An equal pointer alone would not exclude a second initialisation of the same instance, so the
  // init calls are counted as well.
  EXPECT_EQ(device->calls("init"), 1u);
}

}  // namespace

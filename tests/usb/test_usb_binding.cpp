// KelvoUSBint against the access-bundle stand-in and a scripted scanner:
// which bundle functions run, with which arguments, in which order.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "KelvoUSBint.h"
#include "MacFunctions.h"
#include "UsbTestRoot.h"

// Takes KelvoUSBint through its life, from FindScanner through Initialize, transfers and button
// polls to Finalize or destruction, with a scripted device in place of hardware. FindScanner,
// called directly or by the text form of Initialize, has to come first, because it fetches the
// function table the other calls go through. Expectations are checked against a transcript of
// bundle calls kept outside the binding, so tests clear it where earlier traffic would spoil a
// count. rootAtLoad has init priority 101 so that it is built before static objects of default
// priority.
static usbtest::RootAtLoad rootAtLoad __attribute__((init_priority(101)));

namespace {

using usbtest::Calls;
using usbtest::Entries;
using Strings = std::vector<std::string>;

class UsbBinding : public usbtest::UsbFixture {};

// --- Finding the scanner ---------------------------------------------------------

TEST_F(UsbBinding, FindScannerAsksForTheProductAndZeroSelects0x1605) {
  // A request for 0 reaches the bundle as 0x1605; the other ids in the table pass through
  // unchanged, so 0x1805 is searched for as 0x1805.
  struct Case {
    unsigned short asked;
    uint16_t expected;
  };
  for (const Case& c : {Case{0, 0x1605}, Case{0x1605, 0x1605}, Case{0x1601, 0x1601}, Case{0x1805, 0x1805}}) {
    SCOPED_TRACE(c.asked);
    // The previous pass left a find in the transcript; without this the count of one find would
    // fail on the second pass.
    zksim::clearTranscript();
    KelvoUSBint binding;
    ASSERT_EQ(binding.FindScanner(0x4321, c.asked), 0);
    EXPECT_TRUE(binding.IsBound());
    EXPECT_EQ(binding.ProductID(), c.expected);
    auto finds = Entries("find");
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_EQ(finds[0].value, c.expected);
  }
}

TEST_F(UsbBinding, AbsentScannerFailsWithoutTable) {
  zksim::detachAll();
  {
    KelvoUSBint binding;
    EXPECT_EQ(binding.FindScanner(0, 0), -1);
    EXPECT_FALSE(binding.IsBound());
    EXPECT_EQ(binding.ProductID(), 0u);
    // Nothing bound: Initialize calls nothing, and destruction finalises nothing.
    EXPECT_NE(binding.Initialize(), 0);
  }
  // Read after the block has closed, so a finalize made by the destructor would show up here.
  EXPECT_EQ(Calls(), (Strings{"find"}));
}

// A failed search must not leave the table of an earlier successful one in use.
TEST_F(UsbBinding, SecondFindScannerDropsTheEarlierTable) {
  KelvoUSBint binding;
  ASSERT_EQ(binding.FindScanner(0, 0), 0);
  zksim::detachAll();
  EXPECT_EQ(binding.FindScanner(0, 0), -1);
  EXPECT_FALSE(binding.IsBound());
  zksim::clearTranscript();
  // With the device back on the bus, the failure of Initialize can only come from the dropped
  // table, not from an absent scanner.
  zksim::attach(device);
  EXPECT_NE(binding.Initialize(), 0);
  EXPECT_EQ(binding.Finalize(), 0);
  EXPECT_TRUE(zksim::transcript().empty());
}

// --- Initialising ----------------------------------------------------------------

TEST_F(UsbBinding, InitializeResetsAs0x1605ThenInitsWithTheFoundProduct) {
  KelvoUSBint binding;
  ASSERT_EQ(binding.FindScanner(0, 0x1601), 0);
  zksim::clearTranscript();
  device->setInitValues(0x0102, 0x0304);
  EXPECT_EQ(binding.Initialize(), 0);
  auto t = zksim::transcript();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].call, "reset");
  // The reset is given 0x1605 even though 0x1601 was found; only init receives the product that
  // FindScanner bound.
  EXPECT_EQ(t[0].value, 0x1605u);
  EXPECT_EQ(t[1].call, "init");
  EXPECT_EQ(t[1].value, 0x1601u);
}

TEST_F(UsbBinding, InitializeAnswersTheInitResultAndKeepsItAsLastError) {
  KelvoUSBint binding;
  ASSERT_EQ(binding.FindScanner(0, 0), 0);
  device->setResult("init", zksim::kErrTimeout);
  GetLastError();
  EXPECT_EQ(binding.Initialize(), zksim::kErrTimeout);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(zksim::kErrTimeout));
}

// This form needs no earlier FindScanner: it searches for product 0 itself, then resets and
// initialises. When the search fails it answers 1, not the -1 of FindScanner.
TEST_F(UsbBinding, InitializeWithTextFindsProductZeroFirst) {
  KelvoUSBint binding;
  EXPECT_EQ(binding.Initialize("ignored"), 0);
  EXPECT_EQ(binding.ProductID(), 0x1605u);
  EXPECT_EQ(Calls(), (Strings{"find", "reset", "init"}));

  zksim::detachAll();
  KelvoUSBint lonely;
  EXPECT_EQ(lonely.Initialize("ignored"), 1);
}

// --- Transfers -------------------------------------------------------------------

TEST_F(UsbBinding, TransferWrappersAnswerOneOrZeroWithTheCodeAsLastError) {
  KelvoUSBint binding;
  ASSERT_EQ(binding.FindScanner(0, 0), 0);
  const zksim::SetupPacket write{0x40, 0x0C, 0x83, 0, 1};
  // Two replies are queued for the same packet and used in order: the first IssueCommand succeeds,
  // the second fails with kErrPipe.
  device->queueControl(write, {{0x2A}, zksim::kOk});
  device->queueControl(write, {{}, zksim::kErrPipe});
  device->queueBulkOut({{1, 2, 3}, zksim::kOk, {}});
  device->queueBulkIn({{9, 8}, zksim::kOk, {}});
  device->queueBulkIn({{}, zksim::kErrTimeout, {}});

  usbControlBits setup{0x40, 0x0C, 0x83, 0, 1};
  unsigned char reg = 0x2A;
  // The transfer wrappers answer 1 for success, the reverse of Initialize, where 0 means success.
  EXPECT_EQ(binding.IssueCommand(&setup, &reg), 1);
  EXPECT_EQ(binding.IssueCommand(&setup, &reg), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(zksim::kErrPipe));

  unsigned char out[3] = {1, 2, 3};
  DWORD count = 3;
  EXPECT_EQ(binding.SendToScanner(out, &count), 1);
  EXPECT_EQ(count, 3u);

  unsigned char in[4] = {};
  // The count goes in as the buffer size and comes out as the bytes moved, 4 in and 2 out here, so
  // it must be set again before the next read.
  count = 4;
  EXPECT_EQ(binding.RecFromScanner(in, &count), 1);
  EXPECT_EQ(count, 2u);  // a short read reports what arrived
  EXPECT_EQ(in[0], 9);
  count = 4;
  EXPECT_EQ(binding.RecFromScanner(in, &count), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(zksim::kErrTimeout));
  EXPECT_TRUE(device->satisfied());
}

// --- Buttons ---------------------------------------------------------------------

TEST_F(UsbBinding, ButtonInterruptIsArmedOncePerBinding) {
  // The first poll arms the interrupt by itself. InitScannerButtons afterwards answers 0 without
  // reaching the bundle, which is why the transcript ends with the second poll.
  KelvoUSBint binding;
  ASSERT_EQ(binding.FindScanner(0, 0), 0);
  // Starts non-zero so that the 0 checked below proves the poll wrote it.
  unsigned short id = 7;
  EXPECT_EQ(binding.CheckScannerButtons(&id), 0);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(binding.CheckScannerButtons(&id), 0);
  EXPECT_EQ(binding.InitScannerButtons(), 0);
  EXPECT_EQ(Calls(), (Strings{"find", "arm", "button", "button"}));
}

// The armed mark is set by the attempt, not by its success. The first call passes on kErrPipe, the
// second answers 0 without calling the bundle, and a later poll does not arm either.
TEST_F(UsbBinding, FailedArmingIsNotRetried) {
  KelvoUSBint binding;
  ASSERT_EQ(binding.FindScanner(0, 0), 0);
  device->setResult("arm", zksim::kErrPipe);
  EXPECT_EQ(binding.InitScannerButtons(), zksim::kErrPipe);
  EXPECT_TRUE(binding.ButtonsArmed());
  EXPECT_EQ(binding.InitScannerButtons(), 0);
  unsigned short id = 0;
  binding.CheckScannerButtons(&id);
  EXPECT_EQ(device->calls("arm"), 1u);
}

// Two queued presses take three polls: 4, 6, then the 0 that ends the loop.
TEST_F(UsbBinding, ResetScannerButtonsEndsAtTheFirstEmptyPoll) {
  KelvoUSBint binding;
  ASSERT_EQ(binding.FindScanner(0, 0), 0);
  device->queueButton(4);
  device->queueButton(6);
  EXPECT_EQ(binding.ResetScannerButtons(), 0);
  auto polls = Entries("button");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].value, 4u);
  EXPECT_EQ(polls[1].value, 6u);
  EXPECT_EQ(polls[2].value, 0u);
}

TEST_F(UsbBinding, ResetScannerButtonsGivesUpOnAButtonThatNeverReleases) {
  KelvoUSBint binding;
  ASSERT_EQ(binding.FindScanner(0, 0), 0);
  // A held button is reported on every poll, so only the kMaxButtonPolls limit ends the loop, and
  // the answer is then 1.
  device->holdButton(2);
  EXPECT_EQ(binding.ResetScannerButtons(), 1);
  EXPECT_EQ(device->calls("button"), static_cast<size_t>(KelvoUSBint::kMaxButtonPolls));
}

// The held button would otherwise run the drain to its limit, so a single poll shows that the
// error stopped it. The answer is still 0, as for a completed drain.
TEST_F(UsbBinding, FailedButtonPollEndsTheDrain) {
  KelvoUSBint binding;
  ASSERT_EQ(binding.FindScanner(0, 0), 0);
  device->holdButton(2);
  device->setResult("button", zksim::kErrPipe);
  EXPECT_EQ(binding.ResetScannerButtons(), 0);
  EXPECT_EQ(device->calls("button"), 1u);
}

// --- Finalising ------------------------------------------------------------------

TEST_F(UsbBinding, FinalizeAnswersOneOnlyWhenTheBundleDid) {
  {
    // The block destroys this binding before the finalize result is changed for the next one.
    KelvoUSBint binding;
    ASSERT_EQ(binding.FindScanner(0, 0), 0);
    EXPECT_EQ(binding.Finalize(), 1);
  }
  device->setResult("finalize", zksim::kErrPipe);
  KelvoUSBint binding;
  ASSERT_EQ(binding.FindScanner(0, 0), 0);
  EXPECT_EQ(binding.Finalize(), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(zksim::kErrPipe));
}

TEST_F(UsbBinding, DestructionFinalisesOnce) {
  {
    KelvoUSBint binding;
    ASSERT_EQ(binding.FindScanner(0, 0), 0);
  }
  // Checked outside the block, since the finalize comes from the destructor.
  EXPECT_EQ(Calls(), (Strings{"find", "finalize"}));
}

// --- Broken or missing bundles -------------------------------------------------------

// Each case installs one bundle variant; nothing may be called through a
// partial table and nothing is finalised.
class UsbBrokenBundle : public usbtest::UsbFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  // The base set-up runs first and the variant then replaces or removes the bundle, so the change
  // is in place before the test body creates a binding.
  void SetUp() override {
    UsbFixture::SetUp();
    if (GetParam() == "none") {
      std::filesystem::remove_all(usbtest::InstalledBundle());
    } else {
      usbtest::InstallBundle(usbtest::Variant(GetParam()));
    }
  }
};

TEST_P(UsbBrokenBundle, FindScannerFailsCleanly) {
  {
    KelvoUSBint binding;
    EXPECT_EQ(binding.FindScanner(0, 0), -1);
    EXPECT_FALSE(binding.IsBound());
    EXPECT_NE(binding.Initialize(), 0);
    unsigned short id = 9;
    EXPECT_NE(binding.CheckScannerButtons(&id), 0);
    // The id is cleared from 9 even though the call fails, so a caller ignoring the result sees no
    // button.
    EXPECT_EQ(id, 0);
    usbControlBits setup{0xC0, 0x0C, 0x84, 0, 1};
    unsigned char byte = 0;
    EXPECT_EQ(binding.IssueCommand(&setup, &byte), 0);
    DWORD count = 1;
    EXPECT_EQ(binding.RecFromScanner(&byte, &count), 0);
    EXPECT_EQ(binding.Finalize(), 0);
  }
  // The loop also accepts an empty transcript, because with no bundle installed there is no find
  // function to record a call.
  for (const auto& call : Calls()) EXPECT_EQ(call, "find");
  // The missing-function message goes to the trace, which is off.
  EXPECT_FALSE(std::filesystem::exists(usbtest::TraceFile()));
  EXPECT_EQ(device->calls("reset") + device->calls("init") + device->calls("finalize") + device->calls("arm"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Variants, UsbBrokenBundle,
                         ::testing::Values("none", "empty", "absent", "missing-zkUSBFindScanner",
                                           "missing-zkUSBInit", "missing-zkUSBCommand", "missing-zkUSBSendTo",
                                           "missing-zkUSBReceiveFrom", "missing-zkUSBSetButtonInterrupt",
                                           "missing-zkUSBCheckButton", "missing-zkResetScannerDevice",
                                           "missing-zkUSBFinalize"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "missing-zkUSBInit" becomes "missing_zkUSBInit".
                           std::string name;
                           for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace

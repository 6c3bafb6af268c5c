// The bridge port, byte for byte against the strict scripted device.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KelvoPCIO.h"
#include "KelvoUSBint.h"
#include "ScriptedDevice.h"
#include "SimAccessRoot.h"
#include "zksim_usb.h"

namespace {

using namespace quist;

// Drives the bridge port against a scripted USB device and checks the exact transfers it leaves in
// the global transcript. The fixture scripts the setups the port may send, opens the scanner and
// empties the transcript; a test then makes its calls and compares what was recorded. Controls()
// and Bulk() split the record by kind, so order is checked by index within one kind. As the
// transcript accumulates, the tests that loop over successful transfers clear it before each case.
struct Control {
  BYTE type;
  WORD value;
  WORD length;
  std::vector<BYTE> data;
};

// Keeps transcript order, so index 0 is the first control transfer since the last
// clearTranscript(). The order relative to bulk transfers is lost here.
std::vector<Control> Controls() {
  std::vector<Control> out;
  for (auto& e : zksim::transcript())
    if (e.call == "control") out.push_back({e.setup.requestType, e.setup.value, e.setup.length, e.data});
  return out;
}

// A call name that matches nothing gives an empty list and no error, so the tests check the size
// before they index into it.
std::vector<zksim::TranscriptEntry> Bulk(const std::string& call) {
  std::vector<zksim::TranscriptEntry> out;
  for (auto& e : zksim::transcript())
    if (e.call == call) out.push_back(e);
  return out;
}

class QuistBridge : public ::testing::Test {
 protected:
  zktest::SimAccessRoot root{"quist-bridge"};
  std::shared_ptr<zksim::ScriptedDevice> device = std::make_shared<zksim::ScriptedDevice>(0x1805);
  // Declared before pcio, whose constructor receives its address. Tests preset it to see which
  // refusals leave it alone.
  DWORD status = 0;
  CKelvoPCIO pcio{&status};

  void SetUp() override {
    ASSERT_TRUE(root.ok);
    // Devices stay attached globally, so one left by an earlier test has to go before the search
    // for a scanner.
    zksim::detachAll();
    zksim::attach(device);
    // Every bridge request the port may make is answered; the transcript says
    // what was made.
    for (WORD n = 0; n <= 8; ++n) {
      // The last number is the transfer length: 0 covers a command without parameters, 1 to 7 a
      // final short piece, and 8 both a full piece and the command frame.
      device->setControl({0x40, 0x0C, kBridgeBypassWrite, 0, n}, {});
      device->setControl({0xC0, 0x0C, kBridgeBypassRead, 0, n}, {});
    }
    device->setControl({0x40, 0x0C, kBridgeEppAddress, 0, 1}, {});
    device->setControl({0x40, 0x0C, kBridgeBulkSetup, 0, 8}, {});
    ASSERT_TRUE(pcio.PCIO_FindScanner(0, 0, nullptr));
    // Drops whatever opening the scanner sent, so that index 0 is the test's own first transfer.
    zksim::clearTranscript();
  }
  void TearDown() override {
    pcio.PCIO_CloseScanner();
    zksim::detachAll();
  }
};

// Expects the pieces plus two: the frame first, the one-byte read last. Length 9 splits into 8 and
// 1, so four transfers; length 0 still sends one empty piece, so three.
TEST_F(QuistBridge, WriteCommandsSendTheFramePiecesOfEightAndReadTheHandshake) {
  struct Case {
    DWORD length;
    std::vector<WORD> pieces;
  } cases[] = {
      {0, {0}}, {1, {1}}, {8, {8}}, {9, {8, 1}}, {17, {8, 8, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    zksim::clearTranscript();
    std::vector<BYTE> params(c.length);
    // Counting from 1 makes the bytes distinct, so a repeated or skipped piece shows in the
    // comparison.
    for (DWORD i = 0; i < c.length; ++i) params[i] = BYTE(i + 1);
    DWORD length = c.length;
    ASSERT_TRUE(pcio.PCIO_ScanWriteCommand(0x25, 7, &length, params.data()));
    auto controls = Controls();
    ASSERT_EQ(controls.size(), c.pieces.size() + 2);
    EXPECT_EQ(controls[0].value, kBridgeBypassWrite);
    // The second argument, 7, goes ahead of the opcode, and the parameter length stands in byte 6.
    EXPECT_EQ(controls[0].data, (std::vector<BYTE>{0x40, 0x04, 7, 0x25, 0, 0, BYTE(c.length), 0}));
    size_t at = 0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(controls[1 + i].type, 0x40);
      EXPECT_EQ(controls[1 + i].value, kBridgeBypassWrite);
      EXPECT_EQ(controls[1 + i].length, c.pieces[i]);
      EXPECT_EQ(controls[1 + i].data, std::vector<BYTE>(params.begin() + at, params.begin() + at + c.pieces[i]));
      at += c.pieces[i];
    }
    EXPECT_EQ(controls.back().type, 0xC0);
    EXPECT_EQ(controls.back().value, kBridgeBypassRead);
    EXPECT_EQ(controls.back().length, 1);
  }
}

TEST_F(QuistBridge, ReadCommandsReadTheAnswerInPiecesAndWriteOneZeroByte) {
  // Takes the place of the fixture's empty answers. Ten bytes split into 8 and 2, which with the
  // frame and the closing write makes four transfers.
  device->setControl({0xC0, 0x0C, kBridgeBypassRead, 0, 8}, {{1, 2, 3, 4, 5, 6, 7, 8}});
  device->setControl({0xC0, 0x0C, kBridgeBypassRead, 0, 2}, {{9, 10}});
  BYTE answer[10] = {};
  DWORD length = 10;
  ASSERT_TRUE(pcio.PCIO_ScanReadCommand(0x12, 0, &length, answer));
  EXPECT_EQ(std::vector<BYTE>(answer, answer + 10), (std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  auto controls = Controls();
  ASSERT_EQ(controls.size(), 4u);
  EXPECT_EQ(controls[0].data, (std::vector<BYTE>{0xC0, 0x04, 0, 0x12, 0, 0, 10, 0}));
  EXPECT_EQ(controls[3].type, 0x40);
  EXPECT_EQ(controls[3].data, (std::vector<BYTE>{0}));
}

TEST_F(QuistBridge, ParameterLengthsBeyondSixteenBitsAreRefusedWithoutTrafficOrStatus) {
  std::vector<BYTE> params(0x10000);
  DWORD length = 0x10000;
  // A value the port would not store itself; finding it afterwards shows that a refusal by length
  // differs from a failed transfer, which stores kStatusTransfer.
  status = 99;
  EXPECT_FALSE(pcio.PCIO_ScanWriteCommand(0x40, 1, &length, params.data()));
  EXPECT_FALSE(pcio.PCIO_ScanReadCommand(0x41, 1, &length, params.data()));
  EXPECT_TRUE(zksim::transcript().empty());
  EXPECT_EQ(status, 99u);
}

// The address byte 0x24 goes out once per call, a header once per chunk. 131072 bytes are 2 x
// 61440 + 8192, so three headers; a length of 0 still sends one header and one empty bulk write.
TEST_F(QuistBridge, BulkWritesGoInChunksOfAtMost61440EachAfterItsOwnHeader) {
  struct Case {
    DWORD length;
    std::vector<DWORD> chunks;
  } cases[] = {
      {61441, {61440, 1}},
      {131072, {61440, 61440, 8192}},
      {0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    zksim::clearTranscript();
    for (size_t i = 0; i < c.chunks.size(); ++i) device->queueBulkOut();
    std::vector<BYTE> data(c.length, 0x5A);
    ASSERT_TRUE(pcio.PCIO_ScanBulkOutTransfer(data.data(), c.length));
    auto controls = Controls();
    ASSERT_EQ(controls.size(), 1 + c.chunks.size());
    EXPECT_EQ(controls[0].value, kBridgeEppAddress);
    EXPECT_EQ(controls[0].data, (std::vector<BYTE>{0x24}));
    auto sends = Bulk("bulkOut");
    ASSERT_EQ(sends.size(), c.chunks.size());
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const DWORD n = c.chunks[i];
      // Bytes 4 to 6 hold the chunk length, low byte first: 61440 is 0xF000 and goes out as 00 F0
      // 00. Byte 0 is 1 for a write and 0 for a read.
      EXPECT_EQ(controls[1 + i].data, (std::vector<BYTE>{1, 0, 0x82, 0, BYTE(n), BYTE(n >> 8), BYTE(n >> 16), 0}));
      EXPECT_EQ(sends[i].requested, n);
    }
  }
}

TEST_F(QuistBridge, BulkReadOfFiveMiBComesInThreeChunksEachAfterItsOwnHeader) {
  const DWORD total = 5 * 1048576;
  // Reads have a larger limit than writes: 2 MiB per chunk, so 5 MiB leave 1 MiB for the third.
  const std::vector<DWORD> chunks = {2097152, 2097152, 1048576};
  for (DWORD n : chunks) device->queueBulkIn({std::vector<uint8_t>(n, 0x11), zksim::kOk, std::nullopt});
  std::vector<BYTE> data(total);
  DWORD received = 0;
  ASSERT_TRUE(pcio.PCIO_ScanBulkInTransfer(data.data(), total, &received));
  EXPECT_EQ(received, total);
  auto controls = Controls();
  ASSERT_EQ(controls.size(), 4u);
  EXPECT_EQ(controls[0].value, kBridgeEppAddress);
  auto reads = Bulk("bulkIn");
  ASSERT_EQ(reads.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const DWORD n = chunks[i];
    EXPECT_EQ(controls[1 + i].data, (std::vector<BYTE>{0, 0, 0x82, 0, BYTE(n), BYTE(n >> 8), BYTE(n >> 16), 0}));
    EXPECT_EQ(reads[i].requested, n);
  }
}

TEST_F(QuistBridge, WithTheBulkHeaderVariantEveryHeaderCarriesZeroInByteTwo) {
  pcio.SetBulkHeader(0);
  device->queueBulkOut();
  device->queueBulkIn({{1, 2}, zksim::kOk, std::nullopt});
  BYTE data[2] = {};
  ASSERT_TRUE(pcio.PCIO_ScanBulkOutTransfer(data, 2));
  ASSERT_TRUE(pcio.PCIO_ScanBulkInTransfer(data, 2));
  for (const auto& c : Controls()) {
    // The address transfer carries a single byte, so only the headers may be indexed at 2.
    if (c.value == kBridgeBulkSetup) {
      EXPECT_EQ(c.data[2], 0);
    }
  }
}

// Four MiB would take two chunks. The first brings 1000 bytes, and the single recorded read shows
// that no second one was asked for, while the call still succeeds.
TEST_F(QuistBridge, ShortBulkReadReportsWhatArrivedAndEndsTheTransfer) {
  device->queueBulkIn({std::vector<uint8_t>(1000, 7), zksim::kOk, std::nullopt});
  std::vector<BYTE> data(4 * 1048576);
  DWORD received = 0;
  ASSERT_TRUE(pcio.PCIO_ScanBulkInTransfer(data.data(), DWORD(data.size()), &received));
  EXPECT_EQ(received, 1000u);
  EXPECT_EQ(Bulk("bulkIn").size(), 1u);
}

// Every failed transfer answers 0 with status 5; so does an empty read and a
// write the device took only in part.
TEST_F(QuistBridge, FailedShortOrEmptyTransfersAnswerZeroWithStatusFive) {
  struct Case {
    const char* name;
    void (*arrange)(zksim::ScriptedDevice&);
    bool write;
  } cases[] = {
      {"bulk header refused",
       [](zksim::ScriptedDevice& d) { d.setControl({0x40, 0x0C, kBridgeBulkSetup, 0, 8}, {{}, zksim::kErrPipe}); },
       true},
      {"bulk out refused", [](zksim::ScriptedDevice& d) { d.queueBulkOut({{}, zksim::kErrPipe, std::nullopt}); }, true},
      {"bulk out short", [](zksim::ScriptedDevice& d) { d.queueBulkOut({{}, zksim::kOk, 3u}); }, true},
      {"bulk in refused", [](zksim::ScriptedDevice& d) { d.queueBulkIn({{}, zksim::kErrPipe, std::nullopt}); }, false},
      {"bulk in empty", [](zksim::ScriptedDevice& d) { d.queueBulkIn({{}, zksim::kOk, std::nullopt}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The open port keeps working while the device under it is swapped. A new one for each case
    // keeps a queued answer or a refused setup from reaching the next case.
    auto fresh = std::make_shared<zksim::ScriptedDevice>(0x1805);
    zksim::detachAll();
    zksim::attach(fresh);
    for (WORD n = 0; n <= 8; ++n) fresh->setControl({0x40, 0x0C, kBridgeBypassWrite, 0, n}, {});
    fresh->setControl({0x40, 0x0C, kBridgeEppAddress, 0, 1}, {});
    fresh->setControl({0x40, 0x0C, kBridgeBulkSetup, 0, 8}, {});
    c.arrange(*fresh);
    status = 0;
    BYTE data[8] = {};
    const BOOL ok = c.write ? pcio.PCIO_ScanBulkOutTransfer(data, 8) : pcio.PCIO_ScanBulkInTransfer(data, 8);
    EXPECT_FALSE(ok);
    EXPECT_EQ(status, kStatusTransfer);
  }
}

TEST_F(QuistBridge, FailedCommandTransferStoresStatusFive) {
  // Only the closing handshake read fails, after the frame and the parameter were taken; the whole
  // command must fail all the same.
  device->setControl({0xC0, 0x0C, kBridgeBypassRead, 0, 1}, {{}, zksim::kErrPipe});
  DWORD length = 1;
  BYTE p = 1;
  EXPECT_FALSE(pcio.PCIO_ScanWriteCommand(0x00, 0, &length, &p));
  EXPECT_EQ(status, kStatusTransfer);
}

// TearDown closes once more after this test, so closing has to stay repeatable. The two interface
// queries at the end are answered without an open scanner.
TEST_F(QuistBridge, CloseReleasesTheBindingAndASecondCloseIsHarmless) {
  EXPECT_TRUE(pcio.IsOpen());
  EXPECT_TRUE(pcio.PCIO_CloseScanner());
  EXPECT_FALSE(pcio.IsOpen());
  EXPECT_EQ(gpKelvoScanner, nullptr);
  EXPECT_TRUE(pcio.PCIO_CloseScanner());
  EXPECT_EQ(pcio.PCIO_GetIoInterface(), 2);
  EXPECT_EQ(pcio.IsParallelInterface(), 0);
}

}  // namespace

// The command set on the wire: descriptor packing, the first-byte rule, the
// response and sense protocol and the sense table, against KelvoWire.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CmdSets.h"
#include "EngineFixture.h"

namespace {

using namespace quist;
using quisttest::Sense;
using quisttest::WireCommand;

// Runs the command set against a simulated wire that records each command, and compares opcodes,
// parameters and codes with expected values. Window tests fill a struct, hand it over with
// CMDCFG_SetWindow and inspect the packed block. The others queue senses or answers by opcode, run
// a command and look at the last one recorded. The command set keeps the sense of the latest
// response it could read, so CMDSET_GetErrorCode has to follow the command it is to judge.
class QuistCmdSet : public quisttest::KelvoEngine {
 protected:
  CKelvoCmdSet& cmd() { return *sfc->CmdSet(); }
};

TEST_F(QuistCmdSet, SetWindowHighlightAndShadowFillTheirThreePairs) {
  CMD_SETWINDOWINFO w{};
  w.Hightlight = 10;
  w.Shadow = 20;
  w.ChannelSelect = 4;
  w.ImageComposition = 0;
  cmd().CMDCFG_SetWindow(&w);
  auto block = cmd().PackParameters(kRowSetWindow);
  ASSERT_EQ(block.size(), 37u);
  EXPECT_EQ(std::vector<BYTE>(block.begin() + 26, block.begin() + 32), (std::vector<BYTE>{10, 20, 10, 20, 10, 20}));
  // ChannelSelect 4 lands in the upper four bits, 4 x 16 = 0x40, and ImageComposition 0 adds
  // nothing to it.
  EXPECT_EQ(block[16], 0x40);
}

TEST_F(QuistCmdSet, BitFieldsShareTheirByteAndWholeBytesAreBigEndian) {
  CMD_SETWINDOWINFO w{};
  w.FBSScan = 1;
  w.Duplex = 1;
  w.SinglePageFlow = 1;
  w.Resol_X = 0x1234;
  w.BytesPerLine = 0x01020304;
  w.MotorCrnt_Scan = 3;
  w.Dither = 1;
  w.YCCCompression = 1;
  w.HWPixPackingFlag = 7;  // flags go out as 0 or 1
  cmd().CMDCFG_SetWindow(&w);
  auto block = cmd().PackParameters(kRowSetWindow);
  // 0xC8 is 0x80 + 0x40 + 0x08, one bit for each of the three flags set above.
  EXPECT_EQ(block[0], 0xC8);
  EXPECT_EQ(block[1], 0x12);
  EXPECT_EQ(block[2], 0x34);
  // Bytes 18 and 19 hold five set bits together: two for the motor current 3 and one each for
  // dither, YCC and pixel packing, whose 7 must not spill into its neighbours.
  EXPECT_EQ(block[18], 0x09);
  EXPECT_EQ(block[19], 0x8C);
  EXPECT_EQ(std::vector<BYTE>(block.begin() + 33, block.end()), (std::vector<BYTE>{1, 2, 3, 4}));
}

// Descriptor-less writes send byte 0 as 1, except SET TABLE, SET STATE and
// the three NVRAM opcodes.
TEST_F(QuistCmdSet, DescriptorlessWritesReplaceByteZeroExceptForFiveOpcodes) {
  struct Case {
    WORD row;
    BYTE opcode;
    BYTE firstByte;
  } cases[] = {
      {kRowTestUnitReady, 0x00, 1}, {kRowEject, 0x45, 1},         {kRowSetNvramAddress, 0xF2, 0x55},
      {kRowWriteNvram, 0xF1, 0x55}, {kRowSetState, 0x42, 0x55},   {kRowSetTable, 0x40, 0x55},
      {kRowDiagnosticTest, 0x60, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.row));
    // With 0x55 throughout, the first byte sent tells whether it was replaced by 1 or passed on.
    std::vector<BYTE> params(128, 0x55);
    cmd().CMDSET_ChangeXferLen(kRowWriteNvram, 2);
    ASSERT_TRUE(cmd().CMDSET_CommandOperation(c.row, params.data(), 0));
    const WireCommand& sent = wire->commands.back();
    EXPECT_EQ(sent.opcode, c.opcode);
    ASSERT_FALSE(sent.params.empty());
    EXPECT_EQ(sent.params[0], c.firstByte);
  }
  ASSERT_TRUE(cmd().CMDSET_DiagnosticTest(0x0203, 0x0405, 0x0607));
  // The three words go out high byte first as 02 03 04 05 06 07; then the first-byte rule turns
  // the leading 02 into 01.
  EXPECT_EQ(wire->commands.back().params, (std::vector<uint8_t>{0x01, 0x03, 0x04, 0x05, 0x06, 0x07}));
  EXPECT_TRUE(wire->violations.empty()) << wire->violations.front();
}

// The rows show how far each sense byte counts. Under key 4, code 0x80 gives 20 for qualifiers 1
// and 4 but 17 for 0 and 5, while key 1 gives 4 whatever follows.
TEST_F(QuistCmdSet, EverySenseMapsToItsDriverStatusThroughTheResponseRead) {
  struct Case {
    Sense sense;
    DWORD code;
  } cases[] = {
      {{0, 0x55, 9}, 0},       {{1, 0, 0}, 4},          {{1, 0x80, 7}, 4},       {{3, 0x80, 0}, 13},
      {{3, 0x80, 1}, 19},      {{3, 0x80, 2}, 14},      {{3, 0x80, 3}, 15},      {{3, 0x80, 4}, 24},
      {{3, 0x80, 5}, 28},      {{3, 0x80, 6}, 29},      {{3, 0x80, 7}, 17},      {{3, 0x81, 0}, 17},
      {{4, 0x62, 9}, 20},      {{4, 0x80, 1}, 20},      {{4, 0x80, 4}, 20},      {{4, 0x80, 0}, 17},
      {{4, 0x80, 5}, 17},      {{4, 0x60, 3}, 23},      {{5, 0x1A, 0}, 21},      {{5, 0x20, 0}, 21},
      {{5, 0x24, 1}, 21},      {{5, 0x26, 0}, 21},      {{5, 0x2C, 0}, 21},      {{5, 0x80, 9}, 20},
      {{5, 0x21, 0}, 17},      {{0x0B, 0x80, 0}, 12},   {{0x0B, 0x80, 1}, 16},   {{0x0B, 0x80, 2}, 17},
      {{2, 0x04, 0}, 17},      {{6, 0, 0}, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.sense[0]) << "/" << int(c.sense[1]) << "/" << int(c.sense[2]));
    wire->senseQueue[0x00].push_back(c.sense);
    BYTE p[1] = {};
    // The command succeeds although a sense is pending: the condition is reported through
    // CMDSET_GetErrorCode and not through the return value.
    ASSERT_TRUE(cmd().CMDSET_CommandOperation(kRowTestUnitReady, p, 0));
    // No row expects 99, so a query that stored nothing would be noticed.
    WORD code = 99;
    ASSERT_TRUE(cmd().CMDSET_GetErrorCode(&code));
    EXPECT_EQ(code, c.code);
  }
  EXPECT_TRUE(wire->violations.empty());
}

TEST_F(QuistCmdSet, AResponseWithoutPendingSenseClearsTheKeptSense) {
  wire->senseQueue[0x00].push_back({3, 0x80, 0});
  BYTE p[1] = {};
  ASSERT_TRUE(cmd().CMDSET_CommandOperation(kRowTestUnitReady, p, 0));
  // The first run kept 3/0x80/0, code 13. The queue is empty now, so this response must overwrite
  // it with 0.
  ASSERT_TRUE(cmd().CMDSET_CommandOperation(kRowTestUnitReady, p, 0));
  WORD code = 99;
  cmd().CMDSET_GetErrorCode(&code);
  EXPECT_EQ(code, 0);
}

TEST_F(QuistCmdSet, AFailedGetResponseFailsTheCommandAndKeepsTheEarlierSense) {
  wire->senseQueue[0x00].push_back({3, 0x80, 1});
  BYTE p[1] = {};
  ASSERT_TRUE(cmd().CMDSET_CommandOperation(kRowTestUnitReady, p, 0));
  // 0xC5 is the opcode that fetches the response, so the next command itself goes out and only its
  // answer is lost.
  wire->failOpcodes.insert(0xC5);
  status = 0;
  EXPECT_FALSE(cmd().CMDSET_CommandOperation(kRowTestUnitReady, p, 0));
  EXPECT_EQ(status, kStatusTransfer);
  WORD code = 0;
  cmd().CMDSET_GetErrorCode(&code);
  // Still the code of the first command, 3/0x80/1, while status already tells of the failed
  // transfer. The two are kept apart.
  EXPECT_EQ(code, kStatusHatchOpen);
}

TEST_F(QuistCmdSet, ReadImageDataIsTheOneCommandWithoutAResponse) {
  BYTE p[3] = {};
  ASSERT_TRUE(cmd().CMDSET_CommandOperation(kRowReadImageData, p, 0));
  // The caller's buffer holds zeros, so the 0xF0 comes from the command set.
  EXPECT_EQ(wire->commands.back().params, (std::vector<uint8_t>{0x00, 0xF0, 0x00}));
  // The next command frame may come without the response: nothing is owed.
  ASSERT_TRUE(cmd().CMDSET_CommandOperation(kRowTestUnitReady, p, 0));
  EXPECT_TRUE(wire->violations.empty()) << wire->violations.front();
}

TEST_F(QuistCmdSet, ParameterLengthBeyondSixteenBitsIsRefusedWithoutTraffic) {
  std::vector<BYTE> table(0x10000);
  // Comparing totals makes the traffic of the fixture's own set-up irrelevant.
  const size_t before = zksim::transcriptTotal();
  EXPECT_FALSE(cmd().CMDSET_SetTable(4, table.data(), 0x10000));
  EXPECT_EQ(zksim::transcriptTotal(), before);
}

TEST_F(QuistCmdSet, InquiryIsParsedFieldByField) {
  wire->answer = [](const WireCommand& c) {
    std::vector<uint8_t> a(50, 0);
    if (c.opcode == 0x12) {
      a[0] = 0x8B;  // XPA, ADF, CCD maker, bulk-header variant
      // Seven bytes take the terminating zero along, as do the five of the revision below.
      std::memcpy(&a[9], "Xandor", 7);
      std::memcpy(&a[25], "1.07", 5);
      a[30] = 0x12, a[31] = 0x34;
    }
    return a;
  };
  BYTE answer[50];
  // Bytes the command fails to fill would stay 0xEE and not pass for zeros.
  std::memset(answer, 0xEE, sizeof answer);
  ASSERT_TRUE(cmd().CMDSET_CommandOperation(kRowInquiry, answer, 0));
  CMD_INQUIRYINFO info{};
  CKelvoCmdSet::CMDCFG_Inquiry(&info, answer);
  EXPECT_EQ(info.XPA, 1u);
  EXPECT_EQ(info.ADF, 1u);
  EXPECT_EQ(info.CCDMaker, 1);
  EXPECT_EQ(info.BulkVariant, 1u);
  EXPECT_STREQ(info.Product, "Xandor");
  EXPECT_STREQ(info.Revision, "1.07");
  EXPECT_EQ(info.Values[0], 0x1234);
}

// CMDSET_SetState turns a nonzero code into failure; CMDSET_SetTable still returns true and only
// leaves the code in status. Sense 1/0/0 maps to 4, so the table call succeeds with status 4.
TEST_F(QuistCmdSet, StatesAnswerOneOnlyForCodeZeroAndTablesStoreTheirCode) {
  BYTE value = 0;
  wire->answer = [](const WireCommand& c) { return c.opcode == 0x43 ? std::vector<uint8_t>{7} : std::vector<uint8_t>{}; };
  EXPECT_TRUE(cmd().CMDSET_GetState(1, &value));
  EXPECT_EQ(value, 7);
  EXPECT_EQ(wire->commands.back().ext, 1);
  wire->senseQueue[0x42].push_back({5, 0x24, 0});
  EXPECT_FALSE(cmd().CMDSET_SetState(1, 1));
  EXPECT_EQ(status, kStatusRefusedParameter);
  EXPECT_EQ(wire->commands.back().params, (std::vector<uint8_t>{1}));
  BYTE table[18] = {9, 8, 7};
  wire->senseQueue[0x40].push_back({1, 0, 0});
  EXPECT_TRUE(cmd().CMDSET_SetTable(2, table, sizeof table));
  EXPECT_EQ(status, kStatusInvalidParameter);
  EXPECT_EQ(wire->commands.back().ext, 2);
  EXPECT_EQ(wire->commands.back().params.size(), 18u);
  // The 9 survives because SET TABLE is exempt from the first-byte rule.
  EXPECT_EQ(wire->commands.back().params[0], 9);
}

}  // namespace

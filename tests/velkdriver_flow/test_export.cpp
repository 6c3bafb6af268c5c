// The export's operations on a recording firmware: argument checks, the
// mapping of firmware statuses to result classes and the raw operations,
// the image sizes of 0x13, the open sequence and the read guards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "FlowExport.h"
#include "RecordingFirmware.h"

using namespace velkdriver;
using velktest::recorder;

namespace {

// A request that passes the check as it stands, so a test can spoil a single field. The window is
// in 1/1200 inch: 1200 by 600 is one inch by half an inch.
RT_SCAN_PARAM greyRequest() {
  RT_SCAN_PARAM r{};
  r.Length = sizeof r;
  r.Composition = RT_COMPOSITION_GREY;
  r.BitDepth = 8;
  r.Format = 1;
  r.XResolution = r.YResolution = 300;
  r.Right = 1200, r.Bottom = 600;
  r.Highlight = 255;
  r.Gamma = 1000;
  return r;
}

}  // namespace

// The recorder is one object for the whole program, so it is emptied before each test. The INQUIRY
// reply is put back at once because opening reads the capabilities from it. No operation is sent
// before a test makes its first call.
class VelkExport : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder() = {};
    recorder().replies[0x10] = velktest::inquiryReply();
    flow = std::make_unique<CFlowCtrl>();
  }
  // Goes through the same dispatch as the export. Arguments left out are null, which the tests for
  // missing arguments rely on.
  int call(u8 op, void* buf = nullptr, DWORD* pLen = nullptr, DWORD* pDone = nullptr, void* hDev = nullptr) {
    RT_SCAN_CC cc{12, {}};
    return FlowDispatch(*flow, hDev, op, buf, pLen, pDone, &cc);
  }
  void open() {
    // The open counts as successful when 0xA0 answers 1, unlike the operations for which 0 means
    // success. The log is cleared afterwards, so a test sees only its own traffic.
    recorder().answers[0xA0] = 1;
    ASSERT_EQ(call(RT_OP_LOAD_FW_ZK, RtDeviceIdArgument(0x0BDA8822)), RT_OK);
    recorder().calls.clear();
  }
  std::unique_ptr<CFlowCtrl> flow;
};

TEST_F(VelkExport, ModuleOpenSendsProfileOpenAndTwoInquiriesAndFailsWith3) {
  recorder().answers[0xA0] = 1;
  EXPECT_EQ(call(RT_OP_LOAD_FW_ZK, RtDeviceIdArgument(0x0BDA8822)), RT_OK);
  ASSERT_EQ(recorder().ops(), (std::vector<u8>{0x00, 0xA0, 0x10, 0x10}));
  FwOpenBlock block{};
  // The recorder keeps 16 bytes by default, so at most that much of the block is copied back and
  // the rest stays zero.
  std::memcpy(&block, recorder().calls[1].bytes.data(), std::min<size_t>(16, sizeof block));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.name), 0x0BDA8822u) << "the id travels as the pointer's value";
  EXPECT_EQ(flow->maxResolution, 38400);

  // Resetting the recorder also drops the answer for 0xA0, which then falls back to 0. The module
  // open must stop there and send no inquiry.
  recorder() = {};
  EXPECT_EQ(call(RT_OP_LOAD_FW_ZK, RtDeviceIdArgument(0x0BDA8822)), RT_FAILED) << "the open answered 0";
  EXPECT_EQ(recorder().ops(), (std::vector<u8>{0x00, 0xA0}));
}

// Raw operations hand the firmware's answer through, such as 0x1234 for the device handle, and
// 0x97 keeps only the low byte, so 0x0101 becomes 1. The others turn 0 into RT_OK and a non-zero
// status into RT_FAILED, even the 128 from the NVRAM size. Park and close answer RT_OK although
// the firmware reports 0xFFFF.
TEST_F(VelkExport, FirmwareStatusesMapToResultClassesExceptOnRawOperations) {
  open();
  u32 word = 0;
  struct Case {
    u8 op;
    u8 fwOp;
    u16 fwAnswer;
    int want;
  } table[] = {
      {RT_OP_GET_DEVICE_HANDLE, 0x05, 0x1234, 0x1234}, {RT_OP_SET_DEVICE_HANDLE, 0x06, 104, 104},
      {RT_OP_GET_LAMP_STATUS, 0x60, 0xFFFF, 0xFFFF},   {RT_OP_SET_LAMP_STATUS, 0x61, 0xFFFF, 0xFFFF},
      {RT_OP_SET_LAMP_TIMER, 0x64, 0xFFFF, 0xFFFF},    {RT_OP_IS_MOTOR_HOME, 0x94, 1, 1},
      {RT_OP_IS_CALIB_ERROR, 0x97, 0x0101, 1},         {RT_OP_SET_LAMP_ZK, 0xA1, 108, 108},
      {RT_OP_SET_GAMMA_ZK, 0xA2, 102, 102},            {RT_OP_GET_MODEL_ID, 0x14, 101, RT_FAILED},
      {RT_OP_GET_MID, 0x27, 101, RT_FAILED},           {RT_OP_GET_CCD_ID, 0x15, 0, RT_OK},
      {RT_OP_GET_NVRAM, 0x16, 101, RT_FAILED},         {RT_OP_SET_NVRAM, 0x25, 0xFFFF, RT_FAILED},
      {RT_OP_GET_NVRAM_SIZE, 0x17, 128, RT_FAILED},    {RT_OP_START, 0x30, 0xFFFF, RT_FAILED},
      {RT_OP_PARK, 0x50, 0xFFFF, RT_OK},               {RT_OP_CLOSE, 0x90, 0xFFFF, RT_OK},
      {RT_OP_WAVE_TEST, 0x91, 0xFFFF, RT_FAILED},      {RT_OP_ENABLE_PREVIEW, 0x96, 0, RT_OK},
      {RT_OP_GET_XPA_STATUS, 0x63, 0, RT_OK},          {RT_OP_GET_BUTTON_STATUS, 0x72, 0, RT_OK},
  };
  for (const auto& c : table) {
    recorder().calls.clear();
    // The whole answer table is replaced, so nothing from open() or the previous row can influence
    // this one.
    recorder().answers = {{c.fwOp, c.fwAnswer}};
    RT_NVRAM_ACCESS nv{0, reinterpret_cast<u8*>(&word), 1};
    // The NVRAM operations take an access structure, here for one byte at offset 0 that lands in
    // word; the others get word directly.
    void* buf = (c.op == RT_OP_GET_NVRAM || c.op == RT_OP_SET_NVRAM) ? static_cast<void*>(&nv) : &word;
    if (c.op == RT_OP_SET_DEVICE_HANDLE) buf = nullptr;
    EXPECT_EQ(call(c.op, buf, &word), c.want) << "op " << int(c.op);
    ASSERT_FALSE(recorder().calls.empty()) << "op " << int(c.op);
    // The last call is compared, which allows an operation to send something else first.
    EXPECT_EQ(recorder().calls.back().op, c.fwOp) << "op " << int(c.op);
  }
  for (u8 op : {0x18, 0x26, 0x62, 0x71, 0x93, 0x95, 0x99}) {
    recorder().calls.clear();
    EXPECT_EQ(call(op), RT_OK) << int(op);
  }
}

// Most missing arguments give RT_REJECTED, but the two NVRAM operations answer RT_FAILED. open()
// is not called, so the empty log at the end covers everything sent since SetUp.
TEST_F(VelkExport, MissingArgumentsAreRefusedBeforeAnythingIsSent) {
  DWORD n = 0;
  RT_SCAN_IMAGE image{};
  const struct {
    u8 op;
    void* buf;
    DWORD* pLen;
    int want;
  } table[] = {{RT_OP_GET_CAPABILITY, nullptr, nullptr, RT_REJECTED}, {RT_OP_CALCULATE_IMAGE_SIZE, &image, nullptr, RT_REJECTED},
               {RT_OP_CALCULATE_IMAGE_SIZE, nullptr, &n, RT_REJECTED}, {RT_OP_SET_PARAM, nullptr, nullptr, RT_REJECTED},
               {RT_OP_READ, &n, nullptr, RT_REJECTED},                 {RT_OP_GET_NVRAM, nullptr, nullptr, RT_FAILED},
               {RT_OP_SET_NVRAM, nullptr, nullptr, RT_FAILED},         {RT_OP_MOTOR_MOVE, nullptr, nullptr, RT_REJECTED}};
  for (const auto& c : table) EXPECT_EQ(call(c.op, c.buf, c.pLen), c.want) << int(c.op);
  EXPECT_TRUE(recorder().calls.empty());
}

// Coordinates are taken as pixels here. Colour needs 2550 x 3 = 7650 bytes a line, and 16-bit grey
// (110 - 10) x 2 = 200. Line art packs 100 pixels into 12 bytes, rounding 12.5 down. A right edge
// left of the left edge gives 0 bytes and must not wrap to a huge unsigned width.
TEST_F(VelkExport, ImageSizeCountsLineArtBitsGreySamplesAndColourTriples) {
  const struct {
    u8 composition, depth;
    u16 left, right, top, bottom;
    u32 bytesPerLine, lines;
  } table[] = {{6, 8, 0, 2550, 0, 100, 7650, 100}, {0, 1, 0, 100, 0, 10, 12, 10},  {2, 16, 10, 110, 5, 25, 200, 20},
               {6, 16, 0, 10, 0, 1, 60, 1},       {2, 8, 100, 50, 0, 10, 0, 10}};
  for (const auto& c : table) {
    RT_SCAN_IMAGE image{20, c.composition, c.depth, 300, 300, c.left, c.top, c.right, c.bottom, {}};
    RT_READ_BUFFER sizes{};
    // The result structure travels in the place of the length pointer, hence the cast.
    EXPECT_EQ(call(RT_OP_CALCULATE_IMAGE_SIZE, &image, reinterpret_cast<DWORD*>(&sizes)), RT_OK);
    EXPECT_EQ(sizes.BytesPerLine, c.bytesPerLine) << int(c.composition) << "/" << c.right;
    EXPECT_EQ(sizes.BytesPerLine2, c.bytesPerLine);
    EXPECT_EQ(sizes.Lines, c.lines);
    EXPECT_EQ(sizes.Lines2, c.lines);
  }
}

TEST_F(VelkExport, RequestsNeedACapabilityReadAndReadsNeedAnAcceptedWindow) {
  RT_SCAN_PARAM r = greyRequest();
  EXPECT_EQ(call(RT_OP_SET_PARAM, &r), RT_REJECTED) << "no maximum resolution yet";
  open();
  std::vector<u8> dest(64);
  // done starts with a marker value, so a refused read that wrote to it would be noticed.
  DWORD len = 64, done = 0xEEEE;
  EXPECT_EQ(call(RT_OP_READ, dest.data(), &len, &done), RT_FAILED);
  EXPECT_TRUE(recorder().calls.empty()) << "refused before the firmware";
  EXPECT_EQ(done, 0xEEEEu);

  r.Length = 100;
  ASSERT_EQ(call(RT_OP_SET_PARAM, &r), RT_OK);
  EXPECT_EQ(recorder().ops(), (std::vector<u8>{0x22, 0x20}));
  EXPECT_EQ(call(RT_OP_START), RT_OK);
  recorder().calls.clear();
  EXPECT_EQ(call(RT_OP_READ, dest.data(), &len, &done), RT_OK);
  EXPECT_EQ(done, 64u);
  ASSERT_EQ(recorder().ops(), (std::vector<u8>{0x21, 0x40}));
  // The three words are 150 lines, 300 bytes per line and their product, 45,000 bytes. They go out
  // with 0x21 before the first data is read with 0x40.
  const u32 setup[3] = {150, 300, 45000};  // an inch wide, half an inch high (1/1200 inch) at 300 dpi
  EXPECT_EQ(std::memcmp(recorder().calls[0].bytes.data(), setup, 12), 0);

  recorder().answers[0x40] = 101;
  done = 7;
  EXPECT_EQ(call(RT_OP_READ, dest.data(), &len, &done), RT_FAILED);
  EXPECT_EQ(done, 7u) << "untouched on failure";

  RT_SCAN_PARAM bad = greyRequest();
  bad.Highlight = 0;
  // The log is cleared first, so its being empty afterwards shows that the refused request sent
  // neither curve nor window.
  recorder().calls.clear();
  EXPECT_EQ(call(RT_OP_SET_PARAM, &bad), RT_REJECTED);
  EXPECT_TRUE(recorder().calls.empty());
  EXPECT_EQ(call(RT_OP_CLOSE), RT_OK);
  EXPECT_EQ(call(RT_OP_READ, dest.data(), &len, &done), RT_FAILED) << "the close forgets the window";
}

// The second request declares a length of 0, so none of its fields may be taken over. Its zero
// resolution would be refused, and RT_OK therefore shows that the earlier values are still in
// force. A curve is sent again before the window.
TEST_F(VelkExport, ShortRequestKeepsThePreviousTailButNeverItsCurvePointer) {
  open();
  RT_SCAN_PARAM r = greyRequest();
  ASSERT_EQ(call(RT_OP_SET_PARAM, &r), RT_OK);
  RT_SCAN_PARAM shortOne{};
  shortOne.Length = 0;
  recorder().calls.clear();
  EXPECT_EQ(call(RT_OP_SET_PARAM, &shortOne), RT_OK) << "the previous request checked again";
  EXPECT_EQ(recorder().ops(), (std::vector<u8>{0x22, 0x20}));
}

// 255 characters is the longest accepted name, and one more is refused before any operation goes
// out.
TEST_F(VelkExport, NamesAbove255CharactersAreRefusedAndMovesTakeTheirCountFromDone) {
  const std::string tooLong(256, 'n'), fits(255, 'n');
  EXPECT_EQ(call(RT_OP_LOAD_FW, const_cast<char*>(tooLong.c_str())), RT_REJECTED);
  EXPECT_EQ(call(RT_OP_IS_SCANNER_EXIST, const_cast<char*>(tooLong.c_str())), RT_REJECTED);
  EXPECT_TRUE(recorder().calls.empty());
  recorder().answers[0x01] = 1;
  EXPECT_EQ(call(RT_OP_LOAD_FW, const_cast<char*>(fits.c_str())), RT_OK);
  EXPECT_EQ(std::string(g_pIni), fits);
  EXPECT_EQ(recorder().ops(), (std::vector<u8>{0x00, 0x01, 0x10, 0x10}));
  recorder().calls.clear();
  // 0x01 still answers 1, so loading without a name succeeds but skips the two inquiries.
  EXPECT_EQ(call(RT_OP_LOAD_FW, nullptr), RT_OK);
  EXPECT_EQ(recorder().ops(), (std::vector<u8>{0x00, 0x01})) << "no name: no capability read";

  recorder().calls.clear();
  recorder().answers[0x92] = 0xFFFF;
  // The step count is signed but travels in an unsigned DWORD, so -10 is cast on the way in and
  // cast back from the recorded length.
  DWORD count = DWORD(-10);
  EXPECT_EQ(call(RT_OP_MOTOR_MOVE, nullptr, nullptr, &count), RT_FAILED);
  ASSERT_EQ(recorder().calls.size(), 1u);
  EXPECT_EQ(i32(recorder().calls[0].length), -10);
}

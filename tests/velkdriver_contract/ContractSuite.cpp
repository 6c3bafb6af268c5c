// The contract of RTFlowCtrl as its callers rely on it: result classes and
// raw statuses, the one-byte outputs, the image sizes, the request checks,
// the NVRAM window with its clamps and the serial path, lamps, buttons and
// the scan operations. Written against RTFlowCtrl alone, so that it runs on
// any driver; each test starts with the device closed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ContractDriver.h"

namespace {

using velkcontract::ContractDriver;

// Pins down what a caller of RTFlowCtrl can observe, whichever driver is behind it. SetUp fetches
// the entry point and the two device ids from ContractDriver, and the tests send their operations
// through Call, with small helpers that build the open, NVRAM and scan requests. Operations that
// need the device follow OpenOk, and a scan goes through set-param, start, reads and park in that
// order. Outputs are often preset to a pattern, so that a test sees how many bytes the driver
// wrote as well as their value.
class RtContract : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = ContractDriver();
    ASSERT_NE(driver_.flow, nullptr);
  }
  // The meaning of the pointers depends on the operation: pLen carries a length for a read, but
  // receives the sensor, lamp or image-size result elsewhere. The condition block is local and
  // dropped, so tests judge by the return value alone.
  int Call(uint8_t op, void* buf = nullptr, DWORD* pLen = nullptr, DWORD* pDone = nullptr) {
    RT_SCAN_CC cc{};
    cc.Code = 12;
    return driver_.flow(nullptr, op, buf, pLen, pDone, &cc);
  }
  // ASSERT_EQ needs a void function, and a failure here leaves this helper only, not the test that
  // called it.
  void OpenOk() { ASSERT_EQ(Call(RT_OP_LOAD_FW_ZK, RtDeviceIdArgument(driver_.deviceId)), RT_OK); }
  // The offset counts from the start of the NVRAM window, not from NVRAM byte 0. Window offset 10
  // is NVRAM byte 43, so the window begins at byte 33.
  int Nvram(uint8_t op, uint16_t offset, uint8_t* data, uint16_t length) {
    RT_NVRAM_ACCESS a{};
    a.Offset = offset;
    a.Data = data;
    a.Length = length;
    return Call(op, &a);
  }
  // The result is indexed by NVRAM byte, unlike the offsets given to Nvram. EXPECT_EQ is used
  // because ASSERT_EQ can't stand in a function that returns a value.
  std::vector<uint8_t> WholeNvram() {
    std::vector<uint8_t> all(RT_NVRAM_SIZE);
    EXPECT_EQ(Nvram(RT_OP_GET_NVRAM, 0, all.data(), 200), RT_OK);
    return all;
  }
  // Builds a request of ten lines, Right - Left pixels wide. Shadow stays 0 from the initialiser,
  // below the highlight of 0xFF, as the grey check demands.
  static RT_SCAN_PARAM Request(uint8_t composition, uint8_t depth, uint16_t dpi, uint16_t left, uint16_t right) {
    RT_SCAN_PARAM r{};
    r.Length = sizeof r;
    r.Composition = composition;
    r.Dropout = RT_DROPOUT_GREEN;
    r.BitDepth = depth;
    r.Format = 1;
    r.Threshold = 0x80;
    r.XResolution = r.YResolution = dpi;
    r.Left = left;
    r.Right = right;
    r.Top = 0;
    r.Bottom = 10;
    r.Highlight = 0xFF;
    r.Gamma = 1000;
    return r;
  }

  velkcontract::Driver driver_;
};

TEST_F(RtContract, OpenAnswersZeroForTheDeviceAndThreeForAnAbsentOne) {
  EXPECT_EQ(Call(RT_OP_LOAD_FW_ZK, RtDeviceIdArgument(driver_.absentId)), RT_FAILED);
  OpenOk();
  // Closing with the all-ones handle answers the raw "channel closed".
  EXPECT_EQ(Call(RT_OP_SET_DEVICE_HANDLE, RtCloseHandle()), RT_FW_CLOSED);
  // The pattern shows the width of the write: only the low byte may change, giving 0xAAAAAA02.
  uint32_t sensor = 0xAAAAAAAA;
  EXPECT_EQ(Call(RT_OP_GET_CCD_ID, nullptr, &sensor), RT_OK);
  EXPECT_EQ(sensor, 0xAAAAAA02u) << "2 while closed, one byte written";
  OpenOk();  // an open follows a close
}

TEST_F(RtContract, OneByteOutputsWriteOneByte) {
  OpenOk();
  uint32_t sensor = 0xAAAAAAAA, lamp = 0xAAAAAAAA, button = 0xAAAAAAAA;
  EXPECT_EQ(Call(RT_OP_GET_CCD_ID, nullptr, &sensor), RT_OK);
  // The upper three bytes must keep the pattern. The low byte has its own range for each
  // operation: 0 to 1 for the sensor of an open device, 0 to 2 for the lamp, 0 to 4 for the
  // button.
  EXPECT_EQ(sensor & 0xFFFFFF00u, 0xAAAAAA00u);
  EXPECT_LE(sensor & 0xFF, 1u);
  EXPECT_EQ(Call(RT_OP_GET_LAMP_STATUS, nullptr, &lamp), RT_FW_OK);
  EXPECT_EQ(lamp & 0xFFFFFF00u, 0xAAAAAA00u);
  EXPECT_LE(lamp & 0xFF, 2u);
  // The button comes back through the buffer argument, the sensor and lamp through the length
  // argument.
  EXPECT_EQ(Call(RT_OP_GET_BUTTON_STATUS, &button), RT_OK);
  EXPECT_EQ(button & 0xFFFFFF00u, 0xAAAAAA00u);
  EXPECT_LE(button & 0xFF, 4u);
  uint32_t xpa = 0xAAAAAAAA;
  EXPECT_EQ(Call(RT_OP_GET_XPA_STATUS, nullptr, &xpa), RT_OK);
  // Had only one byte been written, the pattern in the upper bytes would make the value far larger
  // than 1, so this bound also proves the full width.
  EXPECT_LE(xpa, 1u) << "a whole u32";
}

// One request shape and the line size it must give; the width is Right - Left in pixels.
struct SizeCase {
  uint8_t composition, depth;
  uint16_t width;
  uint32_t bytesPerLine;
};

TEST_F(RtContract, ImageSizesFollowTheCompositionAndDepth) {
  // Composition 6 has three samples per pixel: 2550 x 3 = 7650, and at 16 bits 100 x 3 x 2 = 600.
  // At one bit, eight pixels share a byte and the rest is dropped: 100 / 8 gives 12, and 7 / 8
  // gives 0.
  const SizeCase cases[] = {
      {6, 8, 2550, 7650}, {6, 16, 100, 600}, {2, 8, 100, 100}, {2, 16, 100, 200}, {0, 1, 100, 12}, {0, 1, 7, 0},
  };
  for (const SizeCase& c : cases) {
    RT_SCAN_IMAGE image{};
    image.Length = sizeof image;
    image.Composition = c.composition;
    image.BitDepth = c.depth;
    image.XResolution = image.YResolution = 300;
    // Left and Top are not 0, so sizes taken from Right or Bottom alone would come out wrong: 25 -
    // 5 gives the 20 lines.
    image.Left = 10;
    image.Right = uint16_t(10 + c.width);
    image.Top = 5;
    image.Bottom = 25;
    RT_READ_BUFFER sizes{};
    // The size record travels through the length pointer, hence the cast.
    ASSERT_EQ(Call(RT_OP_CALCULATE_IMAGE_SIZE, &image, reinterpret_cast<DWORD*>(&sizes)), RT_OK);
    EXPECT_EQ(sizes.BytesPerLine, c.bytesPerLine) << int(c.composition) << "/" << int(c.depth) << "/" << c.width;
    EXPECT_EQ(sizes.BytesPerLine2, c.bytesPerLine);
    EXPECT_EQ(sizes.Lines, 20u);
    EXPECT_EQ(sizes.Lines2, 20u);
  }
  RT_SCAN_IMAGE image{};
  RT_READ_BUFFER sizes{};
  EXPECT_EQ(Call(RT_OP_CALCULATE_IMAGE_SIZE, nullptr, reinterpret_cast<DWORD*>(&sizes)), RT_REJECTED);
  EXPECT_EQ(Call(RT_OP_CALCULATE_IMAGE_SIZE, &image, nullptr), RT_REJECTED);
}

TEST_F(RtContract, RequestsAreCheckedAgainstTheCapabilities) {
  RT_SCAN_PARAM good = Request(RT_COMPOSITION_COLOUR, 8, 300, 0, 100);
  EXPECT_EQ(Call(RT_OP_SET_PARAM, &good), RT_REJECTED) << "no capability read yet";
  OpenOk();
  EXPECT_EQ(Call(RT_OP_SET_PARAM, &good), RT_OK);
  // Each case changes a good request and names the result. The bed limit is 20400 here: Right may
  // equal it but not pass it, while Left is already refused at 20399 although it is still below
  // Right.
  struct {
    const char* why;
    void (*change)(RT_SCAN_PARAM&);
    int result;
  } cases[] = {
      {"line art at 8 bits", [](RT_SCAN_PARAM& r) { r.Composition = 0; }, RT_REJECTED},
      {"grey without highlight", [](RT_SCAN_PARAM& r) { r.Composition = 2, r.Highlight = 0; }, RT_REJECTED},
      {"grey shadow at highlight", [](RT_SCAN_PARAM& r) { r.Composition = 2, r.Highlight = r.Shadow = 10; },
       RT_REJECTED},
      {"feeder", [](RT_SCAN_PARAM& r) { r.Source = RT_SOURCE_ADF; }, RT_REJECTED},
      {"depth 4", [](RT_SCAN_PARAM& r) { r.BitDepth = 4; }, RT_REJECTED},
      {"dropout 0x10", [](RT_SCAN_PARAM& r) { r.Dropout = 0x10; }, RT_REJECTED},
      {"format 3", [](RT_SCAN_PARAM& r) { r.Format = 3; }, RT_REJECTED},
      {"resolution 0", [](RT_SCAN_PARAM& r) { r.XResolution = 0; }, RT_REJECTED},
      {"left at right", [](RT_SCAN_PARAM& r) { r.Left = r.Right; }, RT_REJECTED},
      {"right at the bed's width", [](RT_SCAN_PARAM& r) { r.Left = 20000, r.Right = 20400; }, RT_OK},
      {"right past the bed", [](RT_SCAN_PARAM& r) { r.Left = 20000, r.Right = 20401; }, RT_REJECTED},
      {"left at width - 1", [](RT_SCAN_PARAM& r) { r.Left = 20399, r.Right = 20400; }, RT_REJECTED},
      {"reserved flag 2", [](RT_SCAN_PARAM& r) { r.Reserved25 = 2; }, RT_REJECTED},
      {"grey 16", [](RT_SCAN_PARAM& r) { r.Composition = 2, r.BitDepth = 16; }, RT_OK},
      {"line art", [](RT_SCAN_PARAM& r) { r.Composition = 0, r.BitDepth = 1; }, RT_OK},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from affecting the next.
    RT_SCAN_PARAM r = good;
    c.change(r);
    EXPECT_EQ(Call(RT_OP_SET_PARAM, &r), c.result) << c.why;
  }
  EXPECT_EQ(Call(RT_OP_SET_PARAM, nullptr), RT_REJECTED);
}

TEST_F(RtContract, RequestsWithoutADecodingAreRefused) {
  OpenOk();
  // Halftone passes the check but the window has no decoding: the send fails.
  RT_SCAN_PARAM halftone = Request(RT_COMPOSITION_HALFTONE, 1, 300, 0, 100);
  // RT_FAILED rather than RT_REJECTED marks the stage: the request passed the check and failed
  // later, when it was sent.
  EXPECT_EQ(Call(RT_OP_SET_PARAM, &halftone), RT_FAILED);
  // A caller's curve with four tables, or a bit width without a code.
  struct {
    // Each entry breaks one field only: the table count, then the input width, then the output
    // width.
    uint8_t count, in, out;
  } curves[] = {{4, 8, 8}, {1, 9, 8}, {1, 8, 7}};
  for (const auto& c : curves) {
    // The header and its tables form one block, and DataOffset tells the driver where the tables
    // begin.
    struct {
      RT_GAMMA_CURVE head;
      uint8_t table[3 * 256];
    } curve{};
    curve.head.DataOffset = sizeof curve.head;
    curve.head.TableCount = c.count;
    curve.head.Channel = 2;
    curve.head.InputBits = c.in;
    curve.head.OutputBits = c.out;
    RT_SCAN_PARAM grey = Request(RT_COMPOSITION_GREY, 8, 300, 0, 100);
    grey.GammaCurve = &curve;
    // Only success is ruled out; the contract leaves open which failure code comes back.
    EXPECT_NE(Call(RT_OP_SET_PARAM, &grey), RT_OK) << int(c.count) << "/" << int(c.in) << "/" << int(c.out);
  }
}

TEST_F(RtContract, TheRawLampSwitchLightsTheAdapterLampAlone) {
  OpenOk();
  uint32_t xpaOnly = 2;
  ASSERT_EQ(Call(RT_OP_SET_LAMP_STATUS, &xpaOnly), RT_FW_OK);
  // The driver writes one byte of the status, so the variable must start at 0 for the comparison
  // of the whole value to hold.
  uint32_t status = 0;
  ASSERT_EQ(Call(RT_OP_GET_LAMP_STATUS, nullptr, &status), RT_FW_OK);
  EXPECT_EQ(status, RT_LAMP_STATUS_XPA);
  uint32_t off = 0;
  ASSERT_EQ(Call(RT_OP_SET_LAMP_STATUS, &off), RT_FW_OK);
  ASSERT_EQ(Call(RT_OP_GET_LAMP_STATUS, nullptr, &status), RT_FW_OK);
  EXPECT_EQ(status, 0u);
}

TEST_F(RtContract, AScanStartsReadsWholeCountsAndParks) {
  OpenOk();
  RT_SCAN_PARAM r = Request(RT_COMPOSITION_GREY, 8, 300, 0, 100);
  ASSERT_EQ(Call(RT_OP_SET_PARAM, &r), RT_OK);
  uint32_t preview = 0;
  EXPECT_EQ(Call(RT_OP_ENABLE_PREVIEW, &preview), RT_OK);
  uint16_t noTimer = 0;
  EXPECT_EQ(Call(RT_OP_SET_LAMP_TIMER, &noTimer), RT_FW_OK);
  ASSERT_EQ(Call(RT_OP_START), RT_OK);
  EXPECT_EQ(Call(RT_OP_IS_CALIB_ERROR), 0) << "a value: no calibration error";
  // 100 pixels of 8-bit grey make a line of 100 bytes, and the request has ten lines, so the loop
  // reads the whole image line by line.
  std::vector<uint8_t> line(100, 0);
  for (int i = 0; i < 10; ++i) {
    // The requested length goes in through bytes and the delivered count comes back in done; both
    // are set anew for each line.
    DWORD bytes = 100, done = 0;
    ASSERT_EQ(Call(RT_OP_READ, line.data(), &bytes, &done), RT_OK) << "line " << i;
    EXPECT_EQ(done, 100u);
  }
  uint8_t park = 1;
  EXPECT_EQ(Call(RT_OP_PARK, &park), RT_OK);
}

TEST_F(RtContract, LampCodesSwitchTheTwoLamps) {
  OpenOk();
  // The steps build on each other, so their order matters. Switching one lamp on puts the other
  // out: after the flatbed lamp, XPA_ON gives 2 and not 3. Switching off a lamp that is already
  // dark leaves the lit one alone, as steps three and six show.
  struct {
    RT_LAMP_CODE code;
    uint8_t status;
  } steps[] = {{RT_LAMP_FLATBED_ON, 1}, {RT_LAMP_XPA_ON, 2}, {RT_LAMP_FLATBED_OFF, 2}, {RT_LAMP_XPA_OFF, 0},
               {RT_LAMP_FLATBED_ON, 1}, {RT_LAMP_XPA_OFF, 1}, {RT_LAMP_FLATBED_OFF, 0}};
  for (const auto& s : steps) {
    RT_LAMP_CODE code = s.code;
    ASSERT_EQ(Call(RT_OP_SET_LAMP_ZK, &code), RT_FW_OK) << s.code;
    uint32_t status = 0;
    ASSERT_EQ(Call(RT_OP_GET_LAMP_STATUS, nullptr, &status), RT_FW_OK);
    EXPECT_EQ(status, s.status) << "after code " << s.code;
  }
}

TEST_F(RtContract, GammaTimerButtonsAndUnknownOperations) {
  OpenOk();
  RT_GAMMA_TABLE table{};
  // A falling ramp, 255 down to 0, in all three colours.
  for (int i = 0; i < 256; ++i) table.Red[i] = table.Green[i] = table.Blue[i] = uint8_t(255 - i);
  EXPECT_EQ(Call(RT_OP_SET_GAMMA_ZK, &table), RT_FW_OK);
  uint16_t minutes = 15;
  EXPECT_EQ(Call(RT_OP_SET_LAMP_TIMER, &minutes), RT_FW_OK);
  EXPECT_EQ(Call(RT_OP_ENABLE_BUTTON), RT_OK);
  // Because of this answer, a return of 0 does not tell a caller that an operation exists.
  EXPECT_EQ(Call(0x99), RT_OK) << "unknown operations answer 0";
  EXPECT_EQ(Call(RT_OP_GET_NVRAM_SIZE), RT_FAILED) << "always 3";
}

TEST_F(RtContract, NvramReadsAndWritesStayInTheirPlaces) {
  OpenOk();
  uint8_t four[4] = {1, 2, 3, 4};
  ASSERT_EQ(Nvram(RT_OP_SET_NVRAM, 10, four, 4), RT_OK);
  uint8_t back[4] = {};
  ASSERT_EQ(Nvram(RT_OP_GET_NVRAM, 10, back, 4), RT_OK);
  EXPECT_EQ(std::memcmp(back, four, 4), 0);
  std::vector<uint8_t> all = WholeNvram();
  // Window offset 10 is NVRAM byte 33 + 10 = 43, so the four bytes lie at 43 to 46.
  EXPECT_EQ(all[43], 1);
  EXPECT_EQ(all[46], 4);
  // A read near the window's end stops at NVRAM byte 82.
  std::vector<uint8_t> tail(10, 0xEE);
  // Offset 48 is NVRAM byte 81, so only bytes 81 and 82 of the ten are delivered. The call still
  // answers RT_OK, and the caller gets no sign of the shortened read.
  ASSERT_EQ(Nvram(RT_OP_GET_NVRAM, 48, tail.data(), 10), RT_OK);
  EXPECT_EQ(tail[1], all[82]);
  EXPECT_EQ(tail[2], 0xEE) << "two bytes only";
  // A write into the free bytes stops in front of the serial text.
  const std::vector<uint8_t> before = WholeNvram();
  uint8_t five[5] = {9, 9, 9, 9, 9};
  // Offset 24 is NVRAM byte 57, the last one before the serial text at 58. One of the five bytes
  // is written, the other four are dropped, and the result is still RT_OK.
  ASSERT_EQ(Nvram(RT_OP_SET_NVRAM, 24, five, 5), RT_OK);
  all = WholeNvram();
  EXPECT_EQ(all[57], 9);
  EXPECT_EQ(std::vector<uint8_t>(all.begin() + 58, all.begin() + 62),
            std::vector<uint8_t>(before.begin() + 58, before.begin() + 62));
  EXPECT_EQ(Call(RT_OP_GET_NVRAM, nullptr), RT_FAILED);
  EXPECT_EQ(Call(RT_OP_SET_NVRAM, nullptr), RT_FAILED);
}

TEST_F(RtContract, ASerialWriteRewritesTheDescriptor) {
  OpenOk();
  uint8_t serial[6] = {'A', 'B', 'C', '1', '2', '3'};
  ASSERT_EQ(Nvram(RT_OP_SET_NVRAM, RT_NVRAM_SERIAL_OFFSET, serial, 6), RT_OK);
  std::vector<uint8_t> all = WholeNvram();
  EXPECT_EQ(std::vector<uint8_t>(all.begin() + 58, all.begin() + 64), std::vector<uint8_t>(serial, serial + 6));
  // A USB string descriptor: its length 2 + 2 x 6 = 14, the type 3, then each character as two
  // bytes, low byte first.
  const std::vector<uint8_t> descriptor = {0x0E, 0x03, 'A', 0, 'B', 0, 'C', 0, '1', 0, '2', 0, '3', 0};
  EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 14), descriptor);
  unsigned sum = 0x0E + 0x03;
  for (uint8_t c : serial) sum += c;
  // Byte 32 makes the descriptor's bytes and itself add up to 0x5A modulo 256. Here the sum is 17
  // + 198 + 150 = 365, and 90 - 365 gives 0xED as a byte. The zero high bytes add nothing.
  EXPECT_EQ(all[32], uint8_t(0x5A - sum));
  // A text that is no serial number leaves the descriptor alone.
  uint8_t bad[3] = {'A', '_', 'B'};
  EXPECT_EQ(Nvram(RT_OP_SET_NVRAM, RT_NVRAM_SERIAL_OFFSET, bad, 3), RT_FAILED);
  all = WholeNvram();
  EXPECT_EQ(std::vector<uint8_t>(all.begin(), all.begin() + 14), descriptor);
  // A zero-filled field holds a shorter serial.
  uint8_t field[11] = {'X', 'Y', 'Z'};
  ASSERT_EQ(Nvram(RT_OP_SET_NVRAM, RT_NVRAM_SERIAL_OFFSET, field, 11), RT_OK);
  all = WholeNvram();
  // The length follows the three characters in use, not the eleven bytes passed: 2 + 2 x 3 = 8.
  EXPECT_EQ(all[0], 2 + 2 * 3);
  EXPECT_EQ(all[2], 'X');
}

}  // namespace

// Scan control on the wire: window modes and packing, tables, NVRAM pages,
// lamps, front panel, and the waits in virtual time, against KelvoWire.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EngineFixture.h"

namespace {

using namespace quist;
using quisttest::HostScan;
using quisttest::Sense;
using quisttest::WireCommand;

// The waits and the start command retry on this sense, and the lamp check reports it as "not
// ready" without failing, so it serves as the ordinary retryable answer in the tests below.
constexpr Sense kNotReady = {2, 4, 0};  // unlisted sense: code 17

// Googletest builds a new fixture object for each test, so commands, queued senses and status left
// by one test do not reach the next. Within one test they carry over, which is why several tests
// clear wire->commands between steps.
class QuistScanCtrl : public quisttest::KelvoEngine {};

TEST_F(QuistScanCtrl, ColourWindowAt300DpiPacksByteForByte) {
  HostScan s;
  s.dpi = 300;
  s.width = 2550;
  s.height = 3300;
  s.bytesPerLine = 7650;
  s.grey = 4;
  auto w = Prepare(s);
  // Scripts the line length the device reports back. Set-up compares it with the host's
  // bytesPerLine and refuses a longer one, so it has to be scripted before SFC_SetScanParameter
  // runs.
  AnswerDeviceLine(7650);
  ASSERT_TRUE(sfc->SFC_SetScanParameter(&w));
  const WireCommand* window = Last(0x25);
  ASSERT_NE(window, nullptr);
  // Multi-byte fields go high byte first: 0x012C is 300 dpi (twice), 0x09F6 is 2550 wide, 0x0CE4
  // is 3300 long and 0x18 is 24 bits. The three 0x0064 words are exposure ratios of 100. In 0xE8,
  // bit 3 asks for hardware packing and bit 6 for hardware shading.
  std::vector<uint8_t> expected = {0x08, 0x01, 0x2C, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x09, 0xF6, 0x0C, 0xE4,
                                   0x00, 0x80, 0x00, 0x40, 0x18, 0xE8, 0x00, 0x00, 0x64, 0x00, 0x64, 0x00, 0x64};
  expected.insert(expected.end(), 9, 0x00);
  // After nine zero bytes the last word is the host line length, 0x1DE2 = 7650, which makes the
  // window 37 bytes long.
  expected.insert(expected.end(), {0x1D, 0xE2});
  EXPECT_EQ(window->params, expected);
  EXPECT_EQ(Last(0x15)->params, (std::vector<uint8_t>{0x01, 0x2C}));
  EXPECT_TRUE(wire->violations.empty()) << wire->violations.front();
  EXPECT_EQ(status, 0u);
}

// The read description and the window by mode; "wide" is above 1200 dpi and
// more than 4999 base pixels.
TEST_F(QuistScanCtrl, WindowModesChooseDepthPackingAndLineDistance) {
  // Software line correction needs both a wide window and a three-channel read. Width counts
  // pixels, not bytes: 625 lineart bytes are 5000 pixels. Grey or lineart with grey = 4 is then
  // read as 24-bit colour, so the device line grows to 3 * 5000 = 15000 bytes, while grey = 1
  // stays at 8 bits and needs no correction.
  struct Case {
    const char* name;
    WORD mode;
    WORD dpi;
    DWORD bytesPerLine;
    BYTE grey;
    BYTE bits;
    DWORD readLine;  // read-info bytes per line
    bool software;
  } cases[] = {
      {"colour 1200", kModeColour, 1200, 3 * 6000, 4, 24, 3 * 6000, false},
      {"colour 2400 wide", kModeColour, 2400, 3 * 5000, 4, 24, 3 * 5000, true},
      {"colour 2400 narrow", kModeColour, 2400, 3 * 4999, 4, 24, 3 * 4999, false},
      {"colour 16 bits", kModeColour | kMode16Bit, 600, 6 * 100, 4, 48, 6 * 100, false},
      {"colour 16 bits wide", kModeColour | kMode16Bit, 2400, 6 * 5000, 4, 48, 6 * 5000, true},
      {"grey wide NTSC", kModeGrey, 2400, 5000, 4, 24, 3 * 5000, true},
      {"grey wide red", kModeGrey, 2400, 5000, 1, 8, 5000, false},
      {"grey 16 bits", kModeGrey | kMode16Bit, 300, 2 * 100, 4, 16, 2 * 100, false},
      {"lineart wide NTSC", kModeLineart, 2400, 625, 4, 24, 24 * 625, true},
      {"lineart", kModeLineart, 600, 100, 4, 1, 100, false},
  };
  // All cases run on the same engine object, so a hardware-packed case after a software one also
  // checks that line distance, ring depth and the correction flag are set back rather than left
  // over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostScan s;
    s.mode = c.mode;
    s.dpi = c.dpi;
    s.height = 30;
    s.bytesPerLine = c.bytesPerLine;
    s.grey = c.grey;
    auto w = Prepare(s);
    AnswerDeviceLine(c.readLine);
    ASSERT_TRUE(sfc->SFC_SetScanParameter(&w));
    const auto params = Last(0x25)->params;
    EXPECT_EQ(params[17], c.bits);
    // Bit 3 of byte 18 requests hardware packing, so it is the inverse of software correction.
    EXPECT_EQ((params[18] >> 3) & 1, c.software ? 0 : 1);
    // Software correction asks for 48 extra lines, because the colours of one image line arrive up
    // to 48 lines apart. A height of 30 goes out as 78, and the ring holds 49 lines: the current
    // one plus the 48 before it.
    const DWORD length = params[11] << 8 | params[12];
    EXPECT_EQ(length, w.Height + (c.software ? 48u : 0u));
    const READSCANINFO& r = sfc->m_ReadScanInfo;
    EXPECT_EQ(r.BitsPerPixel, c.bits);
    EXPECT_EQ(r.BytesPerLine, c.readLine);
    EXPECT_EQ(r.HWPixelPacking, c.software ? 0u : 1u);
    EXPECT_EQ(r.LineDistance, c.software ? 48u : 0u);
    EXPECT_EQ(sfc->m_bSWLineCorrection, c.software ? 1 : 0);
    EXPECT_EQ(sfc->m_nRingDepth, c.software ? 49u : 1u);
    // Only the low four bits of the mode reach the read description; higher flags are masked off.
    EXPECT_EQ(r.ScanMode, DWORD(c.mode & 0x0F));
  }
}

// Byte 0 combines one method bit with bit 6, so negative film gives 0x40 | 0x01 = 0x41. Bytes 20
// to 25 hold three big-endian exposure ratios: 100, 200 and 400 (0x0190) for negative film, and
// 100 each for the other methods.
TEST_F(QuistScanCtrl, ScanMethodSetsOneFlagAndNegativeFilmItsExposureRatios) {
  struct Case {
    BYTE method;
    BYTE byte0;
    std::vector<uint8_t> exposure;
  } cases[] = {
      // bit 6: the two-sided option stored by the facade
      {kMethodNegative, 0x41, {0, 100, 0, 200, 1, 0x90}},
      {kMethodPositive, 0x42, {0, 100, 0, 100, 0, 100}},
      {kMethodFeeder, 0x44, {0, 100, 0, 100, 0, 100}},
      {kMethodFlatbed, 0x48, {0, 100, 0, 100, 0, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.method));
    HostScan s;
    s.method = c.method;
    s.bytesPerLine = 300;
    s.height = 10;
    auto w = Prepare(s, kADFTwoSided);
    AnswerDeviceLine(300);
    ASSERT_TRUE(sfc->SFC_SetScanParameter(&w));
    const auto params = Last(0x25)->params;
    EXPECT_EQ(params[0], c.byte0);
    EXPECT_EQ(std::vector<uint8_t>(params.begin() + 20, params.begin() + 26), c.exposure);
  }
}

// One byte too many, 301 against 300, is enough for a refusal, while equal lengths pass in the
// other tests. The refusal has to come before the divider table (0x2B) is sent.
TEST_F(QuistScanCtrl, DeviceLineLongerThanTheHostLineIsRefusedWithStatusFour) {
  HostScan s;
  s.bytesPerLine = 300;
  s.height = 10;
  auto w = Prepare(s);
  AnswerDeviceLine(301);
  EXPECT_FALSE(sfc->SFC_SetScanParameter(&w));
  EXPECT_EQ(status, kStatusInvalidParameter);
  EXPECT_EQ(wire->count(0x2B), 0u);
}

// The flatbed samples up to 0xBFFF fit 0xFFFF * 0x4000 / (0x4000 + index), rounded down: index 1
// gives 65531 (0xFFFB) and 0xBFFF gives exactly 0x4000. The samples from 0xC000 up hold 0xFFFF.
// For film the curve runs through the end of the table as if the index were signed: 0xFFF8 at
// 0xE001, 0x8002 at 0xFFFF, then 0x7FFF at 0 and 0x7FFD at 1.
TEST_F(QuistScanCtrl, DividerTableEntries) {
  struct Case {
    BYTE method;
    DWORD index;
    WORD value;
  } cases[] = {
      {kMethodFlatbed, 0, 0xFFFF},     {kMethodFlatbed, 1, 0xFFFB},  {kMethodFlatbed, 0xBFFF, 0x4000},
      {kMethodFlatbed, 0xC000, 0xFFFF}, {kMethodFlatbed, 0xFFFF, 0xFFFF}, {kMethodPositive, 0, 0x7FFF},
      {kMethodNegative, 1, 0x7FFD},    {kMethodPositive, 0xE001, 0xFFF8}, {kMethodPositive, 0xDFFF, 0xFFFF},
      {kMethodNegative, 0xFFFF, 0x8002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.method) << " e[" << std::hex << c.index << "]");
    auto table = CKelvoSFC::DividerTable(c.method);
    EXPECT_EQ(table[c.index], c.value);
  }
}

TEST_F(QuistScanCtrl, SetUpSendsTheDividerTableAfterAReadyWaitThenThreeToneTables) {
  HostScan s;
  s.bytesPerLine = 300;
  s.height = 10;
  auto w = Prepare(s);
  AnswerDeviceLine(300);
  // A recognisable value in one green entry shows both which download carries green and the byte
  // order used on the wire.
  sfc->m_wToneGreen[1] = 0xABCD;
  ASSERT_TRUE(sfc->SFC_SetScanParameter(&w));
  const auto ops = wire->opcodes();
  // Only the last five commands are compared: the ready poll (0x00) must come directly before the
  // divider table, and the three tone tables must follow it with nothing in between.
  std::vector<uint8_t> tail(ops.end() - 5, ops.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{0x00, 0x2B, 0x2A, 0x2A, 0x2A}));
  std::vector<uint8_t> exts;
  for (const auto& c : wire->commands) {
    if (c.opcode == 0x2A || c.opcode == 0x2B) {
      // The parameters are the transfer size, high byte first: 0x020000 = 131072 bytes, that is
      // 65536 entries of two bytes. The extension code selects the table, 0 for the divider and 1
      // to 3 for the tones.
      EXPECT_EQ(c.params, (std::vector<uint8_t>{2, 0, 0}));
      exts.push_back(c.ext);
    }
  }
  EXPECT_EQ(exts, (std::vector<uint8_t>{0, 1, 2, 3}));
  ASSERT_EQ(wire->payloads.size(), 4u);
  for (const auto& p : wire->payloads) EXPECT_EQ(p.size(), 131072u);
  // Entry 1 of the table sits at bytes 2 and 3. 0xFFFB is the flatbed value for index 1, sent high
  // byte first.
  EXPECT_EQ(wire->payloads[0][2], 0xFF);
  EXPECT_EQ(wire->payloads[0][3], 0xFB);
  EXPECT_EQ(wire->payloads[2][2], 0xAB);  // green, entry 1, big-endian
  EXPECT_EQ(wire->payloads[2][3], 0xCD);
  EXPECT_TRUE(wire->violations.empty()) << wire->violations.front();
}

// The order of the steps matters, since they share one engine. The first preview still sends the
// tables because none have gone out yet, the second relies on them, a full scan sends them again,
// and 16-bit colour needs them even for a preview.
TEST_F(QuistScanCtrl, PreviewAfterTheFirstScanSkipsTheToneTablesUnless16BitColour) {
  struct Step {
    WORD mode;
    size_t tables;
  } steps[] = {
      {kModeColour | kModePreview, 3},  // first scan: still pending
      {kModeColour | kModePreview, 0},
      {kModeColour, 3},
      {kModeColour | kModePreview | kMode16Bit, 3},
  };
  for (const auto& step : steps) {
    HostScan s;
    s.mode = step.mode;
    s.bytesPerLine = 600;
    s.height = 10;
    auto w = Prepare(s);
    AnswerDeviceLine(600);
    // The command log grows over all steps, so each step counts only the tone tables added since
    // this point.
    const size_t before = wire->count(0x2A);
    ASSERT_TRUE(sfc->SFC_SetScanParameter(&w));
    EXPECT_EQ(wire->count(0x2A) - before, step.tables);
  }
}

TEST_F(QuistScanCtrl, DitheredLineartSendsTheDefaultMatrixAndCalibrationTypeSetsTheOptions) {
  HostScan s;
  s.mode = kModeLineart | kModeDither;
  s.dpi = 300;
  s.bytesPerLine = 100;
  s.height = 10;
  auto w = Prepare(s);
  AnswerDeviceLine(100);
  // The calibration type counts only while this flag is set, and set-up clears the flag when it
  // uses the value, so the choice applies to a single scan.
  sfc->m_bCalibrationTypeSet = 1;
  sfc->m_dwCalibrationType = 0x1 | 0x4;  // shading off, option 1 off, option 2 on
  ASSERT_TRUE(sfc->SFC_SetScanParameter(&w));
  const WireCommand* table = Last(0x40);
  ASSERT_NE(table, nullptr);
  // Extension 1 goes with the 64-byte default matrix; a pending 16x16 matrix goes out with
  // extension 4 and 256 bytes.
  EXPECT_EQ(table->ext, 1);
  ASSERT_EQ(table->params.size(), 64u);
  EXPECT_EQ(table->params[1], 192);
  EXPECT_EQ(table->params[63], 84);
  const auto params = Last(0x25)->params;
  EXPECT_EQ(params[19] & 0x80, 0x80);  // dither
  EXPECT_EQ(params[18] & 0x40, 0);     // hardware shading off
  EXPECT_EQ(params[32] & 0x3, 0x2);
  EXPECT_EQ(sfc->m_bCalibrationTypeSet, 0);
}

TEST_F(QuistScanCtrl, APending16x16MatrixGoesOutWhole) {
  // The falling values make a shortened or reordered matrix visible at either end: byte 0 must be
  // 255 and byte 255 must be 0.
  for (int i = 0; i < 256; ++i) sfc->m_byDither[i] = BYTE(255 - i);
  sfc->m_bDither16x16Set = 1;
  ASSERT_TRUE(sfc->SFC_DownloadDitheringTable());
  const WireCommand* table = Last(0x40);
  EXPECT_EQ(table->ext, 4);
  ASSERT_EQ(table->params.size(), 256u);
  EXPECT_EQ(table->params[0], 255);
  EXPECT_EQ(table->params[255], 0);
}

TEST_F(QuistScanCtrl, ResetFreesTheReadBuffersAndStops) {
  READSCANINFO info{};
  info.BitsPerPixel = 8;
  info.HWPixelPacking = 1;
  info.DeviceBytesPerLine = info.BytesPerLine = 4;
  // Buffers must exist before the reset, otherwise the failed read below would prove nothing about
  // their release.
  ASSERT_TRUE(sfc->AllocReadImageBuffer(&info));
  ASSERT_TRUE(sfc->SFC_ResetScanner());
  EXPECT_EQ(wire->commands.back().opcode, 0x1B);
  EXPECT_EQ(wire->commands.back().ext, 1);
  BYTE line[4];
  EXPECT_FALSE(sfc->ReadImageData(line, 1));  // no buffers left
  // The read has to fail before it asks the device for data, so no bulk transfer may have been
  // started.
  EXPECT_TRUE(wire->bulkInRequests.empty());
}

// The 30 bytes are three matrices of nine coefficients followed by three exponents at 27 to 29.
// For each matrix only the first five coefficients and its exponent are sent, so matrix 1 gives 9
// to 13 and then 28, and the message is 18 bytes instead of 30.
TEST_F(QuistScanCtrl, ConvolutionSendsFiveCoefficientsAndTheExponentOfEachMatrix) {
  for (int i = 0; i < 30; ++i) sfc->m_byConvolution[i] = BYTE(i);
  ASSERT_TRUE(sfc->SFC_DownloadConvolutionTable());
  const WireCommand* table = Last(0x40);
  EXPECT_EQ(table->ext, 2);
  EXPECT_EQ(table->params, (std::vector<uint8_t>{0, 1, 2, 3, 4, 27, 9, 10, 11, 12, 13, 28, 18, 19, 20, 21, 22, 29}));
}

// Where YCC does not apply, set-up still succeeds and just leaves bit 0 of byte 18 clear.
// YCCTransfer() must agree with that bit, or the host would decode the lines in a format the
// device was not asked for.
TEST_F(QuistScanCtrl, YccIsAskedForOnlyFor8BitColourWithHardwarePackingOffTheFeeder) {
  struct Case {
    const char* name;
    WORD mode;
    WORD dpi;
    DWORD bytesPerLine;
    BYTE method;
    bool ycc;
  } cases[] = {
      {"colour", kModeColour, 600, 3 * 100, kMethodFlatbed, true},
      {"grey", kModeGrey, 600, 100, kMethodFlatbed, false},
      {"lineart", kModeLineart, 600, 100, kMethodFlatbed, false},
      {"wide colour", kModeColour, 2400, 3 * 5000, kMethodFlatbed, false},
      {"feeder colour", kModeColour, 300, 3 * 100, kMethodFeeder, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostScan s;
    s.mode = c.mode;
    s.dpi = c.dpi;
    s.bytesPerLine = c.bytesPerLine;
    s.height = 10;
    s.method = c.method;
    auto w = Prepare(s);
    sfc->m_dwCompressionType = kCompressYCC;
    // A reported length of zero does not trip the check against the host line, so one answer
    // serves all the cases whatever their width.
    AnswerDeviceLine(0);
    ASSERT_TRUE(sfc->SFC_SetScanParameter(&w));
    EXPECT_EQ(Last(0x25)->params[18] & 1, c.ycc ? 1 : 0);
    EXPECT_EQ(sfc->YCCTransfer(), c.ycc);
  }
}

// Unlike the cases above, which fall back to plain data, this combination is an error, and it is
// found before the first command, so the device's state is not touched.
TEST_F(QuistScanCtrl, YccFor16BitColourIsRefusedAtSetUpWithoutTraffic) {
  HostScan s;
  s.mode = kModeColour | kMode16Bit;
  s.bytesPerLine = 600;
  s.height = 10;
  auto w = Prepare(s);
  sfc->m_dwCompressionType = kCompressYCC;
  EXPECT_FALSE(sfc->SFC_SetScanParameter(&w));
  EXPECT_EQ(status, kStatusInvalidParameter);
  EXPECT_TRUE(wire->commands.empty());
}

TEST_F(QuistScanCtrl, NvramOf200BytesAt1100SplitsAlongThePages) {
  std::vector<uint8_t> nvram(2048);
  // The factor 7 makes bytes 128 apart differ (128 * 7 leaves 128 modulo 256), so data read from a
  // neighbouring page would not match.
  for (size_t i = 0; i < nvram.size(); ++i) nvram[i] = uint8_t(i * 7);
  uint32_t address = 0;
  // Plays the device's address register. 0xF2 selects a page through its extension code, offset by
  // 3, and a byte within the page: extension 11 with parameter 76 gives (11 - 3) * 128 + 76 =
  // 1100.
  wire->onCommand = [&](const WireCommand& c) {
    if (c.opcode == 0xF2) address = (c.ext - 3) * 128 + c.params[0];
  };
  wire->answer = [&](const WireCommand& c) {
    std::vector<uint8_t> a;
    if (c.opcode == 0xF0) a.assign(nvram.begin() + address, nvram.begin() + address + c.length);
    return a;
  };
  std::vector<BYTE> data(200);
  ASSERT_TRUE(sfc->SFC_NVRAmAccess(1100, data.data(), 200, 0));
  EXPECT_EQ(data, std::vector<BYTE>(nvram.begin() + 1100, nvram.begin() + 1300));
  struct Piece {
    uint8_t opcode, ext;
    uint32_t length;
    uint8_t first;
  };
  std::vector<Piece> seen;
  for (const auto& c : wire->commands) seen.push_back({c.opcode, c.ext, c.length, c.params.empty() ? uint8_t(0) : c.params[0]});
  // Each page needs its own address command, as no transfer crosses a 128-byte boundary. From
  // 1100, page 8 has 128 - 76 = 52 bytes left, page 9 is read whole and page 10 gives the last 20:
  // 52 + 128 + 20 = 200.
  const std::vector<Piece> expected = {{0xF2, 11, 1, 76}, {0xF0, 11, 52, 0},  {0xF2, 12, 1, 0},
                                       {0xF0, 12, 128, 0}, {0xF2, 13, 1, 0}, {0xF0, 13, 20, 0}};
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].opcode, expected[i].opcode);
    EXPECT_EQ(seen[i].ext, expected[i].ext);
    EXPECT_EQ(seen[i].length, expected[i].length);
    EXPECT_EQ(seen[i].first, expected[i].first);
  }

  wire->commands.clear();
  for (auto& b : data) b = 0xA5;
  // A last argument of 1 writes. The split is the same, with 0xF1 carrying the data in place of
  // each 0xF0.
  ASSERT_TRUE(sfc->SFC_NVRAmAccess(1100, data.data(), 200, 1));
  ASSERT_EQ(wire->commands.size(), 6u);
  EXPECT_EQ(wire->commands[1].opcode, 0xF1);
  EXPECT_EQ(wire->commands[1].params, std::vector<uint8_t>(52, 0xA5));
  EXPECT_EQ(wire->commands[5].params.size(), 20u);
}

// Only addresses 1024 to 2047 are open, and the whole range must fit: 2040 + 9 ends one byte too
// far, while 1024 + 1024 just fits. An address of 2048 is refused even with length 0, and 1024 +
// 65536 must not be cut to 16 bits and taken for 1024.
TEST_F(QuistScanCtrl, NvramRangesOutsideTheModulesWindowAreRefusedWithoutTraffic) {
  struct Case {
    LONGLONG address;
    DWORD length;
    bool ok;
  } cases[] = {
      {0, 4, false},    {255, 1, false},    {256, 1, false}, {1023, 2, false}, {2040, 9, false},
      {2048, 0, false}, {-1, 2, false},     {1024 + 65536, 1, false}, {1024, 1024, true}, {2047, 1, true},
  };
  std::vector<BYTE> data(1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.address << "+" << c.length);
    wire->commands.clear();
    // Cleared for each case so that a status left by an earlier refusal cannot satisfy the check.
    status = 0;
    EXPECT_EQ(sfc->SFC_NVRAmAccess(c.address, data.data(), c.length, 0), c.ok ? TRUE : FALSE);
    if (!c.ok) {
      EXPECT_EQ(status, kStatusInvalidParameter);
      EXPECT_TRUE(wire->commands.empty());
    }
  }
}

TEST_F(QuistScanCtrl, NvramStopsOnAFatalCodeButNotOnLampFailure) {
  std::vector<BYTE> data(4);
  // Code 23 on the address command does not end the access, but code 13 does. Four bytes at 1024
  // stay within one page, so each access sends one 0xF2 and uses up the one sense queued for it.
  wire->senseQueue[0xF2].push_back({4, 0x60, 0});  // 23
  EXPECT_TRUE(sfc->SFC_NVRAmAccess(1024, data.data(), 4, 0));
  wire->senseQueue[0xF2].push_back({3, 0x80, 0});  // 13
  EXPECT_FALSE(sfc->SFC_NVRAmAccess(1024, data.data(), 4, 0));
  EXPECT_EQ(status, kStatusFeederJam);
}

// Five queued refusals and then a good answer make six polls. Code 13 is fatal and must end the
// wait on the first poll instead of using up the time limit.
TEST_F(QuistScanCtrl, ReadyWaitKeepsPollingThroughCode17AndEndsAtOnceOnCode13) {
  for (int i = 0; i < 5; ++i) wire->senseQueue[0x00].push_back(kNotReady);
  EXPECT_TRUE(sfc->SFC_WaitForScannerReady(kReadyTimeoutMs));
  EXPECT_EQ(wire->count(0x00), 6u);
  EXPECT_EQ(status, 0u);

  wire->commands.clear();
  wire->senseQueue[0x00].push_back({3, 0x80, 0});
  EXPECT_FALSE(sfc->SFC_WaitForScannerReady(kReadyTimeoutMs));
  EXPECT_EQ(wire->count(0x00), 1u);
  EXPECT_EQ(status, kStatusFeederJam);
}

TEST_F(QuistScanCtrl, ReadyWaitGivesUpAtTheLimitWithStatus12) {
  // A standing sense answers each poll and is not used up like a queued one, so the device never
  // becomes ready.
  wire->standingSense[0x00] = kNotReady;
  const uint64_t start = quisttest::NowMs();
  EXPECT_FALSE(sfc->SFC_WaitForScannerReady(kReadyTimeoutMs));
  EXPECT_EQ(status, kStatusTimeout);
  const uint64_t waited = quisttest::NowMs() - start;
  EXPECT_GE(waited, kReadyTimeoutMs);
  EXPECT_LT(waited, kReadyTimeoutMs + 1000);
  // The polls pause between them: far fewer than one per millisecond.
  EXPECT_LT(wire->count(0x00), size_t(kReadyTimeoutMs / 10));
}

TEST_F(QuistScanCtrl, ReadinessArrivingOnlyAfterTheLimitIsATimeOut) {
  // Not ready while the limit runs, ready at the first poll after it.
  const uint64_t start = quisttest::NowMs();
  bool readyLate = false;
  // The hook queues a sense for the very poll it is called on, so it has to run before the wire
  // chooses that poll's answer; otherwise the first poll would already report ready.
  wire->onCommand = [&](const WireCommand& c) {
    if (c.opcode != 0x00) return;
    if (quisttest::NowMs() - start <= 2000) {
      wire->senseQueue[0x00].push_back(kNotReady);
    } else {
      readyLate = true;
    }
  };
  EXPECT_FALSE(sfc->SFC_WaitForScannerReady(2000));
  // Shows that a poll was really accepted after the limit, so the failure comes from the late
  // answer and not from the lack of one.
  EXPECT_TRUE(readyLate);
  EXPECT_EQ(status, kStatusTimeout);
}

// A 32-bit millisecond count returns to zero after 2^32 ms. A wait starting 120 ms before that and
// ending 880 ms after it has lasted 1000 ms, but comparing the raw counts would show the end
// before the start, so the wait could stop too early or run on.
TEST_F(QuistScanCtrl, WaitsMeasureAcrossTheTickCountWrap) {
  zk::clock::setStartMicros((uint64_t(1) << 32) * 1000 - 120 * 1000);  // 120 ms before the wrap
  for (int i = 0; i < 10; ++i) wire->senseQueue[0x00].push_back(kNotReady);
  EXPECT_TRUE(sfc->SFC_WaitForScannerReady(kReadyTimeoutMs));
  EXPECT_EQ(wire->count(0x00), 11u);

  // The first wait has moved the clock on, so it is put back to 120 ms before the wrap for the
  // case that must time out.
  zk::clock::setStartMicros((uint64_t(1) << 32) * 1000 - 120 * 1000);
  wire->standingSense[0x00] = kNotReady;
  EXPECT_FALSE(sfc->SFC_WaitForScannerReady(1000));
  EXPECT_EQ(status, kStatusTimeout);
}

// Three refusals with code 17 lead to four identical start commands. A fatal code such as a failed
// pick ends the attempt after one command and keeps its own status instead of a time-out.
TEST_F(QuistScanCtrl, StartRepeatsOnOrdinaryCodesEndsOnFatalOnesAndCountsALateStartAsATimeOut) {
  for (int i = 0; i < 3; ++i) wire->senseQueue[0x1B].push_back(kNotReady);
  EXPECT_TRUE(sfc->SFC_StartScan());
  EXPECT_EQ(wire->count(0x1B), 4u);
  for (const auto& c : wire->commands) {
    EXPECT_EQ(c.ext, 5);
    EXPECT_EQ(c.params, (std::vector<uint8_t>{0x40}));
  }

  wire->commands.clear();
  wire->senseQueue[0x1B].push_back({3, 0x80, 6});
  EXPECT_FALSE(sfc->SFC_StartScan());
  EXPECT_EQ(status, kStatusPickFailed);
  EXPECT_EQ(wire->count(0x1B), 1u);

  // Refused until the limit has passed, then accepted: too late.
  const uint64_t start = quisttest::NowMs();
  // The comparison includes the limit itself, so the first accepted start is strictly later than
  // kStartTimeoutMs and must count as a time-out although the device took it.
  wire->onCommand = [&](const WireCommand& c) {
    if (c.opcode == 0x1B && quisttest::NowMs() - start <= kStartTimeoutMs) wire->senseQueue[0x1B].push_back(kNotReady);
  };
  EXPECT_FALSE(sfc->SFC_StartScan());
  EXPECT_EQ(status, kStatusTimeout);
}

// Start and the three stops carry the same parameter byte, so the extension code alone tells them
// apart: 5 starts, 1 is the normal stop, 10 the feeder stop and 15 the abnormal stop.
TEST_F(QuistScanCtrl, StopsKeyOnTheExtensionCodeWithTheStartByte) {
  ASSERT_TRUE(sfc->SFC_StartScan());
  ASSERT_TRUE(sfc->SFC_StopScan());
  ASSERT_TRUE(sfc->SFC_ADFStopScan());
  ASSERT_TRUE(sfc->SFC_AbnormalStopScan());
  std::vector<uint8_t> exts;
  for (const auto& c : wire->commands) {
    exts.push_back(c.ext);
    EXPECT_EQ(c.params, (std::vector<uint8_t>{0x40}));
  }
  EXPECT_EQ(exts, (std::vector<uint8_t>{5, 1, 10, 15}));
  wire->senseQueue[0x1B].push_back({3, 0x80, 3});
  EXPECT_FALSE(sfc->SFC_StopScan());
  EXPECT_EQ(status, kStatusCancelled);
}

// "Not ready yet" and "failed" are reported differently: code 17 returns TRUE with ready 0, while
// codes 23 and 19 return FALSE. The status keeps the code in each of these cases.
TEST_F(QuistScanCtrl, LampReadinessByCode) {
  struct Case {
    Sense sense;
    BOOL result;
    INT ready;
    DWORD status;
  } cases[] = {
      {{0, 0, 0}, TRUE, 1, 0},
      {kNotReady, TRUE, 0, 17},
      {{4, 0x60, 0}, FALSE, 0, 23},
      {{3, 0x80, 1}, FALSE, 0, 19},  // a fatal code ends the lamp wait too
  };
  for (const auto& c : cases) {
    if (c.sense != Sense{0, 0, 0}) wire->senseQueue[0x00].push_back(c.sense);
    // Starts at a value the call does not produce here, which shows that ready is written on the
    // failing paths too.
    INT ready = 7;
    EXPECT_EQ(sfc->SFC_LampIsReady(&ready), c.result);
    EXPECT_EQ(ready, c.ready);
    EXPECT_EQ(status, c.status);
  }
}

TEST_F(QuistScanCtrl, LampsTimeOutSensorsAndButtonsUseTheirCommands) {
  ASSERT_TRUE(sfc->SFC_LampOn(2));
  EXPECT_EQ(wire->commands.back().params, (std::vector<uint8_t>{2, 2, 10, 10}));
  ASSERT_TRUE(sfc->SFC_LampOn(1));
  EXPECT_EQ(wire->commands.back().params, (std::vector<uint8_t>{2, 1, 10, 10}));
  ASSERT_TRUE(sfc->SFC_LampOff());
  EXPECT_EQ(wire->commands.back().params, (std::vector<uint8_t>{2, 0, 10, 10}));
  ASSERT_TRUE(sfc->SFC_SetLampTimeOut(5));
  EXPECT_EQ(wire->commands.back().params, (std::vector<uint8_t>{2, 3, 5, 0x36}));

  // The lamp and sensor answers have extra bits set on purpose, so the checks show the masking:
  // 0xFE must come back as 2 and 0xFF as 0x60. The two button bytes are joined high byte first
  // into 0x8206.
  wire->answer = [](const WireCommand& c) -> std::vector<uint8_t> {
    switch (c.opcode) {
      case 0x24: return {0xFE, 0, 0};
      case 0x01: return {0xFF};
      case 0x20: return {0x82, 0x06};
      case 0x44: return {42};
      default: return {};
    }
  };
  BYTE lamps = 0, sensor = 0;
  WORD buttons = 0;
  DWORD fed = 0;
  ASSERT_TRUE(sfc->SFC_GetLampStatus(&lamps));
  EXPECT_EQ(lamps, 2);
  ASSERT_TRUE(sfc->SFC_CheckSensor(&sensor));
  EXPECT_EQ(sensor, 0x60);
  ASSERT_TRUE(sfc->SFC_GetButtonStatus(&buttons));
  EXPECT_EQ(buttons, 0x8206);
  ASSERT_TRUE(sfc->SFC_PaperFeed(&fed));
  EXPECT_EQ(fed, 42u);
  wire->senseQueue[0x45].push_back({3, 0x80, 2});
  EXPECT_FALSE(sfc->SFC_Eject());
  EXPECT_EQ(status, kStatusFeederEmpty);
  EXPECT_TRUE(wire->violations.empty()) << wire->violations.front();
}

// Kinds 1 to 3 use a 44-byte record and kinds 4 and 5 a 10-byte one. Only kind 1 puts the caller's
// value in byte 41; kinds 2 and 3 leave that byte zero and mark byte 42 with 2 or 1. Offsets not
// listed in a case are not checked.
TEST_F(QuistScanCtrl, FrontPanelRecordsByKindAndDirection) {
  struct Case {
    BYTE kind;
    BYTE value;
    uint8_t opcode;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // (offset, value) of the parameters
    size_t length;
  } cases[] = {
      {1, 7, 0x22, {{0, 2}, {1, 0}, {40, 0}, {41, 7}, {42, 0}}, 44},
      {2, 0, 0x22, {{0, 3}, {41, 0}, {42, 2}}, 44},
      {3, 5, 0x22, {{0, 3}, {41, 0}, {42, 1}}, 44},
      {4, 0, 0x23, {{0, 1}, {2, 0}, {9, 0}}, 10},
      {5, 0, 0x23, {{0, 3}}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.kind));
    BYTE value = c.value;
    ASSERT_TRUE(sfc->SFC_FronPanelInfoProcdure(&value, c.kind, 1));
    const auto& sent = wire->commands.back();
    EXPECT_EQ(sent.opcode, c.opcode);
    ASSERT_EQ(sent.params.size(), c.length);
    for (auto [at, v] : c.bytes) EXPECT_EQ(sent.params[at], v) << at;
  }
  wire->answer = [](const WireCommand& c) {
    std::vector<uint8_t> a(44, 0);
    // Bytes 41 to 43 get different values so that a read from the wrong offset shows up. Kind 1
    // returns byte 41 and kind 3 byte 43 as they are, while kind 2 returns 1, which is none of the
    // raw bytes.
    if (c.opcode == 0x21) a[41] = 9, a[42] = 0x05, a[43] = 33;
    return a;
  };
  struct Get {
    BYTE kind;
    BYTE value;
  } gets[] = {{1, 9}, {2, 1}, {3, 33}};
  for (const auto& g : gets) {
    BYTE value = 0;
    ASSERT_TRUE(sfc->SFC_FronPanelInfoProcdure(&value, g.kind, 0));
    EXPECT_EQ(value, g.value);
  }
}

TEST_F(QuistScanCtrl, LcdTextIsCutToFortyCharactersAndReadBackUpToItsZero) {
  char text[64] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";  // 50 characters
  ASSERT_TRUE(sfc->SFC_LCMControl(text, 1, 6));
  const auto& sent = wire->commands.back();
  EXPECT_EQ(sent.params[0], 6);
  // The text fills parameter bytes 1 to 40, behind the leading 6, so character 41 and later are
  // dropped and byte 41 stays zero as the terminator.
  EXPECT_EQ(std::string(sent.params.begin() + 1, sent.params.begin() + 41), std::string(text, 40));
  EXPECT_EQ(sent.params[41], 0);

  wire->answer = [](const WireCommand& c) {
    std::vector<uint8_t> a(44, 'x');
    // Six bytes include the terminating zero; the rest of the record stays 'x', so copying past
    // the zero without ending the string there would show in the result.
    if (c.opcode == 0x21) std::memcpy(a.data(), "READY", 6);
    return a;
  };
  // Room for forty characters and a zero. The 'z' fill means the terminator must come from the
  // call and not from memory that happened to be zero.
  char back[41];
  std::memset(back, 'z', sizeof back);
  ASSERT_TRUE(sfc->SFC_LCMControl(back, 0, 0));
  EXPECT_STREQ(back, "READY");
}

TEST_F(QuistScanCtrl, CalibrationAreaGoesOutAsFourBigEndianWords) {
  // All eight bytes differ, so a swapped byte or word would change the sent sequence.
  KD_CALIBRATION_AREA area{0x0102, 0x0304, 0x0506, 0x0708};
  ASSERT_TRUE(sfc->SFC_SetCalibrationArea(&area));
  EXPECT_EQ(wire->commands.back().opcode, 0x13);
  EXPECT_EQ(wire->commands.back().type, 0x40);
  EXPECT_EQ(wire->commands.back().params, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Thirteen bytes: six big-endian gain words and one single byte. Gain[5] comes from bytes 10 and
  // 11 (0, 6) and Byte12 from the last. The top bit of the request type gives the direction, 0x40
  // to the device and 0xC0 from it.
  wire->answer = [](const WireCommand&) { return std::vector<uint8_t>{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 7}; };
  CMD_INQUIRYCALIBRATIONINFO gain{};
  ASSERT_TRUE(sfc->SFC_GetCurrentCalibrationGain(&gain));
  EXPECT_EQ(wire->commands.back().type, 0xC0);
  EXPECT_EQ(gain.Gain[5], 6);
  EXPECT_EQ(gain.Byte12, 7);
}

}  // namespace

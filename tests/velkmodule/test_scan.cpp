// velkmodule's scan path over the test driver: the request it builds, the
// buffer sizes, the start and stop sequences, whole-line reads and gamma.
#include "VelkHost.h"

namespace {

using namespace velkhost;

// SetUp opens the session and then marks the call log, so Ops() in these tests lists what was sent
// after the open, and the open's own request stays out of the expected lists.
class VelkScan : public VelkFake {
 protected:
  void SetUp() override {
    VelkFake::SetUp();
    OpenOk();
    Mark();
  }
  // The request the driver received with the last 0x20.
  RT_SCAN_PARAM SentRequest() const {
    // Last gives null when no such call was recorded. A fatal ASSERT needs a void function, so the
    // failure is only recorded here and a zeroed request is handed back, which keeps the caller
    // from reading through null.
    const fakevelk::Call* c = fake->Last(RT_OP_SET_PARAM);
    EXPECT_NE(c, nullptr);
    return c ? fakevelk::State::As<RT_SCAN_PARAM>(*c) : RT_SCAN_PARAM{};
  }
  // Runs the two calls that come before a start, parameters first, and passes back the first
  // failure with its device error. GetBufferInfo refuses a null result pointer, so a caller that
  // leaves info out gets a local one.
  HRESULT Setup(const SCANNER_PARAMETERS& p, DWORD* err, BUFFER_INFO* info = nullptr) {
    HRESULT hr = scanner->SetScannerParameters(id, &p, err);
    if (hr != S_OK) return hr;
    BUFFER_INFO local{};
    return scanner->GetBufferInfo(id, &p, info ? info : &local, err);
  }
  // The asserts leave this helper, not the test that called it. A test goes on after a failed
  // start, with the failure already recorded.
  void StartOk(const SCANNER_PARAMETERS& p, BUFFER_INFO* info = nullptr) {
    DWORD err = 0;
    ASSERT_EQ(Setup(p, &err, info), S_OK) << err;
    ASSERT_EQ(scanner->StartScan(id, &err), S_OK) << err;
  }
};

// ---------------------------------------------------------------------------
// The request

struct ConversionCase {
  const char* name;
  SCANNER_PARAMETERS params;
  // Expected bytes of the driver's request, compared as they stand with Source, Composition and
  // Dropout.
  uint8_t source, composition, dropout;
  // Expected window edges in pixels at the scan resolution. Right and bottom are position plus
  // size, so a window at 7 that is 50 wide ends at 57.
  uint16_t left, top, right, bottom;
};

void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }

// Keeps the window and resolution fixed, so the grey rows differ from one another in the channel
// alone and a wrong dropout byte can come from nothing else.
SCANNER_PARAMETERS Grey(WORD channel) {
  SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 300, 0, 0, 100, 100);
  p.wGreyChannel = channel;
  return p;
}

// Without Q_PIXEL_COORDINATES positions and sizes count 1/300 inch and are scaled by resolution /
// 300: at 600 dpi left 1 and width 1 become 2 and 4, top 3 and height 2 become 6 and 10. The
// adapter's shift scales the same way and is added to the left edge: 1045.5 * 600 / 300 = 2091,
// plus 10 gives 2101, and 30 pixels more give the right edge 2131.
const ConversionCase kConversions[] = {
    {"Colour300", Params(Q_COLOR, 8, 300, 0, 0, 100, 100), 0, 6, 0x40, 0, 0, 100, 100},
    {"InchesAt600", Params(Q_COLOR, 8, 600, 1, 3, 1, 2), 0, 6, 0x40, 2, 6, 4, 10},
    {"PixelCoordinates", Params(Q_COLOR, 8, 600, 7, 9, 50, 60, 0, Q_PIXEL_COORDINATES), 0, 6, 0x40, 7, 9, 57, 69},
    // The adapter's window moves by 1045.5/300 inch, cut toward zero.
    {"XpaPositive", Params(Q_COLOR, 8, 300, 0, 0, 30, 30, Q_SCAN_METHOD_XPA_POSITIVE), 1, 6, 0x40, 1045, 0, 1075, 30},
    {"XpaNegativePixels", Params(Q_COLOR, 8, 600, 10, 0, 30, 30, Q_SCAN_METHOD_XPA_NEGATIVE, Q_PIXEL_COORDINATES), 3,
     6, 0x40, 2101, 0, 2131, 30},
    {"Feeder", Params(Q_COLOR, 8, 300, 0, 0, 10, 10, Q_SCAN_METHOD_ADF), 2, 6, 0x40, 0, 0, 10, 10},
    {"GreyRed", Grey(Q_GREY_RED), 0, 2, 0x80, 0, 0, 100, 100},
    {"GreyBlue", Grey(Q_GREY_BLUE), 0, 2, 0x20, 0, 0, 100, 100},
    {"GreyNtsc", Grey(Q_GREY_NTSC), 0, 2, 0x00, 0, 0, 100, 100},
    {"GreyCcdIsGreen", Grey(Q_GREY_CCD), 0, 2, 0x40, 0, 0, 100, 100},
    {"LineArtGreen", Params(Q_BW, 1, 300, 0, 0, 100, 100), 0, 0, 0x40, 0, 0, 100, 100},
};

class VelkConversion : public VelkScan, public ::testing::WithParamInterface<ConversionCase> {};

// Reads the request back from the driver's side and compares it field by field. GetBufferInfo is
// not called, so this also shows that the request is built from SetScannerParameters alone.
TEST_P(VelkConversion, BuildsTheDriversRequest) {
  const ConversionCase& c = GetParam();
  DWORD err = 0;
  ASSERT_EQ(scanner->SetScannerParameters(id, &c.params, &err), S_OK) << err;
  // The result is not checked, because the request is recorded whether or not the start goes
  // through.
  scanner->StartScan(id, &err);
  const RT_SCAN_PARAM r = SentRequest();
  EXPECT_EQ(r.Length, sizeof(RT_SCAN_PARAM));
  EXPECT_EQ(r.Source, c.source);
  EXPECT_EQ(r.Composition, c.composition);
  EXPECT_EQ(r.Dropout, c.dropout);
  EXPECT_EQ(r.BitDepth, c.params.byBitsPerChannel);
  EXPECT_EQ(r.XResolution, c.params.wXResolution);
  EXPECT_EQ(r.YResolution, c.params.wYResolution);
  EXPECT_EQ(r.Left, c.left);
  EXPECT_EQ(r.Top, c.top);
  EXPECT_EQ(r.Right, c.right);
  EXPECT_EQ(r.Bottom, c.bottom);
  // From here on the expected values are the same for all records: they do not depend on what the
  // host asked for.
  EXPECT_EQ(r.Format, 1);
  EXPECT_EQ(r.Threshold, 0x80);
  EXPECT_EQ(r.Highlight, 0xFF);
  EXPECT_EQ(r.Shadow, 0);
  // One sum stands for six fields that are expected to be zero. When it fails, print the fields
  // one by one to see which of them was set.
  EXPECT_EQ(r.Contrast + r.Brightness + r.Reserved9 + r.Reserved11 + r.Reserved24 + r.Reserved25, 0);
  EXPECT_EQ(r.Gamma, 1000u);
  // The request carries no curve. Gamma tables travel separately, through SetGammaTable and
  // RT_OP_SET_GAMMA_ZK.
  EXPECT_EQ(r.GammaCurve, nullptr);
}

// The record's name becomes part of the test's name, so GoogleTest needs it to be unique within
// the table and made of letters, digits and underscores, without spaces.
INSTANTIATE_TEST_SUITE_P(Records, VelkConversion, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.name); });

// A good record is accepted first, then three bad ones are tried. The bad ones differ from it in
// resolution, window and preview flag, so anything they left behind would show in the request sent
// by the start at the end.
TEST_F(VelkScan, ARefusedSetupKeepsTheAcceptedRequestAndPreviewFlag) {
  DWORD err = 0;
  const SCANNER_PARAMETERS good = Params(Q_COLOR, 8, 300, 0, 0, 100, 100, Q_SCAN_METHOD_FLATBED, Q_PREVIEW);
  ASSERT_EQ(scanner->SetScannerParameters(id, &good, &err), S_OK);
  const SCANNER_PARAMETERS cases[] = {
      Params(0x8 /* no such mode here */, 8, 600, 50, 50, 10, 10),
      Params(Q_COLOR, 1, 600, 50, 50, 10, 10),      // colour at one bit
      Params(Q_GREYSCALE, 1, 600, 50, 50, 10, 10),  // grey at one bit
  };
  for (const SCANNER_PARAMETERS& bad : cases) {
    EXPECT_EQ(scanner->SetScannerParameters(id, &bad, &err), E_FAIL);
    EXPECT_EQ(err, QERR_INVALID_PARAMETER);
    // The sevens are markers: they must survive the refused call, which shows that the result is
    // written on success and not cleared beforehand.
    BUFFER_INFO info{7, 7, 7};
    EXPECT_EQ(scanner->GetBufferInfo(id, &bad, &info, &err), E_FAIL);
    EXPECT_EQ(err, QERR_INVALID_PARAMETER);
    EXPECT_EQ(info.dwBytesPerLine, 7u) << "left unchanged";
  }
  EXPECT_EQ(Ops(), OpList{}) << "nothing sent for a refused record";
  ASSERT_EQ(scanner->StartScan(id, &err), S_OK) << err;
  // Values of the accepted record. Had a refused one been kept, the resolution would be 600 and
  // the right edge (50 + 10) * 2 = 120.
  const RT_SCAN_PARAM r = SentRequest();
  EXPECT_EQ(r.XResolution, 300);
  EXPECT_EQ(r.Right, 100);
  EXPECT_EQ(fake->preview, 1);
}

// Setup accepts the oversized window and limits its edge, and the refusal comes with the start.
// Limiting matters because a wrapped edge would look like a valid, smaller window and scan the
// wrong area.
TEST_F(VelkScan, AWindowBeyondSixteenBitsIsHeldAtTheTopAndRefusedAtTheStart) {
  DWORD err = 0;
  // 300 inches wide at 2400 dpi: 720000 pixels, which wraps to 64640 in 16 bits.
  const SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 2400, 0, 0, 90000, 300);
  BUFFER_INFO info{};
  ASSERT_EQ(Setup(p, &err, &info), S_OK);
  EXPECT_EQ(info.dwPixelWidth, 65535u);
  // The line size follows from the limited width, not from the 720000 pixels asked: 3 * 65535 =
  // 196605 bytes.
  EXPECT_EQ(info.dwBytesPerLine, 3u * 65535u);
  EXPECT_EQ(scanner->StartScan(id, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
  EXPECT_EQ(SentRequest().Right, 65535);
  // The first request is the size query from Setup. After the refused scan request the preview
  // flag still goes out, but neither the lamp timer nor the start follows.
  EXPECT_EQ(Ops(), (OpList{RT_OP_CALCULATE_IMAGE_SIZE, RT_OP_SET_PARAM, RT_OP_ENABLE_PREVIEW}));
}

// ---------------------------------------------------------------------------
// Buffer sizes

struct SizeCase {
  const char* name;
  DWORD mode;
  BYTE bits;
  INT width;  // pixels at 300 dpi
  // Expected answers. pixelWidth can be larger than the width asked, since a line of line art is
  // filled up to a whole byte.
  DWORD bytesPerLine, pixelWidth;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

// Colour takes three samples per pixel and grey one. Samples above 8 bits take two bytes, so
// 12-bit grey needs 200 bytes for 100 pixels, as 16-bit does. Line art packs eight pixels in a
// byte: 17 pixels need 3 bytes and are reported as 24, 24 fit exactly, and 25 need a fourth byte
// and become 32.
const SizeCase kSizes[] = {
    {"Colour8", Q_COLOR, 8, 100, 300, 100},       {"Colour16", Q_COLOR, 16, 100, 600, 100},
    {"Grey8", Q_GREYSCALE, 8, 100, 100, 100},     {"Grey16", Q_GREYSCALE, 16, 100, 200, 100},
    {"Grey12", Q_GREYSCALE, 12, 100, 200, 100},   {"LineArt17", Q_BW, 1, 17, 3, 24},
    {"LineArt24", Q_BW, 1, 24, 3, 24},            {"LineArt25", Q_BW, 1, 25, 4, 32},
};

class VelkSizes : public VelkScan, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(VelkSizes, ReportWholeLinesOfTheMode) {
  const SizeCase& c = GetParam();
  const SCANNER_PARAMETERS p = Params(c.mode, c.bits, 300, 0, 0, c.width, 100, 0, Q_PIXEL_COORDINATES);
  BUFFER_INFO info{};
  DWORD err = 0;
  // No SetScannerParameters comes before this: the sizes are worked out from the record passed in.
  ASSERT_EQ(scanner->GetBufferInfo(id, &p, &info, &err), S_OK) << err;
  EXPECT_EQ(info.dwBytesPerLine, c.bytesPerLine);
  EXPECT_EQ(info.dwPixelWidth, c.pixelWidth);
  EXPECT_EQ(info.dwPixelHeight, 100u);
  const RT_SCAN_IMAGE image = fakevelk::State::As<RT_SCAN_IMAGE>(*fake->Last(RT_OP_CALCULATE_IMAGE_SIZE));
  EXPECT_EQ(image.Length, 20u);
  // The driver is asked about the width as given, so LineArt17 sends 17 although the host is told
  // 24.
  EXPECT_EQ(image.Right - image.Left, c.width);
  EXPECT_EQ(fake->Last(RT_OP_CALCULATE_IMAGE_SIZE)->ccCode, 12u);
}

INSTANTIATE_TEST_SUITE_P(Modes, VelkSizes, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

// After a good query for 40-pixel lines, a query for 80-pixel lines fails. Both the caller's
// structure and the line size the module keeps for reading must stay as they were.
TEST_F(VelkScan, AFailedSizeQueryAnswers12AndChangesNothing) {
  const SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 300, 0, 0, 40, 10, 0, Q_PIXEL_COORDINATES);
  BUFFER_INFO info{};
  DWORD err = 0;
  ASSERT_EQ(scanner->GetBufferInfo(id, &p, &info, &err), S_OK);
  fake->Inject(RT_OP_CALCULATE_IMAGE_SIZE, RT_REJECTED, 1);
  const SCANNER_PARAMETERS wider = Params(Q_GREYSCALE, 8, 300, 0, 0, 80, 10, 0, Q_PIXEL_COORDINATES);
  // Markers again; dwBytesPerLine is the third member, hence the 3 expected below.
  BUFFER_INFO other{1, 2, 3};
  EXPECT_EQ(scanner->GetBufferInfo(id, &wider, &other, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
  EXPECT_EQ(other.dwBytesPerLine, 3u);
  // Reads still go by the sizes of the accepted query.
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK);
  ASSERT_EQ(scanner->StartScan(id, &err), S_OK);
  std::vector<BYTE> buffer(40);
  // With 8-bit grey, 40 bytes are one whole line of the accepted query. Had the failed query
  // replaced the line size with 80, this would be half a line and refused.
  EXPECT_EQ(scanner->ReadScan(id, buffer.data(), 40, &err), S_OK) << err;
  EXPECT_EQ(fake->calls.back().len, 40u);
}

// ---------------------------------------------------------------------------
// Start and stop

struct StartCase {
  const char* name;
  // Prepares the driver's fault for the case. As a plain function pointer it takes lambdas without
  // captures, so a case works on the State it is given.
  void (*arrange)(fakevelk::State&);
  DWORD error;
  // The exact requests of StartScan, in order. Leaving one out, adding one or swapping two fails
  // the test.
  std::vector<uint8_t> ops;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// How far a start gets decides what follows. A refused scan request ends before the timer is
// touched, so there is nothing to give back. After a failed RT_OP_START the module asks
// RT_OP_IS_CALIB_ERROR, which decides between error 7 and error 12, and then restores the timer.
// The NVRAM counter is read and written once the scan has started, and a failure there also
// answers 12.
const StartCase kStarts[] = {
    {"Clean", [](fakevelk::State&) {}, 0,
     {RT_OP_SET_PARAM, RT_OP_ENABLE_PREVIEW, RT_OP_SET_LAMP_TIMER, RT_OP_START, RT_OP_GET_NVRAM, RT_OP_SET_NVRAM}},
    // A refused request starts nothing, but the preview flag still goes.
    {"RequestRefused", [](fakevelk::State& s) { s.Inject(RT_OP_SET_PARAM, RT_REJECTED); }, 12,
     {RT_OP_SET_PARAM, RT_OP_ENABLE_PREVIEW}},
    {"CalibrationFailed", [](fakevelk::State& s) { s.calibrationFails = true; }, 7,
     {RT_OP_SET_PARAM, RT_OP_ENABLE_PREVIEW, RT_OP_SET_LAMP_TIMER, RT_OP_START, RT_OP_IS_CALIB_ERROR,
      RT_OP_SET_LAMP_TIMER}},
    {"StartFailed", [](fakevelk::State& s) { s.Inject(RT_OP_START, RT_FAILED); }, 12,
     {RT_OP_SET_PARAM, RT_OP_ENABLE_PREVIEW, RT_OP_SET_LAMP_TIMER, RT_OP_START, RT_OP_IS_CALIB_ERROR,
      RT_OP_SET_LAMP_TIMER}},
    {"CounterUnread", [](fakevelk::State& s) { s.Inject(RT_OP_GET_NVRAM, RT_FAILED); }, 12,
     {RT_OP_SET_PARAM, RT_OP_ENABLE_PREVIEW, RT_OP_SET_LAMP_TIMER, RT_OP_START, RT_OP_GET_NVRAM}},
    {"CounterUnwritten", [](fakevelk::State& s) { s.Inject(RT_OP_SET_NVRAM, RT_FAILED); }, 12,
     {RT_OP_SET_PARAM, RT_OP_ENABLE_PREVIEW, RT_OP_SET_LAMP_TIMER, RT_OP_START, RT_OP_GET_NVRAM, RT_OP_SET_NVRAM}},
    // Statuses the module does not ignore are any non-zero value.
    {"LampTimerStatusIgnored", [](fakevelk::State& s) { s.Inject(RT_OP_SET_LAMP_TIMER, RT_FW_FAIL); }, 0,
     {RT_OP_SET_PARAM, RT_OP_ENABLE_PREVIEW, RT_OP_SET_LAMP_TIMER, RT_OP_START, RT_OP_GET_NVRAM, RT_OP_SET_NVRAM}},
};

class VelkStart : public VelkScan, public ::testing::WithParamInterface<StartCase> {};

TEST_P(VelkStart, SendsTheSequenceAndAnswersItsError) {
  const StartCase& c = GetParam();
  DWORD err = 0;
  ASSERT_EQ(Setup(Params(Q_COLOR, 8, 300, 0, 0, 100, 100), &err), S_OK);
  // Saves a timer value other than 0, so the restored setting can be told from the switched-off
  // one.
  ASSERT_EQ(Get<ILampTimer>(SLOT_ILAMPTIMER)->SetLampTimer(id, 9, &err), S_OK);
  c.arrange(*fake);
  Mark();
  EXPECT_EQ(scanner->StartScan(id, &err), c.error ? E_FAIL : S_OK);
  EXPECT_EQ(err, c.error);
  EXPECT_EQ(Ops(), c.ops);
  // A refused request sends no timer request during the start, so that case skips this check.
  if (fake->Count(RT_OP_SET_LAMP_TIMER) > 1) {
    const fakevelk::Call* timer = fake->Last(RT_OP_SET_LAMP_TIMER);
    // The timer travels as 16 bits, low byte first: the bytes 9, 0 give 9 minutes.
    const uint16_t minutes = uint16_t(timer->buf[0] | timer->buf[1] << 8);
    // During the scan the timer is off; a failed start gives the saved one back.
    EXPECT_EQ(minutes, c.ops.back() == RT_OP_SET_LAMP_TIMER ? 9 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, VelkStart, ::testing::ValuesIn(kStarts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VelkScan, StartSendsThePreviewFlagAndTurnsTheTimerOff) {
  DWORD err = 0;
  ASSERT_EQ(Setup(Params(Q_GREYSCALE, 8, 300, 0, 0, 10, 10, 0, Q_PREVIEW), &err), S_OK);
  ASSERT_EQ(scanner->StartScan(id, &err), S_OK);
  const fakevelk::Call* preview = fake->Last(RT_OP_ENABLE_PREVIEW);
  // The flag is sent as four bytes with the low byte first. The request goes out for ordinary
  // scans too, so its value and not its presence tells a preview.
  EXPECT_EQ(preview->buf, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(fake->lampTimer, 0);
}

struct CounterCase {
  const char* name;
  // The counter's four bytes as they lie in NVRAM before and after one start, highest byte first.
  std::vector<uint8_t> before, after;
};

void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.name; }

// 00 00 01 02 is 258 and becomes 259. FF in the last byte carries into the next one, and the
// highest value goes round to 0 without an error.
const CounterCase kCounters[] = {
    {"BigEndian", {0x00, 0x00, 0x01, 0x02}, {0x00, 0x00, 0x01, 0x03}},
    {"Carry", {0x00, 0x00, 0x00, 0xFF}, {0x00, 0x00, 0x01, 0x00}},
    {"Wraps", {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00, 0x00}},
};

class VelkCounter : public VelkScan, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(VelkCounter, EveryStartCountsOneInTheWindow) {
  std::copy(GetParam().before.begin(), GetParam().before.end(), fake->nvram + RT_NVRAM_WINDOW_BASE);
  StartOk(Params(Q_COLOR, 8, 300, 0, 0, 10, 10));
  // The literal 33 pins the window's place in NVRAM apart from the constant used above, so a
  // change of the constant shows up here.
  EXPECT_EQ(std::vector<uint8_t>(fake->nvram + 33, fake->nvram + 37), GetParam().after);
  const RT_NVRAM_ACCESS w = fakevelk::State::As<RT_NVRAM_ACCESS>(*fake->Last(RT_OP_SET_NVRAM));
  // Offsets in the request count from the start of the window: offset 0 here is byte 33 of the
  // NVRAM.
  EXPECT_EQ(w.Offset, 0);
  EXPECT_EQ(w.Length, 4);
  EXPECT_EQ(fake->Last(RT_OP_SET_NVRAM)->ccCode, 12u);
}

INSTANTIATE_TEST_SUITE_P(Values, VelkCounter, ::testing::ValuesIn(kCounters),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VelkScan, StopParksAndRestoresTheSavedTimer) {
  DWORD err = 0;
  // The start sets the driver's timer to 0, so the 15 found after the stop can only come from the
  // value saved here.
  ASSERT_EQ(Get<ILampTimer>(SLOT_ILAMPTIMER)->SetLampTimer(id, 15, &err), S_OK);
  StartOk(Params(Q_COLOR, 8, 300, 0, 0, 10, 10));
  Mark();
  EXPECT_EQ(scanner->StopScan(id, &err), S_OK);
  EXPECT_EQ(Ops(), (OpList{RT_OP_PARK, RT_OP_SET_LAMP_TIMER}));
  EXPECT_EQ(fake->Last(RT_OP_PARK)->buf, (std::vector<uint8_t>{1}));
  EXPECT_EQ(fake->lampTimer, 15);
  // A failed park still restores the timer and answers 12.
  fake->Inject(RT_OP_PARK, RT_FAILED);
  // The first stop has already put back 15. Clearing it makes the second restore visible.
  fake->lampTimer = 0;
  EXPECT_EQ(scanner->StopScan(id, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
  EXPECT_EQ(fake->lampTimer, 15);
}

// ---------------------------------------------------------------------------
// Reads

TEST_F(VelkScan, ReadScanReadsLineByLineAndCountsDown) {
  BUFFER_INFO info{};
  // 10 colour pixels make 30 bytes a line and there are 6 lines, 180 bytes in all.
  StartOk(Params(Q_COLOR, 8, 300, 0, 0, 10, 6, 0, Q_PIXEL_COORDINATES), &info);
  ASSERT_EQ(info.dwBytesPerLine, 30u);
  std::vector<BYTE> image(30 * 6);
  DWORD err = 0;
  Mark();
  ASSERT_EQ(scanner->ReadScan(id, image.data(), 30 * 4, &err), S_OK) << err;
  // One driver read per line: 120 bytes asked for become four reads of 30, not one of 120.
  EXPECT_EQ(Ops(), OpList(4, RT_OP_READ));
  const fakevelk::Call& line = fake->calls.back();
  EXPECT_EQ(line.len, 30u);
  EXPECT_TRUE(line.lenIsDone || line.done == 30u);
  DWORD read = 0;
  // Takes the last two lines, starting at byte 4 * 30. Both read methods count down the same
  // remaining lines, so they can be mixed within one scan.
  ASSERT_EQ(scanner->ReadScanEx(id, image.data() + 120, 60, &read, &err), S_OK);
  EXPECT_EQ(read, 60u);
  // The pattern runs on across both calls, so a line that was skipped, repeated or put in the
  // wrong place shows up here.
  for (size_t i = 0; i < image.size(); ++i) ASSERT_EQ(image[i], fakevelk::ImageByte(i)) << i;
  // Every line is read: nothing more to give.
  EXPECT_EQ(scanner->ReadScan(id, image.data(), 30, &err), E_FAIL);
  // With no lines left the two methods answer differently: ReadScan calls the length invalid,
  // while ReadScanEx reports the end of the page.
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(scanner->ReadScanEx(id, image.data(), 30, &read, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_END_OF_PAGE);
  EXPECT_EQ(scanner->ReadScan(id, image.data(), 0, &err), S_OK) << "a length of 0 reads nothing";
}

struct ReadCase {
  const char* name;
  bool ex;
  DWORD lines10;  // the length asked, in tenths of a line
  DWORD error;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// The scan has 6 lines of 30 bytes. 25 tenths are 75 bytes, two and a half lines, and both methods
// refuse that in the same way. 70 tenths are 210 bytes, seven lines, where the errors differ.
const ReadCase kBadReads[] = {
    {"PartLine", false, 25, QERR_INVALID_PARAMETER},
    {"PartLineEx", true, 25, QERR_INVALID_PARAMETER},
    {"OneLineTooMany", false, 70, QERR_INVALID_PARAMETER},
    {"OneLineTooManyEx", true, 70, QERR_SCANNER_END_OF_PAGE},
};

class VelkBadRead : public VelkScan, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(VelkBadRead, IsRefusedBeforeAnythingIsRead) {
  const ReadCase& c = GetParam();
  StartOk(Params(Q_COLOR, 8, 300, 0, 0, 10, 6, 0, Q_PIXEL_COORDINATES));
  // Room for eight lines, more than the longest request of seven, so the refusal has nothing to do
  // with the buffer.
  std::vector<BYTE> buffer(30 * 8);
  DWORD err = 0, read = 9;
  Mark();
  const DWORD length = 30 * c.lines10 / 10;
  const HRESULT hr = c.ex ? scanner->ReadScanEx(id, buffer.data(), length, &read, &err)
                          : scanner->ReadScan(id, buffer.data(), length, &err);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(err, c.error);
  EXPECT_EQ(Ops(), OpList{});
}

INSTANTIATE_TEST_SUITE_P(Lengths, VelkBadRead, ::testing::ValuesIn(kBadReads),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses the plain fixture, because without a GetBufferInfo there is no line size to divide a length
// by. Even a length of 0 is refused here, although it succeeds once the sizes are known.
TEST_F(VelkFake, AReadBeforeAnyBufferInfoIsRefused) {
  OpenOk();
  BYTE buffer[64];
  DWORD err = 0, read = 0;
  Mark();
  EXPECT_EQ(scanner->ReadScan(id, buffer, 0, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(scanner->ReadScanEx(id, buffer, 64, &read, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(Ops(), OpList{});
}

TEST_F(VelkScan, AFailingLineStopsTheReadAndKeepsWhatWasRead) {
  StartOk(Params(Q_GREYSCALE, 8, 300, 0, 0, 10, 6, 0, Q_PIXEL_COORDINATES));
  // Lines count from 0, so a read of four lines gets two and fails on its third driver call.
  fake->failAtLine = 2;
  std::vector<BYTE> buffer(10 * 6);
  DWORD err = 0;
  Mark();
  EXPECT_EQ(scanner->ReadScan(id, buffer.data(), 10 * 4, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
  EXPECT_EQ(Ops(), OpList(3, RT_OP_READ)) << "lines 0 and 1 read, line 2 failed";
  // Lines 0 and 1 stay counted: four remain, five would be one too many.
  fake->failAtLine = -1;
  DWORD read = 0;
  EXPECT_EQ(scanner->ReadScanEx(id, buffer.data(), 10 * 5, &read, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_END_OF_PAGE);
  fake->failAtLine = 3;
  // Four lines pass the length check and fail only at the driver. Together with the refusal of
  // five this shows that exactly four were left.
  EXPECT_EQ(scanner->ReadScanEx(id, buffer.data(), 10 * 4, &read, &err), E_FAIL);
  EXPECT_EQ(err, QERR_SCANNER_COMMUNICATION_FAILED);
  // The count stays 0 on a failed read; a caller cannot learn from it how many lines arrived.
  EXPECT_EQ(read, 0u);
}

// ---------------------------------------------------------------------------
// Gamma

TEST_F(VelkScan, GammaTablesGoAsOneBlockOfThreeChannels) {
  // Three different curves, falling, half as steep and straight, so that swapped channels would
  // fail the comparison.
  BYTE r[256], g[256], b[256];
  for (int i = 0; i < 256; ++i) {
    r[i] = BYTE(255 - i);
    g[i] = BYTE(i / 2);
    b[i] = BYTE(i);
  }
  DWORD err = 0;
  // A table of 1024 entries is refused before anything is sent; the call with 256 below is
  // accepted.
  EXPECT_EQ(scanner->SetGammaTable(id, 1024, r, g, b, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(Ops(), OpList{});
  ASSERT_EQ(scanner->SetGammaTable(id, 256, r, g, b, &err), S_OK);
  const RT_GAMMA_TABLE t = fakevelk::State::As<RT_GAMMA_TABLE>(*fake->Last(RT_OP_SET_GAMMA_ZK));
  EXPECT_EQ(std::memcmp(t.Red, r, 256), 0);
  EXPECT_EQ(std::memcmp(t.Green, g, 256), 0);
  EXPECT_EQ(std::memcmp(t.Blue, b, 256), 0);
  fake->Inject(RT_OP_SET_GAMMA_ZK, RT_FW_NO_GAMMA);
  EXPECT_EQ(scanner->SetGammaTable(id, 256, r, g, b, &err), E_FAIL);
  // This driver status has its own answer and is not reported as a communication failure.
  EXPECT_EQ(err, QERR_OUT_OF_MEMORY);
}

}  // namespace

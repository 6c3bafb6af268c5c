// The scan controller: derived settings, start-up upload, clocks, bounded
// motor wait, the raw ring and line assembly on small synthetic rings.
#include <cstring>
#include <vector>

#include "EngineFixture.h"
#include "ModelTables.h"
#include "ScanCtrl.h"

using namespace morx;
using namespace morxtest;

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<uint8_t, uint8_t>>;

namespace {
std::vector<RegRec> ToshibaImage() {
  std::vector<RegRec> img(256, RegRec{0, 0});
  for (int i = 0; i < kNormalRegTblSize; ++i) {
    const auto& r = ToshibaSetting::nReg_Normal_Register_Setting[i];
    img[r.reg] = {r.value, r.flags};
  }
  return img;
}
}  // namespace

TEST_F(MorxWire, ConfigurationDerivesTheSharedSettings) {
  ScanCtrl sc;
  auto img = ToshibaImage();
  ASSERT_TRUE(sc.SetConfig(img.data(), 256));
  const auto& s = sc.Shared();
  EXPECT_EQ(s.opticalResolution, 2400u);
  EXPECT_EQ(s.bufferAddress[0], 0x2000);
  EXPECT_EQ(s.bufferAddress[1], 0x2060);
  EXPECT_EQ(s.bufferSizeWord, 0x1F800u);
  EXPECT_EQ(s.gammaWidth, 12u);
  EXPECT_EQ(s.gammaAddress[1], 0x2100);
  EXPECT_EQ(s.stateWordAddress, 0x20C0);
  EXPECT_EQ(sc.m_wSlopeAddress[4], 0x2080);
  EXPECT_EQ(s.scanModeClocks, 15u);
  EXPECT_EQ(s.linePeriod, 0x55F0);
  EXPECT_EQ(s.ccdDummyPixels, 18u);  // 0x1D = 3 -> 6, 0x17 = 0x0C -> 12
  EXPECT_EQ(sc.Image(0x34), 18);
  EXPECT_EQ(sc.ImageFlags(0x34) & 1, 1);
  EXPECT_EQ(sc.m_iScanStepType, 2);  // 0x67 = 0x7F
  EXPECT_EQ(sc.m_byStepMultiplier, 1);
  EXPECT_EQ(sc.m_iAccelerationFactor, 1);
  EXPECT_EQ(sc.ScanAcceleration(), 1);
  EXPECT_EQ(sc.m_iMotorFlags[0], 1);  // 0x02 = 0x38
  EXPECT_EQ(sc.m_iMotorFlags[1], 1);
  EXPECT_EQ(sc.m_byForwardSteps, 0x20);
  EXPECT_TRUE(chip->events.empty());  // nothing is sent

  struct Case {
    uint8_t r05, r06;
    DWORD optical;
    WORD buffer0, gammaRed;
    DWORD gammaWidth, clocks;
  } cases[] = {{0x00, 0x00, 600, 0x800, 0x900, 12, 12}, {0x10, 0x40, 600, 0x800, 0x900, 14, 8},
               {0x50, 0x60, 1200, 0x1000, 0x1100, 14, 7}, {0x60, 0x80, 1200, 0x1000, 0, 16, 6},
               {0xC0, 0xC0, 600, 0x800, 0, 12, 18},      {0x90, 0xE0, 2400, 0x2000, 0x2000, 14, 7}};
  for (const auto& c : cases) {
    img[0x05].value = c.r05;
    img[0x06].value = c.r06;
    sc.SetConfig(img.data(), 256);
    EXPECT_EQ(s.opticalResolution, c.optical) << std::hex << int(c.r05);
    EXPECT_EQ(s.bufferAddress[0], c.buffer0) << std::hex << int(c.r05);
    EXPECT_EQ(s.gammaAddress[0], c.gammaRed) << std::hex << int(c.r05);
    EXPECT_EQ(s.gammaWidth, c.gammaWidth) << std::hex << int(c.r05);
    EXPECT_EQ(s.scanModeClocks, c.clocks) << std::hex << int(c.r06);
  }
}

TEST_F(MorxWire, StartUploadKeepsTheChipPowerState) {
  for (bool powered : {false, true}) {
    ScanCtrl sc;
    auto img = ToshibaImage();
    sc.SetConfig(img.data(), 256);
    sc.SetScannerClock(0x11E, 30);
    chip->readHook = [&](uint8_t r) -> std::optional<uint8_t> {
      if (r == 0x41) return powered ? 0x80 : 0x00;
      return std::nullopt;
    };
    chip->Clear();
    ASSERT_TRUE(sc.Initiate());
    const auto writes = chip->RegWrites();
    // Flagged registers in ascending order, then 0x09 with the AFE clock bits.
    ASSERT_GE(writes.size(), 90u);
    EXPECT_EQ(writes[0].first, 0x00);  // the Toshiba record for register 0x00
    for (size_t i = 1; i + 1 < writes.size(); ++i) EXPECT_LT(writes[i - 1].first, writes[i].first);
    bool saw03 = false, saw29 = false;
    for (const auto& w : writes) {
      if (w.first == 0x06) {
        EXPECT_EQ(w.second & 0x10, powered ? 0x10 : 0x00);
      }
      saw03 |= w.first == 0x03;
      saw29 |= w.first == 0x29;
    }
    EXPECT_FALSE(saw03);  // not flagged
    EXPECT_FALSE(saw29);
    // 0x09 = 0x20 in the image; AFE clock 30 codes bits 5-4 as 1.
    EXPECT_EQ(writes.back(), (std::pair<uint8_t, uint8_t>{0x09, 0x10}));
    const auto usb = chip->Of(Ev::UsbWrite);
    ASSERT_EQ(usb.size(), 1u);
    EXPECT_EQ(usb[0].a, 0x0Fu);
    EXPECT_EQ(usb[0].b, 1u);
    EXPECT_TRUE(chip->Of(Ev::BulkOut).empty());  // gamma off in this image
  }
}

// Register 0x09 bits 5-4 follow the AFE clock of the last clock set-up; the
// other bits come from the image.
TEST_F(MorxWire, StartCodesTheAfeClockInRegister09) {
  struct Case {
    DWORD afe;
    uint8_t bits;
  } cases[] = {{24, 0x00}, {40, 0x20}, {48, 0x30}, {30, 0x10}, {12, 0x10}, {60, 0x10}};
  for (const auto& c : cases) {
    ScanCtrl sc;
    auto img = ToshibaImage();
    img[0x09].value = 0xFF;
    sc.SetConfig(img.data(), 256);
    sc.SetScannerClock(0x11E, c.afe);
    chip->Clear();
    ASSERT_TRUE(sc.Initiate());
    EXPECT_EQ(chip->WritesTo(0x09).back(), 0xCF | c.bits) << c.afe;
  }
}

TEST_F(MorxWire, ClockRegisterCodings) {
  ScanCtrl sc;
  struct Case {
    DWORD system, afe;
    bool speedOnly;
    uint8_t value;
  } cases[] = {{48, 40, false, 0x56}, {0x130, 0, true, 0x86}, {0x11E, 30, false, 0xA4}, {12, 12, false, 0x00},
               {60, 60, false, 0x48}, {0x10C, 99, false, 0xA0}, {7, 24, false, 0x12}};
  for (const auto& c : cases) {
    chip->Clear();
    if (c.speedOnly) {
      sc.SetClockSpeed(c.system);
    } else {
      sc.SetScannerClock(c.system, c.afe);
    }
    const auto usb = chip->Of(Ev::UsbWrite);
    ASSERT_EQ(usb.size(), 1u);
    EXPECT_EQ(usb[0].a, 0x10u);
    EXPECT_EQ(usb[0].b, c.value) << c.system << " " << c.afe;
  }
}

TEST_F(MorxWire, ScanEnablePowerAndConfigTables) {
  ScanCtrl sc;
  sc.SetImage(0x01, 0x40);
  chip->Clear();
  sc.EnableScan(1);
  sc.EnableScan(0);
  EXPECT_EQ(chip->RegWrites(), (Pairs{{0x0D, 0x01}, {0x01, 0x41}, {0x01, 0x00}}));
  sc.SetIOMode(kIoBuffered);
  chip->Clear();
  sc.SetASICPowerStatus(1);  // written at once even in buffered mode
  EXPECT_EQ(chip->RegWrites(), (Pairs{{0x06, 0x10}}));
  sc.SetIOMode(kIoImmediate);
  chip->reg[0x41] = 0x80;
  INT power = 0;
  ASSERT_TRUE(sc.GetASICPowerStatus(&power));
  EXPECT_EQ(power, -1);
  BYTE t0[] = {0x16, 0x3B, 0x1D, 0x03};
  RegTable tables[2] = {{2, t0}, {0, nullptr}};
  sc.SetScanConfig(tables, 2);
  sc.SetImage(0x17, 0x0C);
  sc.SetDummyPixelReparation(static_cast<DWORD>(-1));
  chip->Clear();
  ASSERT_TRUE(sc.WriteConfigTable(0));
  EXPECT_EQ(chip->RegWrites(), (Pairs{{0x16, 0x3B}, {0x1D, 0x03}, {0x34, 17}}));
  EXPECT_EQ(sc.TotalDummyPixels(), 17);
  chip->Clear();
  EXPECT_FALSE(sc.WriteConfigTable(2));
  EXPECT_EQ(chip->RegWrites(), (Pairs{{0x34, 17}}));
}

TEST_F(MorxWire, MotorWaitEndsWhenStillAndIsBounded) {
  ScanCtrl sc;
  int moving = 5, busy = 2;
  chip->readHook = [&](uint8_t r) -> std::optional<uint8_t> {
    if (r == 0x41) return moving-- > 0 ? 0x01 : 0x00;
    if (r == 0x40) return busy-- > 0 ? 0x02 : 0x00;
    return std::nullopt;
  };
  ASSERT_TRUE(sc.WaitMotorStop());
  EXPECT_LT(busy, 0);  // the busy bits of 0x40 restarted the wait
  // A motor that never stops: the wait ends at its deadline with a failure.
  chip->readHook = [](uint8_t r) -> std::optional<uint8_t> {
    if (r == 0x41) return 0x01;
    return std::nullopt;
  };
  uint64_t t0 = NowMs();
  EXPECT_FALSE(sc.WaitMotorStop(3000));
  EXPECT_GE(NowMs() - t0, 3000u);
  EXPECT_LT(NowMs() - t0, 3100u);
  ScanCtrl fresh;
  t0 = NowMs();
  EXPECT_FALSE(fresh.WaitMotorStop());
  EXPECT_GE(NowMs() - t0, ScanCtrl::kMotorStopTimeoutMs);
  // Once a wait ran out, the stuck motor gets a second per wait until it is
  // seen standing; then the full deadline holds again.
  t0 = NowMs();
  EXPECT_FALSE(fresh.WaitMotorStop());
  EXPECT_GE(NowMs() - t0, ScanCtrl::kStuckMotorWaitMs);
  EXPECT_LT(NowMs() - t0, ScanCtrl::kStuckMotorWaitMs + 100);
  moving = 0;
  busy = 0;
  chip->readHook = [&](uint8_t r) -> std::optional<uint8_t> {
    if (r == 0x41) return moving-- > 0 ? 0x01 : 0x00;
    if (r == 0x40) return 0x00;
    return std::nullopt;
  };
  ASSERT_TRUE(fresh.WaitMotorStop());
  chip->readHook = [](uint8_t r) -> std::optional<uint8_t> {
    if (r == 0x41) return 0x01;
    return std::nullopt;
  };
  t0 = NowMs();
  EXPECT_FALSE(fresh.WaitMotorStop(3000));
  EXPECT_GE(NowMs() - t0, 3000u);
  chip->failReads = {0x41};
  EXPECT_FALSE(sc.WaitMotorStop());
}

namespace {
// A controller with its raw ring and a line ring of `lines` lines of `bytes`.
struct Ring {
  ScanCtrl sc;
  BYTE** lines = nullptr;
  BYTE* block = nullptr;
  void Make(int count, DWORD bytes) {
    sc.Initiate();
    lines = static_cast<BYTE**>(GlobalAllocPtr(0, sizeof(BYTE*) * count));
    block = static_cast<BYTE*>(GlobalAllocPtr(0, bytes * count));
    std::memset(block, 0, bytes * count);
    for (int i = 0; i < count; ++i) lines[i] = block + i * bytes;
    sc.SetLineRing(count, lines, block, bytes);
  }
};
void Feed(WireChip& chip, int from, int n) {
  for (int i = 0; i < n; ++i) chip.inData.push_back(static_cast<uint8_t>(from + i));
}
}  // namespace

TEST_F(MorxWire, RawRingTakesWholePiecesOnly) {
  Ring r;
  r.sc.Initiate();
  BYTE out[20];
  std::memset(out, 0x55, sizeof out);
  ASSERT_TRUE(r.sc.GetRawImage(out, 20));  // nothing yet and nothing to fetch: zeros
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[19], 0);
  Feed(*chip, 1, 10);
  ASSERT_TRUE(r.sc.FetchRawImage(10, 0));
  std::memset(out, 0x55, sizeof out);
  EXPECT_FALSE(r.sc.GetRawImage(out, 20));
  EXPECT_EQ(out[0], 0x55);
  EXPECT_EQ(r.sc.BytesAvailable(), 10);
  ASSERT_TRUE(r.sc.GetRawImage(out, 4));
  EXPECT_EQ(out[3], 4);
  EXPECT_EQ(r.sc.BytesAvailable(), 6);
  Feed(*chip, 0x10, 4);
  ASSERT_TRUE(r.sc.FetchRawImage(4, 1));  // byte pairs swapped
  ASSERT_TRUE(r.sc.GetRawImage(out, 4));
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x11, 0x10, 0x13, 0x12}));
  // Never more than the ring holds, and a failed read leaves nothing to take.
  EXPECT_FALSE(r.sc.FetchRawImage(ScanCtrl::kRawRingBytes + 1, 0));
  EXPECT_EQ(r.sc.BytesAvailable(), 0);
  chip->failBulkIn = true;
  EXPECT_FALSE(r.sc.FetchRawImage(100, 0));
  EXPECT_EQ(r.sc.BytesAvailable(), 0);
}

// Ring of 5 lines of two RGB pixels, D = 2: at current line 4 red comes from
// line 4, green from line 1, blue from line 3; the refill replaces line 4.
TEST_F(MorxWire, ColourRowsFromTheLineRing) {
  for (DWORD bgr : {0u, 1u}) {
    Ring r;
    r.Make(5, 6);
    r.sc.SetColorLineDistance(2);
    r.sc.SetBGRLineSequence(bgr);
    Feed(*chip, 0, 30);  // initial lines: line i byte j = 6i + j
    ASSERT_TRUE(r.sc.CreateBufferHandler(6, 10));
    EXPECT_EQ(r.sc.BytesToFetch(), 6 * 15);
    Feed(*chip, 100, 60);  // raw lines: line k byte j = 100 + 6k + j
    ASSERT_TRUE(r.sc.FetchRawImage(60, 0));
    BYTE out[6];
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.sc.GetImageData(out, 6));
    ASSERT_EQ(r.sc.CurrentLine(), 4);
    ASSERT_TRUE(r.sc.GetImageData(out, 6));
    const uint8_t red[2] = {24, 27}, green[2] = {107, 110}, blue[2] = {120, 123};
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(out[3 * p + 0], bgr ? blue[p] - 2 : red[p]) << "pixel " << p << " bgr " << bgr;
      EXPECT_EQ(out[3 * p + 1], green[p]);
      EXPECT_EQ(out[3 * p + 2], bgr ? red[p] + 2 : blue[p]);
    }
    EXPECT_EQ(r.sc.CurrentLine(), 0);
    EXPECT_EQ(r.lines[4][0], 124);  // raw line 4
  }
}

// A raw line that did not arrive fails the output line and leaves the ring
// as it was: no later line is built from old ring lines. A ring that could
// not be filled fails the start.
TEST_F(MorxWire, LinesFailWithoutTheirRawLine) {
  Ring r;
  r.Make(5, 6);
  r.sc.SetColorLineDistance(2);
  chip->failBulkIn = true;
  EXPECT_FALSE(r.sc.CreateBufferHandler(6, 10));
  EXPECT_FALSE(r.sc.ScanRunning());
  chip->failBulkIn = false;
  Feed(*chip, 0, 30);
  ASSERT_TRUE(r.sc.CreateBufferHandler(6, 10));
  Feed(*chip, 100, 12);
  ASSERT_TRUE(r.sc.FetchRawImage(12, 0));
  BYTE out[6];
  ASSERT_TRUE(r.sc.GetImageData(out, 6));
  ASSERT_TRUE(r.sc.GetImageData(out, 6));
  // The fetch brought two lines; a third has nothing behind it.
  EXPECT_FALSE(r.sc.GetImageData(out, 6));
  EXPECT_FALSE(r.sc.GetStgImageData(out, 6));
  EXPECT_EQ(r.sc.CurrentLine(), 2);
  chip->failBulkIn = true;
  EXPECT_FALSE(r.sc.FetchRawImage(12, 0));
  EXPECT_FALSE(r.sc.GetImageData(out, 6));
  EXPECT_EQ(r.sc.CurrentLine(), 2);
}

TEST_F(MorxWire, NoColourDistanceReturnsRawLinesUnchanged) {
  Ring r;
  r.Make(5, 6);
  Feed(*chip, 0, 30);
  r.sc.CreateBufferHandler(6, 2);
  Feed(*chip, 50, 12);
  r.sc.FetchRawImage(12, 0);
  BYTE out[6];
  ASSERT_TRUE(r.sc.GetImageData(out, 6));
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{50, 51, 52, 53, 54, 55}));
  EXPECT_EQ(r.sc.CurrentLine(), 0);
}

TEST_F(MorxWire, SixteenBitColourRowsAndGreyRingSwap) {
  Ring r;
  r.Make(3, 12);
  r.sc.SetColorDepth(16);  // grey 16: the ring lines are swapped too
  r.sc.SetColorLineDistance(1);
  Feed(*chip, 0, 36);
  ASSERT_TRUE(r.sc.CreateBufferHandler(12, 1));
  EXPECT_EQ(r.lines[0][0], 1);
  EXPECT_EQ(r.lines[0][1], 0);
  Feed(*chip, 200, 12);
  r.sc.FetchRawImage(12, 0);
  BYTE out[12];
  ASSERT_TRUE(r.sc.GetImageData16(out, 12));
  // Sample s comes from the line of channel s mod 3, 16 bits at a time.
  EXPECT_EQ(Bytes(out, out + 12), (Bytes{1, 0, 15, 14, 29, 28, 7, 6, 21, 20, 35, 34}));
  EXPECT_EQ(r.lines[0][0], 200);  // line 0 refilled after the build
}

TEST_F(MorxWire, StaggeredPixelsTakeTheirPartnerRows) {
  struct Case {
    int first;
    bool colour;
    Bytes expect;
  } cases[] = {{0, true, {0, 1, 2, 9, 10, 11}}, {1, true, {6, 7, 8, 3, 4, 5}},
               {0, false, {0, 7, 2, 9, 4, 11}}, {1, false, {6, 1, 8, 3, 10, 5}}};
  for (const auto& c : cases) {
    Ring r;
    r.Make(4, 6);
    r.sc.SetColorDepth(c.colour ? 24 : 8);
    r.sc.SetStgCCDParam(1, 1, c.first);
    Feed(*chip, 0, 24);
    r.sc.CreateBufferHandler(6, 1);
    Feed(*chip, 100, 6);
    r.sc.FetchRawImage(6, 0);
    BYTE out[6];
    ASSERT_TRUE(r.sc.GetStgImageData(out, 6));
    EXPECT_EQ(Bytes(out, out + 6), c.expect) << c.first << " " << c.colour;
    EXPECT_EQ(r.sc.CurrentLine(), 1);
  }
}

// Staggered colour with colour rows: the channel lines p0, p1, p2 are D
// apart and each pixel pair's odd pixel comes from the line S past its
// channel line, wrapping in the ring. Ring of 5 lines of two RGB pixels,
// D = 1, S = 2; line i byte j = 6i + j.
TEST_F(MorxWire, StaggeredColourRowsTakePartnersAcrossTheRing) {
  struct Case {
    DWORD bgr;
    Bytes first, second;
  } cases[] = {
      // c = 0: channels 0, 1, 2, partners 2, 3, 4; then c = 1 with line 0 refilled (100..105).
      {0, {0, 7, 14, 15, 22, 29}, {6, 13, 20, 21, 28, 105}},
      // BGR: channel 0 reads p2 and channel 2 reads p0.
      {1, {12, 7, 2, 27, 22, 17}, {18, 13, 8, 103, 28, 23}},
  };
  for (const auto& c : cases) {
    Ring r;
    r.Make(5, 6);
    r.sc.SetColorDepth(24);
    r.sc.SetBGRLineSequence(c.bgr);
    r.sc.SetColorLineDistance(1);
    r.sc.SetStgCCDParam(1, 2, 0);
    Feed(*chip, 0, 30);
    ASSERT_TRUE(r.sc.CreateBufferHandler(6, 2));
    Feed(*chip, 100, 12);
    ASSERT_TRUE(r.sc.FetchRawImage(12, 0));
    BYTE out[6];
    ASSERT_TRUE(r.sc.GetStgImageData(out, 6));
    EXPECT_EQ(Bytes(out, out + 6), c.first) << "bgr " << c.bgr;
    ASSERT_TRUE(r.sc.GetStgImageData(out, 6));
    EXPECT_EQ(Bytes(out, out + 6), c.second) << "bgr " << c.bgr;
    EXPECT_EQ(r.sc.CurrentLine(), 2);
  }
}

// 16-bit staggered lines: the ring lines arrive most significant byte first
// and are swapped; colour moves whole pixels of three samples (6 bytes per
// pixel), grey single samples. Ring of 4 lines of 12 bytes, S = 1.
TEST_F(MorxWire, SixteenBitStaggeredColourAndGrey) {
  struct Case {
    int depth;
    Bytes expect;
  } cases[] = {{48, {1, 0, 3, 2, 5, 4, 19, 18, 21, 20, 23, 22}}, {16, {1, 0, 15, 14, 5, 4, 19, 18, 9, 8, 23, 22}}};
  for (const auto& c : cases) {
    Ring r;
    r.Make(4, 12);
    r.sc.SetColorDepth(c.depth);
    r.sc.SetStgCCDParam(1, 1, 0);
    Feed(*chip, 0, 48);
    ASSERT_TRUE(r.sc.CreateBufferHandler(12, 1));
    Feed(*chip, 100, 12);
    ASSERT_TRUE(r.sc.FetchRawImage(12, 1));
    BYTE out[12];
    ASSERT_TRUE(r.sc.GetStgImageData16(out, 12));
    EXPECT_EQ(Bytes(out, out + 12), c.expect) << c.depth;
    EXPECT_EQ(r.lines[0][0], 101);  // the refill takes the swapped raw line
  }
}

// Colour smoothing compares each channel with the same channel of the
// previous pixel, always the raw value.
TEST_F(MorxWire, StaggerSmoothingKeepsItsChannelsApart) {
  Ring r;
  r.Make(2, 9);
  r.sc.SetColorDepth(24);
  r.sc.SetStgCCDParam(1, 1, 0);
  chip->inData = {100, 50, 200, 0, 0, 0, 130, 60, 0,  // channel line: pixels 0 and 2
                  0, 0, 0, 120, 99, 255, 0, 0, 0};    // partner line: pixel 1
  ASSERT_TRUE(r.sc.CreateBufferHandler(9, 1));
  Feed(*chip, 0, 9);
  r.sc.FetchRawImage(9, 0);
  BYTE out[9];
  ASSERT_TRUE(r.sc.GetStgImageDataA(out, 9));
  // Pixel 1: 120 after 100 → 110, 99 after 50 → 74, 255 after 200 stays.
  // Pixel 2: 130 after a raw 120 → 125, 60 after a raw 99 → 79, 0 after 255 stays.
  EXPECT_EQ(Bytes(out, out + 9), (Bytes{100, 50, 200, 110, 74, 255, 125, 79, 0}));
}

TEST_F(MorxWire, StaggerSmoothingAveragesCloseNeighbours) {
  Ring r;
  r.Make(2, 5);
  r.sc.SetColorDepth(8);
  r.sc.SetStgCCDParam(1, 1, 0);
  // Even pixels from line 0, odd pixels from its partner line 1.
  chip->inData = {100, 0, 100, 0, 200, 0, 149, 0, 150, 0};
  r.sc.CreateBufferHandler(5, 1);
  chip->inData.assign(5, 0);
  r.sc.FetchRawImage(5, 0);
  BYTE out[5];
  ASSERT_TRUE(r.sc.GetStgImageDataA(out, 5));
  // 149 after a raw 100 gives 124; 100 after a raw 149 gives 124; 150 after
  // 100 stays; 200 after a raw 150 is 50 apart and stays.
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{100, 124, 124, 150, 200}));
}

// After a stop the ring is gone; so are its size and the distances that
// index it, and a line build never reaches into freed lines.
TEST_F(MorxWire, StopClearsTheRingAndItsDistances) {
  Ring r;
  r.Make(5, 6);
  r.sc.SetColorLineDistance(2);
  r.sc.SetStaggerDistance(4);
  Feed(*chip, 0, 30);
  r.sc.CreateBufferHandler(6, 5);
  EXPECT_TRUE(r.sc.ScanRunning());
  chip->Clear();
  ASSERT_TRUE(r.sc.StopScan());
  EXPECT_EQ(chip->WritesTo(0x01).size(), 1u);
  EXPECT_EQ(r.sc.LineRingSize(), 0);
  EXPECT_EQ(r.sc.ColorLineDistance(), 0);
  EXPECT_EQ(r.sc.StaggerDistance(), 0);
  EXPECT_FALSE(r.sc.ScanRunning());
  BYTE out[6];
  r.sc.SetColorLineDistance(2);  // a distance without a ring
  EXPECT_FALSE(r.sc.GetImageData(out, 6));
  EXPECT_FALSE(r.sc.GetStgImageData(out, 6));
  EXPECT_FALSE(r.sc.GetStgImageData16(out, 6));
}

TEST_F(MorxWire, LinesLongerThanTheRingAreRefused) {
  Ring r;
  r.Make(3, 6);
  r.sc.SetColorLineDistance(1);
  EXPECT_FALSE(r.sc.CreateBufferHandler(12, 5));
  Feed(*chip, 0, 18);
  ASSERT_TRUE(r.sc.CreateBufferHandler(6, 5));
  Feed(*chip, 0, 12);
  r.sc.FetchRawImage(12, 0);
  BYTE out[12];
  EXPECT_FALSE(r.sc.GetImageData(out, 12));
  EXPECT_FALSE(r.sc.GetStgImageDataA(out, 12));
  EXPECT_EQ(r.sc.CurrentLine(), 0);
}

// Deadlines live on the 32-bit millisecond tick, which wraps: a wait that
// starts just before the wrap still lasts its full time.
TEST_F(MorxWire, DeadlinesSurviveTheTickWrap) {
  ScanCtrl sc;
  chip->readHook = [](uint8_t r) -> std::optional<uint8_t> {
    if (r == 0x41) return 0x01;
    return std::nullopt;
  };
  chip->usbReadHook = [](uint8_t r) -> std::optional<uint8_t> {
    if (r == 0x18) return 0x08;
    return std::nullopt;
  };
  const uint64_t wrapMs = 1ull << 32;
  zk::clock::setStartMicros((wrapMs - 1500) * 1000);
  ASSERT_GT(GetTickCount(), 0xFFFFF000u);
  uint64_t t0 = NowMs();
  EXPECT_FALSE(sc.WaitMotorStop(3000));
  EXPECT_GE(NowMs() - t0, 3000u);
  EXPECT_LT(NowMs() - t0, 3100u);
  EXPECT_LT(GetTickCount(), 0x1000u);  // the tick wrapped during the wait
  zk::clock::setStartMicros((wrapMs - 500) * 1000);
  t0 = NowMs();
  const BYTE data[2] = {1, 2};
  EXPECT_FALSE(sc.WriteBuffer(0x100, data, 2));
  EXPECT_GE(NowMs() - t0, UsbScan::kDmaWaitMs);
  EXPECT_LT(NowMs() - t0, UsbScan::kDmaWaitMs + 100);
}

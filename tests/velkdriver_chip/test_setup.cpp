// The scan register set-up on the worked examples, against the built-in
// Sony USB 2.0 profile (native 2400 .. 100 dpi in every group).
#include <cstring>

#include "ChipFixture.h"

using namespace velkdriver;
using velktest::ChipFixture;

namespace {

// The chip is opened and loaded with the profile before a test runs. Tests build a request, pass
// it to CdRegSetParameters, which writes the sizes it settled on back into the request and the
// chip object, and where registers matter hand the same request on to CdRegConfigInfo. That order
// has to be kept, since the second call works on what the first has prepared.
class VelkSetup : public ChipFixture {
 protected:
  void SetUp() override {
    ChipFixture::SetUp();
    ASSERT_EQ(open(), 0u);
    ASSERT_EQ(chip->CdGetInitializeDataFromINI(&names.file), 0u);
    image = zeroImage();
  }
  _SCAN_IMAGE_INFO request(u8 mode, u16 dpi, u32 left, u32 width, u32 lines = 10) {
    _SCAN_IMAGE_INFO info{};
    info.colorMode = mode;
    info.bitDepth = 8;
    info.channel = 1;
    info.xDpi = info.yDpi = dpi;
    info.left = left;
    info.top = 30;
    info.width = width;
    info.lines = lines;
    return info;
  }
  // Member initialisers run at construction, so the names and the platform are ready before SetUp
  // uses them.
  velktest::ProfileNames names{"s_RtIniFile.ini"};
  std::unique_ptr<_RTS8822REGISTER> image;
  _SCAN_PLATFORM_INFO platform = flatbed();
  static _SCAN_PLATFORM_INFO flatbed() {
    _SCAN_PLATFORM_INFO p{};
    p.arrange = 1;
    p.source = 1;
    return p;
  }
};

TEST_F(VelkSetup, LineSizesFollowTheModeDepthAndPadding) {
  struct Case {
    const char* what;
    u8 mode;
    u8 depth;
    u32 width;
    u32 nativeLineBytes, lineBytes, paddedWidth;
  } cases[] = {
      {"colour 300 dpi, 1,001 px pads to 1,004", 0, 8, 1001, 3012, 3003, 1004},
      {"colour 16-bit", 0, 16, 1001, 6024, 6006, 1004},
      {"grey, one channel", 1, 8, 1001, 1004, 1001, 1004},
      {"grey 16-bit", 1, 16, 1001, 2008, 2002, 1004},
      {"line art pads to 32 pixels", 2, 8, 100, 16, 13, 128},
  };
  for (const Case& c : cases) {
    // Native sizes use the padded width and output sizes the requested one. In colour, 1001 pixels
    // give 1004 x 3 = 3012 and 1001 x 3 = 3003 bytes; in line art, 100 pixels give 128 / 8 = 16
    // and, rounded up, 13.
    auto info = request(c.mode, 300, 10, c.width);
    info.bitDepth = c.depth;
    ASSERT_EQ(chip->CdRegSetParameters(image.get(), &info, &platform), 0u) << c.what;
    EXPECT_EQ(chip->scaleMode, 0) << c.what;
    EXPECT_EQ(chip->nativeLineBytes, c.nativeLineBytes) << c.what;
    EXPECT_EQ(chip->lineBytes, c.lineBytes) << c.what;
    // The request comes back changed: its width is now the padded one, so a caller that needs the
    // original has to keep it.
    EXPECT_EQ(info.width, c.paddedWidth) << c.what;
    EXPECT_EQ(info.lineBytes, c.lineBytes) << c.what;
    EXPECT_EQ(chip->scanTotalBytes, u64(c.nativeLineBytes) * 10) << c.what;
    EXPECT_EQ(info.sensorDpi, 2400) << c.what;
    EXPECT_EQ(info.sensorPixels, 20400u) << c.what;
    // The low five bits hold the sensor step, 2400 / 300 = 8.
    EXPECT_EQ(image->at(0xE8C0) & 0x1F, 8) << c.what;
  }
}

TEST_F(VelkSetup, AResolutionBetweenNativeOnesScalesDownFromTheNextHigher) {
  auto info = request(0, 150, 30, 300, 60);
  ASSERT_EQ(chip->CdRegSetParameters(image.get(), &info, &platform), 0u);
  EXPECT_EQ(chip->scaleMode, 1);
  EXPECT_EQ(info.xDpi, 200);
  EXPECT_EQ(chip->nativeLeft, 30u * 200 / 150);
  EXPECT_EQ(chip->nativeTop, 30u * 200 / 150);
  EXPECT_EQ(chip->nativeWidth, 400u);
  // The window grows by 200 / 150, so left and top go from 30 to 40 and the width from 300 to 400.
  // The 60 lines become 80, and two more are read on top of that.
  EXPECT_EQ(chip->nativeLines, 60u * 200 / 150 + 2);
  EXPECT_EQ(chip->outLineBytes, 900u);
  EXPECT_EQ(chip->pixelFormat, 1);
  EXPECT_EQ(info.lineBytes, 900u);
  // Above every native resolution: scaled up from the highest.
  auto high = request(0, 4800, 30, 300);
  ASSERT_EQ(chip->CdRegSetParameters(image.get(), &high, &platform), 0u);
  EXPECT_EQ(chip->scaleMode, 2);
  EXPECT_EQ(high.xDpi, 2400);
}

TEST_F(VelkSetup, TheWindowStartsOnAnOddPixelAndALeftOfZeroCountsAsOne) {
  struct Case {
    u32 left;
    u32 start;
  } cases[] = {{0, 9}, {1, 9}, {2, 17}, {10, 81}};  // k = 8 at 300 dpi
  for (const Case& c : cases) {
    auto info = request(0, 300, c.left, 64);
    ASSERT_EQ(chip->CdRegSetParameters(image.get(), &info, &platform), 0u);
    ASSERT_EQ(chip->CdRegConfigInfo(image.get(), &info, &platform, nullptr), 0u);
    const u32 start = image->at(0xE8B0) | image->at(0xE8B1) << 8;
    const u32 end = image->at(0xE8B2) | image->at(0xE8B3) << 8;
    // The start is left x 8 + 1, with left raised to at least 1: 2 gives 17 and 10 gives 81. The
    // end lies 64 x 8 = 512 further on, so 529 for a left of 2.
    EXPECT_EQ(start, c.start) << c.left;
    EXPECT_EQ(end, 64u * 8 + c.start) << c.left;
    EXPECT_GE(info.left, 1u);
  }
}

TEST_F(VelkSetup, AFullSpeedLinkMultipliesTheLinePeriod) {
  for (u8 usb2 : {u8(1), u8(0)}) {
    chip->usb2 = usb2;
    auto info = request(0, 300, 10, 64);
    ASSERT_EQ(chip->CdRegSetParameters(image.get(), &info, &platform), 0u);
    ASSERT_EQ(chip->CdRegConfigInfo(image.get(), &info, &platform, nullptr), 0u);
    const u8 slot = chip->GetResolutionIndex(0, 300);
    const _SCAN_MODE& m = chip->scanModes[slot];
    // The period is stored as one less than its count, so 1 is added before multiplying and taken
    // off again. A CTPC of 2999 with a factor of 2 would give 5999.
    const u32 T = (m.CTPC + 1) * (usb2 ? 1 : m.MultiExposureForFullSpeed) - 1;
    // The motor set-up then grows the period by its remainder.
    const u32 div = chip->reqYDpi ? u32(image->at(0xE8E0)) + 1 : 1;
    const u32 L = image->at(0xE830) | image->at(0xE831) << 8 | image->at(0xE832) << 16;
    // For T = 5999 and a divisor of 7 the remainder of 6000 is 1, so the register would hold 6000.
    EXPECT_EQ(L, T + (T + 1) % div) << int(usb2);
  }
}

TEST_F(VelkSetup, ChipLineDelaysFollowTheRowDistanceAndStagger) {
  platform.staggerOn = 1;
  platform.staggerDistance = 4;
  auto info = request(0, 600, 10, 64);
  ASSERT_EQ(chip->CdRegSetParameters(image.get(), &info, &platform), 0u);
  ASSERT_EQ(chip->CdRegConfigInfo(image.get(), &info, &platform, nullptr), 0u);
  // d = 12 x 600 / 2400 = 3, s = 4 x 600 / 2400 = 1.
  const u8 want[5] = {1, 3, 4, 6, 7};
  // The five delays are s, d, d + s, 2d and 2d + s. Only the low six bits of each register are
  // compared.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(image->at(u16(0xE949 + i)) & 0x3F, want[i]) << i;
  EXPECT_EQ(image->at(0xE812) >> 6, 3);  // three channels
}

}  // namespace

// The check and conversion of scan requests into a plan.
#include <gtest/gtest.h>

#include "ScanSetup.h"

namespace {

using namespace morx;

// Checks how PlanScan turns a SCANNER_PARAMETERS request into a ScanPlan or refuses it with a
// non-zero code. Request builds the basic windows, small edits vary them, and two tables run them:
// one compares the sizes in the plan, the other only the returned code. Single tests compare the
// two coordinate systems, the questions put to the accessories and the handling of the grey
// channel. Probe replaces the hardware: it answers from two flags and counts questions by index,
// so an index must stay within 0 to 2.
struct Probe : AccessoryProbe {
  bool xpa = true, adf = true;
  int asked[3] = {};
  bool Present(BYTE which) override {
    ++asked[which];
    return which == 1 ? xpa : adf;
  }
};

// Without Q_PIXEL_COORDINATES the window is in 1/300 inch whatever the resolution: a width of 101
// at 600 dpi becomes 202 pixels. Fields not set here stay zero, which means a window at the top
// left corner, no options and no accessory.
SCANNER_PARAMETERS Request(DWORD mode, BYTE bits, WORD dpi, INT width, INT length) {
  SCANNER_PARAMETERS p{};
  p.dwScanMode = mode;
  p.byBitsPerChannel = bits;
  p.wXResolution = dpi;
  p.wYResolution = dpi;
  p.PixelWidth = width;
  p.PixelLength = length;
  // Grey requests have their channel checked, so the default must be a valid one for a test that
  // only changes the mode.
  p.wGreyChannel = Q_GREY_GREEN;
  return p;
}

// The two byte counts differ for line art: bytesPerLine packs eight pixels into a byte, while
// rawLineBytes still counts one byte per pixel, as in 125 against 1000.
struct Accepted {
  const char* name;
  SCANNER_PARAMETERS p;
  WORD width, length;
  DWORD bytesPerLine, rawLineBytes;
  BYTE lineArt, wide, softGamma;
};

// GoogleTest finds this overload through the namespace of the type and prints the case name in
// place of the raw bytes of the struct.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class MorxModScanSetupAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(MorxModScanSetupAccepted, Sizes) {
  const Accepted& c = GetParam();
  Probe probe;
  ScanPlan plan;
  ASSERT_EQ(PlanScan(c.p, ScanSetupContext{}, probe, &plan), 0u);
  EXPECT_EQ(plan.width, c.width);
  EXPECT_EQ(plan.length, c.length);
  EXPECT_EQ(plan.bytesPerLine, c.bytesPerLine);
  EXPECT_EQ(plan.rawLineBytes, c.rawLineBytes);
  EXPECT_EQ(plan.lineArt, c.lineArt);
  EXPECT_EQ(plan.wide, c.wide);
  EXPECT_EQ(plan.softGamma, c.softGamma);
}

// 300 units are one inch, so 75 dpi gives 75 pixels each way; the width is then cut to 74 and the
// length stays 75.
SCANNER_PARAMETERS Preview() {
  SCANNER_PARAMETERS p = Request(Q_COLOR, 8, 75, 300, 300);
  p.dwScanOptions = Q_PREVIEW;
  return p;
}

// Here 602 is already a pixel count and must not be scaled by 600 / 300 again; the left edge of
// 600 pixels is one inch.
SCANNER_PARAMETERS PixelWindow() {
  SCANNER_PARAMETERS p = Request(Q_GREYSCALE, 8, 600, 602, 100);
  p.dwScanOptions = Q_PIXEL_COORDINATES;
  p.PixelLeft = 600;
  return p;
}

// An odd colour width loses its last pixel while an odd length is kept: 2551 x 3519 gives 2550 x
// 3519, with 2550 * 3 = 7650 bytes a line. Sixteen-bit colour takes two bytes a sample, so 100
// pixels need 100 * 3 * 2 = 600. The flag softGamma is expected for the 16-bit row and for the
// preview, although the preview has 8 bits.
const Accepted kAccepted[] = {
    {"LineArt1001", Request(Q_BW, 1, 300, 1001, 300), 1000, 300, 125, 1000, 1, 0, 0},
    {"Colour16Width100", Request(Q_COLOR, 16, 300, 100, 10), 100, 10, 600, 600, 0, 1, 1},
    {"Grey8OddWidth", Request(Q_GREYSCALE, 8, 600, 101, 50), 202, 100, 202, 202, 0, 0, 0},
    {"ColourFullGlass", Request(Q_COLOR, 8, 300, 2551, 3519), 2550, 3519, 7650, 7650, 0, 0, 0},
    {"PreviewIsSoftGamma", Preview(), 74, 75, 222, 222, 0, 0, 1},
    {"PixelCoordinates", PixelWindow(), 602, 100, 602, 602, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Requests, MorxModScanSetupAccepted, ::testing::ValuesIn(kAccepted),
                         [](const auto& info) { return std::string(info.param.name); });

// Both requests describe the same area at 600 dpi, once in 1/300 inch and once in pixels, so each
// edge and size must agree.
TEST(MorxModScanSetup, PixelCoordinatesGiveTheUnitsOfTheInchBranch) {
  Probe probe;
  ScanPlan inch, pixels;
  SCANNER_PARAMETERS a = Request(Q_COLOR, 8, 600, 600, 300);
  a.PixelLeft = 300;
  a.PixelTop = 150;
  SCANNER_PARAMETERS b = Request(Q_COLOR, 8, 600, 1200, 600);
  b.dwScanOptions = Q_PIXEL_COORDINATES;
  b.PixelLeft = 600;
  b.PixelTop = 300;
  ASSERT_EQ(PlanScan(a, {}, probe, &inch), 0u);
  ASSERT_EQ(PlanScan(b, {}, probe, &pixels), 0u);
  // Plan offsets count 2400 to the inch at any of these inputs: 300 * 8 and 600 * 4 both give
  // 2400, and 150 * 8 and 300 * 4 both give 1200.
  EXPECT_EQ(inch.left, 2400);
  EXPECT_EQ(inch.top, 1200);
  EXPECT_EQ(pixels.left, inch.left);
  EXPECT_EQ(pixels.top, inch.top);
  EXPECT_EQ(pixels.width, inch.width);
  EXPECT_EQ(pixels.length, inch.length);
  EXPECT_EQ(pixels.right, inch.right);
  EXPECT_EQ(pixels.bottom, inch.bottom);
}

struct Refused {
  const char* name;
  SCANNER_PARAMETERS p;
  DWORD result;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

// The request is taken by value, so an edit never reaches kBase. A lambda passed here must capture
// nothing, or it would not convert to the function pointer.
SCANNER_PARAMETERS With(SCANNER_PARAMETERS p, void (*edit)(SCANNER_PARAMETERS&)) {
  edit(p);
  return p;
}

// This must stay above kRefused, whose rows copy it during start-up; objects in one source file
// are initialised in the order they are written.
const SCANNER_PARAMETERS kBase = Request(Q_COLOR, 8, 300, 300, 300);

// Each row departs from an accepted request. A width of 1 is refused because it is cut to 0, and
// 2552 is refused where 2551 still fits after the cut. The wrapping rows need the range check
// before a value is narrowed: a left edge of 8193 * 8 = 65544 would become 8 in 16 bits, and
// 0x40000000 * 8 would become 0 in 32 bits, both looking like valid offsets.
const Refused kRefused[] = {
    {"UnknownMode", With(kBase, [](SCANNER_PARAMETERS& p) { p.dwScanMode = 8; }), 2},
    {"PreviewInGrey",
     With(kBase, [](SCANNER_PARAMETERS& p) { p.dwScanMode = Q_GREYSCALE; p.dwScanOptions = Q_PREVIEW; }), 2},
    {"GreyChannel8InGrey",
     With(kBase, [](SCANNER_PARAMETERS& p) { p.dwScanMode = Q_GREYSCALE; p.wGreyChannel = 8; }), 2},
    {"FourBits", With(kBase, [](SCANNER_PARAMETERS& p) { p.byBitsPerChannel = 4; }), 2},
    {"LineArtEightBits", With(kBase, [](SCANNER_PARAMETERS& p) { p.dwScanMode = Q_BW; }), 2},
    {"GreyOneBit",
     With(kBase, [](SCANNER_PARAMETERS& p) { p.dwScanMode = Q_GREYSCALE; p.byBitsPerChannel = 1; }), 2},
    {"ResolutionNotInTheList", With(kBase, [](SCANNER_PARAMETERS& p) { p.wXResolution = 301; }), 2},
    {"ResolutionMaskedOut", With(kBase, [](SCANNER_PARAMETERS& p) { p.wYResolution = 4800; }), 2},
    {"ZeroWidth", With(kBase, [](SCANNER_PARAMETERS& p) { p.PixelWidth = 1; }), 2},
    {"ZeroLength", With(kBase, [](SCANNER_PARAMETERS& p) { p.PixelLength = 0; }), 2},
    {"NegativeLeft", With(kBase, [](SCANNER_PARAMETERS& p) { p.PixelLeft = -1; }), 2},
    {"NegativeWidth", With(kBase, [](SCANNER_PARAMETERS& p) { p.PixelWidth = -300; }), 2},
    {"PastTheGlassRight", With(kBase, [](SCANNER_PARAMETERS& p) { p.PixelWidth = 2552; }), 2},
    {"PastTheGlassBottom", With(kBase, [](SCANNER_PARAMETERS& p) { p.PixelTop = 3300; }), 2},
    // 8,200 / 300 inch at 2,400 dpi is 65,600 lines: 64 once cut to 16 bits.
    {"LengthWrapsSixteenBits",
     With(kBase, [](SCANNER_PARAMETERS& p) { p.wXResolution = p.wYResolution = 2400; p.PixelLength = 8200; }), 2},
    {"WidthWrapsSixteenBits",
     With(kBase, [](SCANNER_PARAMETERS& p) { p.wXResolution = 2400; p.PixelWidth = 8200; }), 2},
    {"LeftWrapsSixteenBits", With(kBase, [](SCANNER_PARAMETERS& p) { p.PixelLeft = 8193; }), 2},
    {"HugeTop", With(kBase, [](SCANNER_PARAMETERS& p) { p.PixelTop = 0x40000000; }), 2},
    {"PixelWidthWraps",
     With(kBase, [](SCANNER_PARAMETERS& p) { p.dwScanOptions = Q_PIXEL_COORDINATES; p.PixelWidth = 65536 + 64; }), 2},
    {"PastTheAdapter",
     With(kBase, [](SCANNER_PARAMETERS& p) { p.wScanMethod = Q_SCAN_METHOD_XPA_POSITIVE; p.PixelWidth = 449; }), 2},
};

class MorxModScanSetupRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(MorxModScanSetupRefused, Answer) {
  const Refused& c = GetParam();
  Probe probe;
  ScanPlan plan;
  EXPECT_EQ(PlanScan(c.p, ScanSetupContext{}, probe, &plan), c.result);
}

INSTANTIATE_TEST_SUITE_P(Requests, MorxModScanSetupRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing accessory has its own code, 3, apart from the 2 for bad parameters. The base request
// uses neither accessory, so it must pass with both absent and without a question.
TEST(MorxModScanSetup, AccessoriesAreAskedOnlyWhenUsed) {
  Probe probe;
  probe.xpa = probe.adf = false;
  ScanPlan plan;
  EXPECT_EQ(PlanScan(kBase, {}, probe, &plan), 0u);
  EXPECT_EQ(probe.asked[1] + probe.asked[2], 0);

  for (WORD method : {Q_SCAN_METHOD_XPA_POSITIVE, Q_SCAN_METHOD_XPA_NEGATIVE, Q_SCAN_METHOD_ADF}) {
    SCANNER_PARAMETERS p = kBase;
    p.wScanMethod = method;
    EXPECT_EQ(PlanScan(p, {}, probe, &plan), 3u) << method;
  }
  // The positive and negative methods both ask for accessory 1, hence two questions there and one
  // for the feeder.
  EXPECT_EQ(probe.asked[1], 2);
  EXPECT_EQ(probe.asked[2], 1);

  probe.xpa = probe.adf = true;
  SCANNER_PARAMETERS p = kBase;
  p.wScanMethod = Q_SCAN_METHOD_XPA_NEGATIVE;
  ASSERT_EQ(PlanScan(p, {}, probe, &plan), 0u);
  EXPECT_EQ(plan.xpa, 1);
  EXPECT_EQ(plan.negative, 1u);
  // The same plan object is used again, so PlanScan has to clear the xpa flag left by the call
  // before.
  p.wScanMethod = Q_SCAN_METHOD_ADF;
  ASSERT_EQ(PlanScan(p, {}, probe, &plan), 0u);
  EXPECT_EQ(plan.adf, 1);
  EXPECT_EQ(plan.xpa, 0);
}

// Channel 8 is refused in a grey request, but a colour request ignores it and takes the channel
// from the context.
TEST(MorxModScanSetup, GreyChannelOfAColourRequestKeepsThePreviousOne) {
  Probe probe;
  ScanPlan plan;
  SCANNER_PARAMETERS p = kBase;
  p.wGreyChannel = 8;
  ScanSetupContext ctx;
  ctx.greyChannel = 2;
  ASSERT_EQ(PlanScan(p, ctx, probe, &plan), 0u);
  EXPECT_EQ(plan.greyChannel, 2u);
  p.dwScanMode = Q_GREYSCALE;
  // Red and green must give 0 and 1 although the context still holds 2, which shows that a grey
  // request uses its own channel.
  for (auto [channel, index] : {std::pair{Q_GREY_RED, 0u}, {Q_GREY_GREEN, 1u}, {Q_GREY_BLUE, 2u}}) {
    p.wGreyChannel = channel;
    ASSERT_EQ(PlanScan(p, ctx, probe, &plan), 0u);
    EXPECT_EQ(plan.greyChannel, index);
    EXPECT_EQ(plan.mono, 1u);
  }
}

}  // namespace

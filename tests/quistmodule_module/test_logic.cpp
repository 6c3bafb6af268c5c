// The interface object's tables that need no scanner: the device-error
// table, the buffer arithmetic, the window terms and their refusals, the
// stored feeder options, the lamp-timer byte, the NVRAM-wrapper forms, the
// panel ids and the host's raw NVRAM window.
#include <gtest/gtest.h>

#include "KelvoLogic.h"

namespace quistmodule {
namespace {

// Rows cover statuses 0 to 30 without a gap, so a changed entry shows up by its own number. The
// mapping is many-to-one: 2, 10, 11 and 22 all give 8, so an error cannot be turned back into a
// status. 0xFFFFFFFF stands for a status outside that run and gives 9, which 17 and 30 also give.
TEST(QuistModuleMapError, EveryDriverStatusMapsToItsDeviceError) {
  const struct { DWORD status, error; } rows[] = {
      {0, 0},    {1, 3},    {2, 8},    {3, 11},   {4, 2},    {5, 12},   {6, 7},    {7, 6},
      {8, 11},   {9, 11},   {10, 8},   {11, 8},   {12, 12},  {13, 100}, {14, 101}, {15, 16},
      {16, 6},   {17, 9},   {18, 12},  {19, 103}, {20, 12},  {21, 2},   {22, 8},   {23, 7},
      {24, 104}, {25, 17},  {26, 107}, {27, 121}, {28, 120}, {29, 108}, {30, 9},   {0xFFFFFFFF, 9},
  };
  for (const auto& r : rows) EXPECT_EQ(MapError(r.status), r.error) << "status " << r.status;
}

// One dpi serves both axes and the origin stays at zero from the value initialisation; tests
// needing other values overwrite them afterwards. Width and length are in 1/300 inch unless
// options carries Q_PIXEL_COORDINATES.
SCANNER_PARAMETERS Params(DWORD mode, BYTE bits, WORD dpi, INT width, INT length, DWORD options = 0,
                          WORD method = Q_SCAN_METHOD_FLATBED) {
  SCANNER_PARAMETERS p{};
  p.PixelWidth = width;
  p.PixelLength = length;
  p.dwScanMode = mode;
  p.dwScanOptions = options;
  p.byBitsPerChannel = bits;
  p.wXResolution = dpi;
  p.wYResolution = dpi;
  p.wScanMethod = method;
  return p;
}

// Pixels are size * dpi / 300, rounded down: 301 at 150 dpi gives 150. Bytes per line then
// multiply by channels and bytes per channel, so 300 pixels of 16-bit colour take 1800. Line art
// drops to a multiple of eight pixels, 2549 becoming 2544, or 318 bytes. A depth the mode does not
// support, or two modes at once, is refused.
TEST(QuistModuleCalcBufferInfo, ModesDepthsAndRoundingGiveTheTableValues) {
  const struct {
    SCANNER_PARAMETERS p;
    int accepted;
    DWORD width, height, bytes;
  } rows[] = {
      {Params(Q_BW, 1, 300, 2549, 300), 1, 2544, 300, 318},
      {Params(Q_COLOR, 16, 300, 300, 300), 1, 300, 300, 1800},
      {Params(Q_COLOR, 8, 600, 300, 150), 1, 600, 300, 1800},
      {Params(Q_GREYSCALE, 16, 100, 300, 30), 1, 100, 10, 200},
      {Params(Q_GREYSCALE, 8, 150, 301, 300), 1, 150, 150, 150},
      // Line art in pixel coordinates is rounded to whole bytes too.
      {Params(Q_BW, 1, 300, 1001, 50, Q_PIXEL_COORDINATES), 1, 1000, 50, 125},
      {Params(Q_COLOR, 8, 300, 7, 9, Q_PIXEL_COORDINATES), 1, 7, 9, 21},
      {Params(Q_BW, 8, 300, 300, 300), 0, 0, 0, 0},
      {Params(Q_COLOR, 1, 300, 300, 300), 0, 0, 0, 0},
      {Params(Q_GREYSCALE, 12, 300, 300, 300), 0, 0, 0, 0},
      {Params(Q_COLOR | Q_GREYSCALE, 8, 300, 300, 300), 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    BUFFER_INFO info{};
    ASSERT_EQ(CalcBufferInfo(&r.p, &info), r.accepted) << "mode " << r.p.dwScanMode << " bits " << int(r.p.byBitsPerChannel);
    // The zeros in refused rows are fillers, and the output after a refusal is not checked here.
    if (!r.accepted) continue;
    EXPECT_EQ(info.dwPixelWidth, r.width);
    EXPECT_EQ(info.dwPixelHeight, r.height);
    EXPECT_EQ(info.dwBytesPerLine, r.bytes);
  }
}

// At 600 dpi, pixel positions halve to reach 1/300 inch, and 601 rounds down to 300. Bytes per
// line still come from the 600 scanned pixels at two bytes each, giving 1200, not from the
// converted width.
TEST(QuistModuleWindow, PixelCoordinatesBecomeInch300AndTheModeBitsFollowTheRecord) {
  SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 16, 600, 600, 1200, Q_PIXEL_COORDINATES | Q_PREVIEW);
  p.PixelLeft = 60;
  p.PixelTop = 601;
  p.wGreyChannel = Q_GREY_NTSC;
  WindowTerms t{};
  ASSERT_EQ(DeriveWindow(&p, Model::Quist, &t), 1);
  EXPECT_EQ(t.dwLeft, 30u);
  EXPECT_EQ(t.dwTop, 300u);
  EXPECT_EQ(t.dwWidth, 300u);
  EXPECT_EQ(t.dwHeight, 600u);
  EXPECT_EQ(t.dwBytesPerLine, 1200u);
  EXPECT_EQ(t.wScanMode, 2 + 0x10 + 0x200);
  EXPECT_EQ(t.wScanResol, 600);
  EXPECT_EQ(t.byGrayChnel, 4);
  EXPECT_EQ(t.byScanMethod, 4);

  // The low part of scanMode is 1 for colour, 2 for grey and 3 for line art; dither adds 0x80,
  // preview 0x10 and 16-bit depth 0x200. Methods 0 to 3 become 4 down to 1 and method 7 becomes 0.
  // A grey channel of 0x10 gives 0 and is not refused.
  const struct { DWORD mode, options; BYTE bits; WORD method, grey; WORD scanMode; BYTE gray, scanMethod; } rows[] = {
      {Q_COLOR, 0, 8, 0, Q_GREY_RED, 1, 1, 4},
      {Q_BW, Q_BW_DITHER, 1, 0, Q_GREY_GREEN, 3 + 0x80, 2, 4},
      // Preview counts only on the flatbed.
      {Q_COLOR, Q_PREVIEW, 8, 1, Q_GREY_BLUE, 1, 3, 3},
      {Q_COLOR, Q_PREVIEW, 8, 0, 0x10, 1 + 0x10, 0, 4},
      {Q_GREYSCALE, 0, 8, 2, 0, 2, 0, 2},
      {Q_COLOR, 0, 16, 3, 0, 1 + 0x200, 0, 1},
      {Q_COLOR, 0, 8, 7, 0, 1, 0, 0},
  };
  // The same t is reused, so the step from gray 3 to gray 0 also proves that a zero is written,
  // not left over.
  for (const auto& r : rows) {
    SCANNER_PARAMETERS q = Params(r.mode, r.bits, 300, 300, 300, r.options, r.method);
    q.wGreyChannel = r.grey;
    ASSERT_EQ(DeriveWindow(&q, Model::Ulbrin, &t), 1);
    EXPECT_EQ(t.wScanMode, r.scanMode) << "mode " << r.mode << " options " << r.options;
    EXPECT_EQ(t.byGrayChnel, r.gray);
    EXPECT_EQ(t.byScanMethod, r.scanMethod);
  }
}

TEST(QuistModuleWindow, ResolutionsAndWindowsTheEngineCannotServeAreRefused) {
  // Params gives both axes the same dpi, so Y is replaced afterwards to build the unequal case.
  auto with = [](WORD x, WORD y, INT left, INT top, INT width, INT length, WORD method) {
    SCANNER_PARAMETERS p = Params(Q_COLOR, 8, x, width, length, 0, method);
    p.wYResolution = y;
    p.PixelLeft = left;
    p.PixelTop = top;
    return p;
  };
  // Limits apply to offset plus size, in 1/300 inch: 1 + 2550 exceeds the bed's 2550. The pair of
  // 0x7FFFFFFF values would add up to -2 in signed 32-bit arithmetic and slip under a plain upper
  // bound. The feeder allows a length of 4200 on Ulbrin, while Vessum keeps its smaller 1344 by
  // 1950 even with the feeder method.
  const struct { SCANNER_PARAMETERS p; Model model; int accepted; const char* what; } rows[] = {
      {with(0, 0, 0, 0, 300, 300, 0), Model::Quist, 0, "resolution 0"},
      {with(2401, 2401, 0, 0, 30, 30, 0), Model::Quist, 0, "above 2400"},
      {with(2400, 2400, 0, 0, 30, 30, 0), Model::Quist, 1, "2400"},
      {with(300, 600, 0, 0, 300, 300, 0), Model::Quist, 0, "X differs from Y"},
      {with(300, 300, 0, 0, 2550, 3510, 0), Model::Quist, 1, "the whole bed"},
      {with(300, 300, 1, 0, 2550, 3510, 0), Model::Quist, 0, "one beyond the bed's width"},
      {with(300, 300, 0, 1, 2550, 3510, 0), Model::Quist, 0, "one beyond the bed's height"},
      {with(300, 300, 0x7FFFFFFF, 0, 0x7FFFFFFF, 30, 0), Model::Quist, 0, "a width that wraps 32 bits"},
      {with(300, 300, 0, 0, 2550, 4200, 1), Model::Ulbrin, 1, "the longest feeder page"},
      {with(300, 300, 0, 0, 2550, 3900, 1), Model::Quist, 1, "two-sided over 12.5 inches reaches the engine"},
      {with(300, 300, 0, 0, 2550, 4201, 1), Model::Ulbrin, 0, "beyond the feeder page"},
      {with(300, 300, 0, 0, 1344, 1950, 1), Model::Vessum, 1, "Vessum's whole platen"},
      {with(300, 300, 0, 0, 1345, 1950, 1), Model::Vessum, 0, "beyond Vessum's platen width"},
      {with(300, 300, 0, 0, 1344, 1951, 1), Model::Vessum, 0, "beyond Vessum's platen height"},
      {with(300, 300, 0, 0, 2550, 3510, 2), Model::Quist, 1, "the adapter keeps the engine's limit"},
  };
  for (const auto& r : rows) {
    WindowTerms t{};
    // No row uses 77 as a resolution, so it survives only if the refusal left the field alone.
    t.wScanResol = 77;
    EXPECT_EQ(DeriveWindow(&r.p, r.model, &t), r.accepted) << r.what;
    if (!r.accepted) {
      EXPECT_EQ(t.wScanResol, 77) << r.what << ": nothing is written on a refusal";
    }
  }
}

TEST(QuistModuleADFOptions, StoredSetsFollowTheOptionBits) {
  // Bit 2 takes precedence over bit 4, and 4 is supplied when neither is set, so 0 stores 4 and 1
  // stores 5. Asking for both is invalid, yet 6 still yields a stored value of 2; callers must
  // check validity separately. Bit 0x10 is accepted but not stored.
  const struct { DWORD options, stored; bool valid; } rows[] = {
      {0, 4, true}, {1, 5, true}, {2, 2, true}, {3, 3, true}, {4, 4, true}, {5, 5, true},
      {6, 2, false}, {7, 3, false}, {0x10, 4, true}, {0x11, 5, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(StoredADFOptions(r.options), r.stored) << "options " << r.options;
    EXPECT_EQ(ADFOptionsValid(r.options), r.valid) << "options " << r.options;
  }
}

TEST(QuistModuleLampTimer, MinutesBecomeTheDeviceByte) {
  // The value is divided by four, rounding down, except that 1 and 3 give 1 so a small nonzero
  // setting does not turn into 0. Only the low byte remains: 1028 / 4 is 257, sent as 1.
  const struct { WORD value; BYTE sent; } rows[] = {
      {0, 0}, {1, 1}, {3, 1}, {4, 1}, {10, 2}, {1023, 255}, {1024, 0}, {1028, 1}, {0xFFFF, 255},
  };
  for (const auto& r : rows) EXPECT_EQ(LampTimerByte(r.value), r.sent) << "value " << r.value;
}

TEST(QuistModuleNvramWrapper, EachFormStoresItsBytesAndReadsBackTheValue) {
  // Byte order depends on the variable. Four-byte values go low byte first, two-byte values high
  // byte first. The three-byte form stores the low byte, the next byte, then the high word less
  // 0x7C6: 0x07D7 becomes 0x11, and 0x07C6 becomes 0.
  const struct { DWORD variable, address, length, value; BYTE bytes[4]; } rows[] = {
      {0x1, 1024, 4, 0x01020304, {4, 3, 2, 1}},
      {0x2, 1036, 3, 0x07D70C1F, {0x1F, 0x0C, 0x11, 0}},
      {0x10, 1043, 3, 0x07C60102, {0x02, 0x01, 0x00, 0}},
      {0x4, 1039, 1, 0x1AB, {0xAB, 0, 0, 0}},
      {0x1000, 1084, 1, 0x7F, {0x7F, 0, 0, 0}},
      {0x20000, 1062, 2, 0x1234, {0x12, 0x34, 0, 0}},
      {0x100000, 1070, 2, 0xBEEF, {0xBE, 0xEF, 0, 0}},
  };
  for (const auto& r : rows) {
    const NvramVar* v = FindNvramVar(r.variable);
    ASSERT_NE(v, nullptr) << r.variable;
    EXPECT_EQ(v->dwAddress, r.address);
    EXPECT_EQ(v->dwLength, r.length);
    // Left uninitialised because only the first r.length bytes are compared; the table's remaining
    // zeros are padding.
    BYTE bytes[4];
    EncodeNvramValue(*v, r.value, bytes);
    for (DWORD i = 0; i < r.length; ++i) EXPECT_EQ(bytes[i], r.bytes[i]) << "variable " << r.variable << " byte " << i;
    // One-byte variables lose their upper bits, so 0x1AB reads back as 0xAB; longer forms must
    // round-trip exactly.
    const DWORD expected = v->dwLength == 1 ? (r.value & 0xFF) : r.value;
    EXPECT_EQ(DecodeNvramValue(*v, bytes), expected) << "variable " << r.variable;
  }
  DWORD mask = 0;
  // The unsigned shift pushes the top bit out and leaves 0, which ends the loop after all 32 bits.
  // Comparing the collected mask catches both a variable missing from kNvramValueMask and a mask
  // bit with no variable.
  for (DWORD bit = 1; bit != 0; bit <<= 1) {
    if (FindNvramVar(bit)) mask |= bit;
  }
  EXPECT_EQ(mask, kNvramValueMask);
  // Lookup needs one exact bit: 0x3 combines two known variables and still finds nothing.
  EXPECT_EQ(FindNvramVar(0x3), nullptr);
  EXPECT_EQ(FindNvramVar(0), nullptr);
}

TEST(QuistModulePanel, HostValueIdsMapToEngineVariables) {
  // Ids 1 and 2 swap, while 4 and 8 pass through. Combined, unknown and zero ids give 0.
  const struct { DWORD id; int variable; } rows[] = {{1, 2}, {2, 1}, {4, 4}, {8, 8}, {3, 0}, {16, 0}, {0, 0}};
  for (const auto& r : rows) EXPECT_EQ(PanelVariableOf(r.id), r.variable) << "id " << r.id;
}

TEST(QuistModuleRawNvram, OnlyRangesInsideTheHostWindowGetAnAddress) {
  // Offsets count from 1, so the address is 1023 + offset, and the last byte may not pass offset
  // 1024. A count of 0xFFFFFFFF from offset 1 would wrap to 0 in a 32-bit sum and must still be
  // refused. The lowest INT is written as a subtraction because 2147483648 does not fit an int
  // literal.
  const struct { INT offset; DWORD count; int64_t address; } rows[] = {
      {1, 4, 1024},  {1, 1024, 1024}, {1, 1025, -1}, {1024, 1, 2047}, {1025, 1, -1},
      {0, 1, -1},    {-1, 2, -1},     {-2147483647 - 1, 4, -1},       {1, 0xFFFFFFFF, -1},
  };
  for (const auto& r : rows) EXPECT_EQ(RawNvramAddress(r.offset, r.count), r.address) << r.offset << "+" << r.count;
}

TEST(QuistModuleModel, ModelNumbersNameTheThreeModels) {
  EXPECT_EQ(ModelOf("Quist"), Model::Quist);
  EXPECT_EQ(ModelOf("Ulbrin"), Model::Ulbrin);
  EXPECT_EQ(ModelOf("Vessum"), Model::Vessum);
  // The whole name must match, so a known name with a suffix is Unknown, as is a null pointer.
  EXPECT_EQ(ModelOf("Quistx"), Model::Unknown);
  EXPECT_EQ(ModelOf(nullptr), Model::Unknown);
}

}  // namespace
}  // namespace quistmodule

// Interface records as bytes: little-endian fields at their contract
// offsets (the sizes and offsets themselves are checked when the header
// compiles), and the feeder option bits of the edition under test.
#include <gtest/gtest.h>

#include <cstring>

#include "QuillonRecords.h"

namespace {

#if QCOMMON_EDITION_LEGACY
#define EDITION(name) CommonLegacy##name
#else
#define EDITION(name) Common##name
#endif

template <class Record>
const BYTE* Bytes(const Record& r) {
  // Views the record in place, without a copy, so the pointer is valid only as long as the record.
  return reinterpret_cast<const BYTE*>(&r);
}

// Builds the value from the highest byte down, whatever the byte order of the machine. The bytes
// B0 04 give 0x04, then 0x04B0, which is 1200. The width may be at most 4.
uint32_t ReadLE(const BYTE* p, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

TEST(EDITION(RecordLayout), ScannerParametersFieldsLandAtTheirOffsets) {
  SCANNER_PARAMETERS p;
  // Zeroing first keeps stray bytes out of the comparison.
  std::memset(&p, 0, sizeof(p));
  p.PixelTop = -2;
  p.dwScanOptions = Q_PREVIEW | Q_CONTENT_TYPE;
  p.wYResolution = 1200;
  p.dwBWThreshold = 0x12345678;
  p.wGamma = 2200;
  p.cSharpSmoothLevel = -3;
  p.byContentType = Q_CONTENT_DOCUMENT;
  p.PageHeight = 3300;
  const BYTE* b = Bytes(p);
  // Negative fields are expected as two's complement in their own width: -2 in four bytes is
  // 0xFFFFFFFE, and -3 in one byte is 0xFD.
  struct Case {
    int offset, width;
    uint32_t value;
  } cases[] = {{4, 4, 0xFFFFFFFEu}, {20, 4, 0x4001}, {28, 2, 1200}, {36, 4, 0x12345678},
               {42, 2, 2200},       {50, 1, 0xFD},   {53, 1, 2},    {64, 4, 3300}};
  for (const Case& c : cases) EXPECT_EQ(ReadLE(b + c.offset, c.width), c.value) << "offset " << c.offset;
}

TEST(EDITION(RecordLayout), GammaShapeKeepsItsTenBytesInsideRecords) {
  // Natural alignment would pad the group to 12 and move what follows.
  SCANNER_CAPABILITIES caps;
  std::memset(&caps, 0, sizeof(caps));
  caps.Gamma.nGammaEntriesPerChannel = 256;
  caps.Gamma.wGammaBytesPerEntry = 1;
  // Starts right behind the ten bytes of the group: 80 + 10 = 90.
  caps.wMaxGreyCCDResolution = 0xBEEF;
  caps.dwMaxHWRotationBytes = 0xCAFEF00D;
  const BYTE* b = Bytes(caps);
  EXPECT_EQ(ReadLE(b + 80, 4), 256u);
  EXPECT_EQ(ReadLE(b + 88, 2), 1u);
  EXPECT_EQ(ReadLE(b + 90, 2), 0xBEEFu);
  EXPECT_EQ(ReadLE(b + 92, 4), 0xCAFEF00Du);
}

TEST(EDITION(RecordLayout), ColorDropoutIsThirtyEightBytesWithItsAlgorithmAt20) {
  // Two records are needed to see the stride: c[1] must begin at byte 38, where rounding up to
  // four would put it at 40.
  COLORDROPOUT_CAPABILITIES c[2];
  std::memset(c, 0, sizeof(c));
  c[1].bHasColorDropout = 1;
  c[0].wAlgorithm = Q_DROPOUT_TRUECOLOR;
  const BYTE* b = Bytes(c);
  EXPECT_EQ(ReadLE(b + 20, 2), 2u);
  EXPECT_EQ(b[38], 1) << "records follow each other without padding";
}

TEST(EDITION(RecordLayout), ResolutionListsHoldThirtyPackedEntriesEach) {
  RESCCD_CAPABILITIES r;
  std::memset(&r, 0, sizeof(r));
  r.Discrete[29].byCCD = 'C';
  r.Continuous[0].wMinXResolution = 75;
  r.Continuous[29].bXYSame = 1;
  r.dwXMagnification = 150;
  const BYTE* b = Bytes(r);
  // Entry 29 of six bytes starts at 4 + 174 = 178. The list ends at 184, where the ten-byte
  // entries begin, and those end at 484.
  EXPECT_EQ(b[4 + 29 * 6 + 4], 'C');
  EXPECT_EQ(ReadLE(b + 184, 2), 75u);
  EXPECT_EQ(b[184 + 29 * 10 + 9], 1);
  EXPECT_EQ(ReadLE(b + 484, 4), 150u);
}

// The same bit can mean different things: 0x800 is the black background in the older edition and
// overscan in the current one, so raw option values cannot be passed between editions.
TEST(EDITION(RecordConstants), FeederOptionBitsFollowTheEdition) {
#if QCOMMON_EDITION_LEGACY
  EXPECT_EQ(Q_ADF_HW_ROTATE_90, 0x200u);
  EXPECT_EQ(Q_ADF_BLACK_BACKGROUND, 0x800u);
#else
  EXPECT_EQ(Q_ADF_BLACK_BACKGROUND, 0x200u);
  EXPECT_EQ(Q_ADF_DUPLEX_TABLET_LAYOUT, 0x400u);
  EXPECT_EQ(Q_ADF_OVERSCAN, 0x800u);
#endif
  EXPECT_EQ(Q_ADF_LONGPAGE_MODE, 0x100u);
}

}  // namespace

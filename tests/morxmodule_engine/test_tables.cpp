// The built-in model tables: counts, the stated entries, the readers, and the
// synthesised slope curves.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "ModelTables.h"

using namespace morx;

// Checks the built-in tables in two ways: through the GetInt readers, which fill storage passed by
// the caller, and by indexing the exported arrays directly. Results are compared with literal
// values, so a deliberate change to a checked table entry needs the matching literal changed here.
// The readers take a row index first, and 0 and 1 are the rows used for successful reads. Block
// readers also hand over a heap buffer inside a PairBlock, which the test releases with delete[].
// The tests keep their buffers local and need no particular order among themselves.
TEST(MorxTables, RegisterTablesHaveTheirCountsAndUniqueRegisters) {
  for (int row = 0; row < 2; ++row) {
    // One buffer serves both reads, so it must have room for the larger result, 113 records.
    RegSetting rec[kFastGrayRegTblSize];
    // A fatal assertion is needed because the loop below reads 95 records and would reach unfilled
    // ones after a shorter result.
    ASSERT_EQ(GetIntRegisterSetting(row, 0, rec), 95);
    std::set<int> regs;
    for (int i = 0; i < 95; ++i) regs.insert(rec[i].reg);
    // The set drops duplicates, so one register listed twice would leave 94 here.
    EXPECT_EQ(regs.size(), 95u) << "row " << row;
    ASSERT_EQ(GetIntRegisterSetting(row, 1, rec), 113);
    regs.clear();
    for (int i = 0; i < 113; ++i) regs.insert(rec[i].reg);
    EXPECT_EQ(regs.size(), 113u);
    // With 113 distinct registers, a minimum of 0x01 and a maximum of 0x71 (113) prove that the
    // range has no gaps.
    EXPECT_EQ(*regs.begin(), 0x01);
    EXPECT_EQ(*regs.rbegin(), 0x71);
  }
}

TEST(MorxTables, NormalTablesDifferOnlyWhereStated) {
  const RegSetting* t = ToshibaSetting::nReg_Normal_Register_Setting;
  const RegSetting* s = SonySetting::nReg_Normal_Register_Setting;
  struct Case {
    int reg, toshiba, sony, flags;
  } cases[] = {{0x16, 0x33, 0xB7, 1}, {0x29, 0x48, 0x78, 0}, {0x34, 0x12, 0x23, 1}, {0x58, 0x0A, 0x53, 1},
               {0x6D, 0x00, 0x80, 1}, {0x79, 0x00, 0xFF, 1}, {0x03, 0x1C, 0x1C, 0}, {0x3C, 0x00, 0x00, 0},
               {0x05, 0x80, 0x80, 1}, {0x06, 0xB8, 0xB8, 1}, {0x80, 0xFF, 0xFF, 1}};
  // Linear search that returns the first match, or nullptr when the register is absent. The bound
  // of 95 has to stay within the length of both tables.
  auto find = [](const RegSetting* tab, int reg) -> const RegSetting* {
    for (int i = 0; i < 95; ++i)
      if (tab[i].reg == reg) return &tab[i];
    return nullptr;
  };
  for (const auto& c : cases) {
    const RegSetting* a = find(t, c.reg);
    const RegSetting* b = find(s, c.reg);
    // Stops the test before a missing register leads to a null dereference below.
    ASSERT_TRUE(a && b) << std::hex << c.reg;
    EXPECT_EQ(a->value, c.toshiba) << std::hex << c.reg;
    EXPECT_EQ(b->value, c.sony) << std::hex << c.reg;
    EXPECT_EQ(a->flags, c.flags) << std::hex << c.reg;
  }
  // The Toshiba row carries register 0x00 = 0x09 where Sony has 0x73 = 0x03.
  EXPECT_EQ(t[74].reg, 0x00);
  EXPECT_EQ(t[74].value, 0x09);
  EXPECT_EQ(s[74].reg, 0x73);
  EXPECT_EQ(s[74].value, 0x03);
  EXPECT_EQ(find(t, 0x73), nullptr);
}

TEST(MorxTables, ResolutionsSpeedsAndPerResolutionTables) {
  INT res[14];
  // The count of 14 includes the closing zero: the last real resolution, 50, sits at index 12 and
  // the zero at index 13.
  EXPECT_EQ(GetIntAvailableResolution(0, res), 14);
  EXPECT_EQ(res[0], 4800);
  EXPECT_EQ(res[12], 50);
  EXPECT_EQ(res[13], 0);
  EXPECT_EQ(GetIntAvailableResolution(1, res), 14);
  EXPECT_EQ(res[13], 0);
  INT speeds[4];
  EXPECT_EQ(GetIntAvailibleSpeeds(0, speeds), 4);
  EXPECT_EQ(speeds[3], 8);
  INT v[13];
  ASSERT_TRUE(GetIntBackTrackStepsSetting(0, v));
  EXPECT_EQ(v[5], 1275);
  EXPECT_EQ(v[7], 1100);
  ASSERT_TRUE(GetIntAvailibleMotorStyle(1, v));
  EXPECT_EQ(v[0], 4);
  EXPECT_EQ(v[7], 1);
  INT rep = 0;
  ASSERT_TRUE(GetIntDummyPixelReparation(1, 0, &rep));
  EXPECT_EQ(rep, -3);
  // Failure cases: a second argument of 4 is refused for a valid row, and so is row 2.
  EXPECT_FALSE(GetIntDummyPixelReparation(1, 4, &rep));
  EXPECT_FALSE(GetIntDummyPixelReparation(2, 0, &rep));
}

TEST(MorxTables, BlockReadersCopyTheStatedBlocks) {
  struct Case {
    // Both readers share this signature, so a function pointer lets one loop drive them.
    BOOL (*reader)(INT, INT, INT, PairBlock*);
    int row, kind, block;
    std::vector<BYTE> expect;
  } cases[] = {
      {GetIntCCDConfig, 0, 1, 2, {0x52, 0x0F, 0x53, 0x13, 0x54, 0x17, 0x55, 0x03, 0x56, 0x07, 0x57, 0x0B}},
      {GetIntAFEConfig, 0, 0, 0, {0x01, 0x23, 0x02, 0x24, 0x03, 0x1F}},
      {GetIntAFEConfig, 0, 0, 3, {0x01, 0x23, 0x02, 0x24, 0x03, 0x0F}},
      {GetIntAFEConfig, 1, 0, 0, {0x01, 0x23, 0x02, 0x24, 0x03, 0x2F}},
      {GetIntAFEConfig, 1, 1, 3, {0x01, 0x07, 0x02, 0x05, 0x03, 0x31}},
  };
  for (const auto& c : cases) {
    PairBlock b;
    ASSERT_TRUE(c.reader(c.row, c.kind, c.block, &b));
    // The size counts bytes, not pairs: three register and value pairs give 6, and the six pairs
    // of the first case give 12.
    EXPECT_EQ(std::vector<BYTE>(b.data, b.data + b.size), c.expect) << c.row << c.kind << c.block;
    delete[] b.data;
  }
  PairBlock b;
  EXPECT_FALSE(GetIntCCDConfig(0, 0, 4, &b));
  INT count = 0;
  ASSERT_TRUE(GetIntAFEInitializeSetting(1, &b, &count));
  // This count is in pairs, so 3 goes with the 6 bytes compared next.
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::vector<BYTE>(b.data, b.data + b.size), (std::vector<BYTE>{0x01, 0x23, 0x02, 0x24, 0x03, 0x2F}));
  delete[] b.data;
}

TEST(MorxTables, CcdColourBlocksKeepTheRegisterOrderAndBlockZero) {
  for (int row = 0; row < 2; ++row) {
    for (int block = 0; block < 4; ++block) {
      PairBlock b;
      ASSERT_TRUE(GetIntCCDConfig(row, 0, block, &b));
      // 64 bytes are 32 pairs, which puts the last register at index 62 and its value at 63.
      ASSERT_EQ(b.size, 64u);
      EXPECT_EQ(b.data[0], 0x16);
      EXPECT_EQ(b.data[62], 0x5A);
      EXPECT_EQ(b.data[63], 0xC0);
      // Blocks 1-3 are synthesised as copies of block 0.
      PairBlock b0;
      ASSERT_TRUE(GetIntCCDConfig(row, 0, 0, &b0));
      EXPECT_EQ(0, std::memcmp(b.data, b0.data, 64));
      // Each successful read gives the caller its own buffer, so both are freed, even when block
      // is 0 and the contents match.
      delete[] b.data;
      delete[] b0.data;
    }
  }
  EXPECT_EQ(ToshibaSetting::nRegCCD_Color_Setting[1], 0x3B);
  // Pair n keeps its register at 2 * n and its value one byte later, so pair 9 has its value at
  // index 19.
  EXPECT_EQ(SonySetting::nRegCCD_Color_Setting[2 * 9 + 1], 0x4B);  // register 0x58
  EXPECT_EQ(SonySetting::nRegCCD_Color_Setting[2 * 27], 0x79);
  EXPECT_EQ(SonySetting::nRegCCD_Color_Setting[2 * 27 + 1], 0xFF);
}

// Only counts, the first three and the last speed are given; the points in
// between are our own ramp: check what is stated and that every curve rises.
TEST(MorxTables, SlopeCurvesMeetTheirStatedPointsAndRise) {
  struct Case {
    int count;
    double p0, p1, p2, last;
  } cases[] = {{7, 48, 77, 98, 150},      {35, 70, 112, 144, 500},   {119, 117, 188, 242, 1500},
               {250, 169, 272, 350, 3000}, {202, 27, 38, 56, 4401},   {400, 248, 399, 514, 5550},
               {512, 5, 180, 210, 7547},   {512, 27, 38, 56, 6465}};
  SlopeCurveRec curves[kSlopeNumber];
  INT count = 0;
  ASSERT_TRUE(GetIntSlopeSetting(0, curves, &count));
  ASSERT_EQ(count, 8);
  for (int i = 0; i < 8; ++i) {
    const auto& c = cases[i];
    const double* p = curves[i].curve;
    // Must hold before the reads below, since c.count is used to index the curve.
    ASSERT_EQ(curves[i].count, c.count) << i;
    EXPECT_EQ(p[0], c.p0);
    EXPECT_EQ(p[1], c.p1);
    EXPECT_EQ(p[2], c.p2);
    EXPECT_EQ(p[c.count - 1], c.last);
    // The comparison is strict, so two equal neighbours fail as well as a drop. Starting at 1
    // keeps j - 1 in range.
    for (int j = 1; j < c.count; ++j) ASSERT_GT(p[j], p[j - 1]) << "curve " << i << " point " << j;
  }
  EXPECT_EQ(g_wAbsMotorSlope, MirabexSlope::Slope01);
  EXPECT_EQ(g_fAbsFMSleop, MirabexSlope::FastMove);
}

TEST(MorxTables, DeviceTablesCarryTheStatedEntries) {
  EXPECT_EQ(cShadingResolution[11], 2400);
  EXPECT_EQ(cShadingResolution[12], 0);
  EXPECT_EQ(cScalingResolution[23], 9600);
  EXPECT_EQ(cPrimaryResolution, 0x2DB6Eu);
  EXPECT_EQ(cProfileScanLines[8], 16);
  EXPECT_EQ(cProfileScanLines[21], 60);
  EXPECT_EQ(cDefaultGainCode[3][0][1], 154);
  EXPECT_EQ(cDefaultLampPWMCode[3][1][1], 248);
  // The floating-point macros allow a difference of a few units in the last place, so decimals
  // such as 1.2 need not match bit for bit.
  EXPECT_DOUBLE_EQ(cMotorSteppingTime[3][1], 1.2);
  EXPECT_DOUBLE_EQ(cBasicShutterTime[3][0], 1.6);
  EXPECT_DOUBLE_EQ(cBasicShutterTime[3][11], 12.8);
  EXPECT_DOUBLE_EQ(cFilmExposureTime[3][11], 75);
  EXPECT_DOUBLE_EQ(cStaticExposureTime[1][1][9], 12.8);
  EXPECT_EQ(cLumpingPixels[1][3][0], 8);
  EXPECT_EQ(cLumpingPixels[1][3][1], 4);
  EXPECT_EQ(cNegativeDarkRevise[3][1][0], -1536);
  EXPECT_FLOAT_EQ(cFilmExposureGain[0][0][0], 1.0f);
  EXPECT_DOUBLE_EQ(cTemplateDimension[3][1], -4.5);
  EXPECT_EQ(cSensorPixel[3].firstPixel, 64);
  EXPECT_EQ(cSensorPixel[3].activePixels, 21360);
  EXPECT_EQ(cSensorDimension[3].lumpedOffsetX, 108);
  EXPECT_EQ(cSensorDimension[2].lumpedOffsetY, 76);
  EXPECT_EQ(cAspCodingSpec[3].signedOffset, -1);
  // Compares the characters; EXPECT_EQ on C strings would compare addresses.
  EXPECT_STREQ(cDriverVersion, "RV-3.09.12");
  EXPECT_DOUBLE_EQ(LumenDelta[2], 1.2);
}

TEST(MorxTables, ScannerParametersOfTheRows) {
  // Zero-initialised, so a reader that reported success without filling the fields would fail the
  // nonzero checks below.
  IntScannerParameter p{};
  ASSERT_TRUE(GetIntScannerParameter(1, &p));
  EXPECT_EQ(p.maxWidth, 254);
  EXPECT_EQ(p.staggerFirst, 1);
  EXPECT_FLOAT_EQ(p.dummyExposure, 1.0f);
  IntRegistrySetting r{};
  ASSERT_TRUE(GetIntRegistrySetting(1, &r));
  EXPECT_EQ(r.beginScanLineOffset, 15);
  EXPECT_EQ(r.systemClock, 30);
  EXPECT_FALSE(GetIntScannerParameter(-1, &p));
}

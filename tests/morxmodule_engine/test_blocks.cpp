// Register blocks: image path, sensor, motor, lamp, analog front end and the
// serial EEPROM, asserted on the register image and at the wire.
#include <set>
#include <vector>

#include "EngineFixture.h"
#include "ScanCtrl.h"

using namespace morx;
using namespace morxtest;

using Pairs = std::vector<std::pair<uint8_t, uint8_t>>;

// A table-driven check that each depth rewrites registers 0x01 and 0x04 together without
// disturbing unrelated bits. For depth 11, 0x04 starts at 0x03 and goes out as 0x4B, so the low
// two bits survive while bits 3 and 6 are set. The write order is part of the expectation: depths
// 1, 9 and 11, which set bit 4 of 0x01, send 0x04 first.
TEST_F(MorxWire, ColorDepthCodings) {
  struct Case {
    int depth;
    uint8_t r1, r4;
    Pairs writes;
    int code;
    float bpp;
  } cases[] = {
      {24, 0x00, 0x4C, {{0x01, 0x00}, {0x04, 0x00}}, 24, 3},    // after grey 16: bits 2-3 and 6 cleared
      {48, 0x00, 0x0C, {{0x01, 0x00}, {0x04, 0x4C}}, 48, 6},    // bit 6 set, bits 2-3 kept
      {1, 0x00, 0x00, {{0x04, 0x88}, {0x01, 0x10}}, 1, 0.125f},  // register 0x04 first
      {8, 0x90, 0x40, {{0x01, 0x90}, {0x04, 0x0C}}, 8, 1},      // bit 7 keeps bit 4
      {10, 0x10, 0x00, {{0x01, 0x00}, {0x04, 0x0C}}, 8, 1},
      {9, 0x00, 0x00, {{0x04, 0x08}, {0x01, 0x10}}, 8, 1},
      {11, 0x00, 0x03, {{0x04, 0x4B}, {0x01, 0x10}}, 16, 1},
      {16, 0x10, 0x00, {{0x01, 0x00}, {0x04, 0x4C}}, 16, 2},
  };
  // A fresh controller per case keeps the register image and depth code of the previous depth from
  // leaking in. SetImage seeds the starting bits, and Clear then empties the log, so RegWrites
  // holds just what SetColorDepth sent.
  for (const auto& c : cases) {
    ScanCtrl sc;
    sc.SetImage(0x01, c.r1);
    sc.SetImage(0x04, c.r4);
    chip->Clear();
    EXPECT_TRUE(sc.SetColorDepth(c.depth));
    EXPECT_EQ(chip->RegWrites(), c.writes) << "depth " << c.depth;
    EXPECT_EQ(sc.DepthCode(), c.code) << c.depth;
    EXPECT_FLOAT_EQ(sc.BytesPerPixel(), c.bpp) << c.depth;
  }
  // Before a depth has been chosen, the bytes-per-pixel value reads 24, not the 3 that
  // SetColorDepth(24) produces. An unlisted depth such as 5 is still answered with true but sends
  // nothing, so the return value does not tell a caller that the depth took effect.
  ScanCtrl sc;
  EXPECT_FLOAT_EQ(sc.BytesPerPixel(), 24.0f);
  chip->Clear();
  EXPECT_TRUE(sc.SetColorDepth(5));
  EXPECT_TRUE(chip->RegWrites().empty());
}

// The raw length rounds partial bytes down: 1001 one-bit pixels give 1001 / 8 = 125. Depth 10
// counts one byte per pixel, 11 counts two and 12 counts three like 24. The saturation cases
// straddle the limit: 0x2AAAAAAA * 6 is 0xFFFFFFFC and still fits, while one more pixel passes 32
// bits.
TEST_F(MorxWire, RawLineLengthAndLineDifference) {
  ScanCtrl sc;
  struct Raw {
    DWORD pixels;
    int depth;
    DWORD bytes;
  } raws[] = {{1001, 1, 125}, {1001, 8, 1001}, {1001, 10, 1001}, {1001, 11, 2002}, {1001, 16, 2002},
              {1001, 48, 6006}, {1001, 24, 3003}, {1001, 12, 3003},
              // Past 32 bits the length saturates.
              {0x2AAAAAAA, 48, 0xFFFFFFFC}, {0x2AAAAAAB, 48, 0xFFFFFFFF}, {0xFFFFFFFF, 24, 0xFFFFFFFF},
              {0xFFFFFFFF, 1, 0x1FFFFFFF}};
  for (const auto& r : raws) EXPECT_EQ(sc.CalcImageRawDataLen(r.pixels, r.depth), r.bytes) << r.depth;

  // The line difference scales with the requested resolution over the optical one, so 600 dpi of
  // 2400 gives 24 * 600 / 2400 = 6. The doubled form is 2 * 24 + 1 = 49, yet a difference of 0
  // stays 0 and does not become 1.
  sc.Shared().opticalResolution = 2400;
  sc.SetLineDifference(24);
  EXPECT_EQ(sc.DoubledLineDifference(), 49);
  sc.SetStgCCDParam(0, 4, 0);
  sc.SetColorDepth(8);
  EXPECT_EQ(sc.GetLineDifference(600), 0u);  // grey, no stagger
  sc.SetColorDepth(24);
  // Rows worth noting: 75 dpi would be 0.75 and truncates to 0, 1600 dpi keeps the full 24 instead
  // of the proportional 16, and 0 dpi must answer 0 without dividing by it.
  struct Diff {
    DWORD dpi, d;
  } diffs[] = {{600, 6}, {2400, 24}, {1200, 12}, {1600, 24}, {75, 0}, {4800, 48}, {0, 0}};
  for (const auto& d : diffs) EXPECT_EQ(sc.GetLineDifference(d.dpi), d.d) << d.dpi;
  // Grey gave 0 at 600 dpi while the first stagger parameter was 0. With it set to 1 the same grey
  // scan needs 6 lines again, so the result depends on both colour depth and stagger.
  sc.SetColorDepth(8);
  sc.SetStgCCDParam(1, 4, 0);
  EXPECT_EQ(sc.GetLineDifference(600), 6u);
  sc.SetLineDifference(0);
  EXPECT_EQ(sc.DoubledLineDifference(), 0);
  EXPECT_EQ(sc.GetLineDifference(600), 0u);
}

// Multi-byte window values go out high byte first across consecutive registers. The order of calls
// matters: the dummy pixel total has to be computed before SetScanMargin, which adds it to both
// edges. Here 100 + 12 = 112 and 5200 + 12 = 5212, which is 0x145C.
TEST_F(MorxWire, WindowRegisters) {
  ScanCtrl sc;
  sc.SetImage(0x1D, 0x03);
  sc.SetImage(0x17, 0x06);
  sc.WriteConfigTable(-1);  // no table: recomputes the dummy pixels only
  EXPECT_EQ(sc.TotalDummyPixels(), 12);
  chip->Clear();
  ASSERT_TRUE(sc.SetScanMargin(100, 5200));
  EXPECT_EQ(chip->RegWrites(), (Pairs{{0x30, 0x00}, {0x31, 112}, {0x32, 0x14}, {0x33, 0x5C}}));
  chip->Clear();
  // The scan length loses its top four bits: 0x123456 is sent as 0x02, 0x34, 0x56. The word count
  // 7500 is 0x1D4C and fills three registers, while the resolution 600 is 0x0258 and fills two.
  sc.SetScanLength(0x123456);
  sc.SetWordPerLine(7500);
  sc.SetScanResolution(600);
  EXPECT_EQ(chip->RegWrites(), (Pairs{{0x25, 0x02}, {0x26, 0x34}, {0x27, 0x56}, {0x35, 0x00}, {0x36, 0x1D},
                                      {0x37, 0x4C}, {0x2C, 0x02}, {0x2D, 0x58}}));
  EXPECT_EQ(sc.BytesPerLine(), 7500u);
  chip->Clear();
  // Starting 0x04 at 0xF3 leaves bits 2-3 empty, so channel 2 shifted left by two gives 0xFB and
  // shows that the other bits are kept. Gamma then uses bit 3 of 0x05 and shading bit 5 of 0x01.
  sc.SetImage(0x04, 0xF3);
  sc.SetFilterChannel(2);
  sc.EnableGamma(1);
  sc.EnableShading(1);
  EXPECT_EQ(chip->RegWrites(), (Pairs{{0x04, 0xFB}, {0x05, 0x08}, {0x01, 0x20}}));
}

// The TG time must be 1, 2, 4 or 8, because the register stores its base-2 logarithm in two bits.
// A value such as 3 has no code and is refused before a register is touched.
TEST_F(MorxWire, SensorTimingRegisters) {
  ScanCtrl sc;
  chip->Clear();
  EXPECT_FALSE(sc.SetTGTime(3));
  EXPECT_TRUE(chip->RegWrites().empty());
  struct Case {
    DWORD t;
    uint8_t code;
  } cases[] = {{1, 0}, {2, 1}, {4, 2}, {8, 3}};
  for (const auto& c : cases) {
    // Seeding 0xFC sets the six upper bits and clears the code field, so a setter that overwrote
    // the whole register would fail the check. Time 8 becomes code 3 and reads back as 8.
    sc.SetImage(0x1C, 0xFC);
    ASSERT_TRUE(sc.SetTGTime(c.t));
    EXPECT_EQ(chip->reg[0x1C], 0xFC | c.code);
    EXPECT_EQ(sc.GetTGTime(), c.t);
  }
  EXPECT_FALSE(sc.SetTGMode(3));
  EXPECT_TRUE(sc.SetTGMode(2));
  EXPECT_EQ(chip->reg[0x17] >> 6, 2);
  EXPECT_FALSE(sc.SetCKSEL(4));
  EXPECT_FALSE(sc.SetSeparatedExposure(3, 1));
  chip->Clear();
  // Both values are split high byte first. The line period is also stored in the shared state,
  // where other code can use it without reading 0x38 and 0x39 back.
  sc.SetSeparatedExposure(1, 0x1234);
  sc.SetTGPeriod(0x55F0);
  EXPECT_EQ(chip->RegWrites(), (Pairs{{0x12, 0x12}, {0x13, 0x34}, {0x38, 0x55}, {0x39, 0xF0}}));
  EXPECT_EQ(sc.Shared().linePeriod, 0x55F0);
}

// A table upload is followed by a read of the same size, so two bulk headers are expected. Bytes
// 4-7 of each hold the length low byte first: 256 words are 512 bytes, hence 0x00, 0x02. Byte 0 is
// 1 for the upload and 0 for the read. Table numbers 0 and 4 fall outside the accepted range.
TEST_F(MorxWire, GammaTableGoesToSramAndIsReadBack) {
  ScanCtrl sc;
  WORD table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<WORD>(i * 256);
  chip->Clear();
  ASSERT_TRUE(sc.SetGammaTable(2, table));
  EXPECT_EQ(chip->sram[0x100].size(), 512u);
  EXPECT_EQ(chip->sram[0x100][3], 0x01);  // entry 1 = 0x0100, low byte first
  const auto headers = chip->Of(Ev::BulkHeader);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].data, (std::vector<uint8_t>{1, 0, 0, 0, 0x00, 0x02, 0, 0}));
  EXPECT_EQ(headers[1].data, (std::vector<uint8_t>{0, 0, 0x82, 0, 0x00, 0x02, 0, 0}));
  std::vector<uint32_t> selects;
  for (const auto& e : chip->Of(Ev::Select)) selects.push_back(e.a);
  EXPECT_EQ(selects, (std::vector<uint32_t>{0x28, 0x4E}));
  EXPECT_FALSE(sc.SetGammaTable(0, table));
  EXPECT_FALSE(sc.SetGammaTable(4, table));
}

// The style becomes a two-bit code in bits 6-7 of 0x67 or 0x68. With bit 6 of 0x02 set the code is
// the style itself, so 2 gives 0x80. With it clear the code is one lower, so 3 gives 0x80 and 1
// gives 0x00. Style 0 is the exception and is coded like style 2.
TEST_F(MorxWire, MotorStepStyles) {
  struct Case {
    bool backTrack, fastTable;
    int which, style;
    uint8_t reg, code;
    int scanType, fastType;
  } cases[] = {{true, false, 0, 2, 0x67, 0x80, 2, 2}, {false, false, 0, 1, 0x67, 0x00, 1, 1},
               {false, false, 0, 3, 0x67, 0x80, 4, 4}, {false, false, 0, 0, 0x67, 0x40, 2, 2},
               {false, true, 0, 1, 0x67, 0x00, 1, 7},  {false, false, 1, 2, 0x68, 0x40, 7, 2},
               {true, false, 1, 1, 0x68, 0x40, 7, 1}};
  for (const auto& c : cases) {
    ScanCtrl sc;
    // The value 7 is not a result of any style, so a 7 left afterwards proves the member was not
    // touched. Selector 1 leaves the scan type alone, and bit 3 of 0x02 stops selector 0 from
    // changing the fast type. Seeding the register with 0x3F likewise shows that its low six bits
    // survive.
    sc.m_iScanStepType = 7;
    sc.m_iFastStepType = 7;
    sc.SetImage(0x02, static_cast<BYTE>((c.backTrack ? 0x40 : 0) | (c.fastTable ? 0x08 : 0)));
    sc.SetImage(c.reg, 0x3F);
    chip->Clear();
    ASSERT_TRUE(sc.SetMotorStepStyle(c.which, c.style));
    EXPECT_EQ(chip->RegWrites(), (Pairs{{c.reg, static_cast<uint8_t>(c.code | 0x3F)}})) << c.which << c.style;
    EXPECT_EQ(sc.m_iScanStepType, c.scanType) << c.which << c.style;
    EXPECT_EQ(sc.m_iFastStepType, c.fastType) << c.which << c.style;
  }
  ScanCtrl sc;
  sc.SetImage(0x67, 0x80);
  sc.SetImage(0x02, 0x40);
  EXPECT_EQ(sc.GetMotorStepStyle(0), 2);
  EXPECT_EQ(sc.GetMotorStepStyle(5), 0x40);
  // Selector 2 names neither step register, so the call succeeds without a write and callers
  // cannot detect the bad selector from the result.
  chip->Clear();
  EXPECT_TRUE(sc.SetMotorStepStyle(2, 1));
  EXPECT_TRUE(chip->RegWrites().empty());
}

// These calls share the image of 0x02, so each expected byte depends on the ones before it:
// direction toggles bit 2, auto go-home adds bit 5 and disabling back-track adds bit 6, ending at
// 0x60. The feed count 0x50000 is sent as 0x010000, so bit 18 does not reach the registers.
TEST_F(MorxWire, MotorControlBits) {
  ScanCtrl sc;
  sc.SetImage(0x02, 0x10);
  chip->Clear();
  sc.SetMotorOnOff(1);
  sc.SetMotorOnOff(0);
  sc.SetMotorDirect(0);
  sc.SetMotorDirect(1);
  sc.EnableAutoGoHome(1);  // second motor flag clear: bit 5 stays
  sc.m_iMotorFlags[1] = 1;
  sc.EnableAutoGoHome(1);
  sc.DisableBackTrack(1);
  sc.SetFeedSteps(0x50000);
  EXPECT_EQ(chip->RegWrites(), (Pairs{{0x02, 0x10}, {0x0F, 0xFF}, {0x02, 0x00}, {0x02, 0x04}, {0x02, 0x00},
                                      {0x02, 0x00}, {0x02, 0x20}, {0x02, 0x60}, {0x3D, 0x01}, {0x3E, 0x00},
                                      {0x3F, 0x00}}));
}

// Timer periods: p = 1 / v / divisor / T with T = 15 / (30 * 10^6) divided in
// single precision, truncated.
TEST_F(MorxWire, SpeedCurveToTimerPeriods) {
  // With 15 clocks at 30 MHz, T is 0.5 microseconds. For 300 pulses per second without a curve the
  // last period is 1 / 300 / T = 6666, and the three entries before it are slower. A speed of 0
  // yields an empty table instead of a division by zero.
  ScanCtrl sc;
  sc.Shared().scanModeClocks = 15;
  sc.Shared().afeClock = 30;
  EXPECT_DOUBLE_EQ(sc.PixelTime(), static_cast<double>(15.0f / 30000000.0f));
  SlopeTblRec t;
  EXPECT_EQ(sc.ConvertPPSTable(&t, 0, nullptr, 0, 1), 0u);
  ASSERT_EQ(sc.ConvertPPSTable(&t, 300, nullptr, 0, 1), 4u);
  EXPECT_EQ(t.table, (std::vector<WORD>{11332, 9665, 7865, 6666}));
  // For 600 pulses per second the table follows the curve for 100 to 400, then holds the period of
  // 600 itself, 3333, in the last two entries. The curve's 500, 700 and 800 do not appear. Divisor
  // 2 halves each period, truncated.
  const double speeds[] = {100, 200, 300, 400, 500, 700, 800};
  ASSERT_EQ(sc.ConvertPPSTable(&t, 600, speeds, 7, 1), 6u);
  EXPECT_EQ(t.table, (std::vector<WORD>{20000, 10000, 6666, 5000, 3333, 3333}));
  ASSERT_EQ(sc.ConvertPPSTable(&t, 600, speeds, 7, 2), 6u);
  EXPECT_EQ(t.table, (std::vector<WORD>{10000, 5000, 3333, 2500, 1666, 1666}));
  // Below 500 pulses per second the 4-entry form is used even with a curve.
  ASSERT_EQ(sc.ConvertPPSTable(&t, 450, speeds, 7, 1), 4u);
  EXPECT_EQ(t.table[3], 4444);
  // Slow speeds saturate at 0xFFFF.
  ASSERT_EQ(sc.ConvertPPSTable(&t, 20, nullptr, 0, 1), 4u);
  EXPECT_EQ(t.table, (std::vector<WORD>{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}));

  // A fixed table multiplies instead of inverting: 100 * 10 / 2 = 500. Three speeds are padded to
  // four entries by repeating the last one. With factor 5400 the first product is 540000, which
  // saturates at 0xFFFF.
  ASSERT_TRUE(sc.CreateFixedSlopeTable(&t, speeds, 3, 2, 10));
  EXPECT_EQ(t.table, (std::vector<WORD>{500, 1000, 1500, 1500}));
  ASSERT_TRUE(sc.CreateFixedSlopeTable(&t, speeds, 2, 1, 5400));
  EXPECT_EQ(t.table, (std::vector<WORD>{0xFFFF, 0xFFFF}));
}

// Scan slopes go to the first three addresses and the fast slope to the fifth, 0x2080. Five
// entries round up to three halves, so the stored length is 6. Bit 6 of 0x02 is set because this
// case expects slope 0 to end on a doubled entry: 0x9000 * 2 exceeds 16 bits and becomes 0xFFFF.
TEST_F(MorxWire, SlopeUploads) {
  ScanCtrl sc;
  for (int i = 0; i < 5; ++i) sc.m_wSlopeAddress[i] = static_cast<WORD>(0x2000 + 0x20 * i);
  sc.SetImage(0x02, 0x40);
  const WORD table[5] = {900, 800, 700, 600, 0x9000};
  chip->Clear();
  ASSERT_TRUE(sc.SetScanSlopeTable(table, 5));
  EXPECT_EQ(chip->RegWrites(), (Pairs{{0x2A, 0x20}, {0x2B, 0x00}, {0x2A, 0x20}, {0x2B, 0x20}, {0x2A, 0x20},
                                      {0x2B, 0x40}, {0x21, 3}, {0x24, 3}, {0x69, 3}, {0x63, 0}, {0x64, 0},
                                      {0x65, 0}, {0x60, 0}, {0x61, 0}, {0x62, 0}}));
  EXPECT_EQ(sc.m_wScanSlopeLength, 6);
  // Slope 0 has the last entry doubled (saturated), slopes 1 and 2 are the table.
  EXPECT_EQ(chip->buffer[0x2000][8], 0xFF);
  EXPECT_EQ(chip->buffer[0x2000][9], 0xFF);
  EXPECT_EQ(chip->buffer[0x2020][9], 0x90);
  chip->Clear();
  ASSERT_TRUE(sc.SetFastSlopeTable(table, 4));
  EXPECT_EQ(chip->buffer.count(0x2080), 1u);
  EXPECT_EQ(sc.m_wFastSlopeLength, 4);
  EXPECT_EQ(chip->WritesTo(0x6A), (std::vector<uint8_t>{2}));
  EXPECT_EQ(chip->WritesTo(0x5F), (std::vector<uint8_t>{2}));
  // More than 512 entries would run past the table: refused, nothing sent.
  std::vector<WORD> big(513, 100);
  chip->Clear();
  EXPECT_FALSE(sc.SetScanSlopeTable(big.data(), 513));
  EXPECT_TRUE(chip->events.empty());
  // A failed memory write still answers 1 but is visible.
  chip->failBulkOut = true;
  // The refused 513-entry table must not raise the failure flag, since no memory write was
  // attempted. Callers need this flag because the return value stays true when the bulk transfer
  // fails.
  EXPECT_FALSE(sc.SlopeWriteFailed());
  EXPECT_TRUE(sc.SetScanSlopeTable(table, 5));
  EXPECT_TRUE(sc.SlopeWriteFailed());
}

// The length registers hold half a table in one byte: 511- and 512-entry
// tables go out as 510 entries (255 halves) that end on the table's own last
// entry, never as a wrapped 0.
TEST_F(MorxWire, LongSlopesFitTheOneByteHalfLength) {
  ScanCtrl sc;
  for (int i = 0; i < 5; ++i) sc.m_wSlopeAddress[i] = static_cast<WORD>(0x2000 + 0x20 * i);
  struct Case {
    DWORD n;
    DWORD uploaded;
    uint8_t half;
  } cases[] = {{4, 4, 2}, {5, 5, 3}, {509, 509, 255}, {510, 510, 255}, {511, 510, 255}, {512, 510, 255}};
  for (const auto& c : cases) {
    std::vector<WORD> table(c.n);
    // Falling values 30 apart make every entry distinct, so a shifted or wrongly dropped entry is
    // caught. For 512 entries the upload keeps indexes 0 to 508 and then index 511, whose value is
    // 20000 - 30 * 511 = 4670.
    for (DWORD i = 0; i < c.n; ++i) table[i] = static_cast<WORD>(20000 - 30 * i);
    for (bool fast : {false, true}) {
      chip->Clear();
      chip->buffer.clear();
      ASSERT_TRUE(fast ? sc.SetFastSlopeTable(table.data(), c.n) : sc.SetScanSlopeTable(table.data(), c.n))
          << c.n;
      for (uint8_t r : fast ? std::vector<uint8_t>{0x6A, 0x5F} : std::vector<uint8_t>{0x21, 0x24, 0x69})
        EXPECT_EQ(chip->WritesTo(r), (std::vector<uint8_t>{c.half})) << c.n << " reg " << int(r);
      EXPECT_EQ(fast ? sc.m_wFastSlopeLength : sc.m_wScanSlopeLength, 2 * c.half) << c.n;
      const auto& mem = chip->buffer[fast ? 0x2080 : 0x2000];
      ASSERT_EQ(mem.size(), 2 * c.uploaded) << c.n;
      const size_t last = 2 * (c.uploaded - 1);
      EXPECT_EQ(mem[last] | mem[last + 1] << 8, table.back()) << c.n;
      if (c.uploaded > 1) {
        EXPECT_EQ(mem[last - 2] | mem[last - 1] << 8, table[c.uploaded - 2]) << c.n;
      }
    }
  }
  WORD out[kMaxSlopeUpload];
  std::vector<WORD> big(513, 1);
  // A return of 0 means nothing may be uploaded, and it covers both an empty table and one longer
  // than 512 entries.
  EXPECT_EQ(FitSlopeTable(big.data(), 513, out), 0u);
  EXPECT_EQ(FitSlopeTable(big.data(), 0, out), 0u);
}

// The low four bits of 0x03 take the time, with 0 raised to 1 and 0x1E cut to 0x0E. If bit 5 is
// set the upper half is kept, so 0xB5 becomes 0xBE. Otherwise bit 7 is cleared and bit 4 follows
// the lamp probe: 0x80 with a lit lamp and time 5 becomes 0x15.
TEST_F(MorxWire, LampWatchdogTime) {
  struct Case {
    uint8_t chip03;
    bool lit;
    BYTE time;
    uint8_t expect;
  } cases[] = {{0xA0, false, 0, 0xA1}, {0xB5, true, 0x1E, 0xBE}, {0x90, false, 0x1E, 0x0E},
               {0x80, true, 5, 0x15},  {0x13, true, 0, 0x11}};
  for (const auto& c : cases) {
    ScanCtrl sc;
    chip->reg[0x03] = c.chip03;
    // The probe reads the lamp from bit 2 of status register 0x41; returning nullopt leaves other
    // registers to the chip model's own contents.
    chip->readHook = [&](uint8_t r) -> std::optional<uint8_t> {
      if (r == 0x41) return c.lit ? 0x04 : 0x00;
      return std::nullopt;
    };
    ASSERT_TRUE(sc.SetLampWatchDog(c.time));
    EXPECT_EQ(chip->reg[0x03], c.expect) << std::hex << int(c.chip03) << " " << int(c.time);
    EXPECT_EQ(sc.Image(0x03), c.expect);
  }
}

// Probing drives the PWM to 0xFF for the measurement and must put 0x48 back even when the status
// read fails. A failed read is different from an unlit lamp: it must not clear power bit 4,
// whereas a successful read of 0 does.
TEST_F(MorxWire, LampProbeRestoresPwmAndAFailedProbeKeepsThePowerBit) {
  ScanCtrl sc;
  sc.SetImage(0x29, 0x48);
  sc.SetImage(0x03, 0x10);  // flatbed lamp powered
  chip->failReads = {0x41};
  chip->Clear();
  EXPECT_FALSE(sc.LampState());
  EXPECT_EQ(chip->WritesTo(0x29), (std::vector<uint8_t>{0xFF, 0x48}));
  EXPECT_EQ(sc.Image(0x29), 0x48);
  chip->Clear();
  ASSERT_TRUE(sc.EnableLampWatchDog(1));
  // Off first, then on: the count restarts. The unanswered probe leaves bit 4.
  EXPECT_EQ(chip->WritesTo(0x03), (std::vector<uint8_t>{0x10, 0x90}));
  chip->failReads.clear();
  chip->readHook = [](uint8_t r) -> std::optional<uint8_t> {
    if (r == 0x41) return 0x00;
    return std::nullopt;
  };
  chip->Clear();
  ASSERT_TRUE(sc.EnableLampWatchDog(1));
  EXPECT_EQ(chip->WritesTo(0x03), (std::vector<uint8_t>{0x00, 0x80}));
  // Transparency lamp: only bit 7 changes.
  sc.SetImage(0x03, 0xB3);
  chip->Clear();
  ASSERT_TRUE(sc.EnableLampWatchDog(0));
  EXPECT_EQ(chip->WritesTo(0x03), (std::vector<uint8_t>{0x33, 0x33}));
  chip->Clear();
  sc.SetLampOnOff(1, 1);
  sc.SetXPLampOnOff(0);
  sc.SetLampOnOff(0);
  sc.SetLightPWM(0x1A5);
  EXPECT_EQ(chip->RegWrites(), (Pairs{{0x03, 0x33}, {0x03, 0x13}, {0x03, 0x03}, {0x29, 0xA5}}));
}

// Each converter write is a group of three: address to 0x51, high byte to 0x3A, low byte to 0x3B.
// They must travel in one request, which is why the first and last writes are compared by request
// number.
TEST_F(MorxWire, AfeWindowWrites) {
  ScanCtrl sc;
  chip->Clear();
  ASSERT_TRUE(sc.WriteAFERegister(0x28, 0x1A5));
  EXPECT_EQ(chip->RegWrites(), (Pairs{{0x51, 0x28}, {0x3A, 0x01}, {0x3B, 0xA5}}));
  EXPECT_EQ(chip->Of(Ev::RegWrite).front().request, chip->Of(Ev::RegWrite).back().request);
  EXPECT_EQ(sc.AfeImage(0x28), 0x1A5);
  // Registers past the 64-entry image are sent but not stored.
  ASSERT_TRUE(sc.WriteAFERegister(0x50, 7));
  EXPECT_EQ(sc.AfeImage(0x50), 0);

  BYTE pairs0[] = {0x01, 0x23, 0x02, 0x24, 0x03, 0x1F};
  std::vector<BYTE> pairs1;
  for (int i = 0; i < 12; ++i) pairs1.insert(pairs1.end(), {static_cast<BYTE>(0x20 + i), static_cast<BYTE>(i)});
  RegTable tables[2] = {{3, pairs0}, {12, pairs1.data()}};
  sc.SetAFEScanConfig(tables, 2);
  chip->Clear();
  // Two tables are configured, so modes 0 and 1 are valid. Indexes outside that range must be
  // rejected before anything is sent.
  EXPECT_FALSE(sc.SetAFEMode(2));
  EXPECT_FALSE(sc.SetAFEMode(-1));
  EXPECT_TRUE(chip->events.empty());
  ASSERT_TRUE(sc.SetAFEMode(1));
  // 72 bytes of groups cut into 64-byte pieces: two requests.
  std::set<uint64_t> requests;
  for (const auto& e : chip->Of(Ev::RegWrite)) requests.insert(e.request);
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_EQ(chip->Of(Ev::RegWrite).size(), 36u);
  EXPECT_EQ(sc.AfeImage(0x2B), 11);
  chip->Clear();
  // Offsets are stored as magnitude and sign: -5 puts 5 in 0x20 and 1 in 0x24, while +3 leaves
  // 0x25 at 0. The gain call then returns 0x24 to 0, so the order of the two calls affects that
  // register.
  ASSERT_TRUE(sc.SetAFEOffset(-5, 3, 0));
  EXPECT_EQ(sc.AfeImage(0x20), 5);
  EXPECT_EQ(sc.AfeImage(0x24), 1);
  EXPECT_EQ(sc.AfeImage(0x25), 0);
  ASSERT_TRUE(sc.SetAFEGain(1, 2, 3));
  EXPECT_EQ(sc.AfeImage(0x24), 0);
  EXPECT_EQ(sc.AfeImage(0x2A), 3);
  chip->reg[0x47] = 0x9C;
  WORD v = 0;
  ASSERT_TRUE(sc.ReadAFERegister(0x22, &v));
  EXPECT_EQ(v, 0x9C);
  EXPECT_EQ(chip->reg[0x50], 0x22);
  // A failed request is reported by the multi-register form.
  chip->failControlAt = chip->requests + 1;
  AFE_Reg one[1] = {{0x01, 0x23}};
  EXPECT_FALSE(sc.WriteAFEMultiRegister(one, 1));
}

namespace {
// The DI bits the EEPROM samples: bit 2 of each GPIO write that raises SK.
std::vector<int> DiBits(const WireChip& chip) {
  std::vector<int> bits;
  uint8_t last = 0;
  for (const auto& e : chip.Of(Ev::GpioWrite)) {
    const uint8_t v = static_cast<uint8_t>(e.b);
    // Bits are taken on the rising edge of SK, bit 1, since that is when the part samples DI.
    // Falling and unchanged clock levels are skipped, so the several writes that make up one pulse
    // count once.
    if ((v & 2) && !(last & 2)) bits.push_back((v >> 2) & 1);
    last = v;
  }
  return bits;
}
// Wrapping the list in a call keeps its commas inside parentheses; a bare brace list would be
// split into separate macro arguments by EXPECT_EQ.
std::vector<int> Bits(std::initializer_list<int> b) { return b; }
}  // namespace

// The frame is a start bit 1, opcode 10 and six address bits, 000101 for word 5. The 63 writes add
// up as 9 sent bits at three writes each, 16 received bits at two, and four for chip select
// framing.
TEST_F(MorxWire, EepromReadFrame) {
  ScanCtrl sc;
  const WORD word = 0xB62D;
  int bit = 15;
  // The hook plays the EEPROM's data output: it presents the word on bit 3, highest bit first,
  // moving on by one with each GPIO read.
  chip->gpioReadHook = [&]() -> std::optional<uint8_t> {
    const uint8_t v = ((word >> bit) & 1) ? 0x08 : 0x00;
    --bit;
    return v;
  };
  chip->Clear();
  WORD out = 0;
  ASSERT_TRUE(sc.EEPROM_ReadData(5, &out));
  EXPECT_EQ(out, word);
  auto di = DiBits(*chip);
  di.resize(9);
  EXPECT_EQ(di, Bits({1, 1, 0, 0, 0, 0, 1, 0, 1}));
  EXPECT_EQ(chip->Of(Ev::GpioWrite).size(), 63u);
  EXPECT_EQ(chip->Of(Ev::GpioRead).size(), 16u);
  const auto w = chip->Of(Ev::GpioWrite);
  EXPECT_EQ(w[0].b, 0u);
  EXPECT_EQ(w[1].b, 1u);
  EXPECT_EQ(w[61].b, 0u);
  EXPECT_EQ(w[62].b, 0u);
  // Address 0x45 reaches word 5.
  chip->Clear();
  // Sixteen reads leave the counter at -1, and shifting by a negative count is undefined, so it
  // must be rewound before the second read. The first nine bits match the earlier frame because
  // the address is cut to six bits.
  bit = 15;
  sc.EEPROM_ReadData(0x45, &out);
  di = DiBits(*chip);
  di.resize(9);
  EXPECT_EQ(di, Bits({1, 1, 0, 0, 0, 0, 1, 0, 1}));
}

// A write sends start, opcode 01, six address bits and 16 data bits, 25 in total, so 25 * 3 + 4 =
// 79 GPIO writes. Enable and disable share opcode 00 and differ in the next two bits, 11 against
// 00, followed by ten zero clocks.
TEST_F(MorxWire, EepromWriteAndEnableFrames) {
  ScanCtrl sc;
  chip->Clear();
  ASSERT_TRUE(sc.EEPROM_WriteData(0, 0xA55A));
  EXPECT_EQ(DiBits(*chip), Bits({1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0}));
  EXPECT_EQ(chip->Of(Ev::GpioWrite).size(), 79u);
  chip->Clear();
  ASSERT_TRUE(sc.EEPROM_EnableWrite(1));
  EXPECT_EQ(DiBits(*chip), Bits({1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  chip->Clear();
  ASSERT_TRUE(sc.EEPROM_EnableWrite(0));
  EXPECT_EQ(DiBits(*chip), Bits({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The ten pulses run with CS high and DI low.
  const auto w = chip->Of(Ev::GpioWrite);
  EXPECT_EQ(w[w.size() - 4].b, 3u);
  EXPECT_EQ(w[w.size() - 3].b, 1u);
}

// A line stuck high is valid data and reads as 0xFFFF without a fault. A failed GPIO read yields 0
// and still returns true, so EepromFault is what separates it from a stored zero. The flag is
// cleared before the write case, which makes the fifth request from there fail mid-frame.
TEST_F(MorxWire, EepromStuckAndAbsentDataOut) {
  ScanCtrl sc;
  WORD out = 0;
  chip->gpioReadHook = []() -> std::optional<uint8_t> { return 0xFF; };
  sc.EEPROM_ReadData(3, &out);
  EXPECT_EQ(out, 0xFFFF);
  EXPECT_FALSE(sc.EepromFault());
  chip->failGpioRead = true;
  EXPECT_TRUE(sc.EEPROM_ReadData(3, &out));
  EXPECT_EQ(out, 0x0000);
  // Answered as success, yet the NVRAM layer can tell the word is not real.
  EXPECT_TRUE(sc.EepromFault());
  sc.ClearEepromFault();
  chip->failGpioRead = false;
  chip->failControlAt = chip->requests + 5;
  EXPECT_TRUE(sc.EEPROM_WriteData(3, 1));
  EXPECT_TRUE(sc.EepromFault());
}

// The scan driver: model settings from the built-in tables, start-up with a
// cold and a warm chip, scan parameters, back-track steps, motor slopes and
// phase registers, gamma inversion.
#include <cstring>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "GLAPI.h"

using namespace morx;
using namespace morxtest;

using Bytes = std::vector<uint8_t>;

namespace {
// T of the built-in configuration: 15 scan-mode clocks / 30 MHz, in single precision.
const double kT = static_cast<double>(15.0f / 30000000.0f);

// Periods saturate at 0xFFFF.
WORD Sat(double v) { return v >= 65536 ? 0xFFFF : static_cast<WORD>(v); }

tagScanParameter Param(WORD x, WORD y) {
  tagScanParameter p{};
  p.wXResolution = x;
  p.wYResolution = y;
  return p;
}
}  // namespace

TEST_F(MorxWire, DriverLoadsTheModelRow) {
  for (int row = 0; row < 2; ++row) {
    GLAPI api;
    api.SetModelRow(row);
    chip->Clear();
    ASSERT_TRUE(api.InitializeDriver());
    EXPECT_EQ(api.ErrorByte(), 0);
    const auto usb = chip->Of(Ev::UsbWrite);
    ASSERT_EQ(usb.size(), 1u);
    EXPECT_EQ(usb[0].a, 0x10u);
    EXPECT_EQ(usb[0].b, 0xA4u);
    EXPECT_TRUE(chip->RegWrites().empty());  // the configuration is not sent yet
    EXPECT_EQ(api.ResolutionCount(), 14);
    EXPECT_EQ(api.Resolution(13), 0);
    EXPECT_EQ(api.SpeedCount(), 4);
    EXPECT_EQ(api.CurveCount(), 8);
    EXPECT_EQ(api.GetVertResolution(), 2400);
    EXPECT_EQ(api.GetStaggerCCDLineDifference(), 4);
    EXPECT_EQ(api.GetShadingOffsetPixels(), 2);
    const ScanCtrl& sc = api.Ctrl();
    EXPECT_EQ(sc.GetOpticalResolution(), 2400u);
    EXPECT_EQ(sc.Image(0x16), row == 0 ? 0x33 : 0xB7);
    EXPECT_EQ(sc.StaggerFirst(), row);
    EXPECT_EQ(sc.LineDifference(), 24);
    EXPECT_EQ(sc.m_wBeginScanLine, row == 0 ? 0 : 15);
    // Fast-move timer table: the 512-point curve with top = last - 1 and
    // divisor 2 (no full-step go-home).
    const auto& fm = api.FastMoveTimerTable();
    ASSERT_EQ(fm.count, 512u);
    EXPECT_EQ(fm.table[0], static_cast<WORD>(1.0 / 27 / 2 / kT));
    EXPECT_EQ(fm.table[511], static_cast<WORD>(1.0 / 6464 / kT / 2 + static_cast<double>(0.0000001f)));
    chip->Clear();
    EXPECT_TRUE(api.InitializeDriver());  // once only
    EXPECT_TRUE(chip->events.empty());
  }
}

TEST_F(MorxWire, ScannerStartCold) {
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  chip->reg[0x41] = 0x00;  // the chip lost its power
  chip->Clear();
  ASSERT_TRUE(api.InitializeScanner());
  EXPECT_EQ(api.Ctrl().Shared().lampSelect, 1);
  EXPECT_EQ(chip->buffer[0x20C0], (Bytes{0, 0, 0, 1}));  // lamp select, big-endian
  EXPECT_EQ(chip->reg[0x06] & 0x10, 0x10);
  // The AFE initial table closes the start.
  const auto w = chip->RegWrites();
  ASSERT_GE(w.size(), 9u);
  const std::vector<std::pair<uint8_t, uint8_t>> afe(w.end() - 9, w.end());
  EXPECT_EQ(afe, (std::vector<std::pair<uint8_t, uint8_t>>{{0x51, 0x01}, {0x3A, 0}, {0x3B, 0x23},
                                                           {0x51, 0x02}, {0x3A, 0}, {0x3B, 0x24},
                                                           {0x51, 0x03}, {0x3A, 0}, {0x3B, 0x1F}}));
  EXPECT_EQ(api.Ctrl().AfeImage(0x03), 0x1F);
}

// Warm chip: the lamp select comes back from buffer memory. Every buffer read
// starts with a 2-byte lead, so bytes 2-3 of the read are the first half of
// the stored word; anything but 1 or 2 keeps the start value 1.
TEST_F(MorxWire, ScannerStartWarmRestoresTheLampSelect) {
  struct Case {
    Bytes read;
    int select;
    bool xpaBit;
  } cases[] = {{{0, 0, 0, 2, 0, 0, 0, 0}, 2, true},
               {{0, 0, 0, 0, 0, 2, 0, 0}, 1, false},
               {{0, 0, 0, 7, 0, 0, 0, 0}, 1, false},
               {{0, 0, 0, 1, 0, 0, 0, 1}, 1, false}};
  for (const auto& c : cases) {
    GLAPI api;
    ASSERT_TRUE(api.InitializeDriver());
    chip->reg[0x41] = 0x80;
    chip->inData.assign(c.read.begin(), c.read.end());
    chip->Clear();
    ASSERT_TRUE(api.InitializeScanner());
    EXPECT_EQ(api.Ctrl().Shared().lampSelect, c.select);
    EXPECT_EQ((api.Ctrl().Image(0x03) & 0x20) != 0, c.xpaBit);
    EXPECT_TRUE(chip->Of(Ev::BulkOut).empty());  // nothing written back
    const auto headers = chip->Of(Ev::BulkHeader);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].data, (Bytes{0, 0, 0x82, 0, 8, 0, 0, 0}));
    api.TerminateDriver();
  }
}

TEST_F(MorxWire, ScanParameters) {
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  auto p = Param(600, 74);
  EXPECT_FALSE(api.SetScanParameter(&p));
  p = Param(333, 600);
  EXPECT_FALSE(api.SetScanParameter(&p));
  // 2400 dpi vertically: base 1200, the curve of the horizontal resolution scaled by 0.5.
  p = Param(2400, 2400);
  ASSERT_TRUE(api.SetScanParameter(&p));
  EXPECT_EQ(api.ScanFlags() & 0x08, 0x08u);
  EXPECT_EQ(api.CurrentResolutionIndex(), 1);
  EXPECT_DOUBLE_EQ(api.ScaledPoint(0), 70 * 0.5);
  p = Param(75, 75);
  ASSERT_TRUE(api.SetScanParameter(&p));
  EXPECT_EQ(api.ScanFlags() & 0x08, 0u);
  // Accelerated: the resolution's speed (600 dpi: 4) picks speed index 2.
  p = Param(600, 600);
  p.byAccelerated = 1;
  p.byTransparency = 1;
  p.wWord28 = 5;
  chip->Clear();
  ASSERT_TRUE(api.SetScanParameter(&p));
  EXPECT_EQ(api.CurrentSpeedIndex(), 2);
  EXPECT_EQ(api.ScanFlags() & 0x13, 0x13u);
  EXPECT_EQ(chip->WritesTo(0x03), (Bytes{0x3C}));
  // Horizontal resolutions past the built-in curve set have no curve to scale.
  p = Param(100, 150);
  ASSERT_TRUE(api.SetScanParameter(&p));
  EXPECT_EQ(api.ScanFlags() & 0x01, 0u);
  EXPECT_EQ(api.CurrentSpeedIndex(), 0);

  EXPECT_EQ(api.GetResolutionIndex(600), 5);
  EXPECT_EQ(api.GetResolutionIndex(500), 6);
  EXPECT_EQ(api.GetResolutionIndex(10), 13);
  EXPECT_EQ(api.GetAccelConfigIndex(4), 2);
  EXPECT_EQ(api.CurrentSpeedIndex(), 2);
  EXPECT_EQ(api.GetAccelConfigIndex(3), 0);
  EXPECT_EQ(api.GetMotorStepStyleSetting(300), 1);
  EXPECT_EQ(api.GetMotorStepStyleSetting(4800), 4);
  EXPECT_EQ(api.GetMotorStepStyleSetting(333), 1);
}

TEST_F(MorxWire, BackTrackSteps) {
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  ScanCtrl& sc = api.Ctrl();
  EXPECT_EQ(api.GetScanBackTrackStep(600), 1275);
  EXPECT_EQ(sc.m_iLongBackTrack, 1275);
  EXPECT_EQ(api.GetScanBackTrackStep(1200), 226);
  EXPECT_EQ(sc.m_iLongBackTrack, 0);
  EXPECT_EQ(api.GetScanBackTrackStep(333), 0);
  api.SetBoardVariant(2);
  EXPECT_EQ(api.GetScanBackTrackStep(1200), 180);
  api.SetSeparateExposure(1);
  EXPECT_EQ(api.GetScanBackTrackStep(1200), 226);
  api.SetBoardVariant(1);
  chip->Clear();
  sc.SetColorDepth(24);
  ASSERT_TRUE(api.SetScanBackTrackStep(1200));
  EXPECT_EQ(chip->RegWrites(), (std::vector<std::pair<uint8_t, uint8_t>>{{0x01, sc.Image(0x01)},
                                                                         {0x04, sc.Image(0x04)},
                                                                         {0x22, 226},
                                                                         {0x23, 226}}));
  EXPECT_EQ(sc.ColorLineDistance(), 12);
  chip->Clear();
  api.SetScanBackTrackStep(333);
  EXPECT_EQ(chip->WritesTo(0x22), (Bytes{36}));
  sc.m_iRemainBackTrack = 55;
  chip->Clear();
  api.SetScanBackTrackStep(600);
  EXPECT_EQ(chip->WritesTo(0x23), (Bytes{55}));
}

// Below 200 pulses per second: the four speeds 0.59, 0.69, 0.84 and 1 times
// v; periods 1 / speed / s / T truncated; a long back-track extends the
// table with flat entries.
TEST_F(MorxWire, AbsoluteSlopeTables) {
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  ScanCtrl& sc = api.Ctrl();
  ASSERT_EQ(sc.m_iScanStepType, 2);
  SlopeTblRec t;
  ASSERT_EQ(api.GetAbsoluteSlope(150, &t), 4u);
  EXPECT_EQ(t.table, (std::vector<WORD>{11299, 9661, 7936, 6666}));
  EXPECT_EQ(sc.m_iRemainBackTrack, 0);
  EXPECT_EQ(api.GetAbsoluteSlope(0.5, &t), 0u);
  sc.m_iLongBackTrack = 1275;
  ASSERT_EQ(api.GetAbsoluteSlope(150, &t), 510u);
  EXPECT_EQ(sc.m_iRemainBackTrack, 255);
  EXPECT_EQ(t.table[3], 6666);
  EXPECT_EQ(t.table[509], static_cast<WORD>(1.0 / 150 / kT / 2 + static_cast<double>(0.0000001f)));
  // Back-track disabled in 0x02: the count becomes 8, within 2c, no extension.
  sc.SetImage(0x02, static_cast<BYTE>(sc.Image(0x02) | 0x40));
  ASSERT_EQ(api.GetAbsoluteSlope(150, &t), 4u);
  EXPECT_EQ(sc.m_iLongBackTrack, 8);
  sc.SetImage(0x02, static_cast<BYTE>(sc.Image(0x02) & ~0x40));
  sc.m_iLongBackTrack = 0;
  // On the curve: entries up to k follow it, the rest hold the top speed.
  const double v = 1000;
  const DWORD n = api.GetAbsoluteSlope(v, &t);
  const double* curve = api.ActiveCurve().points;
  int k = 0;
  for (int i = api.ActiveCurve().count - 1; i >= 1; --i)
    if (curve[i] < 1000) {
      k = i;
      break;
    }
  ASSERT_EQ(n, static_cast<DWORD>((k + 3) & ~1));
  for (int j = 0; j <= k; ++j) ASSERT_EQ(t.table[j], Sat(1.0 / curve[j] / 2 / kT)) << j;
  for (DWORD j = k + 1; j < n; ++j) EXPECT_EQ(t.table[j], static_cast<WORD>(1.0 / v / kT / 2 + 1e-7f));
  // Above the curve's last speed the speed is capped at it.
  ASSERT_GT(api.GetAbsoluteSlope(1e6, &t), 4u);
  EXPECT_EQ(t.table.back(), static_cast<WORD>(1.0 / 7547 / kT / 2 + 1e-7f));
}

// The long back-track count d extends a c-entry table when d > 2c:
// f = min(d / 2, 510), remaining = max(d - 2f, 1), e = (f + 1 - c) rounded
// down to even; else nothing remains. At 150 pulses per second c = 4.
TEST_F(MorxWire, BackTrackExtensionOfTheAbsoluteSlope) {
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  ScanCtrl& sc = api.Ctrl();
  struct Case {
    INT d;
    DWORD count;
    INT remaining;
  } cases[] = {{0, 4, 0}, {8, 4, 0}, {9, 4, 1}, {20, 10, 1}, {21, 10, 1}, {1275, 510, 255}, {2000, 510, 980}};
  const WORD flat = static_cast<WORD>(1.0 / 150 / kT / 2 + static_cast<double>(0.0000001f));
  for (const auto& c : cases) {
    sc.m_iLongBackTrack = c.d;
    sc.m_iRemainBackTrack = -7;
    SlopeTblRec t;
    ASSERT_EQ(api.GetAbsoluteSlope(150, &t), c.count) << c.d;
    EXPECT_EQ(sc.m_iRemainBackTrack, c.remaining) << c.d;
    for (DWORD j = 4; j < c.count; ++j) ASSERT_EQ(t.table[j], flat) << c.d << " " << j;
  }
}

TEST_F(MorxWire, ScanSpeedZeroUsesTheLinePeriod) {
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  chip->reg[0x38] = 0x12;
  chip->reg[0x39] = 0x34;
  chip->Clear();
  ASSERT_TRUE(api.SetScanAbsSpeed(0));
  EXPECT_EQ(api.Ctrl().Shared().linePeriod, 0x1234);
  ASSERT_TRUE(chip->buffer.count(0x2000));
  EXPECT_EQ(chip->buffer[0x2000], (Bytes{0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12}));
  for (uint8_t r : {0x60, 0x61, 0x62, 0x63, 0x64, 0x65}) EXPECT_EQ(chip->WritesTo(r), (Bytes{0})) << int(r);
  // Buffered: the line period comes from the pending store.
  api.Ctrl().SetIOMode(kIoBuffered);
  api.Ctrl().WriteTwiRegister(0x38, 0x2222);
  ASSERT_TRUE(api.SetScanAbsSpeed(0));
  EXPECT_EQ(api.Ctrl().Shared().linePeriod, 0x2222);
}

namespace {
struct Phase {
  DWORD p63, p60, e;
};
// The motor phase registers as stated: S = sum(entry - 1), e = last entry,
// m = (int)(k e) s (16 bits), capped at the line period as (int)(LP - k / s),
// M = m - (s - 1).
Phase Expected(const std::vector<WORD>& t, double k, int s, WORD lp, int r1f, int r22) {
  long long S = 0;
  for (WORD w : t) S += w - 1;
  const DWORD e = t.back();
  WORD m = static_cast<WORD>(static_cast<int>(k * e) * s);
  if (m > lp) m = static_cast<WORD>(static_cast<int>(lp - k / s));
  const long long M = static_cast<long long>(m) - (s - 1);
  return {static_cast<DWORD>((S + static_cast<long long>(e) * r1f) % M),
          static_cast<DWORD>((S + static_cast<long long>(e) * r22) % M), e};
}
DWORD Tri(const WireChip& chip, uint8_t r) {
  return static_cast<DWORD>(chip.reg[r] << 16 | chip.reg[r + 1] << 8 | chip.reg[r + 2]);
}
}  // namespace

TEST_F(MorxWire, ScanSpeedSetsTheSlopeAndPhaseRegisters) {
  struct Case {
    WORD y;
    double speed;
    double k;
    WORD lp;
  } cases[] = {{600, 1000, 4, 0x55F0}, {300, 400, 8, 0x55F0}, {600, 3000, 4, 0x0800},
               {2400, 150, 1, 0x55F0}, {4800, 2000, 0.5, 0x55F0}};
  for (const auto& c : cases) {
    GLAPI api;
    ASSERT_TRUE(api.InitializeDriver());
    auto p = Param(600, c.y);
    api.SetScanParameter(&p);
    chip->reg[0x38] = static_cast<uint8_t>(c.lp >> 8);
    chip->reg[0x39] = static_cast<uint8_t>(c.lp);
    ASSERT_TRUE(api.SetScanAbsSpeed(c.speed)) << c.y << " " << c.speed;
    SlopeTblRec t;  // the same table, computed again from the same active curve
    const DWORD n = api.GetAbsoluteSlope(c.speed, &t);
    ASSERT_GT(n, 0u);
    // The active curve is the first built-in one whose last speed exceeds v.
    EXPECT_GT(api.ActiveCurve().points[api.ActiveCurve().count - 1], c.speed);
    const Phase ph = Expected(t.table, c.k, 2, c.lp, api.Ctrl().Image(0x1F), api.Ctrl().Image(0x22));
    EXPECT_EQ(api.Ctrl().LastScanSlopePeriod(), ph.e);
    EXPECT_EQ(Tri(*chip, 0x63), ph.p63) << c.y << " " << c.speed;
    EXPECT_EQ(Tri(*chip, 0x60), ph.p60) << c.y << " " << c.speed;
    EXPECT_EQ(chip->reg[0x21], static_cast<uint8_t>((n + 1) / 2));
  }
}

// At the top of the fastest curve the absolute slope has 512 entries: the
// controller gets 510 of them ending on the run period, and the phase
// registers are summed over what it got.
TEST_F(MorxWire, FastestScanSpeedProgramsAFittedSlope) {
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  auto p = Param(600, 600);
  ASSERT_TRUE(api.SetScanParameter(&p));
  const WORD lp = 0x55F0;
  chip->reg[0x38] = static_cast<uint8_t>(lp >> 8);
  chip->reg[0x39] = static_cast<uint8_t>(lp);
  chip->Clear();
  ASSERT_TRUE(api.SetScanAbsSpeed(8000));
  SlopeTblRec t;
  ASSERT_EQ(api.GetAbsoluteSlope(8000, &t), 512u);
  EXPECT_EQ(chip->reg[0x21], 255);
  EXPECT_EQ(chip->reg[0x24], 255);
  EXPECT_EQ(chip->reg[0x69], 255);
  const WORD base = api.Ctrl().m_wSlopeAddress[1];
  ASSERT_EQ(chip->buffer[base].size(), 1020u);
  std::vector<WORD> uploaded(t.table.begin(), t.table.begin() + 509);
  uploaded.push_back(t.table.back());
  for (size_t i = 0; i < uploaded.size(); ++i)
    ASSERT_EQ(chip->buffer[base][2 * i] | chip->buffer[base][2 * i + 1] << 8, uploaded[i]) << i;
  const Phase ph = Expected(uploaded, 4, 2, lp, api.Ctrl().Image(0x1F), api.Ctrl().Image(0x22));
  EXPECT_EQ(api.Ctrl().LastScanSlopePeriod(), t.table.back());
  EXPECT_EQ(Tri(*chip, 0x63), ph.p63);
  EXPECT_EQ(Tri(*chip, 0x60), ph.p60);
}

TEST_F(MorxWire, FixedAndAutoRunSlopes) {
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  SlopeTblRec t;
  // The fast-move curve with factor 5400 saturates every entry.
  ASSERT_TRUE(api.GetFastMoveSlope(&t));
  ASSERT_EQ(t.count, 512u);
  for (WORD w : t.table) ASSERT_EQ(w, 0xFFFF);
  ASSERT_TRUE(api.GetAutoRunMotorSlope(4, 1, 2, &t));
  EXPECT_EQ(t.table[0], static_cast<WORD>(1.0 / 27 / 1 / 2 / kT));
  EXPECT_EQ(t.table[1], static_cast<WORD>(1.0 / 38 / 1 / 2 / kT));
  EXPECT_FALSE(api.GetAutoRunMotorSlope(513, 1, 2, &t));
  EXPECT_FALSE(api.GetAutoRunMotorSlope(4, 0, 2, &t));
}

TEST_F(MorxWire, GammaInversion) {
  std::vector<BYTE> in(65536);
  std::vector<WORD> out(256);
  // Linear: every level starts at 256 l.
  for (int i = 0; i < 65536; ++i) in[i] = static_cast<BYTE>(i >> 8);
  EXPECT_EQ(GLAPI::ConvertGamma(in.data(), out.data()), 0u);
  for (int l = 0; l < 256; ++l) ASSERT_EQ(out[l], 256 * l);
  // Falling.
  for (int i = 0; i < 65536; ++i) in[i] = static_cast<BYTE>(255 - (i >> 8));
  EXPECT_EQ(GLAPI::ConvertGamma(in.data(), out.data()), 4u);
  EXPECT_EQ(out[255], 0);
  EXPECT_EQ(out[0], 255 * 256);
  // Levels four apart: the gaps filled by the truncated step.
  for (int i = 0; i < 65536; ++i) in[i] = static_cast<BYTE>((i >> 10) * 4);
  EXPECT_EQ(GLAPI::ConvertGamma(in.data(), out.data()), 2u);  // highest 252 < 255
  EXPECT_EQ(out[1], 256);
  EXPECT_EQ(out[3], 768);
  EXPECT_EQ(out[4], 1024);
  EXPECT_EQ(out[252], 63 * 1024);
  EXPECT_EQ(out[253], 0xFF);
  EXPECT_EQ(out[255], 0xFF);
  // A range of 10 to 200: both ends filled.
  for (int i = 0; i < 65536; ++i) in[i] = static_cast<BYTE>(10 + (i * 190) / 65535);
  EXPECT_EQ(GLAPI::ConvertGamma(in.data(), out.data()), 3u);
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[5], 0);
  EXPECT_EQ(out[201], 0xFF);
  EXPECT_EQ(out[10], 0);
}

TEST_F(MorxWire, DriverNameResolutionAndMargins) {
  GLAPI api;
  DRIVERPARAM bad{7, "Mirabex"};
  EXPECT_FALSE(api.SetDriverParameters(&bad));
  EXPECT_STREQ(api.DriverName(), "");
  const std::string longName(100, 'x');
  DRIVERPARAM good{8, longName.c_str()};
  EXPECT_TRUE(api.SetDriverParameters(&good));
  EXPECT_EQ(std::string(api.DriverName()), std::string(63, 'x'));
  ASSERT_TRUE(api.InitializeDriver());
  chip->Clear();
  api.SetScanResolution(600, 8);
  api.SetScanResolution(1200, 1);
  api.SetScanMargin(300, 900, 3);
  const auto w = chip->RegWrites();
  ASSERT_EQ(w.size(), 8u);
  EXPECT_EQ((w[0].second << 8) | w[1].second, 2400);
  EXPECT_EQ((w[2].second << 8) | w[3].second, 1200);
  EXPECT_EQ((w[4].second << 8) | w[5].second, 100 + api.Ctrl().TotalDummyPixels());
  EXPECT_EQ((w[6].second << 8) | w[7].second, 300 + api.Ctrl().TotalDummyPixels());
  EXPECT_TRUE(api.TerminateDriver());
  EXPECT_FALSE(api.Initialised());
}

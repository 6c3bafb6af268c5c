// The optical model at the wire: black level against the offset registers
// per pixel parity, the gain stages and the PGA, lamp drive and exposure,
// darkness, the platen's zones as a reference search sees them, the strip's
// fall-off, uploaded shading and gamma, the adapter's window, the warm-up,
// and the switches that break each of them.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "wire.h"

namespace simrts {
namespace {

using zksim::rts8822::Config;
using zksim::rts8822::Faults;
namespace optics = zksim::rts8822::optics;

enum class Lamp { Off, Flatbed, Adapter };

// A scan window in sensor pixels (2400 per inch) and lines; 16-bit samples
// unless told otherwise.
struct Window {
  uint32_t start = 1;  // sensor pixel of output pixel 0
  uint32_t pixels = 16;
  uint8_t ratio = 1;
  uint32_t lines = 4;
  uint8_t channelsCode = 3;
  uint8_t depthCode = 2;
  uint8_t stepDivider = 0;  // 0: 2400 lines per inch, 3: 600
  uint8_t shading = 0;      // 0xE9CF bits 1-3: white unity 0x2000, white on, dark on
};

// The front end of all three channels.
struct FrontEnd {
  uint8_t pga = 0, gain1 = 4, gain2 = 4;  // gain 4: A = 1
  uint16_t evenFirst = 266, oddFirst = 266;  // +10 codes: black level 0
  uint8_t evenSecond = 0, oddSecond = 0;
};

class Optics : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    make({}, {});
  }
  void make(Config c, Faults f) {
    c.optical = true;
    dev = std::make_unique<Rts8822Device>(c);
    dev->setFaults(f);
    wire = std::make_unique<Wire>(Wire{*dev});
  }

  void frontEnd(const FrontEnd& fe) {
    ASSERT_TRUE(wire->writeReg(0xE813, uint8_t(fe.pga | fe.pga << 2 | fe.pga << 4)));
    ASSERT_TRUE(wire->writeRegs(0xE814, {fe.gain1, fe.gain1, fe.gain1, fe.gain2, fe.gain2, fe.gain2}));
    std::vector<uint8_t> off;
    for (int c = 0; c < 3; ++c) {
      off.push_back(uint8_t(fe.evenFirst));
      off.push_back(uint8_t((fe.evenFirst >> 8) << 7 | fe.evenSecond));
      off.push_back(uint8_t(fe.oddFirst));
      off.push_back(uint8_t((fe.oddFirst >> 8) << 7 | fe.oddSecond));
    }
    ASSERT_TRUE(wire->writeRegs(0xE81A, off));
  }

  void lamp(Lamp l) {
    ASSERT_TRUE(wire->setBits(0xE955, 0x10, l == Lamp::Adapter ? 0x10 : 0x00));
    ASSERT_TRUE(wire->setBits(0xE946, 0x40, l == Lamp::Off ? 0x00 : 0x40));
  }

  // Scans the window with the carriage at `position` steps from home.
  std::vector<uint8_t> shoot(const Window& w, Lamp l, int32_t position = 0) {
    ScanSetup s;
    s.pixels = w.pixels;
    s.lines = w.lines;
    s.ratio = w.ratio;
    s.channelsCode = w.channelsCode;
    s.order = w.channelsCode == 3 ? 0b100100 : 0;
    s.depthCode = w.depthCode;
    s.stepDivider = w.stepDivider;
    program(*wire, s);
    const uint32_t end = w.start + w.pixels * w.ratio;
    EXPECT_TRUE(wire->writeRegs(0xE8B0, {uint8_t(w.start), uint8_t(w.start >> 8), uint8_t(end), uint8_t(end >> 8)}));
    EXPECT_TRUE(wire->setBits(0xE9CF, 0x0E, w.shading));
    lamp(l);
    dev->setCarriagePosition(position);
    std::vector<uint8_t> data;
    EXPECT_TRUE(wire->setBits(0xE800, 0x80, 0x80));
    zk::clock::advance(dev->currentRun().durationMicros + 1);
    const uint32_t total = uint32_t(dev->currentRun().totalBytes);
    EXPECT_EQ(wire->fifoSetup(total / 2), zksim::kOk);
    uint32_t done = 0;
    EXPECT_EQ(wire->bulkIn(data, total, &done), zksim::kOk);
    EXPECT_EQ(done, total);
    return data;
  }

  // The level (8-bit units) of 16-bit sample (line, pixel, slot).
  static double level(const std::vector<uint8_t>& d, const Window& w, uint32_t line, uint32_t j, uint32_t slot = 0) {
    const uint32_t ch = w.channelsCode;
    const size_t i = 2 * ((size_t(line) * w.pixels + j) * ch + slot);
    return (d[i] | d[i + 1] << 8) / 256.0;
  }
  // The mean level of slot 0 over all lines and the pixels j of [from, to) with j % step == phase.
  static double mean(const std::vector<uint8_t>& d, const Window& w, uint32_t from, uint32_t to, uint32_t step = 1,
                     uint32_t phase = 0, uint32_t slot = 0) {
    double sum = 0;
    int n = 0;
    for (uint32_t t = 0; t < w.lines; ++t)
      for (uint32_t j = from; j < to; ++j)
        if (j % step == phase) {
          sum += level(d, w, t, j, slot);
          ++n;
        }
    return n ? sum / n : 0;
  }

  // The lowest and highest level of slot `slot` in line 0 over pixels [from, to).
  static std::pair<double, double> range(const std::vector<uint8_t>& d, const Window& w, uint32_t from, uint32_t to,
                                         uint32_t slot = 0) {
    double lo = 1e9, hi = 0;
    for (uint32_t j = from; j < to; ++j) {
      lo = std::min(lo, level(d, w, 0, j, slot));
      hi = std::max(hi, level(d, w, 0, j, slot));
    }
    return {lo, hi};
  }

  // A window of the white strip at home: x about 0.5 in.
  static Window strip(uint32_t pixels = 64) {
    Window w;
    w.start = (optics::kDummyPixelsSony + 1200) | 1;
    w.pixels = pixels;
    return w;
  }
  // Lights a lamp and lets it warm up, so that scans compare at one light.
  void settle(Lamp l = Lamp::Flatbed) {
    lamp(l);
    zk::clock::advance(optics::kSettleMicros);
  }
  // PWM drive in the 6-bit mode at a duty.
  void duty(uint8_t d) { ASSERT_TRUE(wire->writeReg(0xE948, uint8_t(0x40 | (d & 0x3F)))); }
};

TEST_F(Optics, TheBlackLevelFollowsEachParitysOffsetRegistersInBothSets) {
  struct Case {
    const char* name;
    uint16_t evenFirst, oddFirst;
    uint8_t evenSecond, oddSecond;
    double even, odd;  // expected levels: −1 + 0.1 × first codes + 0.025 × second codes, at 0 and above
  } cases[] = {
      {"the predicted start and the target window", 300, 376, 0, 0, 3.4, 11.0},
      {"parities swapped", 376, 300, 0, 0, 11.0, 3.4},
      {"registers below the base lower it", 100, 276, 0, 0, 0.0, 1.0},
      {"the highest first-set code", 511, 256, 0, 0, 24.5, 0.0},
      {"the second set adds its own fine steps", 300, 300, 124, 24, 4.9, 2.8},
  };
  Window w;
  w.pixels = 40;
  w.lines = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frontEnd({0, 4, 4, c.evenFirst, c.oddFirst, c.evenSecond, c.oddSecond});
    // The window starts at an odd sensor pixel: even output pixels take the even registers.
    const auto d = shoot(w, Lamp::Off);
    // The level clips at 0 and noise of ±1 averages in: allow for both near 0.
    const double tolerance = 0.35;
    EXPECT_NEAR(mean(d, w, 0, w.pixels, 2, 0), c.even, c.even < 1.5 ? 0.6 : tolerance);
    EXPECT_NEAR(mean(d, w, 0, w.pixels, 2, 1), c.odd, c.odd < 1.5 ? 0.6 : tolerance);
  }
  EXPECT_EQ(violations(), 0u) << dump();
}

TEST_F(Optics, AtLowerResolutionsEveryPixelTakesTheEvenRegisters) {
  frontEnd({0, 4, 4, 376, 256, 0, 0});
  Window w;
  w.ratio = 4;  // 600 dpi: sensor pixels 1, 5, 9, ... are all odd
  w.pixels = 40;
  w.lines = 8;
  const auto d = shoot(w, Lamp::Off);
  EXPECT_NEAR(mean(d, w, 0, w.pixels, 2, 0), 11.0, 0.35);
  EXPECT_NEAR(mean(d, w, 0, w.pixels, 2, 1), 11.0, 0.35);
}

TEST_F(Optics, BothGainStagesAmplifyByFortyOverFortyFourLessTheCodeAndThePgaStepsOnTop) {
  struct Case {
    uint8_t gain1, gain2, pga;
  } cases[] = {{0, 4, 0}, {14, 4, 0}, {24, 4, 0}, {31, 4, 0}, {4, 0, 0}, {4, 31, 0}, {10, 20, 0},
               {4, 4, 1}, {4, 4, 2}, {4, 4, 3}};
  const Window w = strip();
  duty(0);  // the dimmest drive keeps code 31 below clipping
  frontEnd({});
  settle();
  const double unity = mean(shoot(w, Lamp::Flatbed), w, 0, w.pixels);
  ASSERT_GT(unity, 30.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "gains " << int(c.gain1) << "/" << int(c.gain2) << " pga " << int(c.pga));
    FrontEnd fe;
    fe.gain1 = c.gain1;
    fe.gain2 = c.gain2;
    fe.pga = c.pga;
    frontEnd(fe);
    const double expect = unity * 40.0 / (44 - c.gain1) * 40.0 / (44 - c.gain2) * optics::kPga[c.pga];
    EXPECT_LT(expect, 250.0);
    EXPECT_NEAR(mean(shoot(w, Lamp::Flatbed), w, 0, w.pixels), expect, expect * 0.01 + 0.3);
  }
  EXPECT_DOUBLE_EQ(optics::adcGain(0), 40.0 / 44.0);
  EXPECT_DOUBLE_EQ(optics::adcGain(31), 40.0 / 13.0);
}

TEST_F(Optics, BrightnessFollowsTheLampDriveAndTheExposure) {
  const Window w = strip();
  frontEnd({});
  settle();
  // No PWM drive: the lamp runs at full light.
  const double full = mean(shoot(w, Lamp::Flatbed), w, 0, w.pixels);
  struct Case {
    const char* name;
    uint8_t pwm, pwm8;     // 0xE948, 0xE9E0
    uint32_t period, expt; // 0xE830, 0xE836 (the first slot's exposure)
    double factor;
    uint32_t multi = 0;    // 0xE8E1: one exposure period of a multiple-exposure line, less 1
  } cases[] = {
      {"6-bit drive at full duty", 0x7F, 0x00, 0, 0, 1.0},
      {"6-bit drive at duty 0", 0x40, 0x00, 0, 0, optics::kDutyFloor},
      {"6-bit drive at duty 21", 0x40 | 21, 0x00, 0, 0, optics::kDutyFloor + (1 - optics::kDutyFloor) / 3},
      {"8-bit drive at duty 255", 0x7F, 0xC0, 0, 0, 1.0},
      {"8-bit drive at duty 0", 0x00, 0x80, 0, 0, optics::kDutyFloor},
      {"exposure half the line period", 0x00, 0x00, 10000, 5000, 0.5},
      {"exposure longer than the line period", 0x00, 0x00, 10000, 20000, 1.0},
      // Four exposures of 5000 in a line of 40000: each fills its own period.
      {"multiple exposure counts each exposure against its period", 0x00, 0x00, 40000, 5000, 1.0, 4999},
      {"multiple exposure half of each period", 0x00, 0x00, 40000, 5000, 0.5, 9999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(wire->writeReg(0xE948, c.pwm));
    ASSERT_TRUE(wire->writeReg(0xE9E0, c.pwm8));
    ASSERT_TRUE(wire->writeRegs(0xE830, {uint8_t(c.period), uint8_t(c.period >> 8), uint8_t(c.period >> 16)}));
    ASSERT_TRUE(wire->writeRegs(0xE836, {uint8_t(c.expt), uint8_t(c.expt >> 8), uint8_t(c.expt >> 16)}));
    ASSERT_TRUE(wire->writeRegs(0xE8E1, {uint8_t(c.multi), uint8_t(c.multi >> 8), uint8_t(c.multi >> 16)}));
    EXPECT_NEAR(mean(shoot(w, Lamp::Flatbed), w, 0, w.pixels), full * c.factor, full * 0.01 + 0.3);
  }
}

TEST_F(Optics, WithoutLightTheStripReadsTheBlackLevel) {
  const Window w = strip();
  frontEnd({0, 4, 4, 376, 376, 0, 0});
  const double black = mean(shoot(w, Lamp::Off), w, 0, w.pixels);
  EXPECT_NEAR(black, 11.0, 0.35);
  struct Case {
    const char* name;
    Lamp lamp;
    bool adapterAttached, darkLamp, adapterAbsent;
  } cases[] = {
      {"both lamps off", Lamp::Off, true, false, false},
      {"a dark flatbed lamp", Lamp::Flatbed, false, true, false},
      {"the adapter lamp away from the adapter's window", Lamp::Adapter, true, false, false},
      {"the adapter lamp with no adapter attached", Lamp::Adapter, false, false, false},
      {"the adapter lamp with the adapter absent", Lamp::Adapter, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.adapterAttached = c.adapterAttached;
    Faults f;
    f.darkLamp = c.darkLamp;
    f.adapterAbsent = c.adapterAbsent;
    make(cfg, f);
    frontEnd({0, 4, 4, 376, 376, 0, 0});
    const auto d = shoot(w, c.lamp);
    EXPECT_DOUBLE_EQ(mean(d, w, 0, w.pixels), black);
    if (c.lamp != Lamp::Off) {
      EXPECT_TRUE(dev->lampOn(c.lamp == Lamp::Adapter ? 1 : 0));
    }
    EXPECT_EQ(dev->reg(0xE969) & 0x02, c.adapterAttached && !c.adapterAbsent ? 0 : 0x02);
  }
}

TEST_F(Optics, TheAdapterLampLightsItsWindowClearAboveTheFilmAndTheFilmBelow) {
  Config cfg;
  cfg.adapterAttached = true;
  make(cfg, {});
  frontEnd({});
  settle(Lamp::Adapter);
  Window w;
  w.ratio = 8;  // 300 dpi, x from 0 to 4.25 in
  w.start = optics::kDummyPixelsSony * 8 + 1;
  w.pixels = 1275;
  w.lines = 2;
  const auto clear = shoot(w, Lamp::Adapter, int32_t(3.7 * 2400));
  const auto film = shoot(w, Lamp::Adapter, int32_t(5.0 * 2400));
  const auto above = shoot(w, Lamp::Adapter, int32_t(3.0 * 2400));
  const uint32_t left = uint32_t(optics::kTaLeft * 300) + 2, right = uint32_t(optics::kTaRight * 300) - 2;
  EXPECT_GT(mean(clear, w, left, right), 100.0);
  EXPECT_LT(mean(clear, w, 0, left - 4), 0.6);
  EXPECT_LT(mean(clear, w, right + 4, w.pixels), 0.6);
  EXPECT_LT(mean(above, w, left, right), 0.6);
  // The film carries the test image: it varies from column to column.
  const auto [lo, hi] = range(film, w, left, right);
  EXPECT_GT(hi - lo, 50.0);
}

TEST_F(Optics, TheStripFallsOffMildlyTowardsTheEndsOfTheLine) {
  frontEnd({});
  duty(20);
  settle();
  Window w;
  w.ratio = 8;
  w.start = (optics::kDummyPixelsSony + 30) * 8 + 1;  // x from 0.1 in
  w.pixels = 2520;                                     // to 8.5 in
  w.lines = 2;
  const auto d = shoot(w, Lamp::Flatbed);
  const double middle = mean(d, w, 1245, 1285), edge = mean(d, w, 2470, 2510), start = mean(d, w, 10, 50);
  const double expectEdge = optics::lampProfile(8.33) / optics::lampProfile(4.25);
  EXPECT_NEAR(edge / middle, expectEdge, 0.02);
  EXPECT_NEAR(start / middle, optics::lampProfile(0.2) / optics::lampProfile(4.25), 0.02);
  EXPECT_LT(edge / middle, 0.9);
  EXPECT_GT(edge / middle, 0.8);
  // Never zero anywhere on the strip (white shading divides by it).
  for (uint32_t j = 0; j < w.pixels; ++j) ASSERT_GT(level(d, w, 0, j), 20.0) << j;
}

// The reference search's scan: grey, 600 × 600 dpi, 0.3 × 0.4 in from left 4
// (plus the 50 dummy pixels) and line 1, offsets 0, PGA 3, gains 4, duty 38.
TEST_F(Optics, TheReferenceScanSeesTheShieldedEdgeTheFrameAndTheDocument) {
  for (const bool flat : {false, true}) {
    SCOPED_TRACE(flat ? "flat platen" : "platen with the frame");
    Faults f;
    f.flatPlaten = flat;
    make({}, f);
    frontEnd({3, 4, 4, 0, 0, 0, 0});
    duty(38);
    Window w;
    w.channelsCode = 1;
    w.depthCode = 0;
    w.ratio = 4;
    w.start = (4 + optics::kDummyPixelsSony) * 4 + 1;
    w.pixels = 180;
    w.lines = 240;
    w.stepDivider = 3;
    const auto d = shoot(w, Lamp::Flatbed);
    ASSERT_EQ(d.size(), 180u * 240u);
    auto at = [&](uint32_t t, uint32_t j) { return double(d[t * 180 + j]); };
    auto area = [&](uint32_t t0, uint32_t t1, uint32_t j0, uint32_t j1) {
      double s = 0;
      for (uint32_t t = t0; t < t1; ++t)
        for (uint32_t j = j0; j < j1; ++j) s += at(t, j);
      return s / ((t1 - t0) * (j1 - j0));
    };
    // Line t lies at y = (1 + t) / 600 in, column j at x = (4 + j) / 600 in:
    // the strip ends at line 224.
    const uint32_t end = uint32_t(optics::kStripEnd * 600) - 1;
    ASSERT_EQ(end, 224u);
    EXPECT_LT(area(0, 20, 0, 54), 2.0);      // shielded
    EXPECT_GT(area(0, 20, 58, 180), 100.0);  // the strip
    EXPECT_GT(area(0, end - 4, 58, 100), 100.0);
    if (!flat) {
      EXPECT_LT(area(end + 3, 240, 58, 99), 10.0);  // the frame below the strip
      EXPECT_GT(area(end + 3, 240, 104, 180), 40.0);  // the document right of it
      EXPECT_GT(area(end + 2, end + 6, 104, 180), 100.0);  // its white top margin
    } else {
      EXPECT_GT(area(end + 3, 240, 58, 99), 100.0);  // no frame: the strip goes on
    }
    EXPECT_LT(area(end + 3, 240, 0, 54), 2.0);  // still shielded
    // Where a five-sample step is steepest: columns over lines [t0, t1), or lines over columns [j0, j1).
    auto steepest = [&](bool columns, uint32_t from, uint32_t to, bool falling) {
      std::vector<double> profile(columns ? 180 : 240, 0.0);
      for (uint32_t i = 0; i < profile.size(); ++i)
        for (uint32_t k = from; k < to; ++k) profile[i] += columns ? at(k, i) : at(i, k);
      uint32_t best = 0;
      double top = -1e18;
      for (uint32_t i = 0; i + 5 < profile.size(); ++i) {
        const double step = falling ? profile[i] - profile[i + 5] : profile[i + 5] - profile[i];
        if (step > top) top = step, best = i;
      }
      return best + 5;
    };
    // A five-sample step is as steep for the five places that straddle the edge.
    auto within = [](uint32_t v, uint32_t edge) { return v >= edge && v <= edge + 5; };
    EXPECT_PRED2(within, steepest(true, 0, 20, false), 56u);
    if (!flat) {
      EXPECT_PRED2(within, steepest(false, 60, 100, true), end);
      EXPECT_PRED2(within, steepest(true, end + 3, 240, false), 101u);
    }
  }
}

TEST_F(Optics, PlatenZonesAsTheyMapFromScanResolutionPixels) {
  using optics::Zone;
  struct Case {
    double q;
    uint32_t xDpi;
    double y;
    uint8_t ccd;
    bool flat;
    Zone zone;
  } cases[] = {
      {49, 600, 0.0, 1, false, Zone::Dummy},       {50, 600, 0.0, 1, false, Zone::Shielded},
      {23, 600, 0.0, 0, false, Zone::Dummy},       {24, 600, 0.0, 0, false, Zone::Shielded},
      {50 + 59, 600, 0.1, 1, false, Zone::Shielded}, {50 + 60, 600, 0.1, 1, false, Zone::Strip},
      {50 + 100, 600, 0.37, 1, false, Zone::Strip},  {50 + 105, 600, 0.37, 1, false, Zone::Strip},
      {50 + 100, 600, 0.38, 1, false, Zone::Frame},  {50 + 100, 600, 0.38, 1, true, Zone::Strip},
      {50 + 105, 600, 0.38, 1, false, Zone::Document},
      // The bed holds the frame and 8.5 in of document: it ends at 8.675 in.
      {50 + 5204, 600, 1.0, 1, false, Zone::Document}, {50 + 5206, 600, 1.0, 1, false, Zone::OffBed},
      {50 + 200, 600, 11.8, 1, false, Zone::OffBed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "q " << c.q << " y " << c.y);
    EXPECT_EQ(optics::platenZone(c.q, c.xDpi, c.y, c.ccd, c.flat), c.zone);
  }
}

// Dark and white rows as the chip takes them: 16-bit entries, the white ones
// gains with 0x4000 for 1.
std::vector<uint8_t> row(const std::vector<uint16_t>& entries) {
  std::vector<uint8_t> bytes;
  for (uint16_t e : entries) {
    bytes.push_back(uint8_t(e));
    bytes.push_back(uint8_t(e >> 8));
  }
  return bytes;
}

TEST_F(Optics, UploadedShadingTakesTheNonUniformLineFlat) {
  frontEnd({0, 4, 4, 300, 300, 0, 0});  // a black level of about 3.4
  duty(30);
  Window w;
  w.ratio = 8;
  w.start = (optics::kDummyPixelsSony + 30) * 8 + 1;
  w.pixels = 2520;
  w.lines = 2;
  const auto dark = shoot(w, Lamp::Off);
  settle();
  const auto white = shoot(w, Lamp::Flatbed);
  auto spread = [&](const std::vector<uint8_t>& d, uint32_t slot) {
    const auto [lo, hi] = range(d, w, 0, w.pixels, slot);
    return (hi - lo) / hi;
  };
  const double target = 200.0;
  for (uint8_t c = 0; c < 3; ++c) {
    std::vector<uint16_t> darkRow(w.pixels), gains(w.pixels);
    for (uint32_t j = 0; j < w.pixels; ++j) {
      const double b = (level(dark, w, 0, j, c) + level(dark, w, 1, j, c)) / 2;
      const double v = (level(white, w, 0, j, c) + level(white, w, 1, j, c)) / 2;
      darkRow[j] = uint16_t(b * 256);
      gains[j] = uint16_t(std::min(65535.0, target / (v - b) * 0x4000));
    }
    ASSERT_TRUE(wire->shadingRow(c, false, row(darkRow)));
    ASSERT_TRUE(wire->shadingRow(c, true, row(gains)));
  }
  w.shading = 0x0C;
  const auto shaded = shoot(w, Lamp::Flatbed);
  for (uint32_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    EXPECT_GT(spread(white, c), 0.15);
    EXPECT_LT(spread(shaded, c), 0.03);
    EXPECT_NEAR(mean(shaded, w, 0, w.pixels, 1, 0, c), target, 2.0);
  }
  // 0xE9CF bit 1 makes 0x2000 the unity gain: the same rows double the level, clipped.
  w.shading = 0x0E;
  const auto doubled = shoot(w, Lamp::Flatbed);
  EXPECT_NEAR(mean(doubled, w, 0, w.pixels), 255.9, 0.2);
  EXPECT_EQ(violations(), 0u) << dump();
}

TEST_F(Optics, AnUploadedGammaTableShowsInTheStream) {
  frontEnd({});
  duty(30);
  Window w = strip(200);
  w.depthCode = 0;
  w.lines = 3;
  settle();
  const auto plain = shoot(w, Lamp::Flatbed);
  // Three tables of 256 entries at 0, 256 and 512: inverted, halved, squared.
  std::vector<uint8_t> tables(768);
  for (int i = 0; i < 256; ++i) {
    tables[i] = uint8_t(255 - i);
    tables[256 + i] = uint8_t(i / 2);
    tables[512 + i] = uint8_t(i * i / 255);
  }
  ASSERT_TRUE(wire->ramWrite(0, tables));
  ASSERT_TRUE(wire->writeRegs(0xE9B4, {0x00, 0x00, 0x00, 0x01, 0x00, 0x02}));
  ASSERT_TRUE(wire->writeReg(0xE9D0, 0x40));
  const auto curved = shoot(w, Lamp::Flatbed);
  ASSERT_EQ(curved.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(curved[i], tables[256 * (i % 3) + plain[i]]) << i;
  EXPECT_EQ(violations(), 0u) << dump();
}

TEST_F(Optics, TheLampWarmsUpToALineMaximumThatRepeatsExactly) {
  for (const bool never : {false, true}) {
    SCOPED_TRACE(never ? "a lamp that never settles" : "a lamp that settles");
    Faults f;
    f.lampNeverSettles = never;
    make({}, f);
    frontEnd({});
    duty(30);
    const Window w = strip(400);
    lamp(Lamp::Flatbed);
    std::vector<double> maxima;
    for (int i = 0; i < 30; ++i) {
      const auto d = shoot(w, Lamp::Flatbed);
      maxima.push_back(range(d, w, 0, w.pixels).second);
      zk::clock::advance(1'000'000);
    }
    if (!never) {
      EXPECT_LT(maxima[0], maxima[5] * 0.9);  // still warming
      EXPECT_EQ(maxima[28], maxima[29]);      // settled: the very same maximum
      EXPECT_EQ(maxima[15], maxima[29]);
    } else {
      std::sort(maxima.begin() + 15, maxima.end());
      EXPECT_GT(maxima.back() - maxima[15], 5.0);  // still drifting after half a minute
    }
  }
}

TEST_F(Optics, ALampPutOutForAMomentKeepsItsLightAndOneOutForMinutesWarmsUpAgain) {
  frontEnd({});
  duty(30);
  const Window w = strip(400);
  settle();
  const double warm = range(shoot(w, Lamp::Flatbed), w, 0, w.pixels).second;
  struct Case {
    const char* name;
    uint64_t darkMicros;
    double low, high;  // the line maximum against the warm lamp's, just after lighting again
  } cases[] = {
      {"the dark-shading scan's moment", 200'000, 1.0, 1.0},
      {"a minute", 60'000'000, 0.80, 0.95},
      {"ten minutes", 600'000'000, 0.70, 0.80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    lamp(Lamp::Off);
    zk::clock::advance(c.darkMicros);
    lamp(Lamp::Flatbed);
    const double again = range(shoot(w, Lamp::Flatbed), w, 0, w.pixels).second;
    if (c.low == 1.0) {
      EXPECT_EQ(again, warm);  // exactly the settled light
    } else {
      EXPECT_GT(again, warm * c.low);
      EXPECT_LT(again, warm * c.high);
    }
  }
  // A cold lamp starts from the whole drop, a power cycle makes it cold again.
  dev->powerCycle();
  frontEnd({});
  duty(30);
  lamp(Lamp::Flatbed);
  EXPECT_LT(range(shoot(w, Lamp::Flatbed), w, 0, w.pixels).second, warm * 0.8);
  EXPECT_EQ(violations(), 0u) << dump();
}

TEST_F(Optics, SwitchesThatBreakCalibration) {
  const Window w = strip();
  frontEnd({0, 4, 4, 376, 376, 0, 0});
  duty(30);
  settle();
  const double white = mean(shoot(w, Lamp::Flatbed), w, 0, w.pixels);
  const double black = mean(shoot(w, Lamp::Off), w, 0, w.pixels);
  {
    SCOPED_TRACE("offset ignored: the black level stays below 0 whatever the codes");
    Faults f;
    f.offsetIgnored = true;
    make({}, f);
    frontEnd({0, 31, 31, 511, 511, 127, 127});
    EXPECT_LT(mean(shoot(w, Lamp::Off), w, 0, w.pixels), 0.6);
  }
  {
    SCOPED_TRACE("weak lamp");
    Faults f;
    f.weakLamp = true;
    make({}, f);
    frontEnd({0, 4, 4, 376, 376, 0, 0});
    duty(30);
    settle();
    const double weak = mean(shoot(w, Lamp::Flatbed), w, 0, w.pixels);
    EXPECT_NEAR(weak - black, (white - black) * optics::kWeakLamp, 1.0);
  }
}

TEST_F(Optics, NvramFailsAtEachListedAddress) {
  Faults f;
  f.nvramFailAddresses = {33, 40};
  make({}, f);
  struct Case {
    uint16_t address, length;
    bool ok;
  } cases[] = {{0, 33, true}, {33, 1, false}, {34, 6, true}, {38, 4, false}, {41, 20, true}, {20, 30, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address << "+" << c.length);
    std::vector<uint8_t> out;
    EXPECT_EQ(wire->nvramWrite(c.address, std::vector<uint8_t>(c.length, 0x5A)), c.ok);
    EXPECT_EQ(wire->nvramRead(c.address, out, std::max<uint16_t>(c.length, 2)), c.ok);
  }
  EXPECT_EQ(dev->violations(), 0u);
}

TEST(OpticsSettings, TheSettingsTextSwitchesTheModelAndItsFaultsOn) {
  Config c;
  Faults f;
  ASSERT_TRUE(zksim::rts8822::applySettings(
      c, f,
      "optical=1,noiseSeed=7,fault.offsetIgnored=1,fault.flatPlaten=1,fault.lampNeverSettles=1,fault.weakLamp=1,"
      "fault.adapterAbsent=1,fault.nvramFailAddresses=33:40:127"));
  EXPECT_TRUE(c.optical);
  EXPECT_EQ(c.noiseSeed, 7u);
  EXPECT_TRUE(f.offsetIgnored && f.flatPlaten && f.lampNeverSettles && f.weakLamp && f.adapterAbsent);
  EXPECT_EQ(f.nvramFailAddresses, (std::vector<int>{33, 40, 127}));
  EXPECT_FALSE(zksim::rts8822::applySettings(c, f, "fault.nvramFailAddresses=33:128"));
  EXPECT_EQ(f.nvramFailAddresses.size(), 3u);
  // The coded image stays the default.
  EXPECT_FALSE(Config{}.optical);
}

}  // namespace
}  // namespace simrts

namespace simrts {
namespace {

// The numbers leave calibration room from the profile's defaults: gains 4,
// the offset search's start at 300, fixed duties of 18 to 38, PGA 0 or 3.
TEST_F(Optics, CalibrationFromTheDefaultsHasRoomToConverge) {
  struct Case {
    const char* name;
    uint8_t ccd;
  } cases[] = {{"Sony", 1}, {"Toshiba", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.ccdType = c.ccd;
    make(cfg, {});
    const uint32_t dummy = c.ccd ? optics::kDummyPixelsSony : optics::kDummyPixelsToshiba;
    // Shielded pixels at 600 dpi, 10 to 50 past the dummies, with the lamp lit.
    Window shielded;
    shielded.ratio = 4;
    shielded.start = (dummy + 10) * 4 + 1;
    shielded.pixels = 40;
    shielded.lines = 8;
    settle();
    frontEnd({0, 4, 4, 300, 300, 0, 0});
    const double start = mean(shoot(shielded, Lamp::Flatbed), shielded, 0, shielded.pixels);
    EXPECT_GE(start, 2.0);
    frontEnd({0, 4, 4, 376, 376, 0, 0});
    const double target = mean(shoot(shielded, Lamp::Flatbed), shielded, 0, shielded.pixels);
    EXPECT_GE(target, 10.0);
    EXPECT_LE(target, 12.0);
    // The strip across the whole line at 300 dpi, every channel.
    Window line;
    line.ratio = 8;
    line.start = (dummy + 30) * 8 + 1;
    line.pixels = 2520;
    line.lines = 2;
    for (const uint8_t d : {18, 22, 38})
      for (const uint8_t pga : {0, 3}) {
        SCOPED_TRACE(testing::Message() << "duty " << int(d) << " pga " << int(pga));
        duty(d);
        frontEnd({pga, 4, 4, 266, 266, 0, 0});
        const auto s = shoot(line, Lamp::Flatbed);
        for (uint32_t slot = 0; slot < 3; ++slot) {
          const auto [lo, hi] = range(s, line, 0, line.pixels, slot);
          EXPECT_GT(lo, 60.0);
          EXPECT_LT(hi, 250.0);  // unclipped
        }
      }
  }
}

}  // namespace
}  // namespace simrts

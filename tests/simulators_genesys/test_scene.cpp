// The scene and the optics, checked against what the engine's calibration
// and optics loops need to converge: dark levels that offsets move, gains
// that cross the white targets, a lamp that warms up and stays, the
// reference-mark corner, the calibration strip, the light box, and
// non-uniformities that give shading work to do.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "wire.h"

namespace simtest {
namespace {

// White levels for channels 0 to 2 on the 16-bit sample scale. The tests often add 256 to them,
// which is one step of an 8-bit sample.
constexpr double kWhiteTarget[3] = {64000, 63488, 62720};

// Each test starts with the same three gains, but SetUp neither lights the lamp nor writes
// offsets. A test that needs steady light must call lamp and then advance the simulated clock.
// Samples come straight from the device model, so no scan has to be programmed.
class SimGenesysScene : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    gains(160, 154, 144);
  }
  void gains(uint8_t r, uint8_t g, uint8_t b) {
    wire->writeAfe(0x28, r);
    wire->writeAfe(0x29, g);
    wire->writeAfe(0x2A, b);
  }
  void offsets(uint8_t r, uint8_t g, uint8_t b) {
    wire->writeAfe(0x20, r);
    wire->writeAfe(0x23, g);  // green offset register
    wire->writeAfe(0x22, b);
  }
  // Register 0x03 is written whole, so a call with the default arguments also clears the 0x20 bit
  // that an earlier call may have set.
  void lamp(uint8_t pwm, bool on = true, bool xpa = false) {
    wire->writeReg(0x29, pwm);
    wire->writeReg(0x03, uint8_t((on ? 0x10 : 0) | (xpa ? 0x20 : 0)));
  }
  // Samples the half-open range from u0 to u1, so 1000 to 21000 in steps of 8 gives 2500 values.
  // Passing another line number repeats the same positions on a different line, which lets a test
  // tell line noise from a fixed pattern.
  std::vector<double> row(int c, double u0, double u1, double y, uint64_t line = 0, double step = 1) {
    std::vector<double> v;
    for (double u = u0; u < u1; u += step) v.push_back(dev->sampleAt(c, u, y, line));
    return v;
  }
  static double mean(const std::vector<double>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
  }
  // The vector is taken by value because sorting would otherwise destroy the pixel order in the
  // caller. q must be at least 1 and no larger than the vector.
  static double darkest(std::vector<double> v, size_t q) {
    std::sort(v.begin(), v.end());
    return mean(std::vector<double>(v.begin(), v.begin() + long(q)));
  }
  static double brightest(std::vector<double> v, size_t q) {
    // Sorting through reverse iterators leaves the largest values at the front, so the first q are
    // the brightest.
    std::sort(v.rbegin(), v.rend());
    return mean(std::vector<double>(v.begin(), v.begin() + long(q)));
  }
  // Averages the darkest 200 of 5000 samples, so single noisy pixels weigh little.
  double darkMean(int c) { return darkest(row(c, 1000, 21000, 500, 0, 4), 200); }
};

TEST_F(SimGenesysScene, DarkLevelAtOffsetZeroIsInsideTheWindow) {
  lamp(72, false);
  for (int c = 0; c < 3; ++c) {
    double d = darkMean(c);
    // The window leaves one 8-bit step free at each end of the 16-bit range: 256 at the bottom and
    // 65536 - 256 = 65280 at the top.
    EXPECT_GT(d, 256) << "channel " << c;
    EXPECT_LT(d, 65280) << "channel " << c;
  }
}

TEST_F(SimGenesysScene, DarkFallsStrictlyWithOffsetAndReachesTheTarget) {
  lamp(72, false);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    double prev = 1e9;
    int reached = -1;
    for (int o = 0; o <= 255; o += 5) {
      offsets(uint8_t(o), uint8_t(o), uint8_t(o));
      double d = darkMean(c);
      // A mean of zero cannot fall any further, so the strict comparison below would fail on the
      // next code. The check comes before the target test, so a jump from above 640 straight to 0
      // does not count as reaching it.
      if (d <= 0) break;
      EXPECT_LT(d, prev) << "offset " << o;
      if (reached < 0 && d <= 640) reached = o;
      prev = d;
    }
    EXPECT_GE(reached, 0) << "640 reachable within 255 codes";
  }
  // With this fault the offset must have no effect: code 200 has to give the dark level of code 0
  // within one percent.
  zksim::genesys::Faults f;
  f.flatDarkResponse = true;
  dev->setFaults(f);
  offsets(0, 0, 0);
  double at0 = darkMean(1);
  offsets(200, 200, 200);
  EXPECT_NEAR(at0, darkMean(1), 0.01 * at0) << "a flat response for the offset guard";
}

TEST_F(SimGenesysScene, GainSearchCrossesTheWhiteTarget) {
  lamp(72);
  // The clock counts microseconds, so this lets the lamp warm up for 30 simulated seconds.
  zk::clock::advance(30'000'000);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    // The two ends of the gain range must bracket the target, or a search between them has nothing
    // to find. For channel 0 the limit is 64000 + 256 = 64256.
    gains(255, 255, 255);
    EXPECT_GT(brightest(row(c, 1000, 21000, 500, 0, 8), 100), kWhiteTarget[c] + 256);
    gains(0, 0, 0);
    EXPECT_LT(brightest(row(c, 1000, 21000, 500, 0, 8), 100), kWhiteTarget[c] + 256);
  }
}

TEST_F(SimGenesysScene, FirstLampCheckPassesAfterWarmUpAtDefaultCodes) {
  for (uint8_t pwm : {72, 120}) {
    SCOPED_TRACE(int(pwm));
    lamp(pwm);
    zk::clock::advance(30'000'000);
    // Central seven inches of the sensor, 8-bit green.
    auto g = row(1, 10680 - 8400, 10680 + 8400, 500, 0, 16);
    // Eighty on the 8-bit scale is 20480 in raw samples. The window of 2 × 8400 pixels is seven
    // inches at 2400 dpi.
    EXPECT_GE(mean(g) / 256.0, 80);
  }
}

TEST_F(SimGenesysScene, QuickWarmUpSettlesWellInsideThirtySeconds) {
  lamp(72);
  double prev = mean(row(1, 5000, 15000, 500, 0, 10));
  int settledAt = -1;
  for (int s = 1; s <= 30; ++s) {
    zk::clock::advance(1'000'000);
    double m = mean(row(1, 5000, 15000, 500, uint64_t(s), 10));
    // Only the first second that changes the mean by less than half a percent is recorded. A
    // settledAt still at -1 after the loop means that the lamp never became steady.
    if (settledAt < 0 && std::fabs(m - prev) / prev < 0.005) settledAt = s;
    prev = m;
  }
  EXPECT_GT(settledAt, 0);
  EXPECT_LT(settledAt, 15);
  // The noise of a window mean is far below half a percent.
  double a = mean(row(1, 5000, 15000, 500, 100, 10));
  double b = mean(row(1, 5000, 15000, 500, 101, 10));
  EXPECT_LT(std::fabs(a - b) / a, 0.0005);
}

TEST_F(SimGenesysScene, LitLampStaysWithinFivePercentAndNeverSettlingDoesNot) {
  lamp(72);
  zk::clock::advance(60'000'000);
  double ref = mean(row(1, 5000, 15000, 500, 0, 10));
  // Ten more minutes pass, so a slow drift would show against the reference taken after one
  // minute.
  zk::clock::advance(600'000'000);
  EXPECT_NEAR(ref, mean(row(1, 5000, 15000, 500, 1, 10)), 0.05 * ref);
  zksim::genesys::Faults f;
  f.lampNeverSettles = true;
  dev->setFaults(f);
  double prev = mean(row(1, 5000, 15000, 500, 0, 10));
  int settled = 0;
  for (int s = 1; s <= 30; ++s) {
    zk::clock::advance(1'000'000);
    double m = mean(row(1, 5000, 15000, 500, uint64_t(s), 10));
    // Chance pairs of similar means are tolerated: up to 9 of the 30 seconds may look settled.
    if (std::fabs(m - prev) / prev < 0.005) ++settled;
    prev = m;
  }
  EXPECT_LT(settled, 10) << "consecutive means keep differing";
}

TEST_F(SimGenesysScene, FlatbedPwmSearchFindsAPeakAtAModestCode) {
  lamp(72);
  zk::clock::advance(30'000'000);
  int found = -1;
  // The lamp is warmed once and only the PWM code changes, over 24 codes from 0x20 to 0x7C. The
  // search ends with the first code at which at least one channel is bright enough.
  for (int pwm = 0x20; pwm <= 0x7C && found < 0; pwm += 4) {
    wire->writeReg(0x29, uint8_t(pwm));
    for (int c = 0; c < 3; ++c) {
      // For channel 0 the threshold is (64000 + 256) × 0.925, about 59437, compared with the mean
      // of the ten brightest samples.
      if (brightest(row(c, 1000, 21000, 500, 0, 8), 10) > (kWhiteTarget[c] + 256) * 0.925) found = pwm;
    }
  }
  EXPECT_GE(found, 0);
}

TEST_F(SimGenesysScene, ReferenceMarkCornerHasARisingRightAndBottomEdge) {
  gains(213, 213, 213);
  offsets(120, 120, 120);
  lamp(72);
  zk::clock::advance(30'000'000);
  // Reads a single green sample on the 8-bit scale, so the edge height of 40 stands for 10240 raw
  // units.
  auto at8 = [&](double u, double y) { return dev->sampleAt(1, u, y, 0) / 256.0; };
  EXPECT_GE(at8(640, 200) - at8(590, 200), 40) << "right edge near pixel 616";
  EXPECT_GE(at8(300, 430) - at8(300, 370), 40) << "bottom edge near step 400";
  // The first pass removes the mark altogether and the second leaves a faint one; neither may look
  // like an edge to a threshold of 40.
  for (double markRise : {0.0, 0.05}) {
    zksim::genesys::Faults f;
    f.markRise = markRise;
    f.markAbsent = markRise == 0.0;
    dev->setFaults(f);
    EXPECT_LT(at8(640, 200) - at8(590, 200), 40) << "rise " << markRise;
  }
}

TEST_F(SimGenesysScene, CalibrationStripIsWhiteAcrossTheSensorFromHome) {
  lamp(72);
  zk::clock::advance(30'000'000);
  auto ref = mean(row(1, 1000, 21000, 300, 0, 50));
  // The positions run from home to 880, just before the strip ends at step 900.
  for (double y : {0.0, 200.0, 576.0, 880.0}) {
    EXPECT_NEAR(ref, mean(row(1, 1000, 21000, y, 0, 50)), 0.01 * ref) << "y " << y;
  }
  EXPECT_LT(mean(row(1, 1000, 21000, 3000, 0, 50)), 0.95 * ref) << "the document is not white";
}

TEST_F(SimGenesysScene, LightBoxIsLitOnlyByTheTransparencyLamp) {
  auto c = dev->config();
  c.adapterPresent = true;
  dev->setConfig(c);
  const double boxLine = 6188;  // glass origin y + 55 mm
  // PWM and the 0x20 bit are the same in both measurements, so the lamp bit alone accounts for the
  // difference between unlit and lit.
  lamp(200, false, true);
  double unlit = mean(row(1, 9118, 12709, boxLine, 0, 20)) / 256;
  lamp(200, true, true);
  zk::clock::advance(30'000'000);
  double lit = mean(row(1, 9118, 12709, boxLine, 0, 20)) / 256;
  EXPECT_GE(lit, unlit + 10);
  wire->writeReg(0x29, 248);
  EXPECT_GT(mean(row(1, 9118, 12709, boxLine, 0, 20)), 59200.0) << "high PWM saturates the box";
  zksim::genesys::Faults f;
  f.lightBoxDark = true;
  dev->setFaults(f);
  // The PWM is still 248 here, so the box must stay near the unlit level even at a setting that
  // saturated it before.
  EXPECT_LT(mean(row(1, 9118, 12709, boxLine, 0, 20)) / 256, unlit + 10);
}

TEST_F(SimGenesysScene, LightBoxCornerLiesInTheSearchWindow) {
  // The engine searches one inch at the sensor centre (x 7465 to 9865) over
  // 15 mm from step 4725, at a fourfold green gain.
  auto c = dev->config();
  c.adapterPresent = true;
  dev->setConfig(c);
  gains(226, 226, 226);
  offsets(120, 120, 120);
  lamp(200, true, true);
  zk::clock::advance(30'000'000);
  auto at8 = [&](double u, double y) { return dev->sampleAt(1, u, y, 0) / 256.0; };
  // The probes lie 40 pixels either side of x 8000. Fifteen millimetres are about 1417 steps, so
  // the window ends near step 6142 and row 6000 is still inside.
  EXPECT_GE(at8(8040, 6000) - at8(7960, 6000), 40) << "left edge, in the last lines of the window";
  EXPECT_GE(at8(9000, 5340) - at8(9000, 5260), 40) << "top edge, right of the left edge";
}

TEST_F(SimGenesysScene, PixelNonUniformityAndFixedDarkPatternGiveShadingWork) {
  lamp(72);
  zk::clock::advance(30'000'000);
  gains(120, 120, 120);
  // A run of only 400 neighbouring pixels keeps the slow fall-off across the sensor from
  // dominating the spread.
  auto white = row(1, 8000, 8400, 500, 0);
  double m = mean(white);
  double spread = 0;
  for (double v : white) spread = std::max(spread, std::fabs(v - m) / m);
  EXPECT_GT(spread, 0.01) << "per-pixel response differs";
  EXPECT_LT(spread, 0.05);
  auto edge = mean(row(1, 100, 500, 500, 0));
  EXPECT_LT(edge, 0.93 * m) << "fall-off towards the ends";
  lamp(72, false);
  // The same pixels are read in the dark on two lines. Their difference is line noise, while the
  // distance from the mean also holds the fixed pattern.
  auto d1 = row(1, 8000, 8400, 500, 1), d2 = row(1, 8000, 8400, 500, 2);
  double same = 0, pattern = 0;
  double md = mean(d1);
  for (size_t i = 0; i < d1.size(); ++i) {
    same += std::fabs(d1[i] - d2[i]);
    pattern += std::fabs(d1[i] - md);
  }
  EXPECT_LT(same, 0.5 * pattern) << "the dark pattern is fixed from line to line";
}

TEST_F(SimGenesysScene, ExposureScalesLightOnlyWhenAsked) {
  lamp(72);
  wire->writeRegs({0x06, 0xB0, 0x1C, 0x00, 0x38, 0x55, 0x39, 0xF0});  // 22,000 × 0.5 µs = 11 ms
  wire->usbWrite(0x10, 0xA4);
  zk::clock::advance(30'000'000);
  // The ratio at the end needs unclipped samples, so the gain is set to its lowest code.
  gains(0, 0, 0);
  double plain = mean(row(1, 5000, 15000, 500, 0, 20));
  auto c = dev->config();
  // The reference equals the programmed 11 ms line time, so the scale factor is 1 and the level
  // must not move.
  c.exposureReferenceMicros = 11000;
  dev->setConfig(c);
  EXPECT_NEAR(plain, mean(row(1, 5000, 15000, 500, 0, 20)), 0.002 * plain) << "at the reference";
  wire->writeRegs({0x38, 0x2A, 0x39, 0xF8});  // half the line time
  double half = mean(row(1, 5000, 15000, 500, 0, 20));
  lamp(72, false);
  double dark = mean(row(1, 5000, 15000, 500, 0, 20));
  // The dark level does not come from the light, so it is subtracted first. Then 5.5 ms against 11
  // ms must give 0.5.
  EXPECT_NEAR(0.5, (half - dark) / (plain - dark), 0.01);
}

TEST_F(SimGenesysScene, LampStrengthSelectsTheLampCheckPath) {
  // At the default codes: 0.3 fails the first check at PWM 72 but passes at
  // 255; 0.1 stays below 120 even at 255 (the weak-lamp path).
  struct Case {
    double strength;
    bool passAt72, passAt255;
  } cases[] = {{1.0, true, true}, {0.3, false, true}, {0.1, false, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.strength);
    zksim::genesys::Faults f;
    f.lampStrength = k.strength;
    dev->setFaults(f);
    // This also puts the PWM back to 72 after the previous case left it at 255.
    lamp(72);
    zk::clock::advance(30'000'000);
    double at72 = mean(row(1, 10680 - 8400, 10680 + 8400, 500, 0, 16)) / 256;
    wire->writeReg(0x29, 255);
    double at255 = mean(row(1, 10680 - 8400, 10680 + 8400, 500, 0, 16)) / 256;
    EXPECT_EQ(k.passAt72, at72 >= 80) << at72;
    EXPECT_EQ(k.passAt255, at255 >= 120) << at255;
  }
}

TEST_F(SimGenesysScene, WeakOrDeadLampDimsTheWhite) {
  lamp(72);
  zk::clock::advance(30'000'000);
  double normal = mean(row(1, 5000, 15000, 500, 0, 20));
  zksim::genesys::Faults f;
  f.lampStrength = 0.3;
  dev->setFaults(f);
  double weak = mean(row(1, 5000, 15000, 500, 0, 20));
  // Clearing the structure first drops the 0.3 strength, so the dead lamp is tested alone.
  f = {};
  f.lampDead = true;
  dev->setFaults(f);
  double dead = mean(row(1, 5000, 15000, 500, 0, 20));
  lamp(72, false);
  double dark = mean(row(1, 5000, 15000, 500, 0, 20));
  EXPECT_LT(weak, 0.5 * normal);
  // The fixed 50 units keep the tolerance usable when the dark level itself is small.
  EXPECT_NEAR(dark, dead, 0.02 * dark + 50);
}

}  // namespace
}  // namespace simtest

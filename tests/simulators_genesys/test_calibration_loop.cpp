// The closed loops of calibration run at the wire: a host that measures
// through the image stream finds offsets that put the dark level on its
// target, gains that put the white level just under the white target, and
// per-pixel shading that flattens the white strip. A device that ignored
// its AFE registers or gave constant data would fail every step here.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "wire.h"

namespace simtest {
namespace {

constexpr double kWhite[3] = {64000, 63488, 62720};
constexpr uint32_t kPixels = 2000;

class SimGenesysCalibrationLoop : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    wire->usbWrite(0x10, 0xA4);
    dev->setCarriagePosition(500);  // on the calibration strip
  }
  // Four still lines of 16-bit colour; per channel, per pixel, averaged.
  std::vector<double> measure(int c) {
    ScanSetup s;
    s.lines = 4;
    s.reg04 = 0x40;
    s.dpi = 300;
    s.start = 2000;
    s.end = uint16_t(2000 + 8 * kPixels);
    programScan(*wire, s);
    std::vector<uint8_t> img;
    EXPECT_EQ(4 * kPixels * 6, wire->readImage(img, 4 * kPixels * 6));
    wire->writeReg(0x01, 0x00);
    std::vector<double> v(kPixels, 0);
    for (uint32_t line = 0; line < 4; ++line) {
      for (uint32_t k = 0; k < kPixels; ++k) {
        size_t at = (line * kPixels + k) * 6 + 2 * c;
        v[k] += ((img[at] << 8) | img[at + 1]) / 4.0;
      }
    }
    return v;
  }
  static double extreme(std::vector<double> v, bool bright) {
    if (bright) {
      std::sort(v.rbegin(), v.rend());
    } else {
      std::sort(v.begin(), v.end());
    }
    return std::accumulate(v.begin(), v.begin() + 100, 0.0) / 100;
  }
  void setOffset(int c, int code) { wire->writeAfe(uint8_t(c == 0 ? 0x20 : c == 1 ? 0x23 : 0x22), uint16_t(code)); }
  void setGain(int c, int code) { wire->writeAfe(uint8_t(0x28 + c), uint16_t(code)); }
};

TEST_F(SimGenesysCalibrationLoop, OffsetsGainsAndShadingConverge) {
  const uint8_t gains[3] = {160, 154, 144};
  for (int c = 0; c < 3; ++c) setGain(c, gains[c]);
  wire->writeRegs({0x29, 0x48, 0x03, 0x00});

  // Dark: secant on the offset code towards 640.
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    double o1 = 0, o2 = 100;
    setOffset(c, 0);
    double d1 = extreme(measure(c), false);
    setOffset(c, 100);
    double d2 = extreme(measure(c), false);
    for (int i = 0; i < 4 && d1 - d2 > 0; ++i) {
      double o = std::clamp(o2 + (d2 - 640) * (o2 - o1) / (d1 - d2), 0.0, 255.0);
      o1 = o2;
      d1 = d2;
      o2 = std::round(o);
      setOffset(c, int(o2));
      d2 = extreme(measure(c), false);
    }
    EXPECT_NEAR(640, d2, 120);
  }

  // White: the lamp warms up, then a bit search on the gain code.
  wire->writeReg(0x03, 0x10);
  zk::clock::advance(30'000'000);
  int found[3];
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    int code = 0;
    for (int bit = 0x80; bit; bit >>= 1) {
      setGain(c, code | bit);
      if (extreme(measure(c), true) <= kWhite[c] + 256) code |= bit;
    }
    setGain(c, code);
    double at = extreme(measure(c), true);
    EXPECT_LE(at, kWhite[c] + 256);
    EXPECT_GT(at, 0.95 * kWhite[c]) << "the search lands just under the target";
    found[c] = code;
  }
  EXPECT_NE(found[0], found[2]) << "channels differ in their response";

  // Shading: per-pixel gains from a dark and a white line flatten the strip.
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    wire->writeReg(0x03, 0x00);
    auto dark = measure(c);
    wire->writeReg(0x03, 0x10);
    auto white = measure(c);
    auto again = measure(c);
    double before = 0, after = 0, meanWhite = std::accumulate(white.begin(), white.end(), 0.0) / kPixels;
    for (uint32_t k = 0; k < kPixels; ++k) {
      before = std::max(before, std::fabs(again[k] - meanWhite) / meanWhite);
      double shaded = (again[k] - dark[k]) * 50000.0 / (white[k] - dark[k]);
      after = std::max(after, std::fabs(shaded - 50000.0) / 50000.0);
    }
    EXPECT_GT(before, 0.01) << "raw white is uneven";
    EXPECT_LT(after, 0.01) << "shading flattens it";
  }
  EXPECT_EQ(0u, violations()) << dumpViolations();
}

}  // namespace
}  // namespace simtest

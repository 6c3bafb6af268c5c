// The controller's image path: the shading table downloaded to buffer
// memory and the gamma tables in gamma memory act on the stream when their
// enables are set, so a calibrated scan comes out flat and mapped.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "wire.h"

namespace simtest {
namespace {

constexpr uint16_t kStart = 8000, kEnd = 8400;  // optical pixels, no dummy
constexpr uint32_t kPixels = kEnd - kStart;
constexpr double kTarget = 56000;

class SimGenesysImagePath : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    wire->usbWrite(0x10, 0xA4);
    wire->writeAfe(0x28, 120);
    wire->writeAfe(0x29, 120);
    wire->writeAfe(0x2A, 120);
    lamp(true);
    zk::clock::advance(30'000'000);  // warm: repeated scans see the same light
  }
  void lamp(bool on) {
    wire->writeReg(0x29, 72);
    wire->writeReg(0x03, on ? 0x10 : 0x00);
  }
  // A still 16-bit colour scan of the white strip at 2400 dpi; per channel
  // the samples of every pixel averaged over the lines.
  std::vector<double> scan16(uint8_t enable01, uint8_t reg06, uint32_t lines, int32_t y = 500,
                             uint8_t reg05 = 0x80) {
    dev->setCarriagePosition(y);
    ScanSetup s;
    s.lines = lines;
    s.dpi = 2400;
    s.start = kStart;
    s.end = kEnd;
    s.reg04 = 0x40;
    s.optical = reg05;
    programScan(*wire, s);
    wire->writeReg(0x01, 0x00);
    wire->writeRegs({0x06, reg06, 0x0D, 0x01});
    wire->writeReg(0x01, enable01);
    std::vector<uint8_t> img;
    const uint32_t bytes = lines * kPixels * 6;
    EXPECT_EQ(bytes, wire->readImage(img, bytes));
    wire->writeReg(0x01, 0x00);
    std::vector<double> mean(3 * kPixels, 0.0);
    for (uint32_t l = 0; l < lines; ++l)
      for (uint32_t k = 0; k < kPixels; ++k)
        for (int c = 0; c < 3; ++c) {
          size_t at = (size_t(l) * kPixels * 3 + k * 3 + c) * 2;
          mean[c * kPixels + k] += double((img[at] << 8) | img[at + 1]) / lines;
        }
    return mean;
  }
  static double spread(const std::vector<double>& v, int c) {
    auto first = v.begin() + long(c) * kPixels, last = first + kPixels;
    double m = std::accumulate(first, last, 0.0) / kPixels;
    double s = 0;
    for (auto it = first; it != last; ++it) s = std::max(s, std::fabs(*it - m) / m);
    return s;
  }
  static double meanOf(const std::vector<double>& v, int c) {
    auto first = v.begin() + long(c) * kPixels;
    return std::accumulate(first, first + kPixels, 0.0) / kPixels;
  }
  // The table as the engine lays it out: a lead of neutral pairs, then
  // (dark, gain) per pixel and channel, 510 data words in each 512-word
  // block, words low byte first.
  static std::vector<uint8_t> table(const std::vector<double>& white, const std::vector<double>& dark,
                                    double unit) {
    const uint32_t lead = 2, entries = lead + kEnd;
    std::vector<uint16_t> words;
    uint32_t counter = 0;
    auto put = [&](uint16_t d, uint16_t g) {
      words.push_back(d);
      words.push_back(g);
      counter += 2;
      if (counter >= 510) {
        words.push_back(0);
        words.push_back(0);
        counter = 0;
      }
    };
    for (uint32_t e = 0; e < entries; ++e)
      for (int c = 0; c < 3; ++c) {
        if (e < lead) {
          put(0, 0xFFFF);
          continue;
        }
        uint32_t p = e - lead;
        if (p < kStart) {
          put(0, uint16_t(unit));  // unity, never sampled here
          continue;
        }
        double d = dark[c * kPixels + (p - kStart)], w = white[c * kPixels + (p - kStart)];
        put(uint16_t(d), uint16_t(kTarget / (w - d) * unit));
      }
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) {
      bytes.push_back(uint8_t(w));
      bytes.push_back(uint8_t(w >> 8));
    }
    return bytes;
  }
};

TEST_F(SimGenesysImagePath, DownloadedShadingFlattensTheWhiteStrip) {
  struct Case {
    const char* what;
    uint8_t reg06;
    double unit;
  } const cases[] = {{"eight-fold gain", 0xB0, 8192.0}, {"four-fold gain", 0xB8, 16384.0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto raw = scan16(0x01, k.reg06, 8);
    lamp(false);
    const auto dark = scan16(0x01, k.reg06, 8);
    lamp(true);
    for (int c = 0; c < 3; ++c) EXPECT_GT(spread(raw, c), 0.01) << "unshaded white differs per pixel, channel " << c;
    ASSERT_TRUE(wire->writeBuffer(0, table(raw, dark, k.unit)));

    // Stored but not enabled: the stream stays as it was (the lamp, off
    // for the dark scan, has lost a trace of its warmth).
    const auto same = scan16(0x01, k.reg06, 8);
    for (uint32_t i = 0; i < same.size(); ++i) ASSERT_NEAR(raw[i], same[i], 0.001 * raw[i]) << i;
    const auto shaded = scan16(0x21, k.reg06, 8);
    for (int c = 0; c < 3; ++c) {
      EXPECT_LT(spread(shaded, c), 0.004) << "shaded white is flat, channel " << c;
      EXPECT_NEAR(kTarget, meanOf(shaded, c), 0.005 * kTarget) << "at the white target, channel " << c;
    }
    // The dark scan through the same table sits at zero.
    lamp(false);
    const auto shadedDark = scan16(0x21, k.reg06, 8);
    lamp(true);
    for (int c = 0; c < 3; ++c) EXPECT_LT(meanOf(shadedDark, c), 0.01 * kTarget) << "channel " << c;
  }
  EXPECT_EQ(0u, violations()) << dumpViolations();
}

TEST_F(SimGenesysImagePath, ShadingPastTheDownloadedTableIsBlack) {
  // Memory past a region reads zeros: dark 0, gain 0.
  ASSERT_TRUE(wire->writeBuffer(0, std::vector<uint8_t>(1200, 0xFF)));
  const auto shaded = scan16(0x21, 0xB0, 1);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(0.0, meanOf(shaded, c)) << "channel " << c;
}

TEST_F(SimGenesysImagePath, GammaMapsEachChannelThroughItsTable) {
  // Inputs from dark to near full scale (lamp off, a grey patch of the chart,
  // the white strip at rising AFE gains): red through an inverting table,
  // green through the linear one, blue through a square law; the mapped
  // stream is the table interpolated at each sample.
  auto tableOf = [](int c, int i) -> double {
    if (c == 0) return (255 - i) * 256.0;
    if (c == 1) return i * 256.0;
    return std::floor(i * i * 65535.0 / (255.0 * 255.0));
  };
  for (int c = 0; c < 3; ++c) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 256; ++i) {
      uint16_t w = uint16_t(tableOf(c, i));
      bytes.push_back(uint8_t(w));
      bytes.push_back(uint8_t(w >> 8));
    }
    ASSERT_TRUE(wire->writeSram(uint16_t(c * 0x100), bytes));
  }
  struct Input {
    const char* what;
    bool lit;
    int32_t y;
    uint8_t gain;
  } const inputs[] = {{"dark", false, 500, 120},
                      {"document", true, 7592, 120},  // grey 130, third row
                      {"white, low gain", true, 500, 40},
                      {"white", true, 500, 120},
                      {"white, high gain", true, 500, 200}};
  double lo = 65535, hi = 0;
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.what);
    lamp(in.lit);
    for (uint8_t a : {0x28, 0x29, 0x2A}) wire->writeAfe(a, in.gain);
    const auto raw = scan16(0x01, 0xB0, 1, in.y);
    const auto mapped = scan16(0x01, 0xB0, 1, in.y, 0x88);  // 0x05 bit 3: gamma on
    for (uint32_t k = 0; k < kPixels; ++k)
      for (int c = 0; c < 3; ++c) {
        const double v = raw[c * kPixels + k];
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        const int i = int(v) >> 8;
        const double f = (int(v) & 0xFF) / 256.0;
        const double next = i < 255 ? tableOf(c, i + 1) : 2 * tableOf(c, 255) - tableOf(c, 254);
        const double want = std::clamp(tableOf(c, i) + (next - tableOf(c, i)) * f, 0.0, 65535.0);
        ASSERT_NEAR(want, mapped[c * kPixels + k], 1.0) << "channel " << c << " pixel " << k;
      }
    for (uint32_t k = 0; k < kPixels; ++k) ASSERT_EQ(raw[kPixels + k], mapped[kPixels + k]) << "linear is exact";
  }
  EXPECT_LT(lo, 8000) << "the inputs reach down to the dark level";
  EXPECT_GT(hi, 60000) << "and up to near full scale";
  EXPECT_EQ(0u, violations()) << dumpViolations();
}

}  // namespace
}  // namespace simtest

// The optical model of the simulated RTS8822: what the sensor sees on the
// platen (dummy pixels, the shielded zone, the white strip, the reference
// frame, the document, the adapter's film window), how bright the lamps are
// (drive, exposure, warm-up, fall-off across the bed), and the analog front
// end (offsets per pixel parity, PGA, two gain stages, noise), followed by
// the chip's uploaded shading and gamma.
#include <algorithm>
#include <cmath>

#include "rts8822_impl.h"

namespace zksim::rts8822 {

namespace optics {

Zone platenZone(double q, uint32_t xDpi, double y, uint8_t ccdType, bool flatPlaten) {
  const double dummy = ccdType == 0 ? kDummyPixelsToshiba : kDummyPixelsSony;
  if (q < dummy || xDpi == 0) return Zone::Dummy;
  const double x = (q - dummy) / xDpi;
  if (x > kBedWidth || y > kBedLength) return Zone::OffBed;
  if (x < kShieldedEnd) return Zone::Shielded;
  if (y < kStripEnd) return Zone::Strip;
  if (x < kFrameEnd) return flatPlaten ? Zone::Strip : Zone::Frame;
  return Zone::Document;
}

double adcGain(uint32_t code) { return 40.0 / (44.0 - double(std::min(code, 31u))); }

int offsetCode(uint32_t reg, uint32_t base) { return reg >= base ? int(reg - base) : -int(reg); }

double lampProfile(double x) {
  const double u = (x - kBedMiddle) / kBedMiddle;
  return 1.0 - kFallOff * std::min(1.0, u * u);
}

uint64_t warmthAfterDark(uint64_t warmMicros, uint64_t darkMicros) {
  // The drop the lamp had when put out, grown back towards a cold lamp's.
  const double t = double(std::min(warmMicros, kSettleMicros));
  const double had = warmMicros >= kSettleMicros ? 0.0 : kWarmDrop * std::exp(-t / kWarmTauMicros);
  const double drop = kWarmDrop - (kWarmDrop - had) * std::exp(-double(darkMicros) / kCoolTauMicros);
  if (drop >= kWarmDrop) return 0;
  // The warm-up time that shows that drop; past the settled time it is settled.
  const double equivalent = drop > 0 ? kWarmTauMicros * std::log(kWarmDrop / drop) : double(kSettleMicros);
  return uint64_t(std::min(equivalent, double(kSettleMicros)));
}

}  // namespace optics

namespace {

using namespace optics;

uint32_t u24(const std::vector<uint8_t>& r, uint16_t a) { return r[a] | r[a + 1] << 8 | uint32_t(r[a + 2]) << 16; }

// A value in [0, 1) fixed by its inputs.
double hashUnit(uint64_t a, uint64_t b, uint64_t c, uint64_t d) {
  uint64_t z = a * 0x9E3779B97F4A7C15ull ^ b * 0xBF58476D1CE4E5B9ull ^ c * 0x94D049BB133111EBull ^ d;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  return double(z >> 11) / double(1ull << 53);
}

// The front end of one colour channel as the registers set it.
struct Channel {
  double gain = 1;            // A(g1) × A(g2)
  double pga = 1;
  double offset[2] = {0, 0};  // black level the offsets add: [0] even registers, [1] odd
};

}  // namespace

void Impl::renderOptical(uint32_t line, std::vector<uint16_t>& samples) const {
  const RunGeometry& g = run;
  const uint8_t ccd = config.ccdType;
  const uint32_t k = std::max(1u, g.ratio);
  const uint32_t xDpi = kSensorResolution / k;
  const bool adapter = config.adapterAttached && !faults.adapterAbsent;

  Channel ch[3];
  for (int c = 0; c < 3; ++c) {
    ch[c].gain = adcGain(regs[kRegGain1 + c] & 0x1F) * adcGain(regs[kRegGain1 + 3 + c] & 0x1F);
    ch[c].pga = kPga[(regs[kRegPga] >> (2 * c)) & 3];
    if (faults.offsetIgnored) continue;
    const uint16_t o = uint16_t(kRegOffsets + 4 * c);
    for (int parity = 0; parity < 2; ++parity) {
      const uint8_t low = regs[o + 2 * parity], high = regs[o + 2 * parity + 1];
      const uint32_t first = low | uint32_t(high >> 7) << 8, second = high & 0x7F;
      ch[c].offset[parity] = kFirstSetStep * offsetCode(first, 256) + kSecondSetStep * offsetCode(second, 64);
    }
  }

  // Lamp light: drive, warm-up and the switches, per lamp.
  double drive = 1;
  if (regs[kRegPwm8] & 0x80) {
    const uint32_t duty = (regs[kRegPwm] & 0x7F) | uint32_t((regs[kRegPwm8] >> 6) & 1) << 7;
    drive = kDutyFloor + (1 - kDutyFloor) * duty / 255.0;
  } else if (regs[kRegPwm] & 0x40) {
    drive = kDutyFloor + (1 - kDutyFloor) * (regs[kRegPwm] & 0x3F) / 63.0;
  }
  double light[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    if (!lampLit[i] || faults.darkLamp || (i == 1 && !adapter)) continue;
    const uint64_t lit = (runStart > litSince[i] ? runStart - litSince[i] : 0) + warmAtLight[i];
    const double t = double(lit);
    double warm = 1;
    if (faults.lampNeverSettles) {
      warm = 1 - kDrift * (0.5 + 0.5 * std::sin(2 * M_PI * t / kDriftPeriodMicros));
    } else if (lit < kSettleMicros) {
      warm = 1 - kWarmDrop * std::exp(-t / kWarmTauMicros);
    }
    light[i] = (i == 0 ? kFullWhite : kTaWhite) * drive * warm * (faults.weakLamp ? kWeakLamp : 1.0);
  }

  // Exposure of each sample slot against the line period. With multiple
  // exposure (0xE8E1-0xE8E3 nonzero and shorter than the line) the line holds
  // several exposures, each of which counts against its own sub-period.
  double exposure[3] = {1, 1, 1};
  uint32_t period = u24(regs, kRegLinePeriod);
  const uint32_t multiPeriod = u24(regs, kRegMultiExposure);
  if (multiPeriod != 0 && multiPeriod + 1 < period) period = multiPeriod + 1;
  for (uint32_t s = 0; s < 3; ++s) {
    const uint32_t mexpt = u24(regs, uint16_t(kRegExposure + 6 * s));
    const uint32_t expt = u24(regs, uint16_t(kRegExposure + 6 * s + 3));
    const uint32_t e = expt ? expt : mexpt;
    if (period && e) exposure[s] = std::min(1.0, double(e) / period);
  }

  // Shading and gamma as the chip applies them.
  const uint8_t depthReg = regs[kRegDepth];
  const bool darkOn = depthReg & 0x08, whiteOn = depthReg & 0x04;
  const double unity = (depthReg & 0x02) ? 0x2000 : 0x4000;
  const bool gammaOn = (regs[kRegGamma] & 0x40) != 0;
  const uint32_t sizeCode = (regs[kRegGamma] >> 2) & 3;
  const uint32_t entries = sizeCode == 0 ? 256 : sizeCode == 1 ? 1024 : 4096;
  std::vector<uint8_t> gamma[3];
  if (gammaOn)
    for (int s = 0; s < 3; ++s) {
      const uint16_t a = uint16_t(kRegGammaAddress + 2 * s);
      gamma[s].resize(entries);
      ramLoad(regs[a] | uint32_t(regs[a + 1] & 0x3F) << 8, gamma[s].data(), entries);
    }

  const double y0 = double(runFrom) / config.motorResolution +
                    double(g.firstLine / std::max(1u, g.lineMultiplier)) / std::max(1u, g.yDpi);
  // The sensor has no 100 dpi mode of its own (the profiles' 100DpiLumping=0):
  // the chip makes a 100 dpi pixel from two 200 dpi pixels, each shaded with
  // its own entry (the rows hold two a pixel), and gives their mean; the
  // dummies count 200 dpi pixels.
  const uint32_t parts = xDpi == kPairedResolution ? 2 : 1;
  const uint32_t partK = std::max(1u, k / parts);
  const uint32_t partDpi = xDpi * parts;
  const double dummy = ccd == 0 ? kDummyPixelsToshiba : kDummyPixelsSony;
  // One 16-bit sample of colour channel c for output pixel j at scan line l,
  // through shading row `slot`.
  auto sample = [&](int c, uint32_t slot, uint32_t j, int64_t l) -> uint16_t {
    const double y = std::max(0.0, y0 + double(l) / std::max(1u, g.yDpi));
    const auto& darkRow = shadingTables[0][slot];
    const auto& whiteRow = shadingTables[1][slot];
    double sum = 0;
    for (uint32_t h = 0; h < parts; ++h) {
      const uint32_t p = g.startPixel + j * k + h * partK;
      const double q = double(p) / partK;
      const double x = (q - dummy) / partDpi;
      const Zone zone = platenZone(q, partDpi, y, ccd, faults.flatPlaten);
      double signal = 0;
      if (light[0] > 0) {
        double reflect = 0;
        switch (zone) {
          case Zone::Strip: reflect = kStripReflectance; break;
          case Zone::Frame: reflect = kFrameReflectance; break;
          case Zone::Document:
            reflect = y < kStripEnd + kDocumentMargin
                          ? kMarginReflectance
                          : testSample(c, int64_t((y - kStripEnd) * g.yDpi), uint32_t((x - kFrameEnd) * xDpi)) / 65535.0;
            break;
          default: break;
        }
        signal += light[0] * reflect;
      }
      if (light[1] > 0 && zone != Zone::Dummy && zone != Zone::Shielded && x >= kTaLeft && x < kTaRight &&
          y >= kTaTop && y < kTaBottom) {
        const double through =
            y < kTaFilmTop ? 1.0
                           : testSample(c, int64_t((y - kTaFilmTop) * g.yDpi), uint32_t((x - kTaLeft) * xDpi)) /
                                 65535.0;
        signal += light[1] * through;
      }
      if (signal > 0)
        signal *= kLampColour[c] * exposure[slot] * lampProfile(x) *
                  (1 + kPixelResponse * (2 * hashUnit(config.noiseSeed, p, uint64_t(c), 1) - 1));
      const int parity = (p & 1) ? 0 : 1;  // the window starts odd: odd sensor pixels take the even registers
      const double dark = kDarkLevel + kPixelDark * (2 * hashUnit(config.noiseSeed, p, uint64_t(c), 2) - 1);
      double level = ch[c].gain * (ch[c].pga * signal + ch[c].offset[parity] + dark);
      level += kNoise * (2 * hashUnit(config.noiseSeed, p, uint64_t(l) + 0x10000, uint64_t(c) + 3) - 1);
      double v = std::clamp(level * 256.0, 0.0, 65535.0);
      const uint32_t e = j * parts + h;
      if (darkOn && e < darkRow.size()) v = std::max(0.0, v - darkRow[e]);
      if (whiteOn && e < whiteRow.size()) v = std::min(65535.0, v * whiteRow[e] / unity);
      sum += v;
    }
    uint16_t out = uint16_t(sum / parts);
    if (gammaOn && !gamma[slot].empty()) out = uint16_t(gamma[slot][uint32_t(out) * entries / 65536] * 257);
    return out;
  };

  fillSamples(line, samples, sample);
}

}  // namespace zksim::rts8822

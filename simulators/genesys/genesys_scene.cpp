// Optics of the simulated scanner: lamps with warm-up and watchdog, the
// analog front end, and the scene under the carriage, and the image stream
// they produce for the geometry the registers programmed.
//
// Our own data, chosen so that the engine's closed loops converge the way
// they do on a real unit:
//   - Full light: a unity-gain white at full PWM is about 100,000 counts
//     before clipping (so gain and PWM searches find their crossing points).
//   - Dark level: 3,800 / 4,200 / 4,600 counts (R, G, B) at offset 0, plus a
//     fixed per-pixel pattern of up to ±150; each offset code lowers it by 20.
//   - AFE gain of code g: 208 / (283 − g) (type-3 front end).
//   - Non-uniformity: ±2 % per pixel and a 12 % fall-off towards the ends.
//   - Lamp: brightness (0.55 + 0.45 w) × PWM / 255, warmth w rising with a
//     2.5 s time constant while lit and cooling with 120 s while off.
//   - Scene, x in optical pixels, y in motor steps (2400 per inch) from home:
//     calibration strip (white, 0.90) for y < 900; reference mark (0.04) in
//     the corner x < 616, y < 400; document from 900 on: a coarse pattern
//     between 0.2 and 0.8; the light box lit by the transparency lamp through
//     0.95 for x >= 8000, 5300 <= y < 6300, the film area behind it 0.4-0.8.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "genesys_impl.h"
#include "zkclock.h"

namespace zksim::genesys {

namespace {

constexpr double kFullLight = 100000.0;
constexpr double kDarkBase[3] = {3800, 4200, 4600};
constexpr double kOffsetStep = 20.0;
constexpr double kWarmUpTau = 2.5e6;   // micros
constexpr double kCoolTau = 120e6;
constexpr double kStripEnd = 900;      // steps
constexpr double kMarkRight = 616;     // optical pixels
constexpr double kMarkBottom = 400;    // steps
constexpr double kStepsPerMm = 2400.0 / 25.4;
constexpr double kOpticalDpi = 2400.0;  // optical pixels and motor steps per inch
constexpr double kBoxLeft = 8000;      // optical pixels
constexpr double kBoxTop = 5300;       // steps
constexpr double kBoxHeight = 1000;
constexpr double kSensorCentre = 10680;
constexpr uint32_t kMaxLinePixels = 65535;

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Uniform in [-1, 1].
double unit(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t h = mix(a ^ mix(b ^ mix(c)));
  return double(h >> 11) / double(1ull << 53) * 2.0 - 1.0;
}

int offsetRegister(int c) {
  // The green offset lives at 0x23 (the engine writes it there).
  static const int regs[3] = {0x20, 0x23, 0x22};
  return regs[c];
}

}  // namespace

// --- Lamps ---------------------------------------------------------------------------

void GenesysDevice::Impl::advanceLamps(uint64_t t) {
  // Watchdog: with 0x03 bit 7 the lamp goes off after time × multiplier minutes.
  if (watchdogArmed && (regs[0x03] & 0x80) && t >= watchdogDeadline && (regs[0x03] & 0x10)) {
    regs[0x03] &= uint8_t(~0x10);
    watchdogArmed = false;
    emit(EventKind::LampChange, (regs[0x03] & 0x20) ? 1 : 0, 0, "lamp watchdog expired");
  }
  bool xpa = regs[0x03] & 0x20;
  bool power = regs[0x03] & 0x10;
  bool on[2] = {power && !xpa, power && xpa};
  for (int i = 0; i < 2; ++i) {
    Lamp& l = lamps[i];
    if (t > l.lastMicros) {
      double dt = double(t - l.lastMicros);
      if (l.on) {
        l.warmth = 1.0 - (1.0 - l.warmth) * std::exp(-dt / kWarmUpTau);
      } else {
        l.warmth *= std::exp(-dt / kCoolTau);
      }
    }
    l.lastMicros = t;
    if (l.on != on[i]) {
      l.on = on[i];
      emit(EventKind::LampChange, uint32_t(i), on[i] ? 1 : 0, on[i] ? "on" : "off");
    }
  }
}

void GenesysDevice::Impl::lampRegisterChanged(uint8_t oldValue, uint8_t newValue) {
  uint64_t t = now();
  if (!(oldValue & 0x80) && (newValue & 0x80)) {
    static const int multiplier[4] = {1, 2, 4, 4};
    int minutes = (newValue & 0x0F) * multiplier[(regs[0x05] >> 4) & 3];
    watchdogDeadline = t + uint64_t(minutes) * 60ull * 1000000ull;
    watchdogArmed = true;
  }
  if (!(newValue & 0x80)) watchdogArmed = false;
  advanceLamps(t);
}

double GenesysDevice::Impl::lampLight(int lamp) const {
  const Lamp& l = lamps[lamp];
  if (!l.on || flt.lampDead) return 0;
  if (lamp == 1 && (!cfg.adapterPresent || flt.lightBoxDark)) return 0;
  double b = (0.55 + 0.45 * l.warmth) * regs[0x29] / 255.0 * flt.lampStrength;
  if (flt.lampNeverSettles) b *= 1.0 + 0.03 * std::sin(double(now()) / 1e6 * 2.0 * M_PI / 7.0);
  return b;
}

bool GenesysDevice::Impl::flatbedStatusLit() const {
  // The status bit reads reliably only at a high PWM (the engine probes at 255).
  return lamps[0].on && !flt.lampDead && flt.lampStrength > 0.05 && regs[0x29] >= 16;
}

double GenesysDevice::lampBrightness(int lamp) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->advanceLamps(impl_->now());
  return impl_->lampLight(lamp & 1);
}

bool GenesysDevice::lampOn(int lamp) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->advanceLamps(impl_->now());
  return impl_->lamps[lamp & 1].on;
}

// --- Scene -----------------------------------------------------------------------------

void GenesysDevice::Impl::loadDocument() {
  if (cfg.document.empty()) {
    doc = document::Document::chart();
    return;
  }
  std::string error;
  doc = document::Document::load(cfg.document, &error);
  if (!doc) {
    emit(EventKind::Failed, 0, 0, "document not read, the chart lies on the glass: " + error);
    doc = document::Document::chart();
  }
}

double GenesysDevice::Impl::reflectance(int c, double u, double y) const {
  if (y < kStripEnd) {
    const double white = 0.90;
    if (!flt.markAbsent && u < kMarkRight && y < kMarkBottom) {
      double rise = std::clamp(flt.markRise, 0.0, 1.0);
      return white - rise * (white - 0.04);
    }
    return white;
  }
  // The document, and the lid around it; its white is the strip's.
  const double x = (u - cfg.documentLeft) / kOpticalDpi, yy = (y - cfg.documentTop) / kOpticalDpi;
  const uint8_t v = doc ? doc->value(c, x, yy) : document::kLid;
  return 0.90 * v / 255.0;
}

double GenesysDevice::Impl::transmittance(double u, double y) const {
  // The adapter's light box: lit right of x = 8000 and below y = 5300, so
  // that its corner lies in the window the engine searches (one inch wide at
  // the sensor centre, 15 mm high around 47 mm past the glass origin); the
  // box proper for about 10.6 mm, then the film area.
  if (u < kBoxLeft || y < kBoxTop) return 0;
  if (y < kBoxTop + kBoxHeight) return 0.95;
  double bx = std::floor(u / 600.0), by = std::floor((y - kBoxTop) / 600.0);
  uint64_t h = mix((cfg.seed + 7) ^ (uint64_t(int64_t(bx) + 100) * 0x9E3779B1ull) ^ (uint64_t(int64_t(by)) << 32));
  return 0.6 + 0.2 * (double(h >> 11) / double(1ull << 53) * 2.0 - 1.0);
}

GenesysDevice::Impl::Optics GenesysDevice::Impl::optics() const {
  Optics o;
  o.light[0] = lampLight(0);
  o.light[1] = lampLight(1);
  if (cfg.exposureReferenceMicros > 0) {
    double tg = double(1 << (regs[0x1C] & 3));
    double exposure = be16(regs, 0x38) * clockUnitMicros() * tg / cfg.exposureReferenceMicros;
    o.light[0] *= exposure;
    o.light[1] *= exposure;
  }
  for (int c = 0; c < 3; ++c) {
    o.gain[c] = 208.0 / (283.0 - (afeRegs[0x28 + c] & 0xFF));
    o.darkShift[c] = flt.flatDarkResponse ? 0.0 : kOffsetStep * (afeRegs[offsetRegister(c)] & 0xFF);
  }
  return o;
}

double GenesysDevice::Impl::columnResponse(int c, double u) const {
  int ui = int(std::floor(u));
  double vignette = 1.0 - 0.12 * std::pow((u - kSensorCentre) / kSensorCentre, 2);
  return vignette * (1.0 + 0.02 * unit(cfg.seed + 1, uint64_t(ui), uint64_t(c)));
}

double GenesysDevice::Impl::columnDark(int c, double u) const {
  int ui = int(std::floor(u));
  return kDarkBase[c] + 150.0 * unit(cfg.seed + 2, uint64_t(ui), uint64_t(c));
}

uint16_t GenesysDevice::Impl::sample(const Optics& o, int c, double u, double y, uint64_t line, double response,
                                     double dark) const {
  double light = kFullLight * response * (o.light[0] * reflectance(c, u, y) + o.light[1] * transmittance(u, y));
  double v = o.gain[c] * (dark - o.darkShift[c] + light);
  // Triangular noise from the two halves of one hash.
  uint64_t key = uint64_t(int64_t(std::floor(u))) * 3 + uint64_t(c);
  uint64_t h = mix((cfg.seed + 3) ^ mix(line * 0x100000001B3ull ^ key));
  double n1 = double(h >> 32) / 4294967296.0, n2 = double(h & 0xFFFFFFFFu) / 4294967296.0;
  double noise = (10.0 + 0.0008 * v) * (2.0 * (n1 + n2) - 2.0);
  v += noise;
  return uint16_t(std::clamp(v, 0.0, 65535.0));
}

uint16_t GenesysDevice::sampleAt(int c, double u, double y, uint64_t line) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->advanceLamps(impl_->now());
  c = std::clamp(c, 0, 2);
  return impl_->sample(impl_->optics(), c, u, y, line, impl_->columnResponse(c, u), impl_->columnDark(c, u));
}

// --- Scan stream -----------------------------------------------------------------------

void GenesysDevice::Impl::startScan() {
  tick();
  geo = geometryFromRegisters(regs);
  if (geo.pixels > kMaxLinePixels) {
    // Far beyond the sensor: the controller's line buffer cannot hold it.
    violation("line of " + std::to_string(geo.pixels) + " pixels cut to the line buffer");
    geo.pixels = kMaxLinePixels;
    geo.bytesPerLine = geo.bitsPerSample == 1 ? geo.pixels * geo.channels / 8
                                              : geo.pixels * geo.channels * (geo.bitsPerSample / 8);
  }
  // Carriage: a moving scan feeds first, then steps (dummy + 1) × LP / (type × entry)
  // per line.
  int32_t pos = positionNow();
  geo.firstLineY = pos;
  geo.stepsPerLine = 0;
  if (geo.moving) {
    // Before line 0 the carriage runs the feed and the ramps: with the fast
    // table, the feed and the fast ramp up and down at the fast step type,
    // then register 0x1F's steps and the scan ramp at the scan step type;
    // without it, the feed and the scan ramp at the scan step type.
    bool fast = regs[0x02] & 0x08;
    uint32_t feed = be24(regs, 0x3D) & 0x3FFFF;
    const double scanRamp = 2.0 * regs[0x21];
    if (fast)
      geo.firstLineY = pos + (feed + 4.0 * regs[0x6A]) / stepType(true) + (regs[0x1F] + scanRamp) / stepType(false);
    else
      geo.firstLineY = pos + (feed + scanRamp) / stepType(false);
    uint32_t entry = slopeLastEntry(false);
    geo.stepsPerLine = double(geo.dummyLines + 1) * geo.linePeriod / (double(stepType(false)) * entry);
    motion = Motion{};
    feedMicros = double(feed + 4ull * (fast ? regs[0x6A] : regs[0x21])) * slopeLastEntry(fast) * clockUnitMicros();
    lineMicros = double(geo.dummyLines + 1) * geo.linePeriod * clockUnitMicros();
    geo.lineMicros = lineMicros;
  }
  scanStartMicros = now();
  imageRead = 0;
  imageTotal = uint64_t(geo.lines) * geo.bytesPerLine;
  lineInBuf = -1;
  colU.assign(geo.pixels, 0);
  uint32_t span = geo.end > geo.start ? geo.end - geo.start : 0;
  int64_t origin = int64_t(geo.start) - int64_t(geo.dummyPixels);
  for (uint32_t k = 0; k < geo.pixels; ++k) {
    int64_t u = origin + int64_t(uint64_t(k) * span / std::max<uint32_t>(geo.pixels, 1));
    colU[k] = uint32_t(std::max<int64_t>(u, 0));
  }
  for (int c = 0; c < 3; ++c) {
    colResponse[c].resize(geo.pixels);
    colDark[c].resize(geo.pixels);
    for (uint32_t k = 0; k < geo.pixels; ++k) {
      colResponse[c][k] = columnResponse(c, colU[k]);
      colDark[c][k] = columnDark(c, colU[k]);
    }
  }
  // The shading table at buffer address 0 holds (dark, gain) word pairs,
  // low byte first, pixel by pixel and red, green, blue within a pixel; of
  // each 512-word block only the first 510 words carry pairs. Its pixels are
  // margin units from the sensor's first pixel after a neutral lead, so a
  // scan of any resolution in the profile's timing mode finds the pair of
  // the sensor pixel it samples. Past the downloaded table the memory reads
  // zeros: dark 0, gain 0.
  shadingOn = (regs[0x01] & 0x20) != 0;
  gammaOn = (regs[0x05] & 0x08) != 0;
  shadingUnit = (regs[0x06] & 0x08) ? 16384.0 : 8192.0;
  for (int c = 0; c < 3; ++c) {
    colShDark[c].assign(shadingOn ? geo.pixels : 0, 0);
    colShGain[c].assign(shadingOn ? geo.pixels : 0, 0);
  }
  if (shadingOn) {
    auto region = memory.find(0);
    const std::vector<uint8_t> none;
    const std::vector<uint8_t>& table = region != memory.end() ? region->second : none;
    auto word = [&](uint64_t w) -> uint16_t {
      uint64_t b = 2 * w;
      return b + 1 < table.size() ? uint16_t(table[b] | (table[b + 1] << 8)) : uint16_t(0);
    };
    const uint64_t lead = uint64_t(std::max<int32_t>(cfg.shadingOffsetPixels, 0));
    for (uint32_t k = 0; k < geo.pixels; ++k)
      for (int c = 0; c < 3; ++c) {
        uint64_t data = 2 * (3 * (lead + colU[k]) + uint64_t(c));  // data words before the pair
        uint64_t w = data / 510 * 512 + data % 510;
        colShDark[c][k] = word(w);
        colShGain[c][k] = word(w + 1);
      }
  }
  scanning = true;
  if (geo.bytesPerLine == 0 || geo.lines == 0) violation("scan enabled without a line size or length");
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "lines %u pixels %u bytes/line %u channels %u bits %u dpi %u start %u end %u dummy %u lump %u LP %u %s",
                geo.lines, geo.pixels, geo.bytesPerLine, geo.channels, geo.bitsPerSample, geo.dpi, geo.start,
                geo.end, geo.dummyPixels, geo.lump, geo.linePeriod, geo.moving ? "moving" : "still");
  emit(EventKind::ScanStart, geo.lines, geo.bytesPerLine, buf);
}

void GenesysDevice::Impl::stopScan(bool autoHome) {
  if (!scanning) return;
  scanning = false;
  uint64_t lines = geo.bytesPerLine ? imageRead / geo.bytesPerLine : 0;
  if (geo.moving) {
    // The carriage stands where its motion got to: the lines read or the
    // lines its time allowed, whichever is further.
    double elapsed = double(now() - scanStartMicros) - feedMicros;
    uint64_t byTime = elapsed > 0 && lineMicros > 0 ? uint64_t(elapsed / lineMicros) : 0;
    uint64_t travelled = std::min<uint64_t>(std::max(lines, byTime), geo.lines);
    double y = geo.firstLineY + double(travelled) * geo.stepsPerLine;
    position = std::clamp(int32_t(std::lround(y)), 0, cfg.carriageTravel);
  }
  emit(EventKind::ScanStop, uint32_t(lines), uint32_t(imageRead));
  if (autoHome && (regs[0x02] & 0x20)) {
    // Auto home: back at the fast-table rate.
    double type = stepType(true);
    double perStep = slopeLastEntry(true) * clockUnitMicros() * type;
    startMove(flt.homeNeverFound ? position : 0, perStep, false, "auto home");
  }
}

uint16_t GenesysDevice::Impl::imagePath(int c, uint32_t k, uint16_t v) const {
  if (shadingOn && k < colShDark[c].size()) {
    double s = (double(v) - double(colShDark[c][k])) * double(colShGain[c][k]) / shadingUnit;
    v = uint16_t(std::clamp(s, 0.0, 65535.0));
  }
  if (gammaOn) {
    // 256 entries a channel at words 0x000, 0x100, 0x200, indexed by the
    // high byte; the low byte interpolates towards the next entry, so the
    // linear table (entry i = 256 i) passes 16-bit samples unchanged.
    uint32_t base = uint32_t(c) * 0x100;
    uint32_t i = v >> 8, f = v & 0xFF;
    double lo = sram[(base + i) % sram.size()];
    // Past the last entry the table continues its last step.
    double hi = i < 255 ? double(sram[(base + i + 1) % sram.size()])
                        : 2.0 * lo - double(sram[(base + 254) % sram.size()]);
    v = uint16_t(std::clamp(lo + (hi - lo) * double(f) / 256.0, 0.0, 65535.0));
  }
  return v;
}

void GenesysDevice::Impl::buildLine(uint64_t line) {
  lineBuf.assign(geo.bytesPerLine, 0);
  lineInBuf = int64_t(line);
  double y = geo.moving ? geo.firstLineY + double(line) * geo.stepsPerLine : geo.firstLineY;
  size_t at = 0;
  int channels[3] = {0, 1, 2};
  if (geo.channels == 1) channels[0] = std::clamp(geo.channel, 0, 2);
  // Each colour row of the sensor sees its own scene row.
  double rowY[3] = {y + cfg.colourRowSteps, y, y - cfg.colourRowSteps};
  advanceLamps(now());
  const Optics o = optics();
  for (uint32_t k = 0; k < geo.pixels; ++k) {
    // The scene lies in optical pixels; the fixed patterns stay in margin
    // units, so the profiles and general scans of one timing mode line up.
    double u = double(colU[k]) * geo.lump;
    for (uint32_t ci = 0; ci < geo.channels; ++ci) {
      int c = channels[ci];
      // The staggered rows alternate by optical pixel: a lumped scan (its
      // margins in lumped units) samples one row only.
      bool late = (int64_t(u) & 1) != (cfg.ccdType != 0);
      uint16_t v = sample(o, c, u, rowY[c] - (late ? cfg.staggerSteps : 0), line, colResponse[c][k], colDark[c][k]);
      v = imagePath(c, k, v);
      if (geo.bitsPerSample == 16) {
        if (at + 1 < lineBuf.size()) {
          lineBuf[at] = uint8_t(v >> 8);  // most significant byte first
          lineBuf[at + 1] = uint8_t(v);
        }
        at += 2;
      } else if (geo.bitsPerSample == 8) {
        if (at < lineBuf.size()) lineBuf[at] = uint8_t(v >> 8);
        ++at;
      } else {
        size_t bit = size_t(k) * geo.channels + ci;
        if (bit / 8 < lineBuf.size() && (v >> 8) < 0x80) lineBuf[bit / 8] |= uint8_t(0x80 >> (bit % 8));
      }
    }
  }
}

size_t GenesysDevice::Impl::readImage(uint8_t* out, size_t n) {
  if (!scanning || geo.bytesPerLine == 0) return 0;
  size_t done = 0;
  while (done < n && imageRead < imageTotal) {
    uint64_t line = imageRead / geo.bytesPerLine;
    size_t offset = size_t(imageRead % geo.bytesPerLine);
    if (lineInBuf != int64_t(line)) buildLine(line);
    size_t take = std::min(n - done, size_t(geo.bytesPerLine) - offset);
    std::copy_n(lineBuf.begin() + long(offset), take, out + done);
    done += take;
    imageRead += take;
    if (flt.deadAfterImageBytes && imageRead >= flt.deadAfterImageBytes) dead = true;
    if (flt.cancelAtLine >= 0 && !cancelFired && imageRead >= uint64_t(flt.cancelAtLine + 1) * geo.bytesPerLine) {
      cancelFired = true;
      line4 = false;
    }
  }
  return done;
}

}  // namespace zksim::genesys

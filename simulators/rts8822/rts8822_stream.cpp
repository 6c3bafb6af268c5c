// Runs of the simulated RTS8822: free moves and scans, the carriage and its
// home sensor, the lamps, and the image stream the programmed registers size,
// fed through the FIFO to the bulk IN pipe.
#include <algorithm>
#include <cmath>

#include "rts8822_impl.h"

namespace zksim::rts8822 {

namespace {

uint8_t at(const uint8_t* r, uint16_t address) { return r[address - kRegFirst]; }
uint32_t u16(const uint8_t* r, uint16_t address) { return at(r, address) | at(r, address + 1) << 8; }

uint32_t bytesForSamples(uint64_t samples, uint32_t bits) {
  switch (bits) {
    case 1: return uint32_t((samples + 7) / 8);
    case 12: return uint32_t((samples * 3 + 1) / 2);
    case 16: return uint32_t(samples * 2);
    default: return uint32_t(samples);
  }
}

}  // namespace

uint16_t testSample(int channel, int64_t line, uint32_t column) {
  if (line < 0) return 0;
  const uint32_t l = uint32_t(line);
  const uint32_t hi = (l * 3 + column + uint32_t(channel) * 0x50) & 0xFF;
  const uint32_t lo = (l * 7 + column * 5 + uint32_t(channel) * 0x33) & 0xFF;
  return uint16_t(hi << 8 | lo);
}

RunGeometry geometryFromRegisters(const uint8_t* r, const Config& c) {
  RunGeometry g;
  g.lineMultiplier = std::max(1u, uint32_t(at(r, kRegLineMult) >> 4));
  g.firstLine = u16(r, kRegLineWindow) | uint32_t(at(r, kRegLineWindow + 4) & 0x0F) << 16;
  g.lastLine = u16(r, kRegLineWindow + 2) | uint32_t(at(r, kRegLineWindow + 4) >> 4) << 16;
  const uint8_t motor = at(r, kRegMotorDir);
  const uint32_t multiplier = 1u << ((motor >> 4) & 3);
  g.forward = (motor & 0x80) != 0;
  g.freeMove = (at(r, kRegRunFlags) & 0x10) && (motor & 0x0F) == 0;
  if (g.freeMove) {
    g.steps = g.lastLine / multiplier;
    g.durationMicros = std::max<uint64_t>(c.minRunMicros, uint64_t(g.steps) * c.stepMicros);
    return g;
  }
  g.forward = true;  // a scan runs away from home
  g.delayLines = at(r, kRegDelays + 4) & 0x3F;
  const uint32_t span = g.lastLine > g.firstLine ? (g.lastLine - g.firstLine) / g.lineMultiplier : 0;
  g.lines = span > g.delayLines ? span - g.delayLines : 0;
  g.ratio = std::max(1u, uint32_t(at(r, kRegRatio) & 0x1F));
  g.startPixel = u16(r, kRegPixelStart);
  g.endPixel = u16(r, kRegPixelStart + 2);
  g.pixels = g.endPixel > g.startPixel ? (g.endPixel - g.startPixel) / g.ratio : 0;
  const uint8_t order = at(r, kRegChannels);
  const uint32_t count = order >> 6;
  const uint8_t chip = at(r, kRegChipData);
  g.chipKeepsData = (chip & 0x10) != 0;
  g.trueGrey = (chip & 0x40) && count == 3;
  if (g.trueGrey) {
    g.channels = 1;
    const uint32_t code = (chip >> 2) & 3;
    g.bits = code == 2 ? 12 : code == 3 ? 16 : 8;
  } else {
    static constexpr uint32_t kBits[4] = {8, 12, 16, 1};
    g.channels = std::max(1u, count);
    g.bits = kBits[(at(r, kRegDepth) >> 4) & 3];
  }
  for (uint32_t i = 0; i < 3; ++i) g.rows[i] = uint8_t((order >> (2 * i)) & 3);
  for (uint16_t d = 0; d < 5; ++d) g.aligned = g.aligned || (at(r, kRegDelays + d) & 0x3F) != 0;
  const uint32_t divider = uint32_t(at(r, kRegStepDivider)) + 1;
  g.yDpi = uint32_t(std::lround(double(multiplier) * c.motorResolution / (double(divider) * g.lineMultiplier)));
  if (!g.aligned) {
    if (g.channels == 3) g.rowDistance = c.lineDistance * g.yDpi / 2400;
    g.stagger = c.staggerLines * g.yDpi / 2400;
  }
  g.lineBytes = bytesForSamples(uint64_t(g.pixels) * g.channels, g.bits);
  g.totalBytes = g.chipKeepsData ? 0 : uint64_t(g.lineBytes) * g.lines;
  g.durationMicros = std::max<uint64_t>(c.minRunMicros, uint64_t(span) * c.lineMicros);
  return g;
}

int32_t Impl::positionNow() const {
  if (!running || runEnd <= runStart) return position;
  const uint64_t t = std::min(now(), runEnd) - runStart;
  return runFrom + int32_t(double(runTo - runFrom) * double(t) / double(runEnd - runStart));
}

void Impl::startRun() {
  run = geometryFromRegisters(regs.data() + kRegFirst, config);
  running = true;
  runStart = now();
  runFrom = position;
  produced = sent = 0;
  uint64_t duration = run.durationMicros;
  runReturnsHome = false;
  if (run.freeMove) {
    const bool stopAtHome = (regs[kRegRunFlags] & 0x04) != 0;
    int32_t target = run.forward ? position + int32_t(run.steps) : position - int32_t(run.steps);
    target = std::clamp(target, 0, config.carriageTravel);
    // Stopping at the home sensor ends the run early; without a sensor
    // signal the motor runs its steps against the stop.
    if (!run.forward && stopAtHome && !faults.homeNeverSet)
      duration = std::max<uint64_t>(config.minRunMicros, uint64_t(position - target) * config.stepMicros);
    runTo = target;
    event(EventKind::RunStart, uint32_t(position), run.steps,
          std::string("free move ") + (run.forward ? "forward" : "backward") + (stopAtHome ? " to home" : ""));
  } else {
    const uint32_t span = run.lastLine > run.firstLine ? (run.lastLine - run.firstLine) / run.lineMultiplier : 0;
    const int32_t steps = run.yDpi ? int32_t(uint64_t(span) * config.motorResolution / run.yDpi) : 0;
    runTo = std::min(position + steps, config.carriageTravel);
    runReturnsHome = (regs[kRegRunFlags] & 0x02) != 0;
    event(EventKind::RunStart, uint32_t(position), run.lines,
          "scan " + std::to_string(run.pixels) + " px x " + std::to_string(run.lines) + " lines, " +
              std::to_string(run.channels) + " ch, " + std::to_string(run.bits) + " bit" +
              (run.trueGrey ? ", true grey" : "") + (run.aligned ? ", aligned" : "") +
              (run.chipKeepsData ? ", kept" : "") + ", " + std::to_string(run.totalBytes) + " bytes");
  }
  runEnd = runStart + duration;
}

void Impl::stopRun(const char* why) {
  update();
  if (!running) return;
  position = positionNow();
  if (!faults.fifoNeverFills && run.durationMicros)
    produced = std::min<uint64_t>(run.totalBytes,
                                  run.totalBytes * (now() - runStart) / std::max<uint64_t>(1, runEnd - runStart));
  running = false;
  event(EventKind::RunEnd, uint32_t(position), 0, why);
}

void Impl::update() {
  const uint64_t t = now();
  // A FIFO that never fills holds the run: the chip waits for its data.
  if (running && !faults.fifoNeverFills) {
    if (t >= runEnd) {
      position = runTo;
      produced = run.totalBytes;
      running = false;
      timerFrom = std::max(timerFrom, runEnd);
      event(EventKind::RunEnd, uint32_t(position), 0, "ended");
      if (runReturnsHome) {
        position = 0;
        event(EventKind::RunEnd, 0, 0, "returned home");
      }
    } else {
      produced = run.totalBytes * (t - runStart) / std::max<uint64_t>(1, runEnd - runStart);
    }
  }
  // The lamp-off timer puts the lamp out once the chip has been idle for
  // its count; it never ends a run, and a count of 0 times nothing.
  if (!running && (regs[kRegLamp] & 0x50) == 0x50 && regs[kRegLampTimer] != 0 &&
      t - std::min(t, timerFrom) >= uint64_t(regs[kRegLampTimer]) * kLampTimerUnitMicros) {
    regs[kRegLamp] = uint8_t(regs[kRegLamp] & ~0x40);
    setLamp(regs[kRegLamp], regs[kRegLampSelect]);
  }
}

void Impl::setLamp(uint8_t lampReg, uint8_t selectReg) {
  const bool on = (lampReg & 0x40) != 0;
  const bool transparency = (selectReg & 0x10) != 0;
  const bool lit[2] = {on && !transparency, on && transparency};
  for (int i = 0; i < 2; ++i) {
    if (lit[i] != lampLit[i]) event(EventKind::LampChange, uint32_t(i), lit[i] ? 1 : 0);
    if (lit[i] && !lampLit[i]) {
      warmAtLight[i] = everLit[i] ? optics::warmthAfterDark(warmAtLight[i] + (outSince[i] - litSince[i]),
                                                            now() - outSince[i])
                                  : 0;
      litSince[i] = now();
      everLit[i] = true;
    }
    if (!lit[i] && lampLit[i]) outSince[i] = now();
    lampLit[i] = lit[i];
  }
}

// The FIFO count in units of 32 × channels bytes; chip true grey counts in
// 32-byte units halved or not by 0xEE0B bit 3, as the reader divides them.
// While the run goes on the count rounds down; once it has ended, up, so
// that the last partial unit is reported.
uint32_t Impl::fifoUnits() {
  if (produced <= sent) return 0;
  const uint64_t avail = produced - sent;
  uint64_t num = avail, den = 32;
  if (run.trueGrey) {
    num *= (regs[kRegChipData] & 0x08) ? 1 : 2;
  } else {
    den *= std::max(1u, uint32_t(regs[kRegChannels] >> 6));
  }
  const uint64_t units = running ? num / den : (num + den - 1) / den;
  return uint32_t(std::min<uint64_t>(units, 0xFFFFFF));
}

// Each sample slot of output pixel j reads its colour channel from its
// sensor row: displaced by the row distance when the chip does not align
// the rows, odd pixels later still by the stagger; chip true grey weighs the
// three channels.
void Impl::fillSamples(uint32_t line, std::vector<uint16_t>& samples, const SampleSource& sample) const {
  const RunGeometry& g = run;
  samples.assign(size_t(g.pixels) * g.channels, 0);
  // The host puts the true-grey weights into the white shading rows: where
  // the optical model applies them the chip adds the three samples up as
  // they come (weighing them again would give a grey of under half the
  // light); the coded image, never shaded, is mixed here.
  const bool weightsInShading = config.optical && (regs[kRegDepth] & 0x04);
  for (uint32_t j = 0; j < g.pixels; ++j) {
    const int64_t odd = (j & 1) ? g.stagger : 0;
    if (g.trueGrey) {
      uint32_t sum = 0;
      static constexpr uint32_t kWeights[3] = {30, 59, 11};
      for (int c = 0; c < 3; ++c)
        sum += (weightsInShading ? 100 : kWeights[c]) * sample(c, uint32_t(c), j, int64_t(line) - odd);
      samples[j] = uint16_t(std::min<uint32_t>(sum / 100, 65535));
      continue;
    }
    for (uint32_t s = 0; s < g.channels; ++s) {
      int channel = int(s);
      int64_t docLine = int64_t(line) - odd;
      if (g.channels == 3) {
        docLine -= int64_t(g.rowDistance) * g.rows[s];
      } else {
        // A grey slot reads one sensor row; its colour is the row's channel.
        channel = g.rows[s];
        for (int c = 0; c < 3; ++c)
          if (config.rgbOrder[c] == g.rows[s]) channel = c;
      }
      samples[size_t(j) * g.channels + s] = sample(channel, s, j, docLine);
    }
  }
}

void Impl::renderLine(uint32_t line, std::vector<uint8_t>& out) const {
  const RunGeometry& g = run;
  std::vector<uint16_t> samples;
  if (config.optical) {
    renderOptical(line, samples);
  } else {
    // The coded test image: every sample names its line and column.
    const bool lit = (lampLit[0] || lampLit[1]) && !faults.darkLamp;
    fillSamples(line, samples, [&](int c, uint32_t, uint32_t j, int64_t l) {
      return lit ? testSample(c, l, j) : uint16_t(0);
    });
  }
  out.assign(g.lineBytes, 0);
  switch (g.bits) {
    case 1: {
      const uint8_t threshold = regs[kRegThreshold];
      for (size_t i = 0; i < samples.size(); ++i)
        if ((samples[i] >> 8) >= threshold) out[i / 8] |= uint8_t(0x80 >> (i % 8));
      break;
    }
    case 12:
      for (size_t i = 0; i < samples.size(); i += 2) {
        const uint16_t a = samples[i] >> 4;
        const uint16_t b = i + 1 < samples.size() ? samples[i + 1] >> 4 : 0;
        const size_t o = i / 2 * 3;
        out[o] = uint8_t(a >> 4);
        if (o + 1 < out.size()) out[o + 1] = uint8_t((a & 0x0F) << 4 | b >> 8);
        if (o + 2 < out.size()) out[o + 2] = uint8_t(b);
      }
      break;
    case 16:
      for (size_t i = 0; i < samples.size(); ++i) {
        out[2 * i] = uint8_t(samples[i]);
        out[2 * i + 1] = uint8_t(samples[i] >> 8);
      }
      break;
    default:
      for (size_t i = 0; i < samples.size(); ++i) out[i] = uint8_t(samples[i] >> 8);
  }
}

int Impl::readImage(uint8_t* data, uint32_t* count) {
  const uint32_t asked = *count;
  *count = 0;
  const uint32_t n = uint32_t(std::min<uint64_t>(asked, dmaBytesLeft));
  if (n == 0) return violation("bulk read beyond the FIFO set-up");
  // Data due: the whole scan while it runs, what it made once it stopped.
  const uint64_t due = running ? run.totalBytes : produced;
  if (sent + n > due)
    return violation("bulk read past the data due: " + std::to_string(sent + n) + " > " + std::to_string(due));
  if (sent + n > produced) return kErrWouldBlock;
  std::vector<uint8_t> line;
  uint64_t off = sent;
  uint32_t done = 0;
  int64_t rendered = -1;
  while (done < n) {
    const uint32_t index = uint32_t(off / run.lineBytes);
    const uint32_t within = uint32_t(off % run.lineBytes);
    if (int64_t(index) != rendered) {
      renderLine(index, line);
      rendered = index;
    }
    const uint32_t k = std::min(n - done, run.lineBytes - within);
    std::copy_n(line.begin() + within, k, data + done);
    done += k;
    off += k;
  }
  event(EventKind::ImageRead, uint32_t(sent), n);
  sent += n;
  dmaOffset += n;
  dmaBytesLeft -= n;
  if (dmaBytesLeft == 0) dma = Dma::None;
  *count = n;
  return kOk;
}

}  // namespace zksim::rts8822

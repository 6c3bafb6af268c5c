// The simulated controller's motor: clocks, slope tables and step types,
// the carriage position over time and the moves the registers start.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "genesys_impl.h"

namespace zksim::genesys {

// --- Motor ------------------------------------------------------------------------

double GenesysDevice::Impl::afeClockMHz() const {
  static const double clocks[8] = {12, 24, 30, 48, 60, 40, 30, 30};
  uint8_t u = usb[0x10];
  if (u == 0) return 30;  // before the clock is programmed
  return clocks[(u >> 4) & 7];
}

double GenesysDevice::Impl::clockUnitMicros() const {
  static const double modeClocks[8] = {12, 12, 8, 7, 6, 15, 18, 7};
  return modeClocks[regs[0x06] >> 5] / afeClockMHz();
}

uint32_t GenesysDevice::Impl::slopeBase() const {
  static const uint32_t base[4] = {0x800, 0x1000, 0x2000, 0x800};
  return base[regs[0x05] >> 6];
}

// Microsteps per motor-base step. With register 0x02 bit 6 set the motor
// takes the scan table's step type at half its count (the engine doubles the
// code and the last slope entry to keep a line's travel); that halving is
// what keeps a 2400-dpi scan at one base step per line. The feed before the
// scan runs at the fast table's full count, as the engine's feed takes it.
double GenesysDevice::Impl::stepType(bool fast) const {
  int t = 1 << ((regs[fast ? 0x68 : 0x67] >> 6) & 3);
  if (t == 8) t = 1;
  return (!fast && (regs[0x02] & 0x40)) ? t / 2.0 : double(t);
}

uint32_t GenesysDevice::Impl::slopeLastEntry(bool fast) const {
  uint32_t address = slopeBase() + (fast ? 0x80 : 0);
  auto it = memory.find(address);
  uint32_t last = 0;
  if (it != memory.end() && it->second.size() >= 2) {
    size_t n = it->second.size() / 2;
    last = it->second[2 * (n - 1)] | (uint32_t(it->second[2 * (n - 1) + 1]) << 8);
  }
  if (last == 0) last = be16(regs, 0x38);
  if (last == 0) last = 1000;
  return last;
}

int32_t GenesysDevice::Impl::positionNow() const {
  if (!motion.active) return position;
  uint64_t t = now();
  if (t >= motion.t1) return motion.to;
  double f = motion.t1 > motion.t0 ? double(t - motion.t0) / double(motion.t1 - motion.t0) : 1.0;
  return motion.from + int32_t(std::lround((motion.to - motion.from) * f));
}

bool GenesysDevice::Impl::moving() const {
  if (scanning && geo.moving) {
    // The carriage runs the feed and then one line period per line; data
    // does not wait for it.
    return flt.motorNeverStops ||
           double(now() - scanStartMicros) < feedMicros + lineMicros * double(geo.lines);
  }
  if (!motion.active) return false;
  return motion.neverStops || now() < motion.t1;
}

void GenesysDevice::Impl::startMove(int32_t target, double microsPerStep, bool ignoreHome,
                                    const std::string& why) {
  int32_t from = positionNow();
  int32_t steps = std::abs(target - from);
  bool backward = target < from;
  // Backward moves end at the home sensor; without it the motor runs its
  // whole count against the stop.
  if (backward && target < 0) target = 0;
  if (target > cfg.carriageTravel) target = cfg.carriageTravel;
  double duration = (ignoreHome ? steps : std::abs(target - from)) * microsPerStep;
  motion.active = true;
  motion.from = from;
  motion.to = target;
  motion.backward = backward;
  motion.t0 = now();
  motion.t1 = motion.t0 + uint64_t(std::llround(duration));
  motion.neverStops = flt.motorNeverStops;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s: %d -> %d in %.1f ms", why.c_str(), from, target, duration / 1000.0);
  emit(EventKind::MotorRun, backward ? 1 : 0, uint32_t(std::abs(target - from)), buf);
}

void GenesysDevice::Impl::startMotor() {
  if (scanning) {
    emit(EventKind::MotorRun, 0, 0, "scan motion");
    return;
  }
  if (!(regs[0x02] & 0x10)) {
    emit(EventKind::MotorRun, 0, 0, "motor power off: no motion");
    return;
  }
  bool fast = regs[0x02] & 0x08;
  bool backward = regs[0x02] & 0x04;
  uint32_t feed = be24(regs, 0x3D) & 0x3FFFF;
  uint32_t half = fast ? regs[0x6A] : regs[0x21];
  uint64_t micro = uint64_t(feed) + 4ull * half;  // feed plus both ramps of 2h entries
  double type = stepType(fast);
  int32_t base = int32_t(double(micro) / type);
  double perMicro = slopeLastEntry(fast) * clockUnitMicros();
  double perStep = perMicro * type;
  int32_t from = positionNow();
  int32_t target = backward ? from - base : from + base;
  // A backward run stops at the home sensor unless the sensor is dead.
  bool ignoreHome = flt.homeNeverFound;
  if (ignoreHome && backward) {
    // Physically the carriage rests at the stop; the motor keeps stepping.
    int32_t steps = base;
    motion.active = true;
    motion.from = from;
    motion.to = std::max(0, target);
    motion.backward = true;
    motion.t0 = now();
    motion.t1 = motion.t0 + uint64_t(std::llround(steps * perStep));
    motion.neverStops = flt.motorNeverStops;
    emit(EventKind::MotorRun, 1, uint32_t(steps), "backward without home sensor");
    return;
  }
  startMove(target, perStep, false, fast ? "fast move" : "scan-table move");
}

}  // namespace zksim::genesys

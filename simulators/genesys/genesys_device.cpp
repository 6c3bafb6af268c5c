// The simulated GL841: request decoder, register file with its side
// effects, memories, motor, GPIO with the EEPROM, the panel micro and the
// shared device of the process. The scene and the optics live in
// genesys_scene.cpp.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "genesys_impl.h"
#include "zkclock.h"
#include "zksim_process_device.h"

namespace zksim::genesys {

namespace {

constexpr uint32_t kBulkChunk = 61440;

uint64_t bulkCostMicros(const Config& c, uint64_t bytes) {
  uint64_t rate = std::max<uint64_t>(1, c.bulkBytesPerMilli / (c.highSpeed ? 1 : 20));
  return bytes * 1000 / rate;
}


const char* kindName(EventKind k) {
  switch (k) {
    case EventKind::RegWrite: return "reg-write";
    case EventKind::RegRead: return "reg-read";
    case EventKind::UsbRegWrite: return "usb-write";
    case EventKind::UsbRegRead: return "usb-read";
    case EventKind::AfeWrite: return "afe-write";
    case EventKind::AfeRead: return "afe-read";
    case EventKind::GpioDir: return "gpio-dir";
    case EventKind::GpioWrite: return "gpio-write";
    case EventKind::GpioRead: return "gpio-read";
    case EventKind::BulkHeader: return "bulk-header";
    case EventKind::MemWrite: return "mem-write";
    case EventKind::MemRead: return "mem-read";
    case EventKind::SramWrite: return "sram-write";
    case EventKind::SramRead: return "sram-read";
    case EventKind::ImageRead: return "image-read";
    case EventKind::BusByte: return "bus-byte";
    case EventKind::BusCommand: return "bus-command";
    case EventKind::BusReply: return "bus-reply";
    case EventKind::EepromFrame: return "eeprom";
    case EventKind::MotorRun: return "motor-run";
    case EventKind::MotorStop: return "motor-stop";
    case EventKind::ScanStart: return "scan-start";
    case EventKind::ScanStop: return "scan-stop";
    case EventKind::LampChange: return "lamp";
    case EventKind::Button: return "button";
    case EventKind::Descriptor: return "descriptor";
    case EventKind::Reset: return "reset";
    case EventKind::PowerCycle: return "power-cycle";
    case EventKind::Violation: return "VIOLATION";
    case EventKind::Failed: return "FAILED";
  }
  return "?";
}

}  // namespace

std::string describe(const Event& e) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "#%llu %s a=0x%X b=0x%X", static_cast<unsigned long long>(e.request),
                kindName(e.kind), e.a, e.b);
  std::string s = buf;
  if (!e.data.empty()) {
    s += " [";
    for (size_t i = 0; i < e.data.size() && i < 16; ++i) {
      std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", e.data[i]);
      s += buf;
    }
    if (e.data.size() > 16) s += " ...";
    s += "]";
  }
  if (!e.text.empty()) s += " " + e.text;
  return s;
}

ScanGeometry geometryFromRegisters(const uint8_t r[256]) {
  ScanGeometry g;
  g.lines = be24(r, 0x25) & 0xFFFFF;
  g.dpi = be16(r, 0x2C);
  static const uint32_t optical[4] = {600, 1200, 2400, 600};
  g.optical = optical[r[0x05] >> 6];
  g.start = be16(r, 0x30);
  g.end = be16(r, 0x32);
  g.dummyPixels = r[0x34];
  // A lumped scan programs its margins in lumped pixels (both divided by the
  // lump) and its resolution times the lump, so one margin unit covers lump
  // optical pixels. No register carries a factor up to 8, but the scan
  // watchdog nibble of 0x1E is doubled for every lumped scan (the model's
  // watchdog time 4 gives 0x4_ unlumped, 0x8_ lumped); the factor is then
  // the largest of 8, 4, 2 whose window still lies on the sensor's line of
  // 21,600 pixel clocks: exact for the engine's full-width sampler and
  // profile scans and for every 8-fold scan.
  if ((r[0x1E] >> 4) >= 8) {
    uint32_t right = g.end > g.dummyPixels ? g.end - g.dummyPixels : 0;
    g.lump = 2;
    for (uint32_t l : {8u, 4u}) {
      if (uint64_t(right) * l <= 21600) {
        g.lump = l;
        break;
      }
    }
  }
  uint32_t span = g.end > g.start ? g.end - g.start : 0;
  g.pixels = g.optical ? uint32_t(uint64_t(span) * g.dpi / g.optical) : 0;
  uint32_t ch = (r[0x04] >> 2) & 3;
  g.channels = ch ? 1 : 3;
  g.channel = ch ? int(ch) - 1 : -1;
  if (r[0x04] & 0x80) {
    g.bitsPerSample = 1;
  } else if (r[0x04] & 0x40) {
    g.bitsPerSample = 16;
  } else {
    g.bitsPerSample = 8;
  }
  if (g.bitsPerSample == 1) {
    g.bytesPerLine = g.pixels * g.channels / 8;
  } else {
    g.bytesPerLine = g.pixels * g.channels * (g.bitsPerSample / 8);
  }
  g.dummyLines = r[0x1E] & 0x0F;
  g.linePeriod = be16(r, 0x38);
  g.moving = (r[0x02] & 0x10) != 0;
  return g;
}

// --- Impl helpers -------------------------------------------------------------

uint64_t GenesysDevice::Impl::now() const { return zk::clock::nowMicros(); }

void GenesysDevice::Impl::emit(EventKind kind, uint32_t a, uint32_t b, std::string text,
                               std::vector<uint8_t> data) {
  if (maxEvents == 0) return;
  while (log.size() >= maxEvents) log.pop_front();
  Event e;
  e.kind = kind;
  e.a = a;
  e.b = b;
  e.request = currentRequest;
  e.timeMicros = now();
  e.text = std::move(text);
  e.data = std::move(data);
  log.push_back(std::move(e));
}

void GenesysDevice::Impl::tick() {
  uint64_t t = now();
  advanceLamps(t);
  if (motion.active && !motion.neverStops && t >= motion.t1) {
    position = motion.to;
    motion.active = false;
    emit(EventKind::MotorStop, uint32_t(position), 0, "move ended");
  }
}

void GenesysDevice::Impl::powerOn() {
  std::memset(regs, 0, sizeof regs);
  std::memset(usb, 0, sizeof usb);
  std::memset(afeRegs, 0, sizeof afeRegs);
  selected = 0;
  bulk = PendingBulk{};
  addressArmed = false;
  writeRegion = 0;
  writeOffset = 0;
  sramArmed = false;
  sramWriteWord = 0;
  memory.clear();
  std::fill(sram.begin(), sram.end(), 0);
  gpioDir = 0;
  gpioOut = 0;
  line4 = line6 = true;
  cancelFired = false;
  auto words = eeprom.words;
  eeprom = Eeprom{};
  eeprom.words = words;  // the EEPROM keeps its contents without power
  micro = Micro{};
  micro.copyCount = cfg.copyCount;
  motion = Motion{};
  for (auto& l : lamps) l = Lamp{};
  lamps[0].lastMicros = lamps[1].lastMicros = now();
  watchdogArmed = false;
  scanning = false;
  geo = ScanGeometry{};
  imageRead = imageTotal = 0;
  lineInBuf = -1;
  armed = false;
  pendingButton = -1;
}

// --- Registers ------------------------------------------------------------------

void GenesysDevice::Impl::writeReg(uint8_t r, uint8_t v) {
  uint8_t old = regs[r];
  regs[r] = v;
  emit(EventKind::RegWrite, r, v);
  switch (r) {
    case 0x01:
      if ((v & 1) && (!(old & 1) || restartArmed)) {
        if (scanning) stopScan(false);
        startScan();
      }
      if ((old & 1) && !(v & 1)) stopScan();
      restartArmed = false;
      break;
    case 0x0D:
      // Written just before scan enable: the stream starts afresh even when
      // enable is already set.
      restartArmed = v & 1;
      break;
    case 0x03:
      lampRegisterChanged(old, v);
      break;
    case 0x0F:
      startMotor();
      break;
    case 0x2A:
    case 0x2B:
      addressArmed = true;
      break;
    case 0x5B:
    case 0x5C:
      sramArmed = true;
      break;
    case 0x3B: {
      uint8_t a = regs[0x51] & 0x3F;
      if (regs[0x51] > 0x3F) violation("AFE address beyond 63");
      afeRegs[a] = uint16_t((regs[0x3A] << 8) | v);
      emit(EventKind::AfeWrite, a, afeRegs[a]);
      break;
    }
    case 0x6C:
    case 0x6E:
      busChanged();
      break;
    default:
      break;
  }
}

uint8_t GenesysDevice::Impl::statusByte() {
  uint8_t s = 0;
  if (moving()) s |= 0x01;
  if (flatbedStatusLit()) s |= 0x04;
  if (!flt.homeNeverFound && positionNow() <= 0) s |= 0x08;
  if (flt.handshakeStuck) {
    s |= 0x40;
  } else if (scanning) {
    s |= 0x10;
  }
  if (regs[0x06] & 0x10) s |= 0x80;
  return s;
}

uint8_t GenesysDevice::Impl::readReg(uint8_t r, bool logIt) {
  uint8_t v = regs[r];
  switch (r) {
    case 0x40:
      v = moving() ? 0x06 : 0x00;
      break;
    case 0x41:
      v = statusByte();
      break;
    case 0x42:
    case 0x43:
    case 0x44: {
      uint64_t words = 0;
      if (scanning && imageTotal > imageRead) words = (imageTotal - imageRead) / 2;
      if (words > 0x7FFFF) words = 0x7FFFF;
      v = r == 0x42 ? uint8_t((words >> 16) & 0x07) : r == 0x43 ? uint8_t(words >> 8) : uint8_t(words);
      break;
    }
    case 0x46:
      v = uint8_t(afeRegs[regs[0x50] & 0x3F] >> 8);
      break;
    case 0x47:
      v = uint8_t(afeRegs[regs[0x50] & 0x3F]);
      if (logIt) emit(EventKind::AfeRead, regs[0x50] & 0x3F, afeRegs[regs[0x50] & 0x3F]);
      break;
    case 0x6C:
      v = busRead();
      break;
    default:
      break;
  }
  if (logIt && logReads) emit(EventKind::RegRead, r, v);
  return v;
}

void GenesysDevice::Impl::writeUsb(uint8_t r, uint8_t v) {
  usb[r] = v;
  emit(EventKind::UsbRegWrite, r, v, r == 0x19 && v == 0x10 ? "interrupt pipe re-armed" : "");
}

uint8_t GenesysDevice::Impl::readUsb(uint8_t r) {
  uint8_t v = usb[r];
  switch (r) {
    case 0x00:
      v = cfg.highSpeed ? uint8_t(v & ~0x08) : uint8_t(v | 0x08);
      break;
    case 0x18:
      v = 0;
      if (dmaBusyLeft > 0) {
        --dmaBusyLeft;
        v = 0x0C;
      }
      break;
    case 0x20:
      v = 0x01;  // control write done
      break;
    default:
      break;
  }
  emit(EventKind::UsbRegRead, r, v);
  return v;
}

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

// --- Requests ---------------------------------------------------------------------

GenesysDevice::GenesysDevice(Config config) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = config;
  impl_->loadDocument();
  impl_->powerOn();
}

GenesysDevice::~GenesysDevice() = default;

uint16_t GenesysDevice::vendorId() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->cfg.vendorId;
}

uint16_t GenesysDevice::productId() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->cfg.productId;
}

int GenesysDevice::init(uint16_t* first, uint16_t* second) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (first) *first = impl_->cfg.vendorId;
  if (second) *second = impl_->cfg.productId;
  impl_->emit(EventKind::Reset, 0, 0, "init");
  return kOk;
}

int GenesysDevice::control(const SetupPacket& s, uint8_t* data) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Impl& d = *impl_;
  d.currentRequest = ++d.requests;
  zk::clock::charge(d.cfg.highSpeed ? d.cfg.controlCostMicros : d.cfg.controlCostMicros * 4);
  d.tick();

  uint64_t nth = d.requests - d.faultBase;
  if (d.dead || (d.flt.failRequestAt && (nth == d.flt.failRequestAt || (d.flt.failAllFrom && nth > d.flt.failRequestAt)))) {
    d.emit(EventKind::Failed, s.value, s.length, "request failed by switch");
    return kErrPipe;
  }
  bool in = s.requestType & 0x80;
  if (s.length && !data) {
    d.violation("data phase without a buffer");
    return kErrBadArgument;
  }
  // Standard GET_DESCRIPTOR (device).
  if (s.requestType == 0x80 && s.request == 6) {
    if (s.value != 0x100 || s.index != 0) {
      d.emit(EventKind::Failed, s.value, s.index, "unsupported descriptor");
      return kErrPipe;
    }
    uint8_t desc[18] = {18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64,
                        uint8_t(d.cfg.vendorId), uint8_t(d.cfg.vendorId >> 8),
                        uint8_t(d.cfg.productId), uint8_t(d.cfg.productId >> 8),
                        uint8_t(d.cfg.releaseNumber), uint8_t(d.cfg.releaseNumber >> 8),
                        1, 2, 0, 1};
    std::memcpy(data, desc, std::min<size_t>(s.length, 18));
    d.emit(EventKind::Descriptor, d.cfg.vendorId, d.cfg.productId);
    return kOk;
  }
  if (s.requestType != 0x40 && s.requestType != 0xC0) {
    d.emit(EventKind::Failed, s.requestType, s.request, "request type not vendor");
    return kErrPipe;
  }
  uint8_t expected = s.length < 2 ? 0x0C : 0x04;
  if (s.request != expected) {
    d.violation("request code does not match the length");
    d.emit(EventKind::Failed, s.request, s.length, "bad request code");
    return kErrPipe;
  }
  auto fail = [&](const char* why) {
    d.violation(why);
    d.emit(EventKind::Failed, s.value, s.length, why);
    return kErrPipe;
  };
  bool usbReg = s.value == 0x8C || s.value == 0x8E;
  if (!usbReg && s.index != 0) return fail("nonzero index");
  switch (s.value) {
    case 0x82: {
      if (in || s.length != 8) return fail("bulk header must be 8 bytes out");
      uint8_t dir = data[0];
      uint8_t kind = data[2];
      uint32_t n = uint32_t(data[4]) | (uint32_t(data[5]) << 8) | (uint32_t(data[6]) << 16) |
                   (uint32_t(data[7]) << 24);
      d.emit(EventKind::BulkHeader, dir, n, "", std::vector<uint8_t>(data, data + 8));
      if (d.bulk.active && d.bulk.done < d.bulk.count) {
        d.violation("new bulk header before the previous piece completed");
      }
      d.bulk = PendingBulk{};
      if (data[1] != 0 || data[3] != 0 || dir > 1) return fail("malformed bulk header");
      if (n == 0) return fail("bulk header with count 0");
      d.bulk.dir = dir;
      d.bulk.kind = kind;
      d.bulk.count = n;
      if (dir == 0) {
        if (kind != 0x82) return fail("read header without 0x82");
        if (d.selected == 0x45 && d.addressArmed) {
          uint32_t a = be16(d.regs, 0x2A);
          d.addressArmed = false;
          d.bulk.target = PendingBulk::Target::Memory;
          d.bulk.address = a;
          std::vector<uint8_t> out;
          size_t lead = d.flt.noReadLead ? 0 : 2;
          out.assign(std::min<size_t>(lead, n), 0);
          if (n > lead) {
            auto it = d.memory.find(a);
            std::vector<uint8_t> body(n - lead, 0);
            if (it != d.memory.end()) {
              std::copy_n(it->second.begin(), std::min(body.size(), it->second.size()), body.begin());
            }
            out.insert(out.end(), body.begin(), body.end());
          }
          d.bulk.readData = std::move(out);
          d.emit(EventKind::MemRead, a, n);
        } else if (d.selected == 0x4E) {
          uint32_t w = be16(d.regs, 0x5B);
          d.sramArmed = false;
          d.bulk.target = PendingBulk::Target::Sram;
          d.bulk.address = w;
          d.bulk.readData.resize(n);
          for (uint32_t i = 0; i < n; ++i) {
            uint32_t word = (w + i / 2) % d.sram.size();
            d.bulk.readData[i] = (i & 1) ? uint8_t(d.sram[word] >> 8) : uint8_t(d.sram[word]);
          }
          d.emit(EventKind::SramRead, w, n);
        } else if (d.selected == 0x45) {
          if (!d.scanning) d.violation("image read while not scanning");
          d.bulk.target = PendingBulk::Target::Image;
        } else {
          return fail("bulk read from a register that is no read port");
        }
      } else {
        if (kind == 0x82) {
          if (d.selected != 0x3C) return fail("buffer write without port 0x3C");
          d.bulk.target = PendingBulk::Target::Memory;
          if (d.addressArmed) {
            d.writeRegion = be16(d.regs, 0x2A);
            d.writeOffset = 0;
            if (!d.flt.memoryDropsWrites) d.memory[d.writeRegion].clear();
            d.addressArmed = false;
          }
          d.bulk.address = d.writeRegion;
        } else if (kind == 0) {
          if (d.selected != 0x28) return fail("gamma write without port 0x28");
          d.bulk.target = PendingBulk::Target::Sram;
          if (d.sramArmed) {
            d.sramWriteWord = be16(d.regs, 0x5B);
            d.sramArmed = false;
          }
          d.bulk.address = d.sramWriteWord;
        } else {
          return fail("write header of unknown kind");
        }
      }
      d.bulk.active = true;
      return kOk;
    }
    case 0x83: {
      if (in) return fail("0x83 is a write");
      if (s.length == 1) {
        d.selected = data[0];
        return kOk;
      }
      if (s.length < 2 || s.length > 64 || (s.length & 1)) return fail("register pairs must be 2 to 64 even bytes");
      for (uint16_t i = 0; i < s.length; i += 2) d.writeReg(data[i], data[i + 1]);
      return kOk;
    }
    case 0x84:
      if (!in || s.length != 1) return fail("0x84 reads one byte");
      data[0] = d.readReg(d.selected, true);
      return kOk;
    case 0x89:
      if (in || s.length != 1) return fail("0x89 writes one byte");
      d.gpioDir = data[0];
      d.emit(EventKind::GpioDir, 0, data[0]);
      d.gpioChanged();
      return kOk;
    case 0x8A:
      if (!in || s.length != 1) return fail("0x8A reads one byte");
      data[0] = d.gpioRead();
      d.emit(EventKind::GpioRead, 0, data[0]);
      return kOk;
    case 0x8B:
      if (in || s.length != 1) return fail("0x8B writes one byte");
      d.gpioOut = data[0];
      d.emit(EventKind::GpioWrite, 0, data[0]);
      d.gpioChanged();
      return kOk;
    case 0x8C:
      if (in || s.length != 1) return fail("0x8C writes one byte");
      d.writeUsb(uint8_t(s.index), data[0]);
      return kOk;
    case 0x8E:
      if (!in || s.length != 1) return fail("0x8E reads one byte");
      data[0] = d.readUsb(uint8_t(s.index));
      return kOk;
    default:
      return fail("unknown vendor request");
  }
}

int GenesysDevice::bulkOut(const uint8_t* data, uint32_t* count) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Impl& d = *impl_;
  if (!count) return kErrBadArgument;
  uint32_t n = *count;
  d.tick();
  zk::clock::charge(bulkCostMicros(d.cfg, n));
  if (d.flt.failBulkOut || d.dead) {
    // A stalled pipe ends the transfer: the host's next header starts afresh.
    d.bulk.active = false;
    *count = 0;
    d.emit(EventKind::Failed, 1, n, "bulk out failed by switch");
    return kErrPipe;
  }
  if (!d.bulk.active || d.bulk.dir != 1) {
    *count = 0;
    d.violation("bulk out without a write header");
    return kErrPipe;
  }
  if (n && !data) return kErrBadArgument;
  uint32_t take = std::min(n, d.bulk.count - d.bulk.done);
  uint32_t extra = n - take;
  uint32_t packet = d.cfg.highSpeed ? 512 : 64;
  if (d.bulk.done + take == d.bulk.count) {
    uint32_t pad = d.bulk.count % packet ? packet - d.bulk.count % packet : 0;
    if (extra > pad) d.violation("bulk out carries more than the piece and its pad");
  } else if (extra) {
    d.violation("bulk out beyond the announced piece");
  }
  if (d.bulk.target == PendingBulk::Target::Memory) {
    if (!d.flt.memoryDropsWrites) {
      auto& region = d.memory[d.writeRegion];
      if (region.size() < d.writeOffset + take) region.resize(d.writeOffset + take, 0);
      std::copy_n(data, take, region.begin() + long(d.writeOffset));
    }
    d.emit(EventKind::MemWrite, d.writeRegion, take, d.writeOffset ? "continued" : "",
           std::vector<uint8_t>(data, data + std::min<uint32_t>(take, 32)));
    d.writeOffset += take;
  } else {
    uint32_t first = d.sramWriteWord;
    for (uint32_t i = 0; i + 1 < take; i += 2) {
      d.sram[d.sramWriteWord % d.sram.size()] = uint16_t(data[i] | (data[i + 1] << 8));
      ++d.sramWriteWord;
    }
    d.emit(EventKind::SramWrite, first, take);
  }
  d.bulk.done += take;
  if (d.bulk.done >= d.bulk.count) d.bulk.active = false;
  *count = n;
  return kOk;
}

int GenesysDevice::bulkIn(uint8_t* data, uint32_t* count) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Impl& d = *impl_;
  if (!count) return kErrBadArgument;
  uint32_t asked = *count;
  d.tick();
  if (d.flt.failBulkIn || d.dead) {
    d.bulk.active = false;
    *count = 0;
    d.emit(EventKind::Failed, 0, asked, "bulk in failed by switch");
    return kErrPipe;
  }
  if (!d.bulk.active || d.bulk.dir != 0) {
    *count = 0;
    d.violation("bulk in without a read header");
    return kErrPipe;
  }
  if (asked && !data) return kErrBadArgument;
  uint32_t remaining = d.bulk.count - d.bulk.done;
  uint32_t packet = d.cfg.highSpeed ? 512 : 64;
  if (asked < remaining && asked % packet) d.violation("bulk in of a partial packet inside a transfer");
  if (asked > kBulkChunk + packet) d.violation("bulk in larger than one chunk");
  uint32_t want = std::min(asked, remaining);
  if (d.flt.zeroLengthBulkIn) want = 0;
  if (d.flt.shortBulkIn) want = std::min(want, d.flt.shortBulkIn);
  uint32_t got = 0;
  if (d.bulk.target == PendingBulk::Target::Image) {
    uint64_t first = d.geo.bytesPerLine ? d.imageRead / d.geo.bytesPerLine : 0;
    got = uint32_t(d.readImage(data, want));
    d.emit(EventKind::ImageRead, uint32_t(first), got);
    // A short packet ends the transfer: the stream has nothing more.
    if (got < want) d.bulk.active = false;
  } else {
    got = want;
    std::copy_n(d.bulk.readData.begin() + d.bulk.done, got, data);
  }
  d.bulk.done += got;
  // A zero-length packet ends a transfer, as does its last byte.
  if (d.bulk.done >= d.bulk.count || (d.flt.zeroLengthBulkIn && asked > 0)) d.bulk.active = false;
  zk::clock::charge(bulkCostMicros(d.cfg, got));
  *count = got + d.flt.oversizeBulkIn;
  return kOk;
}

int GenesysDevice::armButtons() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->armed = true;
  impl_->emit(EventKind::Button, 0, 0, "armed");
  return kOk;
}

int GenesysDevice::checkButton(uint16_t* id) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Impl& d = *impl_;
  zk::clock::charge(d.cfg.controlCostMicros);
  if (!id) return kErrBadArgument;
  *id = 0;
  if (!d.armed) d.violation("button poll before the interrupt was armed");
  if (d.pendingButton >= 0) {
    *id = uint16_t(2 * (d.pendingButton + 1));
    d.pendingButton = -1;
  } else if (d.flt.buttonHeld && d.lastButton >= 0) {
    *id = uint16_t(2 * (d.lastButton + 1));
  }
  if (*id) d.emit(EventKind::Button, 0, *id);
  return kOk;
}

void GenesysDevice::resetDevice() {
  std::lock_guard<std::mutex> g(impl_->mu);
  // A USB reset clears the transfer state of the interface, not the chip.
  impl_->bulk = PendingBulk{};
  impl_->emit(EventKind::Reset, 0, 0, "usb reset");
}

int GenesysDevice::finalize() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->bulk = PendingBulk{};
  impl_->armed = false;
  impl_->emit(EventKind::Reset, 0, 0, "finalize");
  return kOk;
}

// --- GPIO and EEPROM ------------------------------------------------------------------

void GenesysDevice::Impl::gpioChanged() {
  auto level = [&](int bit) { return (gpioDir >> bit & 1) ? bool(gpioOut >> bit & 1) : false; };
  bool cs = level(0), sk = level(1), di = level(2);
  Eeprom& e = eeprom;
  if (!e.cs && cs) {
    e.state = Eeprom::State::WaitStart;
    e.shift = 0;
    e.bits = 0;
    e.doLevel = true;
  } else if (e.cs && !cs) {
    eepromEndFrame();
  }
  if (cs && !e.sk && sk) eepromClock(di);
  e.cs = cs;
  e.sk = sk;
}

void GenesysDevice::Impl::eepromClock(bool di) {
  Eeprom& e = eeprom;
  switch (e.state) {
    case Eeprom::State::Idle:
    case Eeprom::State::Done:
      break;
    case Eeprom::State::WaitStart:
      if (di) {
        e.state = Eeprom::State::Command;
        e.shift = 0;
        e.bits = 0;
      }
      break;
    case Eeprom::State::Command:
      e.shift = (e.shift << 1) | (di ? 1 : 0);
      if (++e.bits == 8) {
        e.op = uint8_t(e.shift >> 6);
        e.address = uint8_t(e.shift & 0x3F);
        if (e.op == 2) {
          e.state = Eeprom::State::Read;
          e.readIndex = 0;
        } else if (e.op == 1) {
          e.state = Eeprom::State::WriteData;
          e.data = 0;
          e.bits = 0;
        } else if (e.op == 3) {
          if (e.writeEnabled) e.words[e.address] = 0xFFFF;
          emit(EventKind::EepromFrame, e.address, 0xFFFF, e.writeEnabled ? "ERASE" : "ERASE ignored");
          e.state = Eeprom::State::Done;
        } else {
          uint8_t sub = e.address >> 4;
          if (sub == 3) {
            e.writeEnabled = true;
            emit(EventKind::EepromFrame, 0, 0, "EWEN");
          } else if (sub == 0) {
            e.writeEnabled = false;
            emit(EventKind::EepromFrame, 0, 0, "EWDS");
          } else {
            emit(EventKind::EepromFrame, sub, 0, sub == 2 ? "ERAL ignored" : "WRAL ignored");
          }
          e.state = Eeprom::State::Done;
        }
      }
      break;
    case Eeprom::State::Read:
      if (e.readIndex < 16) {
        e.doLevel = (e.words[e.address] >> (15 - e.readIndex)) & 1;
        if (++e.readIndex == 16) emit(EventKind::EepromFrame, e.address, e.words[e.address], "READ");
      } else {
        e.doLevel = true;
      }
      break;
    case Eeprom::State::WriteData:
      e.data = (e.data << 1) | (di ? 1 : 0);
      ++e.bits;
      break;
  }
}

void GenesysDevice::Impl::eepromEndFrame() {
  Eeprom& e = eeprom;
  if (e.state == Eeprom::State::WriteData) {
    if (e.bits != 16) {
      violation("EEPROM write frame with " + std::to_string(e.bits) + " data bits");
    } else if (e.writeEnabled) {
      e.words[e.address] = uint16_t(e.data);
      emit(EventKind::EepromFrame, e.address, e.data & 0xFFFF, "WRITE");
    } else {
      emit(EventKind::EepromFrame, e.address, e.data & 0xFFFF, "WRITE ignored (write-disabled)");
    }
  } else if (e.state == Eeprom::State::Read && e.readIndex < 16) {
    emit(EventKind::EepromFrame, e.address, 0, "READ cut short");
  } else if (e.state == Eeprom::State::Command && e.bits > 0) {
    violation("EEPROM frame ended inside the command");
  }
  e.state = Eeprom::State::Idle;
  e.doLevel = true;
}

uint8_t GenesysDevice::Impl::gpioRead() {
  uint8_t v = 0;
  for (int bit = 0; bit < 8; ++bit) {
    bool level;
    if (gpioDir >> bit & 1) {
      level = gpioOut >> bit & 1;
    } else if (bit == 3) {
      level = flt.eepromDoStuckHigh ? true : flt.eepromAbsent ? false : eeprom.doLevel;
    } else if (bit == 4) {
      level = line4;
    } else if (bit == 6) {
      level = line6;
    } else {
      level = true;  // undriven inputs are pulled up
    }
    if (level) v |= uint8_t(1 << bit);
  }
  return v;
}

// --- Microcontroller bus ------------------------------------------------------------------

void GenesysDevice::Impl::busChanged() {
  Micro& m = micro;
  uint8_t dir = regs[0x6E], val = regs[0x6C];
  bool strobe = (dir & 1) ? (val & 1) : true;
  bool fullDrive = (dir & 0xF1) == 0xF1;
  if (m.strobe && !strobe) {
    m.lowWrites = 1;
    if (m.replying) {
      // The host acknowledges a presented nibble by echoing it with the
      // strobe low; a different nibble is the start of a new command, and
      // the unread rest of the reply is dropped.
      uint8_t presented = m.replyNibbles.empty() ? 0 : m.replyNibbles.front();
      if (fullDrive && (val >> 4) != presented) {
        violation("command sent while a reply was still pending");
        m.replying = false;
        m.replyNibbles.clear();
        m.pendingLatch = true;
        m.latched = val >> 4;
      }
    } else if (fullDrive) {
      m.pendingLatch = true;
      m.latched = val >> 4;
    }
  } else if (!m.strobe && !strobe) {
    ++m.lowWrites;
  } else if (!m.strobe && strobe) {
    if (m.replying) {
      if (m.lowWrites < 10) violation("reply strobe held low for fewer than 10 writes");
      if (!m.replyNibbles.empty()) m.replyNibbles.pop_front();
      if (m.replyNibbles.empty()) {
        m.replying = false;
      } else if (flt.micro == MicroMode::Slow) {
        m.slowCountdown = flt.microSlowPolls;
      }
    } else if (m.pendingLatch && fullDrive && (val >> 4) == m.latched) {
      microAcceptNibble(m.latched);
    }
    m.pendingLatch = false;
  }
  // A direction change that gives up the nibble lines drops a half nibble:
  // the register upload writes 0x6C = 0 and then 0x6E = 0x0C.
  if (!fullDrive && m.pendingLatch) m.pendingLatch = false;
  m.strobe = strobe;
}

void GenesysDevice::Impl::microAcceptNibble(uint8_t n) {
  Micro& m = micro;
  if (!m.haveHighNibble) {
    m.highNibble = n;
    m.haveHighNibble = true;
    return;
  }
  m.haveHighNibble = false;
  uint8_t byte = uint8_t((m.highNibble << 4) | n);
  emit(EventKind::BusByte, uint32_t(m.command.size()), byte);
  m.command.push_back(byte);
  size_t need = m.command[0] == 0x5F ? 3 : 2;
  if (m.command.size() >= need) microExecute();
}

void GenesysDevice::Impl::microExecute() {
  Micro& m = micro;
  std::vector<uint8_t> c = std::move(m.command);
  m.command.clear();
  emit(EventKind::BusCommand, c[0], c[1], "", c);
  if (flt.micro == MicroMode::Silent) return;
  std::vector<uint8_t> r;
  auto feederResult = [&]() {
    bool paper = cfg.feederPresent && cfg.feederPages > 0;
    switch (m.pendingFeederOp) {
      case 0x05:
        r.assign(8, 0);
        if (cfg.feederClearWorks) r[3] = 0x15;
        break;
      case 0x02:
        r = cfg.ejectError ? std::vector<uint8_t>{0x15, cfg.ejectError} : std::vector<uint8_t>{0, 0};
        break;
      case 0x01: {
        uint8_t err = cfg.feedError ? cfg.feedError : cfg.feederHatchOpen ? 8 : !paper ? 4 : 0;
        if (err) {
          r = {0x15, 0, 0, 0, 0, err};
        } else {
          uint16_t len = cfg.pageLengthTenths;
          r = {0, uint8_t(len / 100 % 10), uint8_t(len / 10 % 10), 0, uint8_t(len % 10), 0};
          --cfg.feederPages;
        }
        break;
      }
      case 0x06:
        r = {uint8_t((cfg.feederHatchOpen ? 0x40 : 0) | (paper ? 1 : 0)), cfg.feederStatus};
        break;
      default:
        violation("feeder result asked without a feeder command");
        break;
    }
    m.pendingFeederOp = 0;
  };
  switch (c[0]) {
    case 0x5F:
      if (c[1] == 0) m.powerSave = c[2];
      else if (c[1] == 1) m.errorCode = c[2];
      else if (c[1] == 2) m.buttonResponse = c[2] != 0;
      else if (c[1] == 3) m.led = c[2];
      else violation("unknown 5F sub-command");
      break;
    case 0x5C: m.cancelButton = c[1] != 0; break;
    case 0x5A: m.instantWarmup = c[1]; break;
    case 0x53: m.copyCount = c[1]; break;
    case 0x54:
      // Clear key: a latched cancel key is released.
      if (cancelFired) line4 = true;
      break;
    case 0x55: m.led = c[1]; break;
    case 0x52: r = {m.copyCount}; break;
    case 0x56: r = {cfg.firmwareVersion}; break;
    case 0x5B: r = {cfg.ccdType}; break;
    case 0x5D: r = {m.instantWarmup}; break;
    case 0x50: m.pendingFeederOp = c[1]; break;
    case 0x51:
      if (c[1] == 0x03) r = {uint8_t(cfg.adapterPresent ? 0x00 : 0x01)};
      else if (c[1] == 0x02) r = {uint8_t(cfg.feederPresent ? 0x00 : 0x80)};
      else if (c[1] == 0x01) feederResult();
      else violation("unknown 51 sub-command");
      break;
    default:
      violation("unknown micro command");
      break;
  }
  if (!r.empty()) {
    m.reply = r;
    m.replyNibbles.clear();
    for (uint8_t b : r) {
      m.replyNibbles.push_back(b >> 4);
      m.replyNibbles.push_back(b & 0x0F);
    }
    m.replying = true;
    m.slowCountdown = flt.micro == MicroMode::Slow ? flt.microSlowPolls : 0;
    emit(EventKind::BusReply, c[0], uint32_t(r.size()), "", r);
  }
}

uint8_t GenesysDevice::Impl::busRead() {
  Micro& m = micro;
  uint8_t dir = regs[0x6E], val = regs[0x6C];
  bool presenting = m.replying && !m.replyNibbles.empty();
  if (presenting && m.slowCountdown > 0) {
    --m.slowCountdown;
    presenting = false;
  }
  bool ready = !presenting;
  if (flt.micro == MicroMode::NeverReady) ready = false;
  uint8_t v = 0;
  for (int bit = 0; bit < 8; ++bit) {
    bool level;
    if (dir >> bit & 1) {
      level = val >> bit & 1;
    } else if (bit == 1) {
      level = ready;
    } else if (bit >= 4 && presenting) {
      level = (m.replyNibbles.front() >> (bit - 4)) & 1;
    } else if (bit >= 4 && flt.micro == MicroMode::NeverReady) {
      level = false;
    } else {
      level = true;
    }
    if (level) v |= uint8_t(1 << bit);
  }
  return v;
}

// --- Public surface -------------------------------------------------------------------

Config GenesysDevice::config() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->cfg;
}

void GenesysDevice::setConfig(const Config& c) {
  std::lock_guard<std::mutex> g(impl_->mu);
  const bool newDocument = c.document != impl_->cfg.document;
  impl_->cfg = c;
  if (newDocument) impl_->loadDocument();
}

Faults GenesysDevice::faults() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->flt;
}

void GenesysDevice::setFaults(const Faults& f) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->flt = f;
  impl_->faultBase = impl_->requests;
  impl_->dead = false;
  impl_->dmaBusyLeft = f.dmaBusyPolls;
  if (!f.buttonHeld && f.cancelAtLine < 0 && impl_->cancelFired) {
    impl_->line4 = true;
    impl_->cancelFired = false;
  }
}

void GenesysDevice::powerCycle() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->powerOn();
  impl_->emit(EventKind::PowerCycle);
}

void GenesysDevice::setCarriagePosition(int32_t steps) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->motion = Motion{};
  impl_->position = std::clamp(steps, 0, impl_->cfg.carriageTravel);
}

void GenesysDevice::pressButton(int index) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->pendingButton = index;
  impl_->lastButton = index;
}

void GenesysDevice::setGpioLine(int bit, bool high) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (bit == 4) impl_->line4 = high;
  if (bit == 6) impl_->line6 = high;
}

void GenesysDevice::setEepromWords(const std::vector<uint16_t>& words) {
  std::lock_guard<std::mutex> g(impl_->mu);
  for (size_t i = 0; i < 64; ++i) impl_->eeprom.words[i] = i < words.size() ? words[i] : 0xFFFF;
}

std::vector<uint16_t> GenesysDevice::eepromWords() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->eeprom.words;
}

bool GenesysDevice::eepromWriteEnabled() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->eeprom.writeEnabled;
}

uint8_t GenesysDevice::reg(uint8_t r) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->regs[r];
}

uint8_t GenesysDevice::readStatusRegister(uint8_t r) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->tick();
  if (r == 0x6C) {
    // Reading the bus register has side effects on a slow micro; report
    // without them.
    Micro saved = impl_->micro;
    uint8_t v = impl_->busRead();
    impl_->micro = saved;
    return v;
  }
  return impl_->readReg(r, false);
}

uint8_t GenesysDevice::usbReg(uint8_t r) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->usb[r];
}

uint16_t GenesysDevice::afe(uint8_t a) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->afeRegs[a & 0x3F];
}

uint8_t GenesysDevice::gpioDirection() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->gpioDir;
}

uint8_t GenesysDevice::gpioOutput() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->gpioOut;
}

std::vector<uint8_t> GenesysDevice::memory(uint32_t address, size_t n) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<uint8_t> out(n, 0);
  auto it = impl_->memory.find(address);
  if (it != impl_->memory.end()) std::copy_n(it->second.begin(), std::min(n, it->second.size()), out.begin());
  return out;
}

void GenesysDevice::setMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->memory[address] = bytes;
}

std::vector<uint32_t> GenesysDevice::memoryRegions() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<uint32_t> out;
  for (const auto& [a, _] : impl_->memory) out.push_back(a);
  return out;
}

std::vector<uint16_t> GenesysDevice::sram(uint32_t wordAddress, size_t words) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<uint16_t> out(words);
  for (size_t i = 0; i < words; ++i) out[i] = impl_->sram[(wordAddress + i) % impl_->sram.size()];
  return out;
}

int32_t GenesysDevice::carriagePosition() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->positionNow();
}

bool GenesysDevice::motorMoving() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->moving();
}

bool GenesysDevice::atHome() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return !impl_->flt.homeNeverFound && impl_->positionNow() <= 0;
}

bool GenesysDevice::chipPowered() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->regs[0x06] & 0x10;
}

bool GenesysDevice::scanning() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->scanning;
}

ScanGeometry GenesysDevice::currentScan() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->geo;
}

uint64_t GenesysDevice::imageBytesRead() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->imageRead;
}

uint64_t GenesysDevice::imageBytesTotal() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->imageTotal;
}

uint8_t GenesysDevice::microInstantWarmup() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->micro.instantWarmup;
}

uint8_t GenesysDevice::microErrorCode() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->micro.errorCode;
}

uint8_t GenesysDevice::microLed() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->micro.led;
}

bool GenesysDevice::microButtonResponse() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->micro.buttonResponse;
}

bool GenesysDevice::microReady() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return !impl_->micro.replying && impl_->flt.micro != MicroMode::NeverReady;
}

uint64_t GenesysDevice::controlRequests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->requests;
}

std::vector<Event> GenesysDevice::events() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return std::vector<Event>(impl_->log.begin(), impl_->log.end());
}

std::vector<Event> GenesysDevice::events(EventKind kind) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<Event> out;
  for (const auto& e : impl_->log) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

size_t GenesysDevice::count(EventKind kind) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return size_t(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const Event& e) { return e.kind == kind; }));
}

void GenesysDevice::clearEvents() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->log.clear();
}

void GenesysDevice::setEventLimit(size_t maxEvents) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->maxEvents = maxEvents;
  while (impl_->log.size() > maxEvents) impl_->log.pop_front();
}

void GenesysDevice::setLogReads(bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->logReads = on;
}

std::string GenesysDevice::eventText(size_t lastN) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::string out;
  size_t from = impl_->log.size() > lastN ? impl_->log.size() - lastN : 0;
  for (size_t i = from; i < impl_->log.size(); ++i) out += describe(impl_->log[i]) + "\n";
  return out;
}

// --- Settings text ---------------------------------------------------------------------------

namespace {

bool parseNumber(const std::string& v, double* out) {
  if (v.empty()) return false;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (!end || *end) {
    // Hexadecimal integers as well.
    long long x = std::strtoll(v.c_str(), &end, 0);
    if (!end || *end) return false;
    d = double(x);
  }
  *out = d;
  return true;
}

bool applyOne(Config& c, Faults& f, const std::string& name, const std::string& value) {
  if (name == "fault.micro") {
    if (value == "normal") f.micro = MicroMode::Normal;
    else if (value == "silent") f.micro = MicroMode::Silent;
    else if (value == "never-ready") f.micro = MicroMode::NeverReady;
    else if (value == "slow") f.micro = MicroMode::Slow;
    else return false;
    return true;
  }
  if (name == "document") {
    // A file that cannot be read is refused here, where the host sees it.
    std::string error;
    if (!value.empty() && !document::Document::load(value, &error)) return false;
    c.document = value;
    return true;
  }
  double v = 0;
  if (!parseNumber(value, &v)) return false;
  auto b = [&](bool& field) { field = v != 0; return true; };
  auto u8 = [&](uint8_t& field) { field = uint8_t(v); return v >= 0 && v <= 255; };
  auto u16 = [&](uint16_t& field) { field = uint16_t(v); return v >= 0 && v <= 65535; };
  auto i32 = [&](int32_t& field) { field = int32_t(v); return true; };
  auto u32 = [&](uint32_t& field) { field = uint32_t(v); return v >= 0; };
  if (name == "vendorId") return u16(c.vendorId);
  if (name == "productId") return u16(c.productId);
  if (name == "releaseNumber") return u16(c.releaseNumber);
  if (name == "highSpeed") return b(c.highSpeed);
  if (name == "ccdType") return u8(c.ccdType);
  if (name == "firmwareVersion") return u8(c.firmwareVersion);
  if (name == "copyCount") return u8(c.copyCount);
  if (name == "adapterPresent") return b(c.adapterPresent);
  if (name == "feederPresent") return b(c.feederPresent);
  if (name == "feederPages") { c.feederPages = int(v); return true; }
  if (name == "feederHatchOpen") return b(c.feederHatchOpen);
  if (name == "feederStatus") return u8(c.feederStatus);
  if (name == "feedError") return u8(c.feedError);
  if (name == "ejectError") return u8(c.ejectError);
  if (name == "feederClearWorks") return b(c.feederClearWorks);
  if (name == "pageLengthTenths") return u16(c.pageLengthTenths);
  if (name == "carriageTravel") return i32(c.carriageTravel);
  if (name == "seed") return u32(c.seed);
  if (name == "colourRowSteps") return i32(c.colourRowSteps);
  if (name == "staggerSteps") return i32(c.staggerSteps);
  if (name == "documentLeft") return i32(c.documentLeft);
  if (name == "documentTop") return i32(c.documentTop);
  if (name == "shadingOffsetPixels") return i32(c.shadingOffsetPixels) && v >= 0;
  if (name == "exposureReferenceMicros") { c.exposureReferenceMicros = v; return v >= 0; }
  if (name == "controlCostMicros") return u32(c.controlCostMicros);
  if (name == "bulkBytesPerMilli") return u32(c.bulkBytesPerMilli) && v >= 20;
  if (name == "fault.failRequestAt") { f.failRequestAt = uint64_t(v); return v >= 0; }
  if (name == "fault.failAllFrom") return b(f.failAllFrom);
  if (name == "fault.deadAfterImageBytes") { f.deadAfterImageBytes = uint64_t(v); return v >= 0; }
  if (name == "fault.shortBulkIn") return u32(f.shortBulkIn);
  if (name == "fault.zeroLengthBulkIn") return b(f.zeroLengthBulkIn);
  if (name == "fault.oversizeBulkIn") return u32(f.oversizeBulkIn);
  if (name == "fault.failBulkIn") return b(f.failBulkIn);
  if (name == "fault.failBulkOut") return b(f.failBulkOut);
  if (name == "fault.microSlowPolls") { f.microSlowPolls = int(v); return v >= 0; }
  if (name == "fault.eepromAbsent") return b(f.eepromAbsent);
  if (name == "fault.eepromDoStuckHigh") return b(f.eepromDoStuckHigh);
  if (name == "fault.dmaBusyPolls") { f.dmaBusyPolls = int(v); return v >= 0; }
  if (name == "fault.motorNeverStops") return b(f.motorNeverStops);
  if (name == "fault.homeNeverFound") return b(f.homeNeverFound);
  if (name == "fault.handshakeStuck") return b(f.handshakeStuck);
  if (name == "fault.memoryDropsWrites") return b(f.memoryDropsWrites);
  if (name == "fault.noReadLead") return b(f.noReadLead);
  if (name == "fault.lampDead") return b(f.lampDead);
  if (name == "fault.lampStrength") { f.lampStrength = v; return v >= 0; }
  if (name == "fault.lampNeverSettles") return b(f.lampNeverSettles);
  if (name == "fault.lightBoxDark") return b(f.lightBoxDark);
  if (name == "fault.flatDarkResponse") return b(f.flatDarkResponse);
  if (name == "fault.markAbsent") return b(f.markAbsent);
  if (name == "fault.markRise") { f.markRise = v; return v >= 0; }
  if (name == "fault.cancelAtLine") { f.cancelAtLine = int64_t(v); return true; }
  if (name == "fault.buttonHeld") return b(f.buttonHeld);
  return false;
}

}  // namespace

bool applySettings(Config& config, Faults& faults, const std::string& text) {
  return zksim::applyAllSettings(config, faults, text, &applyOne);
}

// --- The process's device ------------------------------------------------------------------

namespace {

using Process = zksim::ProcessDevice<GenesysDevice, Config, Faults>;

Process& process() {
  static auto* p = new Process("ZK_SIM_GENESYS", "zksim_genesys", &applySettings);
  return *p;
}

std::shared_ptr<zksim::Device> makeShared() { return shared(); }

const zksim::FactoryAtLoad autoRegister{&registerGenesysFactory};

}  // namespace

std::shared_ptr<GenesysDevice> shared() { return process().get(); }

std::shared_ptr<GenesysDevice> replaceSharedFromEnvironment() { return process().replaceFromEnvironment(); }

std::shared_ptr<GenesysDevice> replaceShared(Config config) { return process().replace(std::move(config)); }

void registerGenesysFactory() { zksim::registerFactory(kFactoryName, &makeShared); }

}  // namespace zksim::genesys

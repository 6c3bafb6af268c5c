// The simulated GL841 on the wire: the request decoder behind the
// zksim::Device entry points, the event log and the power-on state. The
// register file is in genesys_registers.cpp, the motor in genesys_motor.cpp,
// GPIO, EEPROM and the panel micro in genesys_gpio.cpp, the scene and the
// optics in genesys_scene.cpp, the tests' handles in genesys_inspection.cpp
// and the settings text with the process's device in genesys_settings.cpp.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "genesys_impl.h"
#include "zkclock.h"

namespace zksim::genesys {

namespace {

// Longest read that bulkIn takes without logging a violation, give or take one packet. 61440 is a
// whole number of packets at both speeds: 120 of 512 bytes or 960 of 64.
constexpr uint32_t kBulkChunk = 61440;

// Full speed is taken as a twentieth of the configured rate. At 20000 bytes per millisecond, 10000
// bytes cost 500 microseconds at high speed and 10000 at full speed. The floor of 1 prevents a
// division by zero when a small rate divided by 20 rounds down to 0.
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
  appendEventDetail(s, e.data, 16, e.text);
  return s;
}

// --- Impl helpers -------------------------------------------------------------

uint64_t GenesysDevice::Impl::now() const { return zk::clock::nowMicros(); }

// Returns at once when the log keeps nothing. The request number is advanced by control and not by
// the bulk calls, so events of a bulk transfer carry the number of the control request before it.
void GenesysDevice::Impl::emit(EventKind kind, uint32_t a, uint32_t b, std::string text,
                               std::vector<uint8_t> data) {
  if (!log.keeps()) return;
  Event e;
  e.kind = kind;
  e.a = a;
  e.b = b;
  e.request = currentRequest;
  e.timeMicros = now();
  e.text = std::move(text);
  e.data = std::move(data);
  log.push(std::move(e));
}

// A move is brought up to date here, so code that looks at position or motion needs a tick first.
// A finished move jumps straight to its target, and the stop event carries the time of this tick
// rather than motion.t1. With neverStops set, this code leaves the move active.
void GenesysDevice::Impl::tick() {
  uint64_t t = now();
  advanceLamps(t);
  if (motion.active && !motion.neverStops && t >= motion.t1) {
    position = motion.to;
    motion.active = false;
    emit(EventKind::MotorStop, uint32_t(position), 0, "move ended");
  }
}

// Resets chip, memories, panel and lamps, but leaves cfg, the fault switches, the request counter,
// the log and position as they are. cfg must be filled in first, because copyCount is taken from
// it.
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
  // Must follow the loop, since Lamp{} wipes the time stamps set here.
  lamps[0].lastMicros = lamps[1].lastMicros = now();
  watchdogArmed = false;
  scanning = false;
  geo = ScanGeometry{};
  imageRead = imageTotal = 0;
  lineInBuf = -1;
  armed = false;
  pendingButton = -1;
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

// The order is fixed: count the request, charge its time, tick, apply the fault switches, then
// decode. A request failed by a switch therefore still takes a number and costs time, but writes
// no register and leaves a pending bulk transfer in place.
int GenesysDevice::control(const SetupPacket& s, uint8_t* data) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Impl& d = *impl_;
  d.currentRequest = ++d.requests;
  zk::clock::charge(d.cfg.highSpeed ? d.cfg.controlCostMicros : d.cfg.controlCostMicros * 4);
  d.tick();

  // Requests are counted from faultBase. With faultBase 100 and failRequestAt 3, request 103
  // fails; with failAllFrom set as well, so do 104 and those after it. A failRequestAt of 0 turns
  // the switch off.
  uint64_t nth = d.requests - d.faultBase;
  if (d.dead || (d.flt.failRequestAt && (nth == d.flt.failRequestAt || (d.flt.failAllFrom && nth > d.flt.failRequestAt)))) {
    d.emit(EventKind::Failed, s.value, s.length, "request failed by switch");
    return kErrPipe;
  }
  bool in = s.requestType & 0x80;
  // The cases below index data without testing the pointer again; they rely on this check together
  // with their own length checks.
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
  // The request code follows the length: selecting a register through 0x83 with one byte needs
  // 0x0C, while the 8-byte bulk header needs 0x04.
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
      // The old transfer is forgotten before the new header is checked, and active is set only
      // after the whole header has passed, so a header rejected from here on leaves no transfer
      // open.
      d.bulk = PendingBulk{};
      if (data[1] != 0 || data[3] != 0 || dir > 1) return fail("malformed bulk header");
      if (n == 0) return fail("bulk header with count 0");
      d.bulk.dir = dir;
      d.bulk.kind = kind;
      d.bulk.count = n;
      if (dir == 0) {
        if (kind != 0x82) return fail("read header without 0x82");
        // Port 0x45 serves both buffer memory and the image, and an armed address tells them
        // apart, so this test must come before the plain 0x45 branch. The address is used up here:
        // the next header on this port without a new one means image data.
        if (d.selected == 0x45 && d.addressArmed) {
          uint32_t a = be16(d.regs, 0x2A);
          d.addressArmed = false;
          d.bulk.target = PendingBulk::Target::Memory;
          d.bulk.address = a;
          std::vector<uint8_t> out;
          // The reply opens with two zero bytes that count toward n: a header for 10 bytes yields
          // 2 zeros and 8 bytes of memory. The min below keeps a count of 1 from growing to 2.
          size_t lead = d.flt.noReadLead ? 0 : 2;
          out.assign(std::min<size_t>(lead, n), 0);
          if (n > lead) {
            // Regions are keyed by their start address. An address without an entry reads as
            // zeros, and find, unlike operator[], does not create one. A region shorter than the
            // request is padded with zeros.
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
          // Words go out low byte first and wrap at the end of the SRAM. From word 0x10, bytes 0
          // and 1 are its low and high halves, and byte 2 begins word 0x11.
          for (uint32_t i = 0; i < n; ++i) {
            uint32_t word = (w + i / 2) % d.sram.size();
            d.bulk.readData[i] = (i & 1) ? uint8_t(d.sram[word] >> 8) : uint8_t(d.sram[word]);
          }
          d.emit(EventKind::SramRead, w, n);
        } else if (d.selected == 0x45) {
          // Logged but still accepted. The pixels are fetched later, in bulkIn, whereas memory and
          // SRAM replies are prepared here with the header.
          if (!d.scanning) d.violation("image read while not scanning");
          d.bulk.target = PendingBulk::Target::Image;
        } else {
          return fail("bulk read from a register that is no read port");
        }
      } else {
        if (kind == 0x82) {
          if (d.selected != 0x3C) return fail("buffer write without port 0x3C");
          d.bulk.target = PendingBulk::Target::Memory;
          // A newly armed address starts an empty region at offset 0. Without one the header
          // continues the last region, so data may span several pieces: after a first piece of
          // 61440 bytes, the second is stored from offset 61440.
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
      // Called after direction and output writes alike, since either can move an EEPROM line. The
      // GPIO event is emitted first, so the EEPROM events it causes follow it in the log.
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

// Takes the payload announced by a write header, in one call or several. On success *count keeps
// the full length offered, pad included; with kErrPipe it becomes 0.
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
    // The host may fill up the last packet. At high speed a count of 1000 puts 488 bytes in the
    // second packet, so up to 24 pad bytes pass; a count of 1024 allows none. Bytes past take are
    // not stored.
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
    // Advances even when memoryDropsWrites discards the data, so the log still tells a first piece
    // from a continued one.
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
  // Before the end of a transfer the host must ask for whole packets: at high speed, 100 bytes
  // with 1024 remaining is a violation, while 512 is not.
  if (asked < remaining && asked % packet) d.violation("bulk in of a partial packet inside a transfer");
  if (asked > kBulkChunk + packet) d.violation("bulk in larger than one chunk");
  uint32_t want = std::min(asked, remaining);
  // The switches act after the checks above, so a forced short answer is not itself logged as a
  // host error. Zero length wins over shortBulkIn.
  if (d.flt.zeroLengthBulkIn) want = 0;
  if (d.flt.shortBulkIn) want = std::min(want, d.flt.shortBulkIn);
  uint32_t got = 0;
  if (d.bulk.target == PendingBulk::Target::Image) {
    // The line at which this read starts, so it is worked out before readImage runs. With 5000
    // bytes per line and 12500 already read, it is 2.
    uint64_t first = d.geo.bytesPerLine ? d.imageRead / d.geo.bytesPerLine : 0;
    got = uint32_t(d.readImage(data, want));
    d.emit(EventKind::ImageRead, uint32_t(first), got);
    // A short packet ends the transfer: the stream has nothing more.
    if (got < want) d.bulk.active = false;
  } else {
    got = want;
    // Stays in bounds because the header made readData exactly count bytes long and want is capped
    // at what remains.
    std::copy_n(d.bulk.readData.begin() + d.bulk.done, got, data);
  }
  d.bulk.done += got;
  // A zero-length packet ends a transfer, as does its last byte.
  if (d.bulk.done >= d.bulk.count || (d.flt.zeroLengthBulkIn && asked > 0)) d.bulk.active = false;
  // Charged for the bytes delivered, unlike bulkOut, which charges for those offered even when it
  // fails. oversizeBulkIn then raises the reported count alone; no extra bytes are written for it.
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

// Ids are even: button 0 is reported as 2 and button 3 as 8, while 0 means no press. A poll before
// armButtons is logged as a violation yet still answered.
int GenesysDevice::checkButton(uint16_t* id) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Impl& d = *impl_;
  zk::clock::charge(d.cfg.controlCostMicros);
  if (!id) return kErrBadArgument;
  *id = 0;
  if (!d.armed) d.violation("button poll before the interrupt was armed");
  // A press is handed out once and then forgotten, unless buttonHeld makes later polls repeat the
  // last button.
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

// Unlike resetDevice this also disarms the buttons, so armButtons must run again before the next
// poll. Registers and memory keep their contents.
int GenesysDevice::finalize() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->bulk = PendingBulk{};
  impl_->armed = false;
  impl_->emit(EventKind::Reset, 0, 0, "finalize");
  return kOk;
}

}  // namespace zksim::genesys

// The simulated RTS8822: request decoding, the register file with its input
// and strobe bits, NVRAM, the device calls of the bus and the IOKit face.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rts8822_impl.h"

namespace zksim::rts8822 {

namespace {

// Both are vendor requests to the device; the top bit gives the direction, set for device to host.
// The whole byte is compared later, so a vendor request to an interface or endpoint is refused.
constexpr uint8_t kTypeOut = 0x40;
constexpr uint8_t kTypeIn = 0xC0;
constexpr uint8_t kTypeStandardOut = 0x00;
constexpr uint8_t kSetConfiguration = 9;

// Commands travel in the high byte of wIndex and the low byte is left as an argument: 0x0401 is
// DMA set-up with argument 1.
constexpr uint8_t kCmdRegWrite = 0;
constexpr uint8_t kCmdRegRead = 1;
constexpr uint8_t kCmdNvram = 2;
constexpr uint8_t kCmdDmaSetup = 4;
constexpr uint8_t kCmdDmaAbort = 6;
constexpr uint8_t kCmdDmaReset = 8;
// Limits register and NVRAM writes alike; reads are not held to it.
constexpr uint16_t kMaxWrite = 64;

// Register areas the host may read: the mirrored file (plus the second byte
// a one-byte read brings), the ready register page and the USB-side page.
bool readable(uint32_t address) {
  return (address >= kRegFirst && address <= kRegLast + 1u) || (address >= 0xF8FF && address <= 0xF9FF) ||
         (address >= 0xFE00 && address <= 0xFEFF);
}

// Registers outside the mirrored file the host may write, each area whole:
// the bus-power byte 0xF8FF, the NVRAM select 0xF902-0xF903 and the
// spread-spectrum pair 0xFE39-0xFE3A. They hold what is written and act on
// nothing else here.
bool sideWritable(uint32_t first, uint32_t length) {
  // Needs a length of at least 1, which regRequest has checked by then. Two bytes at 0xF902 end at
  // 0xF903 and fit; two bytes at 0xF8FF end at 0xF900 and do not.
  const uint32_t last = first + length - 1;
  struct Area {
    uint32_t first, last;
  };
  static constexpr Area kAreas[] = {{0xF8FF, 0xF8FF}, {0xF902, 0xF903}, {0xFE39, 0xFE3A}};
  for (const Area& a : kAreas)
    if (first >= a.first && last <= a.last) return true;
  return false;
}

// The width is a minimum with leading zeros: 0x1F prints as 0x001F by default and as 0x1F with
// width 2.
std::string hex(uint32_t v, int width = 4) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%0*X", width, v);
  return b;
}

}  // namespace

// The NVRAM is filled here and not in powerOn(), which is why its contents survive a power cycle.
Impl::Impl(Config c) : config(std::move(c)) {
  nvram.assign(kNvramSize, config.nvramFormatted ? 0x00 : 0xFF);
  powerOn();
}

// Shared by the constructor and powerCycle(). Configuration, fault switches, event log and request
// counters are left alone, so a test can still read them after a cycle.
void Impl::powerOn() {
  std::fill(regs.begin(), regs.end(), 0);
  ram.clear();
  shadingRam.clear();
  ramWrites.clear();
  dma = Dma::None;
  dmaBytesLeft = 0;
  running = false;
  run = RunGeometry{};
  produced = sent = 0;
  stallIn = false;
  position = 0;
  configuration = 0;
  lampLit[0] = lampLit[1] = false;
  everLit[0] = everLit[1] = false;  // the lamps start cold
  for (auto& kind : shadingTables)
    for (auto& row : kind) row.clear();
  buttons = 0;
  // Has to come last: the fill above also zeroed the bits the chip drives, such as ready, home and
  // model id.
  refreshInputs();
}

// Uses up one shot of a fault counter. Zero is off, a positive count fires that many times, and a
// negative one fires for ever: 2 gives true, true, false, while -1 stays at -1.
bool Impl::take(int& counter) {
  if (counter == 0) return false;
  if (counter > 0) --counter;
  return true;
}

// Appends to a bounded log that drops its oldest entries. With a limit of 0 the new event itself
// is dropped again at once.
void Impl::event(EventKind kind, uint32_t a, uint32_t b, std::string text, const uint8_t* data, size_t n) {
  Event e{kind, a, b, now(), {}, std::move(text)};
  // Keeps at most 64 data bytes; callers pass the full length in b where it matters.
  if (data) e.data.assign(data, data + std::min<size_t>(n, 64));
  log.push_back(std::move(e));
  while (log.size() > logLimit) log.pop_front();
}

// Returns the stall code so that a caller can log and refuse in one return statement. It raises
// both counters, while a failure from a fault switch raises only the refused one.
int Impl::violation(const std::string& text) {
  ++violations;
  ++refused;
  event(EventKind::Violation, 0, 0, text);
  return kErrPipe;
}

// The inputs the chip drives; they win over whatever the host wrote.
void Impl::refreshInputs() {
  const int32_t pos = positionNow();
  const bool home = pos <= 0 && !faults.homeNeverSet;
  // Only bit 6 is replaced, here as in the lines below, so the host's other bits in the same
  // register survive the refresh.
  regs[kRegHome] = uint8_t((regs[kRegHome] & ~0x40) | (home ? 0x40 : 0));
  // Bit 1 is inverted: it is set when no adapter is seen. A set ccdType with an adapter attached
  // gives 01 in the low two bits, neither of them gives 10.
  regs[kRegInputs] = uint8_t((regs[kRegInputs] & ~0x03) | (config.ccdType ? 0x01 : 0) |
                             (config.adapterAttached && !faults.adapterAbsent ? 0 : 0x02));
  regs[kRegRamReady] = uint8_t((regs[kRegRamReady] & ~0x01) | (faults.ramNeverReady ? 0 : 0x01));
  regs[kRegReady] = uint8_t((regs[kRegReady] & ~0x08) | (faults.neverReady ? 0 : 0x08));
  regs[kRegUsbSpeed] = uint8_t((regs[kRegUsbSpeed] & ~0x01) | (config.usb2 ? 0x01 : 0));
  regs[kRegButtons] = uint8_t((regs[kRegButtons] & 0xF0) | buttons);
  regs[kRegModelId] = config.modelId;
  regs[kRegRevision] = config.revision;
  // Bit 7 mirrors the run state, so it falls by itself once a run is over, without a write from
  // the host.
  regs[kRegControl] = uint8_t((regs[kRegControl] & ~0x80) | (running ? 0x80 : 0));
  // The count is spread over three registers, low byte first: 0x012345 reads as 45, 23, 01.
  const uint32_t units = fifoUnits();
  regs[kRegFifoCount] = uint8_t(units);
  regs[kRegFifoCount + 1] = uint8_t(units >> 8);
  regs[kRegFifoCount + 2] = uint8_t(units >> 16);
}

// A plain lookup; the caller must have called refreshInputs() first, or it sees stale input bits.
uint8_t Impl::readReg(uint16_t address) { return regs[address]; }

// One register byte written by the host, with the strobes it carries.
void Impl::writeReg(uint16_t address, uint8_t value) {
  switch (address) {
    case kRegControl: {
      const uint8_t old = regs[address];
      // The written run bit is not stored. It acts as a request below, and refreshInputs() later
      // shows whether a run is really on.
      regs[address] = uint8_t(value & 0x7F) | (old & 0x80);
      // Reset wins over start: 0xC0 stops a run and starts none. The event is logged only when bit
      // 6 goes from 0 to 1, but the run and the DMA are dropped on each write that has it set.
      if (value & 0x40) {
        if (!(old & 0x40)) event(EventKind::WarmReset);
        if (running) stopRun("warm reset");
        dma = Dma::None;
        dmaBytesLeft = 0;
      } else if ((value & 0x80) && !running) {
        // Reached only when idle, so writing bit 7 again during a run does not restart it.
        startRun();
      } else if (!(value & 0x80) && running) {
        stopRun("stopped");
      }
      return;
    }
    case kRegHome:
      // The home sensor bit keeps its present value whatever the host writes; the next cases do
      // the same for their own input bits.
      regs[address] = uint8_t((value & ~0x40) | (regs[address] & 0x40));
      return;
    case kRegInputs:
      regs[address] = uint8_t((value & ~0x03) | (regs[address] & 0x03));
      return;
    case kRegRamReady:
      regs[address] = uint8_t((value & ~0x01) | (regs[address] & 0x01));
      return;
    case kRegButtons:
      return;  // the panel's
    case kRegButtonLatch:
      // The host clears the latch; it cannot set it.
      regs[address] = uint8_t((value & 0x7F) | ((value & regs[address]) & 0x80));
      return;
    case kRegFifoCount:
    case kRegFifoCount + 1:
    case kRegFifoCount + 2:
      return;  // the FIFO count is the chip's
    default:
      regs[address] = value;
  }
}

// --- requests -----------------------------------------------------------------

namespace {

// Serves both directions with the address in wValue. All checks come before the first byte is
// moved, so a refused request changes no register.
int regRequest(Impl& d, const SetupPacket& s, uint8_t* data, bool write) {
  const uint32_t first = s.value;
  if ((s.index & 0xFF) != 0) return d.violation("register request with index " + hex(s.index));
  if (write) {
    if (s.length == 0 || s.length > kMaxWrite) return d.violation("register write of " + std::to_string(s.length) + " bytes");
    // These areas are stored directly, without strobes, lamp handling or an input refresh.
    if (sideWritable(first, s.length)) {
      d.event(EventKind::RegWrite, first, s.length, {}, data, s.length);
      for (uint32_t i = 0; i < s.length; ++i) d.regs[first + i] = data[i];
      return kOk;
    }
    if (first < kRegFirst || first + s.length - 1 > kRegLast)
      return d.violation("register write outside the file at " + hex(first));
    // Logged before the bytes take effect, so that a run start or warm reset they trigger appears
    // after its write in the log.
    d.event(EventKind::RegWrite, first, s.length, {}, data, s.length);
    // Bytes act one by one in rising address order. When the control register is reached, bytes
    // for higher addresses in the same request are not stored yet.
    for (uint32_t i = 0; i < s.length; ++i) d.writeReg(uint16_t(first + i), data[i]);
    // True when the write overlaps the span from kRegLamp to kRegLampTimer; rewriting the same
    // values restarts the timer too.
    if (first <= kRegLampTimer && first + s.length > kRegLamp) d.timerFrom = d.now();
    // Called once after the whole write, so a lamp byte and its select byte sent together count as
    // one change.
    d.setLamp(d.regs[kRegLamp], d.regs[kRegLampSelect]);
    d.refreshInputs();
    return kOk;
  }
  // The shortest read on the wire is two bytes; a host wanting one byte asks for two and drops the
  // second.
  if (s.length < 2) return d.violation("register read with wLength " + std::to_string(s.length));
  if (!readable(first) || !readable(first + s.length - 1))
    return d.violation("register read outside the chip at " + hex(first));
  // The length is tested first, so longer reads do not use up the fault's counter.
  if (s.length == 2 && Impl::take(d.faults.failOneByteReads)) {
    ++d.refused;
    d.event(EventKind::Failed, first, 1, "one-byte read");
    return kErrPipe;
  }
  d.refreshInputs();
  // The copy comes before the press is cleared, so this read still reports the button; the
  // register itself follows at the next refresh.
  for (uint32_t i = 0; i < s.length; ++i) data[i] = d.readReg(uint16_t(first + i));
  // A press is reported once, unless the button is held.
  if (first <= kRegButtons && first + s.length > kRegButtons && !d.faults.buttonHeld) d.buttons = 0;
  if (d.logReads) d.event(EventKind::RegRead, first, s.length, {}, data, s.length);
  return kOk;
}

// Checks range first, then the fault addresses, and only then touches the memory, so a refused
// write leaves the NVRAM as it was.
int nvramRequest(Impl& d, const SetupPacket& s, uint8_t* data, bool write) {
  const uint32_t first = s.value;
  if ((s.index & 0xFF) != 0) return d.violation("NVRAM request with index " + hex(s.index));
  // A one-byte read brings the next byte too: allow it past the end.
  const uint32_t limit = write ? kNvramSize : kNvramSize + 1;
  if (s.length == 0 || first + s.length > limit || (write && s.length > kMaxWrite) || (!write && s.length < 2))
    return d.violation("NVRAM request of " + std::to_string(s.length) + " bytes at " + hex(first, 2));
  int bad = -1;
  // Negative addresses match nothing, which lets -1 mean that the switch is off. A four-byte
  // request at 0x10 touches 0x10 to 0x13.
  auto touches = [&](int a) { return a >= 0 && uint32_t(a) >= first && uint32_t(a) < first + s.length; };
  if (touches(d.faults.nvramFailAddress)) bad = d.faults.nvramFailAddress;
  for (int a : d.faults.nvramFailAddresses)
    if (bad < 0 && touches(a)) bad = a;
  if (bad >= 0) {
    ++d.refused;
    d.event(EventKind::Failed, first, s.length, "NVRAM address " + std::to_string(bad));
    return kErrPipe;
  }
  if (write) {
    std::memcpy(d.nvram.data() + first, data, s.length);
    d.event(EventKind::NvramWrite, first, s.length, {}, data, s.length);
  } else {
    // A two-byte read at the last address runs one past the end; that extra byte reads as 0xFF.
    for (uint32_t i = 0; i < s.length; ++i) data[i] = first + i < kNvramSize ? d.nvram[first + i] : 0xFF;
    d.event(EventKind::NvramRead, first, s.length, {}, data, s.length);
  }
  return kOk;
}

// Cases that do not fit their command's direction, length or value break out of the switch and
// share the one violation at the end, which logs the request's fields.
int vendorRequest(Impl& d, const SetupPacket& s, uint8_t* data) {
  const bool write = s.requestType == kTypeOut;
  const uint8_t command = uint8_t(s.index >> 8);
  switch (command) {
    case kCmdRegWrite:
      if (!write) break;
      return regRequest(d, s, data, true);
    case kCmdRegRead:
      if (write) break;
      return regRequest(d, s, data, false);
    case kCmdNvram:
      return nvramRequest(d, s, data, write);
    case kCmdDmaSetup:
      if (!write || s.length != 6) break;
      if ((s.index & 0xFF) > 1) return d.violation("DMA set-up with index " + hex(s.index));
      return d.dmaSetup(s.value, s.index & 0xFF, data);
    case kCmdDmaAbort:
      // One or two data bytes are accepted, and their contents are not looked at.
      if (!write || s.length < 1 || s.length > 2 || s.value != 0 || (s.index & 0xFF) != 0) break;
      d.dma = Dma::None;
      d.dmaBytesLeft = 0;
      d.event(EventKind::DmaAbort, 0, s.length);
      return kOk;
    case kCmdDmaReset:
      // Drops the transfer just as the abort does; the low index byte, 0 or 1, goes into the event
      // only.
      if (!write || s.length != 1 || s.value != 0 || (s.index & 0xFF) > 1) break;
      d.dma = Dma::None;
      d.dmaBytesLeft = 0;
      d.event(EventKind::DmaReset, s.index & 0xFF);
      return kOk;
    default:
      break;
  }
  return d.violation("vendor request " + hex(s.requestType, 2) + " command " + std::to_string(command) +
                     " value " + hex(s.value) + " length " + std::to_string(s.length));
}

}  // namespace

// --- the device ---------------------------------------------------------------

Rts8822Device::Rts8822Device(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Rts8822Device::~Rts8822Device() = default;

uint16_t Rts8822Device::vendorId() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->config.vendorId;
}

uint16_t Rts8822Device::productId() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->faults.absent ? 0 : impl_->config.productId;
}

int Rts8822Device::control(const SetupPacket& setup, uint8_t* data) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> hold(d.lock);
  // Time is charged before update(), so the state a request meets already includes its own cost.
  // Refused requests cost the same.
  zk::clock::charge(d.config.controlCostMicros);
  ++d.controlRequests;
  d.update();
  if (setup.length && !data) return d.violation("control request without its data");
  // Taken after the missing-data check, so such a request does not use up a planned failure.
  if (Impl::take(d.faults.failControl)) {
    ++d.refused;
    d.event(EventKind::Failed, setup.value, setup.length, "control request");
    return kErrPipe;
  }
  // The one standard request that is accepted, and only for configuration 0 or 1.
  if (setup.requestType == kTypeStandardOut && setup.request == kSetConfiguration && setup.length == 0 &&
      setup.index == 0 && setup.value <= 1) {
    d.configuration = uint8_t(setup.value);
    d.event(EventKind::SetConfiguration, setup.value);
    return kOk;
  }
  if ((setup.requestType == kTypeOut || setup.requestType == kTypeIn) && setup.request == 0)
    return vendorRequest(d, setup, data);
  return d.violation("request type " + hex(setup.requestType, 2) + " request " + std::to_string(setup.request));
}

void Rts8822Device::resetDevice() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> hold(d.lock);
  // A USB reset reaches the interface only: registers, RAM, carriage and
  // NVRAM stay; transfers in flight are dropped.
  d.dma = Dma::None;
  d.dmaBytesLeft = 0;
  d.stallIn = false;
  // Back to unconfigured, as USB defines it after a reset.
  d.configuration = 0;
  d.event(EventKind::UsbReset);
}

int Rts8822Device::openDevice() {
  std::lock_guard<std::mutex> hold(impl_->lock);
  // Each refused open uses up one count; opens succeed again at zero, and a negative count refuses
  // for ever.
  if (Impl::take(impl_->faults.heldOpens)) return kErrExclusive;
  return kOk;
}

void Rts8822Device::closeDevice() {}

bool Rts8822Device::stalled(uint8_t endpoint) const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return endpoint == 1 && impl_->stallIn;
}

int Rts8822Device::clearStall(uint8_t endpoint) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  if (endpoint == 1) impl_->stallIn = false;
  return kOk;
}

// Does nothing: a DMA transfer stays set up until a DMA abort or reset request, a warm reset, a
// USB reset or a power cycle.
void Rts8822Device::abortPipe(uint8_t) {}

Config Rts8822Device::config() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->config;
}

// Input registers follow at once, but the NVRAM is not refilled when nvramFormatted changes.
void Rts8822Device::setConfig(const Config& config) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->config = config;
  impl_->refreshInputs();
}

Faults Rts8822Device::faults() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->faults;
}

// Replaces the whole set, running counters included. To change one switch, start from faults(),
// which returns the counts still left.
void Rts8822Device::setFaults(const Faults& faults) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->faults = faults;
  impl_->refreshInputs();
}

void Rts8822Device::powerCycle() {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->powerOn();
  impl_->event(EventKind::PowerCycle);
}

void Rts8822Device::pressButton(int button) {
  // Indexed by button number, entry 0 unused. Presses add up until the host reads them: buttons 1
  // and 3 together give 0x06.
  static constexpr uint8_t kBits[5] = {0, 0x04, 0x08, 0x02, 0x01};
  std::lock_guard<std::mutex> hold(impl_->lock);
  if (button < 1 || button > 4) return;
  impl_->buttons |= kBits[button];
  // The latch is separate from the press bits: reading the buttons leaves it set, and the host has
  // to write bit 7 as 0 to clear it.
  impl_->regs[kRegButtonLatch] |= 0x80;
  impl_->refreshInputs();
}

void Rts8822Device::setCarriagePosition(int32_t steps) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  // Settles the state up to now before the position is overridden.
  impl_->update();
  impl_->position = std::clamp(steps, 0, impl_->config.carriageTravel);
  impl_->refreshInputs();
}

// Sees what a host read would, but clears no button press, logs nothing and charges no time.
uint8_t Rts8822Device::reg(uint16_t address) const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->update();
  impl_->refreshInputs();
  return impl_->regs[address];
}

// Stores the byte without its strobes, so setting bit 7 of the control register starts no run.
// Bits the chip drives are put right again by the refresh.
void Rts8822Device::setReg(uint16_t address, uint8_t value) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->regs[address] = value;
  impl_->refreshInputs();
}

std::vector<uint8_t> Rts8822Device::nvram() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->nvram;
}

void Rts8822Device::setNvram(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  // A shorter vector leaves the rest at 0xFF, and a longer one is cut at kNvramSize.
  std::fill(impl_->nvram.begin(), impl_->nvram.end(), 0xFF);
  std::copy_n(bytes.begin(), std::min(bytes.size(), kNvramSize), impl_->nvram.begin());
}

std::vector<uint8_t> Rts8822Device::ram(uint32_t byteAddress, size_t n) const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  std::vector<uint8_t> out(n);
  impl_->ramLoad(byteAddress, out.data(), n);
  return out;
}

void Rts8822Device::setRam(uint32_t byteAddress, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->ramStore(byteAddress, bytes.data(), bytes.size());
}

std::array<MotorTable, 8> Rts8822Device::motorTables() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->motorTables();
}

int32_t Rts8822Device::carriagePosition() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->update();
  return impl_->positionNow();
}

// Must not take the lock itself, since reg() does and the mutex is not recursive. With
// homeNeverSet it is false even at position 0.
bool Rts8822Device::atHome() const { return (reg(kRegHome) & 0x40) != 0; }

bool Rts8822Device::running() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->update();
  return impl_->running;
}

RunGeometry Rts8822Device::currentRun() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->run;
}

uint64_t Rts8822Device::imageBytesSent() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->sent;
}

uint64_t Rts8822Device::imageBytesProduced() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->update();
  return impl_->produced;
}

bool Rts8822Device::lampOn(int lamp) const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->update();
  // The range test comes before the index, so an unknown lamp number reads as off.
  return lamp >= 0 && lamp < 2 && impl_->lampLit[lamp];
}

uint8_t Rts8822Device::configuration() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->configuration;
}

uint64_t Rts8822Device::controlRequests() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->controlRequests;
}

// A running total that neither clearEvents() nor the log limit lowers, unlike
// count(EventKind::Violation).
uint64_t Rts8822Device::violations() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->violations;
}

uint64_t Rts8822Device::refusedRequests() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->refused;
}

std::vector<Event> Rts8822Device::events() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return {impl_->log.begin(), impl_->log.end()};
}

std::vector<Event> Rts8822Device::events(EventKind kind) const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  std::vector<Event> out;
  for (const auto& e : impl_->log)
    if (e.kind == kind) out.push_back(e);
  return out;
}

// Counts only what the log still holds.
size_t Rts8822Device::count(EventKind kind) const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  size_t n = 0;
  for (const auto& e : impl_->log) n += e.kind == kind;
  return n;
}

void Rts8822Device::clearEvents() {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->log.clear();
}

// Trims at once, oldest first.
void Rts8822Device::setEventLimit(size_t maxEvents) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->logLimit = maxEvents;
  while (impl_->log.size() > maxEvents) impl_->log.pop_front();
}

// Governs register reads only; NVRAM reads are logged either way.
void Rts8822Device::setLogReads(bool on) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->logReads = on;
}

// Works on a copy from events(), which takes the lock itself, so the formatting runs unlocked.
std::string Rts8822Device::eventText(size_t lastN) const {
  std::vector<Event> all = events();
  std::string out;
  // The comparison keeps the unsigned subtraction from wrapping: 250 events with lastN 200 start
  // at 50, and 30 events start at 0.
  for (size_t i = all.size() > lastN ? all.size() - lastN : 0; i < all.size(); ++i) out += describe(all[i]) + "\n";
  return out;
}

std::string describe(const Event& e) {
  // Indexed by the enum value, so the order must match EventKind; a new kind needs its name at the
  // same place.
  static const char* const kNames[] = {"reg-write", "reg-read",  "nvram-write", "nvram-read", "dma-setup",
                                       "dma-reset", "dma-abort", "ram-write",   "ram-read",   "shading-row",
                                       "image-read", "run-start", "run-end",    "warm-reset", "lamp",
                                       "set-configuration", "usb-reset", "power-cycle", "violation", "failed"};
  std::string s = std::to_string(e.timeMicros) + " " + kNames[int(e.kind)] + " a=" + hex(e.a) + " b=" +
                  std::to_string(e.b);
  if (!e.data.empty()) {
    s += " [";
    // Shows the first 16 bytes; the closing dots tell that the event holds more.
    for (size_t i = 0; i < e.data.size() && i < 16; ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%02X", e.data[i]);
      s += (i ? " " : "") + std::string(b);
    }
    s += e.data.size() > 16 ? " ...]" : "]";
  }
  if (!e.text.empty()) s += " " + e.text;
  return s;
}

}  // namespace zksim::rts8822

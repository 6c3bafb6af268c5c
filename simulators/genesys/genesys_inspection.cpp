// The tests' handles on the simulated controller: configuration and fault
// switches, power, buttons and GPIO lines, reads of its state and memories,
// and the event log.
#include <algorithm>

#include "genesys_impl.h"

namespace zksim::genesys {

// --- Public surface -------------------------------------------------------------------

Config GenesysDevice::config() const {
  // The mutex is not recursive, so nothing called under this lock may call back into a public
  // method that takes it.
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->cfg;
}

void GenesysDevice::setConfig(const Config& c) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Compared before cfg is overwritten, while loadDocument has to run after it because it reads
  // cfg.document. A running scan keeps the column patterns and shading pairs that startScan
  // computed from the old configuration.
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
  // Revives a device that went dead. imageRead is not reset, so a new deadAfterImageBytes still
  // counts from the start of the current scan. A plain move under way also keeps the neverStops it
  // was started with.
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
  // positionNow answers from an active motion even after its end time, so a finished move to 5000
  // would hide the new position unless it is dropped first.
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
  // Always fills all 64 words: with 10 given, words 10 to 63 become 0xFFFF, and extra words are
  // dropped.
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
  // The stored byte, not the live value: 0x41 gives what was last written there, whereas
  // readStatusRegister computes the status.
  return impl_->regs[r];
}

uint8_t GenesysDevice::readStatusRegister(uint8_t r) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Brings lamps, watchdog and motor up to the present before the status is formed.
  impl_->tick();
  if (r == 0x6C) {
    // Reading the bus register has side effects on a slow micro; report
    // without them.
    Micro saved = impl_->micro;
    uint8_t v = impl_->busRead();
    impl_->micro = saved;
    return v;
  }
  // Passing false keeps the test's own polling out of the log, for both RegRead and AfeRead
  // events.
  return impl_->readReg(r, false);
}

uint8_t GenesysDevice::usbReg(uint8_t r) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Skips the overrides of readUsb, so looking at 0x18 does not use up a dmaBusyLeft poll.
  return impl_->usb[r];
}

uint16_t GenesysDevice::afe(uint8_t a) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Wraps to the 64 entries: 0x45 reads entry 0x05.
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
  // Only the exact start address of a region matches: with a region at 0x800, asking for 0x810
  // gives zeros. A region shorter than n is padded with zeros.
  auto it = impl_->memory.find(address);
  if (it != impl_->memory.end()) std::copy_n(it->second.begin(), std::min(n, it->second.size()), out.begin());
  return out;
}

void GenesysDevice::setMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Replaces the whole region. Its length matters for slope tables, because slopeLastEntry takes
  // the last word as the step time.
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
  // Wraps at the end of the 4096 words: two words from 4095 are words 4095 and 0.
  for (size_t i = 0; i < words; ++i) out[i] = impl_->sram[(wordAddress + i) % impl_->sram.size()];
  return out;
}

int32_t GenesysDevice::carriagePosition() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // A moving scan does not advance this line by line; stopScan works out where the carriage got
  // to.
  return impl_->positionNow();
}

bool GenesysDevice::motorMoving() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->moving();
}

bool GenesysDevice::atHome() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // The same test that sets bit 3 of the status byte.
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
  // Stays as the last scan left it until startScan replaces it, including any cut to the line
  // buffer.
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
  return impl_->log.all();
}

std::vector<Event> GenesysDevice::events(EventKind kind) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->log.of(kind);
}

size_t GenesysDevice::count(EventKind kind) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->log.count(kind);
}

void GenesysDevice::clearEvents() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->log.clear();
}

void GenesysDevice::setEventLimit(size_t maxEvents) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->log.setLimit(maxEvents);
}

void GenesysDevice::setLogReads(bool on) {
  // Silences RegRead events only; AfeRead and UsbRegRead are still logged.
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->logReads = on;
}

std::string GenesysDevice::eventText(size_t lastN) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->log.text(lastN, describe);
}

}  // namespace zksim::genesys

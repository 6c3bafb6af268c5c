// The public surface of the simulated Kelvo scanner: the zksim::Device
// entry points, inspection, the settings text and the process's device.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvo_impl.h"
#include "zkclock.h"

namespace zksim::kelvo {

// The text a model reports need not match its enumerator: Quist gives "Xandor", while Dovrel gives
// its own name. The return after the switch covers a value outside the enumerators.
const char* productText(Model m) {
  switch (m) {
    case Model::Quist: return "Xandor";
    case Model::Ulbrin: return "Yelpo";
    case Model::Vessum: return "Morvane";
    case Model::Dovrel: return "Dovrel";
  }
  return "Morvane";
}

namespace {

const char* kindName(EventKind k) {
  switch (k) {
    case EventKind::Command: return "command";
    case EventKind::Answer: return "answer";
    case EventKind::Response: return "response";
    case EventKind::Sense: return "sense";
    case EventKind::Window: return "window";
    case EventKind::Table: return "table";
    case EventKind::BulkHeader: return "bulk-header";
    case EventKind::BulkOut: return "bulk-out";
    case EventKind::ImageRead: return "image";
    case EventKind::LineStatus: return "line-status";
    case EventKind::ScanStart: return "scan-start";
    case EventKind::ScanStop: return "scan-stop";
    case EventKind::Lamp: return "lamp";
    case EventKind::Nvram: return "nvram";
    case EventKind::Panel: return "panel";
    case EventKind::Button: return "button";
    case EventKind::PowerCycle: return "power-cycle";
    case EventKind::Violation: return "VIOLATION";
    case EventKind::Failed: return "FAILED";
  }
  return "?";
}

}  // namespace

// Formats one log entry and also serves as the formatter that eventText hands to the log. A press
// of button 0 starts with "button a=0x0 b=0x1" after its time.
std::string describe(const Event& e) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%llu us %s a=0x%X b=0x%X", static_cast<unsigned long long>(e.timeMicros),
                kindName(e.kind), e.a, e.b);
  std::string s = buf;
  appendEventDetail(s, e.data, 48, e.text);
  return s;
}

// Run by the constructor and by powerCycle, with mu held in the latter case. The request, command
// and response totals, their bases and imageSent are not touched, so counts run on across a power
// cycle. Of the fault countdowns only positioningPolls is cleared; senseLeft, startRefusedLeft and
// nvramWrongLeft keep what remains.
void KelvoDevice::Impl::powerOn() {
  auto keep = nvram;
  auto cfgKeep = cfg;
  auto fltKeep = flt;
  // Everything but the NVRAM, the configuration, the switches and the log.
  phase = Phase::Idle;
  frame = Frame{};
  responseDue = senseDue = false;
  sense = kNoSense;
  eppArmed = headerActive = false;
  bulk = PendingBulk{};
  nvramOffset = 0;
  nvramAddressSet = false;
  base = 0;
  // Method 4 is neither 1 nor 2, so scanLamp picks lamp 1, the flatbed's, after power-on.
  method = 4;
  haveWindow = false;
  std::memset(windowBytes, 0, sizeof windowBytes);
  win = Window{};
  positioning = false;
  windowMicros = 0;
  positioningPolls = 0;
  for (auto& l : lamps) l = Lamp{};
  lampTimeoutValue = 0;
  states.clear();
  tables.clear();
  lcd.clear();
  std::memset(panel, 0, sizeof panel);
  panelOp = 0;
  std::memset(caliArea, 0, sizeof caliArea);
  buttonBits = 0;
  buttonEvents.clear();
  lastButtonId = 0;
  armed = false;
  // The tray is refilled from the configuration, so sheets laid in by setStack are lost here.
  stack = cfgKeep.stack;
  sideCursor = 0;
  // A negative index means that no sheet lies on the glass; 0 would already be the first sheet.
  glassSheet = -1;
  stream = Stream{};
  nvram = keep;
  cfg = cfgKeep;
  flt = fltKeep;
}

// The configuration has to be in place before powerOn, which fills the tray from cfg.stack. No
// lock is needed, since no other thread can hold the object yet.
KelvoDevice::KelvoDevice(Config config) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(config);
  impl_->powerOn();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
KelvoDevice::~KelvoDevice() = default;

uint16_t KelvoDevice::vendorId() const { return kVendorId; }
uint16_t KelvoDevice::productId() const { return kProductId; }

// Either pointer may be null when the caller does not want that value. An absent device fails
// before anything is written or reset.
int KelvoDevice::init(uint16_t* first, uint16_t* second) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->flt.absent) return kErrNoDevice;
  // The bridge's revision, and the size of the host's transfer buffer.
  if (first) *first = 0x0100;
  if (second) *second = 4096;
  impl_->resetBridge();
  return kOk;
}

int KelvoDevice::control(const SetupPacket& setup, uint8_t* data) {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->control(setup, data);
}

int KelvoDevice::bulkOut(const uint8_t* data, uint32_t* count) {
  // The count is both limit and result for the transfer, so a null one is refused before the lock
  // is taken.
  if (!count) return kErrBadArgument;
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->bulkOut(data, count);
}

int KelvoDevice::bulkIn(uint8_t* data, uint32_t* count) {
  if (!count) return kErrBadArgument;
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->bulkIn(data, count);
}

int KelvoDevice::armButtons() {
  // Only the flag changes. checkButton does not consult it, so presses queued before arming are
  // still delivered.
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->armed = true;
  return kOk;
}

int KelvoDevice::checkButton(uint16_t* id) {
  if (!id) return kErrBadArgument;
  std::lock_guard<std::mutex> g(impl_->mu);
  Impl& d = *impl_;
  // Charged ahead of the absence test, so polling an absent device costs simulated time as well.
  d.chargeControl();
  *id = 0;
  if (d.flt.absent) return kErrNoDevice;
  // Presses come out oldest first, one for each call. After buttons with ids 2 and 4, successive
  // polls give 2, 4, 0; with buttonNeverDrains they give 2, 4, 4 and so on, because the last id
  // repeats once the queue is empty.
  if (!d.buttonEvents.empty()) {
    *id = d.buttonEvents.front();
    d.buttonEvents.pop_front();
  } else if (d.flt.buttonNeverDrains && d.lastButtonId) {
    *id = d.lastButtonId;
  }
  // Logged in the same form as a press: the zero-based index in a, the id in b. Id 3 gives a=2,
  // b=3, and an empty poll logs nothing.
  if (*id) d.emit(EventKind::Button, *id - 1u, *id, "bundle event");
  return kOk;
}

// Unlike finalize, this leaves the buttons armed. Neither call drops queued presses.
void KelvoDevice::resetDevice() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->resetBridge();
}

int KelvoDevice::finalize() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->resetBridge();
  impl_->armed = false;
  return kOk;
}

Config KelvoDevice::config() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->cfg;
}

// Replaces the tray along with the settings and rewinds the feeder. Window, lamps and NVRAM stay,
// and a running stream keeps the geometry and segments it took at its start.
void KelvoDevice::setConfig(const Config& c) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->cfg = c;
  impl_->stack = c.stack;
  impl_->sideCursor = 0;
  impl_->glassSheet = -1;
}

Faults KelvoDevice::faults() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->flt;
}

// Snapshots the running totals as new bases, so fault positions can be counted from this call
// while commands() keeps its full total. The countdowns are reloaded too, which makes setting the
// same faults again start them afresh.
void KelvoDevice::setFaults(const Faults& f) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Impl& d = *impl_;
  d.flt = f;
  d.requestBase = d.requests;
  d.commandBase = d.commandCount;
  d.responseBase = d.responseCount;
  d.senseLeft = f.sense.times;
  d.positioningPolls = f.notReadyPolls;
  d.startRefusedLeft = f.startRefusedTries;
  d.nvramWrongLeft = f.nvramReadBackWrong;
  d.faultMicros = d.now();
}

void KelvoDevice::powerCycle() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->powerOn();
  impl_->emit(EventKind::PowerCycle);
}

void KelvoDevice::pressButton(int index) {
  // Bit positions by button index: index 0 sets 0x0004 and index 3 sets 0x8000. A press is kept
  // twice, as a bit and as a queued id from 1 to 5. Pressing the same button twice leaves one bit
  // but queues two events.
  static const int kBits[5] = {2, 1, 9, 15, 14};
  if (index < 0 || index > 4) return;
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->buttonBits = uint16_t(impl_->buttonBits | (1u << kBits[index]));
  uint16_t id = uint16_t(index + 1);
  impl_->buttonEvents.push_back(id);
  impl_->lastButtonId = id;
  impl_->emit(EventKind::Button, uint32_t(index), id, "pressed");
}

void KelvoDevice::setStack(const std::vector<Sheet>& sheets) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->stack = sheets;
  impl_->sideCursor = 0;
  impl_->glassSheet = -1;
}

size_t KelvoDevice::sheetsLeft() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // The cursor counts sides, and rounding up treats a sheet as gone once its front is taken. With
  // three sheets and cursor 3, used is 2 and one sheet is left.
  size_t used = (impl_->cursorNow() + 1) / 2;
  return impl_->stack.size() > used ? impl_->stack.size() - used : 0;
}

std::vector<uint8_t> KelvoDevice::nvram(size_t address, size_t n) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<uint8_t> out;
  // Clipped at the end of the NVRAM, so the result can be shorter than n, or empty when address
  // lies past the end.
  for (size_t i = address; i < address + n && i < kNvramSize; ++i) out.push_back(impl_->nvram[i]);
  return out;
}

void KelvoDevice::setNvram(size_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Bytes that would fall past the end of the NVRAM are dropped without a report.
  for (size_t i = 0; i < bytes.size() && address + i < kNvramSize; ++i) impl_->nvram[address + i] = bytes[i];
}

Window KelvoDevice::window() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->win;
}

bool KelvoDevice::windowSet() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->haveWindow;
}

uint16_t KelvoDevice::baseResolution() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->base;
}

uint8_t KelvoDevice::scanMethod() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->method;
}

Geometry KelvoDevice::geometry() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // During a scan this is the geometry frozen at the start, even if the window has changed since;
  // otherwise it is what a start would take now.
  return impl_->stream.active ? impl_->stream.geo : impl_->geometryNow();
}

bool KelvoDevice::scanning() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->stream.active;
}

uint64_t KelvoDevice::imageBytesSent() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Counts every byte handed out, padding included, over all scans. streamBytes covers the data of
  // the current stream alone and drops to 0 when it stops.
  return impl_->imageSent;
}

uint64_t KelvoDevice::streamBytes() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->stream.dataBytes;
}

uint8_t KelvoDevice::lampBits() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // The bit order is the reverse of the lamp numbers: the adapter's lamp 2 is bit 0 and the
  // flatbed's lamp 1 is bit 1.
  return uint8_t((impl_->lamps[2].on ? 0x01 : 0) | (impl_->lamps[1].on ? 0x02 : 0));
}

bool KelvoDevice::lampWarm(int lamp) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // The range test comes first because lamp is used as an index.
  return (lamp == 1 || lamp == 2) && impl_->lampWarmNow(lamp);
}

uint8_t KelvoDevice::lampTimeout() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->lampTimeoutValue;
}

uint8_t KelvoDevice::state(uint8_t id) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // A lookup with find adds no entry. An id never stored reads as 0, the same as one stored as 0.
  auto it = impl_->states.find(id);
  return it == impl_->states.end() ? 0 : it->second;
}

std::string KelvoDevice::lcdText() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->lcd;
}

uint8_t KelvoDevice::panelValue(int which) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // Value 3 is read from state 1 and not from panel[3]; values 1 and 2 come from the panel array.
  if (which == 3) {
    auto it = impl_->states.find(1);
    return it == impl_->states.end() ? 0 : it->second;
  }
  return (which == 1 || which == 2) ? impl_->panel[which] : 0;
}

uint8_t KelvoDevice::panelOperation() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->panelOp;
}

uint16_t KelvoDevice::calibrationArea(int i) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return (i >= 0 && i < 4) ? impl_->caliArea[i] : 0;
}

std::vector<uint8_t> KelvoDevice::table(const std::string& name) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  auto it = impl_->tables.find(name);
  return it == impl_->tables.end() ? std::vector<uint8_t>{} : it->second;
}

uint64_t KelvoDevice::commands() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->commandCount;
}

std::vector<Event> KelvoDevice::events() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->log.all();
}

std::vector<Event> KelvoDevice::events(EventKind kind) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->log.of(kind);
}

size_t KelvoDevice::count(EventKind kind) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->log.count(kind);
}

void KelvoDevice::clearEvents() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->log.clear();
}

void KelvoDevice::setEventLimit(size_t maxEvents) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->log.setLimit(maxEvents);
}

std::string KelvoDevice::eventText(size_t lastN) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  // describe runs while mu is held. The mutex is not recursive, so a formatter passed here must
  // not call the device's public methods.
  return impl_->log.text(lastN, describe);
}

}  // namespace zksim::kelvo

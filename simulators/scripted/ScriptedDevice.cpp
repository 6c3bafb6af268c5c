/*
 * Plays the device side of USB transfers from a script, so host code can run without hardware.
 * Script methods fill the reply queues, the standing replies and the fixed results; the Device
 * overrides look them up, count the call and log what was not scripted; calls(), unexpected(),
 * satisfied() and bulkOutData() then read the outcome. One non-recursive mutex guards this shared
 * state, so a method that calls another locking method must drop the lock first. Each scripted
 * transfer checks its fixed result first, then takes a reply.
 */
#include "ScriptedDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zksim {

namespace {

// Formats all five setup fields, the same ones that form the lookup key, so a noted request can be
// scripted straight from its text.
std::string describe(const SetupPacket& s) {
  char text[96];
  std::snprintf(text, sizeof text, "control type=0x%02X request=0x%02X value=0x%04X index=0x%04X length=%u",
                s.requestType, s.request, s.value, s.index, static_cast<unsigned>(s.length));
  return text;
}

// Hosts can pick a scripted device by name; it answers only the descriptor.
std::shared_ptr<Device> makeScripted() {
  auto device = std::make_shared<ScriptedDevice>();
  device->answerDescriptor();
  return device;
}

// The initializer runs during static initialization, so the factory is registered without any
// explicit call; nothing reads the flag itself.
[[maybe_unused]] const bool registered = [] {
  registerFactory("scripted", &makeScripted);
  return true;
}();

}  // namespace

ScriptedDevice::ScriptedDevice(uint16_t product, uint16_t vendor) : vendor_(vendor), product_(product) {}

// Multi-byte fields go low byte first: product 0x1605 gives d[10] = 0x05 and d[11] = 0x16. Bytes
// not set here stay zero, among them the string indices 14 to 16, which answerDescriptor() fills
// in.
std::vector<uint8_t> ScriptedDevice::deviceDescriptor(uint16_t vendor, uint16_t product, uint16_t release) {
  std::vector<uint8_t> d(18, 0);
  d[0] = 18;    // bLength
  d[1] = 1;     // DEVICE
  d[2] = 0x00;  // bcdUSB 2.00
  d[3] = 0x02;
  d[4] = 0xFF;  // vendor-specific class
  d[7] = 64;    // bMaxPacketSize0
  d[8] = static_cast<uint8_t>(vendor);
  d[9] = static_cast<uint8_t>(vendor >> 8);
  d[10] = static_cast<uint8_t>(product);
  d[11] = static_cast<uint8_t>(product >> 8);
  d[12] = static_cast<uint8_t>(release);
  d[13] = static_cast<uint8_t>(release >> 8);
  d[17] = 1;  // bNumConfigurations
  return d;
}

SetupPacket ScriptedDevice::descriptorRequest() { return SetupPacket{0x80, 6, 0x0100, 0, 18}; }

// Builds the bytes from the constructor's ids and the current string indices, then stores them as
// a standing reply. The release is remembered so that answerStrings() can rebuild the descriptor
// without changing it.
void ScriptedDevice::answerDescriptor(uint16_t release) {
  std::vector<uint8_t> d = deviceDescriptor(vendor_, product_, release);
  {
    // The scope ends before setControl(), which takes the same mutex; holding it across that call
    // would deadlock.
    std::lock_guard<std::mutex> guard(lock_);
    release_ = release;
    for (int i = 0; i < 3; ++i) d[14 + i] = stringIndex_[i];  // iManufacturer, iProduct, iSerialNumber
  }
  setControl(descriptorRequest(), ControlReply{std::move(d), kOk});
}

// The descriptor type sits in the high byte of value and the index in the low byte, so index 2
// gives 0x0302. The length is part of the lookup key: a host asking for another length than the
// scripted one gets no match.
SetupPacket ScriptedDevice::stringRequest(uint8_t index, uint16_t language, uint16_t length) {
  return SetupPacket{0x80, 6, static_cast<uint16_t>(0x0300 | index), language, length};
}

// Each UTF-16 unit takes two bytes after the two-byte header: "AB" becomes 6, 3, 0x41, 0, 0x42, 0.
// The first byte is filled in last, once the size is known.
std::vector<uint8_t> ScriptedDevice::stringDescriptor(const std::u16string& text) {
  std::vector<uint8_t> d{0, 3};  // bLength, STRING
  for (char16_t c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(static_cast<uint8_t>(c >> 8));
  }
  d[0] = static_cast<uint8_t>(std::min<size_t>(d.size(), 255));
  return d;
}

void ScriptedDevice::answerStrings(const std::optional<std::u16string>& manufacturer,
                                   const std::optional<std::u16string>& product,
                                   const std::optional<std::u16string>& serial) {
  // The language table is requested with language 0; its four bytes are length 4, type 3 and
  // 0x0409 low byte first.
  setControl(stringRequest(0, 0), ControlReply{{4, 3, 0x09, 0x04}, kOk});
  const std::optional<std::u16string>* texts[3] = {&manufacturer, &product, &serial};
  uint16_t release;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Indices are fixed by position, not packed: with only a product and a serial number the array
    // becomes 0, 2, 3.
    for (int i = 0; i < 3; ++i) stringIndex_[i] = texts[i]->has_value() ? static_cast<uint8_t>(i + 1) : 0;
    // Copied out under the lock because answerDescriptor() is called after the lock is released.
    release = release_;
  }
  for (int i = 0; i < 3; ++i)
    if (texts[i]->has_value())
      setControl(stringRequest(static_cast<uint8_t>(i + 1)), ControlReply{stringDescriptor(**texts[i]), kOk});
  // Comes last so that the device descriptor names the new indices only once their strings can be
  // read.
  answerDescriptor(release);
}

SetupPacket ScriptedDevice::deviceIDRequest(uint16_t length) { return SetupPacket{0xA1, 0, 0, 0, length}; }

void ScriptedDevice::answerDeviceID(const std::string& id) {
  // The two length bytes are included in n, which is capped at the request length: a 300-character
  // id gives n = 302, sent as 0x01 0x2E, while a text beyond 1022 characters is cut there. Since n
  // is at least 2, n - 2 below cannot go negative.
  size_t n = std::min<size_t>(id.size() + 2, kDeviceIDRequestLength);
  std::vector<uint8_t> reply{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  reply.insert(reply.end(), id.begin(), id.begin() + static_cast<std::ptrdiff_t>(n - 2));
  setControl(deviceIDRequest(), ControlReply{std::move(reply), kOk});
}

// Takes in every setup field, so two requests that differ only in length have separate queues and
// standing replies.
ScriptedDevice::Key ScriptedDevice::key(const SetupPacket& s) {
  return Key{s.requestType, s.request, s.value, s.index, s.length};
}

void ScriptedDevice::queueControl(const SetupPacket& setup, ControlReply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  queued_[key(setup)].push_back(std::move(reply));
}

void ScriptedDevice::setControl(const SetupPacket& setup, ControlReply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  standing_[key(setup)] = std::move(reply);
}

void ScriptedDevice::queueBulkIn(BulkReply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  bulkIn_.push_back(std::move(reply));
}

void ScriptedDevice::queueBulkOut(BulkReply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  bulkOut_.push_back(std::move(reply));
}

void ScriptedDevice::queueButton(uint16_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  buttons_.push_back(id);
}

void ScriptedDevice::holdButton(uint16_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  held_ = id;
}

void ScriptedDevice::releaseButton() {
  std::lock_guard<std::mutex> guard(lock_);
  held_.reset();
}

// Success is stored as the absence of an entry, which is how fixedResult() reads it.
void ScriptedDevice::setResult(const std::string& call, int code) {
  std::lock_guard<std::mutex> guard(lock_);
  if (code == kOk) {
    results_.erase(call);
  } else {
    results_[call] = code;
  }
}

void ScriptedDevice::setInitValues(uint16_t first, uint16_t second) {
  std::lock_guard<std::mutex> guard(lock_);
  init1_ = first;
  init2_ = second;
}

size_t ScriptedDevice::calls(const std::string& call) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<std::string> ScriptedDevice::unexpected() const {
  std::lock_guard<std::mutex> guard(lock_);
  return unexpected_;
}

// Leftover replies count against the script, but standing replies and unread button ids do not. An
// emptied control queue keeps its map entry, so each queue is tested rather than the map.
bool ScriptedDevice::satisfied() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!unexpected_.empty() || !bulkIn_.empty() || !bulkOut_.empty()) return false;
  return std::all_of(queued_.begin(), queued_.end(), [](const auto& q) { return q.second.empty(); });
}

std::vector<std::vector<uint8_t>> ScriptedDevice::bulkOutData() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

int ScriptedDevice::fixedResult(const std::string& call) const {
  auto it = results_.find(call);
  return it == results_.end() ? kOk : it->second;
}

void ScriptedDevice::count(const std::string& call) { ++calls_[call]; }

void ScriptedDevice::note(std::string what) { unexpected_.push_back(std::move(what)); }

uint16_t ScriptedDevice::vendorId() const { return vendor_; }

uint16_t ScriptedDevice::productId() const { return product_; }

// Both values are written whatever the scripted result is; a null pointer skips that value.
int ScriptedDevice::init(uint16_t* first, uint16_t* second) {
  std::lock_guard<std::mutex> guard(lock_);
  count("init");
  if (first) *first = init1_;
  if (second) *second = init2_;
  return fixedResult("init");
}

// A queued reply is taken out before its data is checked, so a mismatch still uses it up. A
// standing reply is copied and stays available.
int ScriptedDevice::control(const SetupPacket& setup, uint8_t* data) {
  std::lock_guard<std::mutex> guard(lock_);
  count("control");
  // Returns before any lookup, leaving the queue intact for when the fixed result is cleared.
  if (int fixed = fixedResult("control")) return fixed;

  ControlReply reply;
  auto q = queued_.find(key(setup));
  if (q != queued_.end() && !q->second.empty()) {
    reply = std::move(q->second.front());
    q->second.pop_front();
  } else if (auto s = standing_.find(key(setup)); s != standing_.end()) {
    reply = s->second;
  } else {
    note("unexpected " + describe(setup));
    return kErrPipe;
  }

  const size_t length = setup.length;
  // Bit 7 of the request type is the USB direction: set means device to host.
  if (setup.requestType & 0x80) {
    if (length && data) {
      // Clearing the whole buffer first makes a short reply predictable: 4 scripted bytes for a
      // length of 18 leave 14 zeros. A longer reply is cut at length.
      std::memset(data, 0, length);
      if (!reply.data.empty()) std::memcpy(data, reply.data.data(), std::min(length, reply.data.size()));
    }
  } else if (!reply.data.empty()) {
    // The size is compared first, so memcmp reads exactly length bytes from both sides. An empty
    // expectation skips this check and accepts whatever was sent.
    const bool same = reply.data.size() == length && (length == 0 || std::memcmp(reply.data.data(), data, length) == 0);
    if (!same) {
      note("unexpected data for " + describe(setup));
      return kErrPipe;
    }
  }
  return reply.result;
}

// The count is in-out: bytes offered on entry, bytes reported as moved on return, and zero on each
// early failure.
int ScriptedDevice::bulkOut(const uint8_t* data, uint32_t* count) {
  std::lock_guard<std::mutex> guard(lock_);
  // The parameter hides the method of the same name, hence the explicit this.
  this->count("bulkOut");
  const uint32_t asked = *count;
  if (int fixed = fixedResult("bulkOut")) {
    *count = 0;
    return fixed;
  }
  if (bulkOut_.empty()) {
    note("unexpected bulkOut of " + std::to_string(asked) + " bytes");
    *count = 0;
    return kErrPipe;
  }
  BulkReply reply = std::move(bulkOut_.front());
  bulkOut_.pop_front();
  std::vector<uint8_t> sent(data, data + asked);
  if (!reply.data.empty() && reply.data != sent) {
    note("unexpected data for bulkOut of " + std::to_string(asked) + " bytes");
    *count = 0;
    return kErrPipe;
  }
  // Only payloads that passed the check are recorded, even if the scripted result is an error. The
  // reported count may differ from the recorded size when the reply overrides it.
  received_.push_back(std::move(sent));
  *count = reply.count.value_or(asked);
  return reply.result;
}

int ScriptedDevice::bulkIn(uint8_t* data, uint32_t* count) {
  std::lock_guard<std::mutex> guard(lock_);
  this->count("bulkIn");
  const uint32_t asked = *count;
  if (int fixed = fixedResult("bulkIn")) {
    *count = 0;
    return fixed;
  }
  if (bulkIn_.empty()) {
    note("unexpected bulkIn of " + std::to_string(asked) + " bytes");
    *count = 0;
    return kErrPipe;
  }
  BulkReply reply = std::move(bulkIn_.front());
  bulkIn_.pop_front();
  // Asking for 512 bytes with 64 scripted delivers 64; asking for 16 delivers 16, and the other 48
  // are dropped with the reply, not kept for the next read.
  const uint32_t n = static_cast<uint32_t>(std::min<size_t>(asked, reply.data.size()));
  if (n) std::memcpy(data, reply.data.data(), n);
  *count = reply.count.value_or(n);
  return reply.result;
}

int ScriptedDevice::armButtons() {
  std::lock_guard<std::mutex> guard(lock_);
  count("arm");
  return fixedResult("arm");
}

// The id is zeroed before the fixed result is looked up, so a failing poll reports no button. A
// held button hides the queued ones without using them; they resume after releaseButton().
int ScriptedDevice::checkButton(uint16_t* id) {
  std::lock_guard<std::mutex> guard(lock_);
  count("button");
  *id = 0;
  if (int fixed = fixedResult("button")) return fixed;
  if (held_) {
    *id = *held_;
  } else if (!buttons_.empty()) {
    *id = buttons_.front();
    buttons_.pop_front();
  }
  return kOk;
}

void ScriptedDevice::resetDevice() {
  std::lock_guard<std::mutex> guard(lock_);
  count("reset");
}

int ScriptedDevice::finalize() {
  std::lock_guard<std::mutex> guard(lock_);
  count("finalize");
  return fixedResult("finalize");
}

}  // namespace zksim

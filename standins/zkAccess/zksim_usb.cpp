// The simulated USB bus: attached devices, the transcript and the device
// factories. One instance per process, because this is a shared library that
// every user (access-bundle stand-in, simulators, tests) lists as needed.
#include "zksim_usb.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>

namespace zksim {

// --- Device defaults ---------------------------------------------------------

Device::~Device() = default;

int Device::init(uint16_t* first, uint16_t* second) {
  if (first) *first = 0;
  if (second) *second = 0;
  return kOk;
}

// A device without a bulk pipe stalls every bulk transfer.
int Device::bulkOut(const uint8_t*, uint32_t* count) {
  if (count) *count = 0;
  return kErrPipe;
}

int Device::bulkIn(uint8_t*, uint32_t* count) {
  if (count) *count = 0;
  return kErrPipe;
}

int Device::armButtons() { return kOk; }

int Device::checkButton(uint16_t* id) {
  if (id) *id = 0;
  return kOk;
}

void Device::resetDevice() {}

int Device::finalize() { return kOk; }

int Device::openDevice() { return kOk; }
void Device::closeDevice() {}
uint8_t Device::configurationCount() const { return 1; }
uint16_t Device::releaseNumber() const { return 0x0100; }
bool Device::stalled(uint8_t) const { return false; }
int Device::clearStall(uint8_t) { return kOk; }
void Device::abortPipe(uint8_t) {}

// --- The bus -------------------------------------------------------------------

namespace {

struct Bus {
  std::mutex lock;
  std::vector<std::shared_ptr<Device>> devices;
  std::map<std::string, Factory> factories;
  std::deque<TranscriptEntry> transcript;
  size_t maxEntries = 1000000;
  size_t maxDataBytes = 65536;
  uint64_t total = 0;
  // The data the kept entries hold, and the first entry that still holds
  // any: past kMaxTranscriptData the oldest entries give up their data (and
  // are marked truncated), so a whole scan's image never piles up here.
  size_t dataBytes = 0;
  size_t firstWithData = 0;
};

constexpr size_t kMaxTranscriptData = size_t(32) << 20;

void PopOldest(Bus& b) {
  b.dataBytes -= b.transcript.front().data.size();
  b.transcript.pop_front();
  if (b.firstWithData) --b.firstWithData;
}

// Never destroyed: simulator libraries register from their static
// initialisers and devices may be detached from static destructors, in
// whatever order the loader runs them.
Bus& bus() {
  static Bus* instance = new Bus;
  return *instance;
}

// Bus events: listeners and the location ids of attached devices, under a
// lock of their own, so listeners run without the bus lock held.
struct Events {
  std::mutex lock;
  std::map<int, BusListener> listeners;
  int nextToken = 1;
  std::map<const Device*, uint32_t> locations;
  uint32_t nextPort = 1;
};
Events& events() {
  static Events* instance = new Events;
  return *instance;
}

void tell(const std::shared_ptr<Device>& device, bool attached) {
  Events& e = events();
  std::map<int, BusListener> copy;
  {
    std::lock_guard<std::mutex> guard(e.lock);
    if (attached) {
      // Our own numbering: bus 0x14, one port per attach.
      e.locations[device.get()] = 0x14000000u | ((e.nextPort++ & 0xFFu) << 16);
    }
    copy = e.listeners;
  }
  for (auto& [token, fn] : copy) fn(device, attached);
  if (!attached) {
    std::lock_guard<std::mutex> guard(e.lock);
    e.locations.erase(device.get());
  }
}

}  // namespace

void attach(std::shared_ptr<Device> device) {
  if (!device) return;
  Bus& b = bus();
  {
    std::lock_guard<std::mutex> guard(b.lock);
    if (std::find(b.devices.begin(), b.devices.end(), device) != b.devices.end()) return;
    b.devices.push_back(device);
  }
  tell(device, true);
}

void detachAll() {
  std::vector<std::shared_ptr<Device>> gone;
  {
    Bus& b = bus();
    std::lock_guard<std::mutex> guard(b.lock);
    gone.swap(b.devices);
  }
  // Devices are released outside the lock: a destructor may record.
  for (auto& d : gone) tell(d, false);
}

bool detach(const std::shared_ptr<Device>& device) {
  std::shared_ptr<Device> gone;
  Bus& b = bus();
  {
    std::lock_guard<std::mutex> guard(b.lock);
    auto it = std::find(b.devices.begin(), b.devices.end(), device);
    if (it == b.devices.end()) return false;
    gone = *it;
    b.devices.erase(it);
  }
  tell(gone, false);
  return true;
}

int addBusListener(BusListener listener) {
  if (!listener) return 0;
  Events& e = events();
  std::lock_guard<std::mutex> guard(e.lock);
  int token = e.nextToken++;
  e.listeners[token] = std::move(listener);
  return token;
}

void removeBusListener(int token) {
  Events& e = events();
  std::lock_guard<std::mutex> guard(e.lock);
  e.listeners.erase(token);
}

uint32_t locationId(const Device* device) {
  Events& e = events();
  std::lock_guard<std::mutex> guard(e.lock);
  auto it = e.locations.find(device);
  return it == e.locations.end() ? 0 : it->second;
}

std::vector<std::shared_ptr<Device>> attached() {
  Bus& b = bus();
  std::lock_guard<std::mutex> guard(b.lock);
  return b.devices;
}

std::shared_ptr<Device> find(uint16_t productId) {
  Bus& b = bus();
  std::lock_guard<std::mutex> guard(b.lock);
  if (b.devices.empty()) return nullptr;
  if (productId == 0) return b.devices.front();
  for (const auto& d : b.devices) {
    if (d->productId() == productId) return d;
  }
  return nullptr;
}

std::shared_ptr<Device> match(uint16_t productId) {
  if (auto exact = find(productId)) return exact;
  return find(0);
}

std::vector<TranscriptEntry> transcript() {
  Bus& b = bus();
  std::lock_guard<std::mutex> guard(b.lock);
  return std::vector<TranscriptEntry>(b.transcript.begin(), b.transcript.end());
}

void clearTranscript() {
  Bus& b = bus();
  std::lock_guard<std::mutex> guard(b.lock);
  b.transcript.clear();
  b.dataBytes = 0;
  b.firstWithData = 0;
}

void record(TranscriptEntry entry) {
  Bus& b = bus();
  std::lock_guard<std::mutex> guard(b.lock);
  ++b.total;
  if (b.maxEntries == 0) return;
  if (entry.data.size() > b.maxDataBytes) {
    entry.data.resize(b.maxDataBytes);
    entry.data.shrink_to_fit();
    entry.truncated = true;
  }
  while (b.transcript.size() >= b.maxEntries) PopOldest(b);
  b.dataBytes += entry.data.size();
  b.transcript.push_back(std::move(entry));
  while (b.dataBytes > kMaxTranscriptData && b.firstWithData + 1 < b.transcript.size()) {
    TranscriptEntry& old = b.transcript[b.firstWithData++];
    if (old.data.empty()) continue;
    b.dataBytes -= old.data.size();
    old.data.clear();
    old.data.shrink_to_fit();
    old.truncated = true;
  }
}

void setTranscriptLimits(size_t maxEntries, size_t maxDataBytes) {
  Bus& b = bus();
  std::lock_guard<std::mutex> guard(b.lock);
  b.maxEntries = maxEntries;
  b.maxDataBytes = maxDataBytes;
  while (b.transcript.size() > b.maxEntries) PopOldest(b);
}

size_t transcriptSize() {
  Bus& b = bus();
  std::lock_guard<std::mutex> guard(b.lock);
  return b.transcript.size();
}

uint64_t transcriptTotal() {
  Bus& b = bus();
  std::lock_guard<std::mutex> guard(b.lock);
  return b.total;
}

size_t transcriptCount(const std::string& call) {
  Bus& b = bus();
  std::lock_guard<std::mutex> guard(b.lock);
  return static_cast<size_t>(
      std::count_if(b.transcript.begin(), b.transcript.end(), [&](const TranscriptEntry& e) { return e.call == call; }));
}

bool forEachSetting(const std::string& text,
                    const std::function<bool(const std::string& name, const std::string& value)>& apply) {
  auto trim = [](const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  };
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find_first_of(",;", at);
    if (end == std::string::npos) end = text.size();
    std::string item = trim(text.substr(at, end - at));
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq == std::string::npos) return false;
      if (!apply(trim(item.substr(0, eq)), trim(item.substr(eq + 1)))) return false;
    }
    at = end + 1;
  }
  return true;
}

void registerFactory(const std::string& name, Factory factory) {
  Bus& b = bus();
  std::lock_guard<std::mutex> guard(b.lock);
  if (factory) {
    b.factories[name] = factory;
  } else {
    b.factories.erase(name);
  }
}

std::vector<std::string> factoryNames() {
  Bus& b = bus();
  std::lock_guard<std::mutex> guard(b.lock);
  std::vector<std::string> names;
  for (const auto& [name, f] : b.factories) names.push_back(name);
  return names;
}

namespace {

Factory lookupFactory(const std::string& name) {
  Bus& b = bus();
  std::lock_guard<std::mutex> guard(b.lock);
  auto it = b.factories.find(name);
  return it == b.factories.end() ? nullptr : it->second;
}

// A simulator library registers its factories when it loads. A host that
// names a device it has not linked gets the library libzksim_<name>.so from
// ZK_SIM_LIBRARY_DIR, or from the build tree's simulators folder. Only plain
// names are taken, so the setting cannot point the loader elsewhere.
void loadSimulatorLibrary(const std::string& name) {
  if (name.empty() || name.size() > 64) return;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return;
  std::vector<std::string> dirs;
  if (const char* d = std::getenv("ZK_SIM_LIBRARY_DIR"); d && *d == '/') dirs.emplace_back(d);
#if defined(ZKSIM_DEFAULT_LIBRARY_DIR)
  dirs.emplace_back(std::string(ZKSIM_DEFAULT_LIBRARY_DIR) + "/" + name);
#endif
  for (const auto& dir : dirs) {
    std::string path = dir + "/libzksim_" + name + ".so";
    if (::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return;
  }
}

}  // namespace

bool attachByName(const std::string& name) {
  Factory factory = lookupFactory(name);
  if (!factory) {
    loadSimulatorLibrary(name);
    factory = lookupFactory(name);
  }
  if (!factory) return false;
  // The factory runs outside the lock: it may register or record.
  std::shared_ptr<Device> device = factory();
  if (!device) return false;
  attach(std::move(device));
  return true;
}

}  // namespace zksim

// Services, iterators and matching of the IOKit stand-in.
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

#include "zkiokit_impl.h"

// A query under construction. It belongs to the caller until it is passed to
// IOServiceGetMatchingServices, which deletes it; a query that is not passed on goes to
// IOMatchingRelease.
struct ZKIOMatching {
  std::string className;
  std::map<std::string, int64_t> numbers;
};

namespace zkiokit {
namespace {

// The lock guards both maps, the id counter and the cursor inside an iterator object. The two
// atomics are read and written without relying on it.
struct Registry {
  std::mutex lock;
  std::unordered_map<io_object_t, std::shared_ptr<Object>> objects;
  std::map<const zksim::Device*, std::shared_ptr<DeviceState>> states;
  // Ids count up and a released id is not put back, so short of wrap-around an old handle finds
  // nothing instead of a newer object.
  io_object_t next = 0x1000;
  // Counts table entries and, through countObject, the plug-ins and user-client objects made
  // outside this table.
  std::atomic<int> live{0};
  std::atomic<uint64_t> readTimeout{5'000'000};
};

// Never destroyed: a module may release its objects at exit.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// A host may pick its simulator by name; only an empty bus is filled, so a
// test's own device always wins.
void attachFromSetting() {
  const char* name = std::getenv("ZK_SIM_DEVICE");
  if (name && *name && zksim::attached().empty()) zksim::attachByName(name);
}

// A number that was not set does not restrict the search, and keys other than vendor and product
// are ignored. With the device class and no numbers, any device matches.
bool matches(const ZKIOMatching& m, const zksim::Device& d) {
  if (m.className != kIOUSBDeviceClassName) return false;
  for (const auto& [key, value] : m.numbers) {
    if (key == kUSBVendorID && value != d.vendorId()) return false;
    if (key == kUSBProductID && value != d.productId()) return false;
  }
  return true;
}

}  // namespace

// The first request for a device creates its state and later ones return the same pointer. That is
// how two plug-ins on one device see each other's opens, stalls and aborts.
std::shared_ptr<DeviceState> stateOf(const std::shared_ptr<zksim::Device>& device) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto& s = r.states[device.get()];
  if (!s) s = std::make_shared<DeviceState>();
  return s;
}

io_object_t addObject(Object object) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  io_object_t id = r.next++;
  r.objects.emplace(id, std::make_shared<Object>(std::move(object)));
  r.live++;
  return id;
}

// The returned pointer shares ownership, so the object stays valid for the caller even if another
// thread releases the id meanwhile.
std::shared_ptr<Object> findObject(io_object_t id) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.objects.find(id);
  return it == r.objects.end() ? nullptr : it->second;
}

// Compares object identity, not ids: a second device with the same vendor and product does not
// stand in for one that was unplugged.
bool attachedNow(const std::shared_ptr<zksim::Device>& device) {
  for (const auto& d : zksim::attached())
    if (d == device) return true;
  return false;
}

void countObject(int delta) { registry().live += delta; }
uint64_t readTimeoutMicros() { return registry().readTimeout.load(); }

IOReturn fromDevice(int code) {
  switch (code) {
    case zksim::kOk: return kIOReturnSuccess;
    case zksim::kErrNoDevice: return kIOReturnNoDevice;
    case zksim::kErrPipe: return kIOUSBPipeStalled;
    case zksim::kErrTimeout: return kIOUSBTransactionTimeout;
    case zksim::kErrOverrun: return kIOReturnOverrun;
    case zksim::kErrBadArgument: return kIOReturnBadArgument;
    case zksim::kErrExclusive: return kIOReturnExclusiveAccess;
    case zksim::kErrNotResponding: return kIOReturnNotResponding;
    default: return kIOReturnError;
  }
}

void record(const char* call, const std::shared_ptr<zksim::Device>& device, IOReturn result,
            zksim::TranscriptEntry entry) {
  entry.call = call;
  entry.result = result;
  // Falls back to the product id when the entry has no value of its own. The search passes no
  // device and fills in the value itself.
  if (device && entry.value == 0) entry.value = device->productId();
  zksim::record(std::move(entry));
}

}  // namespace zkiokit

using namespace zkiokit;

extern "C" {

CFMutableDictionaryRef IOServiceMatching(const char* name) {
  if (!name) return nullptr;
  auto* m = new ZKIOMatching();
  m->className = name;
  return m;
}

void IOMatchingSetNumber(CFMutableDictionaryRef matching, const char* key, int64_t value) {
  if (matching && key) matching->numbers[key] = value;
}

void IOMatchingRelease(CFMutableDictionaryRef matching) { delete matching; }

kern_return_t IOServiceGetMatchingServices(mach_port_t, CFMutableDictionaryRef matching, io_iterator_t* existing) {
  // Takes ownership first, so the query is freed on the error returns too.
  std::unique_ptr<ZKIOMatching> owned(matching);
  if (!matching || !existing) return kIOReturnBadArgument;
  attachFromSetting();
  Object it{Kind::Iterator, nullptr, {}, 0};
  for (const auto& d : zksim::attached())
    if (matches(*matching, *d)) it.items.push_back(addObject(Object{Kind::DeviceService, d, {}, 0}));
  zksim::TranscriptEntry e;
  e.value = matching->numbers.count(kUSBProductID) ? uint32_t(matching->numbers[kUSBProductID]) : 0;
  // The result here is a found flag, 1 or 0, not an IOKit code.
  record("find", nullptr, it.items.empty() ? 0 : 1, std::move(e));
  *existing = addObject(std::move(it));
  return KERN_SUCCESS;
}

io_object_t IOIteratorNext(io_iterator_t iterator) {
  // The lookup must finish before the lock below is taken, since findObject locks the same
  // non-recursive mutex.
  auto it = findObject(iterator);
  if (!it || it->kind != Kind::Iterator) return IO_OBJECT_NULL;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  return it->next < it->items.size() ? it->items[it->next++] : IO_OBJECT_NULL;
}

kern_return_t IOObjectRelease(io_object_t object) {
  std::vector<io_object_t> unclaimed;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto found = r.objects.find(object);
    if (found == r.objects.end()) return kIOReturnBadArgument;
    // Objects an iterator never handed out belong to it.
    const Object& o = *found->second;
    if (o.kind == Kind::Iterator)
      unclaimed.assign(o.items.begin() + std::ptrdiff_t(o.next), o.items.end());
    r.objects.erase(found);
    r.live--;
  }
  // Runs after the lock is dropped because the recursive call takes it again. An iterator with
  // three items and next at 1 releases the last two; the first belongs to whoever received it.
  for (io_object_t u : unclaimed) IOObjectRelease(u);
  return KERN_SUCCESS;
}

void zkIOSetReadTimeout(uint64_t micros) { registry().readTimeout = micros; }
int zkIOLiveObjects() { return registry().live.load(); }

}  // extern "C"

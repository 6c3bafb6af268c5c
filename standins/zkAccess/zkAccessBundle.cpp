// The access-bundle stand-in: the nine functions the device modules bind by
// name, forwarded to the simulated bus, each call recorded in its transcript.
//
// Each calling module talks to its own scanner: the one its last successful
// zkUSBFindScanner selected (zksim::match: that product id, else the first
// attached device). The caller is told apart by the code object its call
// comes from, so two modules in one process never capture each other's
// traffic; a caller that never selected gets the last selection of any.
// Every later call is routed to the device attached for that product id
// now, so an unplugged device fails with kErrNoDevice.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zkAccess.h"
#include "zksim_usb.h"

#if defined(__GNUC__)
#define ZKACCESS_EXPORT __attribute__((visibility("default")))
#else
#define ZKACCESS_EXPORT
#endif

namespace {

std::atomic<uint16_t> g_selected{0};
std::atomic<uint16_t> g_found{0};

// The selection of each calling code object, by its load address. A fixed
// table: nothing to free when the bundle is unloaded, and nothing to touch
// from static destructors. Far more rows than modules in one host.
struct Selection {
  const void* object;
  uint16_t productId;
};
constexpr size_t kMaxCallers = 64;
std::mutex g_selectionLock;
Selection g_selections[kMaxCallers];
size_t g_selectionCount = 0;

Selection* FindSelection(const void* object) {
  for (size_t i = 0; i < g_selectionCount; ++i) {
    if (g_selections[i].object == object) return &g_selections[i];
  }
  return nullptr;
}

// The code object (its load address) that holds the return address.
const void* CodeObjectOf(const void* returnAddress) {
  Dl_info info{};
  if (returnAddress && ::dladdr(returnAddress, &info) && info.dli_fbase) return info.dli_fbase;
  return returnAddress;
}

void Select(const void* caller, uint16_t productId) {
  g_selected = productId;
  const void* object = CodeObjectOf(caller);
  std::lock_guard<std::mutex> hold(g_selectionLock);
  Selection* row = FindSelection(object);
  if (!row) row = &g_selections[g_selectionCount < kMaxCallers ? g_selectionCount++ : kMaxCallers - 1];
  *row = {object, productId};
}

std::shared_ptr<zksim::Device> current(const void* caller) {
  uint16_t productId = g_selected.load();
  const void* object = CodeObjectOf(caller);
  {
    std::lock_guard<std::mutex> hold(g_selectionLock);
    if (const Selection* row = FindSelection(object)) productId = row->productId;
  }
  return zksim::match(productId);
}

// The return address of the exported function it is used in.
#define ZK_CALLER() __builtin_extract_return_addr(__builtin_return_address(0))

zksim::TranscriptEntry entry(const char* call, int result) {
  zksim::TranscriptEntry e;
  e.call = call;
  e.result = result;
  return e;
}

// The host may choose its simulator by name; only an empty bus is filled, so
// a test's own device always wins.
void attachFromSetting() {
  const char* name = std::getenv("ZK_SIM_DEVICE");
  if (name && *name && zksim::attached().empty()) zksim::attachByName(name);
}

}  // namespace

extern "C" {

ZKACCESS_EXPORT uint8_t zkUSBFindScanner(uint16_t productId) {
  attachFromSetting();
#if defined(ZKACCESS_ABSENT)
  std::shared_ptr<zksim::Device> device;  // this variant never sees a scanner
#else
  std::shared_ptr<zksim::Device> device = zksim::match(productId);
#endif
  uint8_t present = device ? 1 : 0;
  if (device) {
    Select(ZK_CALLER(), productId);
    g_found = device->productId();
  }
  auto e = entry("find", present);
  e.value = productId;
  zksim::record(std::move(e));
  return present;
}

ZKACCESS_EXPORT int32_t zkUSBInit(uint32_t productId, uint16_t* first, uint16_t* second) {
  int result = zksim::kErrNoDevice;
  uint16_t a = 0, b = 0;
  if (auto device = current(ZK_CALLER())) result = device->init(&a, &b);
  if (first) *first = a;
  if (second) *second = b;
  auto e = entry("init", result);
  e.value = productId;
  e.data = {static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(b),
            static_cast<uint8_t>(b >> 8)};
  zksim::record(std::move(e));
  return result;
}

ZKACCESS_EXPORT int32_t zkUSBCommand(void* setupBytes, uint8_t* data) {
  zksim::SetupPacket setup{};
  int result = zksim::kOk;
  std::vector<uint8_t> moved;
  if (!setupBytes) {
    result = zksim::kErrBadArgument;
  } else {
    std::memcpy(&setup, setupBytes, sizeof setup);
    const bool in = (setup.requestType & 0x80) != 0;
    if (setup.length != 0 && !data) {
      result = zksim::kErrBadArgument;
    } else if (auto device = current(ZK_CALLER())) {
      // The device works on a private copy of exactly setup.length bytes, so
      // nothing it does can reach past the caller's data phase.
      std::vector<uint8_t> buffer(setup.length, 0);
      if (!in && setup.length) std::memcpy(buffer.data(), data, setup.length);
      result = device->control(setup, buffer.data());
      if (!in) {
        moved = std::move(buffer);
      } else if (result == zksim::kOk) {
        if (setup.length) std::memcpy(data, buffer.data(), setup.length);
        moved = std::move(buffer);
      }
    } else {
      result = zksim::kErrNoDevice;
    }
  }
  auto e = entry("control", result);
  e.setup = setup;
  e.data = std::move(moved);
  zksim::record(std::move(e));
  return result;
}

namespace {

int32_t bulk(const void* caller, bool in, uint8_t* data, uint32_t* count) {
  int result = zksim::kOk;
  uint32_t requested = count ? *count : 0;
  uint32_t done = 0;
  if (!count || (requested && !data)) {
    result = zksim::kErrBadArgument;
  } else if (auto device = current(caller)) {
    done = requested;
    result = in ? device->bulkIn(data, &done) : device->bulkOut(data, &done);
    if (done > requested) {
      // A device may not claim more than was asked for.
      done = requested;
      if (result == zksim::kOk) result = zksim::kErrOverrun;
    }
  } else {
    result = zksim::kErrNoDevice;
  }
  if (count) *count = done;
  auto e = entry(in ? "bulkIn" : "bulkOut", result);
  e.requested = requested;
  e.done = done;
  if (data && done) e.data.assign(data, data + done);
  zksim::record(std::move(e));
  return result;
}

}  // namespace

ZKACCESS_EXPORT int32_t zkUSBSendTo(uint8_t* data, uint32_t* count) { return bulk(ZK_CALLER(), false, data, count); }

ZKACCESS_EXPORT int32_t zkUSBReceiveFrom(uint8_t* data, uint32_t* count) {
  return bulk(ZK_CALLER(), true, data, count);
}

ZKACCESS_EXPORT int32_t zkUSBSetButtonInterrupt(void) {
  int result = zksim::kErrNoDevice;
  if (auto device = current(ZK_CALLER())) result = device->armButtons();
  zksim::record(entry("arm", result));
  return result;
}

ZKACCESS_EXPORT int32_t zkUSBCheckButton(uint16_t* buttonId) {
  int result = zksim::kErrNoDevice;
  uint16_t id = 0;
  if (!buttonId) {
    result = zksim::kErrBadArgument;
  } else if (auto device = current(ZK_CALLER())) {
    result = device->checkButton(&id);
  }
  if (buttonId) *buttonId = id;
  auto e = entry("button", result);
  e.value = id;
  zksim::record(std::move(e));
  return result;
}

ZKACCESS_EXPORT int32_t zkResetScannerDevice(uint16_t productId) {
  int result = zksim::kErrNoDevice;
  if (auto device = current(ZK_CALLER())) {
    device->resetDevice();
    result = zksim::kOk;
  }
  auto e = entry("reset", result);
  e.value = productId;
  zksim::record(std::move(e));
  return result;
}

ZKACCESS_EXPORT int32_t zkUSBFinalize(void) {
  int result = zksim::kErrNoDevice;
  if (auto device = current(ZK_CALLER())) result = device->finalize();
  zksim::record(entry("finalize", result));
  return result;
}

ZKACCESS_EXPORT int32_t sim_attachByName(const char* name) {
  return name && zksim::attachByName(name) ? 1 : 0;
}

ZKACCESS_EXPORT void sim_detachAll(void) { zksim::detachAll(); }

ZKACCESS_EXPORT void sim_clearTranscript(void) { zksim::clearTranscript(); }

ZKACCESS_EXPORT uint32_t sim_transcriptCount(const char* call) {
  size_t n = call ? zksim::transcriptCount(call) : zksim::transcriptSize();
  return static_cast<uint32_t>(n);
}

ZKACCESS_EXPORT uint16_t sim_foundProduct(void) { return g_found.load(); }

}  // extern "C"

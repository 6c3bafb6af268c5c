// The access-bundle stand-in: the nine functions the device modules bind by
// name, forwarded to the simulated bus, each call recorded in its transcript.
//
// The bundle talks to one scanner at a time: the one its last successful
// zkUSBFindScanner selected (zksim::match: that product id, else the first
// attached device). Every later call is routed to the device attached for
// that product id now, so an unplugged device fails with kErrNoDevice.
#include <atomic>
#include <cstdlib>
#include <cstring>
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

std::shared_ptr<zksim::Device> current() { return zksim::match(g_selected.load()); }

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
    g_selected = productId;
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
  if (auto device = current()) result = device->init(&a, &b);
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
    } else if (auto device = current()) {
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

int32_t bulk(bool in, uint8_t* data, uint32_t* count) {
  int result = zksim::kOk;
  uint32_t requested = count ? *count : 0;
  uint32_t done = 0;
  if (!count || (requested && !data)) {
    result = zksim::kErrBadArgument;
  } else if (auto device = current()) {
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

ZKACCESS_EXPORT int32_t zkUSBSendTo(uint8_t* data, uint32_t* count) { return bulk(false, data, count); }

ZKACCESS_EXPORT int32_t zkUSBReceiveFrom(uint8_t* data, uint32_t* count) { return bulk(true, data, count); }

ZKACCESS_EXPORT int32_t zkUSBSetButtonInterrupt(void) {
  int result = zksim::kErrNoDevice;
  if (auto device = current()) result = device->armButtons();
  zksim::record(entry("arm", result));
  return result;
}

ZKACCESS_EXPORT int32_t zkUSBCheckButton(uint16_t* buttonId) {
  int result = zksim::kErrNoDevice;
  uint16_t id = 0;
  if (!buttonId) {
    result = zksim::kErrBadArgument;
  } else if (auto device = current()) {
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
  if (auto device = current()) {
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
  if (auto device = current()) result = device->finalize();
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

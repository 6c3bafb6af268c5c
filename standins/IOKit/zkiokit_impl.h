// Shared state of the IOKit stand-in: the object table of services and
// iterators, and the per-device state the user-client objects share.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IOUSBLib.h"
#include "zksim_usb.h"

namespace zkiokit {

// One per simulated device, shared by every object that reaches it.
struct DeviceState {
  std::mutex io;                          // one transaction at a time
  std::atomic<const void*> openedBy{nullptr};  // the device object holding it open
  std::atomic<const void*> interfaceOpenBy{nullptr};
  std::atomic<uint8_t> configuration{1};
  std::atomic<bool> stalled[4] = {false, false, false, false};
  std::atomic<uint64_t> abortGeneration[4] = {0, 0, 0, 0};
};

enum class Kind { DeviceService, InterfaceService, Iterator };

struct Object {
  Kind kind;
  std::shared_ptr<zksim::Device> device;
  std::vector<io_object_t> items;  // iterator: the objects it hands out
  size_t next = 0;
};

std::shared_ptr<DeviceState> stateOf(const std::shared_ptr<zksim::Device>& device);
io_object_t addObject(Object object);
std::shared_ptr<Object> findObject(io_object_t id);
bool attachedNow(const std::shared_ptr<zksim::Device>& device);
void countObject(int delta);
uint64_t readTimeoutMicros();

// The IOKit code for a device's answer.
IOReturn fromDevice(int code);
void record(const char* call, const std::shared_ptr<zksim::Device>& device, IOReturn result,
            zksim::TranscriptEntry entry = {});

}  // namespace zkiokit

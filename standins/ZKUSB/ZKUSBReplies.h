// What the USB plug-ins read from devices on the simulated bus: the device
// descriptor, string descriptors (UTF-16LE) and the printer-class device ID.
// Device replies are untrusted: a malformed one gives no value and a "debug"
// line, never a read past the bytes received.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zksim_usb.h"

namespace zkusb {

// The largest device ID asked for, length prefix included.
constexpr uint16_t kDeviceIDCap = 1024;

// A string descriptor: bLength (even, 2..received), type 3, then UTF-16LE
// without NUL or unpaired surrogates. The text as UTF-8.
std::optional<std::string> decodeStringDescriptor(const uint8_t* data, size_t received);
// A device ID reply: a big-endian length that counts itself (2..received,
// at most cap), then text that is UTF-8 without NUL.
std::optional<std::string> decodeDeviceID(const uint8_t* data, size_t received, size_t cap = kDeviceIDCap);

struct DeviceDescriptor {
  uint16_t vendor = 0, product = 0;
  uint8_t manufacturerIndex = 0, productIndex = 0, serialIndex = 0;
};
std::optional<DeviceDescriptor> readDeviceDescriptor(zksim::Device& device);
// The string of a nonzero index in the device's first language.
std::optional<std::string> readString(zksim::Device& device, uint8_t index);

struct Strings {
  std::optional<std::string> manufacturer, product, serial;
};
Strings readStrings(zksim::Device& device);

// One GET_DEVICE_ID; *result gets the transfer's result code.
std::optional<std::string> readDeviceID(zksim::Device& device, int* result);

}  // namespace zkusb

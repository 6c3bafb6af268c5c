// The USB presence test: is a device with this vendor and product id on the
// bus? It only looks; nothing is opened or claimed. Ids are compared as
// unsigned 16-bit numbers (a signed comparison would miss 0x8000 and up).
//
// Where it looks: the simulated USB bus when ZK_SIM_DEVICE names a simulator
// (the named device is attached to an empty bus first, as the access bundle
// does), else the kernel's device list under zkpath("/sys/bus/usb/devices"),
// each entry's "idVendor" and "idProduct" (hexadecimal text).
#pragma once
#include <cstdint>

namespace brevix {

struct UsbRegistry {
  static bool isPresent(uint16_t vendorId, uint16_t productId);
  // When ZK_SIM_DEVICE names a simulator, attaches it to an empty simulated
  // bus, so that a discovery over that bus sees what the presence test sees.
  static void attachSimulatorFromSetting();
};

// The maker's devices.
struct FindScanner {
  static bool IsScannerOnBus(uint16_t productId);
};

}  // namespace brevix

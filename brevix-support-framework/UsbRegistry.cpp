/*
 * Answers each presence query from one source: a non-empty ZK_SIM_DEVICE picks the simulated bus
 * and sysfs is not consulted, even when the simulated bus has no match.
 */
#include "UsbRegistry.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "ZKVendor.h"
#include "zknsbundle.h"
#include "zkpath.h"
#include "zksim_usb.h"

namespace brevix {
namespace {

// "2f1d\n": four hexadecimal digits; nullopt-like -1 for anything else.
long readHexId(const std::string& file) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text)) return -1;
  if (text.empty() || text.size() > 4) return -1;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 16);
  // The end check rejects trailing non-hex text such as "2f1g"; the range check catches "-1",
  // which strtoul wraps to a huge value.
  if (*end != '\0' || v > 0xFFFF) return -1;
  return long(v);
}

bool onSimulatedBus(uint16_t vendorId, uint16_t productId) {
  // Must precede the loop, or a first query could search a still empty bus.
  UsbRegistry::attachSimulatorFromSetting();
  for (const auto& device : zksim::attached()) {
    if (device->vendorId() == vendorId && device->productId() == productId) return true;
  }
  return false;
}

bool inSysfs(uint16_t vendorId, uint16_t productId) {
  const std::string root = zk::zkpath("/sys/bus/usb/devices");
  for (const std::string& name : zk::ns::fs::list(root)) {
    const std::string dir = root + "/" + name;
    // An unreadable id gives -1, which no widened 16-bit id equals, so entries lacking these files
    // never match.
    if (readHexId(dir + "/idVendor") == long(vendorId) && readHexId(dir + "/idProduct") == long(productId)) return true;
  }
  return false;
}

}  // namespace

void UsbRegistry::attachSimulatorFromSetting() {
  const char* sim = std::getenv("ZK_SIM_DEVICE");
  // The empty test keeps repeated queries from attaching again.
  if (sim && *sim && zksim::attached().empty()) zksim::attachByName(sim);
}

bool UsbRegistry::isPresent(uint16_t vendorId, uint16_t productId) {
  const char* sim = std::getenv("ZK_SIM_DEVICE");
  if (sim && *sim) return onSimulatedBus(vendorId, productId);
  return inSysfs(vendorId, productId);
}

bool FindScanner::IsScannerOnBus(uint16_t productId) { return UsbRegistry::isPresent(kZKUsbVendorId, productId); }

}  // namespace brevix

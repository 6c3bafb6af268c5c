// The IOKit device and interface objects of one simulated scanner, found and
// opened the way the chip driver does (match by ids, device plug-in, open,
// interface iterator, interface plug-in, open), for tests of the IOKit
// stand-in and of what runs on it.
#pragma once

#include <cstdint>
#include <vector>

#include "IOUSBLib.h"

namespace zktest {

// The services matching the class and ids (an id < 0 is left out); the
// caller releases them.
inline std::vector<io_service_t> matchServices(const char* cls, int64_t vendor, int64_t product) {
  CFMutableDictionaryRef d = IOServiceMatching(cls);
  if (vendor >= 0) IOMatchingSetNumber(d, kUSBVendorID, vendor);
  if (product >= 0) IOMatchingSetNumber(d, kUSBProductID, product);
  io_iterator_t it = 0;
  std::vector<io_service_t> out;
  if (IOServiceGetMatchingServices(kIOMasterPortDefault, d, &it) != KERN_SUCCESS) return out;
  while (io_service_t s = IOIteratorNext(it)) out.push_back(s);
  IOObjectRelease(it);
  return out;
}

struct IOKitChannel {
  IOUSBDeviceInterface** dev = nullptr;
  IOUSBInterfaceInterface** intf = nullptr;

  IOReturn openDevice(io_service_t service) {
    IOCFPlugInInterface** plug = nullptr;
    int32_t score = 0;
    IOReturn r = IOCreatePlugInInterfaceForService(service, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID,
                                                   &plug, &score);
    if (r != kIOReturnSuccess) return r;
    r = (*plug)->QueryInterface(plug, CFUUIDGetUUIDBytes(kIOUSBDeviceInterfaceID), reinterpret_cast<LPVOID*>(&dev));
    IODestroyPlugInInterface(plug);
    if (r != kIOReturnSuccess) return r;
    return (*dev)->USBDeviceOpen(dev);
  }
  IOReturn openInterface() {
    IOUSBFindInterfaceRequest req{kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare,
                                  kIOUSBFindInterfaceDontCare, kIOUSBFindInterfaceDontCare};
    io_iterator_t it = 0;
    IOReturn r = (*dev)->CreateInterfaceIterator(dev, &req, &it);
    if (r != kIOReturnSuccess) return r;
    io_service_t s = IOIteratorNext(it);
    IOObjectRelease(it);
    IOCFPlugInInterface** plug = nullptr;
    int32_t score = 0;
    r = IOCreatePlugInInterfaceForService(s, kIOUSBInterfaceUserClientTypeID, kIOCFPlugInInterfaceID, &plug, &score);
    IOObjectRelease(s);
    if (r != kIOReturnSuccess) return r;
    r = (*plug)->QueryInterface(plug, kIOUSBInterfaceInterfaceID, reinterpret_cast<LPVOID*>(&intf));
    IODestroyPlugInInterface(plug);
    if (r != kIOReturnSuccess) return r;
    return (*intf)->USBInterfaceOpen(intf);
  }
  // The first device of the ids, opened with its interface.
  IOReturn open(uint16_t vendor, uint16_t product) {
    auto found = matchServices(kIOUSBDeviceClassName, vendor, product);
    if (found.empty()) return kIOReturnNoDevice;
    IOReturn r = openDevice(found[0]);
    for (auto s : found) IOObjectRelease(s);
    return r == kIOReturnSuccess ? openInterface() : r;
  }
  // A vendor request with the command byte in the high byte of wIndex.
  IOReturn vendor(bool in, uint8_t command, uint16_t value, uint16_t length, uint8_t* data) {
    IOUSBDevRequest r{uint8_t(in ? 0xC0 : 0x40), 0, value, uint16_t(command << 8), length, data, 0};
    return (*intf)->ControlRequest(intf, 0, &r);
  }
  void close() {
    if (intf) {
      (*intf)->USBInterfaceClose(intf);
      (*intf)->Release(intf);
      intf = nullptr;
    }
    if (dev) {
      (*dev)->USBDeviceClose(dev);
      (*dev)->Release(dev);
      dev = nullptr;
    }
  }
  ~IOKitChannel() { close(); }
};

}  // namespace zktest

// The simulator behind the IOKit stand-in on the scaled clock, as the chip
// driver and its scan-data task reach it: a bulk read ahead of the data
// stays pending until the chip has made it, from a second thread.
#include <gtest/gtest.h>

#include <future>

#include "IOUSBLib.h"
#include "wire.h"

namespace simrts {
namespace {

class ThroughIOKit : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Scaled, 10.0);
    zksim::detachAll();
    dev = zksim::rts8822::replaceShared();
    zksim::attach(dev);
    CFMutableDictionaryRef m = IOServiceMatching(kIOUSBDeviceClassName);
    IOMatchingSetNumber(m, kUSBVendorID, zksim::rts8822::kVendorId);
    IOMatchingSetNumber(m, kUSBProductID, zksim::rts8822::kProductId);
    io_iterator_t it = 0;
    ASSERT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, m, &it), KERN_SUCCESS);
    io_service_t service = IOIteratorNext(it);
    IOObjectRelease(it);
    ASSERT_NE(service, 0u);
    IOCFPlugInInterface** plug = nullptr;
    int32_t score;
    ASSERT_EQ(IOCreatePlugInInterfaceForService(service, kIOUSBDeviceUserClientTypeID, kIOCFPlugInInterfaceID, &plug,
                                                &score),
              kIOReturnSuccess);
    IOObjectRelease(service);
    ASSERT_EQ((*plug)->QueryInterface(plug, kIOUSBDeviceInterfaceID, reinterpret_cast<LPVOID*>(&dev_)),
              kIOReturnSuccess);
    IODestroyPlugInInterface(plug);
    ASSERT_EQ((*dev_)->USBDeviceOpen(dev_), kIOReturnSuccess);
    IOUSBFindInterfaceRequest req{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    ASSERT_EQ((*dev_)->CreateInterfaceIterator(dev_, &req, &it), kIOReturnSuccess);
    io_service_t intfService = IOIteratorNext(it);
    IOObjectRelease(it);
    ASSERT_EQ(IOCreatePlugInInterfaceForService(intfService, kIOUSBInterfaceUserClientTypeID, kIOCFPlugInInterfaceID,
                                                &plug, &score),
              kIOReturnSuccess);
    IOObjectRelease(intfService);
    ASSERT_EQ((*plug)->QueryInterface(plug, kIOUSBInterfaceInterfaceID, reinterpret_cast<LPVOID*>(&intf_)),
              kIOReturnSuccess);
    IODestroyPlugInInterface(plug);
    ASSERT_EQ((*intf_)->USBInterfaceOpen(intf_), kIOReturnSuccess);
  }
  void TearDown() override {
    if (intf_) (*intf_)->Release(intf_);
    if (dev_) (*dev_)->Release(dev_);
    zksim::detachAll();
  }
  IOReturn vendor(bool in, uint8_t command, uint16_t value, uint16_t length, uint8_t* data) {
    IOUSBDevRequest r{uint8_t(in ? 0xC0 : 0x40), 0, value, uint16_t(command << 8), length, data, 0};
    return (*intf_)->ControlRequest(intf_, 0, &r);
  }
  std::shared_ptr<Rts8822Device> dev;
  IOUSBDeviceInterface** dev_ = nullptr;
  IOUSBInterfaceInterface** intf_ = nullptr;
};

TEST_F(ThroughIOKit, APendingReadIsAnsweredOnceTheChipHasMadeTheData) {
  zksim::rts8822::Config c;
  c.lineMicros = 20'000;  // 100 lines: two virtual seconds
  dev->setConfig(c);
  Wire w{*dev};
  ScanSetup s;
  s.lines = 100;
  program(w, s);
  lampOn(w);
  uint8_t go = 0x80;
  ASSERT_EQ(vendor(false, 0, 0xE800, 1, &go), kIOReturnSuccess);
  const uint32_t total = uint32_t(dev->currentRun().totalBytes);
  auto b = Wire::block(0, total / 2);
  ASSERT_EQ(vendor(false, 4, 8, 6, b.data()), kIOReturnSuccess);
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> data(total);
    uint32_t n = total;
    IOReturn r = (*intf_)->ReadPipe(intf_, 1, data.data(), &n);
    return std::make_pair(r, n);
  });
  // Meanwhile the caller's thread polls the run bit.
  uint8_t bit[2] = {0x80, 0};
  while (bit[0] & 0x80) ASSERT_EQ(vendor(true, 1, 0xE800, 2, bit), kIOReturnSuccess);
  auto [r, n] = reader.get();
  EXPECT_EQ(r, kIOReturnSuccess);
  EXPECT_EQ(n, total);
  EXPECT_EQ(dev->refusedRequests(), 0u) << dev->eventText(20);
}

}  // namespace
}  // namespace simrts

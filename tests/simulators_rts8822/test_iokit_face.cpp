// The simulator behind the IOKit stand-in on the scaled clock, as the chip
// driver and its scan-data task reach it: a bulk read ahead of the data
// stays pending until the chip has made it, from a second thread.
#include <gtest/gtest.h>

#include <future>

#include "IOKitChannel.h"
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
    ASSERT_EQ(ch.open(zksim::rts8822::kVendorId, zksim::rts8822::kProductId), kIOReturnSuccess);
  }
  void TearDown() override {
    ch.close();
    zksim::detachAll();
  }
  std::shared_ptr<Rts8822Device> dev;
  zktest::IOKitChannel ch;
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
  ASSERT_EQ(ch.vendor(false, 0, 0xE800, 1, &go), kIOReturnSuccess);
  const uint32_t total = uint32_t(dev->currentRun().totalBytes);
  auto b = Wire::block(0, total / 2);
  ASSERT_EQ(ch.vendor(false, 4, 8, 6, b.data()), kIOReturnSuccess);
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> data(total);
    uint32_t n = total;
    IOReturn r = (*ch.intf)->ReadPipe(ch.intf, 1, data.data(), &n);
    return std::make_pair(r, n);
  });
  // Meanwhile the caller's thread polls the run bit.
  uint8_t bit[2] = {0x80, 0};
  while (bit[0] & 0x80) ASSERT_EQ(ch.vendor(true, 1, 0xE800, 2, bit), kIOReturnSuccess);
  auto [r, n] = reader.get();
  EXPECT_EQ(r, kIOReturnSuccess);
  EXPECT_EQ(n, total);
  EXPECT_EQ(dev->refusedRequests(), 0u) << dev->eventText(20);
}

}  // namespace
}  // namespace simrts

namespace simrts {
namespace {

// A host that cannot call the API names the device and its switches in the
// environment; the first match attaches the process's device set up by them.
TEST(ThroughIOKitSettings, TheEnvironmentNamesTheDeviceAndItsSwitches) {
  zk::clock::setMode(zk::clock::Mode::Manual);
  zksim::detachAll();
  ::setenv("ZK_SIM_DEVICE", "rts8822", 1);
  ::setenv("ZK_SIM_RTS8822", "usb2=0,fault.heldOpens=29", 1);
  auto found = zktest::matchServices(kIOUSBDeviceClassName, zksim::rts8822::kVendorId, zksim::rts8822::kProductId);
  ::unsetenv("ZK_SIM_DEVICE");
  ::unsetenv("ZK_SIM_RTS8822");
  ASSERT_EQ(found.size(), 1u);
  zktest::IOKitChannel ch;
  // Held by another client for 29 attempts: the driver's 30th gets it.
  IOReturn r = ch.openDevice(found[0]);
  int attempts = 1;
  for (; r == kIOReturnExclusiveAccess && attempts < 30; ++attempts) r = (*ch.dev)->USBDeviceOpen(ch.dev);
  EXPECT_EQ(attempts, 30);
  ASSERT_EQ(r, kIOReturnSuccess);
  ASSERT_EQ(ch.openInterface(), kIOReturnSuccess);
  uint8_t b[2] = {0xFF, 0xFF};
  ASSERT_EQ(ch.vendor(true, 1, 0xFE11, 2, b), kIOReturnSuccess);
  EXPECT_EQ(b[0] & 1, 0);  // full speed, as the setting says
  for (auto s : found) IOObjectRelease(s);
  ch.close();
  zksim::detachAll();
}

}  // namespace
}  // namespace simrts

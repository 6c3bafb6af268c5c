// The build places the access bundle where the system looks for it: with
// ZK_ROOT at the build's root, the binding finds it without any copying.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "DeviceIO.h"
#include "ScriptedDevice.h"
#include "zkpath.h"
#include "zksim_usb.h"

namespace {

struct BuildRootAtLoad {
  BuildRootAtLoad() {
    ::setenv("ZK_ROOT", ZKACCESS_ROOT, 1);
    ::setenv("ZK_CLOCK", "manual", 1);
    ::unsetenv("ZK_SIM_DEVICE");
  }
};

}  // namespace

static BuildRootAtLoad buildRootAtLoad __attribute__((init_priority(101)));

namespace {

TEST(UsbBuildRoot, OpenScannerLoadsTheBundleFromTheBuildRoot) {
  EXPECT_EQ(zk::zkpath(KelvoUSBint::kBundlePath), std::string(ZKACCESS_ROOT) + KelvoUSBint::kBundlePath);
  auto device = std::make_shared<zksim::ScriptedDevice>();
  device->answerDescriptor(0x0102);
  zksim::attach(device);
  ASSERT_EQ(OpenScanner(), TRUE);
  WORD ids[3] = {};
  DWORD returned = 0;
  EXPECT_EQ(DeviceIoControl(nullptr, IOCTL_GET_DEVICE_DESCRIPTOR, ids, sizeof ids, nullptr, 0, &returned, nullptr),
            TRUE);
  EXPECT_EQ(ids[0], zksim::ScriptedDevice::kVendor);
  EXPECT_EQ(ids[1], 0x1605);
  EXPECT_EQ(ids[2], 0x0102);
  CloseScanner();
  EXPECT_EQ(device->calls("finalize"), 1u);
  zksim::detachAll();
}

}  // namespace

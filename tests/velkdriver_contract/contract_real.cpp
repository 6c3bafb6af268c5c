// The contract suite on velkdriver itself, driving the simulated RTS8822, in
// a scratch root of its own (the driver is never unloaded: one process, one
// root). The scan runs the driver's scan-data task, so the clock is the
// scaled one.
#include <cstdlib>
#include <string>

#include "ContractDriver.h"
#include "SimDriverRoot.h"
#include "ZKVendor.h"
#include "zkbundle.h"

namespace {

struct Root {
  zktest::SimDriverRoot root{"velk-contract-real", VELKDRIVER_BUNDLE_PATH, false};
  Root() {
    ::setenv("ZK_CLOCK", "scaled:1000", 1);
    ::setenv("ZK_SIM_DEVICE", "rts8822", 1);
  }
};
__attribute__((init_priority(101))) Root g_root;

}  // namespace

velkcontract::Driver velkcontract::ContractDriver() {
  Driver d;
  if (!g_root.root.ok) return d;
  if (auto bundle = zk::Bundle::open(g_root.root.driverPath))
    d.flow = reinterpret_cast<PFN_RTFlowCtrl>(bundle->function("RTFlowCtrl"));
  d.deviceId = (RT_DEVICE_ID{kZKUsbVendorId} << 16) | kZKRts8822ProductId;
  d.absentId = (RT_DEVICE_ID{kZKUsbVendorId} << 16) | 0x0001;
  return d;
}

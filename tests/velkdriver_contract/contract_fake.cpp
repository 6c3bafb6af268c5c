// The contract suite on the test driver, in a scratch root of its own.
#include <string>

#include "ContractDriver.h"
#include "SimDriverRoot.h"
#include "ZKVendor.h"
#include "zkbundle.h"

namespace {

struct Root {
  zktest::SimDriverRoot root{"velk-contract", FAKEVELK_BUNDLE_PATH};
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

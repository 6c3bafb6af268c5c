// The contract's driver taken from a bundle placed under a scratch root: its
// RTFlowCtrl, the RTS8822's id and an id no device answers.
#pragma once
#include <string>

#include "ContractDriver.h"
#include "ZKVendor.h"
#include "zkbundle.h"

namespace velkcontract {

inline Driver DriverFromBundle(bool rootOk, const std::string& bundlePath) {
  Driver d;
  if (!rootOk) return d;
  if (auto bundle = zk::Bundle::open(bundlePath))
    d.flow = reinterpret_cast<PFN_RTFlowCtrl>(bundle->function("RTFlowCtrl"));
  d.deviceId = (RT_DEVICE_ID{kZKUsbVendorId} << 16) | kZKRts8822ProductId;
  d.absentId = (RT_DEVICE_ID{kZKUsbVendorId} << 16) | 0x0001;
  return d;
}

}  // namespace velkcontract

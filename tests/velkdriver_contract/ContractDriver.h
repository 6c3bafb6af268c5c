// The driver under the contract suite. Each suite executable provides
// ContractDriver() for its driver (the test driver, or velkdriver on the
// simulated RTS8822) and its process: the root in place, the device ready.
// The suite reaches the driver only through RTFlowCtrl.
#pragma once

#include "RTFlowCtrl.h"

namespace velkcontract {

struct Driver {
  PFN_RTFlowCtrl flow = nullptr;
  RT_DEVICE_ID deviceId = 0;  // the device present
  RT_DEVICE_ID absentId = 0;  // a device that is not
};

// Called once per test, before the test's first call.
Driver ContractDriver();

}  // namespace velkcontract

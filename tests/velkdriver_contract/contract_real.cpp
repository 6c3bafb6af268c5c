// The contract suite on velkdriver itself, driving the simulated RTS8822, in
// a scratch root of its own (the driver is never unloaded: one process, one
// root). The scan runs the driver's scan-data task, so the clock is the
// scaled one.
#include <cstdlib>
#include <string>

#include "ContractBundle.h"
#include "SimDriverRoot.h"

namespace {

struct Root {
  zktest::SimDriverRoot root{"velk-contract-real", VELKDRIVER_BUNDLE_PATH, false};
  Root() {
    ::setenv("ZK_CLOCK", "scaled:20", 1);
    ::setenv("ZK_SIM_DEVICE", "rts8822", 1);
  }
};
__attribute__((init_priority(101))) Root g_root;

}  // namespace

velkcontract::Driver velkcontract::ContractDriver() {
  return DriverFromBundle(g_root.root.ok, g_root.root.driverPath);
}

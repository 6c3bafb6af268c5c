// The contract suite on the test driver, in a scratch root of its own.
#include <string>

#include "ContractBundle.h"
#include "SimDriverRoot.h"

namespace {

struct Root {
  zktest::SimDriverRoot root{"velk-contract", FAKEVELK_BUNDLE_PATH};
};
__attribute__((init_priority(101))) Root g_root;

}  // namespace

velkcontract::Driver velkcontract::ContractDriver() {
  return DriverFromBundle(g_root.root.ok, g_root.root.driverPath);
}

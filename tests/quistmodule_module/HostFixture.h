// The quistmodule bundle loaded through the scanning host, with the
// simulated Kelvo scanner on the bus: a scratch file-system root holding a
// copy of the access bundle, the manual clock, and a fresh simulated scanner
// per test (its model and feeder from DeviceConfig).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "BundleHostSim.h"
#include "SimAccessRoot.h"
#include "zksim_kelvo.h"

namespace quisthost {

namespace kelvo = zksim::kelvo;

using zktest::Params;

class HostSim : public zktest::BundleHostSim<kelvo::KelvoDevice> {
 protected:
  HostSim() : BundleHostSim("quistmodule.bundle", 0x1805) {}

  virtual kelvo::Config DeviceConfig() { return {}; }
  // Runs under the scratch root before the bundle is loaded.
  virtual void BeforeLoad() {}

  std::shared_ptr<kelvo::KelvoDevice> NewDevice() override { return kelvo::replaceShared(DeviceConfig()); }

  void SetUp() override {
    ASSERT_TRUE(root.ok);
    BeforeLoad();
    BundleHostSim::SetUp();
  }

  uint32_t ScanCount() const {
    const std::vector<uint8_t> b = dev->nvram(1024, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }

  zktest::SimAccessRoot root{"quistmod-host"};
};

// The same with a given model (and a feeder where asked).
template <kelvo::Model M, bool Feeder = false>
class ModelSim : public HostSim {
 protected:
  kelvo::Config DeviceConfig() override {
    kelvo::Config c;
    c.model = M;
    c.feederPresent = Feeder;
    c.bulkBytesPerMilli = 0;
    return c;
  }
};

}  // namespace quisthost

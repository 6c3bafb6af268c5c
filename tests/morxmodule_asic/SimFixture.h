// Fixture for the Asic layer against the simulated Genesys controller: a
// scratch file-system root holding a copy of the access bundle (set before
// anything maps a path), the manual clock, and a fresh simulated scanner on
// the bus for each test. Tests run one per process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "SimAccessRoot.h"
#include "Asic.h"
#include "DeviceRecordStore.h"
#include "zkclock.h"
#include "zksim_genesys.h"
#include "zksim_usb.h"

namespace morxtest {

struct SimRoot : zktest::SimAccessRoot {
  SimRoot() : zktest::SimAccessRoot("morxasic") {}
};

inline uint64_t NowMs() { return zk::clock::nowMicros() / 1000; }

class MorxAsicSim : public ::testing::Test {
 protected:
  std::shared_ptr<zksim::genesys::GenesysDevice> dev;
  std::unique_ptr<morx::Asic> asic;
  std::unique_ptr<morx::AsicOps> ops;
  BYTE scratch[128] = {};
  morx::DeviceProperty prop{};
  morx::AsicProperty asicProp{};

  virtual zksim::genesys::Config DeviceConfig() { return {}; }

  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    zk::clock::setStartMicros(100'000'000);
    zksim::detachAll();
    dev = zksim::genesys::replaceShared(DeviceConfig());
    zksim::attach(dev);
  }
  void TearDown() override {
    ops.reset();
    asic.reset();
    zksim::detachAll();
  }

  // The engine's bring-up: device property, controller property, Asic.
  BOOL BringUp() {
    ops.reset();
    asic.reset();
    asic = std::make_unique<morx::Asic>();
    ops = std::make_unique<morx::AsicOps>(*asic);
    morx::BuildDeviceProperty(3, 3, scratch, &prop);
    BYTE size = 0;
    asic->LogDeviceProperty(&size, &prop);
    asicProp = {};
    asic->GetAsicProperty(&size, &asicProp);
    return asic->InitiateAsic();
  }
};

}  // namespace morxtest

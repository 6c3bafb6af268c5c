// The morxmodule bundle loaded through the scanning host, with the simulated
// Genesys controller on the bus: a scratch file-system root holding a copy
// of the access bundle (in place before anything maps a path), the manual
// clock started well past its first seconds, and a fresh simulated scanner
// per test. Tests run one per process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "BundleHostSim.h"
#include "SimAccessRoot.h"
#include "zksim_genesys.h"

namespace morxhost {

struct SimRoot : zktest::SimAccessRoot {
  SimRoot() : zktest::SimAccessRoot("morxmod-host") {}
};

using zktest::Params;

class HostSim : public zktest::BundleHostSim<zksim::genesys::GenesysDevice> {
 protected:
  HostSim() : BundleHostSim("morxmodule.bundle", 0x1605) {}

  virtual zksim::genesys::Config DeviceConfig() { return {}; }

  std::shared_ptr<zksim::genesys::GenesysDevice> NewDevice() override {
    auto device = zksim::genesys::replaceShared(DeviceConfig());
    // A scanner from the factory: its NVRAM holds a scan count of 0.
    device->setEepromWords(std::vector<uint16_t>(64, 0));
    return device;
  }

  // Every open, failed or not, is closed again at the end.
  HRESULT Open(DWORD* err, const wchar_t* = nullptr) override {
    HRESULT hr = scanner->OpenScannerSession(nullptr, 0, &id, err);
    ++open;
    return hr;
  }
};

}  // namespace morxhost

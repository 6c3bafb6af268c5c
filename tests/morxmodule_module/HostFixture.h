// The morxmodule bundle loaded through the scanning host, with the simulated
// Genesys controller on the bus: a scratch file-system root holding a copy
// of the access bundle (in place before anything maps a path), the manual
// clock started well past its first seconds, and a fresh simulated scanner
// per test. Tests run one per process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SimAccessRoot.h"
#include "ScanningHost.h"
#include "zkclock.h"
#include "zksim_genesys.h"
#include "zksim_usb.h"

namespace morxhost {

struct SimRoot : zktest::SimAccessRoot {
  SimRoot() : zktest::SimAccessRoot("morxmod-host") {}
};

inline SCANNER_PARAMETERS Params(DWORD mode, BYTE bits, WORD dpi, INT left, INT top, INT width, INT length,
                                 WORD method = Q_SCAN_METHOD_FLATBED) {
  SCANNER_PARAMETERS p{};
  p.PixelLeft = left;
  p.PixelTop = top;
  p.PixelWidth = width;
  p.PixelLength = length;
  p.dwScanMode = mode;
  p.byBitsPerChannel = bits;
  p.wXResolution = dpi;
  p.wYResolution = dpi;
  p.wGreyChannel = Q_GREY_GREEN;
  p.wScanMethod = method;
  return p;
}

class HostSim : public ::testing::Test {
 protected:
  virtual zksim::genesys::Config DeviceConfig() { return {}; }

  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    zk::clock::setStartMicros(100'000'000);
    zksim::detachAll();
    dev = zksim::genesys::replaceShared(DeviceConfig());
    // A scanner from the factory: its NVRAM holds a scan count of 0.
    dev->setEepromWords(std::vector<uint16_t>(64, 0));
    zksim::attach(dev);
    std::string error;
    module = zkhost::Module::Load(std::string(ZK_BUNDLE_DIR) + "/morxmodule.bundle", &error);
    ASSERT_TRUE(module) << error;
    ASSERT_TRUE(module->Open(0x1605));
    scanner = module->Scanner();
    ASSERT_NE(scanner, nullptr);
  }
  void TearDown() override {
    while (open > 0) Close();
    if (module) module->Close();
    module.reset();
    zksim::detachAll();
  }

  HRESULT Open(DWORD* err) {
    HRESULT hr = scanner->OpenScannerSession(nullptr, 0, &id, err);
    ++open;
    return hr;
  }
  void OpenOk() {
    DWORD err = 0;
    ASSERT_EQ(Open(&err), S_OK) << "device error " << err;
    ASSERT_EQ(err, 0u);
  }
  void Close() {
    DWORD err = 0;
    scanner->CloseScannerSession(id, &err);
    --open;
  }

  // Sets up, starts, reads every line with ReadScan in blocks of `block`
  // lines and stops; the image, or empty on a failure (in *err).
  std::vector<BYTE> Scan(const SCANNER_PARAMETERS& p, DWORD* err, BUFFER_INFO* out = nullptr, DWORD block = 16) {
    BUFFER_INFO info{};
    *err = 0;
    if (scanner->SetScannerParameters(id, &p, err) != S_OK) return {};
    if (scanner->GetBufferInfo(id, &p, &info, err) != S_OK) return {};
    if (out) *out = info;
    if (scanner->StartScan(id, err) != S_OK) return {};
    std::vector<BYTE> image(size_t(info.dwBytesPerLine) * info.dwPixelHeight);
    for (DWORD line = 0; line < info.dwPixelHeight;) {
      const DWORD n = std::min(block, info.dwPixelHeight - line);
      if (scanner->ReadScan(id, image.data() + size_t(line) * info.dwBytesPerLine, n * info.dwBytesPerLine, err) !=
          S_OK) {
        DWORD stopErr = 0;
        scanner->StopScan(id, &stopErr);
        return {};
      }
      line += n;
    }
    if (scanner->StopScan(id, err) != S_OK) return {};
    return image;
  }

  template <class I>
  I* Get(int slot) {
    return module->Get<I>(slot);
  }

  std::shared_ptr<zksim::genesys::GenesysDevice> dev;
  std::unique_ptr<zkhost::Module> module;
  IScanner* scanner = nullptr;
  DWORD id = 0;
  int open = 0;
};

}  // namespace morxhost

// The quistmodule bundle loaded through the scanning host, with the
// simulated Kelvo scanner on the bus: a scratch file-system root holding a
// copy of the access bundle, the manual clock, and a fresh simulated scanner
// per test (its model and feeder from DeviceConfig).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ScanningHost.h"
#include "SimAccessRoot.h"
#include "zkclock.h"
#include "zksim_kelvo.h"
#include "zksim_usb.h"

namespace quisthost {

namespace kelvo = zksim::kelvo;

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
  virtual kelvo::Config DeviceConfig() { return {}; }
  // Runs under the scratch root before the bundle is loaded.
  virtual void BeforeLoad() {}

  void SetUp() override {
    ASSERT_TRUE(root.ok);
    BeforeLoad();
    zk::clock::setMode(zk::clock::Mode::Manual);
    zk::clock::setStartMicros(100'000'000);
    zksim::detachAll();
    dev = kelvo::replaceShared(DeviceConfig());
    zksim::attach(dev);
    std::string error;
    module = zkhost::Module::Load(std::string(ZK_BUNDLE_DIR) + "/quistmodule.bundle", &error);
    ASSERT_TRUE(module) << error;
    ASSERT_TRUE(module->Open(0x1805));
    scanner = module->Scanner();
    ASSERT_NE(scanner, nullptr);
  }
  void TearDown() override {
    while (open > 0) Close();
    if (module) module->Close();
    module.reset();
    zksim::detachAll();
  }

  HRESULT Open(DWORD* err, const wchar_t* name = nullptr) {
    HRESULT hr = scanner->OpenScannerSession(name, 0, &id, err);
    if (hr == S_OK) ++open;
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

  // Sets up, starts, reads every line with ReadScan in blocks and stops;
  // the image, or empty on a failure (in *err).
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

  uint32_t ScanCount() const {
    const std::vector<uint8_t> b = dev->nvram(1024, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }

  zktest::SimAccessRoot root{"quistmod-host"};
  std::shared_ptr<kelvo::KelvoDevice> dev;
  std::unique_ptr<zkhost::Module> module;
  IScanner* scanner = nullptr;
  DWORD id = 0;
  int open = 0;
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

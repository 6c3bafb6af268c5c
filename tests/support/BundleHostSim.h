// A device module's bundle loaded through the scanning host, with a
// simulated scanner on the bus: the manual clock started well past its first
// seconds, a fresh device per test (made by NewDevice with the bus empty),
// the bundle opened under its module id. The sessions, a whole scan and the
// interface slots are the same for every module; the scratch root and the
// device's own set-up stay with each module's fixture.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ScanningHost.h"
#include "zkclock.h"
#include "zksim_usb.h"

namespace zktest {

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

template <class Device>
class BundleHostSim : public ::testing::Test {
 protected:
  // bundle: the file name under ZK_BUNDLE_DIR ("morxmodule.bundle").
  BundleHostSim(const char* bundle, DWORD moduleId) : bundleName_(bundle), moduleId_(moduleId) {}

  // This test's simulated scanner, made with the bus empty; it is attached
  // before the bundle loads.
  virtual std::shared_ptr<Device> NewDevice() = 0;

  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    zk::clock::setStartMicros(100'000'000);
    zksim::detachAll();
    dev = NewDevice();
    zksim::attach(dev);
    std::string error;
    module = zkhost::Module::Load(std::string(ZK_BUNDLE_DIR) + "/" + bundleName_, &error);
    ASSERT_TRUE(module) << error;
    ASSERT_TRUE(module->Open(moduleId_));
    scanner = module->Scanner();
    ASSERT_NE(scanner, nullptr);
  }
  void TearDown() override {
    while (open > 0) Close();
    if (module) module->Close();
    module.reset();
    zksim::detachAll();
  }

  // Opens a session; a successful open is closed again at the end.
  virtual HRESULT Open(DWORD* err, const wchar_t* name = nullptr) {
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

  std::shared_ptr<Device> dev;
  std::unique_ptr<zkhost::Module> module;
  IScanner* scanner = nullptr;
  DWORD id = 0;
  int open = 0;

 private:
  const char* bundleName_;
  DWORD moduleId_;
};

}  // namespace zktest

// velkmodule loaded through the scanning host over the test driver: a
// scratch root holding the test driver at velkdriver's place (in place
// before anything maps a path), the module bundle opened with the RTS8822's
// product id, and the test driver's state reached through its own bundle.
// Tests run one per process, so each has a fresh driver.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FakeVelkDriver.h"
#include "ScanningHost.h"
#include "SimDriverRoot.h"
#include "ZKVendor.h"
#include "zkbundle.h"
#include "zkprefs.h"

namespace velkhost {

inline constexpr RT_DEVICE_ID kDeviceId = (RT_DEVICE_ID{kZKUsbVendorId} << 16) | kZKRts8822ProductId;

// The test driver's state, from the bundle at path (loaded if need be).
inline fakevelk::State* DriverAt(const std::string& path) {
  auto bundle = zk::Bundle::open(path);
  if (!bundle) return nullptr;
  auto control = reinterpret_cast<fakevelk::PFN_Control>(bundle->function("FakeVelkControl"));
  return control ? control() : nullptr;
}

inline SCANNER_PARAMETERS Params(DWORD mode, BYTE bits, WORD dpi, INT left, INT top, INT width, INT length,
                                 WORD method = Q_SCAN_METHOD_FLATBED, DWORD options = 0) {
  SCANNER_PARAMETERS p{};
  p.PixelLeft = left;
  p.PixelTop = top;
  p.PixelWidth = width;
  p.PixelLength = length;
  p.dwScanMode = mode;
  p.dwScanOptions = options;
  p.byBitsPerChannel = bits;
  p.wXResolution = dpi;
  p.wYResolution = dpi;
  p.wGreyChannel = Q_GREY_GREEN;
  p.wScanMethod = method;
  return p;
}

// Writes the module's log to <root>/velk.log at every level; call before
// the module loads.
inline std::string EnableLog() {
  const std::string file = std::string(std::getenv("ZK_ROOT")) + "/velk.log";
  const char* domain = "com.zk.brevix.registry";
  zk::prefs::setNumber(domain, "LogEnabled", 1);
  zk::prefs::setNumber(domain, "LogDestination", 1);
  zk::prefs::setNumber(domain, "LogLevel", 0x9FFFFFFF);
  zk::prefs::setString(domain, "LogFile", file);
  return file;
}

inline std::string ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class VelkHost : public ::testing::Test {
 protected:
  // The root of the test executable (made at static initialisation).
  virtual const zktest::SimDriverRoot& Root() const = 0;
  virtual WORD ProductId() const { return kZKRts8822ProductId; }
  // Runs before the module loads (and binds the driver).
  virtual void Arrange() {}

  void SetUp() override {
    ASSERT_TRUE(Root().ok);
    Arrange();
    std::string error;
    module = zkhost::Module::Load(std::string(ZK_BUNDLE_DIR) + "/velkmodule.bundle", &error);
    ASSERT_TRUE(module) << error;
    ASSERT_TRUE(module->Open(ProductId()));
    scanner = module->Scanner();
    ASSERT_NE(scanner, nullptr);
    fake = DriverAt(Root().driverPath);
  }
  void TearDown() override {
    if (module) module->Close();
    module.reset();
  }

  HRESULT Open(DWORD* err, const wchar_t* name = nullptr) { return scanner->OpenScannerSession(name, 0, &id, err); }
  void OpenOk() {
    DWORD err = 0;
    ASSERT_EQ(Open(&err), S_OK) << "device error " << err;
    ASSERT_EQ(err, 0u);
  }
  HRESULT Close(DWORD* err = nullptr) {
    DWORD e = 0;
    return scanner->CloseScannerSession(id, err ? err : &e);
  }
  // The operations sent since the last Mark().
  std::vector<uint8_t> Ops() const {
    std::vector<uint8_t> ops;
    for (size_t i = mark_; i < fake->calls.size(); ++i) ops.push_back(fake->calls[i].op);
    return ops;
  }
  void Mark() { mark_ = fake->calls.size(); }

  template <class I>
  I* Get(int slot) {
    return module->Get<I>(slot);
  }

  std::unique_ptr<zkhost::Module> module;
  IScanner* scanner = nullptr;
  fakevelk::State* fake = nullptr;
  DWORD id = 0;
  size_t mark_ = 0;
};

// The common case: the test driver at velkdriver's place.
inline const zktest::SimDriverRoot& FakeRoot() {
  static zktest::SimDriverRoot root("velkmod-host", FAKEVELK_BUNDLE_PATH);
  return root;
}

class VelkFake : public VelkHost {
 protected:
  const zktest::SimDriverRoot& Root() const override { return FakeRoot(); }
  void SetUp() override {
    VelkHost::SetUp();
    ASSERT_NE(fake, nullptr);
  }
};

using OpList = std::vector<uint8_t>;

}  // namespace velkhost

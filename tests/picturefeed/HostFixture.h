// Host-level fixture: the picturefeed bundle loaded through the scanning
// host in a scratch working directory, where the module finds its default
// image names.
#pragma once

#include <gtest/gtest.h>

#include "Scratch.h"
#include "ScanningHost.h"
#include "zkprefs.h"

// Drives the picturefeed module through the host's interface, with source images written to the
// scratch folder. OpenSession runs Load first and then obtains the session id that Caps passes on,
// so a test calls it before asking for capabilities. WriteImage and Params prepare the input of a
// scan. TearDown closes the module before the base class removes the folder.
inline constexpr char kRegistryDomain[] = "com.zk.brevix.registry";
// The doubled backslash matters: a single one would join the letter after it and make a tab.
inline constexpr char kFlatbedName[] = "\\tbmpsrc.bmp";
inline constexpr char kXpaName[] = "\\tbmptma.bmp";
inline constexpr char kAdfName[] = "\\tbmpadf.bmp";

class HostTest : public ScratchTest {
 protected:
  // Returns void because the ASSERT macros leave the function with a plain return.
  void Load() {
    std::string error;
    module_ = zkhost::Module::Load(std::string(ZK_BUNDLE_DIR) + "/picturefeed.bundle", &error);
    ASSERT_TRUE(module_) << error;
    ASSERT_TRUE(module_->Open(0x1234));
    scanner_ = module_->Scanner();
    ASSERT_NE(scanner_, nullptr);
  }
  // Loads the module and opens a session; expects success.
  void OpenSession() {
    Load();
    HRESULT hr = scanner_->OpenScannerSession(nullptr, 0, &id_, &err_);
    ASSERT_EQ(hr, S_OK) << err_;
    ASSERT_NE(id_, 0u);
  }
  void TearDown() override {
    // A test that never called Load has no module to close.
    if (module_) module_->Close();
    ScratchTest::TearDown();
  }
  // A BMP written under a name, rows RGB top first.
  zkimg::Bytes WriteImage(const std::string& name, int32_t width, int32_t height, uint16_t bits, int32_t ppm = 11811,
                          bool topDown = false, uint32_t seed = 5) {
    zkimg::BmpSpec s;
    s.width = width;
    s.height = height;
    s.bits = bits;
    // The default of 11811 pixels per metre is 300 dpi, since 11811 * 0.0254 is about 300.
    s.ppmX = s.ppmY = ppm;
    s.topDown = topDown;
    // Row bytes are rounded up to whole bytes: 10 pixels of 1 bit need (10 + 7) / 8 = 2. The rows
    // are returned so that a test can compare them with what the module delivers.
    zkimg::Bytes rows = Pattern((size_t(bits) * size_t(width) + 7) / 8, size_t(height), seed);
    Write(name, zkimg::BuildBmp(s, rows));
    return rows;
  }
  SCANNER_CAPABILITIES Caps() {
    SCANNER_CAPABILITIES c{};
    // EXPECT is used because a function that returns a value cannot use ASSERT; the caller gets
    // the structure even after a failure.
    EXPECT_EQ(scanner_->GetScannerCapabilities(id_, &c, &err_), S_OK) << err_;
    return c;
  }
  static SCANNER_PARAMETERS Params(DWORD mode, BYTE bits, WORD dpi, INT left, INT top, INT width, INT length,
                                   WORD method = 0) {
    SCANNER_PARAMETERS p{};
    p.PixelLeft = left;
    p.PixelTop = top;
    p.PixelWidth = width;
    p.PixelLength = length;
    p.dwScanMode = mode;
    p.byBitsPerChannel = bits;
    p.wXResolution = dpi;
    p.wYResolution = dpi;
    p.wScanMethod = method;
    return p;
  }
  template <class I>
  I* Get(int slot) {
    return module_->Get<I>(slot);
  }

  std::unique_ptr<zkhost::Module> module_;
  IScanner* scanner_ = nullptr;
  // Zero stands for no session; OpenSession insists on another value.
  DWORD id_ = 0;
  DWORD err_ = 0;
};

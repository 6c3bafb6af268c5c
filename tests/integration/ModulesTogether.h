// Device modules loaded into one host process, over a scratch root whose
// velkdriver place holds the test driver or the real one (velkdriver is
// never unloaded: one root, and one driver, per process). picturefeed finds
// its flatbed image in the working folder, morxmodule the simulated Genesys
// controller on the bus.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ImageFiles.h"
#include "ScanningHost.h"
#include "SimDriverRoot.h"
#include "zkclock.h"
#include "zkprefs.h"
#include "zksim_genesys.h"
#include "zksim_usb.h"

namespace integration {

class ModulesTogether : public ::testing::Test {
 protected:
  // The root made for this test, and the clock its modules run on.
  virtual const zktest::SimDriverRoot& Root() const = 0;
  virtual void SetClock() {
    zk::clock::setMode(zk::clock::Mode::Manual);
    zk::clock::setStartMicros(100'000'000);
  }

  void SetUp() override {
    ASSERT_TRUE(Root().ok);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(Root().path);
    zkimg::BmpSpec layout;
    layout.width = 64;
    layout.height = 32;
    layout.bits = 24;
    layout.ppmX = layout.ppmY = 11811;
    ASSERT_TRUE(zkimg::WriteFile("\\tbmpsrc.bmp", zkimg::BuildBmp(layout, zkimg::Bytes(64 * 3 * 32, 0x80))));
    SetClock();
    zksim::detachAll();
    auto dev = zksim::genesys::replaceShared({});
    dev->setEepromWords(std::vector<uint16_t>(64, 0));
    zksim::attach(dev);
  }
  void TearDown() override {
    modules_.clear();
    zksim::detachAll();
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
  }
  IScanner* Load(const char* name, WORD product) {
    std::string error;
    auto m = zkhost::Module::Load(std::string(ZK_BUNDLE_DIR) + "/" + name + ".bundle", &error);
    EXPECT_TRUE(m) << error;
    if (!m) return nullptr;
    EXPECT_TRUE(m->Open(product));
    IScanner* s = m->Scanner();
    modules_.push_back(std::move(m));
    return s;
  }

  // A window in 1/300 inch from the origin, 8 bits, grey from green.
  static SCANNER_PARAMETERS Window(DWORD mode, WORD dpi, INT width, INT length) {
    SCANNER_PARAMETERS p{};
    p.PixelWidth = width;
    p.PixelLength = length;
    p.dwScanMode = mode;
    p.byBitsPerChannel = 8;
    p.wXResolution = p.wYResolution = dpi;
    p.wGreyChannel = Q_GREY_GREEN;
    return p;
  }

  // One log file for every module's settings, so their lines can be told
  // apart; call before the modules load.
  std::string LogAllToOneFile() const {
    const std::string file = Root().path + "/modules.log";
    const char* domain = "com.zk.brevix.registry";
    EXPECT_TRUE(zk::prefs::setNumber(domain, "LogEnabled", 1));
    EXPECT_TRUE(zk::prefs::setNumber(domain, "LogDestination", 1));
    EXPECT_TRUE(zk::prefs::setNumber(domain, "LogLevel", 0x9FFFFFFF));
    EXPECT_TRUE(zk::prefs::setString(domain, "LogFile", file));
    return file;
  }
  static std::string ReadAll(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::filesystem::path old_cwd_;
  std::vector<std::unique_ptr<zkhost::Module>> modules_;
};

}  // namespace integration

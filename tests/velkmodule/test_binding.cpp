// How velkmodule finds velkdriver: the support folder under the file root,
// the Extensions folder on systems before 10.0, the bundle loader's owner
// checks, and what a missing bundle or entry point leaves. The root starts
// without a driver; each test (its own process) puts one in place, or none,
// before the module loads.
#include <sys/stat.h>

#include <filesystem>

#include "Gestalt.h"
#include "VelkHost.h"

namespace {

using namespace velkhost;
namespace fs = std::filesystem;

const zktest::SimDriverRoot& EmptyRoot() {
  static zktest::SimDriverRoot root("velkmod-binding", "");
  return root;
}

struct RootFirst {
  RootFirst() { EmptyRoot(); }
};
__attribute__((init_priority(101))) RootFirst g_rootFirst;

void Place(const std::string& bundle, const fs::path& at) {
  std::error_code ec;
  fs::create_directories(at.parent_path(), ec);
  fs::copy(bundle, at, fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
}

class VelkBinding : public VelkHost {
 protected:
  const zktest::SimDriverRoot& Root() const override { return EmptyRoot(); }
  fs::path Place_() const { return Root().driverPath; }

  void ExpectNotFoundThenNoSession() {
    DWORD err = 0;
    EXPECT_EQ(Open(&err), E_FAIL);
    EXPECT_EQ(err, QERR_SCANNER_NOT_FOUND);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(scanner->LampOn(id, &err), E_FAIL);
    EXPECT_EQ(err, QERR_INVALID_SESSION);
    // Every later open tries again, and fails the same way.
    EXPECT_EQ(Open(&err), E_FAIL);
    EXPECT_EQ(err, QERR_SCANNER_NOT_FOUND);
  }
};

class VelkNoBundle : public VelkBinding {};

TEST_F(VelkNoBundle, OpenAnswersNotFoundAndLeavesNoSession) { ExpectNotFoundThenNoSession(); }

class VelkNoEntryPoint : public VelkBinding {
  void Arrange() override { Place(FAKEVELK_NOENTRY_PATH, Place_()); }
};

TEST_F(VelkNoEntryPoint, OpenAnswersNotFoundAndLeavesNoSession) { ExpectNotFoundThenNoSession(); }

// The loader refuses code that others could have replaced.
class VelkWritableDriver : public VelkBinding {
  void Arrange() override {
    Place(FAKEVELK_BUNDLE_PATH, Place_());
    ::chmod((Place_() / "Contents/Linux/velkdriver.so").c_str(), 0666);
  }
};

TEST_F(VelkWritableDriver, IsNotLoaded) {
  ExpectNotFoundThenNoSession();
  EXPECT_EQ(DriverAt(Root().driverPath), nullptr);
}

class VelkInPlace : public VelkBinding {
  void Arrange() override { Place(FAKEVELK_BUNDLE_PATH, Place_()); }
};

TEST_F(VelkInPlace, BindsFromTheSupportFolderUnderTheRoot) {
  OpenOk();
  fakevelk::State* driver = DriverAt(Root().driverPath);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->Count(RT_OP_LOAD_FW_ZK), 1u);
}

// Systems before 10.0 keep the driver in the Extensions folder.
class VelkBeforeTen : public VelkBinding {
 protected:
  fs::path Extensions() const { return fs::path(Root().path) / "System Folder/Extensions/velkdriver.bundle"; }
  void Arrange() override {
    zkSetSystemVersion(0x0922);
    Place(FAKEVELK_BUNDLE_PATH, Extensions());
  }
  void TearDown() override {
    VelkBinding::TearDown();
    zkSetSystemVersion(0x1060);
  }
};

TEST_F(VelkBeforeTen, BindsFromTheExtensionsFolder) {
  OpenOk();
  fakevelk::State* driver = DriverAt(Extensions().string());
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->Count(RT_OP_LOAD_FW_ZK), 1u);
}

}  // namespace

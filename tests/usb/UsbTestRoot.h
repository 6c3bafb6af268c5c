// Scratch file-system root for the binding tests.
//
// zk::zkpath reads ZK_ROOT once, so the root is set during static
// initialisation, before anything maps a path: a fresh private folder under
// /tmp, with the clock in manual mode and no device picked by setting. Each
// test then installs the bundle (or one of its variants) at the place the
// binding looks for it. Tests run one per process, so every test sees only
// the bundle it installed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedDevice.h"
#include "zkpath.h"
#include "zksim_usb.h"

namespace usbtest {

inline const std::string kBundleParent = "/Library/Image Capture/Support/Zorvan-Keltor";

struct ScratchRoot {
  std::string path;
  ScratchRoot() {
    char tmpl[] = "/tmp/usb-test-XXXXXX";
    if (char* p = ::mkdtemp(tmpl)) path = p;
    ::setenv("ZK_ROOT", path.c_str(), 1);
    ::setenv("ZK_CLOCK", "manual", 1);
    ::unsetenv("ZK_SIM_DEVICE");
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~ScratchRoot() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

inline ScratchRoot& Root() {
  static ScratchRoot root;
  return root;
}

// Runs before the library's own static objects (init_priority in each test file).
struct RootAtLoad {
  RootAtLoad() { Root(); }
};

// The bundle folder as the binding finds it under the scratch root.
inline std::string InstalledBundle() { return zk::zkpath(kBundleParent + "/zkAccess.bundle"); }

// Copies a bundle folder (the build's bundle or a variant) into place.
inline void InstallBundle(const std::string& bundleDir) {
  namespace fs = std::filesystem;
  const std::string target = InstalledBundle();
  fs::remove_all(target);
  fs::create_directories(fs::path(target).parent_path());
  fs::copy(bundleDir, target, fs::copy_options::recursive);
}

inline std::string Variant(const std::string& name) {
  return std::string(ZKACCESS_VARIANTS_DIR) + "/" + name + "/zkAccess.bundle";
}

// The trace file MacDebug would write.
inline std::string TraceFile() { return zk::tempItemsDir() + "/MacDebug.txt"; }

// The calls of the transcript, in order ("find", "reset", "init", ...).
inline std::vector<std::string> Calls() {
  std::vector<std::string> names;
  for (const auto& e : zksim::transcript()) names.push_back(e.call);
  return names;
}

inline std::vector<zksim::TranscriptEntry> Entries(const std::string& call) {
  std::vector<zksim::TranscriptEntry> out;
  for (auto& e : zksim::transcript())
    if (e.call == call) out.push_back(e);
  return out;
}

// A scripted scanner on the bus and the build's bundle in place.
class UsbFixture : public ::testing::Test {
 protected:
  std::shared_ptr<zksim::ScriptedDevice> device = std::make_shared<zksim::ScriptedDevice>();

  void SetUp() override {
    InstallBundle(ZKACCESS_BUNDLE_PATH);
    zksim::detachAll();
    zksim::clearTranscript();
    zksim::attach(device);
  }
  void TearDown() override { zksim::detachAll(); }
};

}  // namespace usbtest

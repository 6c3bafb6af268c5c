// A scratch file-system root holding a copy of the access bundle, for tests
// that drive a module against a simulated scanner. It sets ZK_ROOT (and the
// manual clock) when it is made, so make it before anything maps a path;
// tests run one per process, so every test has its own root.
//
// The bundle goes to the first place the modules look, or to the second
// (quistmodule also looks in the second); install() and remove() move a
// bundle (or one of its variants) between the places during a test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zktest {

struct SimAccessRoot {
  enum class Place { First, Second, None };

  std::string path;
  bool ok = false;

  explicit SimAccessRoot(const char* prefix = "zk-test", bool manualClock = true, Place place = Place::First,
                         const std::string& bundle = ZKACCESS_BUNDLE_PATH) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (char* p = ::mkdtemp(tmpl.data())) path = p;
    if (path.empty()) return;
    ::setenv("ZK_ROOT", path.c_str(), 1);
    if (manualClock) ::setenv("ZK_CLOCK", "manual", 1);
    ::unsetenv("ZK_SIM_DEVICE");
    ok = place == Place::None || install(place, bundle);
  }
  ~SimAccessRoot() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  SimAccessRoot(const SimAccessRoot&) = delete;
  SimAccessRoot& operator=(const SimAccessRoot&) = delete;

  // The bundle folder at a place under this root.
  std::string bundlePath(Place place) const {
    const char* rel = place == Place::Second ? "Library/Application Support/ZK/zkAccess.bundle"
                                             : "Library/Image Capture/Support/Zorvan-Keltor/zkAccess.bundle";
    return (std::filesystem::path(path) / rel).string();
  }

  // Copies a bundle folder (the build's bundle or a variant) to a place,
  // replacing what was there.
  bool install(Place place, const std::string& bundle = ZKACCESS_BUNDLE_PATH) {
    namespace fs = std::filesystem;
    if (path.empty() || place == Place::None) return false;
    const fs::path target = bundlePath(place);
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::create_directories(target.parent_path(), ec);
    if (!ec) fs::copy(bundle, target, fs::copy_options::recursive, ec);
    return !ec;
  }

  void remove(Place place) {
    std::error_code ec;
    if (!path.empty() && place != Place::None) std::filesystem::remove_all(bundlePath(place), ec);
  }
};

}  // namespace zktest

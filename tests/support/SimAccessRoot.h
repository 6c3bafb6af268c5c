// A scratch file-system root holding a copy of the access bundle, for tests
// that drive a module against a simulated scanner. It sets ZK_ROOT (and the
// manual clock) when it is made, so make it before anything maps a path;
// tests run one per process, so every test has its own root.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zktest {

struct SimAccessRoot {
  std::string path;
  bool ok = false;

  explicit SimAccessRoot(const char* prefix = "zk-test", bool manualClock = true) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (char* p = ::mkdtemp(tmpl.data())) path = p;
    if (path.empty()) return;
    ::setenv("ZK_ROOT", path.c_str(), 1);
    if (manualClock) ::setenv("ZK_CLOCK", "manual", 1);
    ::unsetenv("ZK_SIM_DEVICE");
    namespace fs = std::filesystem;
    const fs::path target = fs::path(path) / "Library/Image Capture/Support/Zorvan-Keltor/zkAccess.bundle";
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (!ec) fs::copy(ZKACCESS_BUNDLE_PATH, target, fs::copy_options::recursive, ec);
    ok = !ec;
  }
  ~SimAccessRoot() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  SimAccessRoot(const SimAccessRoot&) = delete;
  SimAccessRoot& operator=(const SimAccessRoot&) = delete;
};

}  // namespace zktest

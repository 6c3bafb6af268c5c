// A scratch file-system root that holds, beside the access bundle, a
// velkdriver bundle (the real driver or the test driver) at the place
// velkmodule loads it from. Like SimAccessRoot it sets ZK_ROOT when it is
// made, so make it before anything maps a path. velkdriver is never
// unloaded: one root, and one driver, per process.
#pragma once

#include <filesystem>
#include <string>

#include "SimAccessRoot.h"

namespace zktest {

inline constexpr const char* kVelkDriverPlace = "Library/Image Capture/Support/Zorvan-Keltor/velkdriver.bundle";

struct SimDriverRoot : SimAccessRoot {
  std::string driverPath;  // the copy under the root

  // Copies driverBundle (a path to a velkdriver.bundle folder) under the
  // root at `place` (relative to the root); an empty driverBundle leaves
  // the place empty.
  SimDriverRoot(const char* prefix, const std::string& driverBundle, bool manualClock = true,
                const char* place = kVelkDriverPlace)
      : SimAccessRoot(prefix, manualClock) {
    if (!ok) return;
    namespace fs = std::filesystem;
    const fs::path target = fs::path(path) / place;
    driverPath = target.string();
    if (driverBundle.empty()) return;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (!ec) fs::copy(driverBundle, target, fs::copy_options::recursive, ec);
    ok = !ec;
  }
};

}  // namespace zktest

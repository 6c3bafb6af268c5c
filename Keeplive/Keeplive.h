// Keeplive keeps the shortcut manager running: it registers the application,
// starts it when it is not running and restarts it once a day.
//
// The day is counted in passes, not time: each pass adds 5.0 to the counter
// and sleeps 5 s, so the real period is a little longer than a day (kept as
// designed). A failed launch is logged on every pass for ever; terminate is
// not checked, and the counter restarts all the same.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "zkworkspace.h"

namespace keeplive {

struct Options {
  double passSeconds = 5.0;
  double daySeconds = 86400.0;  // restart once the counter is strictly greater
  uint64_t passLimit = 0;       // 0: for ever (tests set a number)
};

// The checks on the configured path: absolute, a package whose program is a
// plain file name, and the package, its program and every folder above
// owned by root or the user and writable by nobody else. "" when it passes,
// else the reason.
std::string unsafePackageReason(const std::string& path);

// The whole program after its configuration is read: the exit status.
// path: the "ZKShortcutManagerPath" value (nullopt when absent).
// checkSafety: the ownership checks above (the doubles in unit tests skip them).
int run(zk::appkit::Workspace& ws, const std::optional<std::string>& path, const Options& options = {},
        bool checkSafety = true);

// The "ZKShortcutManagerPath" of the bundle holding this program
// (<bundle>/Contents/Linux/Keeplive), or nullopt.
std::optional<std::string> configuredPath();

}  // namespace keeplive

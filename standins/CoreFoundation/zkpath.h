// Mapping of the system's fixed absolute paths.
//
// Every absolute path the suite names ("/Library/...", "/var/log/...",
// "/tmp/...", the home folder) goes through zkpath(). Production builds put
// the build-time ZK_INSTALL_PREFIX in front (empty by default). Test builds
// also read ZK_ROOT once and put it in front, so tests never touch the
// machine's own folders.
#pragma once
#include <string>
#include <string_view>

#if defined(__GNUC__)
#define ZKCF_API __attribute__((visibility("default")))
#else
#define ZKCF_API
#endif

namespace zk {

// "~" and "~/..." go to homeDir(), "~/Library/Preferences[/...]" to
// userPreferencesDir(); a relative path comes back unchanged. ZK_ROOT must be
// absolute to count; trailing slashes are dropped.
ZKCF_API std::string zkpath(std::string_view systemPath);
// The root in force ("" in production without prefix).
ZKCF_API std::string zkroot();
// Per-user private temporary-items folder, created 0700 and checked
// (a directory owned by the user with mode 0700); "" when unusable.
// No trailing slash. $XDG_RUNTIME_DIR/zk-tmp when that folder is the
// user's, else /tmp/zk-<uid>; <root>/TemporaryItems under ZK_ROOT. A folder
// found with a looser mode is refused, not repaired.
ZKCF_API std::string tempItemsDir();
// The user's preference folder: $XDG_CONFIG_HOME/zk/Preferences
// (default ~/.config/zk/Preferences), or <root>/Preferences under ZK_ROOT.
ZKCF_API std::string userPreferencesDir();
// System-wide defaults: /etc/zk/Preferences (through zkpath).
ZKCF_API std::string systemPreferencesDir();
// The user's home folder (<root>/Home under ZK_ROOT).
ZKCF_API std::string homeDir();

// Opens a log or trace file for appending: O_WRONLY|O_APPEND|O_CREAT|
// O_NOFOLLOW|O_CLOEXEC, mode 0600, then checks it is a regular file owned by
// the effective user. Returns the descriptor or -1.
ZKCF_API int openAppendPrivate(const std::string& path);
// The same with the creation mode given (0600 above; Core's logs use 0640).
// A file this call creates gets exactly that mode, whatever the umask; an
// existing file keeps its own. A FIFO or device at the path is refused
// without blocking.
ZKCF_API int openAppendPrivate(const std::string& path, unsigned int mode);

}  // namespace zk

#include "zkpath.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "zkfs.h"

namespace zk {
namespace {

std::string stripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") s.clear();  // a root of "/" is no root at all
  return s;
}

// Read once: module constructors may map paths during dlopen, so this is a
// function-local static and never destroyed.
const std::string& rootOverride() {
  static const std::string* root = [] {
#if defined(ZK_TEST_BUILD)
    if (const char* r = std::getenv("ZK_ROOT"); r && r[0] == '/') return new std::string(stripTrailingSlashes(r));
#endif
    return new std::string();
  }();
  return *root;
}

bool hasRootOverride() { return !rootOverride().empty(); }

std::string envAbsolute(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return {};
  return stripTrailingSlashes(v);
}

// A private folder: a real directory (not a link), owned by the effective
// user, mode exactly 0700. Created when missing.
std::string checkedPrivateDir(const std::string& dir) {
  bool created = false;
  if (::mkdir(dir.c_str(), 0700) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return {};
  }
  if (created) ::chmod(dir.c_str(), 0700);  // a strict umask must not leave it unusable
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) return {};
  return dir;
}

std::string systemPrefix() {
  if (hasRootOverride()) return rootOverride();
  return stripTrailingSlashes(ZK_INSTALL_PREFIX);
}

}  // namespace

std::string zkroot() { return systemPrefix(); }

std::string zkpath(std::string_view systemPath) {
  if (systemPath.empty()) return {};
  if (systemPath[0] == '~' && (systemPath.size() == 1 || systemPath[1] == '/')) {
    constexpr std::string_view kPrefs = "~/Library/Preferences";
    if (systemPath.substr(0, kPrefs.size()) == kPrefs &&
        (systemPath.size() == kPrefs.size() || systemPath[kPrefs.size()] == '/'))
      return userPreferencesDir() + std::string(systemPath.substr(kPrefs.size()));
    return homeDir() + std::string(systemPath.substr(1));
  }
  if (systemPath[0] != '/') return std::string(systemPath);  // relative: not a system path
  return systemPrefix() + std::string(systemPath);
}

std::string homeDir() {
  if (hasRootOverride()) return rootOverride() + "/Home";
  std::string home = envAbsolute("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  struct passwd pw{};
  struct passwd* res = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      res->pw_dir[0] == '/')
    return stripTrailingSlashes(res->pw_dir);
  return {};
}

std::string userPreferencesDir() {
  if (hasRootOverride()) return rootOverride() + "/Preferences";
  std::string config = envAbsolute("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = homeDir();
    if (home.empty()) return {};
    config = home + "/.config";
  }
  return config + "/zk/Preferences";
}

std::string systemPreferencesDir() { return zkpath("/etc/zk/Preferences"); }

std::string tempItemsDir() {
  if (hasRootOverride()) {
    std::string dir = rootOverride() + "/TemporaryItems";
    if (!detail::makeDirs(rootOverride(), 0755)) return {};
    return checkedPrivateDir(dir);
  }
  std::string runtime = envAbsolute("XDG_RUNTIME_DIR");
  if (!runtime.empty()) {
    struct stat st{};
    if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      std::string dir = checkedPrivateDir(runtime + "/zk-tmp");
      if (!dir.empty()) return dir;
    }
  }
  return checkedPrivateDir("/tmp/zk-" + std::to_string(::geteuid()));
}

int openAppendPrivate(const std::string& path) { return openAppendPrivate(path, 0600); }

int openAppendPrivate(const std::string& path, unsigned int mode) {
  if (path.empty()) return -1;
  // O_NONBLOCK: a FIFO planted at the path must not hang the open; it is
  // refused below and the flag is cleared for the regular file we keep.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  const mode_t m = static_cast<mode_t>(mode & 0777);
  bool created = true;
  int fd = ::open(path.c_str(), kFlags | O_EXCL, m);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(path.c_str(), kFlags, m);
  }
  if (fd < 0) return -1;
  if (created) ::fchmod(fd, m);  // the umask does not decide who may read a log
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace zk

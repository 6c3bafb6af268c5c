// Private fallback for the path and preference services; compiled to nothing
// once the platform stand-in library is in the build.
#include "QCommonPlatform.h"

#if !QCOMMON_HAVE_ZKCF
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace zk {

std::string tempItemsDir() {
  std::string dir;
  const char* root = std::getenv("ZK_ROOT");
  if (root && *root) {
    std::string r(root);
    ::mkdir(r.c_str(), 0700);
    dir = r + "/TemporaryItems";
  } else {
    dir = "/tmp/zk-" + std::to_string(::geteuid());
  }
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0777) != 0700) {
    return std::string();
  }
  return dir;
}

int openAppendPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace prefs {
Value copyValue(const std::string&, const std::string&) { return Value{}; }
Kind kindOf(const std::string&, const std::string&) { return Kind::Missing; }
}  // namespace prefs

}  // namespace zk
#endif

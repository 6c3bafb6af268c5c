/*
 * Makes folder chains, reads whole regular files up to a size limit, and replaces files so that a
 * reader sees the old content or the new one, not a mix. The two public writers just settle owner,
 * group and mode in a Keep and pass it to replaceAtomic, which does the work through a temporary
 * file. Failure is a false result, with a reason in the optional error string for the reading and
 * writing functions.
 */
#include "zkfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zk::detail {
namespace {

// The errno value comes in as an argument because later calls, such as close, may overwrite it.
void setError(std::string* error, const std::string& what, const std::string& path, int err) {
  if (error) *error = what + " " + path + ": " + std::strerror(err);
}

}  // namespace

bool makeDirs(const std::string& path, unsigned int mode) {
  if (path.empty()) return false;
  struct stat st{};
  // An existing folder ends the recursion and keeps the mode it has; anything else at the path is
  // a failure.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::string::size_type slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // For "/a/b/c" this goes up to "/a/b" and then "/a"; a slash at position 0 stops it there.
    if (!makeDirs(path.substr(0, slash), 0755)) return false;
  }
  // EEXIST is tolerated because another process may make the folder first; the stat below decides
  // whether it really is one.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0 && errno != EEXIST) return false;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool readFile(const std::string& path, size_t maxBytes, std::string& out, std::string* error) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    setError(error, "cannot open", path, errno);
    return false;
  }
  struct stat st{};
  // Checks the open descriptor rather than the path, so the file tested is the one read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (error) *error = "not a regular file: " + path;
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    ::close(fd);
    if (error) *error = "file too large: " + path;
    return false;
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      setError(error, "cannot read", path, errno);
      ::close(fd);
      out.clear();
      return false;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {  // grew while we read
      ::close(fd);
      out.clear();
      if (error) *error = "file too large: " + path;
      return false;
    }
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

namespace {

// The owner, group and mode the replacement takes: those of the file it
// replaces when asked to keep them and there is one, else ours and `mode`.
struct Keep {
  bool owner = false;
  uid_t uid = 0;
  gid_t gid = 0;
  unsigned int mode = 0;
};

bool replaceAtomic(const std::string& path, std::string_view bytes, const Keep& keep, std::string* error);

}  // namespace

bool writeFileAtomic(const std::string& path, std::string_view bytes, unsigned int mode, std::string* error) {
  Keep keep;
  keep.mode = mode;
  return replaceAtomic(path, bytes, keep, error);
}

bool replaceFileKeepingOwner(const std::string& path, std::string_view bytes, unsigned int mode, std::string* error) {
  Keep keep;
  keep.mode = mode;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    keep.owner = true;
    keep.uid = st.st_uid;
    keep.gid = st.st_gid;
    keep.mode = st.st_mode & 07777;
  }
  return replaceAtomic(path, bytes, keep, error);
}

namespace {

bool replaceAtomic(const std::string& path, std::string_view bytes, const Keep& keep, std::string* error) {
  const unsigned int mode = keep.mode;
  std::string::size_type slash = path.find_last_of('/');
  // "a" gives ".", "/a" gives "/", and "/x/a" gives "/x".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    if (error) *error = "no file name: " + path;
    return false;
  }
  // Same folder as the target, because rename cannot cross file systems: "/x/a" gets
  // "/x/.a.XXXXXX", whose six X's mkostemp fills in place.
  std::string tmpl = (dir == "/" ? std::string() : dir) + "/." + base + ".XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    setError(error, "cannot create a temporary beside", path, errno);
    return false;
  }
  auto fail = [&](const char* what) {
    // Saved first, since close and unlink may change errno.
    int err = errno;
    ::close(fd);
    ::unlink(name.data());
    setError(error, what, path, err);
    return false;
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write");
    }
    // A write may take fewer bytes than offered; the loop goes on from here.
    done += static_cast<size_t>(n);
  }
  // Comes before fchmod, because a change of owner can clear the set-user-ID and set-group-ID
  // bits.
  if (keep.owner && (keep.uid != ::geteuid() || keep.gid != ::getegid()) && ::fchown(fd, keep.uid, keep.gid) != 0) {
    return fail("cannot keep the owner of");
  }
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) return fail("cannot set the mode of");
  if (::fsync(fd) != 0) return fail("cannot flush");
  // The fail helper is not used from here on: it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(name.data());
    setError(error, "cannot close", path, err);
    return false;
  }
  if (::rename(name.data(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(name.data());
    setError(error, "cannot rename onto", path, err);
    return false;
  }
  return true;
}

}  // namespace

}  // namespace zk::detail

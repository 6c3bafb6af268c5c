/*
 * Removes files and folder trees by path, asking a weakly held delegate before each item and after
 * a failure inside the walk. removeItemAtPath opens the parent folder and compares a recorded
 * identity, then removeAt works down through folder descriptors, children before their folder.
 * lock_ covers the delegate and the expected items and is released before a callback runs, so a
 * delegate may call the manager again.
 */
#include "zkfilemanager.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace zk::ns {

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

FileManager& FileManager::shared() {
  static FileManager* m = new FileManager;  // never destroyed
  return *m;
}

void FileManager::setDelegate(std::weak_ptr<FileManagerDelegate> delegate) {
  std::lock_guard<std::mutex> hold(lock_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<FileManagerDelegate> FileManager::delegate() const {
  std::lock_guard<std::mutex> hold(lock_);
  return delegate_.lock();
}

bool FileManager::fileExistsAtPath(const std::string& path) const { return identityOf(path).has_value(); }

void FileManager::expectItem(const std::string& path, FileIdentity identity) {
  std::lock_guard<std::mutex> hold(lock_);
  expected_[path] = identity;
}

void FileManager::forgetExpectedItems() {
  std::lock_guard<std::mutex> hold(lock_);
  expected_.clear();
}

bool FileManager::failed(int err, const std::string& path, int* errnum) {
  // The error is stored even if the delegate then lets the work go on, so a true result can come
  // with a non-zero errnum.
  if (errnum) *errnum = err;
  auto d = delegate();
  return d && d->shouldProceedAfterError(*this, err, path);
}

bool FileManager::removeItemAtPath(const std::string& path, int* errnum) {
  if (errnum) *errnum = 0;
  // Copied out in its own scope: removeAt locks lock_ again through delegate(), and the mutex is
  // not recursive.
  std::optional<FileIdentity> want;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = expected_.find(path);
    if (it != expected_.end()) want = it->second;
  }
  if (path.empty() || path == "/") {
    if (errnum) *errnum = EINVAL;
    return false;
  }
  size_t slash = path.find_last_of('/');
  // "/tmp/a" splits into "/tmp" and "a", "/a" into "/" and "a", and a bare "a" into "." and "a".
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  int dirfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    if (errnum) *errnum = errno;
    return false;
  }
  struct stat st {};
  bool ok;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errnum) *errnum = errno;
    ok = false;
  } else if (want && !(FileIdentity{st.st_dev, st.st_ino} == *want)) {
    // Not the item that was chosen: something took its place since.
    if (errnum) *errnum = ESTALE;
    ok = false;
  } else {
    ok = removeAt(dirfd, name, path, errnum);
  }
  ::close(dirfd);
  return ok;
}

// Removes `name` inside the open folder `dirfd`; `path` is only for the
// delegate. Folders are opened with O_NOFOLLOW, so a link never leads out.
bool FileManager::removeAt(int dirfd, const std::string& name, const std::string& path, int* errnum) {
  // A skipped item counts as success. If it lies in a folder, that folder is then not empty, its
  // own removal fails and the delegate is asked about that error as well.
  if (auto d = delegate(); d && !d->shouldRemoveItemAtPath(*this, path)) return true;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno, path, errnum);
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed(errno, path, errnum);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      // Saved because close may change errno. The descriptor is still ours here, while a
      // successful fdopendir hands it to closedir.
      int e = errno;
      ::close(fd);
      return failed(e, path, errnum);
    }
    // The names are all read before the first unlink, so the scan does not run over a folder this
    // removal is changing.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    bool ok = true;
    for (const auto& n : names) {
      if (!removeAt(::dirfd(dir), n, path + "/" + n, errnum)) {
        ok = false;
        break;
      }
    }
    ::closedir(dir);
    if (!ok) return false;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) return failed(errno, path, errnum);
    return true;
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return failed(errno, path, errnum);
  return true;
}

}  // namespace zk::ns

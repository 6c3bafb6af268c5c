// One in-memory file per fuzz process, reachable by path: the sources open
// files by name.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

class FuzzFile {
 public:
  FuzzFile() {
    fd_ = ::memfd_create("pf-fuzz", 0);
    if (fd_ >= 0) path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& Path() const { return path_; }
  bool Set(const uint8_t* data, size_t size) {
    if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, off_t(done));
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

/*
 * Reads a path's birth time through statx, and lets another source take over process-wide through
 * an atomic pointer that owns nothing.
 */
#include "zkfiledates.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>

namespace zk::ns {
namespace {
std::atomic<FileDates*> g_current{nullptr};
}

std::optional<double> SystemFileDates::created(const std::string& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
  // The mask tells which fields the file system really filled in, so it must be checked before
  // stx_btime is used.
  const struct statx_timestamp& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

FileDates& FileDates::current() {
  static SystemFileDates* system = new SystemFileDates;
  FileDates* d = g_current.load();
  return d ? *d : *system;
}

void FileDates::setCurrent(FileDates* dates) { g_current.store(dates); }

}  // namespace zk::ns

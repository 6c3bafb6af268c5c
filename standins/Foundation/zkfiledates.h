// Creation dates of files. The system's answer is the birth time statx(2)
// reports; on a file system that keeps none it is the last modification
// time instead. Birth times cannot be set, so tests put a double in place.
#pragma once
#include <optional>
#include <string>

#include "zkobject.h"

namespace zk::ns {

class ZKNS_API FileDates {
 public:
  virtual ~FileDates() = default;
  // Seconds since 1970-01-01 UTC; nullopt when nothing is at the path.
  // Links are not followed.
  virtual std::optional<double> created(const std::string& path) = 0;

  // The one in force: the system's unless a test set another.
  static FileDates& current();
  // nullptr puts the system's back. The caller keeps `dates` alive.
  static void setCurrent(FileDates* dates);
};

class ZKNS_API SystemFileDates : public FileDates {
 public:
  std::optional<double> created(const std::string& path) override;
};

}  // namespace zk::ns

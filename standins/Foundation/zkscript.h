// AppleScript execution. No script host exists here: the system's runner
// does nothing but write a debug line to stderr. Tests put a recorder in
// place to see the exact source text and when it ran.
#pragma once
#include <string>

#include "zkobject.h"

namespace zk::ns {

class ZKNS_API ScriptRunner {
 public:
  virtual ~ScriptRunner() = default;
  // True when the script ran without error.
  virtual bool run(const std::string& source);

  static ScriptRunner& current();
  // nullptr puts the system's back. The caller keeps `runner` alive.
  static void setCurrent(ScriptRunner* runner);
};

}  // namespace zk::ns

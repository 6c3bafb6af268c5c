/*
 * Hands out one process-wide script runner, falling back to a default that is never destroyed.
 */
#include "zkscript.h"

#include <atomic>
#include <cstdio>

namespace zk::ns {
namespace {
// Not owned; null selects the default runner.
std::atomic<ScriptRunner*> g_current{nullptr};
}

bool ScriptRunner::run(const std::string& source) {
  std::fprintf(stderr, "debug: script not run (no script host): %s\n", source.c_str());
  return false;
}

ScriptRunner& ScriptRunner::current() {
  static ScriptRunner* system = new ScriptRunner;
  ScriptRunner* r = g_current.load();
  return r ? *r : *system;
}

void ScriptRunner::setCurrent(ScriptRunner* runner) { g_current.store(runner); }

}  // namespace zk::ns

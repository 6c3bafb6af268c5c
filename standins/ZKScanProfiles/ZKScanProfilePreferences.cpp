/*
 * Keeps the last selection and a running count in one process-wide record, holding its mutex for
 * every access so that a set or reset changes both together.
 */
#include "ZKScanProfilePreferences.h"

#include <mutex>

namespace zk::scanprofiles {
namespace {
struct State {
  std::mutex lock;
  zk::plist::Value selection;
  int count = 0;
};
State& state() {
  // Never deleted, so calls during static destruction still find a live mutex.
  static State* s = new State;
  return *s;
}
}  // namespace

void ZKScanProfilePreferences::setStickyScannerSelection(const zk::plist::Value& selection) {
  std::lock_guard<std::mutex> g(state().lock);
  // The deep copy keeps the caller's later edits out.
  state().selection = selection.deepCopy();
  ++state().count;
}

zk::plist::Value ZKScanProfilePreferences::stickyScannerSelection() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().selection;
}

int ZKScanProfilePreferences::selectionCount() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().count;
}

void ZKScanProfilePreferences::resetForTesting() {
  std::lock_guard<std::mutex> g(state().lock);
  state().selection = {};
  state().count = 0;
}

}  // namespace zk::scanprofiles

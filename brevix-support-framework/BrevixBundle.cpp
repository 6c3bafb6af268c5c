/*
 * Finds the bundle folder from the address of the loaded library, or takes an override path, and
 * reads resources, Info.plist values and localized text beneath it. One mutex guards the override
 * and the cached NSBundle.
 */
#include "BrevixBundle.h"

#include <dlfcn.h>

#include <mutex>

#include "zknsbundle.h"

namespace brevix {
namespace {

struct State {
  std::mutex lock;
  std::string overridePath;
  zk::ns::Ref<zk::ns::NSBundle> bundle;
  std::string bundleFor;
};

State& state() {
  // Allocated once and not deleted, so calls made during process exit still find a live mutex.
  static State* s = new State;
  return *s;
}

std::string ownBundlePath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ownBundlePath), &info) == 0 || !info.dli_fname) return {};
  std::string p = info.dli_fname;  // <bundle>/Contents/Linux/Brevixkit.so
  // Three cuts drop the file name, "Linux" and "Contents", leaving the bundle folder; a path with
  // fewer than three slashes gives "".
  for (int i = 0; i < 3; ++i) {
    const auto cut = p.rfind('/');
    if (cut == std::string::npos) return {};
    p.resize(cut);
  }
  return p;
}

std::string pathLocked(State& s) { return s.overridePath.empty() ? ownBundlePath() : s.overridePath; }

}  // namespace

std::string frameworkPath() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return pathLocked(s);
}

std::string resourcePath(const std::string& name) { return frameworkPath() + "/Contents/Resources/" + name; }

zk::plist::Value infoValue(const std::string& key) {
  zk::plist::ParseResult r = zk::plist::parseFile(frameworkPath() + "/Contents/Info.plist");
  if (!r.ok() || !r.value.asDict()) return {};
  return r.value.asDict()->get(key);
}

std::string localizedString(const std::string& key) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  const std::string path = pathLocked(s);
  // A change of path reopens the bundle; while it is null, each call tries again and returns the
  // key.
  if (!s.bundle || s.bundleFor != path) {
    s.bundle = zk::ns::NSBundle::open(path);
    s.bundleFor = path;
  }
  return s.bundle ? s.bundle->localizedString(key, "InfoPlist") : key;
}

void setFrameworkPathForTesting(const std::string& path) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.overridePath = path;
  s.bundle = nullptr;
}

}  // namespace brevix

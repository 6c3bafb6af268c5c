/*
 * Holds the process's tables of classes and protocols, keyed by name and guarded by one mutex.
 * Registration fills them, and the queries climb from a class to its ancestors by looking up
 * superName step by step. A class takes its bundle path from the state current at registration, so
 * a loader has to call setLoadingBundle before the code's registrars run and clear it afterwards.
 */
#include "zkclass.h"

#include <mutex>
#include <unordered_map>

namespace zk::ns {

namespace {
struct State {
  std::recursive_mutex mutex;
  // Entries are never removed: loaded code stays loaded, so pointers stay valid.
  std::unordered_map<std::string, std::unique_ptr<ClassInfo>> classes;
  std::unordered_map<std::string, std::unique_ptr<ProtocolInfo>> protocols;
  std::string loading;
  std::string main;
};
State& state() {
  static State* s = new State;  // lives past static destruction of plug-ins
  return *s;
}
}  // namespace

void ClassRegistry::registerClass(ClassInfo info) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.mutex);
  if (s.classes.count(info.name)) return;  // the first definition wins, as with the runtime
  // With neither path set yet this stays empty, which marks the class for setMainBundlePath to
  // fill in later.
  info.bundlePath = s.loading.empty() ? s.main : s.loading;
  // The key is copied out first because info, name included, is moved away inside the emplace
  // call.
  std::string name = info.name;
  s.classes.emplace(name, std::make_unique<ClassInfo>(std::move(info)));
}

void ClassRegistry::registerProtocol(ProtocolInfo info) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.mutex);
  if (s.protocols.count(info.name)) return;
  std::string name = info.name;
  s.protocols.emplace(name, std::make_unique<ProtocolInfo>(std::move(info)));
}

const ClassInfo* ClassRegistry::lookup(const std::string& name) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.mutex);
  auto it = s.classes.find(name);
  return it == s.classes.end() ? nullptr : it->second.get();
}

const ProtocolInfo* ClassRegistry::protocol(const std::string& name) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.mutex);
  auto it = s.protocols.find(name);
  return it == s.protocols.end() ? nullptr : it->second.get();
}

bool ClassRegistry::instancesRespond(const std::string& className, const std::string& selector) {
  // The climb ends at a root class or at the first ancestor that is not registered: if B names A
  // as its super and A is unknown, B's own operations alone decide. The lock is held per lookup,
  // not for the whole walk.
  for (const ClassInfo* c = lookup(className); c; c = c->superName.empty() ? nullptr : lookup(c->superName))
    if (c->instanceOps.count(selector)) return true;
  return false;
}

bool ClassRegistry::classResponds(const std::string& className, const std::string& selector) {
  for (const ClassInfo* c = lookup(className); c; c = c->superName.empty() ? nullptr : lookup(c->superName))
    if (c->classOps.count(selector)) return true;
  return false;
}

// Goes by the declared protocol names; whether the required operations exist is not checked.
bool ClassRegistry::conformsTo(const std::string& className, const std::string& protocol) {
  for (const ClassInfo* c = lookup(className); c; c = c->superName.empty() ? nullptr : lookup(c->superName))
    if (c->protocols.count(protocol)) return true;
  return false;
}

void ClassRegistry::setLoadingBundle(const std::string& bundlePath) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.mutex);
  s.loading = bundlePath;
}

void ClassRegistry::setMainBundlePath(const std::string& bundlePath) {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.mutex);
  s.main = bundlePath;
  // Catches up classes registered before the main path was known; a path already recorded is kept.
  for (auto& [n, c] : s.classes)
    if (c->bundlePath.empty()) c->bundlePath = bundlePath;
}

std::string ClassRegistry::mainBundlePath() {
  State& s = state();
  std::lock_guard<std::recursive_mutex> g(s.mutex);
  return s.main;
}

// ---- Object ----
Object::~Object() = default;

std::string Object::className() const { return "Object"; }

std::string Object::description() const { return "<" + className() + ": " + pointerText(this) + ">"; }

bool Object::respondsTo(std::string_view selector) const {
  return ClassRegistry::instancesRespond(className(), std::string(selector));
}

}  // namespace zk::ns

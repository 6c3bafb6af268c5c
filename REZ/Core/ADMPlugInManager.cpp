/*
 * Finds plug-in bundles whose info dictionary meets given criteria, loads them, and answers which
 * class implements a protocol. A search lists a folder, opens each entry as a bundle, tests it
 * with containsObjectsFromDictionary() and loads the first that fits. The default folder derives
 * from the core bundle path, which is worked out on first use and kept. One process-wide state
 * holds the recursive lock, the found classes and the shared manager. Searches ask for the path
 * while holding that lock, so the order is state lock first, path lock second.
 */
#include "ADMPlugInManager.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <map>

#include "ADMFoundationExtensions.h"
#include "zknsbundle.h"
#include "zkpath.h"

const std::string kDMServiceConnectionType = "DMServiceConnectionType";
const std::string kDMPlugInClasses = "DMPlugInClasses";
const std::string kDMPlugInProtocol2ImplementorMap = "DMPlugInProtocol2ImplementorMap";
const std::string kDMPlugInProtocolName = "DMPlugInProtocolName";
const std::string kDMParameterPollingIntervalKey = "DMParameterPollingInterval";
const std::string kDMParameterOperationTimeoutKey = "DMParameterOperationTimeout";

namespace {
std::mutex g_bundlePathLock;
std::string g_bundlePath;
// Counts opens, not distinct bundles: one bundle opened by two searches adds two. Atomic, so
// bundlesOpened() can read it without the lock.
std::atomic<size_t> g_opened{0};

std::string libraryFolder() {
  Dl_info info{};
  // Asks the loader which image contains DMCoreBundlePath and cuts off the file name:
  // "/opt/x/libcore.so" gives "/opt/x". A name without a slash gives ".".
  if (dladdr(reinterpret_cast<void*>(&DMCoreBundlePath), &info) && info.dli_fname) {
    std::string p = info.dli_fname;
    size_t s = p.rfind('/');
    if (s != std::string::npos) return p.substr(0, s);
  }
  return ".";
}

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  // realpath() fails for a path that doesn't exist, so an empty result means "not resolved" and
  // callers must test for it.
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

struct PlugInState {
  std::recursive_mutex lock;
  std::map<std::string, const zk::ns::ClassInfo*> implementors;
  // The shared manager: not owned by the slot; sharedManager() keeps the
  // one it made in `keep`.
  WeakRef<ADMPlugInManager> shared;
  // Used only for comparison. By the time the destructor runs, the weak reference has expired and
  // can't tell which object it named; this address still can.
  const ADMPlugInManager* sharedObject = nullptr;
  Ref<ADMPlugInManager> keep;
};
PlugInState& state() {
  // Never deleted, so the lock and the slot remain usable by code that runs during static
  // destruction.
  static PlugInState* s = new PlugInState;
  return *s;
}
}  // namespace

std::string DMCoreBundlePath() {
  std::lock_guard<std::mutex> g(g_bundlePathLock);
  if (g_bundlePath.empty()) {
#ifdef ZK_TEST_BUILD
    if (const char* e = getenv("ZK_CORE_BUNDLE"); e && *e) g_bundlePath = e;
#endif
    if (g_bundlePath.empty()) g_bundlePath = libraryFolder();
    zk::ns::ClassRegistry::setMainBundlePath(g_bundlePath);
  }
  return g_bundlePath;
}

std::string DMCoreResourcesPath() { return DMCoreBundlePath() + "/Resources"; }
std::string DMCorePlugInsPath() { return DMCoreResourcesPath() + "/PlugIns"; }

// Call this before the first lookup: classes already found stay in the implementor map when the
// path changes.
void DMSetCoreBundlePath(const std::string& path) {
  std::lock_guard<std::mutex> g(g_bundlePathLock);
  g_bundlePath = path;
  zk::ns::ClassRegistry::setMainBundlePath(path);
}

// ---- matching ----
namespace {
bool listHolds(const Value& list, const Value& v) {
  for (auto& e : list.arr()->items)
    if (e == v) return true;
  return false;
}
}  // namespace

// True when the receiver meets every criterion. Against {a: [1, 2, 3]}, both {a: 3} and {a: [1,
// 2]} match, while {a: [1, 4]} fails on 4 and {b: 1} fails on the missing key. Criteria that are
// not a dictionary, or are empty, match everything.
bool containsObjectsFromDictionary(const Value& receiver, const Value& criteria) {
  if (!criteria.isDict()) return true;
  if (!receiver.isDict()) return criteria.count() == 0;
  for (auto& [key, want] : criteria.dic()->entries()) {
    Value have = receiver.get(key);
    if (have.isNone()) return false;
    if (have.isArray()) {
      if (want.isArray()) {
        for (auto& w : want.arr()->items)
          if (!listHolds(have, w)) return false;
      } else if (!listHolds(have, want)) {
        return false;
      }
    } else if (have.isDict()) {
      if (want.isDict()) {
        if (!containsObjectsFromDictionary(have, want)) return false;
      } else {
        // A plain value wanted where the receiver has a dictionary is looked up one level down
        // under the same key. {P: "x"} matches {P: {P: "x"}} but not {P: {Q: "x"}}.
        Value one = Value::dict();
        one.set(key, want);
        if (!containsObjectsFromDictionary(have, one)) return false;
      }
    } else if (have != want) {
      return false;
    }
  }
  return true;
}

// ---- runtime queries ----
int DMObjCClassRespondsToSelector(const zk::ns::ClassInfo* cls, const std::string& selector) {
  if (!cls) return 0;
  if (DMGetLocalSysVersion() >= 0x1050) return zk::ns::ClassRegistry::instancesRespond(cls->name, selector) ? 1 : 0;
  return zk::ns::ClassRegistry::classResponds(cls->name, selector) ? 1 : 0;
}

int DMObjCProtocolHasSelector(const zk::ns::ProtocolInfo* p, const std::string& selector) {
  if (!p) return 0;
  if (DMGetLocalSysVersion() >= 0x1050) return p->requiredInstanceOps.count(selector) ? 1 : 0;
  return p->instanceOps.count(selector) ? 1 : 0;
}

std::string DMGetObjCProtocolName(const zk::ns::ProtocolInfo* p) { return p ? p->name : std::string(); }

// ---- manager ----
Ref<ADMPlugInManager> ADMPlugInManager::init() {
  PlugInState& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // The slot does not own the manager, so a new one is made only after the last reference to the
  // previous one is gone.
  if (Ref<ADMPlugInManager> existing = s.shared.lock()) return existing;
  auto made = std::make_shared<ADMPlugInManager>();
  s.shared = made;
  s.sharedObject = made.get();
  return made;
}

Ref<ADMPlugInManager> ADMPlugInManager::sharedManager() {
  PlugInState& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // init() takes the same lock again, which works because it is recursive. Once stored in keep,
  // the manager no longer depends on callers' references.
  if (!s.keep) s.keep = init();
  return s.keep;
}

ADMPlugInManager::~ADMPlugInManager() {
  PlugInState& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // Only while the slot still names this object: a new shared manager may
  // already stand there.
  if (s.sharedObject == this) {
    s.shared.reset();
    s.sharedObject = nullptr;
  }
}

size_t ADMPlugInManager::bundlesOpened() { return g_opened.load(); }

const zk::ns::ClassInfo* ADMPlugInManager::implementorForProtocol(const zk::ns::ProtocolInfo* protocol,
                                                                  const Value& criteria) {
  return implementorForProtocol(DMGetObjCProtocolName(protocol), criteria);
}

const zk::ns::ClassInfo* ADMPlugInManager::implementorForProtocol(const std::string& name, const Value& criteria) {
  PlugInState& s = state();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // The canonical description is the key: a hash of it could let two
  // criteria collide and answer another request's class.
  std::string key = zk::ns::format("%@_%@", name, criteria.description());
  // Only found classes are stored. A failed search leaves no entry, so the next call scans the
  // folder again and can pick up a plug-in added since.
  if (auto it = s.implementors.find(key); it != s.implementors.end()) return it->second;
  std::string folder = DMCorePlugInsPath();
  if (!zk::ns::fs::isFolder(folder)) return nullptr;
  for (const std::string& entry : zk::ns::fs::list(folder)) {
    auto bundle = zk::ns::NSBundle::open(folder + "/" + entry);
    if (!bundle) continue;
    ++g_opened;
    Value info = bundle->infoDictionary();
    if (!containsObjectsFromDictionary(info, criteria)) continue;
    Value cls = info.get(kDMPlugInProtocol2ImplementorMap).get(name);
    if (!cls.isString()) continue;
    // Load before the lookup, so that classes the bundle brings are registered. The lookup
    // decides, not the result of load(): if the class is still unknown, the search moves on to the
    // next bundle.
    bundle->load();
    if (const zk::ns::ClassInfo* c = zk::ns::ClassRegistry::lookup(cls.str())) {
      s.implementors[key] = c;
      return c;
    }
  }
  return nullptr;
}

// The callers hold the state lock. The first match in listing order ends the search, so later
// bundles that also match stay unloaded.
bool ADMPlugInManager::loadFrom(const std::string& folder, const Value& criteria) {
  if (!zk::ns::fs::isFolder(folder)) return false;
  for (const std::string& entry : zk::ns::fs::list(folder)) {
    auto bundle = zk::ns::NSBundle::open(folder + "/" + entry);
    if (!bundle) continue;
    ++g_opened;
    if (!containsObjectsFromDictionary(bundle->infoDictionary(), criteria)) continue;
    bundle->load();  // true once a bundle matched, loaded or not
    return true;
  }
  return false;
}

bool ADMPlugInManager::loadPlugInMatching(const Value& criteria) {
  std::lock_guard<std::recursive_mutex> g(state().lock);
  return loadFrom(DMCorePlugInsPath(), criteria);
}

bool ADMPlugInManager::loadPlugInForClass(const std::string& className, const Value& criteria) {
  std::lock_guard<std::recursive_mutex> g(state().lock);
  const zk::ns::ClassInfo* c = zk::ns::ClassRegistry::lookup(className);
  // An unknown class, or one without a bundle path, counts as belonging to Core.
  std::string bundle = c && !c->bundlePath.empty() ? c->bundlePath : DMCoreBundlePath();
  if (bundle == DMCoreBundlePath()) return loadFrom(DMCorePlugInsPath(), criteria);
  auto b = zk::ns::NSBundle::open(bundle);
  // This route goes through the folder check, so a plug-in folder that resolves outside Core's
  // gives false.
  return loadPlugInFromBaseDir(b ? b->plugInsPath() : bundle + "/Contents/Resources/PlugIns", criteria);
}

bool ADMPlugInManager::loadPlugInFromBaseDir(const std::string& folder, const Value& criteria) {
  std::lock_guard<std::recursive_mutex> g(state().lock);
  // Code is loaded only from Core's own plug-in folder and folders inside it.
  std::string base = realPath(DMCorePlugInsPath());
  std::string asked = realPath(folder);
  // Both paths are resolved first, so links and ".." are compared by their real targets. The added
  // slash keeps siblings out: with base "/a/PlugIns", "/a/PlugIns/x" passes and "/a/PlugInsOld"
  // does not. A folder that doesn't exist resolves to empty and is refused.
  if (base.empty() || asked.empty() || (asked != base && asked.rfind(base + "/", 0) != 0)) return false;
  return loadFrom(folder, criteria);
}

/*
 * Keeps the process-wide list of scanner models and answers queries on it by name, product id,
 * product line and connection. The list is read from a property list on first use, unless
 * setModels has supplied one. Queries work on a copy of the list taken under the lock, so the lock
 * is free again when they ask each bundle whether it is connected. No list at all is reported as
 * nullopt, which many callers can tell from an empty one.
 */
#include "ZKQuillonBundle.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>

namespace zk::scancontrol {
namespace {

struct State {
  std::mutex lock;
  bool loaded = false;
  BundleList bundles;
  std::function<bool(uint16_t)> presence;
  bool answerUri = true;
  bool answerCapabilities = true;
};

State& state() {
  static State* s = new State;  // never destroyed: background threads may ask at exit
  return *s;
}

BundleList makeBundles(const std::optional<std::vector<ModelDescription>>& models) {
  if (!models) return std::nullopt;
  std::vector<BundleRef> out;
  for (const auto& m : *models) out.push_back(std::make_shared<ZKQuillonBundle>(m));
  return out;
}

BundleList currentList() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.loaded) {
    // Read with the lock held, so threads that come together load the file once. The lock is not
    // recursive: nothing called from here may take it. A failed read counts as loaded too and is
    // not tried again until resetForTesting.
    s.bundles = makeBundles(ZKQuillonBundle::readModelList(ZKQuillonBundle::defaultModelListPath()));
    s.loaded = true;
  }
  // The copy shares its bundles with the stored list, so a true hardware name set on one shows up
  // in later lookups.
  return s.bundles;
}

// Keeps the bundles of type 0, one for each model number. Types and numbers 0/"A1", 0/"A1", 1/"B2"
// leave just the first. An empty input gives nullopt, but an input with no type 0 gives an empty
// list.
BundleList productLine(const BundleList& all) {
  if (!all || all->empty()) return std::nullopt;
  std::vector<BundleRef> out;
  std::set<std::string> numbers;
  for (const auto& b : *all) {
    if (b->quillonType() != 0) continue;
    if (!numbers.insert(b->modelNumber()).second) continue;  // the first of each number wins
    out.push_back(b);
  }
  return out;
}

std::optional<std::vector<std::string>> namesOf(const BundleList& list) {
  // Here an empty list becomes nullopt as well, so callers get either names or nothing.
  if (!list || list->empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& b : *list) names.push_back(b->modelName());
  return names;
}

std::string stringOf(const plist::Dict& d, const char* key) {
  const plist::Value* v = d.find(key);
  return v && v->asString() ? *v->asString() : std::string();
}

}  // namespace

BundleList ZKQuillonBundle::allQuillonBundles() { return currentList(); }

BundleList ZKQuillonBundle::allConnectedQuillonBundles() {
  // Without a list the answer is nullopt; with a list but no device present it is an empty list.
  BundleList all = currentList();
  if (!all) return std::nullopt;
  std::vector<BundleRef> out;
  for (const auto& b : *all) {
    if (b->connected()) out.push_back(b);
  }
  return out;
}

BundleRef ZKQuillonBundle::quillonBundleForModelName(const std::string& name) {
  BundleList all = currentList();
  if (!all) return nullptr;
  for (const auto& b : *all) {
    if (b->modelName() == name) return b;
  }
  return nullptr;
}

BundleRef ZKQuillonBundle::quillonBundleForPID(uint16_t productId) {
  BundleList all = currentList();
  if (!all) return nullptr;
  for (const auto& b : *all) {
    // The first bundle in list order wins when several share an id.
    if (b->deviceID() == productId) return b;
  }
  return nullptr;
}

BundleList ZKQuillonBundle::allZintarBundles() { return productLine(allQuillonBundles()); }
// Connection is tested before duplicates are dropped. If two bundles share a number and only the
// second is connected, the second is kept; the other order would lose it.
BundleList ZKQuillonBundle::allConnectedZintarBundles() { return productLine(allConnectedQuillonBundles()); }
std::optional<std::vector<std::string>> ZKQuillonBundle::allZintarModelNames() { return namesOf(allZintarBundles()); }
std::optional<std::vector<std::string>> ZKQuillonBundle::allConnectedZintarModelNames() {
  return namesOf(allConnectedZintarBundles());
}

bool ZKQuillonBundle::connected() const {
  std::function<bool(uint16_t)> test;
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Copied out so that the test runs without the lock and may call back into this class. With no
    // test installed, nothing counts as connected.
    test = s.presence;
  }
  return test && test(d_.deviceID);
}

std::optional<std::string> ZKQuillonBundle::uriWithServiceInfo(const devicemodel::ADMServiceInfo& info) const {
  {
    std::lock_guard<std::mutex> g(state().lock);
    if (!state().answerUri) return std::nullopt;
  }
  char text[64];
  std::snprintf(text, sizeof text, "zkusb://%04x/%s", d_.deviceID, info.serviceName.c_str());
  return std::string(text);
}

plist::Value ZKQuillonBundle::deviceCapabilitiesForServiceInfo(const devicemodel::ADMServiceInfo&) const {
  {
    std::lock_guard<std::mutex> g(state().lock);
    if (!state().answerCapabilities) return {};
  }
  plist::Value caps = plist::Value::dict();
  caps.asDict()->set("Model Name", plist::Value(d_.modelName));
  return caps;
}

void ZKQuillonBundle::setServiceAnswers(bool uri, bool capabilities) {
  std::lock_guard<std::mutex> g(state().lock);
  state().answerUri = uri;
  state().answerCapabilities = capabilities;
}

void ZKQuillonBundle::setTrueHardwareModelName(const std::string& name) {
  // The name belongs to this bundle, but it is guarded by the lock shared by all of them.
  std::lock_guard<std::mutex> g(state().lock);
  trueName_ = name;
}

std::string ZKQuillonBundle::trueHardwareModelName() const {
  std::lock_guard<std::mutex> g(state().lock);
  return trueName_;
}

void ZKQuillonBundle::setModels(std::optional<std::vector<ModelDescription>> models) {
  // Built before the lock is taken, to keep the locked part short.
  BundleList list = makeBundles(models);
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.bundles = std::move(list);
  // Stops currentList from reading the file, even when the models given are nullopt.
  s.loaded = true;
}

std::optional<std::vector<ModelDescription>> ZKQuillonBundle::readModelList(const std::string& path) {
  plist::ParseResult r = plist::parseFile(path);
  // An unreadable file or a top level that is not an array gives nullopt; an empty array gives an
  // empty list.
  if (!r.ok()) return std::nullopt;
  plist::ArrayRef items = r.value.asArray();
  if (!items) return std::nullopt;
  std::vector<ModelDescription> out;
  for (const plist::Value& item : *items) {
    plist::DictRef d = item.asDict();
    // Entries that are not dictionaries are skipped. Within an entry, a missing or mistyped text
    // becomes "", and the other fields keep the defaults of ModelDescription.
    if (!d) continue;
    ModelDescription m;
    m.modelName = stringOf(*d, "Model Name");
    m.modelNumber = stringOf(*d, "Model Number");
    if (const plist::Value* t = d->find("Quillon Type"); t && t->asInteger()) m.quillonType = int(*t->asInteger());
    if (const plist::Value* id = d->find("Device ID"); id && id->asInteger()) m.deviceID = uint16_t(*id->asInteger());
    if (const plist::Value* bs = d->find("Buttons"); bs && bs->asArray()) {
      std::vector<std::string> names;
      for (const plist::Value& b : *bs->asArray()) {
        if (b.asString()) names.push_back(*b.asString());
      }
      // Assigned whenever the array is there, even with no usable names in it.
      m.buttons = names;
    }
    if (const plist::Value* item2 = d->find("USB Device Item"); item2 && item2->asDict()) m.usbDeviceItem = *item2;
    out.push_back(std::move(m));
  }
  return out;
}

// The stand-in framework's resource list sits in its own bundle beside the
// bundle whose code holds this class (<Frameworks>/<Bundle>/Contents/Linux/<code>),
// in the build tree as installed; else the build names the source's list.
std::string ZKQuillonBundle::defaultModelListPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ZKQuillonBundle::defaultModelListPath), &info) && info.dli_fname) {
    std::string folder = info.dli_fname;
    // Four cuts take /F/B.bundle/Contents/Linux/code to /F, the folder that holds the bundles. The
    // loop ends early when no slash is left.
    for (int up = 0; up < 4 && folder.rfind('/') != std::string::npos; ++up) folder.erase(folder.rfind('/'));
    const std::string list = folder + "/ZKScanControl.bundle/Contents/Resources/Models.plist";
    // The path is only a guess from the layout, so it is used only if the file can be read;
    // otherwise the build's own setting, or an empty path, is returned.
    if (::access(list.c_str(), R_OK) == 0) return list;
  }
#ifdef ZK_SCANCONTROL_MODELS
  return ZK_SCANCONTROL_MODELS;
#else
  return {};
#endif
}

void ZKQuillonBundle::setPresenceTest(std::function<bool(uint16_t)> test) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.presence = std::move(test);
}

void ZKQuillonBundle::resetForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // The next query reads the model file again. Bundles that callers still hold stay valid through
  // their shared references, but they are no longer the ones that lookups return.
  s.loaded = false;
  s.bundles.reset();
  s.presence = nullptr;
  s.answerUri = s.answerCapabilities = true;
}

}  // namespace zk::scancontrol

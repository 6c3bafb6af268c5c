/*
 * Keeps one property list with a section per scanner model (buttons, menu items, switches, date of
 * the last settings change) and writes the whole file back after a change. Reads go through root,
 * which returns the copy in memory unless the file on disk has become newer, and creates the file
 * from a template when it is missing. ScannerEntry objects are views into that tree, so a change
 * made through one is saved by the manager. Change dates are compared with those held by
 * ModDateTracker to tell whether a model's settings still need acknowledging.
 */
#include "ScannerPrefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "BrevixBundle.h"
#include "BrevixLog.h"
#include "ZKQuillonBundle.h"
#include "zkclock.h"
#include "zkpath.h"

namespace brevix {
namespace {

namespace plist = zk::plist;
using zk::scancontrol::ZKQuillonBundle;
using zk::workflows::ZKWorkflowManager;

constexpr int kWorkflowType = 1;
constexpr int kWorkflowDomain = 2;

std::optional<double> modificationDate(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> readBytes(const std::string& path, size_t limit = 16u << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buf[65536];
  // The last, short read sets the fail state but still delivers bytes, hence the test of gcount. A
  // file of 70000 bytes gives 65536, then 4464 with the stream failed, then 0, which ends the
  // loop. A file above the limit gives none, not a truncated text.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, size_t(in.gcount()));
    if (bytes.size() > limit) return std::nullopt;
  }
  return bytes;
}

// The template is copied as bytes (so its form becomes the file's form),
// through a temporary beside the target and a link, so a file that appeared
// meanwhile is never overwritten.
void copyTemplate(const std::string& from, const std::string& to) {
  const auto bytes = readBytes(from);
  if (!bytes) return;
  const std::string folder = std::filesystem::path(to).parent_path();
  std::error_code ec;
  // Only a folder created here gets mode 0700; an existing one keeps its own.
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);
  }
  // The temporary must lie in the target's folder because a hard link cannot cross file systems.
  std::string tmpl = folder + "/.prefs-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0644) == 0;
  size_t done = 0;
  while (ok && done < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  // Flushed before the link, so the target's name is not given to a file whose bytes have yet to
  // reach the disk.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (ok) (void)::link(tmpl.c_str(), to.c_str());  // fails harmlessly when the file exists by now
  ::unlink(tmpl.c_str());
}

// Null when either level is missing or is not a dict, so lookups can be chained without checks.
DictRef dictAt(const Value& v, const std::string& key) {
  DictRef d = v.asDict();
  return d ? d->get(key).asDict() : nullptr;
}

bool boolOr(const Value& v, bool fallback) {
  if (const bool* b = v.asBoolean()) return *b;
  return fallback;
}

std::optional<double> dateOf(const Value& v) {
  if (const plist::Date* d = v.asDate()) return d->seconds;
  return std::nullopt;
}

Value fromDict(const DictRef& d, const std::string& key) { return d ? d->get(key) : Value(); }

}  // namespace

// ---- workflow additions -----------------------------------------------------

std::optional<std::string> workflowBundlePath(const zk::workflows::ZKWorkflow& w) {
  if (w.path.empty()) return std::nullopt;
  return w.path;
}

static Value workflowInfo(const zk::workflows::ZKWorkflow& w, const char* key) {
  auto path = workflowBundlePath(w);
  if (!path) return {};
  plist::ParseResult r = plist::parseFile(*path + "/Contents/Info.plist", plist::Limits{1u << 20, 16});
  if (!r.ok() || !r.value.asDict()) return {};
  return r.value.asDict()->get(key);
}

std::string workflowBundleName(const zk::workflows::ZKWorkflow& w) {
  Value name = workflowInfo(w, "CFBundleName");
  return name.asString() ? *name.asString() : w.displayName;
}

// A workflow without a path is identified by its display name, but one whose bundle lacks an
// identifier gives none.
std::optional<std::string> workflowBundleID(const zk::workflows::ZKWorkflow& w) {
  if (!workflowBundlePath(w)) return w.displayName;
  Value id = workflowInfo(w, "CFBundleIdentifier");
  if (id.asString()) return *id.asString();
  return std::nullopt;
}

std::string localizedStringForKey(const std::string& key) { return localizedString(key); }

// ---- tracker ----------------------------------------------------------------

ModDateTracker& ModDateTracker::shared() {
  static ModDateTracker* t = new ModDateTracker;  // never destroyed
  return *t;
}

void ModDateTracker::setLastModDate(double date, const std::string& model) { dates_[model] = date; }

std::optional<double> ModDateTracker::lastModDateForKey(const std::string& model) const {
  auto it = dates_.find(model);
  if (it == dates_.end()) return std::nullopt;
  return it->second;
}

// ---- scanner entry ----------------------------------------------------------

Value ScannerEntry::scannerObjectForKey(const std::string& key) const { return d_->get(key); }

void ScannerEntry::setScannerObject(const Value& value, const std::string& key) {
  d_->set(key, value);
  ScannerPrefsManager::shared().saveDictionary();
}

Value ScannerEntry::menuItems() const { return d_->get("Menu Items"); }
Value ScannerEntry::enabledMenuItemsList() const { return d_->get("Enabled Menu Items"); }
Value ScannerEntry::scannerButtons() const { return d_->get("Buttons"); }

// The index counts the workflows in workflowKeys, not the items stored in this entry; the key
// found there then selects the item.
Value ScannerEntry::menuItem(long index, const std::string& key) const {
  if (index < 0) return {};
  const std::vector<std::string> keys = ScannerPrefsManager::shared().workflowKeys();
  if (size_t(index) >= keys.size()) return {};
  return menuItemForKey(keys[size_t(index)], key);
}

Value ScannerEntry::menuItemForKey(const std::string& workflowID, const std::string& key) const {
  return fromDict(dictAt(menuItems(), workflowID), key);
}

// Here the index counts the "Enabled Menu Items" list, so the same number can mean another item
// than it does in menuItem.
WorkflowRef ScannerEntry::workflowForEnabledMenuItem(long index) const {
  plist::ArrayRef list = enabledMenuItemsList().asArray();
  if (!list || index < 0 || size_t(index) >= list->size()) return nullptr;
  const std::string* id = (*list)[size_t(index)].asString();
  return id ? ZKWorkflowManager::workflowWithID(*id) : nullptr;
}

// Ids without an LCD name are left out, so the result can be shorter than the enabled list and its
// positions need not match.
std::vector<std::string> ScannerEntry::localizedLCDMenuStrings() const {
  std::vector<std::string> out;
  plist::ArrayRef list = enabledMenuItemsList().asArray();
  if (!list) return out;
  for (const Value& id : *list) {
    if (!id.asString()) continue;
    Value name = menuItemForKey(*id.asString(), "LCD Menu Name");
    if (name.asString()) out.push_back(localizedString(*name.asString()));
  }
  return out;
}

// An entry that lacks the setting, or holds something other than a boolean, counts as on; the
// energy setting below follows the same rule.
bool ScannerEntry::buttonsEnabled() const { return boolOr(d_->get("Buttons Enabled"), true); }
void ScannerEntry::setButtonsEnabled(bool on) { setScannerObject(Value::boolean(on), "Buttons Enabled"); }
bool ScannerEntry::scannerEnergySaveOn() const { return boolOr(d_->get("Energy Save"), true); }
void ScannerEntry::setScannerEnergySaveOn(bool on) { setScannerObject(Value::boolean(on), "Energy Save"); }

Value ScannerEntry::button(long index, const std::string& key) const {
  plist::ArrayRef buttons = scannerButtons().asArray();
  if (!buttons || index < 0 || size_t(index) >= buttons->size()) return {};
  return fromDict((*buttons)[size_t(index)].asDict(), key);
}

WorkflowRef ScannerEntry::buttonWorkflowAtIndex(long index) const {
  Value id = button(index, "Workflow ID");
  return id.asString() ? ZKWorkflowManager::workflowWithName(*id.asString()) : nullptr;
}

bool ScannerEntry::scannerSettingsChanged() const {
  Value name = d_->get("Scanner Name");
  auto changed = dateOf(d_->get("Settings Changed Date"));
  if (!name.asString() || !changed) return false;
  auto acknowledged = ModDateTracker::shared().lastModDateForKey(*name.asString());
  // With a change date of 1000, an acknowledged 1000 gives false and an acknowledged 990 gives
  // true; a model never acknowledged gives true.
  return !acknowledged || *acknowledged < *changed;
}

void ScannerEntry::clearScannerSettingsChanged() {
  Value name = d_->get("Scanner Name");
  if (!name.asString()) return;
  auto changed = dateOf(d_->get("Settings Changed Date"));
  // Acknowledges exactly the stored change date, not the present, so that a change stamped later
  // still shows. Without such a date the current time is used.
  ModDateTracker::shared().setLastModDate(changed ? *changed : ScannerPrefsManager::shared().storableNow(),
                                          *name.asString());
}

// ---- manager ----------------------------------------------------------------

namespace {
// Recursive: creating the manager selects models, whose entries save
// through shared() on the same thread.
std::recursive_mutex& creationLock() {
  static std::recursive_mutex* m = new std::recursive_mutex;
  return *m;
}
ScannerPrefsManager*& instance() {
  static ScannerPrefsManager* p = nullptr;
  return p;
}
}  // namespace

// The instance is published before create runs: create reaches ScannerEntry::setScannerObject,
// which calls shared again on this thread and must find the half-built manager instead of starting
// another. The lock is held throughout, so other threads wait until creation has finished.
ScannerPrefsManager& ScannerPrefsManager::shared() {
  std::lock_guard<std::recursive_mutex> g(creationLock());
  if (!instance()) {
    instance() = new ScannerPrefsManager;  // never destroyed
    instance()->create();
  }
  return *instance();
}

void ScannerPrefsManager::resetForTesting() {
  std::lock_guard<std::recursive_mutex> g(creationLock());
  // References handed out by shared may still be in use, so an old manager is set aside rather
  // than deleted.
  static auto* retired = new std::vector<ScannerPrefsManager*>;  // kept reachable, never destroyed
  if (instance()) retired->push_back(instance());
  instance() = nullptr;
  ModDateTracker::shared().clear();
}

// Gives the known models their entries by selecting each in turn, then restores the selection. The
// remembered name has to be read before the loop because every selection overwrites it: with
// models A, B, C and B remembered, the loop ends on C and the last line selects B again. Without a
// remembered name the first model is chosen.
void ScannerPrefsManager::create() {
  auto names = ZKQuillonBundle::allZintarModelNames();
  const std::optional<std::string> remembered = currentScanner();
  if (!names) return;
  for (const std::string& name : *names) setCurrentScanner(name);
  setCurrentScanner(remembered ? remembered : std::optional<std::string>((*names)[0]));
}

std::string ScannerPrefsManager::prefsPath() const {
  Value name = infoValue("Prefs File Name");
  const std::string* file = name.asString();
  // A name with a slash could lead out of the preferences folder, so it is refused like a missing
  // one; the empty result tells callers that there is no path.
  if (!file || file->empty() || file->find('/') != std::string::npos) return {};
  return zk::zkpath("~/Library/Preferences") + "/" + *file;
}

bool ScannerPrefsManager::shouldReloadPrefs() {
  if (!lastModDate_) return true;
  auto onDisk = modificationDate(prefsPath());
  // A tolerance of one second: with a recorded date of 100.0, a file dated 100.8 is still taken as
  // known and one dated 101.5 is read again. A file that cannot be examined does not force a
  // reload.
  return onDisk && *onDisk > *lastModDate_ + 1.0;
}

Value ScannerPrefsManager::root() {
  if (!dictionary_.isNone() && !shouldReloadPrefs()) return dictionary_;
  const std::string path = prefsPath();
  if (path.empty()) return {};
  if (!fileExists(path)) {
    const std::string tmpl = resourcePath("PrefsTemplate.plist");
    if (fileExists(tmpl) && !fileExists(path)) copyTemplate(tmpl, path);
    if (!fileExists(path)) return {};
  }
  lastModDate_ = modificationDate(path);
  auto bytes = readBytes(path);
  if (!bytes) return {};
  plist::ParseResult r = plist::parse(*bytes);
  // A root that is not a dict is as unusable as one that does not parse.
  if (!r.ok() || !r.value.asDict()) return {};
  dictionary_ = r.value;
  // Remembered so that a save keeps the file's form and storableNow matches its precision.
  format_ = r.format;
  return dictionary_;
}

void ScannerPrefsManager::reloadDictionary() {
  dictionary_ = Value();
  root();
}

void ScannerPrefsManager::saveDictionary() {
  Value r = root();
  if (r.isNone()) {
    systemLog("unable to get dictionary for save");
    return;
  }
  std::string error;
  // A trial run whose text is thrown away: a tree that cannot be expressed in the format is
  // reported here, before the file is touched.
  if (!plist::serialise(r, format_, &error)) {
    systemLog(error);
    return;
  }
  const std::string path = prefsPath();
  if (path.empty()) {
    systemLog("no prefs path");
    return;
  }
  if (!plist::replaceFile(path, r, format_, &error)) {
    systemLog("unable to write to:" + path);
    return;
  }
  // Our own write has just changed the file's date; recording it keeps shouldReloadPrefs from
  // taking the save for someone else's.
  lastModDate_ = modificationDate(path);
}

// XML property lists store whole seconds, so the fraction is cut at once: 1000.7 becomes 1000, and
// the date in memory equals the one read back later.
double ScannerPrefsManager::storableNow() const {
  const double now = zk::clock::wallSeconds();
  return format_ == plist::Format::XML ? std::floor(now) : now;
}

void ScannerPrefsManager::setTopLevel(const std::string& key, const Value& value) {
  Value r = root();
  if (r.isNone()) return;
  r.asDict()->set(key, value);
  saveDictionary();
}

std::optional<std::string> ScannerPrefsManager::currentScanner() {
  Value name = fromDict(root().asDict(), "Current Scanner Name");
  if (name.asString()) return *name.asString();
  return std::nullopt;
}

std::optional<ScannerEntry> ScannerPrefsManager::scannerDictionaryForModelName(const std::string& modelName) {
  DictRef entry = dictAt(fromDict(root().asDict(), "Scanners"), modelName);
  if (!entry) return std::nullopt;
  return ScannerEntry(entry);
}

std::optional<ScannerEntry> ScannerPrefsManager::currentScannerDictionary() {
  auto name = currentScanner();
  return name ? scannerDictionaryForModelName(*name) : std::nullopt;
}

Value ScannerPrefsManager::scannerObjectForKey(const std::string& key) {
  auto e = currentScannerDictionary();
  return e ? e->scannerObjectForKey(key) : Value();
}

void ScannerPrefsManager::setScannerObject(const Value& value, const std::string& key) {
  if (auto e = currentScannerDictionary()) e->setScannerObject(value, key);
}

// Saves as well, so callers change the tree first and let this one call write the change and its
// date together.
void ScannerPrefsManager::markSettingsChanged(ScannerEntry& entry) {
  entry.dict()->set("Settings Changed Date", Value::date(storableNow()));
  saveDictionary();
}

// Collects the ids of the switched-on items in the dict's own order. An item without an "Enabled"
// boolean counts as off here: true, false and missing for W1, W2 and W3 give a list holding W1
// alone.
void ScannerPrefsManager::rebuildEnabledMenuItems(ScannerEntry& entry) {
  Value list = Value::array();
  if (DictRef items = entry.menuItems().asDict()) {
    for (const auto& [id, item] : *items) {
      if (boolOr(fromDict(item.asDict(), "Enabled"), false)) list.asArray()->push_back(Value(id));
    }
  }
  entry.setScannerObject(list, "Enabled Menu Items");
  markSettingsChanged(entry);
}

Value ScannerPrefsManager::button(long index, const std::string& key) {
  auto e = currentScannerDictionary();
  return e ? e->button(index, key) : Value();
}

void ScannerPrefsManager::setButton(long index, const Value& value, const std::string& key) {
  auto e = currentScannerDictionary();
  if (!e) return;
  plist::ArrayRef buttons = e->scannerButtons().asArray();
  if (!buttons || index < 0 || size_t(index) >= buttons->size()) return;
  DictRef b = (*buttons)[size_t(index)].asDict();
  if (!b) return;
  b->set(key, value);
  markSettingsChanged(*e);
}

Value ScannerPrefsManager::menuItem(long index, const std::string& key) {
  auto e = currentScannerDictionary();
  return e ? e->menuItem(index, key) : Value();
}

// Changing "Enabled" here leaves the "Enabled Menu Items" list as it was until
// updateEnabledMenuItemsList rebuilds it.
void ScannerPrefsManager::setMenuItem(long index, const Value& value, const std::string& key) {
  auto e = currentScannerDictionary();
  if (!e || index < 0) return;
  const std::vector<std::string> keys = workflowKeys();
  if (size_t(index) >= keys.size()) return;
  if (DictRef item = dictAt(e->menuItems(), keys[size_t(index)])) item->set(key, value);
  markSettingsChanged(*e);
}

Value ScannerPrefsManager::menuItemForKey(const std::string& workflowID, const std::string& key) {
  auto e = currentScannerDictionary();
  return e ? e->menuItemForKey(workflowID, key) : Value();
}

Value ScannerPrefsManager::enabledMenuItemsList() {
  auto e = currentScannerDictionary();
  return e ? e->enabledMenuItemsList() : Value();
}

void ScannerPrefsManager::updateEnabledMenuItemsList() {
  if (auto e = currentScannerDictionary()) rebuildEnabledMenuItems(*e);
}

size_t ScannerPrefsManager::currentScannerMenuItemCount() {
  auto e = currentScannerDictionary();
  DictRef items = e ? e->menuItems().asDict() : nullptr;
  return items ? items->size() : 0;
}

// Each call lists the workflows anew and replaces the remembered keys, so the indexes used by
// menuItem and setMenuItem follow the latest listing.
std::vector<WorkflowRef> ScannerPrefsManager::workflows() {
  std::vector<WorkflowRef> list = ZKWorkflowManager::workflowsOfType(kWorkflowType, kWorkflowDomain);
  std::vector<std::string> keys;
  for (const auto& w : list) keys.push_back(w->workflowID);
  workflowKeys_ = std::move(keys);
  return list;
}

std::vector<std::string> ScannerPrefsManager::workflowKeys() {
  // Listed here if no listing has happened yet; after that the remembered keys are reused, which
  // keeps indexes steady between calls to workflows.
  if (!workflowKeys_) workflows();
  return *workflowKeys_;
}

WorkflowRef ScannerPrefsManager::workflowAtIndex(long index) {
  if (index < 0) return nullptr;
  std::vector<WorkflowRef> list = workflows();
  return size_t(index) < list.size() ? list[size_t(index)] : nullptr;
}

std::optional<std::string> ScannerPrefsManager::workflowDisplayNameAtIndex(long index) {
  WorkflowRef w = workflowAtIndex(index);
  if (!w) return std::nullopt;
  return w->displayName;
}

std::optional<std::string> ScannerPrefsManager::workflowIconAtIndex(long index) {
  WorkflowRef w = workflowAtIndex(index);
  if (!w || w->displayIcon.empty()) return std::nullopt;
  return w->displayIcon;
}

bool ScannerPrefsManager::scannerButtonsEnabled() {
  auto e = currentScannerDictionary();
  // True without an entry, unlike bundle_ext::frontPanelButtonsEnabled, which answers false.
  return e ? e->buttonsEnabled() : true;
}
void ScannerPrefsManager::setScannerButtonsEnabled(bool on) {
  if (auto e = currentScannerDictionary()) e->setButtonsEnabled(on);
}
bool ScannerPrefsManager::currentScannerEnergySaveOn() {
  auto e = currentScannerDictionary();
  return e ? e->scannerEnergySaveOn() : true;
}
void ScannerPrefsManager::setCurrentScannerEnergySaveOn(bool on) {
  if (auto e = currentScannerDictionary()) e->setScannerEnergySaveOn(on);
}

bool ScannerPrefsManager::scannerSettingsChanged() {
  auto name = currentScanner();
  if (!name) return false;
  auto e = scannerDictionaryForModelName(*name);
  auto changed = e ? dateOf(e->scannerObjectForKey("Settings Changed Date")) : std::nullopt;
  if (!changed) return false;
  auto acknowledged = ModDateTracker::shared().lastModDateForKey(*name);
  return !acknowledged || *acknowledged < *changed;
}

void ScannerPrefsManager::clearScannerSettingsChanged() {
  auto name = currentScanner();
  if (!name || dictionary_.isNone()) return;
  auto e = scannerDictionaryForModelName(*name);
  if (!e) return;
  double date;
  // Uses the first date available: the stored change date, else the file's date when last read or
  // saved, else the current time.
  if (auto changed = dateOf(e->scannerObjectForKey("Settings Changed Date"))) date = *changed;
  else if (lastModDate_) date = *lastModDate_;
  else date = storableNow();
  ModDateTracker::shared().setLastModDate(date, *name);
}

// Builds a model's entry from the bundled defaults and saves it. False, with nothing added, when
// no device bundle is found for the name; the entry gets no "Buttons" when the model has no list
// or the defaults cannot be read.
bool ScannerPrefsManager::buildEntry(const std::string& name, const DictRef& scanners) {
  auto bundle = ZKQuillonBundle::quillonBundleForModelName(name);
  if (!bundle) return false;
  DictRef entry = Value::dict().asDict();
  // Buttons: a separate copy per button, so that changing one never changes another.
  plist::ParseResult defaults = plist::parseFile(resourcePath("ButtonDefaults.plist"));
  if (bundle->buttons() && defaults.ok() && defaults.value.asDict()) {
    Value buttons = Value::array();
    for (const std::string& id : *bundle->buttons()) {
      Value b = defaults.value.asDict()->get(id);
      // Falls back from the button's own defaults to "default", then to a dict whose "key" is
      // "nothing", so that "Buttons" keeps one element per button and its indexes match the
      // bundle's positions.
      if (!b.asDict()) b = defaults.value.asDict()->get("default");
      if (b.asDict()) {
        b = b.deepCopy();
      } else {
        b = Value::dict();
        b.asDict()->set("key", Value("nothing"));
      }
      buttons.asArray()->push_back(b);
    }
    entry->set("Buttons", buttons);
  }
  plist::ParseResult menuDefaults = plist::parseFile(resourcePath("MenuDefaults.plist"));
  DictRef lcdNames = menuDefaults.ok() ? menuDefaults.value.asDict() : nullptr;
  Value items = Value::dict();
  for (const WorkflowRef& w : workflows()) {
    Value item = Value::dict();
    item.asDict()->set("Workflow ID", Value(w->workflowID));
    item.asDict()->set("Display Name", Value(w->displayName));
    item.asDict()->set("Enabled", Value::boolean(true));
    if (lcdNames) {
      Value lcd = lcdNames->get(workflowBundleName(*w));
      if (!lcd.isNone()) item.asDict()->set("LCD Menu Name", lcd.deepCopy());
    }
    items.asDict()->set(w->workflowID, item);
  }
  entry->set("Menu Items", items);
  entry->set("Scanner Name", Value(name));
  // The entry has to be in the tree before the rebuild below, because that call saves the tree and
  // would otherwise write it without the new entry.
  scanners->set(name, Value(entry));
  ScannerEntry e(entry);
  rebuildEnabledMenuItems(e);
  return true;
}

// Selecting a model that has no entry yet also builds one; an existing entry is left untouched, so
// its settings survive reselection. Without a name nothing happens.
void ScannerPrefsManager::setCurrentScanner(const std::optional<std::string>& modelName) {
  if (!modelName) return;
  const std::string name = *modelName;
  setTopLevel("Current Scanner Name", Value(name));
  Value r = root();
  if (r.isNone()) return;
  if (!dictAt(r, "Scanners")) setTopLevel("Scanners", Value::dict());
  // root is asked again because setTopLevel may have saved in between and the tree may have been
  // read anew.
  DictRef scanners = dictAt(root(), "Scanners");
  if (!scanners || scanners->contains(name)) return;
  buildEntry(name, scanners);
}

// Removes the entry and selects the same model again, since setCurrentScanner builds defaults only
// when no entry exists.
void ScannerPrefsManager::resetScannerSettings() {
  auto name = currentScanner();
  if (!name) return;
  if (!dictAt(root(), "Scanners")) setTopLevel("Scanners", Value::dict());
  DictRef scanners = dictAt(root(), "Scanners");
  if (scanners && scanners->remove(*name)) saveDictionary();
  setCurrentScanner(name);
}

}  // namespace brevix

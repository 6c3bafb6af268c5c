/*
 * Keeps the process's one selected scanner and answers for its model, buttons, menu items and
 * status. Selecting a device sends any pending distributed notice, clears the old state, fills in
 * the new and posts locally. Preference setters end in propertyChanged(), which posts locally at
 * once and, for a connected model, sets a deadline that the watcher thread turns into one
 * distributed post. A detached thread fetches the status and carries a generation number, so an
 * answer for an earlier selection is dropped. Selection, status and deadline have a mutex each,
 * and notices are posted with these released.
 */
#include "ConnectedScannerInfo.h"

#include <fstream>
#include <thread>

#include "BrevixBundle.h"
#include "BrevixLog.h"
#include "DistributedCenter.h"
#include "ScanSessionClient.h"
#include "zkclock.h"

namespace brevix {
namespace {

namespace plist = zk::plist;
using zk::scancontrol::CharCodeUtils;
using zk::scancontrol::ScanSessionClient;
using zk::workflows::ZKWorkflowManager;

constexpr uint64_t kSecond = 1'000'000;
constexpr uint64_t kDebounce = 5 * kSecond;
constexpr uint64_t kWatchPeriod = 1 * kSecond;
constexpr uint64_t kStatusRetry = 2 * kSecond;
constexpr uint64_t kReplacementWait = 1 * kSecond;

// The sender of the local notices. addLocal() filters on the same object, so its observers hear
// this instance's posts alone.
class Sender : public zk::ns::Object {
 public:
  std::string className() const override { return "ZKConnectedScannerInfo"; }
};

// The status as the local centre's value type.
zk::ns::Value toNs(const plist::Value& v) {
  switch (v.kind()) {
    case plist::Kind::String: return zk::ns::Value(*v.asString());
    case plist::Kind::Integer: return zk::ns::Value::integer(*v.asInteger());
    case plist::Kind::Real: return zk::ns::Value(*v.asReal());
    case plist::Kind::Boolean: return zk::ns::Value(*v.asBoolean());
    case plist::Kind::Data: return zk::ns::Value::data(*v.asData());
    case plist::Kind::Date: return zk::ns::Value::date({v.asDate()->seconds});
    case plist::Kind::Array: {
      zk::ns::Value a = zk::ns::Value::array();
      // Containers recurse, so nested arrays and dictionaries are converted to their full depth.
      for (const auto& e : *v.asArray()) a.push(toNs(e));
      return a;
    }
    case plist::Kind::Dict: {
      zk::ns::Value d = zk::ns::Value::dict();
      for (const auto& [k, e] : *v.asDict()) d.set(k, toNs(e));
      return d;
    }
    case plist::Kind::None: break;
  }
  return {};
}

// A value of another type counts as absent: an integer stored where text is expected reads as
// nullopt.
std::optional<std::string> stringOf(const Value& v) {
  if (const std::string* s = v.asString()) return *s;
  return std::nullopt;
}

// The first bytes of each image form we accept.
bool looksLikeImage(const std::string& path, const std::string& ext) {
  std::ifstream in(path, std::ios::binary);
  char head[8] = {};
  // A file that cannot be opened or holds fewer than 8 bytes fails here, and imageForName() goes
  // on to the next extension.
  if (!in.read(head, sizeof head)) return false;
  const std::string h(head, sizeof head);
  if (ext == "icns") return h.compare(0, 4, "icns") == 0;
  // The explicit length of 4 keeps the zero byte, at which a plain C string would end; the two
  // marks are little-endian and big-endian TIFF.
  if (ext == "tif" || ext == "tiff") return h.compare(0, 4, std::string("II*\0", 4)) == 0 || h.compare(0, 4, std::string("MM\0*", 4)) == 0;
  if (ext == "png") return h == std::string("\x89PNG\r\n\x1a\n", 8);
  if (ext == "gif") return h.compare(0, 4, "GIF8") == 0;
  return false;
}

}  // namespace

ConnectedScannerInfo& ConnectedScannerInfo::shared() {
  static std::recursive_mutex* creation = new std::recursive_mutex;
  static ConnectedScannerInfo* instance = nullptr;  // never destroyed: the watcher runs for the process
  std::lock_guard<std::recursive_mutex> g(*creation);
  if (!instance) instance = new ConnectedScannerInfo;
  return *instance;
}

ConnectedScannerInfo::ConnectedScannerInfo() : sender_(std::make_shared<Sender>()) {
  installPresenceTest();
  if (auto current = ScannerPrefsManager::shared().currentScanner()) selectDeviceWithModelName(*current);
  // Started last, once the stored selection has been restored.
  std::thread([this] { watch(); }).detach();
}

zk::scancontrol::BundleRef ConnectedScannerInfo::bundle() const {
  // The reference is copied under the lock, so a getter works on one bundle throughout its call
  // even if another thread selects a different one.
  std::lock_guard<std::mutex> g(selectionLock_);
  return deviceBundle_;
}

std::optional<std::string> ConnectedScannerInfo::pidText() const {
  std::lock_guard<std::mutex> g(selectionLock_);
  return devicePID_;
}

// ---- selection ----------------------------------------------------------------

void ConnectedScannerInfo::selectDeviceWithModelName(const std::string& name) {
  auto b = ZKQuillonBundle::quillonBundleForModelName(name);
  // An unknown name returns before clearSelection(), so the previous selection and its status stay
  // in force.
  if (!b) return;
  clearSelection();
  {
    // The three fields change under one lock and so describe the same device. Between
    // clearSelection() and this point a reader finds no selection.
    std::lock_guard<std::mutex> g(selectionLock_);
    deviceBundle_ = b;
    devicePID_ = bundle_ext::deviceIDAsFormattedHexString(*b);
    deviceName_ = b->modelName();
  }
  // Stores the bundle's own model name, not the argument; the constructor and
  // selectedDeviceModelName() restore the selection from it.
  ScannerPrefsManager::shared().setCurrentScanner(b->modelName());
  postLocal(kScannerSelectionChanged);
}

void ConnectedScannerInfo::selectDeviceWithPID(uint16_t productId) {
  auto b = ZKQuillonBundle::quillonBundleForPID(productId);
  // An unknown PID keeps the old selection. Unlike selection by name, a known one leaves the
  // stored current scanner as it was.
  if (!b) return;
  clearSelection();
  {
    std::lock_guard<std::mutex> g(selectionLock_);
    deviceBundle_ = b;
    devicePID_ = bundle_ext::deviceIDAsFormattedHexString(*b);
    deviceName_ = b->modelName();
  }
  postLocal(kScannerSelectionChanged);
}

void ConnectedScannerInfo::setDevice(const std::optional<std::string>& name, const std::optional<std::string>& pid) {
  // Only name and PID are set afterwards, no bundle, so getters built on bundle() answer false, 0
  // or nullopt and propertyChanged() sets no deadline. Without a name the PID is ignored and the
  // selection stays empty.
  clearSelection();
  if (name) {
    std::lock_guard<std::mutex> g(selectionLock_);
    deviceName_ = name;
    devicePID_ = pid;
  }
  postLocal(kScannerSelectionChanged);
}

void ConnectedScannerInfo::clearSelection() {
  // A pending notice concerns the device being left, so it goes out before the selection changes
  // instead of when its delay ends.
  sendPendingNow();
  {
    std::lock_guard<std::mutex> g(selectionLock_);
    deviceName_.reset();
    devicePID_.reset();
    deviceBundle_.reset();
    ++generation_;  // a status still being fetched is for the old selection
  }
  std::lock_guard<std::mutex> g(statusLock_);
  // With no status held, the next scannerInfo() call starts a fetch for the new selection.
  scannerInfo_ = Value();
}

std::optional<std::string> ConnectedScannerInfo::selectedDeviceModelName() {
  {
    std::lock_guard<std::mutex> g(selectionLock_);
    if (deviceName_) return deviceName_;
  }
  // No lock may be held here: selectDeviceWithModelName() takes selectionLock_ itself, and
  // std::mutex is not recursive.
  if (auto current = ScannerPrefsManager::shared().currentScanner()) selectDeviceWithModelName(*current);
  std::lock_guard<std::mutex> g(selectionLock_);
  return deviceName_;
}

std::optional<std::vector<std::string>> ConnectedScannerInfo::allZintarModelNames() {
  return ZKQuillonBundle::allZintarModelNames();
}

bool ConnectedScannerInfo::connected() {
  auto b = bundle();
  return b && b->connected();
}
std::optional<std::string> ConnectedScannerInfo::modelNumber() {
  auto b = bundle();
  return b ? std::optional<std::string>(b->modelNumber()) : std::nullopt;
}
std::optional<std::string> ConnectedScannerInfo::modelName() {
  auto b = bundle();
  return b ? std::optional<std::string>(b->modelName()) : std::nullopt;
}
uint16_t ConnectedScannerInfo::deviceID() {
  auto b = bundle();
  return b ? b->deviceID() : 0;
}
bool ConnectedScannerInfo::usesLCDMenu() {
  auto b = bundle();
  return b && bundle_ext::usesLCDMenu(*b);
}
bool ConnectedScannerInfo::maintainableADF() {
  auto b = bundle();
  return b && bundle_ext::maintainableADF(*b);
}
bool ConnectedScannerInfo::energySaverSupport() { return bundle() != nullptr; }
bool ConnectedScannerInfo::currentScannerEnergySaveOn() {
  auto b = bundle();
  return b && bundle_ext::scannerEnergySaveOn(*b);
}
void ConnectedScannerInfo::setCurrentScannerEnergySaveOn(bool on) {
  auto b = bundle();
  if (b) bundle_ext::setScannerEnergySaveOn(*b, on);
  // Runs without a bundle too, so local observers are told even when nothing was stored.
  propertyChanged();
}

// ---- buttons ------------------------------------------------------------------

unsigned ConnectedScannerInfo::buttonCount() {
  auto b = bundle();
  auto direct = b ? bundle_ext::directButtons(*b) : std::nullopt;
  // A model without a direct-button list counts 0, the same as no selection.
  return direct ? unsigned(direct->size()) : 0;
}

std::optional<std::string> ConnectedScannerInfo::workflowNameForButtonIndex(unsigned index) {
  auto b = bundle();
  if (!b) return std::nullopt;
  // The index counts the model's direct buttons and is mapped to the position the preferences use.
  // A stored ID that matches no workflow is returned as it is, a match as its display name.
  auto stored = stringOf(ScannerPrefsManager::shared().button(bundle_ext::indexForDirectButtonIndex(*b, index), "Workflow ID"));
  if (!stored) return std::nullopt;
  if (auto w = ZKWorkflowManager::workflowWithName(*stored)) return w->displayName;
  return stored;
}

void ConnectedScannerInfo::setWorkflowNameForButtonIndex(const std::string& name, unsigned index) {
  auto b = bundle();
  if (b) {
    auto w = ZKWorkflowManager::workflowWithName(name);
    // A known workflow is stored by its bundle name, an unknown one under the name given, which
    // the getter then hands back unchanged.
    ScannerPrefsManager::shared().setButton(bundle_ext::indexForDirectButtonIndex(*b, index),
                                            Value(w ? workflowBundleName(*w) : name), "Workflow ID");
  }
  propertyChanged();
}

std::optional<std::string> ConnectedScannerInfo::shortcutIconForButtonIndex(unsigned index) {
  // Looked up by ID with a workflow's name, as it always was: unless IDs
  // equal names this falls back to "AutomatorApplet".
  auto name = workflowNameForButtonIndex(index);
  if (name) {
    if (auto w = ZKWorkflowManager::workflowWithID(*name); w && !w->displayIcon.empty()) return w->displayIcon;
  }
  return imageForName("AutomatorApplet");
}

std::optional<std::string> ConnectedScannerInfo::displayNameForButtonIndex(long position) {
  // The position goes to the preferences as given, without the direct-button mapping that the
  // workflow getter applies to its index.
  return stringOf(ScannerPrefsManager::shared().button(position, "Display Name"));
}
void ConnectedScannerInfo::setDisplayNameForButtonIndex(const std::string& name, long position) {
  ScannerPrefsManager::shared().setButton(position, Value(name), "Display Name");
  propertyChanged();
}
std::optional<std::string> ConnectedScannerInfo::buttonIconNameForButtonIndex(long position) {
  return stringOf(ScannerPrefsManager::shared().button(position, "Button Icon Name"));
}
std::optional<std::string> ConnectedScannerInfo::buttonIconForButtonIndex(long position) {
  return imageForName(buttonIconNameForButtonIndex(position));
}
std::optional<std::string> ConnectedScannerInfo::shortcutIconNameForButtonIndex(long position) {
  return stringOf(ScannerPrefsManager::shared().button(position, "Action Icon Name"));
}
bool ConnectedScannerInfo::scannerButtonsEnabled() { return ScannerPrefsManager::shared().scannerButtonsEnabled(); }
void ConnectedScannerInfo::setScannerButtonsEnabled(bool on) {
  ScannerPrefsManager::shared().setScannerButtonsEnabled(on);
  propertyChanged();
}

std::vector<std::string> ConnectedScannerInfo::allShortcutNames() {
  std::vector<std::string> names;
  for (const auto& w : ZKWorkflowManager::workflowsOfType(1, 2)) names.push_back(w->displayName);
  return names;
}

// ---- menu items ---------------------------------------------------------------

size_t ConnectedScannerInfo::menuItemCount() { return ScannerPrefsManager::shared().currentScannerMenuItemCount(); }
std::optional<std::string> ConnectedScannerInfo::workflowNameForMenuItemIndex(long index) {
  return stringOf(ScannerPrefsManager::shared().menuItem(index, "Workflow ID"));
}
void ConnectedScannerInfo::setWorkflowNameForMenuItemIndex(const std::string& name, long index) {
  ScannerPrefsManager::shared().setMenuItem(index, Value(name), "Workflow ID");
  propertyChanged();
}
std::optional<std::string> ConnectedScannerInfo::lcdMenuNameForMenuItemIndex(long index) {
  auto key = stringOf(ScannerPrefsManager::shared().menuItem(index, "LCD Menu Name"));
  // The preference holds a key that is translated on each read; the setter stores its argument
  // untranslated.
  return key ? std::optional<std::string>(localizedString(*key)) : std::nullopt;
}
void ConnectedScannerInfo::setLCDMenuNameForMenuItemIndex(const std::string& name, long index) {
  ScannerPrefsManager::shared().setMenuItem(index, Value(name), "LCD Menu Name");
  propertyChanged();
}
Value ConnectedScannerInfo::menuItemEnabledForMenuItemIndex(long index) {
  const Value enabled = ScannerPrefsManager::shared().menuItem(index, "Enabled");
  const bool* on = enabled.asBoolean();
  // An absent or non-boolean entry reads as false, so callers get a boolean and not an empty
  // value.
  return Value::boolean(on && *on);
}
void ConnectedScannerInfo::setMenuItemEnabledForMenuItemIndex(bool on, long index) {
  ScannerPrefsManager::shared().setMenuItem(index, Value::boolean(on), "Enabled");
  // The update takes no arguments, so the new flag has to be stored first; observers are told
  // last.
  ScannerPrefsManager::shared().updateEnabledMenuItemsList();
  propertyChanged();
}
std::optional<std::string> ConnectedScannerInfo::displayNameForMenuItemIndex(long index) {
  return ScannerPrefsManager::shared().workflowDisplayNameAtIndex(index);
}
std::optional<std::string> ConnectedScannerInfo::shortcutIconForMenuItemIndex(long index) {
  return ScannerPrefsManager::shared().workflowIconAtIndex(index);
}
void ConnectedScannerInfo::resetScannerSettings() {
  ScannerPrefsManager::shared().resetScannerSettings();
  propertyChanged();
}

// ---- the distributed trigger --------------------------------------------------

void ConnectedScannerInfo::propertyChanged() {
  postLocal(kScannerPropertyChanged);
  if (!connected()) return;  // no distributed notice for an unconnected model
  std::lock_guard<std::mutex> g(synchro_);
  // Each change restarts the delay: changes at 0 s and 3 s leave the deadline at 8 s, and one
  // distributed post covers both.
  due_ = zk::clock::nowMicros() + kDebounce;
}

bool ConnectedScannerInfo::distributedNoticePending() {
  std::lock_guard<std::mutex> g(synchro_);
  return due_.has_value();
}

void ConnectedScannerInfo::sendPendingNow() {
  {
    std::lock_guard<std::mutex> g(synchro_);
    if (!due_) return;
    // The deadline is taken under the lock, so either this call or the watcher sends the notice,
    // not both.
    due_.reset();
  }
  DistributedCenter::defaultCenter().post(kScannerPropertyChanged);
}

void ConnectedScannerInfo::watch() {
  for (;;) {
    bool send = false;
    {
      std::lock_guard<std::mutex> g(synchro_);
      // With a pass about every second, a deadline of 8 s is met by the first pass after it, at
      // roughly 9 s at the latest.
      if (due_ && *due_ < zk::clock::nowMicros()) {
        due_.reset();
        send = true;
      }
    }
    if (send) DistributedCenter::defaultCenter().post(kScannerPropertyChanged);
    // Counted after the post, so once the count has risen that pass's notice has been sent.
    ++watcherPasses_;
    zk::clock::sleepMicros(kWatchPeriod);
  }
}

// ---- status -------------------------------------------------------------------

Value ConnectedScannerInfo::scannerInfo() {
  {
    std::lock_guard<std::mutex> g(statusLock_);
    if (!scannerInfo_.isNone()) return scannerInfo_;
  }
  // The caller does not wait: an empty value means no status yet, and kScannerInfoFound announces
  // it when it arrives.
  startStatusThread();
  return {};
}

void ConnectedScannerInfo::startStatusThread() {
  // exchange() returns the earlier value, so of several callers at once only the one that saw
  // false goes on. fetchStatus() clears the flag on each of its ways out.
  if (waiting_.exchange(true)) return;  // one status thread, whoever asks
  ++statusThreads_;
  // Read before the thread starts, so a selection change right afterwards already makes this fetch
  // stale.
  const uint64_t generation = generation_.load();
  std::thread([this, generation] { fetchStatus(generation); }).detach();
}

bool ConnectedScannerInfo::contact() {
  // Held for the whole attempt, so the status thread and recordReplacement() make contact one at a
  // time.
  std::lock_guard<std::mutex> g(instanceLock_);
  const bool ok = ScanSessionClient::contactZKShortcutManager();
  contactResult_ = ok;
  if (!ok) systemLog("unable to contact ZKShortcutManager");
  return ok;
}

void ConnectedScannerInfo::fetchStatus(uint64_t generation) {
  // Retries without limit, as designed; a change of selection ends the
  // thread at its next retry and its answer, if any, is dropped.
  auto stale = [&] { return generation_.load() != generation; };
  while (!contact()) {
    zk::clock::sleepMicros(kStatusRetry);
    if (stale()) {
      waiting_ = false;
      return;
    }
  }
  Value status;
  for (;;) {
    // The PID is read afresh on every try and cut to 16 bits.
    const auto pid = uint16_t(CharCodeUtils::unsignedFromHexString(pidText().value_or("")));
    status = ScanSessionClient::clientForPID(pid)->scannerStatus();
    // The selection may change during the status call, so this is tested before storing; otherwise
    // the old device's answer would be kept for the new one.
    if (stale()) {
      waiting_ = false;
      return;
    }
    // An empty status counts as no answer yet and is asked for again after kStatusRetry.
    if (!status.isNone()) break;
    zk::clock::sleepMicros(kStatusRetry);
  }
  {
    std::lock_guard<std::mutex> g(statusLock_);
    scannerInfo_ = status;
  }
  postLocal(kScannerInfoFound, status);
  // Cleared only after the status is stored, so a scannerInfo() call in between finds it and
  // starts no second fetch.
  waiting_ = false;
}

unsigned ConnectedScannerInfo::scannerConnectionType() {
  DictRef d = scannerInfo().asDict();
  const Value type = d ? d->get("ScannerIOType") : Value();
  // 0 also covers a status not fetched yet. Asking starts the fetch, so a later call can give
  // another answer.
  return type.asInteger() ? unsigned(*type.asInteger()) : 0;
}

std::string ConnectedScannerInfo::connectedScannerSerialNumber() {
  DictRef d = scannerInfo().asDict();
  auto serial = d ? stringOf(d->get("SerialNumber")) : std::nullopt;
  // The substitute text is localized, so callers should not detect a missing serial number by
  // comparing with the English words.
  return serial ? *serial : localizedString("Not available");
}

void ConnectedScannerInfo::reloadScannerInfo() {
  std::optional<std::string> name, pid;
  {
    // Copied first because setDevice() resets both fields before it sets them, and takes this lock
    // itself. The held status goes with them and is fetched anew on request.
    std::lock_guard<std::mutex> g(selectionLock_);
    name = deviceName_;
    pid = devicePID_;
  }
  setDevice(name, pid);
}

void ConnectedScannerInfo::recordReplacement() {
  // One attempt only, unlike fetchStatus(); on failure nothing is recorded and the held status
  // stays.
  if (!contact()) return;
  const auto pid = uint16_t(CharCodeUtils::unsignedFromHexString(pidText().value_or("")));
  ScanSessionClient::clientForPID(pid)->recordReplacement();
  // Blocks the caller for a second before the held status is dropped, so a fetch started by that
  // drop asks the scanner after the wait.
  zk::clock::sleepMicros(kReplacementWait);
  std::lock_guard<std::mutex> g(statusLock_);
  scannerInfo_ = Value();
}

// ---- observers ----------------------------------------------------------------

void ConnectedScannerInfo::postLocal(const char* name, Value userInfo) {
  zk::ns::NotificationCenter::defaultCenter().post(name, sender_, toNs(userInfo));
}

void ConnectedScannerInfo::addLocal(const char* name, Observer o, bool callNow) {
  zk::ns::NotificationCenter::defaultCenter().addObserver({}, std::string(name), sender_.get(),
                                                          [o](const zk::ns::Notification& n) { o(&n); });
  // The null pointer marks this first call, made on the registering thread before any notice;
  // observers must accept it.
  if (callNow) o(nullptr);
}

void ConnectedScannerInfo::addScannerPropertyChangedObserver(Observer o) { addLocal(kScannerPropertyChanged, std::move(o), true); }
void ConnectedScannerInfo::addScannerSelectionChangedObserver(Observer o) { addLocal(kScannerSelectionChanged, std::move(o), true); }
void ConnectedScannerInfo::addScannerStatusChangedObserver(Observer o) { addLocal(kScannerStatusChanged, std::move(o), true); }

void ConnectedScannerInfo::addDistributedScannerPropertyChangedObserver(std::function<void(const std::string&)> o) {
  DistributedCenter::defaultCenter().addObserver(std::string(kScannerPropertyChanged), std::move(o));
}

void ConnectedScannerInfo::addScannerHardwareInfoObserver(Observer o) {
  // Registered before the held status is read, so one that arrives in between is not missed,
  // though it may then be delivered twice.
  addLocal(kScannerInfoFound, std::move(o), false);
  Value held;
  {
    std::lock_guard<std::mutex> g(statusLock_);
    held = scannerInfo_;
  }
  // Goes through the notification centre, so observers registered earlier receive the held status
  // again as well.
  if (!held.isNone()) postLocal(kScannerInfoFound, held);
}

std::optional<std::string> ConnectedScannerInfo::imageForName(const std::optional<std::string>& name) {
  // Refusing a slash keeps the lookup to files directly in the Resources folder.
  if (!name || name->empty() || name->find('/') != std::string::npos) return std::nullopt;
  // The first match wins, so an icns file is preferred to a png of the same name. A file whose
  // leading bytes do not fit its extension is passed over.
  for (const char* ext : {"icns", "tif", "tiff", "png", "gif"}) {
    const std::string path = resourcePath(*name + "." + ext);
    if (looksLikeImage(path, ext)) return path;
  }
  return std::nullopt;
}

}  // namespace brevix

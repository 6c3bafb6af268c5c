/*
 * Answers questions about one scanner model by joining three sources: its device bundle, its entry
 * in the scanner preferences and, for the service, a live USB discovery. The preference functions
 * look the entry up afresh by model name at each call and give a quiet default when there is none.
 * The button functions translate between all button positions and the direct ones, and
 * makeStickyScanner turns a discovered service into the stored scan selection. The connection and
 * manager classes at the end hold bundles by shared reference.
 */
#include "ScannerAccess.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "UsbRegistry.h"
#include "ZKScanProfilePreferences.h"
#include "zkbundle.h"
#include "zknsbundle.h"
#include "zkpath.h"

namespace brevix {

void installPresenceTest() {
  static std::once_flag once;
  std::call_once(once, [] { ZKQuillonBundle::setPresenceTest(&FindScanner::IsScannerOnBus); });
}

namespace bundle_ext {
namespace {

namespace sp = zk::scanprofiles;
namespace dm = zk::devicemodel;

// False for a model without buttons and for an index outside the list, so callers need not check
// the range first.
bool buttonIs(const ZKQuillonBundle& b, int index, const char* id) {
  const auto& buttons = b.buttons();
  return buttons && index >= 0 && size_t(index) < buttons->size() && (*buttons)[size_t(index)] == id;
}

// Every identifier but these three counts as direct, including an unknown one.
bool isDirect(const std::string& id) {
  return id != "__CONFIGURE__" && id != "__SCAN_TO_COPY__" && id != "__SCAN_TO_DESTINATION__";
}

Value deviceItemValue(const ZKQuillonBundle& b, const char* key) {
  zk::plist::DictRef item = b.usbDeviceItem().asDict();
  return item ? item->get(key) : Value();
}

bool deviceItemIs(const ZKQuillonBundle& b, const char* key, const char* text) {
  Value v = deviceItemValue(b, key);
  return v.asString() && *v.asString() == text;
}

std::string hex(const char* format, uint16_t v) {
  char text[16];
  std::snprintf(text, sizeof text, format, unsigned(v));
  return text;
}

// "USBProductID" as a number or as decimal text; the comparison is unsigned.
std::optional<uint16_t> productIdOf(const Value& v) {
  long long n;
  if (const int64_t* i = v.asInteger()) {
    n = *i;
  } else if (const double* r = v.asReal()) {
    n = static_cast<long long>(*r);
    // Rejects a fraction: 1193.5 becomes 1193, which no longer equals the original.
    if (double(n) != *r) return std::nullopt;
  } else if (const std::string* s = v.asString()) {
    if (s->empty()) return std::nullopt;
    char* end = nullptr;
    n = std::strtoll(s->c_str(), &end, 10);
    // Text must be a number to its end, so "1193" passes and "1193a" does not.
    if (*end != '\0') return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Checked before narrowing, since 65537 would otherwise wrap to 1; it also turns away the limits
  // strtoll returns on overflow.
  if (n < 0 || n > 0xFFFF) return std::nullopt;
  return uint16_t(n);
}

}  // namespace

std::string testPath() { return "none"; }

std::optional<ScannerEntry> devicePrefsDictionary(const ZKQuillonBundle& b) {
  return ScannerPrefsManager::shared().scannerDictionaryForModelName(b.modelName());
}
// False without an entry, whereas an entry that lacks the setting counts as on.
// ScannerPrefsManager::currentScannerEnergySaveOn differs: it answers true when there is no entry.
bool scannerEnergySaveOn(const ZKQuillonBundle& b) {
  auto e = devicePrefsDictionary(b);
  return e && e->scannerEnergySaveOn();
}
void setScannerEnergySaveOn(const ZKQuillonBundle& b, bool on) {
  if (auto e = devicePrefsDictionary(b)) e->setScannerEnergySaveOn(on);
}
bool frontPanelButtonsEnabled(const ZKQuillonBundle& b) {
  auto e = devicePrefsDictionary(b);
  return e && e->buttonsEnabled();
}
Value menuItemForKey(const ZKQuillonBundle& b, const std::string& workflowID, const std::string& key) {
  auto e = devicePrefsDictionary(b);
  return e ? e->menuItemForKey(workflowID, key) : Value();
}
std::vector<std::string> localizedLCDMenuStrings(const ZKQuillonBundle& b) {
  auto e = devicePrefsDictionary(b);
  return e ? e->localizedLCDMenuStrings() : std::vector<std::string>{};
}
Value enabledMenuItemsList(const ZKQuillonBundle& b) {
  auto e = devicePrefsDictionary(b);
  return e ? e->enabledMenuItemsList() : Value();
}
void clearSettingsChanged(const ZKQuillonBundle& b) {
  if (auto e = devicePrefsDictionary(b)) e->clearScannerSettingsChanged();
}
// The bundle plays no part: the answer is about the preferences file as a whole, true before its
// first read or once it is over a second newer than the copy held.
bool settingsChanged(const ZKQuillonBundle&) { return ScannerPrefsManager::shared().shouldReloadPrefs(); }

bool isPrefsButton(const ZKQuillonBundle& b, int index) { return buttonIs(b, index, "__CONFIGURE__"); }
bool isCopyButton(const ZKQuillonBundle& b, int index) { return buttonIs(b, index, "__SCAN_TO_COPY__"); }
bool isMenuButton(const ZKQuillonBundle& b, int index) {
  return buttonIs(b, index, "__SCAN_TO_DESTINATION__") && usesLCDMenu(b);
}

// None means the model has no button list; an empty vector means it has one without direct
// buttons.
std::optional<std::vector<std::string>> directButtons(const ZKQuillonBundle& b) {
  if (!b.buttons()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& id : *b.buttons()) {
    if (isDirect(id)) out.push_back(id);
  }
  return out;
}

// Turns the n-th direct button into its position among all buttons. With the identifiers
// "__CONFIGURE__", "a", "__SCAN_TO_COPY__", "b", index 1 skips position 0, passes "a" as number 0,
// skips position 2 and returns 3. An index past the last direct button gives the list's size, here
// 4, a position that buttonIs rejects; a model without a list gives 0.
unsigned indexForDirectButtonIndex(const ZKQuillonBundle& b, unsigned index) {
  if (!b.buttons()) return 0;
  const auto& buttons = *b.buttons();
  unsigned seen = 0;
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (!isDirect(buttons[i])) continue;
    if (seen++ == index) return unsigned(i);
  }
  return unsigned(buttons.size());
}

bool usesLCDMenu(const ZKQuillonBundle& b) { return deviceItemIs(b, "LCD", "destinations"); }
bool maintainableADF(const ZKQuillonBundle& b) { return deviceItemIs(b, "ADF", "maintainable"); }

float deviceStartupDelay(const ZKQuillonBundle& b) {
  Value v = deviceItemValue(b, sp::k_scanner_connect_delay_key);
  if (const double* r = v.asReal()) return float(*r);
  if (const int64_t* i = v.asInteger()) return float(*i);
  if (const std::string* s = v.asString()) return std::strtof(s->c_str(), nullptr);  // its leading number
  // A missing value or one of another type means no delay.
  return 0;
}

std::string deviceIDAsFormattedHexString(const ZKQuillonBundle& b) { return hex("0x%04x", b.deviceID()); }
std::string deviceIDAsHexString(const ZKQuillonBundle& b) { return hex("%04x", b.deviceID()); }

std::string description(const ZKQuillonBundle& b) {
  return "<ZKQuillonBundle  PID:" + deviceIDAsHexString(b) + "  " + (b.connected() ? "Connected" : "Not Connected") +
         ">";
}

// Takes the first discovered service whose product id equals the bundle's; services without
// parameters or with an unreadable id are passed over. Null also when no discovery factory can be
// made.
dm::ServiceInfoRef serviceInfo(const ZKQuillonBundle& b) {
  UsbRegistry::attachSimulatorFromSetting();
  std::shared_ptr<dm::ADMDiscovery> factory = dm::ADMCoreFactory::newScanFactory();
  if (!factory) return nullptr;
  factory->setParametersToResolve({dm::kUSBProductIDParam}, dm::kUSBConnectionType);
  for (const dm::ServiceInfoRef& info : factory->performDiscoveryForConnectionTypes({dm::kUSBConnectionType}, 1.0)) {
    zk::plist::DictRef params = info ? info->connectionParams.asDict() : nullptr;
    if (!params) continue;
    auto pid = productIdOf(params->get(dm::kUSBProductIDParam));
    if (pid && *pid == b.deviceID()) return info;
  }
  return nullptr;
}

// The stored selection stays as it was unless the service, its URI and its capabilities are all
// there. Blocks as long as serviceInfo does.
void makeStickyScanner(ZKQuillonBundle& b) {
  dm::ServiceInfoRef info = serviceInfo(b);
  if (!info) return;
  auto uri = b.uriWithServiceInfo(*info);
  Value caps = b.deviceCapabilitiesForServiceInfo(*info);
  if (!uri || caps.isNone()) return;
  b.setTrueHardwareModelName(info->modelName);
  Value selection = Value::dict();
  // d and selection share one dict, so what is set through d is what gets stored at the end.
  zk::plist::DictRef d = selection.asDict();
  // The pairs end at the first missing value (an empty text), as the
  // selection was always built: a service without a device name hands over
  // only the URI and capabilities, plus the connection parameters below.
  const std::pair<const char*, Value> pairs[] = {
      {sp::k_discovered_device_uri, Value(*uri)},
      {sp::k_discovered_device_capabilities, caps},
      {sp::k_discovered_device_deviceName, info->deviceName.empty() ? Value() : Value(info->deviceName)},
      {sp::k_discovered_device_deviceClass, info->deviceClass.empty() ? Value() : Value(info->deviceClass)},
      {sp::k_discovered_device_modelName, info->modelName.empty() ? Value() : Value(info->modelName)},
      {sp::k_discovered_device_pid, Value::integer(b.deviceID())},
      {sp::k_discovered_device_connectionType, info->connectionType.empty() ? Value() : Value(info->connectionType)},
      {sp::k_discovered_device_connection_string, Value(*uri)},
  };
  for (const auto& [key, value] : pairs) {
    if (value.isNone()) break;
    d->set(key, value);
  }
  if (zk::plist::DictRef params = info->connectionParams.asDict()) {
    // Written last, so a connection parameter replaces a pair of the same key.
    for (const auto& [key, value] : *params) d->set(key, value);
  }
  sp::ZKScanProfilePreferences::setStickyScannerSelection(selection);
}

}  // namespace bundle_ext

ZKQuillonConnection::ZKQuillonConnection(const std::string& path)
    : path_(path), bundle_(zk::ns::NSBundle::open(path)) {}

void ZKQuillonConnection::reloadDriver() {
  // Bundles here are never unloaded once their code is in (the loader keeps
  // it): releasing our reference is all "unload" can mean.
  cfBundle_.reset();
  cfBundle_ = zk::Bundle::open(path_);
}

// Zero stands for "not on the bus".
uint16_t ZKQuillonConnection::findScannerOnBus(uint16_t productId) const {
  return FindScanner::IsScannerOnBus(productId) ? productId : 0;
}

std::string zkAccessPath() { return zk::zkpath("/Library/Image Capture/Support/Zorvan-Keltor/zkAccess.bundle"); }

ScannerAccessManager& ScannerAccessManager::sharedScannerAccessManager() {
  static ScannerAccessManager* m = new ScannerAccessManager;  // never destroyed; static init is locked
  return *m;
}

std::shared_ptr<zk::Bundle> ScannerAccessManager::scannerAccessBundle() {
  std::lock_guard<std::mutex> g(lock_);
  // A failed open leaves the pointer null, so the next call tries again.
  if (!scannerAccess_) scannerAccess_ = zk::Bundle::open(zkAccessPath());
  return scannerAccess_;
}

// Drops only the manager's reference: callers that still hold the bundle keep it, and the next
// scannerAccessBundle opens one anew.
void ScannerAccessManager::unload() {
  std::lock_guard<std::mutex> g(lock_);
  scannerAccess_.reset();
}

}  // namespace brevix

// Brevixkit's additions to the scanner-access classes: a model's
// preferences, button kinds, display-menu and feeder traits, product id as
// text and its service found by a one-second USB discovery; the connection's
// own initialiser, reload and presence test; the access bundle's place and
// its process-wide holder.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZKScanDiscovery.h"
#include "ScannerPrefs.h"
#include "ZKQuillonBundle.h"

namespace zk {
class Bundle;
}
namespace zk::ns {
class NSBundle;
}

namespace brevix {

using zk::scancontrol::ZKQuillonBundle;

// Lets ZKQuillonBundle::connected ask the presence test; Brevixkit's entry
// points call it, and so may an application before listing models.
void installPresenceTest();

namespace bundle_ext {
std::string testPath();  // "none"

std::optional<ScannerEntry> devicePrefsDictionary(const ZKQuillonBundle& b);
bool scannerEnergySaveOn(const ZKQuillonBundle& b);
void setScannerEnergySaveOn(const ZKQuillonBundle& b, bool on);
bool frontPanelButtonsEnabled(const ZKQuillonBundle& b);
Value menuItemForKey(const ZKQuillonBundle& b, const std::string& workflowID, const std::string& key);
std::vector<std::string> localizedLCDMenuStrings(const ZKQuillonBundle& b);
Value enabledMenuItemsList(const ZKQuillonBundle& b);
void clearSettingsChanged(const ZKQuillonBundle& b);
bool settingsChanged(const ZKQuillonBundle& b);

bool isPrefsButton(const ZKQuillonBundle& b, int index);
bool isCopyButton(const ZKQuillonBundle& b, int index);
bool isMenuButton(const ZKQuillonBundle& b, int index);
std::optional<std::vector<std::string>> directButtons(const ZKQuillonBundle& b);
unsigned indexForDirectButtonIndex(const ZKQuillonBundle& b, unsigned index);
bool usesLCDMenu(const ZKQuillonBundle& b);
bool maintainableADF(const ZKQuillonBundle& b);
float deviceStartupDelay(const ZKQuillonBundle& b);
std::string deviceIDAsFormattedHexString(const ZKQuillonBundle& b);
std::string deviceIDAsHexString(const ZKQuillonBundle& b);
std::string description(const ZKQuillonBundle& b);
// Blocks for the discovery (1.0 s, longer while a back-end keeps
// announcing): never on a UI thread.
zk::devicemodel::ServiceInfoRef serviceInfo(const ZKQuillonBundle& b);
void makeStickyScanner(ZKQuillonBundle& b);
inline void unloadDriver(const ZKQuillonBundle&) {}
}  // namespace bundle_ext

// A connection that makes a device bundle by path without loading it.
class ZKQuillonConnection {
 public:
  explicit ZKQuillonConnection(const std::string& path);  // initWithPath:
  void reloadDriver();
  uint16_t findScannerOnBus(uint16_t productId) const;  // _findScannerOnBus:
  bool openConnectionForPID(uint16_t) const { return false; }
  const std::string& path() const { return path_; }
  const std::shared_ptr<zk::ns::NSBundle>& bundle() const { return bundle_; }
  const std::shared_ptr<zk::Bundle>& cfBundle() const { return cfBundle_; }

 private:
  std::string path_;
  std::shared_ptr<zk::ns::NSBundle> bundle_;
  std::shared_ptr<zk::Bundle> cfBundle_;
};

// The USB access bundle's place, under the file-system root.
std::string zkAccessPath();

class ScannerAccessManager {
 public:
  static ScannerAccessManager& sharedScannerAccessManager();
  // The held bundle, else one made (not loaded) from zkAccessPath() and held;
  // null when it cannot be made.
  std::shared_ptr<zk::Bundle> scannerAccessBundle();
  void unload();

 private:
  ScannerAccessManager() = default;
  std::mutex lock_;
  std::shared_ptr<zk::Bundle> scannerAccess_;
};

}  // namespace brevix

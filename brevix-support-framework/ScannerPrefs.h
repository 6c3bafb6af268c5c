// The scanner preferences: one property-list file per user with every
// model's button, menu and energy settings, shared by the processes that
// load Brevixkit. Each process keeps the file's root in memory, reloads it
// when the file is more than 1 second newer than its own last read or write,
// and rewrites it whole (atomically, in the form it was read in) after
// every change.
//
// Not locked: callers serialise their calls (the background threads of the
// connected-scanner information never call in). Between processes there is
// no locking either: the last writer's whole root wins, and a write by
// another process within 1 second of this process's last read or write is
// never reloaded and is overwritten by the next save. Both are kept as they
// were designed; the preferences folder must keep sub-second file times.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ZKWorkflowManager.h"
#include "zkplist.h"

namespace brevix {

using zk::plist::DictRef;
using zk::plist::Value;
using zk::workflows::WorkflowRef;

// One scanner's entry (a dict of the "Scanners" dict), read and written in
// place; setters save the whole file.
class ScannerEntry {
 public:
  explicit ScannerEntry(DictRef d) : d_(std::move(d)) {}
  const DictRef& dict() const { return d_; }

  Value scannerObjectForKey(const std::string& key) const;
  void setScannerObject(const Value& value, const std::string& key);
  Value menuItems() const;
  Value enabledMenuItemsList() const;
  Value scannerButtons() const;
  Value menuItem(long index, const std::string& key) const;
  Value menuItemForKey(const std::string& workflowID, const std::string& key) const;
  WorkflowRef workflowForEnabledMenuItem(long index) const;
  // Each enabled item's "LCD Menu Name", localised; items without one skipped.
  std::vector<std::string> localizedLCDMenuStrings() const;
  bool buttonsEnabled() const;
  void setButtonsEnabled(bool on);
  bool scannerEnergySaveOn() const;
  void setScannerEnergySaveOn(bool on);
  Value button(long index, const std::string& key) const;
  WorkflowRef buttonWorkflowAtIndex(long index) const;
  bool scannerSettingsChanged() const;
  void clearScannerSettingsChanged();

 private:
  DictRef d_;
};

// The workflow additions: the bundle at the workflow's path, its name and id.
std::optional<std::string> workflowBundlePath(const zk::workflows::ZKWorkflow& w);
std::string workflowBundleName(const zk::workflows::ZKWorkflow& w);
std::optional<std::string> workflowBundleID(const zk::workflows::ZKWorkflow& w);

// The text of a key in Brevixkit's "InfoPlist" table, else the key.
std::string localizedStringForKey(const std::string& key);

class ScannerPrefsManager {
 public:
  // The one instance; creating it selects every model of the product line.
  static ScannerPrefsManager& shared();
  // Drops the instance (it is leaked, never destroyed) and the acknowledged
  // dates, as a new process would start.
  static void resetForTesting();

  std::optional<std::string> currentScanner();
  void setCurrentScanner(const std::optional<std::string>& modelName);
  std::optional<ScannerEntry> currentScannerDictionary();
  std::optional<ScannerEntry> scannerDictionaryForModelName(const std::string& modelName);
  Value scannerObjectForKey(const std::string& key);
  void setScannerObject(const Value& value, const std::string& key);
  Value button(long index, const std::string& key);
  void setButton(long index, const Value& value, const std::string& key);
  Value menuItem(long index, const std::string& key);
  void setMenuItem(long index, const Value& value, const std::string& key);
  Value menuItemForKey(const std::string& workflowID, const std::string& key);
  Value enabledMenuItemsList();
  void updateEnabledMenuItemsList();
  size_t currentScannerMenuItemCount();
  std::optional<std::string> workflowDisplayNameAtIndex(long index);
  std::optional<std::string> workflowIconAtIndex(long index);
  bool scannerButtonsEnabled();
  void setScannerButtonsEnabled(bool on);
  bool currentScannerEnergySaveOn();
  void setCurrentScannerEnergySaveOn(bool on);
  bool scannerSettingsChanged();
  void clearScannerSettingsChanged();
  void resetScannerSettings();
  void reloadDictionary();
  void saveDictionary();
  bool shouldReloadPrefs();

  // The root (read or reloaded as needed); none when there is none.
  Value root();
  // The file: "~/Library/Preferences/<Prefs File Name>"; "" without the key.
  std::string prefsPath() const;
  zk::plist::Format format() const { return format_; }
  // The workflow listing (type 1, domain 2), refreshing the keys.
  std::vector<WorkflowRef> workflows();
  std::vector<std::string> workflowKeys();
  WorkflowRef workflowAtIndex(long index);

  // Internal to Brevixkit: the entry's own helpers use these.
  void markSettingsChanged(ScannerEntry& entry);
  void rebuildEnabledMenuItems(ScannerEntry& entry);
  std::optional<double> lastModDate() const { return lastModDate_; }
  // Now, as the file keeps it: whole seconds when the file is XML, so that a
  // date acknowledged here equals the one another process reads back.
  double storableNow() const;

 private:
  ScannerPrefsManager() = default;
  void create();
  void setTopLevel(const std::string& key, const Value& value);
  bool buildEntry(const std::string& name, const DictRef& scanners);

  std::optional<double> lastModDate_;
  Value dictionary_;
  zk::plist::Format format_ = zk::plist::Format::XML;
  std::optional<std::vector<std::string>> workflowKeys_;
};

// The per-process record of acknowledged settings changes.
class ModDateTracker {
 public:
  static ModDateTracker& shared();
  void setLastModDate(double date, const std::string& model);
  std::optional<double> lastModDateForKey(const std::string& model) const;
  void clear() { dates_.clear(); }

 private:
  std::map<std::string, double> dates_;
};

}  // namespace brevix

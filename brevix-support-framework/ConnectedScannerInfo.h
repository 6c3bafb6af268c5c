// The one object through which an application asks about "the" scanner:
// the selected model, whether it is connected, its buttons and display-menu
// items, its energy saving and its status from the shortcut manager; it
// tells the application (local notifications) and other processes (the
// distributed "ScannerPropertyChanged", 5 s after the last change) when any
// of this changes.
//
// Threads: callers' threads for every operation; one watcher thread per
// process (created with the instance) that wakes every 1.0 s to send a due
// distributed notice; a status thread while the status is fetched, retrying
// every 2.0 s without limit. Every wait goes through the suite's clock.
// Hardware-info observers run on the status thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "ScannerAccess.h"
#include "zknotify.h"

namespace brevix {

inline constexpr const char* kScannerPropertyChanged = "ScannerPropertyChanged";
inline constexpr const char* kScannerSelectionChanged = "ScannerSelectionChanged";
inline constexpr const char* kScannerStatusChanged = "ScannerStatusChanged";
inline constexpr const char* kScannerInfoFound = "__SCANNER_INFO_FOUND_NOTIFICATION__";

class ConnectedScannerInfo {
 public:
  static ConnectedScannerInfo& shared();
  // The sender object of the local notifications.
  const zk::ns::Ref<zk::ns::Object>& sender() const { return sender_; }

  // Selection and identity.
  void selectDeviceWithModelName(const std::string& name);
  void selectDeviceWithPID(uint16_t productId);
  void setDevice(const std::optional<std::string>& name, const std::optional<std::string>& pidText);
  std::optional<std::string> selectedDeviceModelName();
  std::optional<std::vector<std::string>> allZintarModelNames();
  bool connected();
  std::optional<std::string> modelNumber();
  std::optional<std::string> modelName();
  uint16_t deviceID();
  bool usesLCDMenu();
  bool maintainableADF();
  bool energySaverSupport();
  bool currentScannerEnergySaveOn();
  void setCurrentScannerEnergySaveOn(bool on);

  // Buttons: direct-button indexes ...
  unsigned buttonCount();
  std::optional<std::string> workflowNameForButtonIndex(unsigned index);
  void setWorkflowNameForButtonIndex(const std::string& name, unsigned index);
  std::optional<std::string> shortcutIconForButtonIndex(unsigned index);  // an image path
  // ... and button positions.
  std::optional<std::string> displayNameForButtonIndex(long position);
  void setDisplayNameForButtonIndex(const std::string& name, long position);
  std::optional<std::string> buttonIconNameForButtonIndex(long position);
  std::optional<std::string> buttonIconForButtonIndex(long position);
  std::optional<std::string> shortcutIconNameForButtonIndex(long position);
  void setButtonIconNameForButtonIndex(const std::string&, long) {}
  void setShortcutIconNameForButtonIndex(const std::string&, long) {}
  bool scannerButtonsEnabled();
  void setScannerButtonsEnabled(bool on);
  std::vector<std::string> allShortcutNames();

  // Display-menu items.
  size_t menuItemCount();
  std::optional<std::string> workflowNameForMenuItemIndex(long index);
  void setWorkflowNameForMenuItemIndex(const std::string& name, long index);
  std::optional<std::string> lcdMenuNameForMenuItemIndex(long index);
  void setLCDMenuNameForMenuItemIndex(const std::string& name, long index);
  Value menuItemEnabledForMenuItemIndex(long index);  // a boolean, false when absent
  void setMenuItemEnabledForMenuItemIndex(bool on, long index);
  std::optional<std::string> displayNameForMenuItemIndex(long index);
  std::optional<std::string> shortcutIconForMenuItemIndex(long index);
  void setDisplayNameForMenuItemIndex(const std::string&, long) {}
  void resetScannerSettings();

  // Status.
  Value scannerInfo();
  unsigned scannerConnectionType();
  std::string connectedScannerSerialNumber();
  void reloadScannerInfo();
  // Sleeps 1.0 s on the caller's thread, as it always did.
  void recordReplacement();

  // Observers; the first three are called once at once with no notification.
  using Observer = std::function<void(const zk::ns::Notification*)>;
  void addScannerPropertyChangedObserver(Observer o);
  void addScannerSelectionChangedObserver(Observer o);
  void addScannerStatusChangedObserver(Observer o);
  void addDistributedScannerPropertyChangedObserver(std::function<void(const std::string&)> o);
  void addScannerHardwareInfoObserver(Observer o);

  // The image of that name in Brevixkit's resources: icns, tif, tiff, png,
  // gif tried in this order; the first that opens as an image.
  static std::optional<std::string> imageForName(const std::optional<std::string>& name);

  // Test view: watcher passes so far, and whether a status thread runs.
  uint64_t watcherPasses() const { return watcherPasses_.load(); }
  bool waitingForScannerInfo() const { return waiting_.load(); }
  int statusThreadsStarted() const { return statusThreads_.load(); }
  bool distributedNoticePending();

 private:
  ConnectedScannerInfo();
  void clearSelection();
  void propertyChanged();
  void sendPendingNow();
  void watch();
  void startStatusThread();
  void fetchStatus(uint64_t generation);
  bool contact();
  void postLocal(const char* name, Value userInfo = {});
  void addLocal(const char* name, Observer o, bool callNow);
  zk::scancontrol::BundleRef bundle() const;
  std::optional<std::string> pidText() const;

  zk::ns::Ref<zk::ns::Object> sender_;
  // Selection: written by callers, read by the status thread (the product
  // id text), so kept under selectionLock_.
  mutable std::mutex selectionLock_;
  zk::scancontrol::BundleRef deviceBundle_;
  std::optional<std::string> deviceName_;
  std::optional<std::string> devicePID_;
  std::atomic<uint64_t> generation_{0};  // bumped by every change of selection
  // The status, handed over from the status thread under statusLock_.
  mutable std::mutex statusLock_;
  Value scannerInfo_;
  std::atomic<bool> waiting_{false};
  std::mutex instanceLock_;  // the contact with the shortcut manager
  std::atomic<bool> contactResult_{false};
  // The distributed trigger.
  std::mutex synchro_;
  std::optional<uint64_t> due_;  // clock microseconds
  std::atomic<uint64_t> watcherPasses_{0};
  std::atomic<int> statusThreads_{0};
};

}  // namespace brevix

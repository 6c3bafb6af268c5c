// Purgewell: on the installer's button-1 action, finds what earlier
// installations of the suite left behind (the paths in the main bundle's
// Purgewell.plist, created up to 1 October 2009), hands that list to the
// installer through the model, and drops those items' tiles from the
// user's Dock. It removes no file itself: it only sets the rules of the
// shared file manager the installer removes with.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZKInstallerPlugin.h"
#include "zkfilemanager.h"

namespace purgewell {

using zk::installer::Value;

// Local midnight at the start of 1 October 2009 ("10/01/2009" read as
// month/day/year), in seconds since 1970 UTC.
double creationCutOff();

class PurgewellPlugin : public zk::installer::TVMBasePlugin {
 public:
  PurgewellPlugin();
  ~PurgewellPlugin() override;

  bool hasPluginView() override { return false; }
  long performButton1Action() override;
  long performButton4Action() override { return 0; }
  void moreInfoSheetDidEnd(zk::installer::Panel*, long, void*) {}
  void setControls() {}

  // The file manager's answers.
  bool shouldRemoveItemAtPath(const std::string&) { return true; }
  bool shouldProceedAfterError(int, const std::string&) { return false; }

  // Internal steps, open to tests.
  void removeItem(const std::string& path);
  void doWildcardRemove(const std::string& pattern);
  void removeItemFromDock(const std::string& path);
  Value initDocPlist();

  const std::vector<std::string>& uninstallList() const { return uninstallList_; }
  bool changedDock() const { return changedDock_; }
  zk::plist::Format dockPlistFormat() const { return dockPlistFormat_; }
  static std::string dockPlistPath();

 private:
  class Delegate;
  // Names that came from a folder listing are never patterns again, even
  // when they hold a "*" themselves.
  void removeItem(const std::string& path, bool fromListing);

  std::shared_ptr<Delegate> delegate_;  // the file manager holds it weakly
  bool changedDock_ = false;
  Value dockPlist_;
  zk::plist::Format dockPlistFormat_ = zk::plist::Format::XML;
  std::vector<std::string> uninstallList_;
};

}  // namespace purgewell

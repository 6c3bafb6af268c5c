/*
 * Collects the paths of old items, publishes them in the installer model and edits the Dock
 * preferences to match. performButton1Action passes each listed path to removeItem, which hands
 * patterns to doWildcardRemove and gets the matching names back one at a time. A path that exists
 * and is old enough is recorded, registered with the shared file manager and looked up in the
 * Dock. Dock changes gather in dockPlist_ and are written once, after the whole list has been
 * worked through.
 */
#include "PurgewellPlugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "zkfiledates.h"
#include "zkfs.h"
#include "zknslog.h"
#include "zkscript.h"

namespace purgewell {
namespace {

// performButton1Action sets these model keys to empty arrays, replacing whatever they held.
const char* const kEmptyListKeys[] = {"Devices To Uninstall", "Login Items", "Package Identifier List",
                                      "Relative Paths List", "Uninstall Empty Items", "Uninstall List"};

// A folder whose contents may be expanded from a pattern for a privileged
// remover: a real folder (not a link) owned by root or by us and writable
// by nobody else.
bool trustedFolder(const std::string& folder) {
  struct stat st {};
  // lstat examines a link itself, so a link to a folder fails the S_ISDIR test.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The size test comes first because the unsigned subtraction would wrap for a short string.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

class PurgewellPlugin::Delegate : public zk::ns::FileManagerDelegate {
 public:
  explicit Delegate(PurgewellPlugin* owner) : owner_(owner) {}
  bool shouldRemoveItemAtPath(zk::ns::FileManager&, const std::string& path) override {
    return owner_->shouldRemoveItemAtPath(path);
  }
  bool shouldProceedAfterError(zk::ns::FileManager&, int err, const std::string& path) override {
    return owner_->shouldProceedAfterError(err, path);
  }

 private:
  PurgewellPlugin* owner_;  // owns this delegate, so always outlives it
};

double creationCutOff() {
  struct tm tm {};
  // tm counts years from 1900, giving 109, and months from 0. The -1 below lets mktime work out
  // whether summer time applies.
  tm.tm_year = 2009 - 1900;
  tm.tm_mon = 9;  // October
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

PurgewellPlugin::PurgewellPlugin() : delegate_(std::make_shared<Delegate>(this)) {}

PurgewellPlugin::~PurgewellPlugin() {
  auto& fm = zk::ns::FileManager::shared();
  // Another owner may have set its own delegate since, and that one is left in place.
  if (fm.delegate() == delegate_) fm.setDelegate({});
}

std::string PurgewellPlugin::dockPlistPath() { return zk::zkpath("~/Library/Preferences/com.apple.dock.plist"); }

long PurgewellPlugin::performButton1Action() {
  zk::ns::NSLog(model() ? model()->description() : std::string("(null)"));
  // A repeated button press starts a new list instead of adding to the old one.
  uninstallList_.clear();
  uninstallList_.reserve(8);

  const std::string listPath = zk::installer::mainBundleResource("Purgewell", "plist");
  auto parsed = listPath.empty() ? zk::plist::ParseResult{Value(), "missing"} : zk::plist::parseFile(listPath);
  if (parsed.ok()) {
    if (auto items = parsed.value.asArray()) {
      for (const auto& item : *items)
        // Fixed system paths, put under the configured root like all others.
        if (const std::string* p = item.asString()) removeItem(zk::zkpath(*p));

      // The file is rewritten only if a tile was really taken out.
      if (dockPlist_.asDict() && changedDock_) {
        std::string error;
        auto bytes = zk::plist::serialise(dockPlist_, dockPlistFormat_, &error);
        if (bytes) {
          // Same form, owner and mode as the file it replaces.
          if (!zk::detail::replaceFileKeepingOwner(dockPlistPath(), *bytes, 0600, &error))
            zk::ns::NSLog("Purgewell: could not write the Dock preferences: " + error);
          zk::ns::ScriptRunner::current().run("tell application \"Dock\" to quit");
        }
      }
    }
  }

  // The keys are set even when the list could not be read; the model then gets empty arrays.
  Value installed = Value::array();
  for (const auto& p : uninstallList_) installed.asArray()->push_back(Value(p));
  setModelObjectForKey(installed, "Installed Items");
  for (const char* key : kEmptyListKeys) setModelObjectForKey(Value::array(), key);
  return 0;
}

void PurgewellPlugin::removeItem(const std::string& path) { removeItem(path, false); }

void PurgewellPlugin::removeItem(const std::string& path, bool fromListing) {
  // Names from a listing come back with fromListing set, so the two methods call each other one
  // level deep at most.
  if (!fromListing && path.find('*') != std::string::npos) {
    doWildcardRemove(path);
    return;
  }
  auto& fm = zk::ns::FileManager::shared();
  fm.setDelegate(delegate_);
  // The identity is taken before the date is checked, so expectItem receives that of the item as
  // first seen.
  auto identity = zk::ns::identityOf(path);
  if (!identity) return;
  auto created = zk::ns::FileDates::current().created(path);
  // An item without a known creation date is left out; one created exactly at the cut-off is still
  // listed.
  if (!created || *created > creationCutOff()) return;
  uninstallList_.push_back(path);
  fm.expectItem(path, *identity);
  removeItemFromDock(path);
}

void PurgewellPlugin::doWildcardRemove(const std::string& pattern) {
  zk::ns::NSLog("_doWildcardRemove:" + pattern);
  size_t slash = pattern.find_last_of('/');
  if (slash == std::string::npos) return;
  const std::string folder = pattern.substr(0, slash);
  const std::string name = pattern.substr(slash + 1);
  // For "/ab*" the folder is empty. It is listed as "/", but stays empty for joining, so a match
  // becomes "/abc" and not "//abc".
  const std::string dir = folder.empty() ? "/" : folder;
  if (!trustedFolder(dir)) return;
  std::vector<std::string> names;
  if (!zk::installer::listFolderSorted(dir, names)) return;
  size_t star = name.find('*');
  if (star == std::string::npos || name.find('*', star + 1) != std::string::npos) return;
  const std::string prefix = name.substr(0, star);
  const std::string suffix = name.substr(star + 1);
  for (const auto& n : names) {
    // Prefix and suffix are tested apart, so they may overlap ("ab*ba"
    // matches "aba").
    if (n.compare(0, prefix.size(), prefix) == 0 && endsWith(n, suffix)) removeItem(folder + "/" + n, true);
  }
}

void PurgewellPlugin::removeItemFromDock(const std::string& path) {
  // The tiles are erased through this copy while dockPlist_ is what gets written, so the code
  // relies on both sharing their containers.
  Value dock = initDocPlist();
  if (!dock.asDict()) return;
  auto apps = dock.asDict()->get("persistent-apps").asArray();
  if (!apps) return;
  auto matches = [&](const Value& tile) {
    // Each level may be missing or of another type; such a tile does not match and stays.
    auto t = tile.asDict();
    auto tileData = t ? t->get("tile-data").asDict() : nullptr;
    auto fileData = tileData ? tileData->get("file-data").asDict() : nullptr;
    const Value urlValue = fileData ? fileData->get("_CFURLString") : Value();
    const std::string* url = urlValue.asString();
    return url && *url == path;  // the exact path only; URL forms stay
  };
  // remove_if only moves the kept tiles forward, and erase then cuts the rest off. With no match
  // the method leaves before setting changedDock_.
  auto first = std::remove_if(apps->begin(), apps->end(), matches);
  if (first == apps->end()) return;
  apps->erase(first, apps->end());
  changedDock_ = true;
}

Value PurgewellPlugin::initDocPlist() {
  // A successful read is kept, so later removals add to the same edited copy. After a failed read
  // the next call tries again.
  if (!dockPlist_.asDict()) {
    auto parsed = zk::plist::parseFile(dockPlistPath());
    if (parsed.ok() && parsed.value.asDict()) {
      dockPlist_ = parsed.value;
      dockPlistFormat_ = parsed.format;
    }
  }
  return dockPlist_;
}

}  // namespace purgewell

extern "C" __attribute__((visibility("default"))) zk::installer::TVMBasePlugin* ZKInstallerPluginCreate() {
  return new purgewell::PurgewellPlugin;
}

// Bundles as Core sees them: the folder, its information dictionary, its
// resources and "PlugIns" folder, and its code, loaded through zk::Bundle
// with the class registry told which bundle is loading.
#pragma once
#include <string>
#include <vector>

#include "zkvalue.h"

namespace zk {
class Bundle;
}

namespace zk::ns {

class ZKNS_API NSBundle : public Object {
 public:
  // Null when the folder cannot be opened as a bundle.
  static Ref<NSBundle> open(const std::string& path);
  const std::string& path() const { return path_; }
  // Info.plist as a dictionary (an empty dictionary when absent or unreadable).
  Value infoDictionary();
  std::string resourcesPath() const;
  // "PlugIns" inside the resources folder.
  std::string plugInsPath() const;
  // The text of `key` in the strings table `table` ("InfoPlist" for the
  // information dictionary's own texts): "<lang>.lproj/<table>.strings" in
  // the resources, a property-list dictionary in either form, for the
  // user's preferred language ("de_DE", then "de"), then "en" and
  // "English". A key no table has stands for itself.
  std::string localizedString(const std::string& key, const std::string& table = "InfoPlist");
  // Loads the code; classes it registers are recorded as this bundle's.
  bool load();
  bool isLoaded() const { return loaded_; }
  std::string className() const override { return "NSBundle"; }

 private:
  NSBundle() = default;
  std::string path_;
  std::shared_ptr<zk::Bundle> bundle_;
  Value info_;
  bool infoRead_ = false;
  // Tables read so far, by table name: the first one found for the
  // languages tried, or an empty dictionary.
  std::vector<std::pair<std::string, Value>> strings_;
  bool loaded_ = false;
};

namespace fs {
ZKNS_API bool exists(const std::string& path);
// Follows symbolic links.
ZKNS_API bool isFolder(const std::string& path);
// One-level listing, names sorted bytewise; "." and ".." left out.
ZKNS_API std::vector<std::string> list(const std::string& folder);
// Whole regular file of at most maxBytes; none on failure.
ZKNS_API Value readFile(const std::string& path, size_t maxBytes = 16u << 20);
ZKNS_API bool createEmptyFile(const std::string& path, unsigned mode);
}  // namespace fs

}  // namespace zk::ns

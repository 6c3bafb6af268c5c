/*
 * Wraps an opened bundle with cached access to its information dictionary and string tables, and
 * loads its code so that classes registered meanwhile carry its path. Both caches fill on first
 * use and are not refreshed, so later changes on disk go unnoticed by the same object. The fs
 * functions at the end wrap POSIX calls and report failure as false, an empty list or an empty
 * value.
 */
#include "zknsbundle.h"
#include "zksystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "zkbundle.h"
#include "zkclass.h"
#include "zkfs.h"
#include "zkplistio.h"

namespace zk::ns {

Ref<NSBundle> NSBundle::open(const std::string& path) {
  auto b = zk::Bundle::open(path);
  if (!b) return nullptr;
  Ref<NSBundle> r(new NSBundle);
  r->path_ = path;
  r->bundle_ = std::move(b);
  return r;
}

Value NSBundle::infoDictionary() {
  if (!infoRead_) {
    // Set before the read, so a missing or unusable file is not tried again and stays an empty
    // dictionary.
    infoRead_ = true;
    Value v = plist::readFile(bundle_->infoPlistPath(), nullptr, plist::Limits{1u << 20, 32});
    info_ = v.isDict() ? v : Value::dict();
  }
  return info_;
}

std::string NSBundle::resourcesPath() const { return bundle_->resourcesDir(); }

std::string NSBundle::localizedString(const std::string& key, const std::string& table) {
  Value* found = nullptr;
  for (auto& [name, dict] : strings_) {
    if (name == table) found = &dict;
  }
  if (!found) {
    // For "de-AT" the order is "de-AT", "de", "en", "English". The first table that reads as a
    // dictionary wins whole: a key it lacks comes back as the key itself, not from the next
    // language.
    std::vector<std::string> languages;
    if (auto lang = sys::preferredLanguage()) {
      languages.push_back(*lang);
      const auto cut = lang->find_first_of("_-");
      if (cut != std::string::npos) languages.push_back(lang->substr(0, cut));
    }
    languages.push_back("en");
    languages.push_back("English");
    Value dict = Value::dict();
    for (const std::string& lang : languages) {
      if (lang.find('/') != std::string::npos || lang == "." || lang == "..") continue;
      const std::string path = resourcesPath() + "/" + lang + ".lproj/" + table + ".strings";
      if (!fs::exists(path)) continue;
      Value v = plist::readFile(path, nullptr, plist::Limits{1u << 20, 8});
      if (v.isDict()) {
        dict = v;
        break;
      }
    }
    // An empty dictionary is stored too, which saves searching again for a table that is nowhere.
    strings_.emplace_back(table, dict);
    found = &strings_.back().second;
  }
  Value text = found->get(key);
  return text.isString() ? text.str() : key;
}
std::string NSBundle::plugInsPath() const { return resourcesPath() + "/PlugIns"; }

bool NSBundle::load() {
  if (loaded_) return true;
  static std::recursive_mutex loadLock;  // one bundle's code loads at a time
  std::lock_guard<std::recursive_mutex> g(loadLock);
  std::string before = "";
  // The loading path is one value for the whole process; without the lock, two threads' loads
  // could mark each other's classes.
  ClassRegistry::setLoadingBundle(path_);
  bool ok = bundle_->load();
  ClassRegistry::setLoadingBundle(before);
  // A failed load leaves this false, so the next call tries again.
  loaded_ = ok;
  return ok;
}

namespace fs {
// lstat counts a dangling link as existing, whereas isFolder follows links.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}
bool isFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
std::vector<std::string> list(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  // readdir promises no order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}
Value readFile(const std::string& path, size_t maxBytes) {
  std::string bytes;
  if (!zk::detail::readFile(path, maxBytes, bytes, nullptr)) return {};
  return Value::data(Bytes(bytes.begin(), bytes.end()));
}
bool createEmptyFile(const std::string& path, unsigned mode) {
  // O_EXCL makes creation fail if the name is taken, even by a link; the umask still trims mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}
}  // namespace fs

}  // namespace zk::ns

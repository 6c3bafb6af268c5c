// The process's shared file manager: removals that ask a delegate first.
//
// The delegate is held weakly, so an object that made itself the delegate
// and went away leaves no dangling pointer behind: the manager then acts as
// if there were none. A caller that chose items for removal earlier can
// record what each item was (device and inode, taken with lstat); removal
// re-checks that just before it unlinks, so an item swapped for another (a
// link planted in its place, say) is refused. Removal never follows links:
// a link is removed as itself.
#pragma once
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zkobject.h"

namespace zk::ns {

class FileManager;

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// lstat's device and inode; nullopt when nothing is at the path.
ZKNS_API std::optional<FileIdentity> identityOf(const std::string& path);

class ZKNS_API FileManagerDelegate {
 public:
  virtual ~FileManagerDelegate() = default;
  // Asked before each item is removed; false skips it (no error).
  virtual bool shouldRemoveItemAtPath(FileManager&, const std::string&) { return true; }
  // Asked after an item could not be removed; false stops the removal.
  virtual bool shouldProceedAfterError(FileManager&, int /*errnum*/, const std::string&) { return false; }
};

class ZKNS_API FileManager {
 public:
  static FileManager& shared();

  void setDelegate(std::weak_ptr<FileManagerDelegate> delegate);
  // The delegate while it lives; nullptr otherwise.
  std::shared_ptr<FileManagerDelegate> delegate() const;

  // lstat: a link counts as existing even when it points nowhere.
  bool fileExistsAtPath(const std::string& path) const;

  // Remembers what the item at `path` was when it was chosen.
  void expectItem(const std::string& path, FileIdentity identity);
  void forgetExpectedItems();

  // Removes the item and, for a folder, everything in it. False, with the
  // errno in *errnum, when the item was not (wholly) removed: missing, not
  // what was recorded for it, or an error the delegate did not let pass.
  bool removeItemAtPath(const std::string& path, int* errnum = nullptr);

 private:
  FileManager() = default;
  bool removeAt(int dirfd, const std::string& name, const std::string& path, int* errnum);
  bool failed(int err, const std::string& path, int* errnum);

  mutable std::mutex lock_;
  std::weak_ptr<FileManagerDelegate> delegate_;
  std::map<std::string, FileIdentity> expected_;
};

}  // namespace zk::ns

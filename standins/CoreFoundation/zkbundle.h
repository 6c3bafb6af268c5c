// Bundles: <Name>.bundle/Contents/{Info.plist, Resources/, Linux/<Name>.so}.
// An "Executable" key in Info.plist overrides the code file's name.
//
// Code is loaded with dlopen(RTLD_NOW | RTLD_LOCAL) and never unloaded;
// opening the same bundle again reuses the loaded handle. Loading checks:
// absolute path only; the code file and its folders are owned by root or the
// effective user and not writable by group or others.
#pragma once
#include <memory>
#include <string>

#include "zkpath.h"

namespace zk {

class ZKCF_API Bundle {
 public:
  // nullptr when the folder or its code file is missing or fails the checks.
  static std::shared_ptr<Bundle> open(const std::string& bundlePath);
  // True when the path names an existing file-system object.
  static bool exists(const std::string& path);

  const std::string& path() const { return path_; }
  std::string resourcesDir() const;   // <path>/Contents/Resources
  std::string infoPlistPath() const;  // <path>/Contents/Info.plist
  std::string executablePath() const;
  std::string plugInsDir() const;     // <path>/Contents/PlugIns
  // Loads the code on first use; nullptr when the symbol or the code is missing.
  void* function(const char* name);
  bool load();
  const std::string& lastError() const { return error_; }

 private:
  explicit Bundle(std::string path);
  std::string path_;
  std::string real_;  // the folder with links resolved
  std::string code_;  // code file under real_
  std::string error_;
  void* handle_ = nullptr;
};

}  // namespace zk

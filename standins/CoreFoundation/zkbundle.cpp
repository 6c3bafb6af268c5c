#include "zkbundle.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "zkplist.h"

namespace zk {
namespace {

// Loaded code and live bundle objects, process-wide (per copy of this
// library). Never destroyed: code may look bundles up while the process
// exits, and nothing is ever unloaded.
struct Registry {
  std::mutex lock;
  std::unordered_map<std::string, std::weak_ptr<Bundle>> bundles;  // by resolved folder
  std::unordered_map<std::string, void*> handles;                  // by resolved code file
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

std::string parentOf(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

bool trustedOwner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

// The code file and every folder above it: owned by root or us and writable
// by nobody else. Folders above the bundle may be shared when sticky (as
// /tmp is): others can then add entries but not replace ours.
bool trustedChain(const std::string& realCode, const std::string& realBundle, std::string& why) {
  struct stat st{};
  if (::lstat(realCode.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "code file is not a regular file: " + realCode;
    return false;
  }
  if (!trustedOwner(st) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    why = "code file is writable by others or owned by another user: " + realCode;
    return false;
  }
  std::string dir = realCode;
  do {
    dir = parentOf(dir);
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      why = "cannot check folder " + dir;
      return false;
    }
    const bool insideBundle = dir.size() >= realBundle.size() && dir.compare(0, realBundle.size(), realBundle) == 0 &&
                              (dir.size() == realBundle.size() || dir[realBundle.size()] == '/');
    const bool shared = st.st_mode & (S_IWGRP | S_IWOTH);
    if (!trustedOwner(st) || (shared && (insideBundle || !(st.st_mode & S_ISVTX)))) {
      why = "folder is writable by others or owned by another user: " + dir;
      return false;
    }
  } while (dir != "/");
  return true;
}

bool usableFileName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

// Contents/Linux/<name>.so, <name> from the Info.plist "Executable" key or
// else the folder name without ".bundle". "" when the key names no file.
std::string codePathFor(const std::string& bundle) {
  std::string base = bundle.substr(bundle.find_last_of('/') + 1);
  constexpr std::string_view kSuffix = ".bundle";
  if (base.size() > kSuffix.size() && base.compare(base.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    base.resize(base.size() - kSuffix.size());
  std::string name = base;
  plist::ParseResult info = plist::parseFile(bundle + "/Contents/Info.plist");
  if (info.ok()) {
    if (auto d = info.value.asDict()) {
      if (const plist::Value* exe = d->find("Executable")) {
        if (const std::string* s = exe->asString()) {
          if (!usableFileName(*s)) return {};
          name = *s;
        }
      }
    }
  }
  constexpr std::string_view kSo = ".so";
  if (!(name.size() > kSo.size() && name.compare(name.size() - kSo.size(), kSo.size(), kSo) == 0)) name += kSo;
  return bundle + "/Contents/Linux/" + name;
}

}  // namespace

Bundle::Bundle(std::string path) : path_(std::move(path)) {}

bool Bundle::exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::shared_ptr<Bundle> Bundle::open(const std::string& bundlePath) {
  if (bundlePath.empty() || bundlePath[0] != '/') return nullptr;  // never relative to the working folder
  std::string real = resolved(bundlePath);
  struct stat st{};
  if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;

  std::string path = bundlePath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string code = codePathFor(real);
  if (code.empty()) return nullptr;
  std::string realCode = resolved(code);
  std::string why;
  if (realCode.empty() || !trustedChain(realCode, real, why)) return nullptr;

  Registry& reg = registry();
  std::lock_guard<std::mutex> hold(reg.lock);
  if (auto it = reg.bundles.find(real); it != reg.bundles.end()) {
    if (auto live = it->second.lock()) return live;
  }
  std::shared_ptr<Bundle> b(new Bundle(path));
  b->real_ = real;
  b->code_ = code;
  if (auto h = reg.handles.find(realCode); h != reg.handles.end()) b->handle_ = h->second;
  reg.bundles[real] = b;
  return b;
}

std::string Bundle::resourcesDir() const { return path_ + "/Contents/Resources"; }
std::string Bundle::infoPlistPath() const { return path_ + "/Contents/Info.plist"; }
std::string Bundle::plugInsDir() const { return path_ + "/Contents/PlugIns"; }

std::string Bundle::executablePath() const {
  if (code_.empty()) return {};
  // Report it under the path the bundle was opened with.
  return path_ + code_.substr(real_.size());
}

bool Bundle::load() {
  Registry& reg = registry();
  std::lock_guard<std::mutex> hold(reg.lock);
  if (handle_) return true;
  std::string realCode = resolved(code_);
  if (realCode.empty()) {
    error_ = "code file missing: " + code_;
    return false;
  }
  // Checked again: the file may have changed since the bundle was opened.
  if (std::string why; !trustedChain(realCode, real_, why)) {
    error_ = why;
    return false;
  }
  if (auto h = reg.handles.find(realCode); h != reg.handles.end()) {
    handle_ = h->second;
    return true;
  }
  ::dlerror();
  void* h = ::dlopen(realCode.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    error_ = e ? e : "cannot load " + realCode;
    return false;
  }
  reg.handles.emplace(realCode, h);  // never dlclose'd
  handle_ = h;
  error_.clear();
  return true;
}

void* Bundle::function(const char* name) {
  if (!name || !*name || !load()) return nullptr;
  ::dlerror();
  return ::dlsym(handle_, name);
}

}  // namespace zk

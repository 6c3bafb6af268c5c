// A scratch file-system root for Brevixkit tests: sets ZK_ROOT (before
// anything maps a path; one test per process), the stand-in models and
// workflows, and helpers to read and write the preferences file the way
// another process would.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ZKQuillonBundle.h"
#include "ZKWorkflowManager.h"
#include "zkplist.h"

namespace zktest {

struct BrevixRoot {
  std::string path;

  explicit BrevixRoot(const char* prefix = "zk-brevix") {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (char* p = ::mkdtemp(tmpl.data())) path = p;
    ::setenv("ZK_ROOT", path.c_str(), 1);
    ::unsetenv("ZK_SIM_DEVICE");
    zk::scancontrol::ZKQuillonBundle::resetForTesting();
    zk::workflows::ZKWorkflowManager::resetForTesting();
  }
  ~BrevixRoot() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  BrevixRoot(const BrevixRoot&) = delete;
  BrevixRoot& operator=(const BrevixRoot&) = delete;

  static zk::scancontrol::ModelDescription model(std::string name, std::string number, uint16_t pid,
                                                 std::optional<std::vector<std::string>> buttons = {},
                                                 int type = 0) {
    zk::scancontrol::ModelDescription m;
    m.modelName = std::move(name);
    m.modelNumber = std::move(number);
    m.deviceID = pid;
    m.buttons = std::move(buttons);
    m.quillonType = type;
    return m;
  }

  // Three workflows; "Scan to File" and "Scan to PDF" have bundles naming them.
  void standardWorkflows() {
    namespace fs = std::filesystem;
    std::vector<zk::workflows::ZKWorkflow> list;
    for (const char* name : {"Scan to File", "Scan to PDF"}) {
      const std::string folder = path + "/Workflows/" + name + ".workflow";
      fs::create_directories(folder + "/Contents");
      zk::plist::Value info = zk::plist::Value::dict();
      info.asDict()->set("CFBundleName", zk::plist::Value(name));
      info.asDict()->set("CFBundleIdentifier", zk::plist::Value(std::string("com.zk.wf.") + name));
      zk::plist::writeFile(folder + "/Contents/Info.plist", info);
      list.push_back({folder, std::string("wf.") + name, std::string(name) + " (display)", ""});
    }
    list.push_back({"", "wf.Plain", "Plain", ""});
    zk::workflows::ZKWorkflowManager::setWorkflows(1, 2, list);
  }

  std::string prefsFolder() const { return path + "/Preferences"; }
  std::string prefsFile() const { return prefsFolder() + "/com.zk.brevix.scannerprefs.plist"; }

  zk::plist::ParseResult readPrefs() const { return zk::plist::parseFile(prefsFile()); }

  // Writes the file as another process would and dates it `secondsAfter`
  // the given modification date.
  void writeAsOtherProcess(const zk::plist::Value& root, double mtime, zk::plist::Format format = zk::plist::Format::XML) const {
    zk::plist::replaceFile(prefsFile(), root, format);
    setMtime(prefsFile(), mtime);
  }
  static void setMtime(const std::string& file, double seconds) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = time_t(seconds);
    ts[0].tv_nsec = ts[1].tv_nsec = long((seconds - double(time_t(seconds))) * 1e9);
    ::utimensat(AT_FDCWD, file.c_str(), ts, 0);
  }
  static double mtimeOf(const std::string& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
  }
  static void writeText(const std::string& file, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }

  // A copy of Brevixkit's bundle (code, Info.plist, resources) without the
  // named resources, for the missing-template cases.
  std::string bundleCopyWithout(const std::vector<std::string>& leftOut) const {
    namespace fs = std::filesystem;
    const std::string copy = path + "/Copy/Brevixkit.bundle";
    fs::create_directories(copy);
    fs::copy(BREVIX_BUNDLE_PATH, copy, fs::copy_options::recursive);
    for (const auto& name : leftOut) fs::remove(copy + "/Contents/Resources/" + name);
    return copy;
  }
};

}  // namespace zktest

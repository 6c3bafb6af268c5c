// A scratch root (ZK_ROOT) holding an installer application bundle, with
// the system log captured. Make it before anything maps a path: the root is
// read once per process, and every test runs in its own process.
#pragma once
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZKInstallerPlugin.h"
#include "zknslog.h"

namespace zktest {

// It looks at a link itself, not its target. A failed lookup gives 0xFFFF, which no real mode can
// equal because modes are masked to 07777, so comparing a missing file with an expected mode
// fails.
inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
}

class InstallerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/zk-installer-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer; the finished name is then copied to root.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    ::setenv("ZK_ROOT", root.c_str(), 1);
    app = root + "/Installer.app";
    std::filesystem::create_directories(app + "/Contents/Resources");
    zk::installer::setMainBundlePath(app);
    // The callback holds this fixture's address and appends to log, so TearDown replaces it with
    // an empty one before the fixture goes away.
    zk::ns::setLogCapture([this](const std::string& entry) { log.push_back(entry); });
  }
  void TearDown() override {
    zk::ns::setLogCapture({});
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }


 public:
  static void write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void writePlist(const std::string& path, const zk::plist::Value& v,
                         zk::plist::Format format = zk::plist::Format::XML) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // A failed assertion here returns from this helper only; the calling test is marked as failed
    // but runs on.
    ASSERT_TRUE(zk::plist::replaceFile(path, v, format));
  }

 protected:
  static zk::plist::Value strings(const std::vector<std::string>& items) {
    auto a = zk::plist::Value::array();
    for (const auto& s : items) a.asArray()->push_back(zk::plist::Value(s));
    return a;
  }

  std::string root, app;
  std::vector<std::string> log;
};

}  // namespace zktest

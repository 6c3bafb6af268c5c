// A scratch root (ZK_ROOT) with the system log captured, CUPS pointed at a
// socket that does not exist (so the machine's own scheduler is never
// asked), and helpers for the scan-parameters file and image files.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Duplora.h"
#include "ImageFiles.h"
#include "zknslog.h"

namespace zktest {

class DuploraFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/zk-duplora-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    ::setenv("ZK_ROOT", root.c_str(), 1);
    ::setenv("CUPS_SERVER", (root + "/no-scheduler.sock").c_str(), 1);
    zk::ns::setLogCapture([this](const std::string& e) { log.push_back(e); });
  }
  void TearDown() override {
    zk::ns::setLogCapture({});
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // The scan-parameters file with one entry for `appId`.
  void writeScanParameters(const std::string& appId, const zk::plist::Value& entry) {
    auto rootDict = zk::plist::Value::dict();
    rootDict.asDict()->set(appId, entry);
    const std::string p = duplora::Duplora::scanParametersPath();
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    ASSERT_TRUE(zk::plist::replaceFile(p, rootDict, zk::plist::Format::XML));
  }
  std::string png(const std::string& name, uint32_t w, uint32_t h, Rgb c = {255, 0, 0}, double dpi = 0) {
    const std::string p = root + "/" + name;
    EXPECT_TRUE(writePng(p, w, h, c, dpi));
    return p;
  }
  static zk::plist::Value list(const std::vector<std::string>& items) {
    auto a = zk::plist::Value::array();
    for (const auto& s : items) a.asArray()->push_back(zk::plist::Value(s));
    return a;
  }

  std::string root;
  std::vector<std::string> log;
};

// Records every job with the page's geometry.
struct RecordingPrintSystem : zk::appkit::PrintSystem {
  std::vector<std::string> names{"Office", "Lab"};
  std::optional<std::string> defaultName{"Office"};
  std::vector<zk::appkit::PageJob> jobs;
  std::vector<std::string> printers() { return names; }
  std::vector<std::string> printerNames() override { return names; }
  std::optional<std::string> defaultPrinter() override { return defaultName; }
  std::optional<zk::appkit::Size> paperSize(const std::string& p) override {
    if (p == "Office") return zk::appkit::Size{612, 792};
    if (p == "Lab") return zk::appkit::Size{595, 842};
    return std::nullopt;
  }
  bool submit(const zk::appkit::PageJob& job) override {
    jobs.push_back(job);
    return true;
  }
};

}  // namespace zktest

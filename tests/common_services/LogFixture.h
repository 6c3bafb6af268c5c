// A logging set-up for one test: preference values written, the library put
// back to its load state so that the settings are read afresh, the clock in
// manual mode, and helpers to read what reached the log file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <iomanip>
#include <regex>
#include <sstream>
#include <string>

#include "MacFunctions.h"
#include "TestEnv.h"
#include "zkclock.h"
#include "zkprefs.h"

namespace qtest {

constexpr const char* kRegistryDomain = "com.zk.brevix.registry";

struct LogPrefs {
  int64_t enabled = 1;
  int64_t destination = 1;
  int64_t level = 0x9FFFFFFF;
  bool withFile = true;  // LogFile set to the test's own file
};

class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    ClearRegistryPrefs();
    logFile_ = Root().path + "/test.log";
    std::remove(logFile_.c_str());
  }
  void TearDown() override { ClearRegistryPrefs(); }

  void Configure(const LogPrefs& p) {
    ClearRegistryPrefs();
    ASSERT_TRUE(zk::prefs::setNumber(kRegistryDomain, "LogEnabled", p.enabled));
    ASSERT_TRUE(zk::prefs::setNumber(kRegistryDomain, "LogDestination", p.destination));
    ASSERT_TRUE(zk::prefs::setNumber(kRegistryDomain, "LogLevel", p.level));
    if (p.withFile) {
      ASSERT_TRUE(zk::prefs::setString(kRegistryDomain, "LogFile", logFile_));
    }
    qcommon_test_reset();
  }

  std::string LogText() const { return ReadFile(logFile_); }

  // The log text with the banner(s) and the asctime stamps replaced by
  // placeholders, for byte-for-byte comparison of everything else.
  std::string Normalised() const { return Normalise(LogText()); }

  static std::string Normalise(const std::string& text) {
    static const std::regex stamp(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4})");
    std::string out = std::regex_replace(text, stamp, "<time>");
    const std::string banner = Banner(GetCurrentProcessId(), GetCurrentThreadId(), true);
    for (size_t at; (at = out.find(banner)) != std::string::npos;) out.replace(at, banner.size(), "<banner>");
    return out;
  }

  static std::string Hex(DWORD v) {
    std::ostringstream s;
    s << std::hex << v;
    return s.str();
  }

  static std::string Banner(DWORD pid, DWORD tid, bool threadChanged) {
    const std::string stars(34, '*');
    std::string b = "\n" + stars + "\n**** PID=0x" + Hex(pid) + "(No Module)";
    if (threadChanged) {
      b += ", TID=0x" + Hex(tid) + " ****\n";
    } else {
      b += " ****\n**** TID=0x" + Hex(tid) + " ****\n";
    }
    return b + stars + "\n\n";
  }

  std::string logFile_;
};

}  // namespace qtest

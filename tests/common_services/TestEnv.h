// Scratch environment for the common-library tests.
//
// The library's global logger is built during static initialisation and
// reads the preferences, the root and the clock mode then. This object runs
// before it (init_priority) and points ZK_ROOT at a fresh scratch folder and
// the clock at manual mode, so that nothing a test does touches the
// machine's own folders and every wait is virtual.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zkpath.h"

namespace qtest {

struct ScratchRoot {
  std::string path;
  ScratchRoot() {
    char tmpl[] = "/tmp/qcommon-test-XXXXXX";
    if (char* p = ::mkdtemp(tmpl)) path = p;
    ::setenv("ZK_ROOT", path.c_str(), 1);
    ::setenv("ZK_CLOCK", "manual", 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~ScratchRoot() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

inline ScratchRoot& Root() {
  static ScratchRoot root;
  return root;
}

// Forces the scratch root into place before any other static object.
struct RootAtLoad {
  RootAtLoad() { Root(); }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// The registry domain's preference file, as the stand-in keeps it.
inline std::string RegistryPrefsFile() {
  return zk::userPreferencesDir() + "/com.zk.brevix.registry.plist";
}

inline void ClearRegistryPrefs() {
  std::error_code ec;
  std::filesystem::remove(RegistryPrefsFile(), ec);
}

// Writes the domain's file by hand, for kinds the writer does not offer
// (arrays, dictionaries, dates); `entries` is the body of the top dictionary.
inline void WriteRegistryPrefsXml(const std::string& entries) {
  std::filesystem::create_directories(zk::userPreferencesDir());
  std::ofstream out(RegistryPrefsFile(), std::ios::binary | std::ios::trunc);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      << "<plist version=\"1.0\">\n<dict>\n"
      << entries << "</dict>\n</plist>\n";
}

}  // namespace qtest

// One per test executable (in TestEnv.cpp).
extern qtest::RootAtLoad g_qtestRootAtLoad;

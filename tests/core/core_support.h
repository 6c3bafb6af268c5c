// Test support for Core: a scratch file-system root set before anything reads
// ZK_ROOT (each test runs in its own process), and small file helpers.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace coretest {

inline const std::string& scratchRoot() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/zk-core-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    std::string r = made ? made : "/tmp";
    setenv("ZK_ROOT", r.c_str(), 1);
    return r;
  }();
  return root;
}

// Forces the root to be set during static initialisation of the test program.
inline const bool kRootReady = !scratchRoot().empty();

inline void mkdirs(const std::string& path) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) {
      cur = cur.empty() ? "/" : cur;
      continue;
    }
    cur += (cur.empty() || cur.back() == '/' ? "" : "/") + part;
    mkdir(cur.c_str(), 0755);
  }
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace coretest

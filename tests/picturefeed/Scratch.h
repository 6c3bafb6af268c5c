// A fresh scratch folder per test: ZK_ROOT points at it and it becomes the
// working directory (every test runs in its own process).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ImageFiles.h"

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = std::filesystem::temp_directory_path() / "pf-test-XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    root_ = base;
    ::setenv("ZK_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/Preferences");
    ASSERT_EQ(::chdir(root_.c_str()), 0);
  }
  void TearDown() override {
    if (::chdir("/") != 0) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  std::string Write(const std::string& name, const zkimg::Bytes& data) const {
    const std::string p = Path(name);
    EXPECT_TRUE(zkimg::WriteFile(p, data)) << p;
    return p;
  }
  std::string root_;
};

// Rows of a recognisable pattern: byte i of row y.
inline zkimg::Bytes Pattern(size_t rowBytes, size_t rows, uint32_t seed = 1) {
  zkimg::Bytes b(rowBytes * rows);
  uint32_t s = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < b.size(); ++i) {
    s = s * 1103515245u + 12345u;
    b[i] = uint8_t(s >> 16);
  }
  return b;
}

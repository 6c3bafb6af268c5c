// picturefeed's older edition of the Win32-style layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "MacFunctions.h"
#include "QCommonInternal.h"
#include "zkpath.h"
#include "TestEnv.h"
#include "zkclock.h"

namespace {

class CommonLegacyWin32 : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    qcommon_test_reset();
    dir_ = qtest::Root().path + "/files";
    std::filesystem::create_directories(dir_);
  }
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }
  void WriteText(const std::string& name, const std::string& text) const {
    FILE* f = std::fopen(PathOf(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string dir_;
};

TEST_F(CommonLegacyWin32, CreateDefaultFileModes) {
  struct Case {
    DWORD access;
    const char* mode;
  };
  // Read access opens read-only; access 1 still opens for update; every other
  // access creates or truncates.
  const Case cases[] = {{0x80000000u, "rb"}, {1u, "r+"}, {0x40000000u, "w+"}, {0xC0000000u, "w+"}, {2u, "w+"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(qcommon_detail::CreateDefaultFileMode(c.access), c.mode) << std::hex << c.access;
  }
}

TEST_F(CommonLegacyWin32, ReadAccessOpensAReadOnlyFileWithoutWriting) {
  WriteText("image.bmp", "BMdata");
  ASSERT_EQ(chmod(PathOf("image.bmp").c_str(), 0444), 0);
  HANDLE f = CreateDefaultFile(PathOf("image.bmp").c_str(), 0x80000000u, 0, nullptr, 3, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  ASSERT_NE(f, nullptr);
  DWORD done = 9;
  // The stream is read-only even for a privileged user: a write moves nothing.
  EXPECT_EQ(WriteFileIO(f, "xx", 2, &done, nullptr), 1);
  EXPECT_EQ(done, 0u);
  char buf[8] = {};
  EXPECT_EQ(ReadFileIO(f, buf, 6, &done, nullptr), 1);
  EXPECT_EQ(done, 6u);
  EXPECT_EQ(std::string(buf, 6), "BMdata");
  EXPECT_EQ(CloseFile(f), 1);
}

TEST_F(CommonLegacyWin32, OpenResults) {
  const std::string missing = PathOf("missing.bmp");
  EXPECT_EQ(CreateDefaultFile(missing.c_str(), 0x80000000u, 0, nullptr, 3, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateDefaultFile(missing.c_str(), 1u, 0, nullptr, 3, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateDefaultFile(missing.c_str(), 0x10000u, 0, nullptr, 3, 0, nullptr), nullptr);
  HANDLE w = CreateDefaultFile(missing.c_str(), 0x40000000u, 0, nullptr, 2, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  EXPECT_EQ(WriteFileIO(w, "ab", 2, &done, nullptr), 1);
  EXPECT_EQ(done, 2u);
  // "w+" reads back what it wrote.
  EXPECT_EQ(SetFilePointer(w, 0, nullptr, 0), 0u);
  char buf[2] = {};
  EXPECT_EQ(ReadFileIO(w, buf, 2, &done, nullptr), 1);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(CloseFile(w), 1);
}

TEST_F(CommonLegacyWin32, TempPathIsThePrivateFolder) {
  char buf[512];
  const std::string expected = zk::tempItemsDir() + "/";
  ASSERT_NE(expected, "/");
  EXPECT_EQ(GetTempPath(sizeof buf, buf), expected.size());
  EXPECT_EQ(std::string(buf), expected);
}

TEST_F(CommonLegacyWin32, SharedBehaviourIsTheSame) {
  SetLastError(5);
  EXPECT_EQ(GetLastError(), 5u);
  EXPECT_EQ(GetLastError(), 0u);
  HANDLE ev = CreateEvent(nullptr, 0, 0, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ev), 0xDEAD0001u);
  EXPECT_EQ(CloseFile(ev), 1);
}

}  // namespace

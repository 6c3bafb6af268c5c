// picturefeed's older edition of the Win32-style layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "LogSettings.h"
#include "MacFunctions.h"
#include "QCommonInternal.h"
#include "zkpath.h"
#include "TestEnv.h"
#include "zkclock.h"
#include "zkprefs.h"

namespace {

// Gives each test a reset library and a common folder for its files. The folder is not emptied
// between tests; it goes with the scratch root at exit, so tests that depend on a file being
// absent need a name of their own.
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
  // Starts at a value that neither call should return, so the zero below proves that the count was
  // stored and not just left alone.
  DWORD done = 9;
  // The stream is read-only even for a privileged user: a write moves nothing.
  EXPECT_EQ(WriteFileIO(f, "xx", 2, &done, nullptr), 1);
  EXPECT_EQ(done, 0u);
  char buf[8] = {};
  // All six bytes come back from the start of the file, so the refused write changed neither the
  // contents nor the position.
  EXPECT_EQ(ReadFileIO(f, buf, 6, &done, nullptr), 1);
  EXPECT_EQ(done, 6u);
  EXPECT_EQ(std::string(buf, 6), "BMdata");
  EXPECT_EQ(CloseFile(f), 1);
}

TEST_F(CommonLegacyWin32, OpenResults) {
  const std::string missing = PathOf("missing.bmp");
  EXPECT_EQ(CreateDefaultFile(missing.c_str(), 0x80000000u, 0, nullptr, 3, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateDefaultFile(missing.c_str(), 1u, 0, nullptr, 3, 0, nullptr), INVALID_HANDLE_VALUE);
  // Here a failed open gives null, where the two calls above give INVALID_HANDLE_VALUE; a caller
  // has to test for both. This check must come before the creating open below, while the file does
  // not exist yet.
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
  // An empty folder name would reduce the expected text to "/", and the comparisons below would
  // then prove nothing about the private folder.
  ASSERT_NE(expected, "/");
  // The result is the length without the terminating NUL, trailing slash included.
  EXPECT_EQ(GetTempPath(sizeof buf, buf), expected.size());
  EXPECT_EQ(std::string(buf), expected);
}

TEST_F(CommonLegacyWin32, SharedBehaviourIsTheSame) {
  SetLastError(5);
  EXPECT_EQ(GetLastError(), 5u);
  // Reading the error also clears it, so a caller that needs the code twice has to keep it from
  // the first read.
  EXPECT_EQ(GetLastError(), 0u);
  HANDLE ev = CreateEvent(nullptr, 0, 0, nullptr);
  // An event is represented by this fixed marker value and not by the address of an object.
  // CloseFile is also the call that closes it, and it reports success.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ev), 0xDEAD0001u);
  EXPECT_EQ(CloseFile(ev), 1);
}

// ---------------------------------------------------------------------------
// Log settings of the older edition

constexpr const char* kDomain = "com.zk.brevix.registry";

class CommonLegacySettings : public CommonLegacyWin32 {
 protected:
  void SetUp() override {
    CommonLegacyWin32::SetUp();
    // Cleared before and after each test, so that values written by one test cannot decide the
    // settings of another.
    qtest::ClearRegistryPrefs();
  }
  void TearDown() override { qtest::ClearRegistryPrefs(); }
  CLogSettings* Load() {
    // Drops the existing settings object, so the Instance call that follows builds a new one from
    // the stored preferences. Preferences must therefore be written before Load is called.
    qcommon_test_reset();
    return CLogSettings::Instance(_GUID{});
  }
};

TEST_F(CommonLegacySettings, WideNumberKeepsOnlyItsLowByte) {
  // The default-looking level 0x80000040 is above the int32 range, so the
  // store holds it as an 8-byte number and this edition keeps 0x40: only the
  // built-in default level logs errors here.
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogEnabled", 1));
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogDestination", 1));
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogLevel", 0x80000040LL));
  CLogSettings* s = Load();
  EXPECT_EQ(s->GetLogLevel(), 0x40u);
  EXPECT_FALSE(s->IsEnabled(0x80000002u));

  // Zeroed first, so bytes that the call does not write show as 0. The size goes in as the room
  // available, 8, and comes back as 4, the size of the value reported.
  uint64_t wide = 0;
  DWORD size = 8;
  DWORD type = 0;
  EXPECT_EQ(GetRegValue("LogLevel", &type, reinterpret_cast<BYTE*>(&wide), &size), 0);
  EXPECT_EQ(wide, 0x40u);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(size, 4u);
}

TEST_F(CommonLegacySettings, ReadsTheFourKeysItKnows) {
  // Stored as a boolean on purpose: the getter below still has to give the number 1.
  ASSERT_TRUE(zk::prefs::setBoolean(kDomain, "LogEnabled", true));
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogDestination", 1));
  // Lies within the int32 range, so unlike 0x80000040 it is kept whole and not reduced to its low
  // byte.
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogLevel", 0x10000042));
  ASSERT_TRUE(zk::prefs::setString(kDomain, "LogFile", "/x/pf.log"));
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogSizeKB", 20000));
  CLogSettings* s = Load();
  EXPECT_EQ(s->GetLogEnabled(), 1);
  EXPECT_EQ(s->GetLogDestination(), 1u);
  EXPECT_EQ(s->GetLogLevel(), 0x10000042u);
  char buf[32];
  EXPECT_EQ(s->GetLogFilename(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "/x/pf.log");
  // The level test is the same as in the current edition.
  EXPECT_TRUE(s->IsEnabled(0x2u));
  EXPECT_FALSE(s->IsEnabled(0x80000002u));
}

TEST_F(CommonLegacySettings, FirstLoggerCreatesTheSettingsAndTermDestroysOneCallLate) {
  // No global logger in this edition: nothing holds the settings at load.
  EXPECT_EQ(CLogSettings::s_Instance, nullptr);
  EXPECT_EQ(CLogSettings::s_RefCount, 0);
  // A value the count cannot have, so the 1 below shows that Instance stores the count through the
  // reference.
  LONG count = -5;
  CLogSettings* a = CLogSettings::Instance(count, _GUID{});
  EXPECT_EQ(count, 1);
  // The object exists already, so the name has no effect; the call just adds a second reference.
  EXPECT_EQ(CLogSettings::Instance("ignored"), a);
  // Term returns the count from before its own decrement. Two references give 2 and then 1, which
  // leaves 0 with the object still alive; the next call finds 0, returns it and destroys the
  // object.
  EXPECT_EQ(CLogSettings::Term(), 2);
  EXPECT_EQ(CLogSettings::Term(), 1);
  EXPECT_NE(CLogSettings::s_Instance, nullptr);
  EXPECT_EQ(CLogSettings::Term(), 0);
  EXPECT_EQ(CLogSettings::s_Instance, nullptr);
}

TEST_F(CommonLegacySettings, NameConstructorKeepsTheNameCutAt259) {
  EXPECT_STREQ(CLogSettings::Instance("picturefeed")->GetName(), "picturefeed");
  // Without this, the next Instance call would return the object already named "picturefeed" and
  // ignore the long name.
  qcommon_test_reset();
  // The temporary string is gone at the end of this statement, so the name read below must be the
  // object's own copy.
  CLogSettings* s = CLogSettings::Instance(std::string(300, 'm').c_str());
  EXPECT_EQ(std::string(s->GetName()), std::string(259, 'm'));
}

}  // namespace

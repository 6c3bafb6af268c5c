// Log settings from the preference domain, current edition. Every test
// writes its preference set, then puts the library back to its load state so
// that the settings are read afresh (each test also runs in its own process).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "LogSettings.h"
#include "MacFunctions.h"
#include "TestEnv.h"
#include "zkclock.h"
#include "zkprefs.h"

namespace {

constexpr const char* kDomain = "com.zk.brevix.registry";
const _GUID kNullId{};

class CommonLogSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    qtest::ClearRegistryPrefs();
    qcommon_test_reset();
  }
  void TearDown() override { qtest::ClearRegistryPrefs(); }
  // Reads the preferences as a module's first logger would.
  CLogSettings* Load() {
    qcommon_test_reset();
    return CLogSettings::Instance(kNullId);
  }
};

TEST_F(CommonLogSettings, DefaultsWithoutPreferences) {
  CLogSettings* s = Load();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetLogEnabled(), 0);
  EXPECT_EQ(s->GetLogLevel(), 0x80000040u);
  EXPECT_EQ(s->GetLogDestination(), 0u);
  EXPECT_EQ(s->GetLogSize(), 0u);
  EXPECT_EQ(s->GetLogRollCount(), 1u);
  EXPECT_EQ(s->GetApplicationLoggerInterface(), nullptr);
  char buf[16] = "unchanged";
  EXPECT_EQ(s->GetLogFilename(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "unchanged");
  EXPECT_FALSE(s->IsEnabled());
  EXPECT_FALSE(s->IsEnabled(0x80000040u));
}

TEST_F(CommonLogSettings, ReadsEveryKey) {
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogEnabled", 1));
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogLevel", 0x10000042));
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogDestination", 3));
  ASSERT_TRUE(zk::prefs::setString(kDomain, "LogFile", "/var/tmp/scan.log"));
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogSizeKB", 512));
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogRollCount", 3));
  CLogSettings* s = Load();
  EXPECT_EQ(s->GetLogEnabled(), 1);
  EXPECT_EQ(s->GetLogLevel(), 0x10000042u);
  EXPECT_EQ(s->GetLogDestination(), 3u);
  EXPECT_EQ(s->GetLogSize(), 512u);
  EXPECT_EQ(s->GetLogRollCount(), 3u);
  char buf[260];
  EXPECT_EQ(s->GetLogFilename(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "/var/tmp/scan.log");
  EXPECT_TRUE(s->IsEnabled());
}

TEST_F(CommonLogSettings, LogEnabledAsBoolean) {
  ASSERT_TRUE(zk::prefs::setBoolean(kDomain, "LogEnabled", true));
  EXPECT_EQ(Load()->GetLogEnabled(), 1);
}

struct ClampCase {
  int64_t sizeKB;
  int64_t rollCount;
  DWORD expectedSize;
  DWORD expectedRoll;
};

void PrintTo(const ClampCase& c, std::ostream* os) { *os << "size " << c.sizeKB << " roll " << c.rollCount; }

class CommonLogSettingsClamp : public CommonLogSettings, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(CommonLogSettingsClamp, SizeAndRollCountAreClampedUnsigned) {
  const ClampCase c = GetParam();
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogSizeKB", c.sizeKB));
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogRollCount", c.rollCount));
  CLogSettings* s = Load();
  EXPECT_EQ(s->GetLogSize(), c.expectedSize);
  EXPECT_EQ(s->GetLogRollCount(), c.expectedRoll);
}

INSTANTIATE_TEST_SUITE_P(Common, CommonLogSettingsClamp,
                         ::testing::Values(ClampCase{20000, 9, 10240, 5}, ClampCase{10240, 5, 10240, 5},
                                           ClampCase{10241, 6, 10240, 5}, ClampCase{0, 0, 0, 1},
                                           ClampCase{100, 1, 100, 1},
                                           // -1 compares as 0xFFFFFFFF
                                           ClampCase{-1, -1, 10240, 5}));

TEST_F(CommonLogSettings, LevelAboveInt32IsReadWithItsLow32Bits) {
  // 0x80000000 does not fit a signed 32-bit integer: the store keeps it as an
  // 8-byte number.
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogLevel", 0x80000000LL));
  ASSERT_EQ(zk::prefs::kindOf(kDomain, "LogLevel"), zk::prefs::Kind::Number8);
  EXPECT_EQ(Load()->GetLogLevel(), 0x80000000u);

  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogLevel", 0x1'9000'0042LL));
  EXPECT_EQ(Load()->GetLogLevel(), 0x90000042u);
}

TEST_F(CommonLogSettings, WrongKindsKeepTheDefaults) {
  ASSERT_TRUE(zk::prefs::setString(kDomain, "LogEnabled", "1"));
  ASSERT_TRUE(zk::prefs::setString(kDomain, "LogLevel", "0x10000042"));
  ASSERT_TRUE(zk::prefs::setBoolean(kDomain, "LogDestination", true));
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "LogFile", 7));
  ASSERT_TRUE(zk::prefs::setString(kDomain, "LogSizeKB", "100"));
  ASSERT_TRUE(zk::prefs::setBoolean(kDomain, "LogRollCount", true));
  CLogSettings* s = Load();
  EXPECT_EQ(s->GetLogEnabled(), 0);
  EXPECT_EQ(s->GetLogLevel(), 0x80000040u);
  EXPECT_EQ(s->GetLogDestination(), 0u);
  EXPECT_EQ(s->GetLogFilename(nullptr, 0), 0);
  EXPECT_EQ(s->GetLogSize(), 0u);
  EXPECT_EQ(s->GetLogRollCount(), 1u);
}

TEST_F(CommonLogSettings, OtherKindsKeepTheDefaults) {
  qtest::WriteRegistryPrefsXml(
      "<key>LogEnabled</key><array><integer>1</integer></array>\n"
      "<key>LogLevel</key><dict><key>a</key><integer>2</integer></dict>\n"
      "<key>LogDestination</key><date>2020-01-01T00:00:00Z</date>\n"
      "<key>LogFile</key><data>AAEC</data>\n");
  CLogSettings* s = Load();
  EXPECT_EQ(s->GetLogEnabled(), 0);
  EXPECT_EQ(s->GetLogLevel(), 0x80000040u);
  EXPECT_EQ(s->GetLogDestination(), 0u);
  EXPECT_EQ(s->GetLogFilename(nullptr, 0), 0);
}

TEST_F(CommonLogSettings, LogFileOf259BytesFitsAndLongerReadsAsEmpty) {
  const std::string fits = "/" + std::string(258, 'f');
  ASSERT_TRUE(zk::prefs::setString(kDomain, "LogFile", fits));
  char buf[300];
  EXPECT_EQ(Load()->GetLogFilename(buf, sizeof buf), 1);
  EXPECT_EQ(std::string(buf), fits);

  ASSERT_TRUE(zk::prefs::setString(kDomain, "LogFile", fits + "g"));
  EXPECT_EQ(Load()->GetLogFilename(buf, sizeof buf), 0);
}

TEST_F(CommonLogSettings, GetLogFilenameAlwaysTerminates) {
  ASSERT_TRUE(zk::prefs::setString(kDomain, "LogFile", "/logs/quillon.log"));
  CLogSettings* s = Load();
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(s->GetLogFilename(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "/logs/q");
}

// ---------------------------------------------------------------------------
// GetRegValue and RegQueryValueEx

TEST_F(CommonLogSettings, GetRegValueByKind) {
  ASSERT_TRUE(zk::prefs::setString(kDomain, "Text", "hello"));
  ASSERT_TRUE(zk::prefs::setBoolean(kDomain, "Flag", true));
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "Small", -2));
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "Wide", 0x1'2345'6789LL));

  BYTE data[16];
  DWORD type = 99;
  DWORD size = sizeof data;

  // A string: its length, the type 0.
  std::memset(data, 'x', sizeof data);
  EXPECT_EQ(GetRegValue("Text", &type, data, &size), 0);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(reinterpret_cast<char*>(data), "hello");

  // A string that does not fit with its NUL: empty, size 0, still found.
  size = 5;
  EXPECT_EQ(GetRegValue("Text", &type, data, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(data[0], 0);

  // A boolean: one byte.
  std::memset(data, 0x55, sizeof data);
  size = 4;
  EXPECT_EQ(GetRegValue("Flag", &type, data, &size), 0);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[1], 0x55);

  // A 4-byte number: type 4, its own width.
  DWORD value = 0;
  size = 4;
  EXPECT_EQ(GetRegValue("Small", &type, reinterpret_cast<BYTE*>(&value), &size), 0);
  EXPECT_EQ(type, 4u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(value, 0xFFFFFFFEu);

  // An 8-byte number: the low 32 bits into a 4-byte buffer, else the low byte.
  value = 0;
  size = 4;
  EXPECT_EQ(GetRegValue("Wide", &type, reinterpret_cast<BYTE*>(&value), &size), 0);
  EXPECT_EQ(value, 0x23456789u);
  uint64_t wide = 0;
  size = 8;
  EXPECT_EQ(GetRegValue("Wide", &type, reinterpret_cast<BYTE*>(&wide), &size), 0);
  EXPECT_EQ(wide, 0x89u);
  EXPECT_EQ(size, 4u);
}

TEST_F(CommonLogSettings, GetRegValueMissingAndOther) {
  qtest::WriteRegistryPrefsXml("<key>List</key><array/>\n");
  BYTE data[4] = {7, 7, 7, 7};
  DWORD type = 99;
  DWORD size = 4;
  EXPECT_EQ(GetRegValue("Missing", &type, data, &size), 1);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(size, 0u);

  size = 4;
  type = 99;
  EXPECT_EQ(GetRegValue("List", &type, data, &size), 0);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(size, 4u);  // unchanged
  EXPECT_EQ(data[0], 7);

  // Through the registry shim: the key handle is ignored.
  size = 4;
  EXPECT_EQ(RegQueryValueEx(reinterpret_cast<HKEY>(0x42), "Missing", nullptr, &type, data, &size), 1);
  size = 4;
  EXPECT_EQ(RegQueryValueEx(nullptr, "List", nullptr, nullptr, data, &size), 0);
}

// ---------------------------------------------------------------------------
// The level test

struct LevelCase {
  int enabled;
  DWORD destination;
  DWORD level;
  DWORD mask;
  bool expected;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
  *os << "on " << c.enabled << " dest " << c.destination << std::hex << " level 0x" << c.level << " mask 0x"
      << c.mask;
}

class CommonLevelTest : public CommonLogSettings, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(CommonLevelTest, Answers) {
  const LevelCase c = GetParam();
  CLogSettings* s = Load();
  s->SetLogEnabled(c.enabled);
  s->SetLogDestination(c.destination);
  s->SetLogLevel(c.level);
  EXPECT_EQ(s->IsEnabled(c.mask), c.expected)
      << std::hex << "level 0x" << c.level << " mask 0x" << c.mask << " dest " << c.destination;
}

INSTANTIATE_TEST_SUITE_P(
    Common, CommonLevelTest,
    ::testing::Values(
        // Logging off, or no destination: nothing passes.
        LevelCase{0, 1, 0x9FFFFFFFu, 0x80000040u, false}, LevelCase{1, 0, 0x9FFFFFFFu, 0x80000040u, false},
        // Level 0: not even errors.
        LevelCase{1, 1, 0, 0x80000040u, false},
        // Default level: only error severity.
        LevelCase{1, 1, 0x80000040u, 0x80000040u, true}, LevelCase{1, 1, 0x80000040u, 0x80000002u, true},
        LevelCase{1, 1, 0x80000040u, 0x10000040u, false}, LevelCase{1, 1, 0x80000040u, 0x40u, false},
        // Error bit alone: error lines of every category and nothing else.
        LevelCase{1, 1, 0x80000000u, 0x80000011u, true}, LevelCase{1, 1, 0x80000000u, 0x80000000u, true},
        LevelCase{1, 1, 0x80000000u, 0x10000002u, false},
        // Information with every category but no error bit: no error line.
        LevelCase{1, 1, 0x1FFFFFFFu, 0x10000002u, true}, LevelCase{1, 1, 0x1FFFFFFFu, 0x80000002u, false},
        // Information needs all of the mask's bits.
        LevelCase{1, 1, 0x10000002u, 0x10000003u, false}, LevelCase{1, 1, 0x10000003u, 0x10000003u, true},
        // Entry/exit lines of successful operations need 0x10000000 and 0x2.
        LevelCase{1, 1, 0x90000002u, 0x10000002u, true}, LevelCase{1, 1, 0x80000002u, 0x10000002u, false},
        // No severity: information; no category: 8.
        LevelCase{1, 1, 0x10000008u, 0, true}, LevelCase{1, 1, 0x10000040u, 0, false},
        LevelCase{1, 1, 0x10000002u, 0x2u, true},
        // No category on an error mask: category 8 is added, the error bit still decides.
        LevelCase{1, 1, 0x10000008u, 0x80000000u, false}, LevelCase{1, 2, 0x90000000u, 0x80000000u, true}));

// ---------------------------------------------------------------------------
// Singleton and setters

TEST_F(CommonLogSettings, InstanceCountsAndTermDestroysOneCallLate) {
  // The global logger took the first reference at load.
  ASSERT_NE(CLogSettings::s_Instance, nullptr);
  EXPECT_EQ(CLogSettings::s_RefCount, 1);
  LONG count = -5;
  CLogSettings* a = CLogSettings::Instance(count, kNullId);
  EXPECT_EQ(count, 2);
  CLogSettings* b = CLogSettings::Instance("named");
  EXPECT_EQ(a, b);
  EXPECT_STREQ(b->GetName(), "");  // the first construction decides
  EXPECT_EQ(CLogSettings::s_RefCount, 3);

  EXPECT_EQ(CLogSettings::Term(), 3);
  EXPECT_EQ(CLogSettings::Term(), 2);
  EXPECT_EQ(CLogSettings::Term(), 1);
  EXPECT_NE(CLogSettings::s_Instance, nullptr);  // count 0: still there
  EXPECT_EQ(CLogSettings::Term(), 0);
  EXPECT_EQ(CLogSettings::s_Instance, nullptr);
  qcommon_test_reset();  // the global logger holds settings again
}

TEST_F(CommonLogSettings, SettersChangeMemoryOnly) {
  CLogSettings* s = Load();
  EXPECT_EQ(s->SetLogFilename(nullptr), 0);
  EXPECT_EQ(s->SetLogFilename(""), 0);
  EXPECT_EQ(s->SetLogFilename("/a/b.log"), 1);
  EXPECT_EQ(s->SetLogFilename("/a/b.log"), 1);
  char buf[64];
  EXPECT_EQ(s->GetLogFilename(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "/a/b.log");
  EXPECT_EQ(s->SetLogFilename(std::string(400, 'p').c_str()), 1);
  char big[400];
  s->GetLogFilename(big, sizeof big);
  EXPECT_EQ(std::strlen(big), 259u);

  EXPECT_EQ(s->SetLogSize(1), 1);
  EXPECT_EQ(s->SetLogRollCount(2), 1);
  EXPECT_EQ(s->GetLogSize(), 1u);
  EXPECT_EQ(s->GetLogRollCount(), 2u);
  EXPECT_EQ(s->SetRegistrySettings(), 1);
  EXPECT_EQ(s->Erase(), 1);
  EXPECT_FALSE(qtest::Exists(qtest::RegistryPrefsFile()));  // nothing written back
  EXPECT_EQ(s->Load(), 1);  // and a reload brings the preferences back
  EXPECT_EQ(s->GetLogSize(), 0u);
}

}  // namespace

// picturefeed's older edition of the logger and the scoped result logger.
#include <gtest/gtest.h>

#include <string>

#include "HResult.h"
#include "Log.h"
#include "LogFixture.h"
#include "QuillonErrors.h"

namespace {

using qtest::LogFixture;
using qtest::LogPrefs;

const std::string kNul(1, '\0');

class CommonLegacyLog : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    qcommon_test_reset();
  }
};

TEST_F(CommonLegacyLog, NoGlobalLoggerSoTheFirstLoggerCreatesTheSettings) {
  LogPrefs p;
  p.level = 0x1FFFFFFF;  // fits 32 bits, so this edition keeps it whole
  Configure(p);
  EXPECT_EQ(CLogSettings::s_Instance, nullptr);
  CLog log;
  ASSERT_NE(CLogSettings::s_Instance, nullptr);
  EXPECT_EQ(CLogSettings::s_RefCount, 1);
  log.LogString("hello");
  EXPECT_EQ(Normalised(), "<banner>hello\n" + kNul);
}

TEST_F(CommonLegacyLog, DefaultFileIsQuillonLogInThePrivateTemporaryFolder) {
  LogPrefs p;
  p.withFile = false;
  p.level = 0x10000040;  // the 8-byte default-like levels would lose their top bits here
  Configure(p);
  const std::string file = zk::tempItemsDir() + "/quillon.log";
  std::remove(file.c_str());
  CLog log;
  log.LogString("to the default file");
  EXPECT_EQ(Normalise(qtest::ReadFile(file)), "<banner>to the default file\n" + kNul);
  std::remove(file.c_str());
}

HRESULT Operation(const char* tag, DWORD session, DWORD* err, HRESULT hr, DWORD code, uint64_t workMicros) {
  CHRESULT result(tag, session, err, 0);
  zk::clock::advance(workMicros);
  if (err) *err = code;
  result = hr;
  return result;
}

TEST_F(CommonLegacyLog, ExitLineEndsWithElapsedTimeInMS) {
  LogPrefs p;
  p.level = 0x10000002;
  Configure(p);
  DWORD err = 0;
  Operation("bmp_quillon::StartScan", 0x44, &err, S_OK, 0, 12'000);
  EXPECT_EQ(Normalised(), "<banner>+++bmp_quillon::StartScan : SessionID=0x44 : <time>\n" + kNul +
                              "     ---bmp_quillon::StartScan : SessionID=0x44 :  Returned 0x0, QuillonError=none (0)"
                              ": Elapsed Time = 12 MS\n\n" + kNul);
}

struct LegacyExitCase {
  const char* label;
  HRESULT hr;
  DWORD code;
  const char* tail;
};

void PrintTo(const LegacyExitCase& c, std::ostream* os) { *os << c.label; }

class CommonLegacyExit : public CommonLegacyLog, public ::testing::WithParamInterface<LegacyExitCase> {};

TEST_P(CommonLegacyExit, ExitLine) {
  // A level above 2^31 written as a positive number is an 8-byte preference,
  // of which this edition keeps only the low byte; written as the negative
  // 32-bit number it fits and is kept whole.
  LogPrefs p;
  p.level = static_cast<int32_t>(0x80000002u);
  Configure(p);
  const LegacyExitCase c = GetParam();
  DWORD err = 0;
  Operation("bmp_quillon::Op", 0, &err, c.hr, c.code, 0);
  EXPECT_EQ(Normalised(), std::string("<banner>     ---bmp_quillon::Op : ") + c.tail + ": Elapsed Time = 0 MS\n\n" + kNul);
}

INSTANTIATE_TEST_SUITE_P(
    Common, CommonLegacyExit,
    ::testing::Values(
        // No custom result names in this edition.
        LegacyExitCase{"Custom", QUILLON_E_LAMP_ADF, 0, " ERROR: Returned 0x80040047, QuillonError=none (0)"},
        // Its 47-row table: no code 18, 109 named QERR_ADF_DPD, 107 spelt DQERR_.
        LegacyExitCase{"Missing18", E_FAIL, 18, " ERROR: Returned 0x80000008, QuillonError=error string not defined (12)"},
        LegacyExitCase{"Dpd", E_FAIL, 109, " ERROR: Returned 0x80000008, QuillonError=QERR_ADF_DPD (6d)"},
        LegacyExitCase{"TooLong", E_FAIL, 107,
                       " ERROR: Returned 0x80000008, QuillonError=DQERR_ADF_DUPLEX_PAGE_TOO_LONG (6b)"}));

TEST_F(CommonLegacyLog, EveryScopeHasItsOwnLogger) {
  LogPrefs p;
  p.level = 0x10000002;
  Configure(p);
  DWORD err = 0;
  Operation("bmp_quillon::Op", 0, &err, S_OK, 0, 0);
  Operation("bmp_quillon::Op", 0, &err, S_OK, 0, 0);
  // Each scope's logger takes a settings reference and never gives it back.
  EXPECT_EQ(CLogSettings::s_RefCount, 2);
  EXPECT_EQ(g_dwIncrement, 0);
}

}  // namespace

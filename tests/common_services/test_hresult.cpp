// Entry and exit lines of the scoped result logger, current edition, byte
// for byte (the asctime stamp and the banner stand as placeholders).
#include <gtest/gtest.h>

#include <string>

#include "HResult.h"
#include "LogFixture.h"
#include "QuillonErrors.h"

namespace {

using qtest::LogFixture;
using qtest::LogPrefs;

// Built with a count because "\0" appended as a C string would add nothing. In the expected texts
// it stands for the NUL that closes each logged message, after the message's own line breaks.
const std::string kNul(1, '\0');

class CommonHResult : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    LogPrefs p;
    // Configure writes this level and then resets the library, so the scopes in each test already
    // run under it. A test that needs another level calls Configure again.
    p.level = 0x9FFFFFFF;  // every category, both severities
    Configure(p);
  }
  static std::string Entry(const std::string& indent, const std::string& tag) {
    return indent + "+++" + tag + " : <time>\n" + kNul;
  }
};

// An operation as the modules write them: the scope first, the result stored
// on the way out.
HRESULT Operation(const char* tag, DWORD session, DWORD* err, HRESULT hr, DWORD code, uint64_t workMicros) {
  // The exit line is written when this object is destroyed, after the return value has been taken.
  // That is why the line can show the device code, the result and the elapsed time that are set
  // further down.
  CHRESULT result(tag, session, err, 0);
  // In manual mode the clock moves by this call and not by real time, so the elapsed figure is
  // exact: 7'000 microseconds give "Elapsed: 7ms".
  zk::clock::advance(workMicros);
  // A null pointer stands for an operation without a device error; its code argument is then
  // ignored.
  if (err) *err = code;
  result = hr;
  return result;
}

TEST_F(CommonHResult, TopLevelSuccess) {
  DWORD err = 0;
  HRESULT hr = Operation("quillon::StartScan", 0x1a2b3c, &err, S_OK, 0, 7'000);
  EXPECT_EQ(hr, S_OK);
  // Nothing has advanced the clock since the scope closed, so this reads the same tick that the
  // exit line printed. Reading it before the operation would be 7 ms too low.
  const DWORD tick = GetTickCount();
  // The entry line is written at depth 0 and the exit line at depth 1, before the scope steps back
  // out. Hence the five blanks in front of "---" and none in front of "+++".
  EXPECT_EQ(Normalised(), "<banner>+++quillon::StartScan : SessionID=0x1a2b3c : <time>\n" + kNul +
                              "     ---quillon::StartScan : SessionID=0x1a2b3c :  Returned 0x0, QuillonError=none (0)"
                              ": LogTick(ms): " +
                              std::to_string(tick) + ", Elapsed: 7ms\n\n" + kNul);
  // Each scope has to undo its own step in depth; a leftover here would indent everything logged
  // later.
  EXPECT_EQ(g_dwIncrement, 0);
}

TEST_F(CommonHResult, FailureWithDeviceError) {
  DWORD err = 0;
  // The device code is printed in hexadecimal, so 12 shows as (c), and 250'000 microseconds show
  // as 250ms. E_FAIL has the value 0x80000008 in this layer.
  EXPECT_EQ(Operation("quillon::ReadScan", 0xabc, &err, E_FAIL, 12, 250'000), E_FAIL);
  const DWORD tick = GetTickCount();
  EXPECT_EQ(Normalised(), "<banner>+++quillon::ReadScan : SessionID=0xabc : <time>\n" + kNul +
                              "     ---quillon::ReadScan : SessionID=0xabc :  ERROR: Returned 0x80000008, "
                              "QuillonError=QERR_SCANNER_COMMUNICATION_FAILED (c): LogTick(ms): " +
                              std::to_string(tick) + ", Elapsed: 250ms\n\n" + kNul);
}

// One row of the exit-line table. The result and the device code vary independently, because the
// line reports both and neither is derived from the other. With withError false a null pointer is
// passed and code has no effect.
struct ExitCase {
  const char* label;
  DWORD session;
  bool withError;
  HRESULT hr;
  DWORD code;
  const char* tail;  // exit line from "---tag : " to before ": LogTick"
};

// GoogleTest finds this overload through the argument's namespace and prints the label for a
// failing row instead of the raw bytes of the struct.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.label; }

class CommonHResultExit : public CommonHResult, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(CommonHResultExit, ExitLine) {
  const ExitCase c = GetParam();
  DWORD err = 0;
  Operation("quillon::Op", c.session, c.withError ? &err : nullptr, c.hr, c.code, 0);
  // The entry line is assembled from the session number, while the exit line's session part is
  // spelled out by hand in tail. For session 0x10 both must read "SessionID=0x10 : ", and for 0
  // both leave it out.
  const std::string entry = std::string("+++quillon::Op : ") + (c.session ? "SessionID=0x" + Hex(c.session) + " : " : "") +
                            "<time>\n" + kNul;
  const std::string exitLine = std::string("     ---quillon::Op : ") + c.tail + ": LogTick(ms): " +
                               std::to_string(GetTickCount()) + ", Elapsed: 0ms\n\n" + kNul;
  EXPECT_EQ(Normalised(), "<banner>" + entry + exitLine);
}

// Device codes are written in decimal here and appear in hexadecimal in the line: 22 is shown as
// (16) and 120 as (78). A code without a name still shows its number, so the log does not lose it.
INSTANTIATE_TEST_SUITE_P(
    Common, CommonHResultExit,
    ::testing::Values(
        // Session id 0 prints no session part.
        ExitCase{"NoSession", 0, true, S_OK, 0, " Returned 0x0, QuillonError=none (0)"},
        // No device-error pointer: no QuillonError part, even for E_FAIL.
        ExitCase{"NoErrorPointer", 0x10, false, E_FAIL, 0, "SessionID=0x10 :  ERROR: Returned 0x80000008"},
        // Result 0 with a device error: an error line without " ERROR:".
        ExitCase{"ZeroWithError", 0x10, true, S_OK, 2, "SessionID=0x10 :  Returned 0x0, QuillonError=QERR_INVALID_PARAMETER (2)"},
        ExitCase{"Pointer", 0x10, true, E_POINTER, 0, "SessionID=0x10 :  ERROR: Returned 0x80000005, QuillonError=none (0)"},
        // Codes outside the table, the end-row code among them.
        ExitCase{"Unknown", 0x10, true, E_FAIL, 22, "SessionID=0x10 :  ERROR: Returned 0x80000008, QuillonError=error string not defined (16)"},
        ExitCase{"EndRow", 0x10, true, E_FAIL, 0xFFFF, "SessionID=0x10 :  ERROR: Returned 0x80000008, QuillonError=error string not defined (ffff)"},
        ExitCase{"OutOfOrderRow", 0x10, true, E_FAIL, 120, "SessionID=0x10 :  ERROR: Returned 0x80000008, QuillonError=QERR_DIAG_NO_ADF (78)"},
        // Custom results are named, except E_FAIL and without an error pointer.
        ExitCase{"Custom", 0x10, true, QUILLON_E_LAMP_ADF, 0, "SessionID=0x10 :  ERROR: Returned 0x80040047 (QUILLON_E_LAMP_ADF), QuillonError=none (0)"},
        ExitCase{"CustomNoPointer", 0x10, false, QUILLON_E_LAMP_ADF, 0, "SessionID=0x10 :  ERROR: Returned 0x80040047"}));

// An operation that returns before storing its result (E_POINTER on a null
// argument) reports 0 in its exit line, and whatever the device error held.
HRESULT EarlyReturn(DWORD* err) {
  CHRESULT result("quillon::GetBufferInfo", 0x9, err, 0);
  return E_POINTER;
}

TEST_F(CommonHResult, EarlyReturnReportsTheStoredResult) {
  DWORD err = 14;  // left from an earlier call
  EXPECT_EQ(EarlyReturn(&err), E_POINTER);
  // Only this part of the line is searched for, since the tick and the elapsed time do not matter
  // here. The old device code 14 appears as (e) beside a result of 0, although the caller received
  // E_POINTER.
  EXPECT_NE(Normalised().find("     ---quillon::GetBufferInfo : SessionID=0x9 :  Returned 0x0, "
                              "QuillonError=QERR_INVALID_PROPERTY (e): LogTick(ms): "),
            std::string::npos)
      << Normalised();
}

TEST_F(CommonHResult, NestedOperationsIndentOneLevelDeeper) {
  DWORD err = 0;
  {
    // The inner braces end this scope before the log is read; without them its exit line would
    // still be unwritten at the comparison.
    CHRESULT outer("bmp_quillon::ReadScan", 0x20, &err, 0);
    Operation("bmp_quillon::ReadScanEx", 0x20, &err, S_OK, 0, 0);
    outer = S_OK;
  }
  const std::string tick = std::to_string(GetTickCount());
  const std::string ok = " :  Returned 0x0, QuillonError=none (0): LogTick(ms): " + tick + ", Elapsed: 0ms\n\n" + kNul;
  // Depth runs 0, 1, 2, 1 over the four lines, at five blanks each: outer entry 0 blanks, inner
  // entry 5, inner exit 10, outer exit 5. The tick is the same in both exit lines because neither
  // scope does timed work.
  EXPECT_EQ(Normalised(), "<banner>+++bmp_quillon::ReadScan : SessionID=0x20 : <time>\n" + kNul +
                              "     +++bmp_quillon::ReadScanEx : SessionID=0x20 : <time>\n" + kNul +
                              "          ---bmp_quillon::ReadScanEx : SessionID=0x20" + ok +
                              "     ---bmp_quillon::ReadScan : SessionID=0x20" + ok);
  EXPECT_EQ(g_dwIncrement, 0);
}

TEST_F(CommonHResult, LinesLoggedInsideAnOperationShareTheExitLineDepth) {
  DWORD err = 0;
  {
    CHRESULT r("quillon::GetScannerCapabilities", 0, &err, 0);
    theLog.LogString("inside");
  }
  const std::string n = Normalised();
  // The search text begins with the NUL that ends the entry line, so "inside" must have exactly
  // five blanks before it. Without that NUL a deeper indent would match as well.
  EXPECT_NE(n.find(kNul + "     inside\n" + kNul + "     ---quillon::GetScannerCapabilities"), std::string::npos) << n;
}

TEST_F(CommonHResult, DefaultLevelWritesOnlyFailingExitLines) {
  LogPrefs p;
  // This level lets failing exit lines through but neither entry lines nor successful exits.
  p.level = 0x80000040;
  // Replaces the all-categories settings from SetUp; the reset inside Configure makes the library
  // read the new level.
  Configure(p);
  DWORD err = 0;
  Operation("quillon::LampOn", 0x5, &err, S_OK, 0, 0);
  // A log file that was never created also reads as empty text, so this holds whether or not the
  // file exists.
  EXPECT_EQ(LogText(), "");
  {
    CHRESULT outer("quillon::StartScan", 0x5, &err, 0);
    // Runs at depth 1 although the outer entry line was suppressed. Its exit line therefore has
    // ten blanks, with nothing above it in the log to explain them.
    Operation("quillon::LampOn", 0x5, &err, E_FAIL, 17, 0);
  }
  const std::string tick = std::to_string(GetTickCount());
  EXPECT_EQ(Normalised(),
            "<banner>          ---quillon::LampOn : SessionID=0x5 :  ERROR: Returned 0x80000008, "
            "QuillonError=QERR_SCANNER_LAMP_FAILED (11): LogTick(ms): " +
                tick + ", Elapsed: 0ms\n\n" + kNul +
                // The outer scope sees the device error the inner one left: an
                // error line, without " ERROR:" since its own result is 0.
                "     ---quillon::StartScan : SessionID=0x5 :  Returned 0x0, QuillonError=QERR_SCANNER_LAMP_FAILED (11)"
                ": LogTick(ms): " +
                tick + ", Elapsed: 0ms\n\n" + kNul);
  EXPECT_EQ(g_dwIncrement, 0);  // depth kept while nothing was written
}

TEST_F(CommonHResult, QuietPollingHidesAllButErrorExitLines) {
  LogPrefs p;
  // The scopes below pass 0x1 as their last argument, which puts their lines in that category.
  // With the bit absent from the level, the entry line and a successful exit disappear, while a
  // failing exit is still written.
  p.level = 0x90000002;  // no category 0x1
  Configure(p);
  DWORD err = 0;
  { CHRESULT r("quillon::GetButtonState", 0x7, &err, 0x1); }
  EXPECT_EQ(LogText(), "");
  {
    CHRESULT r("quillon::GetButtonState", 0x7, &err, 0x1);
    err = 3;
    r = E_FAIL;
  }
  EXPECT_EQ(Normalised(), "<banner>     ---quillon::GetButtonState : SessionID=0x7 :  ERROR: Returned 0x80000008, "
                          "QuillonError=QERR_SCANNER_NOT_FOUND (3): LogTick(ms): " +
                              std::to_string(GetTickCount()) + ", Elapsed: 0ms\n\n" + kNul);

  // The first half left a "---quillon::GetButtonState" line in this file. Unless it is removed,
  // the search for that text below would succeed even if the second half logged nothing.
  std::remove(logFile_.c_str());
  p.level = 0x90000003;
  Configure(p);
  // The value 3 from the failing scope would turn the next exit line into an error line, which
  // passes without category 0x1. With 0 the line depends on the added bit alone.
  err = 0;
  { CHRESULT r("quillon::GetButtonState", 0x7, &err, 0x1); }
  EXPECT_NE(LogText().find("+++quillon::GetButtonState"), std::string::npos);
  EXPECT_NE(LogText().find("---quillon::GetButtonState"), std::string::npos);
}

TEST_F(CommonHResult, FormattedEntryText) {
  DWORD err = 0;
  {
    // The formatted text follows the tag in parentheses. Session 0 adds no session part, so the
    // time comes directly after the closing parenthesis.
    CHRESULT r("zkvyVelk::OpenScannerSession", 0, &err, 0, "pwszDevName=%s,dwDevIOType=%d", "usb0", 3);
  }
  const std::string n = Normalised();
  // Cuts out everything up to and including the first NUL, which is the banner and the entry line;
  // the exit line is not compared.
  EXPECT_EQ(n.substr(0, n.find(kNul) + 1),
            "<banner>+++zkvyVelk::OpenScannerSession(pwszDevName=usb0,dwDevIOType=3) : <time>\n" + kNul);
}

TEST_F(CommonHResult, FormattedEntryTextIsCutAt16383) {
  DWORD err = 0;
  const std::string big(20000, 'w');
  { CHRESULT r("quillon::Op", 0, &err, 0, "%s", big.c_str()); }
  const std::string n = Normalised();
  // The limit applies to the formatted text alone. Of 20000 characters 16383 are kept, and the
  // parenthesis, the time and the NUL still follow, so the line stays complete after the cut.
  EXPECT_EQ(n.substr(0, n.find(kNul) + 1), "<banner>+++quillon::Op(" + std::string(16383, 'w') + ") : <time>\n" + kNul);
}

TEST_F(CommonHResult, ElapsedTimeWrapsWithTheTick) {
  // Starts the clock 3 ms before the 32-bit millisecond tick wraps. After 10 ms of work the tick
  // reads 7, and 7 minus (2^32 - 3) in unsigned 32-bit arithmetic is 10, so the elapsed time stays
  // right across the wrap.
  zk::clock::setStartMicros(((uint64_t(1) << 32) - 3) * 1000);
  DWORD err = 0;
  Operation("quillon::Op", 0, &err, S_OK, 0, 10'000);
  EXPECT_NE(LogText().find(", Elapsed: 10ms\n"), std::string::npos) << LogText();
  EXPECT_NE(LogText().find(": LogTick(ms): 7,"), std::string::npos) << LogText();
}

TEST_F(CommonHResult, EntryTimeIsAscTimeOf24Characters) {
  DWORD err = 0;
  { CHRESULT r("quillon::Op", 0, &err, 0); }
  // The raw text is needed here, because Normalised would replace the stamp under test with its
  // placeholder.
  const std::string text = LogText();
  const size_t at = text.find("+++quillon::Op : ");
  ASSERT_NE(at, std::string::npos);
  // The prefix "+++quillon::Op : " is 17 characters long. The 25 taken after it are the 24 of the
  // stamp and the newline, which the pattern also demands.
  const std::string stamp = text.substr(at + 17, 25);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d \d{4}\n)")))
      << stamp;
}

}  // namespace

// picturefeed's older edition of the logger and the scoped result logger.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "HResult.h"
#include "Log.h"
#include "LogFixture.h"
#include "QuillonErrors.h"

namespace {

using qtest::LogFixture;
using qtest::LogPrefs;

// The NUL that ends each logged message in the expected texts.
const std::string kNul(1, '\0');

class CommonLegacyLog : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    // Runs after the base class has cleared the preferences, so no settings object from an earlier
    // test stays alive. No values are written here; each test or derived fixture calls Configure
    // before it makes its first logger.
    qcommon_test_reset();
  }
};

TEST_F(CommonLegacyLog, NoGlobalLoggerSoTheFirstLoggerCreatesTheSettings) {
  LogPrefs p;
  p.level = 0x1FFFFFFF;  // fits 32 bits, so this edition keeps it whole
  Configure(p);
  // Configure ends with a reset and creates no logger, so there are no settings yet. The logger
  // has to be constructed after Configure, since its constructor is what reads the preferences.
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
  // A file left by another test would put older text in front of the banner and break the
  // comparison.
  std::remove(file.c_str());
  CLog log;
  log.LogString("to the default file");
  // Normalised reads the test's own log file, so the default file is read here and passed to
  // Normalise directly.
  EXPECT_EQ(Normalise(qtest::ReadFile(file)), "<banner>to the default file\n" + kNul);
  // The base SetUp removes only the test's own log file, so this one has to be deleted by the test
  // that made it.
  std::remove(file.c_str());
}

HRESULT Operation(const char* tag, DWORD session, DWORD* err, HRESULT hr, DWORD code, uint64_t workMicros) {
  // In this edition the scope makes a logger of its own. It logs the exit line when it goes out of
  // scope, by which time the device code and the result below are in place.
  CHRESULT result(tag, session, err, 0);
  zk::clock::advance(workMicros);
  if (err) *err = code;
  result = hr;
  return result;
}

TEST_F(CommonLegacyLog, ExitLineEndsWithElapsedTimeInMS) {
  LogPrefs p;
  // Both lines of a successful scope pass at this level, and the value is small enough to be
  // stored in 32 bits and kept whole.
  p.level = 0x10000002;
  Configure(p);
  DWORD err = 0;
  Operation("bmp_quillon::StartScan", 0x44, &err, S_OK, 0, 12'000);
  // The exit line ends with the elapsed time in this edition's own wording and carries no tick, so
  // the test needs no GetTickCount. The 12'000 microseconds of work appear as 12.
  EXPECT_EQ(Normalised(), "<banner>+++bmp_quillon::StartScan : SessionID=0x44 : <time>\n" + kNul +
                              "     ---bmp_quillon::StartScan : SessionID=0x44 :  Returned 0x0, QuillonError=none (0)"
                              ": Elapsed Time = 12 MS\n\n" + kNul);
}

// A row needs just the result and the device code: the test passes session 0 and a valid error
// pointer for each of them.
struct LegacyExitCase {
  const char* label;
  HRESULT hr;
  DWORD code;
  const char* tail;
};

// Lets GoogleTest name a failing row by its label instead of dumping its bytes.
void PrintTo(const LegacyExitCase& c, std::ostream* os) { *os << c.label; }

class CommonLegacyExit : public CommonLegacyLog, public ::testing::WithParamInterface<LegacyExitCase> {};

TEST_P(CommonLegacyExit, ExitLine) {
  // A level above 2^31 written as a positive number is an 8-byte preference,
  // of which this edition keeps only the low byte; written as the negative
  // 32-bit number it fits and is kept whole.
  LogPrefs p;
  // The cast gives -2147483646, which stays negative when widened to 64 bits and so fits a 32-bit
  // preference. As the positive number 0x80000002 it would be cut to 0x02, and the failing exit
  // lines tested here would be lost.
  p.level = static_cast<int32_t>(0x80000002u);
  Configure(p);
  const LegacyExitCase c = GetParam();
  DWORD err = 0;
  Operation("bmp_quillon::Op", 0, &err, c.hr, c.code, 0);
  // The banner stands directly before the exit line, because this level suppresses the entry line.
  // The depth is counted all the same, hence the five blanks.
  EXPECT_EQ(Normalised(), std::string("<banner>     ---bmp_quillon::Op : ") + c.tail + ": Elapsed Time = 0 MS\n\n" + kNul);
}

// The codes are decimal here and hexadecimal in the line: 18 gives (12), 109 gives (6d) and 107
// gives (6b).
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
  // The depth is a global shared by all loggers, so it must return to 0 even though each of the
  // two scopes had a logger of its own.
  EXPECT_EQ(g_dwIncrement, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Record dumps of the older edition

namespace {

// The unnamed namespaces of one source file are the same namespace, so a second kNul here would be
// a redefinition.
const std::string kNulByte(1, '\0');

// Adds a newline after each entry. A final empty entry therefore gives the blank line that closes
// a dump.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string out;
  for (const char* l : lines) out += std::string(l) + "\n";
  return out;
}

class CommonLegacyDump : public CommonLegacyLog {
 protected:
  void SetUp() override {
    // Must come before Configure: the base SetUp chooses the log file path that Configure then
    // writes to the preferences.
    CommonLegacyLog::SetUp();
    LogPrefs p;
    p.level = 0x1FFFFFFF;  // fits 32 bits: kept whole by this edition
    Configure(p);
  }
};

TEST_F(CommonLegacyDump, ScanOptionsOnOneLineWithoutNoiseOrSharpen) {
  SCANNER_PARAMETERS p;
  // Zeroing the whole record makes each field not set below print a fixed value, such as
  // "PixelLeft = 0" or "Scan Method = Flatbed", so the complete dump can be compared.
  std::memset(&p, 0, sizeof p);
  p.dwScanMode = Q_GREYSCALE;
  // Noise removal and sharpening are requested together with the others, yet the expected option
  // line names neither. The dump has to leave them out even when their bits are set.
  p.dwScanOptions = Q_PREVIEW | Q_PIXEL_COORDINATES | Q_BW_THRESHOLD | Q_TONEMAP_PARAMETERS | Q_NOISE_REMOVAL |
                    Q_SHARPSMOOTH | Q_CONTENT_TYPE;
  p.dwBWThreshold = 100;
  // Gamma is held in thousandths: 1800 is printed as 1.8.
  p.wGamma = 1800;
  // The dump writes this byte and the contrast byte as characters and not as numbers. Letters make
  // that visible; the zero from memset would put a NUL into the text.
  p.byBrightness = 'b';
  p.byContrast = 'c';
  p.wHighlight = 240;
  p.wShadow = 10;
  p.byContentType = Q_CONTENT_DOCUMENT;
  p.byBitsPerChannel = 8;
  p.wXResolution = 150;
  p.wYResolution = 150;
  p.wGreyChannel = Q_GREY_GREEN;
  CLog log;
  log.LogStruct(&p, 0);
  EXPECT_EQ(Normalised(),
            "<banner>" +
                Lines({" << SCANNER PARAMETERS >>> ", "PixelLeft = 0", "PixelTop = 0", "PixelWidth = 0",
                       "PixelLength = 0", "PageWidth = 0", "PageHeight = 0", "Scan Mode = GREYSCALE",
                       "Scan Options = PREVIEW | Pixel Coordinates | Q_BW_THRESHOLD (dwBWThreshold = 100)"
                       " | Q_TONEMAP_PARAMETERS | Q_CONTENT_TYPE (byContentType = Q_CONTENT_DOCUMENT)",
                       "      wGamma = 1.8", "      byBrightness = b", "      byContrast = c", "      wHighlight = 240",
                       "      wShadow = 10", "Bits Per Channel = 8", "X Resolution = 150", "Y Resolution = 150",
                       "Grey Channel = GREEN", "Scan Method = Flatbed", "Top Edge Feed (default)", ""}) +
                kNulByte);
}

TEST_F(CommonLegacyDump, NoSharpenOrRotationByteLines) {
  SCANNER_CAPABILITIES c;
  std::memset(&c, 0, sizeof c);
  // These bits and the values below are set so that the dump has something to report. A line that
  // is absent is then absent because of this edition and not because its value was zero.
  c.dwScanOptions = Q_SHARPSMOOTH | Q_NOISE_REMOVAL;
  c.dwMaxHWRotationBytes = 4096;
  c.SharpSmooth = {1, 1, 1, '1'};
  c.wPixelOrder = Q_PIXEL_ORDER_BGR;
  CLog log;
  log.LogStruct(&c, 0);
  ADF4_CAPABILITIES a4;
  std::memset(&a4, 0, sizeof a4);
  a4.dwMaxSimplexHWRotationBytes = 1;
  log.LogStruct(&a4, 0);
  XPA3_CAPABILITIES x3;
  std::memset(&x3, 0, sizeof x3);
  x3.dwMaxHWRotationBytes = 1;
  log.LogStruct(&x3, 0);
  // Holds all three dumps one after the other, so the absence checks below cover each of the three
  // records.
  const std::string text = LogText();
  EXPECT_NE(text.find("Pixel Order = BGR\n"), std::string::npos);
  // Both options still appear by name in the supported list; what this edition leaves out are the
  // lines with their details and defaults.
  EXPECT_NE(text.find("Scan Options Supported = | Q_NOISE_REMOVAL| Q_SHARPSMOOTH\n"), std::string::npos);
  for (const char* gone : {"Can Sharpen", "Can Smooth", "Sharp/Smooth default", "Noise Removal default",
                           "HW rotation bytes"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  // Compares the whole record, so a rotation line could not hide between the others: the template
  // count is followed at once by the closing blank line.
  EXPECT_NE(text.find(" << XPA3_CAPABILITIES >>> \nHas XPA = FALSE\nModel Number = \nLamp Warmup Time = 0\n"
                      "Hardware Template Detect = FALSE\nNumber of supported templates = 0\n\n"),
            std::string::npos);
}

TEST_F(CommonLegacyDump, OlderFeederOptionNames) {
  ADF2_CAPABILITIES r;
  std::memset(&r, 0, sizeof r);
  r.dwADFOptions = Q_ADF_DUPLEX | 0x200 | 0x400 | 0x800;
  // Not zero, so the missing overscan text below cannot be explained by an empty value.
  r.dwOverscanYDelta = 5;
  CLog log;
  log.LogStruct(&r, 0);
  const std::string text = LogText();
  // 0x200 is hardware rotation, 0x800 the black background; 0x400 has no
  // name and there is no overscan value.
  EXPECT_NE(text.find("ADF Options Supported = DUPLEX | Q_ADF_HW_ROTATE_90"
                      "| Q_ADF_BLACK_BACKGROUND (use black background for ADF scan)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Overscan"), std::string::npos);
  EXPECT_EQ(text.find("TABLET"), std::string::npos);
}

}  // namespace

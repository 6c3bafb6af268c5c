// Entry and exit lines of the scoped result logger.
#include "HResult.h"

#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include "QuillonErrors.h"
#include "zkclock.h"

namespace {

constexpr DWORD kEntryExitInfo = 0x10000002u;
constexpr DWORD kEntryExitError = 0x80000002u;

// A depth of zero or less writes no blanks.
void Indent(std::ostream& out, LONG depth) {
  for (LONG i = 0; i < depth; ++i) out << "     ";
}

// An id of 0 drops the whole part. The switch back to decimal matters because the base sticks to
// the stream and would change numbers written later.
void SessionPart(std::ostream& out, DWORD sessionId) {
  if (sessionId != 0) out << "SessionID=0x" << std::hex << sessionId << std::dec << " : ";
}

// The local time in the 24 characters of asctime (no newline).
void AscTime(std::ostream& out) {
  time_t secs = static_cast<time_t>(std::floor(zk::clock::wallSeconds()));
  struct tm t {};
  char buf[32] = {};
  // If either conversion fails, nothing is written and the line simply carries no time.
  if (localtime_r(&secs, &t) && asctime_r(&t, buf)) {
    out.write(buf, 24);
  }
}

}  // namespace

CHRESULT::CHRESULT(const char* name, DWORD sessionId, DWORD* deviceError, DWORD extraLevelBits)
    : m_pszName(name ? name : ""),
      m_dwStartTick(0),
      m_dwSessionId(sessionId),
      m_pdwDeviceError(deviceError),
      m_dwExtraLevel(extraLevelBits) {
#if QCOMMON_EDITION_LEGACY
  m_pLog = new CLog();
#endif
  // Taken after the logger exists but before the entry line, so the elapsed time includes writing
  // that line.
  m_dwStartTick = GetTickCount();
  m_hr = 0;
  LogEntry();
}

CHRESULT::CHRESULT(const char* name, DWORD sessionId, DWORD* deviceError, DWORD extraLevelBits, const char* format,
                   ...)
    : m_pszName(name ? name : ""),
      m_dwStartTick(0),
      m_dwSessionId(sessionId),
      m_pdwDeviceError(deviceError),
      m_dwExtraLevel(extraLevelBits) {
#if QCOMMON_EDITION_LEGACY
  m_pLog = new CLog();
#endif
  m_dwStartTick = GetTickCount();
  m_hr = 0;
  std::unique_ptr<char[]> text(new char[kTextBufferSize]);
  // Keeps the text a valid empty string when format is null; the entry line then shows "()".
  text[0] = '\0';
  if (format) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text.get(), kTextBufferSize, format, args);
    va_end(args);
  }
  LogEntry(text.get());
}

CHRESULT::~CHRESULT() {
  // Must run before the logger is deleted, since the exit line is written through it. Inside a
  // destructor the call reaches this class's LogExit, not an override.
  LogExit();
#if QCOMMON_EDITION_LEGACY
  delete m_pLog;
  m_pLog = nullptr;
#endif
}

CLog& CHRESULT::Logger() {
#if QCOMMON_EDITION_LEGACY
  return *m_pLog;
#else
  return theLog;
#endif
}

void CHRESULT::LogEntry() { Entry(nullptr); }

// Null becomes an empty text here, so this overload still prints parentheses, while LogEntry()
// without arguments prints none.
void CHRESULT::LogEntry(char* text) { Entry(text ? text : ""); }

void CHRESULT::Entry(const char* text) {
  const LONG depth = g_dwIncrement;
  if (std::stringstream* out = Logger().GetOutputStream(m_dwExtraLevel | kEntryExitInfo)) {
    Indent(*out, depth);
    *out << "+++" << m_pszName;
    if (text) *out << "(" << text << ")";
    *out << " : ";
    SessionPart(*out, m_dwSessionId);
    AscTime(*out);
    *out << "\n" << std::ends;
    Logger().ReleaseOutputStream(out, 0);
  }
  // Raised whether or not the line passed, so that later lines keep their
  // indentation.
  ++g_dwIncrement;
}

void CHRESULT::LogExit() {
  const LONG depth = g_dwIncrement;
  // Lowered before the level test, so a suppressed line still balances the increment in Entry. The
  // line itself uses the old depth: an outermost scope enters at 0 and exits indented by one
  // level.
  g_dwIncrement = depth - 1;

  // The device error is read now, not at construction, so the caller's variable must outlive this
  // object. A positive result such as 1 is not a failure here, though the line still says "
  // ERROR:".
  const bool failed = m_hr < 0 || (m_pdwDeviceError && *m_pdwDeviceError != 0);
  const DWORD level = m_dwExtraLevel | (failed ? kEntryExitError : kEntryExitInfo);
  std::stringstream* out = Logger().GetOutputStream(level);
  const DWORD t1 = GetTickCount();
  if (!out) return;

  Indent(*out, depth);
  *out << "---" << m_pszName << " : ";
  SessionPart(*out, m_dwSessionId);
  if (m_hr != 0) *out << " ERROR:";
  *out << " Returned 0x" << std::hex << static_cast<DWORD>(m_hr) << std::dec;
  if (m_pdwDeviceError) {
    const DWORD error = *m_pdwDeviceError;
#if !QCOMMON_EDITION_LEGACY
    if (m_hr != E_FAIL) LogCustomHRESULT(*out, m_hr);
#endif
    *out << ", QuillonError=" << QuillonErrorName(error) << " (" << std::hex << error << std::dec << ")";
  }
  // Unsigned subtraction survives a wrap of the tick counter: start 0xFFFFFFF0 and end 0x10 give
  // 0x20, or 32 ms.
  const DWORD elapsed = t1 - m_dwStartTick;
#if QCOMMON_EDITION_LEGACY
  *out << ": Elapsed Time = " << elapsed << " MS";
#else
  const DWORD t2 = GetTickCount();
  *out << ": LogTick(ms): " << t2 << ", Elapsed: " << elapsed << "ms";
#endif
  *out << "\n\n" << std::ends;
  // Destroys the stream, so out must not be used afterwards.
  Logger().ReleaseOutputStream(out, 0);
}

// The logger core: settings copy, message streams, banner, destinations.
#include "Log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QCommonInternal.h"
#include "zkpath.h"

// Constant-initialised: other units' static objects may log before this unit
// has run its own initialisation.
constinit LONG g_dwIncrement = 0;
constinit DWORD g_dwLastProcessId = 0;
constinit DWORD g_dwLastThreadId = 0;

struct CLog::StreamList {
  std::vector<std::stringstream*> streams;
};

namespace {

constexpr const char kModuleName[] = "No Module";
constexpr const char kLogFileName[] = "quillon.log";
constexpr const char kStars[] = "**********************************";  // 34
static_assert(sizeof kStars - 1 == 34);

const _GUID kNullId{};

// The default log file: quillon.log in the per-user temporary-items folder;
// empty (nothing goes to a file) when that folder is unusable.
std::string DefaultLogPath() {
  // picturefeed's edition named the shared "/tmp/" here; both editions now
  // use the private per-user folder, which cannot be raced by other users.
  std::string dir = zk::tempItemsDir();
  if (dir.empty()) return std::string();
  return dir + "/" + kLogFileName;
}

void AppendToFile(const char* path, const std::string& text) {
  int fd = zk::openAppendPrivate(path);
  if (fd < 0) return;  // unopenable files are skipped silently
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void Indent(std::ostream& out) {
  for (LONG i = 0; i < g_dwIncrement; ++i) out << "     ";
}

}  // namespace

// ---------------------------------------------------------------------------

CLog::CLog() {
  GetLogSettings();
  m_pFormatBuffer = new char[kFormatBufferSize];
  m_pFormatBuffer[0] = '\0';
}

CLog::~CLog() {
  // Streams never released are still written out.
  if (m_pOpenStreams) {
    std::vector<std::stringstream*> left;
    {
      CAutoCriticalSection lock(m_Lock);
      left.swap(m_pOpenStreams->streams);
    }
    for (std::stringstream* s : left) ReleaseOutputStream(s, 1);
    delete m_pOpenStreams;
    m_pOpenStreams = nullptr;
  }
  delete[] m_pFormatBuffer;
  m_pFormatBuffer = nullptr;
  // The settings reference is never given back: the singleton lives on.
}

void CLog::GetLogSettings() {
  if (!m_pSettings) m_pSettings = CLogSettings::Instance(kNullId);
  if (!m_pSettings) return;
  m_dwDestination = m_pSettings->GetLogDestination();
  std::memset(m_szLogFile, 0, sizeof m_szLogFile);
  if (!m_pSettings->GetLogFilename(m_szLogFile, sizeof m_szLogFile)) {
    std::string path = DefaultLogPath();
    if (path.size() < sizeof m_szLogFile) std::memcpy(m_szLogFile, path.c_str(), path.size() + 1);
  }
  m_pAppLogger = nullptr;
  if (m_pSettings->GetLogEnabled() && (m_dwDestination & QLOG_DEST_APPLOGGER)) {
    m_pAppLogger = m_pSettings->GetApplicationLoggerInterface();
  }
}

bool CLog::IsEnabled(DWORD mask) {
  if (!m_pSettings) GetLogSettings();
  return m_pSettings && m_pSettings->IsEnabled(mask);
}

void CLog::Reload() {
  if (!m_pSettings) {
    GetLogSettings();
    return;
  }
  m_pSettings->Load();
  GetLogSettings();
}

void CLog::LogVersion(DWORD) {}

// ---------------------------------------------------------------------------
// Streams

std::stringstream* CLog::GetOutputStream(DWORD mask) {
  if (!m_pSettings) GetLogSettings();
  if (!m_pSettings) return nullptr;
  if (!m_pSettings->IsEnabled(mask)) return nullptr;

  auto* stream = new std::stringstream(std::ios::in | std::ios::out);
  // The banner's last process and thread ids are shared by every caller:
  // read and written under the list's lock, or two threads logging at once
  // could both skip the banner or both write it.
  CAutoCriticalSection lock(m_Lock);
  if (!m_pOpenStreams) m_pOpenStreams = new StreamList;
  m_pOpenStreams->streams.push_back(stream);
  WriteBanner(*stream);
  return stream;
}

// The default-level overload shares the locked path: the list is the one
// piece of shared data, and appending to it unlocked would race the other
// overload's appends and the release's removals.
std::stringstream* CLog::GetOutputStream() { return GetOutputStream(kDefaultLevel); }

void CLog::ReleaseOutputStream(std::stringstream* stream, int keep) {
  if (!stream) return;
  if (keep == 0) {
    CAutoCriticalSection lock(m_Lock);
    if (m_pOpenStreams) {
      auto& v = m_pOpenStreams->streams;
      auto it = std::find(v.begin(), v.end(), stream);
      if (it != v.end()) v.erase(it);
    }
  }
  const std::string text = stream->str();
  if ((m_dwDestination & QLOG_DEST_FILE) && m_szLogFile[0] != '\0') AppendToFile(m_szLogFile, text);
  if (m_dwDestination & QLOG_DEST_DEBUGGER) OutputDebugString(text.c_str());
  if ((m_dwDestination & QLOG_DEST_APPLOGGER) && m_pAppLogger) {
    m_pAppLogger->LogMessage(GetCurrentProcessId(), text.c_str(), static_cast<DWORD>(std::strlen(text.c_str()) + 1));
  }
  delete stream;
}

void CLog::WriteBanner(std::ostream& out) {
  const DWORD pid = GetCurrentProcessId();
  const DWORD tid = GetCurrentThreadId();
  if (pid == g_dwLastProcessId && tid == g_dwLastThreadId) return;
  const bool threadChanged = tid != g_dwLastThreadId;
  out << "\n" << kStars << "\n";
  out << "**** " << "PID=0x" << std::hex << pid << "(" << kModuleName << ")";
  if (threadChanged) {
    out << ", " << "TID=0x" << tid << " ****\n";
  } else {
    out << " ****\n" << "**** " << "TID=0x" << tid << " ****\n";
  }
  out << kStars << "\n" << std::dec << "\n";
  g_dwLastProcessId = pid;
  g_dwLastThreadId = tid;
}

// ---------------------------------------------------------------------------
// Text

void CLog::WriteLine(DWORD mask, const char* text, bool indent, bool newline) {
  std::stringstream* out = GetOutputStream(mask);
  if (!out) return;
  if (indent) Indent(*out);
  *out << (text ? text : "");
  if (newline) *out << "\n";
  *out << std::ends;
  ReleaseOutputStream(out, 0);
}

void CLog::LogString(const char* text) { WriteLine(kDefaultLevel, text, true, true); }

void CLog::LogString(DWORD mask, const char* text) { WriteLine(mask, text, true, true); }

void CLog::LogPrintf(const char* format, ...) {
  if (!IsEnabled(kDefaultLevel) || !format) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_pFormatBuffer, kFormatBufferSize, format, args);
  va_end(args);
  WriteLine(kDefaultLevel, m_pFormatBuffer, true, true);
}

void CLog::LogPrintf(LONG mask, const char* format, ...) {
  const DWORD level = static_cast<DWORD>(mask);
  if (!IsEnabled(level) || !format) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_pFormatBuffer, kFormatBufferSize, format, args);
  va_end(args);
  WriteLine(level, m_pFormatBuffer, true, true);
}

void CLog::LogPrintfN(const char* format, ...) {
  if (!IsEnabled(kDefaultLevel) || !format) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_pFormatBuffer, kFormatBufferSize, format, args);
  va_end(args);
  WriteLine(kDefaultLevel, m_pFormatBuffer, false, false);
}

void CLog::LogPrintfN(LONG mask, const char* format, ...) {
  const DWORD level = static_cast<DWORD>(mask);
  if (!IsEnabled(level) || !format) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(m_pFormatBuffer, kFormatBufferSize, format, args);
  va_end(args);
  WriteLine(level, m_pFormatBuffer, false, false);
}

// ---------------------------------------------------------------------------
// The module's global logger, built at load; it reads the settings then.

#if !QCOMMON_EDITION_LEGACY
CLog theLog;
#endif

#if defined(ZK_TEST_BUILD)
// Test builds: back to the state right after load (no depth, no banner yet,
// and, in the current edition, theLog holding fresh settings).
void QCommonResetGlobalLog() {
  g_dwIncrement = 0;
  g_dwLastProcessId = 0;
  g_dwLastThreadId = 0;
#if !QCOMMON_EDITION_LEGACY
  if (theLog.m_pOpenStreams) {
    CAutoCriticalSection lock(theLog.m_Lock);
    for (std::stringstream* s : theLog.m_pOpenStreams->streams) delete s;
    theLog.m_pOpenStreams->streams.clear();
  }
  theLog.m_pSettings = nullptr;
  theLog.GetLogSettings();
#endif
}

namespace qcommon_detail {

void ResetLog() { QCommonResetGlobalLog(); }

}  // namespace qcommon_detail

#endif  // ZK_TEST_BUILD

// Logging settings from the preference domain "com.zk.brevix.registry".
#include "LogSettings.h"

#include <cstring>
#include <string>

#include "MacFunctions.h"
#include "QCommonInternal.h"
#include "zkprefs.h"

// Shared by all the Instance overloads, whichever kind of key the caller passes.
CLogSettings* CLogSettings::s_Instance = nullptr;
LONG CLogSettings::s_RefCount = 0;

// ---------------------------------------------------------------------------
// GetRegValue

LONG GetRegValue(const char* name, DWORD* type, BYTE* data, DWORD* size) {
  // Only the two number kinds change this to REG_DWORD; strings and Booleans report type 0.
  if (type) *type = 0;
  // On entry *size is the room in data, on return the size of the value. A null size counts as no
  // room, so nothing is copied.
  DWORD capacity = size ? *size : 0;

  zk::prefs::Value value;
  if (name) value = zk::prefs::copyValue(kQuillonRegistryDomain, name);
  if (value.kind == zk::prefs::Kind::Missing) {
    if (size) *size = 0;
    return 1;
  }

  switch (value.kind) {
    case zk::prefs::Kind::String: {
      // Copied in the system encoding (UTF-8); a text that does not fit with
      // its NUL reads as empty.
      const std::string& s = value.string;
      // The NUL needs room but is not counted in the answer: "abcd" needs 5 bytes and reports 4.
      // With only 4 bytes of room the result is an empty text and size 0, and the function still
      // answers 0.
      if (data && s.size() + 1 <= capacity) {
        std::memcpy(data, s.c_str(), s.size() + 1);
        if (size) *size = static_cast<DWORD>(s.size());
      } else {
        if (data && capacity > 0) data[0] = 0;
        if (size) *size = 0;
      }
      break;
    }
    case zk::prefs::Kind::Boolean:
      // Writes one byte only. A caller passing a wider variable has to zero it first, or the other
      // bytes keep their old contents.
      if (data && capacity >= 1) data[0] = value.boolean ? 1 : 0;
      if (size) *size = 1;
      break;
    case zk::prefs::Kind::Number8: {
      if (type) *type = REG_DWORD;
      uint64_t bits = static_cast<uint64_t>(value.number);
#if QCOMMON_EDITION_LEGACY
      // picturefeed's edition keeps only the low byte of a wide number,
      // whatever the caller's size.
      if (data && capacity >= 1) data[0] = static_cast<BYTE>(bits & 0xFFu);
#else
      // Room for exactly 4 bytes receives the low 32 bits, so 0x100000002 reads as 2. Any other
      // size, even 8, receives just the low byte.
      if (data && capacity == 4) {
        DWORD low = static_cast<DWORD>(bits);
        std::memcpy(data, &low, sizeof low);
      } else if (data && capacity >= 1) {
        data[0] = static_cast<BYTE>(bits & 0xFFu);
      }
#endif
      if (size) *size = 4;
      break;
    }
    case zk::prefs::Kind::Number4: {
      if (type) *type = REG_DWORD;
      int32_t v = static_cast<int32_t>(value.number);
      // Its own width; a smaller buffer gets the low bytes that fit.
      if (data) std::memcpy(data, &v, capacity < sizeof v ? capacity : sizeof v);
      // Reports the full width even when a smaller buffer took fewer bytes.
      if (size) *size = 4;
      break;
    }
    case zk::prefs::Kind::Other:
    case zk::prefs::Kind::Missing:
      // A value of another kind leaves data and *size as they were, yet the function answers 0.
      // Callers that need a certain kind must ask for it beforehand.
      break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Singleton

CLogSettings::CLogSettings(const _GUID&) { SetDefaults(); }

CLogSettings::CLogSettings(const char* name) {
  SetDefaults();
  std::memset(m_szName, 0, sizeof m_szName);
  // Longer names are cut at 259 characters.
  if (name) std::strncpy(m_szName, name, sizeof m_szName - 1);
}

CLogSettings::~CLogSettings() = default;

CLogSettings* CLogSettings::Instance(const _GUID& id) {
  // The id matters only to the call that creates the object; later calls get the existing settings
  // whatever they pass. Load runs once here, so later preference changes need an explicit Load.
  if (!s_Instance) {
    s_Instance = new CLogSettings(id);
    s_Instance->Load();
  }
  ++s_RefCount;
  return s_Instance;
}

CLogSettings* CLogSettings::Instance(const char* name) {
  // If another overload already created the object, the name is ignored and m_szName stays as it
  // was.
  if (!s_Instance) {
    s_Instance = new CLogSettings(name);
    s_Instance->Load();
  }
  ++s_RefCount;
  return s_Instance;
}

CLogSettings* CLogSettings::Instance(LONG& count, const _GUID& id) {
  CLogSettings* settings = Instance(id);
  // Read after the increment, so the count includes this caller: the first one gets 1.
  count = s_RefCount;
  return settings;
}

LONG CLogSettings::Term() {
  LONG before = s_RefCount--;
  if (before == 0) {
    delete s_Instance;
    s_Instance = nullptr;
  }
  return before;
}

// ---------------------------------------------------------------------------
// Loading

void CLogSettings::SetDefaults() {
  // With logging off and no destination, both IsEnabled tests fail until the preferences or the
  // setters turn them on.
  m_nLogEnabled = 0;
  m_dwLogLevel = kDefaultLogLevel;
  m_dwLogDestination = 0;
  std::memset(m_szLogFile, 0, sizeof m_szLogFile);
#if !QCOMMON_EDITION_LEGACY
  m_dwLogSize = 0;
  m_dwLogRollCount = 1;
#endif
  m_pAppLogger = nullptr;
}

BOOL CLogSettings::Load() {
  // Resetting first makes a key that has been removed fall back to its default instead of keeping
  // the earlier value. It also discards whatever the setters stored and clears the application
  // logger pointer.
  SetDefaults();
  GetRegistrySettings();
  return 1;
}

namespace {

using zk::prefs::Kind;

bool IsNumber(Kind k) { return k == Kind::Number4 || k == Kind::Number8; }

// A key of the wrong kind (a string for LogLevel, say) leaves the default:
// the kind is asked first, and only a key that fits is read.
bool ReadNumber(HKEY key, const char* name, DWORD& local, bool booleanToo) {
  Kind kind = zk::prefs::kindOf(kQuillonRegistryDomain, name);
  if (!(IsNumber(kind) || (booleanToo && kind == Kind::Boolean))) return false;
  DWORD type = 0;
  DWORD size = sizeof local;
  return RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&local), &size) == 0;
}

}  // namespace

void CLogSettings::GetRegistrySettings() {
  HKEY key = nullptr;
  RegOpenKeyEx(nullptr, "", 0, 0, &key);

  // Zeroed before the read because a Boolean may fill only the first byte.
  DWORD local = 0;
  // The one key that may also be a Boolean; any nonzero number turns logging on.
  if (ReadNumber(key, "LogEnabled", local, true)) m_nLogEnabled = static_cast<int>(local);
  local = 0;
  if (ReadNumber(key, "LogLevel", local, false)) m_dwLogLevel = local;
  local = 0;
  if (ReadNumber(key, "LogDestination", local, false)) m_dwLogDestination = local;

  if (zk::prefs::kindOf(kQuillonRegistryDomain, "LogFile") == Kind::String) {
    char path[kPathSize] = {};
    DWORD type = 0;
    DWORD size = sizeof path;
    if (RegQueryValueEx(key, "LogFile", nullptr, &type, reinterpret_cast<BYTE*>(path), &size) == 0) {
      // The path array starts zeroed, so copying it whole also clears the rest of the member. An
      // empty text makes GetLogFilename answer 0, and CLog then picks its default file.
      std::memcpy(m_szLogFile, path, sizeof m_szLogFile);
      m_szLogFile[kPathSize - 1] = '\0';
    }
  }

#if !QCOMMON_EDITION_LEGACY
  local = 0;
  if (ReadNumber(key, "LogSizeKB", local, false)) m_dwLogSize = local > kMaxLogSizeKB ? kMaxLogSizeKB : local;
  local = 1;
  if (ReadNumber(key, "LogRollCount", local, false)) {
    // Kept between 1 and kMaxRollCount; a stored 0 becomes 1.
    m_dwLogRollCount = local == 0 ? 1u : (local > kMaxRollCount ? kMaxRollCount : local);
  }
#endif

  RegCloseKey(key);
}

// ---------------------------------------------------------------------------
// Level test

bool CLogSettings::IsEnabled(DWORD mask) const {
  if (m_nLogEnabled == 0 || m_dwLogDestination == 0) return false;
  // A mask without a severity is treated as information.
  if ((mask & QLOG_SEVERITY_MASK) == 0) mask |= QLOG_INFO;
  // A mask that names no category counts as category 8, whatever its severity.
  if ((mask & QLOG_CATEGORY_MASK) == 0) mask |= QLOG_UNNAMED;
  if (m_dwLogLevel == 0) return false;
  // An error passes on the severity bit alone, whatever categories the level names.
  if ((mask & m_dwLogLevel & QLOG_ERROR) != 0) return true;
  DWORD level = m_dwLogLevel & ~QLOG_ERROR;
  // Otherwise every bit of the mask must be set in the level. A level of 0x10000002 passes the
  // mask 0x10000002 but rejects 0x10000003, because bit 0x1 is missing.
  return (mask & level) == mask;
}

bool CLogSettings::IsEnabled() const { return m_nLogEnabled != 0 && m_dwLogDestination != 0; }

// ---------------------------------------------------------------------------
// Accessors

BOOL CLogSettings::GetLogFilename(char* buffer, WORD size) const {
  // Leaves the buffer untouched when no path is set. With a null buffer the function just tells
  // whether there is one.
  if (m_szLogFile[0] == '\0') return 0;
  if (buffer && size > 0) {
    // At most size - 1 characters, always terminated.
    size_t len = std::strlen(m_szLogFile);
    // With size 5, "quillon.log" is cut to "quil" plus the NUL.
    size_t n = len < static_cast<size_t>(size - 1) ? len : static_cast<size_t>(size - 1);
    std::memcpy(buffer, m_szLogFile, n);
    buffer[n] = '\0';
  }
  return 1;
}

BOOL CLogSettings::SetLogDestination(DWORD destination) {
  // CLog keeps its own copy of the destination, so it writes to the new one only after its
  // GetLogSettings runs again. The level and the enabled flag are read afresh for each message.
  m_dwLogDestination = destination;
  return 1;
}

BOOL CLogSettings::SetLogLevel(DWORD level) {
  m_dwLogLevel = level;
  return 1;
}

BOOL CLogSettings::SetLogEnabled(int enabled) {
  m_nLogEnabled = enabled;
  return 1;
}

#if !QCOMMON_EDITION_LEGACY
BOOL CLogSettings::SetLogSize(DWORD sizeKB) {
  // Stored as given; the upper limit is applied only to the value read from the preferences.
  m_dwLogSize = sizeKB;
  return 1;
}

BOOL CLogSettings::SetLogRollCount(DWORD count) {
  m_dwLogRollCount = count;
  return 1;
}
#endif

BOOL CLogSettings::SetLogFilename(const char* path) {
  if (!path || path[0] == '\0') return 0;
  // Returning here also protects a caller that passes m_szLogFile itself, which the clearing below
  // would wipe before the copy.
  if (std::strcmp(path, m_szLogFile) == 0) return 1;
  // Longer paths are cut at 259 characters.
  std::memset(m_szLogFile, 0, sizeof m_szLogFile);
  // strncpy adds no NUL when it cuts a text; the cleared last byte provides it.
  std::strncpy(m_szLogFile, path, sizeof m_szLogFile - 1);
  return 1;
}

// Stores nothing, so values changed by the setters last only until the next Load.
BOOL CLogSettings::SetRegistrySettings() { return 1; }

BOOL CLogSettings::Erase() { return 1; }

// ---------------------------------------------------------------------------

#if defined(ZK_TEST_BUILD)
namespace qcommon_detail {

void ResetLogSettings() {
  // Loggers holding this pointer must fetch the settings again before their next use. ResetLog
  // does that for theLog, so it has to run after this.
  delete CLogSettings::s_Instance;
  CLogSettings::s_Instance = nullptr;
  CLogSettings::s_RefCount = 0;
}

}  // namespace qcommon_detail
#endif  // ZK_TEST_BUILD

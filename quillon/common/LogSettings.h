// Logging settings of a device module: six values of the preference domain
// "com.zk.brevix.registry", read once per process into a reference-counted
// singleton, and the level test every log message passes.
//
// Level mask (LogLevel and each message's mask), u32:
//   top four bits  severity: 0x80000000 error, 0x10000000 information
//   low 28 bits    categories: 0x1 quiet polling, 0x2 entry/exit lines,
//                  0x4 lock operations, 0x8 a mask that names none,
//                  0x10 record dumps, 0x40 general text
#pragma once

#include "WinTypes.h"

#ifndef QCOMMON_GUID_DEFINED
#define QCOMMON_GUID_DEFINED
struct _GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
using GUID = _GUID;
#endif

// The preference domain the registry shims read.
inline constexpr const char kQuillonRegistryDomain[] = "com.zk.brevix.registry";

// Level bits.
inline constexpr DWORD QLOG_SEVERITY_MASK = 0xF0000000u;
inline constexpr DWORD QLOG_CATEGORY_MASK = 0x0FFFFFFFu;
inline constexpr DWORD QLOG_ERROR = 0x80000000u;
inline constexpr DWORD QLOG_INFO = 0x10000000u;
inline constexpr DWORD QLOG_POLLING = 0x1u;
inline constexpr DWORD QLOG_ENTRY_EXIT = 0x2u;
inline constexpr DWORD QLOG_LOCKING = 0x4u;
inline constexpr DWORD QLOG_UNNAMED = 0x8u;
inline constexpr DWORD QLOG_STRUCT = 0x10u;
inline constexpr DWORD QLOG_GENERAL = 0x40u;

// Destination bits.
inline constexpr DWORD QLOG_DEST_FILE = 0x1u;
inline constexpr DWORD QLOG_DEST_DEBUGGER = 0x2u;
inline constexpr DWORD QLOG_DEST_APPLOGGER = 0x4u;

// Reads one preference of the registry domain.
//   type  (may be null) receives 0, or 4 for a number
//   data  receives the value, within *size bytes
//   size  capacity in, length out
// Answers 0 when the key exists (whatever its kind), 1 when it is missing.
LONG GetRegValue(const char* name, DWORD* type, BYTE* data, DWORD* size);

// An application logger a host might hand to the settings; nothing in this
// system supplies one. Slot 1 receives each message.
class IQuillonApplicationLogger {
 public:
  virtual HRESULT Reserved() = 0;
  virtual HRESULT LogMessage(DWORD processId, const char* text, DWORD lengthWithNul) = 0;

 protected:
  ~IQuillonApplicationLogger() = default;
};

class CLogSettings {
 public:
  static constexpr DWORD kDefaultLogLevel = 0x80000040u;
  static constexpr DWORD kMaxLogSizeKB = 10240u;
  static constexpr DWORD kMaxRollCount = 5u;
  static constexpr size_t kPathSize = 260;

  // The singleton, created (and loaded) at first use; each call counts one
  // more user. The identifier is not used.
  static CLogSettings* Instance(const _GUID& id);
  static CLogSettings* Instance(const char* name);
  static CLogSettings* Instance(LONG& count, const _GUID& id);
  // Gives one use back and answers the count before the call; the singleton
  // goes only when the count was already 0.
  static LONG Term();

  BOOL Load();
  bool IsEnabled(DWORD mask) const;
  bool IsEnabled() const;

  DWORD GetLogDestination() const { return m_dwLogDestination; }
  DWORD GetLogLevel() const { return m_dwLogLevel; }
  int GetLogEnabled() const { return m_nLogEnabled; }
#if !QCOMMON_EDITION_LEGACY
  DWORD GetLogSize() const { return m_dwLogSize; }
  DWORD GetLogRollCount() const { return m_dwLogRollCount; }
#endif
  IQuillonApplicationLogger* GetApplicationLoggerInterface() const { return m_pAppLogger; }
  // 0 when no log file is configured; else copies the path, always
  // terminated, within size bytes, and answers 1.
  BOOL GetLogFilename(char* buffer, WORD size) const;

  // In memory only; nothing is written back to the preferences.
  BOOL SetLogDestination(DWORD destination);
  BOOL SetLogLevel(DWORD level);
  BOOL SetLogEnabled(int enabled);
#if !QCOMMON_EDITION_LEGACY
  BOOL SetLogSize(DWORD sizeKB);
  BOOL SetLogRollCount(DWORD count);
#endif
  BOOL SetLogFilename(const char* path);
  BOOL SetRegistrySettings();
  BOOL Erase();

  const char* GetName() const { return m_szName; }

  virtual ~CLogSettings();
  CLogSettings(const CLogSettings&) = delete;
  CLogSettings& operator=(const CLogSettings&) = delete;

  static CLogSettings* s_Instance;
  static LONG s_RefCount;

 private:
  explicit CLogSettings(const _GUID& id);
  explicit CLogSettings(const char* name);
  void SetDefaults();
  void GetRegistrySettings();

  char m_szName[kPathSize] = {};
  int m_nLogEnabled = 0;
  DWORD m_dwLogLevel = kDefaultLogLevel;
  DWORD m_dwLogDestination = 0;
  char m_szLogFile[kPathSize] = {};
#if !QCOMMON_EDITION_LEGACY
  DWORD m_dwLogSize = 0;
  DWORD m_dwLogRollCount = 1;
#endif
  IQuillonApplicationLogger* m_pAppLogger = nullptr;
};

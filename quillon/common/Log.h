// The device-module logger.
//
// A message is built in a memory string stream that stays registered in the
// logger's list of open streams until it is released; releasing writes it to
// the destinations the settings choose (log file, debugger output, an
// application logger) and destroys it. A banner with the process and thread
// id precedes a message whenever either changed since the last one. Every
// message ends with one NUL byte (the stream terminator), also in the file.
//
// The current edition has one global logger, `theLog`, built when the module
// is loaded; the scoped result logger writes through it. picturefeed's older
// edition has none: every logger there is made by its owner.
#pragma once

#include <sstream>

#include "LogSettings.h"
#include "MacFunctions.h"
#include "QuillonRecords.h"
#include "WinTypes.h"

#define QCOMMON_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

class CLog {
 public:
  static constexpr size_t kFormatBufferSize = 16384;
  static constexpr DWORD kDefaultLevel = 0x10000040u;

  CLog();
  virtual ~CLog();
  CLog(const CLog&) = delete;
  CLog& operator=(const CLog&) = delete;

  // A new message stream at the default level or the given one; null when the
  // level test fails. The banner is already written when it is due.
  virtual std::stringstream* GetOutputStream();
  virtual std::stringstream* GetOutputStream(DWORD mask);
  // Writes the message out and destroys the stream; keep != 0 leaves the
  // open-stream list alone (the destructor's use).
  virtual void ReleaseOutputStream(std::stringstream* stream, int keep);

  void GetLogSettings();
  bool IsEnabled(DWORD mask);
  void Reload();
  void LogVersion(DWORD version);

  // One line: indentation, the text, a newline.
  void LogString(const char* text);
  void LogString(DWORD mask, const char* text);
  // Formatted (at most 16383 characters), then written as one indented line.
  void LogPrintf(const char* format, ...) QCOMMON_PRINTF(2, 3);
  void LogPrintf(LONG mask, const char* format, ...) QCOMMON_PRINTF(3, 4);
  // Formatted text without indentation and without a newline.
  void LogPrintfN(const char* format, ...) QCOMMON_PRINTF(2, 3);
  void LogPrintfN(LONG mask, const char* format, ...) QCOMMON_PRINTF(3, 4);

  // Record dumps at mask | 0x10: a header line, one line per printed field,
  // then (for most records) an empty line.
  void LogStruct(const SCANNER_PARAMETERS* p, DWORD mask = 0);
  void LogStruct(const BUFFER_INFO* p, DWORD mask = 0);
  void LogStruct(const SCANNER_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const ADF_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const ADF2_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const ADF3_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const ADF4_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const ADF_INTRAY_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const XPA_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const XPA3_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const TEMPLATE_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const MEDIA_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(WORD scanMethod, const RESCCD_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const SPF_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const EVENT_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const STRINGTABLE_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const CONTROL_PANEL_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const COLORDROPOUT_CAPABILITIES* p, DWORD mask = 0);
  void LogStruct(const COMPRESSION_CAPABILITIES* p, DWORD mask = 0);

 private:
  struct StreamList;
  friend void QCommonResetGlobalLog();

  void WriteLine(DWORD mask, const char* text, bool indent, bool newline);
  void WriteBanner(std::ostream& out);

  CLogSettings* m_pSettings = nullptr;
  DWORD m_dwDestination = 0;
  StreamList* m_pOpenStreams = nullptr;
  IQuillonApplicationLogger* m_pAppLogger = nullptr;
  char m_szLogFile[CLogSettings::kPathSize] = {};
  char* m_pFormatBuffer = nullptr;
  CCriticalSection2 m_Lock;
};

// Indentation depth of the scoped result logger (five blanks per level).
extern LONG g_dwIncrement;
// Process and thread of the last message, for the banner.
extern DWORD g_dwLastProcessId;
extern DWORD g_dwLastThreadId;

#if !QCOMMON_EDITION_LEGACY
extern CLog theLog;
#endif

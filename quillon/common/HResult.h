// The scoped result of an interface operation.
//
// Every interface operation (but the two of ILog) creates one CHRESULT as its
// first local object. It writes an entry line when constructed and an exit
// line, with the result, the device error and the elapsed time, when it goes
// out of scope, on every path out of the operation. Nested operations are
// indented five blanks per level (g_dwIncrement).
//
//   +++quillon::StartScan : SessionID=0x1a2b : Mon Jan  5 10:11:12 2026
//        ---quillon::StartScan : SessionID=0x1a2b :  Returned 0x0, QuillonError=none (0): LogTick(ms): 123, Elapsed: 4ms
//
// Entry lines and successful exit lines are information (0x10000002); an
// exit line with a negative result or a device error is an error line
// (0x80000002). Extra level bits (0x1 for quiet polling) join both.
#pragma once

#include "Log.h"
#include "WinTypes.h"

class CHRESULT {
 public:
  static constexpr size_t kTextBufferSize = 16384;

  CHRESULT(const char* name, DWORD sessionId, DWORD* deviceError, DWORD extraLevelBits);
  // The formatted text (at most 16383 characters) shows in parentheses after
  // the name in the entry line.
  CHRESULT(const char* name, DWORD sessionId, DWORD* deviceError, DWORD extraLevelBits, const char* format, ...)
      QCOMMON_PRINTF(6, 7);
  virtual ~CHRESULT();
  CHRESULT(const CHRESULT&) = delete;
  CHRESULT& operator=(const CHRESULT&) = delete;

  virtual void LogEntry();
  virtual void LogEntry(char* text);
  virtual void LogExit();

  CHRESULT& operator=(const HRESULT& hr) {
    m_hr = hr;
    return *this;
  }
  operator HRESULT() const { return m_hr; }

 private:
  CLog& Logger();
  void Entry(const char* text);

  HRESULT m_hr = 0;
  const char* m_pszName;
  DWORD m_dwStartTick;
  DWORD m_dwSessionId;
  DWORD* m_pdwDeviceError;
  DWORD m_dwExtraLevel;
#if QCOMMON_EDITION_LEGACY
  CLog* m_pLog = nullptr;  // every scope has a logger of its own
#endif
};

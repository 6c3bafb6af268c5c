// The Win32-style vocabulary the scan engines are written against, mapped onto
// the C library, the preference store and the Carbon clock; plus the two lock
// classes of the library and the MacDebug file trace.
//
// Every function is a plain global function with the Windows name. Where this
// platform has nothing to match, the function gives a fixed harmless answer
// (success, except RegSetValueEx and the find functions).
//
// Widths: every count, size and code is a fixed-width alias from WinTypes.h,
// so that values keep the 32 bits the engines and the host expect.
//
// The device-I/O functions (OpenScanner, DeviceIoControl, ReadFile, WriteFile
// and their companions) live with the USB binding, not here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "WinTypes.h"

// ---------------------------------------------------------------------------
// Records of the layer

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1-12
  WORD wDayOfWeek;  // always 0 here
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;

// Only dwPlatformId (the fifth u32) is ever written.
struct OSVERSIONINFO {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
};
using LPOSVERSIONINFO = OSVERSIONINFO*;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FIND_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[260];
  char cAlternateFileName[14];
};
using LPWIN32_FIND_DATA = WIN32_FIND_DATA*;

// No asynchronous I/O exists on this platform; the record only has to exist.
struct _OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};
using OVERLAPPED = _OVERLAPPED;
using LPOVERLAPPED = _OVERLAPPED*;

struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using SECURITY_ATTRIBUTES = _SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = _SECURITY_ATTRIBUTES*;

union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using LARGE_INTEGER = _LARGE_INTEGER;

// ---------------------------------------------------------------------------
// Constants the engines use with this layer

#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#endif
#ifndef GENERIC_WRITE
#define GENERIC_WRITE 0x40000000u
#endif
#ifndef QCOMMON_ACCESS_READWRITE_UPDATE
#define QCOMMON_ACCESS_READWRITE_UPDATE 0x00000001u  // opens an existing file "r+"
#endif
#ifndef QCOMMON_ACCESS_NO_OPEN
#define QCOMMON_ACCESS_NO_OPEN 0x00010000u           // answers null without opening
#endif
#ifndef FILE_BEGIN
#define FILE_BEGIN 0u
#endif
#ifndef FILE_CURRENT
#define FILE_CURRENT 1u
#endif
#ifndef FILE_END
#define FILE_END 2u
#endif
#ifndef INVALID_SET_FILE_POINTER
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#endif
#ifndef ERROR_NO_MORE_FILES
#define ERROR_NO_MORE_FILES 18u
#endif
#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0
#endif
#ifndef REG_DWORD
#define REG_DWORD 4u
#endif
#ifndef VER_PLATFORM_WIN32_WINDOWS
#define VER_PLATFORM_WIN32_WINDOWS 1u
#endif

// Fake event handles: 0xDEAD0001 upwards, wrapping before they leave the
// 0xDEADxxxx range.
#ifndef QCOMMON_FAKE_EVENT_FIRST
#define QCOMMON_FAKE_EVENT_FIRST 0xDEAD0001u
#endif
#ifndef QCOMMON_FAKE_EVENT_LAST
#define QCOMMON_FAKE_EVENT_LAST 0xDEADFFFFu
#endif

// ---------------------------------------------------------------------------
// Error state (one value per process, not per thread)

DWORD SetLastError(DWORD error);
DWORD GetLastError();  // answers the value and resets it to 0

// ---------------------------------------------------------------------------
// Time: everything goes through the process clock (Carbon stand-in)

DWORD GetCurrentTime();  // milliseconds since system start, low 32 bits
DWORD GetTickCount();    // the same; callers subtract in unsigned 32-bit
// ms / 16 ticks of 1/60 s; one tick for 15 ms or less (0 and negatives too).
// One signed 64-bit overload, so that Sleep(10) is not ambiguous.
void Sleep(LONGLONG ms);
void GetLocalTime(SYSTEMTIME* time);
char* _strtime(char* buffer);  // "hh:mm:ss", 9 bytes with the NUL
char* _strdate(char* buffer);  // "mm/dd/yy", 9 bytes with the NUL

// ---------------------------------------------------------------------------
// Memory

LPVOID VirtualAlloc(LPVOID address, DWORD size, DWORD allocationType, DWORD protect);
BOOL VirtualFree(LPVOID address, DWORD size, DWORD freeType);
LPVOID GlobalAllocPtr(UINT flags, DWORD size);
BOOL GlobalFreePtr(LPVOID p);
// 2 * count bytes, each word low byte first; null when out of memory.
BYTE* CreateByteStreamFromWord(const WORD* words, DWORD count);
void DisposeByteStream(BYTE* stream);

// ---------------------------------------------------------------------------
// Strings

// Low byte of each wide character into one shared 256-byte buffer, which the
// next call overwrites. Longer texts are cut at 255 characters.
char* W2A(const wchar_t* text);
WORD OLE2Acpy(BYTE* dst, const wchar_t* src, WORD count);
// Widens each byte as a signed char, at most 65535 of them; answers the length.
DWORD T2OLEcpy(wchar_t* dst, const char* src);
int _tcsncpy_s(char* dst, size_t dstSize, const char* src, size_t count);
int _tcscpy_s(char* dst, size_t dstSize, const char* src);

// ---------------------------------------------------------------------------
// Byte order: the target is little-endian, so these are identities

WORD SWAPWORD(WORD w);
DWORD SWAPDWORD(DWORD d);
void Swab(BYTE* data, DWORD count);
WORD MAKEWORD(BYTE lo, BYTE hi);

// ---------------------------------------------------------------------------
// Files: a file handle is a C-library stream (FILE*)

// access GENERIC_READ "r", GENERIC_WRITE "w", 1 "r+", 0x10000 null, other "w+".
// Answers INVALID_HANDLE_VALUE when the file cannot be opened.
HANDLE CreateDefaultFile(const char* path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL CloseFile(HANDLE file);
BOOL ReadFileIO(HANDLE file, LPVOID buffer, DWORD size, DWORD* done, LPVOID overlapped);
BOOL WriteFileIO(HANDLE file, LPCVOID buffer, DWORD size, DWORD* done, LPOVERLAPPED overlapped);
DWORD SetFilePointer(HANDLE file, LONG offset, LONG* offsetHigh, DWORD method);
DWORD GetFileSize(HANDLE file, LONG offset = 0);  // rewinds to the start afterwards
BOOL DeleteFile(const char* path);
HANDLE _lcreat(const char* path, int attribute);
int _lclose(HANDLE file);
UINT _lwrite(HANDLE file, const void* data, UINT size);
HANDLE FindFirstFile(const char* pattern, WIN32_FIND_DATA* found);
BOOL FindNextFile(HANDLE find, WIN32_FIND_DATA* found);
BOOL FindClose(HANDLE find);
UINT GetSystemDirectory(char* buffer, UINT size);
// The per-user temporary-items folder followed by "/".
BOOL GetTempDirPath(char* buffer, DWORD size);
DWORD GetTempPath(DWORD size, char* buffer);

// ---------------------------------------------------------------------------
// Events, timers, asynchronous I/O: every call completes synchronously

HANDLE CreateEvent(LPVOID security, BOOL manualReset, BOOL initialState, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
HANDLE CreateWaitableTimer(LPSECURITY_ATTRIBUTES security, BOOL manualReset, const char* name);
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period, LPVOID completion,
                      LPVOID argument, BOOL resume);
BOOL CancelIo(HANDLE file);

// ---------------------------------------------------------------------------
// Registry, over the preference domain "com.zk.brevix.registry"

LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, LONG samDesired, HKEY* result);
LONG RegOpenKey(HKEY key, const char* subKey, HKEY* result);
// 0 when the value exists, 1 when it is missing.
LONG RegQueryValueEx(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegCloseKey(HKEY key);
LONG RegCreateKeyEx(HKEY key, const char* subKey, DWORD reserved, char* keyClass, DWORD options, LONG samDesired,
                    LPSECURITY_ATTRIBUTES security, HKEY* result, DWORD* disposition);
LONG RegSetValueEx(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, const char* name);

// ---------------------------------------------------------------------------
// Miscellaneous

void OutputDebugString(const char* text);
int MessageBox(int owner, const char* text, const char* caption, UINT style);
BOOL MessageBeep(UINT type);
LONG InterlockedExchange(LONG* target, LONG value);
BOOL GetVersionEx(OSVERSIONINFO* info);
BOOL _CrtIsValidPointer(const void* p, UINT size, int access);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// ---------------------------------------------------------------------------
// Critical sections over Multiprocessing Services critical regions

struct OpaqueMPCriticalRegionID;
typedef struct OpaqueMPCriticalRegionID* MPCriticalRegionID;
using CRITICAL_SECTION = MPCriticalRegionID;
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION region);
void EnterCriticalSection(LPCRITICAL_SECTION region);  // waits without limit; re-entrant
void LeaveCriticalSection(LPCRITICAL_SECTION region);
void DeleteCriticalSection(LPCRITICAL_SECTION region);

class CCriticalSection2 {
 public:
  CCriticalSection2();
  virtual ~CCriticalSection2();
  CCriticalSection2(const CCriticalSection2&) = delete;
  CCriticalSection2& operator=(const CCriticalSection2&) = delete;

  void Enter();
  void Leave();

 private:
  MPCriticalRegionID m_Region = nullptr;
};

class CAutoCriticalSection {
 public:
  explicit CAutoCriticalSection(CCriticalSection2& section);
  virtual ~CAutoCriticalSection();
  CAutoCriticalSection(const CAutoCriticalSection&) = delete;
  CAutoCriticalSection& operator=(const CAutoCriticalSection&) = delete;

 private:
  CCriticalSection2& m_Section;
};

// ---------------------------------------------------------------------------
// MacDebug: a file trace for diagnostics of the USB binding. Off at load and
// switched on by nothing in the modules. The file is MacDebug.txt in the
// per-user private temporary folder, never a shared world-writable one.

class MacDebug {
 public:
  static void DebugOn(int on);
  static void DebugState(BYTE on);
  static void SetDateStamp(BYTE on);
  static void DebugWrite(const char* text);
  static void DebugValue(const char* name, int32_t value);

  static BYTE m_bDebugState;
  static BYTE m_bTime;
};

// ---------------------------------------------------------------------------
#if defined(ZK_TEST_BUILD)
// Puts the library's process globals back to their load values (last error,
// event counter, W2A buffer, trace flags, log depth and banner ids, settings
// singleton, and, where the USB part is linked in, the access-bundle binding
// and its initialised flag). Test builds only; no module calls it.
void qcommon_test_reset();
#endif

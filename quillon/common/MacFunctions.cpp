// The Win32-style layer, the critical sections and the MacDebug trace.
#include "MacFunctions.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "Carbon.h"
#include "LogSettings.h"
#include "Multiprocessing.h"
#include "QCommonInternal.h"
#include "zkclock.h"
#include "zkpath.h"

// Gives Win32-named calls a working body on C-library streams, malloc, the Carbon clock and
// Multiprocessing critical regions, with fixed answers where nothing is mapped. An opened file's
// HANDLE is the FILE* itself, while CreateEvent hands out numbers, so the stream functions first
// filter handles through AsStream. The last error, the next event number and the W2A buffer are
// process-wide and unlocked, which holds only while one thread calls in. The MacDebug trace
// appends to its file only once its state flag is set.
static_assert(std::endian::native == std::endian::little, "the byte-order helpers are identities");

// ---------------------------------------------------------------------------
// Module globals. All calls come from the host's thread, so they carry no lock.

namespace {

constexpr size_t kTempCharSize = 256;

DWORD gsErrorNo = 0;
// The number the next CreateEvent will hand out, not the last one given.
DWORD gsEvent = QCOMMON_FAKE_EVENT_FIRST;
char gsTempChar256[kTempCharSize] = {};

// 0xDEAD0001 shifted right by 16 is 0xDEAD and matches; 0x7FFFDEAD1000 shifts to 0x7FFFDEAD and
// does not.
bool IsFakeEventHandle(HANDLE h) {
  // The whole value, not bits 16-31 alone: a real stream pointer can carry
  // 0xDEAD there on a 64-bit address space.
  return (reinterpret_cast<uintptr_t>(h) >> 16) == 0xDEADu;
}

// Both spellings of "no file" occur here: CreateDefaultFile answers INVALID_HANDLE_VALUE when the
// open fails, while _lcreat and QCOMMON_ACCESS_NO_OPEN give null.
bool IsNoFile(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

// Must run before a handle reaches stdio, because a fake event number cast to FILE* would be
// dereferenced as a stream. CloseFile makes the two checks itself, since closing a fake event has
// to succeed.
FILE* AsStream(HANDLE h) {
  if (IsNoFile(h) || IsFakeEventHandle(h)) return nullptr;
  return static_cast<FILE*>(h);
}

}  // namespace

// ---------------------------------------------------------------------------
// Error state

DWORD SetLastError(DWORD error) {
  gsErrorNo = error;
  return gsErrorNo;
}

// Reading consumes the value, so a caller that needs it twice must keep it. Among the functions
// here only FindNextFile records an error.
DWORD GetLastError() {
  DWORD error = gsErrorNo;
  gsErrorNo = 0;
  return error;
}

// ---------------------------------------------------------------------------
// Time

DWORD GetCurrentTime() {
  UnsignedWide us{};
  Microseconds(&us);
  // The halves are joined and divided in 64 bits, and only the result is cut to 32. With hi = 1
  // and lo = 0 that is 4294967296 microseconds, or 4294967 ms. The answer wraps after about 49.7
  // days, which unsigned subtraction of two readings absorbs.
  uint64_t micros = (static_cast<uint64_t>(us.hi) << 32) | us.lo;
  return static_cast<DWORD>(micros / 1000u);
}

DWORD GetTickCount() { return GetCurrentTime(); }

// The division drops the remainder: 1000 ms becomes 62 ticks, about 1033 ms. Short, zero and
// negative requests still ask for one tick.
void Sleep(LONGLONG ms) {
  // The Carbon Delay counts ticks of 1/60 s; 16 ms stands for one.
  uint32_t ticks = ms <= 15 ? 1u : static_cast<uint32_t>(ms / 16);
  Delay(ticks, nullptr);
}

namespace {

bool LocalNow(struct tm* out, double* fraction) {
  double wall = zk::clock::wallSeconds();
  // floor rather than a plain cast keeps the fraction in 0 to 1 even before the epoch: -0.25
  // splits into -1 and 0.75.
  double whole = std::floor(wall);
  time_t secs = static_cast<time_t>(whole);
  if (fraction) *fraction = wall - whole;
  return localtime_r(&secs, out) != nullptr;
}

// Bounds the value to 0-99 so that "%02u" prints exactly two characters and the 8-character stamps
// fit their 9 bytes. The year 2031 becomes 31.
unsigned TwoDigits(int v) { return static_cast<unsigned>(v < 0 ? -v : v) % 100u; }

}  // namespace

void GetLocalTime(SYSTEMTIME* time) {
  if (!time) return;
  struct tm t {};
  double fraction = 0;
  LocalNow(&t, &fraction);
  time->wYear = static_cast<WORD>(t.tm_year + 1900);
  time->wMonth = static_cast<WORD>(t.tm_mon + 1);
  time->wDayOfWeek = 0;
  time->wDay = static_cast<WORD>(t.tm_mday);
  time->wHour = static_cast<WORD>(t.tm_hour);
  time->wMinute = static_cast<WORD>(t.tm_min);
  time->wSecond = static_cast<WORD>(t.tm_sec);
  int ms = static_cast<int>(fraction * 1000.0);
  // The clamp holds the field to 999 at most; a fraction of 0.25 gives 250.
  time->wMilliseconds = static_cast<WORD>(ms > 999 ? 999 : ms);
}

char* _strtime(char* buffer) {
  if (!buffer) return buffer;
  struct tm t {};
  LocalNow(&t, nullptr);
  std::snprintf(buffer, 9, "%02u:%02u:%02u", TwoDigits(t.tm_hour), TwoDigits(t.tm_min), TwoDigits(t.tm_sec));
  return buffer;
}

char* _strdate(char* buffer) {
  if (!buffer) return buffer;
  struct tm t {};
  LocalNow(&t, nullptr);
  std::snprintf(buffer, 9, "%02u/%02u/%02u", TwoDigits(t.tm_mon + 1), TwoDigits(t.tm_mday), TwoDigits(t.tm_year + 1900));
  return buffer;
}

// ---------------------------------------------------------------------------
// Memory

LPVOID VirtualAlloc(LPVOID, DWORD size, DWORD, DWORD) { return std::malloc(size); }

// The address must be null or the exact pointer VirtualAlloc gave, because it goes straight to
// free. Size and free type are ignored, so a part of a block cannot be released.
BOOL VirtualFree(LPVOID address, DWORD, DWORD) {
  std::free(address);
  return 1;
}

LPVOID GlobalAllocPtr(UINT, DWORD size) { return std::malloc(size); }

// 0 means success here, as with the Windows GlobalFree, whereas VirtualFree above answers 1.
BOOL GlobalFreePtr(LPVOID p) {
  std::free(p);
  return 0;
}

// The caller owns the result and hands it back through DisposeByteStream. A count of 0 may also
// answer null, as malloc(0) is free to do.
BYTE* CreateByteStreamFromWord(const WORD* words, DWORD count) {
  auto* out = static_cast<BYTE*>(std::malloc(static_cast<size_t>(count) * 2u));
  if (!out) return nullptr;
  for (DWORD i = 0; i < count; ++i) {
    // Shifts and masks fix the order without relying on the machine's own: 0x1234 is stored as
    // 0x34, 0x12.
    out[2 * i] = static_cast<BYTE>(words[i] & 0xFFu);
    out[2 * i + 1] = static_cast<BYTE>(words[i] >> 8);
  }
  return out;
}

void DisposeByteStream(BYTE* stream) {
  if (stream) std::free(stream);
}

// ---------------------------------------------------------------------------
// Strings

char* W2A(const wchar_t* text) {
  std::memset(gsTempChar256, 0, sizeof gsTempChar256);
  // A null text yields an empty string, not null, so the result can be printed directly.
  if (!text) return gsTempChar256;
  // The buffer holds 255 characters and the NUL; longer texts are cut there.
  size_t i = 0;
  for (; i < kTempCharSize - 1 && text[i] != L'\0'; ++i) {
    // Only the low byte survives: U+20AC becomes 0xAC. A character whose low byte is 0, such as
    // U+0100, ends the C string early although the copying goes on.
    gsTempChar256[i] = static_cast<char>(static_cast<uint32_t>(text[i]) & 0xFFu);
  }
  gsTempChar256[i] = '\0';
  return gsTempChar256;
}

// Copies exactly count characters and does not stop at a NUL, so src needs count readable elements
// and dst needs count + 1 bytes. A null src fills dst with zeros.
WORD OLE2Acpy(BYTE* dst, const wchar_t* src, WORD count) {
  if (!dst) return count;
  for (WORD i = 0; i < count; ++i) {
    dst[i] = src ? static_cast<BYTE>(static_cast<uint32_t>(src[i]) & 0xFFu) : 0;
  }
  dst[count] = 0;
  return count;
}

DWORD T2OLEcpy(wchar_t* dst, const char* src) {
  constexpr DWORD kMaxChars = 65535;
  if (!dst) return 0;
  if (!src) {
    dst[0] = L'\0';
    return 0;
  }
  DWORD n = 0;
  // No size is passed for dst, so it must hold the text and its NUL, up to 65536 elements. Byte
  // 0xE9 widens to -23, whose low byte is again 0xE9, so W2A brings it back.
  for (; n < kMaxChars && src[n] != '\0'; ++n) {
    // Taken as signed, as the engines' text has always been: only 7-bit text
    // converts faithfully.
    dst[n] = static_cast<wchar_t>(static_cast<signed char>(src[n]));
  }
  dst[n] = L'\0';
  return n;
}

int _tcsncpy_s(char* dst, size_t dstSize, const char* src, size_t count) {
  if (!dst || !src) return 0;
  std::strncpy(dst, src, dstSize < count ? dstSize : count);
  return 0;
}

int _tcscpy_s(char* dst, size_t dstSize, const char* src) {
  if (!dst || !src) return 1;
  size_t len = std::strlen(src);
  // The NUL counts towards dstSize: a 3-character text needs at least 4. Only this branch answers
  // 0.
  if (len + 1 <= dstSize) {
    std::memcpy(dst, src, len + 1);
    return 0;
  }
  std::memcpy(dst, src, dstSize);
  return 1;
}

// ---------------------------------------------------------------------------
// Byte order

WORD SWAPWORD(WORD w) { return w; }
DWORD SWAPDWORD(DWORD d) { return d; }
void Swab(BYTE*, DWORD) {}
// lo = 0x34 and hi = 0x12 give 0x1234.
WORD MAKEWORD(BYTE lo, BYTE hi) { return static_cast<WORD>(lo | (static_cast<WORD>(hi) << 8)); }

// ---------------------------------------------------------------------------
// Files

namespace qcommon_detail {

const char* CreateDefaultFileMode(DWORD access) {
#if QCOMMON_EDITION_LEGACY
  // picturefeed's edition opened read access for update ("r+"), which fails on
  // read-only image files for a normal user; read access opens read-only.
  switch (access) {
    case GENERIC_READ: return "rb";
    case QCOMMON_ACCESS_READWRITE_UPDATE: return "r+";
    // GENERIC_WRITE has no case of its own in this edition, so it lands here and the stream can be
    // read as well as written.
    default: return "w+";
  }
#else
  // The access word is compared whole, not bit by bit. GENERIC_READ | GENERIC_WRITE, 0xC0000000,
  // therefore matches no case and gets "w+", which empties an existing file; keeping the contents
  // takes QCOMMON_ACCESS_READWRITE_UPDATE.
  switch (access) {
    case GENERIC_READ: return "r";
    case GENERIC_WRITE: return "w";
    case QCOMMON_ACCESS_READWRITE_UPDATE: return "r+";
    default: return "w+";
  }
#endif
}

}  // namespace qcommon_detail

// Access alone picks the fopen mode; share mode, disposition and flags have no effect. The caller
// owns the stream and ends it with CloseFile or _lclose.
HANDLE CreateDefaultFile(const char* path, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  if (access == QCOMMON_ACCESS_NO_OPEN) return nullptr;
  if (!path) return INVALID_HANDLE_VALUE;
  FILE* f = std::fopen(path, qcommon_detail::CreateDefaultFileMode(access));
  return f ? static_cast<HANDLE>(f) : INVALID_HANDLE_VALUE;
}

BOOL CloseFile(HANDLE file) {
  // Tested before anything else so that event handles close successfully without reaching fclose.
  if (IsFakeEventHandle(file)) return 1;
  if (IsNoFile(file)) return 0;
  return std::fclose(static_cast<FILE*>(file)) == 0 ? 1 : 0;
}

BOOL ReadFileIO(HANDLE file, LPVOID buffer, DWORD size, DWORD* done, LPVOID) {
  FILE* f = AsStream(file);
  if (!f || (!buffer && size != 0)) {
    if (done) *done = 0;
    return 0;
  }
  size_t n = size ? std::fread(buffer, 1, size, f) : 0;
  if (done) *done = static_cast<DWORD>(n);
  // Success means the handle and buffer were usable, not that size bytes arrived. With 10 bytes
  // left and 64 asked for, done is 10 and the answer is still 1, so end of file shows only in
  // done.
  return 1;
}

BOOL WriteFileIO(HANDLE file, LPCVOID buffer, DWORD size, DWORD* done, LPOVERLAPPED) {
  FILE* f = AsStream(file);
  if (!f || (!buffer && size != 0)) {
    if (done) *done = 0;
    return 0;
  }
  size_t n = size ? std::fwrite(buffer, 1, size, f) : 0;
  if (done) *done = static_cast<DWORD>(n);
  // As in ReadFileIO, a short write shows only in done, so callers that care must compare it with
  // size.
  return 1;
}

DWORD SetFilePointer(HANDLE file, LONG offset, LONG*, DWORD method) {
  FILE* f = AsStream(file);
  if (!f) return INVALID_SET_FILE_POINTER;
  // A method other than FILE_CURRENT or FILE_END counts from the start. The high half of the
  // offset is ignored, so moves are limited to what a LONG holds.
  int whence = method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : SEEK_SET;
  if (std::fseek(f, offset, whence) != 0) return INVALID_SET_FILE_POINTER;
  return static_cast<DWORD>(std::ftell(f));
}

DWORD GetFileSize(HANDLE file, LONG offset) {
  FILE* f = AsStream(file);
  if (!f) return 0;
  // The offset shifts the answer: a 100-byte file asked with -16 gives 84. An unusable handle
  // answers 0, the same as an empty file.
  std::fseek(f, offset, SEEK_END);
  DWORD size = static_cast<DWORD>(std::ftell(f));
  std::fseek(f, 0, SEEK_SET);
  return size;
}

BOOL DeleteFile(const char* path) { return path && std::remove(path) == 0 ? 1 : 0; }

HANDLE _lcreat(const char* path, int attribute) {
  // The engines' paths may carry DOS spellings: backslashes are dropped and a
  // drive colon becomes '_'. The copy holds 99 characters and the NUL.
  char name[100] = {};
  if (path) {
    size_t out = 0;
    for (size_t i = 0; path[i] != '\0' && out < sizeof name - 1; ++i) {
      char c = path[i];
      if (c == '\\') continue;
      // The test uses the position in the source, so only a colon in second place is changed.
      // "C:\scan\a.raw" becomes "C_scana.raw", one flat name in the current directory.
      if (i == 1 && c == ':') c = '_';
      name[out++] = c;
    }
  }
  // Bit 0 opens an existing file for reading and creates nothing; otherwise the file is created or
  // emptied. Failure is null here, not INVALID_HANDLE_VALUE.
  return std::fopen(name, (attribute & 1) ? "r" : "w+");
}

// Answers 0 on success, the reverse of CloseFile, and gives EOF for a fake event handle that
// CloseFile would accept.
int _lclose(HANDLE file) {
  FILE* f = AsStream(file);
  return f ? std::fclose(f) : EOF;
}

UINT _lwrite(HANDLE file, const void* data, UINT size) {
  FILE* f = AsStream(file);
  if (!f || (!data && size != 0)) return 0;
  // All or nothing: a partial write answers 0 even though some bytes may already be in the stream.
  return std::fwrite(data, 1, size, f) == size ? size : 0;
}

HANDLE FindFirstFile(const char*, WIN32_FIND_DATA*) { return INVALID_HANDLE_VALUE; }

BOOL FindNextFile(HANDLE, WIN32_FIND_DATA*) {
  // Records the ordinary end-of-list code, so a search loop that checks GetLastError sees a
  // finished listing.
  SetLastError(ERROR_NO_MORE_FILES);
  return 0;
}

BOOL FindClose(HANDLE) { return 1; }

UINT GetSystemDirectory(char* buffer, UINT size) {
  // Leaves an empty string for callers that use the buffer without looking at the 0.
  if (buffer && size > 0) buffer[0] = '\0';
  return 0;
}

// Arguments and answer differ from GetTempPath: buffer comes first, and the result is 1 or 0
// rather than a length.
BOOL GetTempDirPath(char* buffer, DWORD size) {
  if (!buffer) return 0;
  std::string dir = zk::tempItemsDir();
  if (dir.empty()) return 0;
  dir += '/';
  if (dir.size() + 1 > size) return 0;
  std::memcpy(buffer, dir.c_str(), dir.size() + 1);
  return 1;
}

DWORD GetTempPath(DWORD size, char* buffer) {
  // Both editions answer the per-user private temporary folder. picturefeed's
  // edition named a fixed shared "/tmp/", which invites symlink and clobber
  // attacks; its files now land in the same private folder as the others.
  std::string dir = zk::tempItemsDir();
  if (dir.empty()) return 0;
  dir += '/';
  // The copy needs room for the NUL, but the length is answered without it whether or not anything
  // was copied. A 20-character path is copied for size 21 and not for 20, so the buffer is filled
  // only when the answer is below size.
  if (buffer && dir.size() < size) std::memcpy(buffer, dir.c_str(), dir.size() + 1);
  return static_cast<DWORD>(dir.size());
}

// ---------------------------------------------------------------------------
// Events, timers, asynchronous I/O

HANDLE CreateEvent(LPVOID, BOOL, BOOL, const char*) {
  DWORD handle = gsEvent;
  // Wrap before the counter leaves 0xDEADxxxx: a handle outside that range
  // would no longer be recognised as fake, and CloseFile would fclose it.
  gsEvent = gsEvent >= QCOMMON_FAKE_EVENT_LAST ? QCOMMON_FAKE_EVENT_FIRST : gsEvent + 1;
  // Widening from an unsigned 32-bit value leaves the upper pointer bits zero, which
  // IsFakeEventHandle depends on. Numbers repeat after 65535 calls.
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
}

BOOL SetEvent(HANDLE) { return 1; }
BOOL ResetEvent(HANDLE) { return 1; }

HANDLE CreateWaitableTimer(LPSECURITY_ATTRIBUTES, BOOL, const char*) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(1));
}

BOOL SetWaitableTimer(HANDLE, const LARGE_INTEGER*, LONG, LPVOID, LPVOID, BOOL) { return 1; }

BOOL CancelIo(HANDLE) { return 1; }

// ---------------------------------------------------------------------------
// Registry

LONG RegOpenKeyEx(HKEY, const char*, DWORD, LONG, HKEY* result) {
  // The key is only a filler taken from the tick count; the registry functions here ignore the key
  // they are given.
  if (result) *result = reinterpret_cast<HKEY>(static_cast<uintptr_t>(TickCount()));
  return 0;
}

LONG RegOpenKey(HKEY key, const char* subKey, HKEY* result) { return RegOpenKeyEx(key, subKey, 0, 0, result); }

// Only the value name reaches the store, so the same name under two different keys reads the same
// value.
LONG RegQueryValueEx(HKEY, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  return GetRegValue(name, type, data, size);
}

LONG RegCloseKey(HKEY) { return 0; }

LONG RegCreateKeyEx(HKEY, const char*, DWORD, char*, DWORD, LONG, LPSECURITY_ATTRIBUTES, HKEY*, DWORD*) { return 0; }

// Nothing is stored, and the nonzero answer tells the caller so.
LONG RegSetValueEx(HKEY, const char*, DWORD, DWORD, const BYTE*, DWORD) { return 1; }

LONG RegDeleteValue(HKEY, const char*) { return 0; }

// ---------------------------------------------------------------------------
// Miscellaneous

void OutputDebugString(const char*) {}

// Prints and returns at once without waiting for the user. The answer 1 is the Windows IDOK, so
// callers carry on as if OK had been chosen.
int MessageBox(int, const char* text, const char*, UINT) {
  std::printf("\nMB %s\n", text ? text : "");
  std::fflush(stdout);
  return 1;
}

BOOL MessageBeep(UINT) { return 1; }

LONG InterlockedExchange(LONG* target, LONG value) {
  if (!target) return 0;
  // The swap is atomic on the caller's plain LONG and answers the value held before. A null target
  // answers 0, which looks the same as a previous value of 0.
  return std::atomic_ref<LONG>(*target).exchange(value);
}

BOOL GetVersionEx(OSVERSIONINFO* info) {
  if (info) info->dwPlatformId = VER_PLATFORM_WIN32_WINDOWS;
  return 1;
}

// Looks only at null and a zero size; the memory itself is not probed.
BOOL _CrtIsValidPointer(const void* p, UINT size, int) { return p != nullptr && size != 0 ? 1 : 0; }

// Only the low 32 bits of the task ID are kept, so the result serves for comparison and cannot be
// turned back into an ID.
DWORD GetCurrentThreadId() { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(MPCurrentTaskID())); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

// ---------------------------------------------------------------------------
// Critical sections

void InitializeCriticalSection(LPCRITICAL_SECTION region) {
  // Nothing is returned to the caller, so a null region is the only sign that creation failed.
  if (region && MPCreateCriticalRegion(region) != noErr) *region = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION region) {
  if (region) MPEnterCriticalRegion(*region, kDurationForever);
}

void LeaveCriticalSection(LPCRITICAL_SECTION region) {
  if (region) MPExitCriticalRegion(*region);
}

// Clears the caller's variable after deletion, so the section must be initialised again before
// further use.
void DeleteCriticalSection(LPCRITICAL_SECTION region) {
  if (!region) return;
  MPDeleteCriticalRegion(*region);
  *region = nullptr;
}

CCriticalSection2::CCriticalSection2() {
  // Creation failure is not reported; it leaves m_Region null.
  if (MPCreateCriticalRegion(&m_Region) != noErr) m_Region = nullptr;
}

CCriticalSection2::~CCriticalSection2() { MPDeleteCriticalRegion(m_Region); }

void CCriticalSection2::Enter() { MPEnterCriticalRegion(m_Region, kDurationForever); }

void CCriticalSection2::Leave() { MPExitCriticalRegion(m_Region); }

// Holds the section for the lifetime of the object. It keeps a reference, so the section must
// outlive the guard.
CAutoCriticalSection::CAutoCriticalSection(CCriticalSection2& section) : m_Section(section) { m_Section.Enter(); }

// Runs on every way out of the scope, early returns and exceptions included, which keeps each
// Enter paired with a Leave.
CAutoCriticalSection::~CAutoCriticalSection() { m_Section.Leave(); }

// ---------------------------------------------------------------------------
// MacDebug

BYTE MacDebug::m_bDebugState = 0;
BYTE MacDebug::m_bTime = 0;

// Reduces the int to 0 or 1 before storing it: 256 turns the trace on, while cut to the BYTE that
// DebugState takes it would be 0.
void MacDebug::DebugOn(int on) { m_bDebugState = on ? 1 : 0; }

void MacDebug::DebugState(BYTE on) { m_bDebugState = on; }

void MacDebug::SetDateStamp(BYTE on) { m_bTime = on; }

namespace qcommon_detail {

// An empty result means there is no temporary folder, and DebugWrite then drops the line.
std::string MacDebugPath() {
  std::string dir = zk::tempItemsDir();
  return dir.empty() ? std::string() : dir + "/MacDebug.txt";
}

}  // namespace qcommon_detail

// Opens and closes the file for each line, so lines already written do not wait in a buffer of
// this process. Each failure is silent, and tracing never changes the caller's course.
void MacDebug::DebugWrite(const char* text) {
  if (!m_bDebugState) return;
  std::string path = qcommon_detail::MacDebugPath();
  if (path.empty()) return;
  int fd = zk::openAppendPrivate(path);
  if (fd < 0) return;
  // Stamp, text and newline are gathered first, so they normally go out in one write.
  std::string line;
  if (m_bTime) {
    struct tm t {};
    LocalNow(&t, nullptr);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d %02d:%02d:%02d ", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                  t.tm_sec);
    line += stamp;
  }
  line += text ? text : "";
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  // write may accept fewer bytes than asked, so the loop resumes at the first unsent one. An error
  // or a 0 abandons the rest of the line.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void MacDebug::DebugValue(const char* name, int32_t value) {
  // DebugWrite checks the flag as well; testing it here saves the formatting while the trace is
  // off.
  if (!m_bDebugState) return;
  char text[512];
  // A value of -1 named "n" reads "n = -1 (0xffffffff)". Text beyond 511 characters is cut.
  std::snprintf(text, sizeof text, "%s = %d (0x%08x)", name ? name : "", value, static_cast<uint32_t>(value));
  DebugWrite(text);
}

// ---------------------------------------------------------------------------

#if defined(ZK_TEST_BUILD)
namespace qcommon_detail {

// Covers the state defined in this source, so a new global here needs a line too. Afterwards the
// next CreateEvent answers 0xDEAD0001 again.
void ResetMacFunctions() {
  gsErrorNo = 0;
  gsEvent = QCOMMON_FAKE_EVENT_FIRST;
  std::memset(gsTempChar256, 0, sizeof gsTempChar256);
  MacDebug::m_bDebugState = 0;
  MacDebug::m_bTime = 0;
}

}  // namespace qcommon_detail
#endif  // ZK_TEST_BUILD

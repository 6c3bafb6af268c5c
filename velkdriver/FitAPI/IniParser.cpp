/*
 * Answers integer and string lookups in INI texts held in memory, one selected text at a time. A
 * lookup picks the text from a few characters of the file name, walks its lines for a group header
 * and an entry, and converts what follows the equals sign. The selected text, the group found last
 * and the line where the last integer search stopped share one state, so one lookup can change
 * where the next begins. Texts are not copied, so their bytes must stay alive while selected.
 */
#include "IniParser.h"

#include <cstring>

namespace velkdriver {
namespace {

constexpr u8 kCR = 0x0D;
constexpr u8 kLF = 0x0A;
constexpr size_t kCacheNameMax = 31;

struct ParserState {
  const u8* data = nullptr;  // IniFileData
  u32 size = 0;              // IniFileSize
  char cacheFileName[kCacheNameMax + 1] = {};
  bool haveName = false;
  const u8* groupPtr = nullptr;  // just behind the "[" of the group found last
  const u8* keyPtr = nullptr;    // line where the last search or lookup stopped
};

ParserState state;
IniText overrides[kIniTextCount] = {};

const u8* textEnd() { return state.data + state.size; }

// The bytes are promoted to int, so a + 32 cannot wrap. The test is purely numeric: '[' (0x5B)
// equals '{' (0x7B) just as 'A' equals 'a'.
bool sameChar(u8 a, u8 b) { return a == b || a + 32 == b || b + 32 == a; }

// Compares `count` characters of text at p with s, never reading past end.
bool matchesAt(const u8* p, const u8* end, const char* s, size_t count) {
  if (size_t(end - p) < count) return false;
  for (size_t i = 0; i < count; ++i)
    if (!sameChar(p[i], static_cast<u8>(s[i]))) return false;
  return true;
}

// Start of the line behind the one at p: past its CR and one LF behind it.
const u8* nextLine(const u8* p, const u8* end) {
  while (p < end && *p != kCR) ++p;
  if (p < end) ++p;
  if (p < end && *p == kLF) ++p;
  return p;
}

const u8* skipBlanks(const u8* p, const u8* end) {
  while (p < end && *p == ' ') ++p;
  return p;
}

const u8* lineEnd(const u8* p, const u8* end) {
  while (p < end && *p != kCR) ++p;
  return p;
}

// Finds group header G; sets both cache positions, or clears them and returns
// the end of the text.
const u8* findGroup(const char* group, const u8* start, const u8* end) {
  const size_t n = std::strlen(group);
  for (const u8* line = start; line < end; line = nextLine(line, end)) {
    const u8* p = skipBlanks(line, end);
    if (p < end && *p == '[' && matchesAt(p + 1, end, group, n)) {
      state.groupPtr = p + 1;
      state.keyPtr = nextLine(p, end);
      return state.keyPtr;
    }
  }
  state.groupPtr = nullptr;
  state.keyPtr = nullptr;
  return end;
}

// The value of an entry line: behind its first "=", blanks skipped; nullptr
// when the line has no "=".
const u8* valueOf(const u8* line, const u8* end) {
  const u8* stop = lineEnd(line, end);
  const u8* eq = static_cast<const u8*>(std::memchr(line, '=', size_t(stop - line)));
  if (!eq) return nullptr;
  return skipBlanks(eq + 1, stop);
}

// Rule 6: hexadecimal behind 0x (low 32 bits kept), else an optional minus and
// decimal digits; anything else keeps the default.
i32 integerValue(const u8* v, const u8* end, i32 defaultValue) {
  if (!v) return defaultValue;
  const u8* stop = lineEnd(v, end);
  auto isDigit = [](u8 c) { return c >= '0' && c <= '9'; };
  if (stop - v >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    u32 acc = 0;
    for (const u8* p = v + 2; p < stop; ++p) {
      u8 c = *p;
      u32 d;
      if (isDigit(c)) d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      acc = (acc << 4) | d;
    }
    // 0x1F gives 31 and 0xFFFFFFFF gives -1; 0x without a hex digit behind it gives 0, not the
    // default.
    return static_cast<i32>(acc);
  }
  if (v >= stop || (!isDigit(*v) && *v != '-')) return defaultValue;
  bool negative = *v == '-';
  const u8* p = negative ? v + 1 : v;
  // Unsigned arithmetic lets long numbers wrap modulo 2^32, where signed overflow would be
  // undefined. For -12 the loop collects 12, and 0u - 12 converts to -12. Text behind the digits
  // is ignored, and a lone minus gives 0.
  u32 acc = 0;
  for (; p < stop && isDigit(*p); ++p) acc = acc * 10u + u32(*p - '0');
  return static_cast<i32>(negative ? 0u - acc : acc);
}

bool isHeader(const u8* line, const u8* end) {
  const u8* p = skipBlanks(line, end);
  return p < end && *p == '[';
}

bool isComment(const u8* line, const u8* end) {
  const u8* p = skipBlanks(line, end);
  return p < end && *p == ';';
}

bool entryMatches(const u8* line, const u8* end, const char* key, size_t n) {
  return matchesAt(skipBlanks(line, end), end, key, n);
}

IniText textOf(int id) {
  if (overrides[id].data) return overrides[id];
  return BuiltInIniText(id);
}

int decimalAt(const char* name, size_t len, size_t pos) {
  if (pos >= len || name[pos] < '0' || name[pos] > '9') return -1;
  int n = name[pos] - '0';
  if (pos + 1 < len && name[pos + 1] >= '0' && name[pos + 1] <= '9') n = n * 10 + (name[pos + 1] - '0');
  return n;
}

// The text a file name selects, or -1 when it fits none.
int textIdOf(const char* name) {
  const size_t len = std::strlen(name);
  if (len == 0) return -1;
  if (name[0] == 'F') return kIniFitCalibrate;
  if (name[0] == 'M') {
    // Index 10 is the character behind "MotorCurve": MotorCurve3.ini gives n = 3 and so
    // kIniMotorCurve1 + 2. The letters between are not checked.
    int n = decimalAt(name, len, 10);
    return n >= 1 && n <= 8 ? kIniMotorCurve1 + n - 1 : -1;
  }
  if ((name[0] == 's' || name[0] == 't') && len > 2) {
    const bool sony = name[0] == 's';
    switch (name[2]) {
      case 'T': {
        int n = decimalAt(name, len, 8);
        if (n < 1 || n > 12) return -1;
        return (sony ? kIniSonyTiming1 : kIniToshibaTiming1) + n - 1;
      }
      case 'U': return sony ? kIniMainSonyUsb1 : kIniMainToshibaUsb1;
      case 'R': return sony ? kIniMainSonyUsb2 : kIniMainToshibaUsb2;
      default: return -1;
    }
  }
  return -1;
}

}  // namespace

int StrNiCmp(const char* a, const char* b, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    if (!sameChar(static_cast<u8>(a[i]), static_cast<u8>(b[i]))) return 1;
    if (a[i] == 0) break;  // both ended together
  }
  return 0;
}

void GetINIData(const char* fileName) {
  // The same name again keeps the cached positions, which lets integer lookups continue where they
  // stopped. The copy holds at most 31 characters, so a longer name never compares equal and is
  // selected afresh each time.
  if (state.haveName && std::strncmp(state.cacheFileName, fileName, kCacheNameMax + 1) == 0) return;
  int id = textIdOf(fileName);
  if (id >= 0) {
    IniText t = textOf(id);
    state.data = t.data;
    state.size = t.size;
  }
  std::strncpy(state.cacheFileName, fileName, kCacheNameMax);
  state.cacheFileName[kCacheNameMax] = 0;
  state.haveName = true;
  // A group found in the old text must not be reused. Clearing groupPtr is enough, because the
  // next lookup then goes through findGroup, which sets keyPtr too.
  state.groupPtr = nullptr;
}

i32 GetInitializeData(const char* group, const char* key, i32 defaultValue, const char* fileName) {
  if (!fileName || !group || !key) return defaultValue;
  GetINIData(fileName);
  if (!state.data) return defaultValue;
  const u8* end = textEnd();
  const u8* line;
  if (state.groupPtr && matchesAt(state.groupPtr, end, group, std::strlen(group))) {
    line = state.keyPtr;
  } else {
    line = findGroup(group, state.data, end);
  }
  if (!line || line >= end) return defaultValue;
  const size_t n = std::strlen(key);
  // The search runs from here to the group's end, then from the group's start back to here. With
  // entries A, B, C and the last hit at B, asking for A tests B and C, wraps, and finds A.
  const u8* stopAt = state.keyPtr;
  bool wrapped = false;
  for (;;) {
    if (wrapped && line == stopAt) return defaultValue;
    if (line >= end || isHeader(line, end)) {
      if (wrapped) return defaultValue;  // the stop line lies outside the group
      // The rest of the header line, then the group's entries.
      line = state.groupPtr;
      // groupPtr lies behind the "[", so the header line is not taken for a header again, which
      // would end the search at once.
      wrapped = true;
      continue;
    }
    if (!isComment(line, end) && entryMatches(line, end, key, n)) {
      // The matching line itself is kept, not the one behind it, so asking for the same key again
      // succeeds at the first line tested.
      state.keyPtr = line;
      return integerValue(valueOf(line, end), end, defaultValue);
    }
    line = nextLine(line, end);
  }
}

u32 GetInitializeString(const char* group, const char* key, const char* defaultText, char* out, u32 size,
                        const char* fileName) {
  if (!fileName) return 0;
  if (!out || size == 0) return 0;
  GetINIData(fileName);
  if (state.data && group && key) {
    const u8* end = textEnd();
    const size_t n = std::strlen(key);
    // findGroup also moves the shared positions: after a string lookup, the next integer lookup in
    // this group starts at its first line.
    for (const u8* line = findGroup(group, state.data, end); line < end && !isHeader(line, end);
         line = nextLine(line, end)) {
      if (isComment(line, end) || !entryMatches(line, end, key, n)) continue;
      const u8* v = valueOf(line, end);
      // An entry without "=" yields an empty string and length 0, not the default text.
      if (!v) v = lineEnd(line, end);
      const u8* stop = lineEnd(v, end);
      size_t len = size_t(stop - v);
      if (len > size - 1) len = size - 1;
      while (len > 0 && v[len - 1] == ' ') --len;
      std::memcpy(out, v, len);
      out[len] = 0;
      return static_cast<u32>(len);
    }
  }
  const char* d = defaultText ? defaultText : "";
  size_t len = std::strlen(d);
  if (len > size - 1) len = size - 1;
  std::memcpy(out, d, len);
  out[len] = 0;
  return static_cast<u32>(len);
}

namespace ini_test {
void reset() {
  state = ParserState{};
  for (auto& o : overrides) o = IniText{nullptr, 0};
}
// A text already selected keeps its old bytes until another name is chosen or reset() runs. As
// reset() also drops the overrides, call it first and override afterwards.
void overrideText(int id, const void* data, u32 size) {
  if (id >= 0 && id < kIniTextCount) overrides[id] = IniText{static_cast<const u8*>(data), size};
}
i32 cachedKeyOffset() { return state.keyPtr && state.data ? i32(state.keyPtr - state.data) : -1; }
}  // namespace ini_test

}  // namespace velkdriver

namespace velkdriver {

const char* IniTextFileName(int id) {
  // Indexed by IniTextId, so the order must follow the enum; a missing entry would leave a null
  // pointer at the end.
  static const char* const names[kIniTextCount] = {
    "FitCalibrate.ini",
    "s_RtIniFile.ini",
    "t_RtIniFile.ini",
    "s_USB1IniFile.ini",
    "t_USB1IniFile.ini",
    "MotorCurve1.ini",
    "MotorCurve2.ini",
    "MotorCurve3.ini",
    "MotorCurve4.ini",
    "MotorCurve5.ini",
    "MotorCurve6.ini",
    "MotorCurve7.ini",
    "MotorCurve8.ini",
    "s_Timing1.ini",
    "s_Timing2.ini",
    "s_Timing3.ini",
    "s_Timing4.ini",
    "s_Timing5.ini",
    "s_Timing6.ini",
    "s_Timing7.ini",
    "s_Timing8.ini",
    "s_Timing9.ini",
    "s_Timing10.ini",
    "s_Timing11.ini",
    "s_Timing12.ini",
    "t_Timing1.ini",
    "t_Timing2.ini",
    "t_Timing3.ini",
    "t_Timing4.ini",
    "t_Timing5.ini",
    "t_Timing6.ini",
    "t_Timing7.ini",
    "t_Timing8.ini",
    "t_Timing9.ini",
    "t_Timing10.ini",
    "t_Timing11.ini",
    "t_Timing12.ini",
  };
  return id >= 0 && id < kIniTextCount ? names[id] : "";
}

}  // namespace velkdriver

/*
 * Reads TIFF files: OpenTiff settles the byte order, GetSubfile loads one directory into members,
 * and GetImage decodes rows strip by strip into the caller's buffer. These must be called in that
 * order, and GetImage refuses to run until a directory has been accepted. The compressed formats
 * pull bytes or bits through one buffered strip input, while directory values are read through the
 * same file handle and move its position. m_Cursor remembers where the last strip decode stopped,
 * so reading an image downwards in small pieces does not decode a strip again from its start.
 * Errors travel back as return codes.
 */
#include "cTiff.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace picturefeed {

// Bytes per value of a field type. Unknown types give 0, which callers use to mean that no value
// can be read.
int TiffTypeLength(uint16_t type) {
  static constexpr int kLengths[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type < 13 ? kLengths[type] : 0;
}

namespace {

bool IsByteType(uint16_t t) { return t == kTypeByte || t == kTypeAscii || t == kTypeSByte || t == kTypeUndefined; }
bool IsShortType(uint16_t t) { return t == kTypeShort || t == kTypeSShort; }
// These groups follow the unit that has to be byte-swapped, not the meaning of the value, which is
// why a float counts as a long here.
bool IsLongType(uint16_t t) { return t == kTypeLong || t == kTypeSLong || t == kTypeFloat; }
// Eight-byte values are read as two 32-bit words, each swapped on its own.
bool IsDoubleWordType(uint16_t t) { return t == kTypeRational || t == kTypeSRational || t == kTypeDouble; }

// ---------------------------------------------------------------------------
// CCITT T.4 one-dimensional code tables: {code length, code, run}.

struct FaxCode {
  uint8_t length;
  // Right-aligned: the lowest length bits are the code, first transmitted bit highest. Leading
  // zeros matter, so a code is identified by length and value together.
  uint16_t code;
  uint16_t run;
};

// Runs of 64 or more are one or more make-up codes followed by a terminating code. A white run of
// 200 is 192 (6 bits, 0x17) and then 8 (5 bits, 0x13); a run of exactly 64 still needs the
// terminating code for 0.
constexpr FaxCode kWhiteCodes[] = {
    // terminating codes
    {8, 0x35, 0}, {6, 0x07, 1}, {4, 0x07, 2}, {4, 0x08, 3}, {4, 0x0B, 4}, {4, 0x0C, 5}, {4, 0x0E, 6},
    {4, 0x0F, 7}, {5, 0x13, 8}, {5, 0x14, 9}, {5, 0x07, 10}, {5, 0x08, 11}, {6, 0x08, 12}, {6, 0x03, 13},
    {6, 0x34, 14}, {6, 0x35, 15}, {6, 0x2A, 16}, {6, 0x2B, 17}, {7, 0x27, 18}, {7, 0x0C, 19}, {7, 0x08, 20},
    {7, 0x17, 21}, {7, 0x03, 22}, {7, 0x04, 23}, {7, 0x28, 24}, {7, 0x2B, 25}, {7, 0x13, 26}, {7, 0x24, 27},
    {7, 0x18, 28}, {8, 0x02, 29}, {8, 0x03, 30}, {8, 0x1A, 31}, {8, 0x1B, 32}, {8, 0x12, 33}, {8, 0x13, 34},
    {8, 0x14, 35}, {8, 0x15, 36}, {8, 0x16, 37}, {8, 0x17, 38}, {8, 0x28, 39}, {8, 0x29, 40}, {8, 0x2A, 41},
    {8, 0x2B, 42}, {8, 0x2C, 43}, {8, 0x2D, 44}, {8, 0x04, 45}, {8, 0x05, 46}, {8, 0x0A, 47}, {8, 0x0B, 48},
    {8, 0x52, 49}, {8, 0x53, 50}, {8, 0x54, 51}, {8, 0x55, 52}, {8, 0x24, 53}, {8, 0x25, 54}, {8, 0x58, 55},
    {8, 0x59, 56}, {8, 0x5A, 57}, {8, 0x5B, 58}, {8, 0x4A, 59}, {8, 0x4B, 60}, {8, 0x32, 61}, {8, 0x33, 62},
    {8, 0x34, 63},
    // make-up codes
    {5, 0x1B, 64}, {5, 0x12, 128}, {6, 0x17, 192}, {7, 0x37, 256}, {8, 0x36, 320}, {8, 0x37, 384},
    {8, 0x64, 448}, {8, 0x65, 512}, {8, 0x68, 576}, {8, 0x67, 640}, {9, 0xCC, 704}, {9, 0xCD, 768},
    {9, 0xD2, 832}, {9, 0xD3, 896}, {9, 0xD4, 960}, {9, 0xD5, 1024}, {9, 0xD6, 1088}, {9, 0xD7, 1152},
    {9, 0xD8, 1216}, {9, 0xD9, 1280}, {9, 0xDA, 1344}, {9, 0xDB, 1408}, {9, 0x98, 1472}, {9, 0x99, 1536},
    {9, 0x9A, 1600}, {6, 0x18, 1664}, {9, 0x9B, 1728},
};

constexpr FaxCode kBlackCodes[] = {
    // terminating codes
    {10, 0x37, 0}, {3, 0x02, 1}, {2, 0x03, 2}, {2, 0x02, 3}, {3, 0x03, 4}, {4, 0x03, 5}, {4, 0x02, 6},
    {5, 0x03, 7}, {6, 0x05, 8}, {6, 0x04, 9}, {7, 0x04, 10}, {7, 0x05, 11}, {7, 0x07, 12}, {8, 0x04, 13},
    {8, 0x07, 14}, {9, 0x18, 15}, {10, 0x17, 16}, {10, 0x18, 17}, {10, 0x08, 18}, {11, 0x67, 19},
    {11, 0x68, 20}, {11, 0x6C, 21}, {11, 0x37, 22}, {11, 0x28, 23}, {11, 0x17, 24}, {11, 0x18, 25},
    {12, 0xCA, 26}, {12, 0xCB, 27}, {12, 0xCC, 28}, {12, 0xCD, 29}, {12, 0x68, 30}, {12, 0x69, 31},
    {12, 0x6A, 32}, {12, 0x6B, 33}, {12, 0xD2, 34}, {12, 0xD3, 35}, {12, 0xD4, 36}, {12, 0xD5, 37},
    {12, 0xD6, 38}, {12, 0xD7, 39}, {12, 0x6C, 40}, {12, 0x6D, 41}, {12, 0xDA, 42}, {12, 0xDB, 43},
    {12, 0x54, 44}, {12, 0x55, 45}, {12, 0x56, 46}, {12, 0x57, 47}, {12, 0x64, 48}, {12, 0x65, 49},
    {12, 0x52, 50}, {12, 0x53, 51}, {12, 0x24, 52}, {12, 0x37, 53}, {12, 0x38, 54}, {12, 0x27, 55},
    {12, 0x28, 56}, {12, 0x58, 57}, {12, 0x59, 58}, {12, 0x2B, 59}, {12, 0x2C, 60}, {12, 0x5A, 61},
    {12, 0x66, 62}, {12, 0x67, 63},
    // make-up codes
    {10, 0x0F, 64}, {12, 0xC8, 128}, {12, 0xC9, 192}, {12, 0x5B, 256}, {12, 0x33, 320}, {12, 0x34, 384},
    {12, 0x35, 448}, {13, 0x6C, 512}, {13, 0x6D, 576}, {13, 0x4A, 640}, {13, 0x4B, 704}, {13, 0x4C, 768},
    {13, 0x4D, 832}, {13, 0x72, 896}, {13, 0x73, 960}, {13, 0x74, 1024}, {13, 0x75, 1088}, {13, 0x76, 1152},
    {13, 0x77, 1216}, {13, 0x52, 1280}, {13, 0x53, 1344}, {13, 0x54, 1408}, {13, 0x55, 1472},
    {13, 0x5A, 1536}, {13, 0x5B, 1600}, {13, 0x64, 1664}, {13, 0x65, 1728},
};

// Extended make-up codes, shared by both colours.
constexpr FaxCode kAdditionCodes[] = {
    {11, 0x08, 1792}, {11, 0x0C, 1856}, {11, 0x0D, 1920}, {12, 0x12, 1984}, {12, 0x13, 2048},
    {12, 0x14, 2112}, {12, 0x15, 2176}, {12, 0x16, 2240}, {12, 0x17, 2304}, {12, 0x1C, 2368},
    {12, 0x1D, 2432}, {12, 0x1E, 2496}, {12, 0x1F, 2560},
};

// The longest codes are the black make-up codes from 512 up. FaxWindow has 2^13 = 8192 entries
// because of this value.
constexpr int kMaxFaxCodeLength = 13;

// Lookup by (length, code): run + 1, or 0 for no code of that length.
struct FaxTable {
  // Slot 0 stays empty so that the code length is the index. Each other list has a place for every
  // bit pattern of its length.
  std::array<std::vector<uint16_t>, kMaxFaxCodeLength + 1> byLength;
  FaxTable(const FaxCode* codes, size_t n) {
    for (int len = 1; len <= kMaxFaxCodeLength; ++len) byLength[len].assign(size_t(1) << len, 0);
    // The added 1 keeps a run of 0, a real code, apart from an empty slot.
    auto add = [&](const FaxCode& c) { byLength[c.length][c.code] = uint16_t(c.run + 1); };
    for (size_t i = 0; i < n; ++i) add(codes[i]);
    for (const FaxCode& c : kAdditionCodes) add(c);
  }
};

// The same codes looked up by the next kMaxFaxCodeLength bits at once: the
// length and run + 1 of the code they begin with (length 0: none does).
struct FaxWindow {
  struct Entry {
    uint8_t length = 0;
    uint16_t hit = 0;
  };
  std::vector<Entry> entries;
  explicit FaxWindow(const FaxTable& t) : entries(size_t(1) << kMaxFaxCodeLength) {
    // Longest first, so a shorter code (the one the bitwise search meets
    // first) has the last word.
    for (int len = kMaxFaxCodeLength; len >= 1; --len)
      for (uint32_t code = 0; code < (1u << len); ++code) {
        const uint16_t hit = t.byLength[len][code];
        if (!hit) continue;
        // A code of len bits owns every window that starts with it. White run 2 is 4 bits, 0x07,
        // so it fills 7 << 9 = 3584 up to 4095, which is 512 entries.
        const uint32_t from = code << (kMaxFaxCodeLength - len), to = (code + 1) << (kMaxFaxCodeLength - len);
        for (uint32_t w = from; w < to; ++w) entries[w] = {uint8_t(len), hit};
      }
  }
};

// Built on first use and kept for the life of the program. The window below is derived from this
// table, so both lookups agree on the codes.
const FaxTable& WhiteTable() {
  static const FaxTable t(kWhiteCodes, sizeof kWhiteCodes / sizeof kWhiteCodes[0]);
  return t;
}
const FaxTable& BlackTable() {
  static const FaxTable t(kBlackCodes, sizeof kBlackCodes / sizeof kBlackCodes[0]);
  return t;
}
const FaxWindow& WhiteWindow() {
  static const FaxWindow w(WhiteTable());
  return w;
}
const FaxWindow& BlackWindow() {
  static const FaxWindow w(BlackTable());
  return w;
}

// Output of a strip decode: rows before the first wanted one are discarded,
// wanted rows land stride bytes apart.
struct RowSink {
  uint8_t* dest;
  int32_t stride;
  uint32_t rowBytes;
  uint64_t skipBytes;  // bytes to discard first
  uint32_t rows;       // rows wanted
  uint32_t row = 0;
  uint32_t col = 0;
  bool Done() const { return row >= rows; }
  // The caller must check Done() first, as nothing here stops a write past the last row. Skipped
  // bytes leave col alone, which works because whole rows are skipped and the first wanted byte
  // starts a row.
  void Put(uint8_t b) {
    if (skipBytes) {
      --skipBytes;
      return;
    }
    dest[size_t(row) * size_t(stride) + col] = b;
    if (++col == rowBytes) {
      col = 0;
      ++row;
    }
  }
  // Room for n bytes straight into the current row (nothing left to skip),
  // else nullptr; Advance(n) then takes them.
  uint8_t* Room(uint32_t n) const {
    if (skipBytes || row >= rows || rowBytes - col < n) return nullptr;
    return dest + size_t(row) * size_t(stride) + col;
  }
  // n must be an amount Room has just granted; the row change is noticed only when col lands
  // exactly on rowBytes.
  void Advance(uint32_t n) {
    col += n;
    if (col == rowBytes) {
      col = 0;
      ++row;
    }
  }
};
}  // namespace

// The LZW decoder between reads: the string table, the code width, the
// previous string, and what is left of the last decoded string when the
// wanted rows ended inside it.
struct cTiffLibrary::LzwState {
  // 256 single bytes plus the 3838 codes from 258 to 4095 make 4094. Codes 256 and 257 are the
  // clear and end codes and have no string, hence the shift by 2.
  static constexpr int kTableSize = 4094;  // 256 bytes, then codes 258 ... 4095 at code - 2
  static constexpr int kStringMax = 4096;
  // One entry per string, its fields side by side: a decode step reads
  // them together.
  struct Entry {
    // Table index of the string without its last byte. Strings are stored as such chains and are
    // therefore rebuilt from the back.
    uint16_t prefix;
    uint16_t length;
    uint8_t last;
    uint8_t firstByte;
  };
  Entry table[kTableSize];
  uint8_t pending[kStringMax + 1];  // a string and one more byte
  int pendingLen = 0;
  int pendingPos = 0;
  // The code the next new entry will get; codes from here up have no entry yet.
  uint32_t next = 258;
  int width = 9;
  int prev = -1;  // table index of the previous string, -1 after a clear
  bool ended = false;  // the end code was read: the rest of the strip is zero

  void Start() {
    // Only the single bytes need setting. Older entries may stay, because a code is looked up only
    // when it lies below next.
    for (int i = 0; i < 256; ++i) table[i] = {0, 1, uint8_t(i), uint8_t(i)};
    pendingLen = pendingPos = 0;
    next = 258;
    width = 9;
    prev = -1;
    ended = false;
  }
};

// ---------------------------------------------------------------------------
// FileIO

HANDLE FileIO::FileOpen() {
  m_hFile = CreateDefaultFile(m_Path, GENERIC_READ, 0, nullptr, 0, 0, nullptr);
  return m_hFile;
}

HANDLE FileIO::FileCreate() {
  // Refuses while a file is open, as a second open would lose the first handle. Otherwise it is
  // the same read-only open as FileOpen.
  if (IsOpen()) return INVALID_HANDLE_VALUE;
  return FileOpen();
}

int FileIO::FileClose() {
  // The handle is null after every call, so closing twice returns -1 and does not touch the file
  // again.
  if (!IsOpen()) {
    m_hFile = nullptr;
    return -1;
  }
  const BOOL ok = CloseFile(m_hFile);
  m_hFile = nullptr;
  return ok ? 0 : -1;
}

int FileIO::FileDelete() { return DeleteFile(m_Path) ? 0 : -1; }

// All or nothing: a read that ends early is -1, even though the buffer may already hold some
// bytes. Strip input goes around this method because it has to accept a short last block.
int32_t FileIO::FileRead(void* buffer, DWORD length) {
  if (!IsOpen() || length > uint32_t(INT32_MAX)) return -1;
  DWORD done = 0;
  if (!ReadFileIO(m_hFile, buffer, length, &done, nullptr) || done != length) return -1;
  return int32_t(length);
}

int32_t FileIO::FileWrite(const void* buffer, DWORD length) {
  if (!IsOpen() || length > uint32_t(INT32_MAX)) return -1;
  DWORD done = 0;
  if (!WriteFileIO(m_hFile, buffer, length, &done, nullptr) || done != length) return -1;
  return int32_t(length);
}

// Offsets are limited to the signed 32-bit range, so positions from 2 GB up are refused. Callers
// compare the result with the position they asked for, which catches a failure and a wrong
// position in one test.
int64_t FileIO::FileSeek(DWORD origin, int64_t offset) {
  if (!IsOpen() || offset < INT32_MIN || offset > INT32_MAX) return -1;
  const DWORD pos = SetFilePointer(m_hFile, LONG(offset), nullptr, origin);
  return pos == INVALID_SET_FILE_POINTER ? -1 : int64_t(pos);
}

// ---------------------------------------------------------------------------
// cTiffLibrary

cTiffLibrary::cTiffLibrary(const char* path, uint16_t byteOrder)
    : m_Path(path ? path : ""), m_ByteOrder(byteOrder), m_pDirectory(new uint8_t[512]()), m_pFile(nullptr) {
  m_pFile = new FileIO(m_Path.c_str());
}

cTiffLibrary::~cTiffLibrary() {
  if (m_pFile->IsOpen()) m_pFile->FileClose();
  delete[] m_pDirectory;
  delete m_pFile;
}

// Swapping for MM files alone presumes a little-endian host.
uint16_t cTiffLibrary::Swap16(uint16_t v) const {
  return m_ByteOrder == kTiffMM ? uint16_t((v >> 8) | (v << 8)) : v;
}

uint32_t cTiffLibrary::Swap32(uint32_t v) const {
  return m_ByteOrder == kTiffMM ? __builtin_bswap32(v) : v;
}

// Reads in file order and swaps in place, so m_ByteOrder must already be that of the file.
int cTiffLibrary::ReadINT16(uint16_t* buffer, int count) {
  if (count < 0) return kTiffReadError;
  if (m_pFile->FileRead(buffer, DWORD(count) * 2u) < 0) return kTiffReadError;
  for (int i = 0; i < count; ++i) buffer[i] = Swap16(buffer[i]);
  return kTiffOK;
}

int cTiffLibrary::ReadINT32(uint32_t* buffer, int count) {
  if (count < 0) return kTiffReadError;
  if (m_pFile->FileRead(buffer, DWORD(count) * 4u) < 0) return kTiffReadError;
  for (int i = 0; i < count; ++i) buffer[i] = Swap32(buffer[i]);
  return kTiffOK;
}

int cTiffLibrary::OpenTiff() {
  m_Cursor.valid = false;
  // An open file is closed and the call still fails; the caller has to call again, or use
  // CloseTiff beforehand.
  if (m_pFile->IsOpen()) {
    m_pFile->FileClose();
    m_HaveDirectory = false;
    return kTiffCannotOpen;
  }
  if (m_pFile->FileOpen() == INVALID_HANDLE_VALUE) return kTiffCannotOpen;
  m_HaveDirectory = false;
  uint16_t mark = 0;
  if (m_pFile->FileSeek(FILE_BEGIN, 0) == 0 && m_pFile->FileRead(&mark, 2) == 2 &&
      (mark == kTiffII || mark == kTiffMM)) {
    // The mark is two equal bytes, so it can be compared before the order is known. The order must
    // be set before the next read: an MM file stores 42 as 00 2A, which comes out right only when
    // swapped.
    m_ByteOrder = mark;
    uint16_t magic = 0;
    if (ReadINT16(&magic, 1) == kTiffOK && magic == 42) return kTiffOK;
  }
  m_pFile->FileClose();
  return kTiffNotTiff;
}

int cTiffLibrary::CloseTiff() {
  m_HaveDirectory = false;
  m_Cursor.valid = false;
  if (!m_pFile->IsOpen()) return 1;
  return m_pFile->FileClose() == 0 ? 0 : 1;
}

// Follows the chain of directories from the link at position 4. A plain number yields the offset
// of that directory, counted from 0. With the top bit set it yields the position of the zero link
// that ends the chain, which is where another directory would be attached. Returns 1 when found
// and 0 otherwise.
int cTiffLibrary::IndexSubfile(uint16_t number, uint32_t* offsetOut) {
  const bool append = (number & 0x8000u) != 0;
  uint32_t n = number & 0x7FFFu;
  int64_t p = 4;
  for (;;) {
    uint32_t o = 0;
    if (m_pFile->FileSeek(FILE_BEGIN, p) != p || ReadINT32(&o, 1) != kTiffOK) return 0;
    if (o == 0) {
      if (append) {
        if (offsetOut) *offsetOut = uint32_t(p);
        return 1;
      }
      return 0;
    }
    if (n == 0 && !append) {
      if (offsetOut) *offsetOut = o;
      return 1;
    }
    uint16_t k = 0;
    if (m_pFile->FileSeek(FILE_BEGIN, o) != int64_t(o) || ReadINT16(&k, 1) != kTiffOK) return 0;
    // The next link follows the two-byte entry count and k entries of 12 bytes. A directory at 8
    // with 10 entries has it at 8 + 2 + 120 = 130.
    p = int64_t(o) + 2 + 12 * int64_t(k);
    if (!append) --n;
    else if (++n > 0x10000u) return 0;  // a chain that loops never ends in a zero link
  }
}

// Works on the loaded directory, already in host byte order. If a tag occurs twice the first one
// wins. A null entry just asks whether the tag exists.
int cTiffLibrary::GetTagData(uint16_t tag, TIFFENTRY* entry) const {
  const auto* entries = reinterpret_cast<const TIFFENTRY*>(m_pDirectory);
  for (int i = 0; i < m_EntryCount; ++i) {
    if (entries[i].tag == tag) {
      if (entry) std::memcpy(entry, &entries[i], sizeof *entry);
      return kTiffOK;
    }
  }
  return kTiffTagNotFound;
}

// Copies values from index first on, as many as count, the field and bufferSize allow; a negative
// count means the rest of the field. Fewer values than asked for is not an error. With a null
// buffer, or a type of unknown size, only the type and count are reported.
int cTiffLibrary::GetEntryData(uint16_t tag, uint32_t first, int32_t count, uint32_t bufferSize, uint16_t* typeOut,
                               uint32_t* countOut, void* buffer) {
  TIFFENTRY e{};
  if (GetTagData(tag, &e) != kTiffOK) return kTiffTagNotFound;
  if (typeOut) *typeOut = e.type;
  if (countOut) *countOut = e.count;
  if (first >= e.count) return kTiffReadError;
  const int tl = TiffTypeLength(e.type);
  if (!buffer || tl == 0) return kTiffOK;
  uint64_t m = e.count - first;
  if (count >= 0) m = std::min<uint64_t>(m, uint32_t(count));
  m = std::min<uint64_t>(m, bufferSize / uint32_t(tl));
  if (m == 0) return kTiffOK;
  // Values of four bytes or less in total sit in the entry itself, where GetSubfile has already
  // swapped them. Larger ones lie elsewhere in the file, still in file order, and are swapped as
  // they are read.
  const bool inEntry = uint64_t(e.count) * uint64_t(tl) <= 4;
  if (inEntry) {
    if (IsLongType(e.type)) {
      // Only one four-byte value fits in the entry, so its index can only be 0.
      if (first == 0) std::memcpy(buffer, &e.value.u32, 4);
    } else if (IsByteType(e.type)) {
      std::memcpy(buffer, e.value.u8 + first, size_t(m));
    } else if (IsShortType(e.type)) {
      std::memcpy(buffer, e.value.u16 + first, size_t(m) * 2);
    }
    return kTiffOK;
  }
  // For shorts, index 3 is 6 bytes past the start of the data.
  const int64_t at = int64_t(e.value.u32) + int64_t(first) * tl;
  if (m_pFile->FileSeek(FILE_BEGIN, at) != at) return kTiffReadError;
  if (IsByteType(e.type)) return m_pFile->FileRead(buffer, DWORD(m)) < 0 ? kTiffReadError : kTiffOK;
  if (IsShortType(e.type)) return ReadINT16(static_cast<uint16_t*>(buffer), int(m));
  if (IsLongType(e.type)) return ReadINT32(static_cast<uint32_t*>(buffer), int(m));
  if (IsDoubleWordType(e.type)) return ReadINT32(static_cast<uint32_t*>(buffer), int(2 * m));
  return kTiffOK;
}

// Fetches one value of a field whose width is up to the file, widened without sign. *value is
// written only on success, so a default set by the caller survives a missing tag.
int cTiffLibrary::ReadShortOrLong(uint16_t tag, uint32_t index, uint32_t* value) {
  TIFFENTRY e{};
  if (GetTagData(tag, &e) != kTiffOK) return kTiffTagNotFound;
  if (IsShortType(e.type)) {
    uint16_t v = 0;
    int rc = GetEntryData(tag, index, 1, 2, nullptr, nullptr, &v);
    if (rc == kTiffOK) *value = v;
    return rc;
  }
  if (IsLongType(e.type)) {
    uint32_t v = 0;
    int rc = GetEntryData(tag, index, 1, 4, nullptr, nullptr, &v);
    if (rc == kTiffOK) *value = v;
    return rc;
  }
  if (IsByteType(e.type)) {
    uint8_t v = 0;
    int rc = GetEntryData(tag, index, 1, 1, nullptr, nullptr, &v);
    if (rc == kTiffOK) *value = v;
    return rc;
  }
  return kTiffReadError;
}

int cTiffLibrary::ReadOne16(uint16_t tag, uint16_t* value) {
  uint32_t v = 0;
  int rc = ReadShortOrLong(tag, 0, &v);
  // Keeps the low 16 bits when the field holds a wider value.
  if (rc == kTiffOK) *value = uint16_t(v);
  return rc;
}

int cTiffLibrary::ReadRational(uint16_t tag, uint32_t* num, uint32_t* den) {
  uint32_t v[2] = {0, 0};
  uint16_t type = 0;
  int rc = GetEntryData(tag, 0, 1, sizeof v, &type, nullptr, v);
  if (rc != kTiffOK) return rc;
  // The type is tested after the read because v is large enough for values of any type that
  // GetEntryData may put there.
  if (type != kTypeRational && type != kTypeSRational) return kTiffReadError;
  *num = v[0];
  *den = v[1];
  return kTiffOK;
}

int cTiffLibrary::GetSubfile(int16_t number) {
  if (!m_pFile->IsOpen() || !m_pDirectory) return kTiffNoFile;
  // Cleared until the end of the method, so a directory that fails halfway cannot be used by
  // GetImage. The strip cursor goes too, since strip numbers mean something else in another
  // directory.
  m_HaveDirectory = false;
  m_Cursor.valid = false;
  uint32_t offset = 0;
  if (number < 0 || !IndexSubfile(uint16_t(number), &offset)) return kTiffReadError;
  uint16_t k = 0;
  if (m_pFile->FileSeek(FILE_BEGIN, offset) != int64_t(offset) || ReadINT16(&k, 1) != kTiffOK)
    return kTiffReadError;
  // The buffer is a fixed 512 bytes, room for 42 entries of 12 bytes, so kMaxEntries must not
  // exceed 42 and the count is tested before the read.
  if (k > kMaxEntries) return kTiffNoFile;
  m_EntryCount = 0;
  if (k && m_pFile->FileRead(m_pDirectory, DWORD(k) * 12u) < 0) return kTiffReadError;
  m_DirectorySize = uint32_t(k) * 12u;
  auto* entries = reinterpret_cast<TIFFENTRY*>(m_pDirectory);
  for (int i = 0; i < k; ++i) {
    TIFFENTRY& e = entries[i];
    e.tag = Swap16(e.tag);
    e.type = Swap16(e.type);
    e.count = Swap32(e.count);
    // What the last four bytes are decides how they are swapped: an offset or a long as one word,
    // shorts as two halves, single bytes not at all. Two shorts make 4 bytes and stay in the
    // entry; three make 6 and turn it into an offset.
    const uint64_t bytes = uint64_t(e.count) * uint64_t(TiffTypeLength(e.type));
    if (bytes > 4 || IsLongType(e.type)) {
      e.value.u32 = Swap32(e.value.u32);
    } else if (IsShortType(e.type)) {
      e.value.u16[0] = Swap16(e.value.u16[0]);
      e.value.u16[1] = Swap16(e.value.u16[1]);
    }
  }
  // The lookups below search this many entries, so the count is set only once all are swapped.
  m_EntryCount = k;

  uint32_t v = 0;
  m_NewSubfileType = ReadShortOrLong(254, 0, &v) == kTiffOK ? v : 0;
  if (ReadShortOrLong(256, 0, &v) != kTiffOK) return kTiffNotTiff;
  m_Width = v;
  if (ReadShortOrLong(257, 0, &v) != kTiffOK) return kTiffNotTiff;
  m_Length = v;
  TIFFENTRY e{};
  if (GetTagData(258, &e) == kTiffOK) {
    // Samples beyond the array's size are ignored here and again when bits are summed.
    const uint32_t n = std::min<uint32_t>(e.count, kMaxBitsPerSample);
    for (uint32_t i = 0; i < n; ++i) {
      if (ReadShortOrLong(258, i, &v) != kTiffOK) return kTiffReadError;
      m_BitsPerSample[i] = uint16_t(v);
    }
  }
  ReadOne16(259, &m_Compression);
  ReadOne16(262, &m_Photometric);
  if (GetTagData(273, &e) != kTiffOK) return kTiffNotTiff;
  m_StripOffsetsType = e.type;
  ReadOne16(277, &m_SamplesPerPixel);
  if (ReadShortOrLong(278, 0, &v) == kTiffOK) {
    // A strip cannot be taller than the image. Writers often store 2^32 - 1 for a single strip,
    // and that becomes the image length.
    m_RowsPerStrip = (v == 0 || v > uint32_t(INT32_MAX) || v > m_Length) ? m_Length : v;
  } else {
    m_RowsPerStrip = m_Length;
  }
  if (GetTagData(279, &e) == kTiffOK) m_StripByteCountsType = e.type;
  ReadRational(282, &m_XResNum, &m_XResDen);
  ReadRational(283, &m_YResNum, &m_YResDen);
  ReadOne16(284, &m_Planar);
  ReadOne16(296, &m_ResolutionUnit);

  uint32_t bpp = 0;
  // Interleaved samples share a row, so their bits add up; with separate planes a row holds one
  // sample per pixel. Three samples of 8 bits at width 101 make (2424 + 7) / 8 = 303 bytes.
  if (m_Planar == 1) {
    const int n = std::min<int>(m_SamplesPerPixel, kMaxBitsPerSample);
    for (int i = 0; i < n; ++i) bpp += m_BitsPerSample[i];
  } else {
    bpp = m_BitsPerSample[0];
  }
  const uint64_t rowBytes = (uint64_t(bpp) * m_Width + 7) / 8;
  // Tested on the 64-bit value, before it is narrowed to m_RowBytes.
  if (m_Width > uint32_t(INT32_MAX) || m_Length > uint32_t(INT32_MAX) || rowBytes > kMaxRowBytes)
    return kTiffNotTiff;
  m_BitsPerPixel = bpp;
  m_RowBytes = uint32_t(rowBytes);
  m_HaveDirectory = true;
  return kTiffOK;
}

float cTiffLibrary::XResolution() const {
  if (m_XResDen == 0) return 0.0f;
  // The added 0.5 lets a caller round by truncation. A zero denominator has already given 0.
  return float(m_XResNum) / float(m_XResDen) + 0.5f;
}

float cTiffLibrary::YResolution() const {
  if (m_YResDen == 0) return 0.0f;
  return float(m_YResNum) / float(m_YResDen) + 0.5f;
}

// ---------------------------------------------------------------------------
// Strip input

int cTiffLibrary::StartStrip(uint32_t offset) {
  // Discards everything buffered from another strip, bits included. m_StreamPos is where the next
  // refill starts, which is normally ahead of the bytes handed out so far.
  m_ReadPos = 0;
  m_ReadLeft = 0;
  m_BitBuffer = 0;
  m_BitsHeld = 0;
  m_StreamPos = offset;
  return m_pFile->FileSeek(FILE_BEGIN, offset) == int64_t(offset) ? kTiffOK : kTiffReadError;
}

// Between reads the file has been moved (directory values, other strips);
// the next refill must come from where the strip input stopped.
bool cTiffLibrary::ResumeStrip() {
  const int64_t at = int64_t(m_StreamPos);
  return m_pFile->FileSeek(FILE_BEGIN, at) == at;
}

int cTiffLibrary::NextByte(uint8_t* byte) {
  if (m_ReadLeft == 0) {
    // A refill takes what the file still holds; nothing at all is the end.
    DWORD done = 0;
    if (!ReadFileIO(m_pFile->Handle(), m_ReadBuffer, sizeof m_ReadBuffer, &done, nullptr) || done == 0)
      return kTiffReadError;
    m_ReadPos = 0;
    m_ReadLeft = done;
    m_StreamPos += done;
  }
  *byte = m_ReadBuffer[m_ReadPos++];
  --m_ReadLeft;
  ++m_BytesConsumed;
  return kTiffOK;
}

// n bytes of the strip in a row (to nowhere when out is null): whole runs
// of the read buffer at a time.
int cTiffLibrary::NextBytes(uint8_t* out, uint32_t n) {
  while (n) {
    // The refill happens by taking one byte through NextByte, so the buffer and m_StreamPos are
    // advanced together in one place.
    if (m_ReadLeft == 0) {
      uint8_t first = 0;
      if (int rc = NextByte(&first)) return rc;
      if (out) *out++ = first;
      --n;
      continue;
    }
    const uint32_t take = std::min(n, m_ReadLeft);
    if (out) {
      std::memcpy(out, m_ReadBuffer + m_ReadPos, take);
      out += take;
    }
    m_ReadPos += take;
    m_ReadLeft -= take;
    m_BytesConsumed += take;
    n -= take;
  }
  return kTiffOK;
}

// The next n bits without taking them, when the strip still has them
// (refilling the read buffer if it must); false when the data ends first.
bool cTiffLibrary::PeekBits(int n, uint32_t* value) {
  TopUpBits();
  // Unread bits are the lowest m_BitsHeld of the buffer. If the data ends here, the bytes already
  // fetched stay held, and the bit-by-bit search in DecodeCCITT can still use them.
  while (m_BitsHeld < n) {
    uint8_t b = 0;
    if (NextByte(&b) != kTiffOK) return false;
    m_BitBuffer = (m_BitBuffer << 8) | b;
    m_BitsHeld += 8;
  }
  *value = (m_BitBuffer >> (m_BitsHeld - n)) & ((1u << n) - 1u);
  return true;
}

// Bits are fetched only when a code needs them, so a last strip that ends at
// the end of the file decodes.
int cTiffLibrary::GetBitsRefilling(int n, uint32_t* value) {
  while (m_BitsHeld < n) {
    uint8_t b = 0;
    if (int rc = NextByte(&b)) return rc;
    m_BitBuffer = (m_BitBuffer << 8) | b;
    m_BitsHeld += 8;
  }
  // Taking bits only lowers the count. Used bits stay above the held ones, and the mask removes
  // them.
  m_BitsHeld -= n;
  *value = (m_BitBuffer >> m_BitsHeld) & ((1u << n) - 1u);
  return kTiffOK;
}

// ---------------------------------------------------------------------------
// Rows

namespace {

// Horizontal differencing undone: each sample plus the one a pixel before.
// RGB rows, the common case, keep the running pixel in registers.
void UndoPredictor(uint8_t* p, uint32_t rowBytes, int samples) {
  // The first pixel is stored as it is. Going left to right matters, because each sample adds the
  // finished one before it. Sums wrap at 256: 250 followed by a difference of 10 gives 4.
  uint32_t i = uint32_t(samples);
  if (samples == 3 && rowBytes >= 3) {
    uint8_t r = p[0], g = p[1], b = p[2];
    for (; i + 3 <= rowBytes; i += 3) {
      p[i] = r = uint8_t(r + p[i]);
      p[i + 1] = g = uint8_t(g + p[i + 1]);
      p[i + 2] = b = uint8_t(b + p[i + 2]);
    }
  }
  for (; i < rowBytes; ++i) p[i] = uint8_t(p[i] + p[i - samples]);
}

}  // namespace

// Fills dest with rows first to first + count - 1 of one plane, stride bytes apart, splitting the
// range at strip borders. A failure can leave rows already written in dest.
int cTiffLibrary::GetImage(int plane, int32_t first, int32_t count, uint8_t* dest, int32_t stride) {
  if (!m_pFile->IsOpen() || !m_HaveDirectory) return kTiffNoFile;
  if (first < 0 || count < 0 || int64_t(first) + count > int64_t(m_Length)) return kTiffReadError;
  if (count == 0) return kTiffOK;
  const int planes = m_Planar == 1 ? 1 : std::max(1, std::min<int>(m_SamplesPerPixel, kMaxBitsPerSample));
  if (!dest || plane < 0 || plane >= planes) return kTiffReadError;

  uint32_t bpp = m_BitsPerPixel;
  uint32_t rowBytes = m_RowBytes;
  if (m_Planar != 1) {
    // Planes may differ in depth, so the row size is worked out again for the plane asked for.
    bpp = m_BitsPerSample[plane];
    rowBytes = uint32_t((uint64_t(bpp) * m_Width + 7) / 8);
  }
  if (stride < 0 || uint32_t(stride) < rowBytes) return kTiffReadError;

  const uint16_t compression = m_Compression;
  if (compression != 1 && compression != 2 && compression != 5 && compression != 32773)
    return kTiffUnsupportedCompression;
  // The fax codes describe runs of just two colours.
  if (compression == 2 && bpp != 1) return kTiffUnsupportedCompression;

  uint16_t predictor = 1;
  if (compression == 5) {
    uint32_t p = 1;
    if (ReadShortOrLong(317, 0, &p) == kTiffOK) predictor = uint16_t(p);
    if (predictor != 1 && predictor != 2) return kTiffBadPredictor;
    // UndoPredictor adds whole bytes, so each sample it touches must have 8 bits.
    if (predictor == 2) {
      const int used = m_Planar == 1 ? std::min<int>(m_SamplesPerPixel, kMaxBitsPerSample) : 1;
      for (int i = 0; i < std::max(used, 1); ++i)
        if (m_BitsPerSample[m_Planar == 1 ? i : plane] != 8) return kTiffBadPredictor;
    }
  }
  const int samples = (m_Planar != 1 || m_SamplesPerPixel <= 1) ? 1 : m_SamplesPerPixel;

  // Not zero: a count above 0 has passed the range test, so m_Length is at least 1.
  const uint32_t rps = m_RowsPerStrip ? m_RowsPerStrip : m_Length;
  const uint64_t stripsPerPlane = (uint64_t(m_Length) + rps - 1) / rps;
  uint32_t row = uint32_t(first);
  uint32_t left = uint32_t(count);
  while (left) {
    // The strips of one plane come before those of the next. With 100 rows at 16 a strip there are
    // 7 per plane, so row 20 of plane 1 is in strip 1 + 7 = 8.
    const uint64_t strip = row / rps + uint64_t(plane) * stripsPerPlane;
    if (strip > UINT32_MAX) return kTiffReadError;
    uint32_t offset = 0;
    // This lookup may move the file, which is why a continued decode has to go through
    // ResumeStrip.
    if (ReadShortOrLong(273, uint32_t(strip), &offset) != kTiffOK) return kTiffReadError;
    // Row 20 with 16 rows a strip skips 4, and at most 12 more rows come from this strip.
    const uint32_t skip = row % rps;
    const uint32_t n = std::min(left, rps - skip);
    int rc = kTiffOK;
    if (compression == 1) {
      rc = DecodeNone(offset, skip, n, rowBytes, dest, stride);
      if (rc != kTiffOK) return rc;
      m_DecodedRows += n;
    } else {
      // Continue the decode when this strip's decoder stands at or before the
      // wanted row; a read backwards or in another strip starts the strip over.
      const bool resume = m_Cursor.valid && m_Cursor.strip == strip && m_Cursor.compression == compression &&
                          m_Cursor.rowBytes == rowBytes && m_Cursor.nextRow <= skip && ResumeStrip();
      m_Cursor.valid = false;  // until this decode succeeds
      if (!resume) {
        if (compression == 5) {
          // Allocated at the first LZW strip and kept for later ones; Start makes it fit for a new
          // strip.
          if (!m_pLzw) m_pLzw.reset(new (std::nothrow) LzwState);
          if (!m_pLzw) return kTiffNoMemory;
          m_pLzw->Start();
        }
        if (int r = StartStrip(offset)) return r;
        m_Cursor.strip = strip;
        m_Cursor.nextRow = 0;
        m_Cursor.rowBytes = rowBytes;
        m_Cursor.compression = compression;
      }
      // Rows between the decoder and the first wanted one still have to be decoded, as compressed
      // rows have no known position. Standing at 4 and wanting 10 passes over 6.
      const uint32_t pass = skip - m_Cursor.nextRow;
      switch (compression) {
        case 2: rc = DecodeCCITT(pass, n, rowBytes, m_Width, dest, stride); break;
        case 5: rc = DecodeLZW(pass, n, rowBytes, dest, stride); break;
        default: rc = DecodePackBits(pass, n, rowBytes, dest, stride); break;
      }
      if (rc != kTiffOK) return rc;
      m_DecodedRows += uint64_t(pass) + n;
      m_Cursor.nextRow = skip + n;
      m_Cursor.valid = true;
    }
    // Done in dest after decoding, since the differences start anew in each row. The LZW strings
    // must keep the undecoded values, and passed rows need no undoing.
    if (predictor == 2) {
      for (uint32_t r = 0; r < n; ++r) UndoPredictor(dest + size_t(r) * size_t(stride), rowBytes, samples);
    }
    row += n;
    left -= n;
    dest += size_t(n) * size_t(stride);
  }
  return kTiffOK;
}

int cTiffLibrary::DecodeNone(uint32_t offset, uint32_t skipRows, uint32_t rows, uint32_t rowBytes, uint8_t* dest,
                             int32_t stride) {
  const int64_t at = int64_t(offset) + int64_t(skipRows) * rowBytes;
  if (m_pFile->FileSeek(FILE_BEGIN, at) != at) return kTiffReadError;
  const uint64_t total = uint64_t(rows) * rowBytes;
  // Rows without gaps are fetched in one read; otherwise each row is read separately and the bytes
  // between rows stay as they were.
  if (uint32_t(stride) == rowBytes && total <= uint64_t(INT32_MAX))
    return m_pFile->FileRead(dest, DWORD(total)) < 0 ? kTiffReadError : kTiffOK;
  for (uint32_t r = 0; r < rows; ++r)
    if (m_pFile->FileRead(dest + size_t(r) * size_t(stride), rowBytes) < 0) return kTiffReadError;
  return kTiffOK;
}

namespace {

// Sets bits [from, from + count) of a row packed most significant first: the
// partial bytes at either end by mask, the whole ones between at once.
void SetBits(uint8_t* row, uint32_t from, uint32_t count) {
  // Bits are only ever set, so the row must be cleared first. From 5, count 6: the first byte gets
  // 0x07, x moves to 8, and the last line puts 0xE0 into the second byte.
  uint32_t x = from;
  const uint32_t end = from + count;
  if (x & 7) {
    const uint32_t stop = std::min(end, (x | 7) + 1);
    // The second mask matters when the run also ends in this byte: from 2, count 3 gives 0x3F &
    // ~0x07 = 0x38.
    row[x >> 3] |= uint8_t((0xFFu >> (x & 7)) & ~(0xFFu >> (((stop - 1) & 7) + 1)));
    x = stop;
  }
  if (x + 8 <= end) {
    std::memset(row + (x >> 3), 0xFF, (end - x) >> 3);
    x += (end - x) & ~7u;
  }
  if (x < end) row[x >> 3] |= uint8_t(~(0xFFu >> (end - x)));
}

}  // namespace

int cTiffLibrary::DecodeCCITT(uint32_t skipRows, uint32_t rows, uint32_t rowBytes, uint32_t width, uint8_t* dest,
                              int32_t stride) {
  // With photometric 0 a zero bit is white, so black runs are the ones to set.
  const bool blackIsOne = m_Photometric == 0;
  for (uint32_t r = 0; r < skipRows + rows; ++r) {
    // Passed rows are decoded without output, because only their codes show where the next row
    // begins.
    uint8_t* out = r >= skipRows ? dest + size_t(r - skipRows) * size_t(stride) : nullptr;
    if (out) std::memset(out, 0, rowBytes);
    // Input arrives in whole bytes, so the remainder is what is left of the current byte. Whole
    // bytes that PeekBits fetched ahead stay held.
    m_BitsHeld -= m_BitsHeld % 8;  // every row starts on a byte boundary
    uint32_t pos = 0;
    // A row begins with a white run; one that starts black begins with a white run of 0.
    bool white = true;
    while (pos < width) {
      const FaxTable& table = white ? WhiteTable() : BlackTable();
      const FaxWindow& window = white ? WhiteWindow() : BlackWindow();
      uint64_t run = 0;
      for (;;) {
        uint32_t code = 0;
        int len = 0;
        uint16_t hit = 0;
        // Whole codes from a window of the next bits; near the end of the
        // data, where fewer bits remain, one bit at a time.
        uint32_t bits = 0;
        if (PeekBits(kMaxFaxCodeLength, &bits)) {
          const FaxWindow::Entry& e = window.entries[bits];
          if (!e.length) return kTiffReadError;  // no such code
          // PeekBits took nothing, so just the bits of this code are removed and the rest of the
          // window stays for the next one.
          m_BitsHeld -= e.length;
          hit = e.hit;
        }
        while (!hit) {
          uint32_t bit = 0;
          if (int rc = GetBits(1, &bit)) return rc;
          code = (code << 1) | bit;
          if (++len > kMaxFaxCodeLength) return kTiffReadError;  // no such code
          hit = table.byLength[len][code];
        }
        const uint32_t value = hit - 1u;
        run += value;
        if (value < 64) break;  // a terminating code ends the run
        // Stops a string of make-up codes as soon as the sum is wider than the row.
        if (run > width) return kTiffReadError;
      }
      if (pos + run > width) return kTiffReadError;  // the run would leave the row
      const bool one = blackIsOne ? !white : white;
      if (out && one && run) SetBits(out, pos, uint32_t(run));
      pos += uint32_t(run);
      white = !white;
    }
  }
  return kTiffOK;
}

// Strings rarely end where rows do, so what the wanted rows leave over stays in the LzwState for a
// continued read. The loop drains that first, then takes one code at a time, writes its string and
// adds a table entry.
int cTiffLibrary::DecodeLZW(uint32_t skipRows, uint32_t rows, uint32_t rowBytes, uint8_t* dest, int32_t stride) {
  constexpr int kTableSize = LzwState::kTableSize;
  constexpr int kStringMax = LzwState::kStringMax;
  LzwState& z = *m_pLzw;
  RowSink sink{dest, stride, rowBytes, uint64_t(skipRows) * rowBytes, rows};
  // With empty rows the sink would never complete one, and the loop would not end.
  if (rowBytes == 0) return kTiffOK;
  auto index = [](uint32_t code) { return code < 256 ? int(code) : int(code) - 2; };
  // Makes the string of a table index, then optionally one more byte, the
  // pending output; what the wanted rows do not take waits for the next read.
  auto emit = [&](int idx, int extra) -> int {
    const int len = z.table[idx].length;
    if (len + (extra >= 0 ? 1 : 0) > kStringMax) return kTiffReadError;
    // Follows the prefixes from the last byte to the first, which is why the buffer is filled
    // backwards.
    int p = idx;
    for (int i = len - 1; i >= 0; --i) {
      z.pending[i] = z.table[p].last;
      p = z.table[p].prefix;
    }
    z.pendingLen = len;
    if (extra >= 0) z.pending[z.pendingLen++] = uint8_t(extra);
    z.pendingPos = 0;
    return kTiffOK;
  };

  // The common case: a string that fits in the current row is written there
  // directly, last byte first, with no stop in the pending buffer.
  auto direct = [&](int idx, int extra) -> bool {
    const uint32_t len = z.table[idx].length;
    // Writing past the pending buffer keeps the order, because the loop has emptied it before
    // reading a code. Skipped rows and strings that cross a row end get no room and go through
    // emit.
    uint8_t* out = sink.Room(len + (extra >= 0 ? 1u : 0u));
    if (!out) return false;
    if (extra >= 0) out[len] = uint8_t(extra);
    int p = idx;
    for (uint32_t i = len; i-- > 0;) {
      out[i] = z.table[p].last;
      p = z.table[p].prefix;
    }
    sink.Advance(len + (extra >= 0 ? 1u : 0u));
    return true;
  };

  for (;;) {
    while (z.pendingPos < z.pendingLen && !sink.Done()) sink.Put(z.pending[z.pendingPos++]);
    if (sink.Done()) break;
    if (z.ended) {
      // An end code before the wanted rows are complete leaves the rest zero.
      sink.skipBytes = 0;
      while (!sink.Done()) sink.Put(0);
      break;
    }
    uint32_t code = 0;
    if (int rc = GetBits(z.width, &code)) return rc;
    if (code == 257) {
      z.ended = true;
      continue;
    }
    if (code == 256) {
      // Entries are not erased; lowering next puts them out of reach. Without a previous string,
      // the following code adds no entry.
      z.next = 258;
      z.width = 9;
      z.prev = -1;
      continue;
    }
    if (z.prev < 0) {
      // Right after a clear only single bytes have strings. Such a string has length 1, so emit
      // cannot fail here.
      if (code > 255) return kTiffReadError;
      if (!direct(int(code), -1)) emit(int(code), -1);
      z.prev = int(code);
      continue;
    }
    int idx = -1;
    uint8_t head = 0;
    if (code < 256 || (code >= 258 && code < z.next)) {
      idx = index(code);
      head = z.table[idx].firstByte;
      if (!direct(idx, -1))
        if (int rc = emit(idx, -1)) return rc;
    } else if (code == z.next) {
      // A code may name the entry about to be made. Its string must then be the previous one plus
      // that string's own first byte: for "aaa", 97 is followed by 258, which yields "aa" and
      // becomes entry 258.
      head = z.table[z.prev].firstByte;
      if (z.table[z.prev].length + 1 > kStringMax) return kTiffReadError;
      if (!direct(z.prev, head))
        if (int rc = emit(z.prev, head)) return rc;
    } else {
      return kTiffReadError;
    }
    // New entry: the previous string plus the first byte of this one.
    if (z.next > 4095) return kTiffReadError;
    const int ni = index(z.next);
    if (ni >= kTableSize || z.table[z.prev].length + 1 > kStringMax) return kTiffReadError;
    z.table[ni].prefix = uint16_t(z.prev);
    z.table[ni].last = head;
    // Kept in each entry so that the first byte of a string is known without walking its chain.
    z.table[ni].firstByte = z.table[z.prev].firstByte;
    z.table[ni].length = uint16_t(z.table[z.prev].length + 1);
    ++z.next;
    // next has already been raised, so this asks whether the code was the new entry itself; idx is
    // still -1 in that case.
    z.prev = code == z.next - 1 ? ni : idx;
    // The width grows one entry early: once next reaches 511, codes are read with 10 bits although
    // 511 still fits in 9.
    z.width = z.next <= 510 ? 9 : z.next <= 1022 ? 10 : z.next <= 2046 ? 11 : 12;
  }
  return kTiffOK;
}

int cTiffLibrary::DecodePackBits(uint32_t skipRows, uint32_t rows, uint32_t rowBytes, uint8_t* dest,
                                 int32_t stride) {
  // Runs never cross a row, so between rows only the input position counts.
  for (uint32_t r = 0; r < skipRows + rows; ++r) {
    // Rows before the wanted ones are read with no output; their input still has to be consumed.
    uint8_t* out = r >= skipRows ? dest + size_t(r - skipRows) * size_t(stride) : nullptr;
    uint32_t col = 0;
    while (col < rowBytes) {
      uint8_t h = 0;
      if (int rc = NextByte(&h)) return rc;
      // Read as signed, the header byte gives the kind of run: 0x02 is followed by 3 literal
      // bytes, 0xFE is -2 and repeats the next byte 3 times, and -128 does nothing.
      const int n = int8_t(h);
      if (n == -128) continue;
      if (n >= 0) {
        // A run has to end within its row. The test comes before the copy, so nothing is written
        // beyond rowBytes.
        if (col + uint32_t(n) + 1 > rowBytes) return kTiffReadError;
        if (int rc = NextBytes(out ? out + col : nullptr, uint32_t(n) + 1)) return rc;
        col += uint32_t(n) + 1;
      } else {
        const uint32_t rep = uint32_t(1 - n);
        if (col + rep > rowBytes) return kTiffReadError;
        uint8_t b = 0;
        if (int rc = NextByte(&b)) return rc;
        if (out) std::memset(out + col, b, rep);
        col += rep;
      }
    }
  }
  return kTiffOK;
}

}  // namespace picturefeed

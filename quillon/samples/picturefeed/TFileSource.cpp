/*
 * Turns a range of image lines into packed rows: for bitmaps by computing file offsets from the
 * headers, for TIFF by handing the range to cTiffLibrary. A source must be opened first; Open
 * validates the headers and, when they fail, leaves the object with no file or data. The two
 * bitmap sources share the arithmetic in BmpCommon, which trusts what HeadersValid has accepted,
 * so loosening that check affects RowOffset and the row sizes as well. Open and ReadLines report 1
 * for success and 0 for failure, and the TIFF source also leaves a text in m_LastError.
 */
#include "TFileSource.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "MacFunctions.h"

namespace picturefeed {

// The 0.5 before the floor rounds to the nearest whole number: 2835 gives 2840 * 0.0254 = 72.1, so
// 72, and 11811 gives 300. A tiny value such as 14 comes to 0.98, floors to 0 and falls back to
// 72.
int ResolutionFromPPM(int32_t ppm) {
  if (ppm == 0) return 72;
  const double dpi = std::floor((double(ppm) + 5.0) * 254.0 / 10000.0 + 0.5);
  // A negative or vanishing resolution would divide capability sizes by zero.
  if (dpi < 1.0) return 72;
  return int(dpi);
}

// ---------------------------------------------------------------------------
// BmpCommon

int BmpCommon::Height() const {
  const int64_t h = m_Info.biHeight;
  return int(h < 0 ? -h : h);  // INT_MIN is refused by HeadersValid
}

// The length of a stored row, which is padded to a multiple of four bytes. At 24 bits and width 5,
// 120 bits become 4 words, so 16 bytes, against 15 from ActualBytesPerLine. The cast to int holds
// because HeadersValid refuses rows above INT_MAX.
int BmpCommon::BytesPerLine() const {
  return int((int64_t(m_Info.biBitCount) * m_Info.biWidth + 31) / 32 * 4);
}

int BmpCommon::ActualBytesPerLine() const { return int(int64_t(m_Info.biBitCount) * m_Info.biWidth / 8); }

// A count of 0 in the header means the full palette of the depth, 256 entries for 8 bits. Deeper
// images without a count report 0.
int BmpCommon::NumColors() const {
  if (m_Info.biClrUsed) return m_Info.biClrUsed > uint32_t(INT_MAX) ? INT_MAX : int(m_Info.biClrUsed);
  if (m_Info.biBitCount <= 8) return 1 << m_Info.biBitCount;
  return 0;
}

bool BmpCommon::HeadersValid(uint64_t realSize) const {
  if (m_File.bfType != 0x4D42 || m_Info.biSize != 40) return false;
  if (m_File.bfSize != realSize) return false;
  if (m_Info.biWidth <= 0 || m_Info.biHeight == INT32_MIN) return false;
  switch (m_Info.biBitCount) {
    case 1: case 4: case 8: case 16: case 24: case 32: case 48: break;
    default: return false;
  }
  const uint64_t h = uint64_t(Height());
  const uint64_t bpl = (uint64_t(m_Info.biBitCount) * uint64_t(m_Info.biWidth) + 31) / 32 * 4;
  if (bpl > uint64_t(INT_MAX)) return false;
  const uint64_t pixels = h * bpl;
  // The file must hold the rows, the palette at four bytes an entry and 54 bytes of headers. An
  // 8-bit image of 100 by 50 needs 5000 + 1024 + 54 = 6078. Height and row length are each below
  // 2^31, so their product cannot wrap in 64 bits.
  if (realSize < pixels + uint64_t(m_Info.biClrUsed ? m_Info.biClrUsed : (m_Info.biBitCount <= 8 ? 1u << m_Info.biBitCount : 0u)) * 4u + 54u)
    return false;
  // The rows must lie inside the file where the header says they start.
  if (uint64_t(m_File.bfOffBits) + pixels > realSize) return false;
  return true;
}

uint64_t BmpCommon::RowOffset(int line) const {
  const uint64_t h = uint64_t(Height());
  const uint64_t row = TopDown() ? uint64_t(line) : h - 1 - uint64_t(line);
  return uint64_t(m_File.bfOffBits) + row * uint64_t(BytesPerLine());
}

// The sum is taken in 64 bits so that a huge first plus count cannot wrap into range. An image of
// height 0 has no valid range, since count must be at least 1.
bool BmpCommon::RangeValid(int first, int count) const {
  return first >= 0 && count >= 1 && int64_t(first) + count <= Height();
}

// Exchanges the first and third sample of each pixel, turning blue, green, red into red, green,
// blue. At 48 bits the two bytes of a sample move together, so their order within the sample
// stays. Other depths pass through untouched.
void BmpCommon::SwapRow(uint8_t* row, int bits, int actualBytes) {
  if (bits == 24) {
    for (int i = 0; i + 2 < actualBytes; i += 3) std::swap(row[i], row[i + 2]);
  } else if (bits == 48) {
    for (int i = 0; i + 5 < actualBytes; i += 6) {
      std::swap(row[i], row[i + 4]);
      std::swap(row[i + 1], row[i + 5]);
    }
  }
}

// ---------------------------------------------------------------------------
// BmpFile

void BmpFile::Close() {
  if (m_hFile != INVALID_HANDLE_VALUE && m_hFile != nullptr) CloseFile(m_hFile);
  m_hFile = INVALID_HANDLE_VALUE;
}

int BmpFile::Open(const char* path) {
  Close();
  if (!path) return 0;
  m_hFile = CreateDefaultFile(path, GENERIC_READ, 0, nullptr, 0, 0, nullptr);
  if (m_hFile == INVALID_HANDLE_VALUE || m_hFile == nullptr) {
    m_hFile = INVALID_HANDLE_VALUE;
    return 0;
  }
  DWORD got1 = 0, got2 = 0;
  // Stays 0 if the size cannot be found, and IsValid then refuses the file.
  m_FileSize = 0;
  FILE* f = static_cast<FILE*>(m_hFile);
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long end = std::ftell(f);
    if (end >= 0) m_FileSize = uint64_t(end);
  }
  // Finding the size left the file at its end, so it is rewound before the two packed headers are
  // read one after the other.
  const bool ok = SetFilePointer(m_hFile, 0, nullptr, FILE_BEGIN) == 0 &&
                  ReadFileIO(m_hFile, &m_File, sizeof m_File, &got1, nullptr) && got1 == sizeof m_File &&
                  ReadFileIO(m_hFile, &m_Info, sizeof m_Info, &got2, nullptr) && got2 == sizeof m_Info;
  if (!ok || !IsValid()) {
    Close();
    return 0;
  }
  return 1;
}

int BmpFile::IsValid() const {
  if (m_hFile == INVALID_HANDLE_VALUE || m_FileSize == 0) return 0;
  return HeadersValid(m_FileSize) ? 1 : 0;
}

// Fetches the lines with a single read and then puts them in order. dest needs count *
// ActualBytesPerLine() bytes; the padding goes to a temporary block and never reaches it.
int BmpFile::ReadLines(uint8_t* dest, int first, int count) {
  if (!dest || m_hFile == INVALID_HANDLE_VALUE || !RangeValid(first, count)) return 0;
  const size_t bpl = size_t(BytesPerLine());
  const size_t actual = size_t(ActualBytesPerLine());
  const size_t total = size_t(count) * bpl;
  std::unique_ptr<uint8_t[]> temp;
  uint8_t* block = dest;
  if (bpl != actual) {
    temp.reset(new (std::nothrow) uint8_t[total]);
    if (!temp) return 0;
    block = temp.get();
  }
  // The lowest file offset of the block: the last wanted line of a bottom-up
  // file, the first of a top-down one.
  const uint64_t at = RowOffset(TopDown() ? first : first + count - 1);
  FILE* f = static_cast<FILE*>(m_hFile);
  if (at > uint64_t(LONG_MAX) || std::fseek(f, long(at), SEEK_SET) != 0) return 0;
  DWORD got = 0;
  if (total > UINT32_MAX || !ReadFileIO(m_hFile, block, DWORD(total), &got, nullptr) || got != total) return 0;
  for (int i = 0; i < count; ++i) SwapRow(block + size_t(i) * bpl, BitCount(), int(actual));
  if (TopDown()) {
    if (block != dest)
      for (int i = 0; i < count; ++i) std::memmove(dest + size_t(i) * actual, block + size_t(i) * bpl, actual);
  } else if (block != dest) {
    for (int i = 0; i < count; ++i)
      std::memcpy(dest + size_t(i) * actual, block + size_t(count - 1 - i) * bpl, actual);
  } else {
    // Rows already packed in place: reverse their order.
    std::vector<uint8_t> swap(actual);
    for (int i = 0, j = count - 1; i < j; ++i, --j) {
      std::memcpy(swap.data(), dest + size_t(i) * actual, actual);
      std::memcpy(dest + size_t(i) * actual, dest + size_t(j) * actual, actual);
      std::memcpy(dest + size_t(j) * actual, swap.data(), actual);
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------
// BmpResource

int BmpResource::Open(const char* preferenceName) {
  // Old data goes first, so a failed Open never leaves the previous image readable.
  m_Data.reset();
  m_DataSize = 0;
  if (!preferenceName) return 0;
  char path[513] = {};
  DWORD size = 512;
  DWORD type = 0;
  // The buffer has one byte more than the size offered, which keeps room for the terminator set
  // next.
  if (RegQueryValueEx(nullptr, preferenceName, nullptr, &type, reinterpret_cast<BYTE*>(path), &size) != 0) return 0;
  path[512] = 0;
  if (type == REG_DWORD || path[0] == 0) return 0;
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  uint64_t realSize = 0;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long end = std::ftell(f);
    if (end > 0) realSize = uint64_t(end);
  }
  bool ok = realSize > 0 && std::fseek(f, 0, SEEK_SET) == 0 && std::fread(&m_File, sizeof m_File, 1, f) == 1 &&
            std::fread(&m_Info, sizeof m_Info, 1, f) == 1;
  // The file-size field must be the real size, so the buffer it sizes is
  // never larger than the file.
  ok = ok && HeadersValid(realSize);
  if (ok) {
    m_DataSize = m_File.bfSize;
    m_Data.reset(new (std::nothrow) uint8_t[m_DataSize]);
    // The buffer starts with the headers again, so the file offsets from RowOffset index it
    // directly.
    ok = m_Data && std::fseek(f, 0, SEEK_SET) == 0 && std::fread(m_Data.get(), 1, m_DataSize, f) == m_DataSize;
  }
  std::fclose(f);
  if (!ok) {
    m_Data.reset();
    m_DataSize = 0;
    return 0;
  }
  return 1;
}

int BmpResource::IsValid() const { return m_Data && HeadersValid(m_DataSize) ? 1 : 0; }

int BmpResource::ReadLines(uint8_t* dest, int first, int count) {
  if (!dest || !m_Data || !RangeValid(first, count)) return 0;
  const size_t actual = size_t(ActualBytesPerLine());
  for (int i = 0; i < count; ++i) {
    uint8_t* out = dest + size_t(i) * actual;
    std::memcpy(out, m_Data.get() + RowOffset(first + i), actual);
    // 24-bit pixels to red, green, blue; 48-bit rows stay as stored.
    if (BitCount() == 24) SwapRow(out, 24, int(actual));
  }
  return 1;
}

// ---------------------------------------------------------------------------
// TIFFFile

void TIFFFile::Close() {
  if (m_pTiff) m_pTiff->CloseTiff();
  m_pTiff.reset();
}

int TIFFFile::Open(const char* path) {
  Close();
  if (!path) return 0;
  m_pTiff.reset(new (std::nothrow) cTiffLibrary(path, kTiffMM));
  if (!m_pTiff) return 0;
  // First a validity test (the mark and 42), then the real open.
  bool ok = m_pTiff->OpenTiff() == kTiffOK;
  if (ok) m_pTiff->CloseTiff();
  ok = ok && m_pTiff->OpenTiff() == kTiffOK && m_pTiff->GetSubfile(0) == kTiffOK;
  if (!ok) {
    m_pTiff.reset();
    return 0;
  }
  return 1;
}

int TIFFFile::ReadLines(uint8_t* dest, int first, int count) {
  m_LastError.clear();
  if (!m_pTiff) {
    m_LastError = kReadError;
    return 0;
  }
  // The reader's errors end here as a failed read; nothing is thrown.
  if (m_pTiff->GetImage(0, first, count, dest, BytesPerLine()) != kTiffOK) {
    m_LastError = kReadError;
    return 0;
  }
  return 1;
}

int TIFFFile::Height() const { return m_pTiff ? int(m_pTiff->Length()) : 0; }
int TIFFFile::Width() const { return m_pTiff ? int(m_pTiff->Width()) : 0; }

int TIFFFile::Resolution(float value) {
  // No usable resolution (absent, or a zero denominator): 72, as the bitmap
  // sources answer for an unset one.
  if (!(value >= 1.0f)) return 72;
  if (value >= 65535.0f) return 65535;
  return int(value);
}

int TIFFFile::XRes() const { return m_pTiff ? Resolution(m_pTiff->XResolution()) : 72; }
int TIFFFile::YRes() const { return m_pTiff ? Resolution(m_pTiff->YResolution()) : 72; }

int TIFFFile::BitCount() const {
  return m_pTiff ? int(m_pTiff->BitsPerSample(0)) * int(m_pTiff->SamplesPerPixel()) : 0;
}

int TIFFFile::BytesPerLine() const { return m_pTiff ? int(m_pTiff->RowBytes()) : 0; }
int TIFFFile::ActualBytesPerLine() const { return BytesPerLine(); }

// Only single-sample images count as having colours or gray levels: 8 bits give 256. Several
// samples, or more than 16 bits, give 0.
int TIFFFile::NumColors() const {
  if (!m_pTiff || m_pTiff->SamplesPerPixel() != 1) return 0;
  const int bps = m_pTiff->BitsPerSample(0);
  return bps <= 16 ? 1 << bps : 0;
}

bool TIFFFile::IsPlanar() const {
  return m_pTiff && m_pTiff->PlanarConfiguration() != 1 && m_pTiff->SamplesPerPixel() > 1;
}

}  // namespace picturefeed

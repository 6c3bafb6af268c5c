// A reader of baseline TIFF files: both byte orders, the directory chain (one
// directory per page), the tags of a simple image, and rows through strips
// with four compressions: none (1), CCITT modified Huffman (2), LZW with the
// horizontal-differencing predictor (5) and PackBits (32773).
//
// Every failure is a result code; nothing stops the process. File contents
// are outside input: offsets, counts, code streams and runs are all checked
// before they touch memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "MacFunctions.h"
#include "WinTypes.h"

namespace picturefeed {

// Result codes of the reader.
enum : int {
  kTiffOK = 0,
  kTiffCannotOpen = 3,        // cannot open, or a file is already open
  kTiffReadError = 4,         // read/seek failed, no such directory, index beyond count, bad code data
  kTiffNotTiff = 7,           // bad mark or 42, or a directory without width, length or strip offsets
  kTiffNoFile = 8,            // no file open; a directory of more than 42 entries
  kTiffTagNotFound = 13,
  kTiffNoMemory = 14,
  kTiffBadPredictor = 15,
  kTiffUnsupportedCompression = 16,
};

enum : uint16_t {
  kTiffII = 0x4949,
  kTiffMM = 0x4D4D,
};

enum : uint16_t {
  kTypeByte = 1, kTypeAscii = 2, kTypeShort = 3, kTypeLong = 4, kTypeRational = 5, kTypeSByte = 6,
  kTypeUndefined = 7, kTypeSShort = 8, kTypeSLong = 9, kTypeSRational = 10, kTypeFloat = 11, kTypeDouble = 12,
};

// Size in bytes of one value of a field type; 0 for type 0 and unknown types.
int TiffTypeLength(uint16_t type);

#pragma pack(push, 1)
struct TIFFENTRY {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  // The in-entry value, left-aligned: as one 32-bit value (LONG, SLONG, FLOAT,
  // and offsets), two 16-bit values (SHORT, SSHORT) or four bytes.
  union {
    uint32_t u32;
    uint16_t u16[2];
    uint8_t u8[4];
  } value;
};
#pragma pack(pop)
static_assert(sizeof(TIFFENTRY) == 12);

// A thin wrapper over the common library's file calls.
class FileIO {
 public:
  explicit FileIO(const char* path) : m_Path(path) {}
  virtual ~FileIO() = default;  // does not close the file

  HANDLE FileOpen();
  HANDLE FileCreate();
  int FileClose();
  int FileDelete();
  int32_t FileRead(void* buffer, DWORD length);
  int32_t FileWrite(const void* buffer, DWORD length);
  int64_t FileSeek(DWORD origin, int64_t offset);
  bool IsOpen() const { return m_hFile != nullptr && m_hFile != INVALID_HANDLE_VALUE; }
  HANDLE Handle() const { return m_hFile; }

 private:
  const char* m_Path;  // the library's, not copied
  HANDLE m_hFile = nullptr;
};

class cTiffLibrary {
 public:
  static constexpr int kMaxEntries = 42;  // 512-byte directory buffer
  static constexpr int kMaxBitsPerSample = 10;
  // Rows wider than this are refused: nothing real needs them, and callers
  // allocate whole rows.
  static constexpr uint64_t kMaxRowBytes = 64ull << 20;

  cTiffLibrary(const char* path, uint16_t byteOrder);
  virtual ~cTiffLibrary();
  cTiffLibrary(const cTiffLibrary&) = delete;
  cTiffLibrary& operator=(const cTiffLibrary&) = delete;

  int OpenTiff();
  int CloseTiff();
  int GetSubfile(int16_t number);
  int GetImage(int plane, int32_t first, int32_t count, uint8_t* dest, int32_t stride);
  int GetTagData(uint16_t tag, TIFFENTRY* entry) const;
  // count -1 reads all remaining values; bufferSize in bytes. Values land in
  // the buffer as native u8/u16/u32 (rationals as two u32 each).
  int GetEntryData(uint16_t tag, uint32_t first, int32_t count, uint32_t bufferSize, uint16_t* typeOut,
                   uint32_t* countOut, void* buffer);
  int IndexSubfile(uint16_t number, uint32_t* offsetOut);
  int ReadINT16(uint16_t* buffer, int count);
  int ReadINT32(uint32_t* buffer, int count);

  // numerator / denominator + 0.5 in single precision; 0 without a usable
  // resolution (tag never seen, or a zero denominator).
  float XResolution() const;
  float YResolution() const;

  uint16_t ByteOrder() const { return m_ByteOrder; }
  uint32_t Width() const { return m_Width; }
  uint32_t Length() const { return m_Length; }
  uint16_t BitsPerSample(int i = 0) const { return i >= 0 && i < kMaxBitsPerSample ? m_BitsPerSample[i] : 0; }
  uint16_t SamplesPerPixel() const { return m_SamplesPerPixel; }
  uint16_t Compression() const { return m_Compression; }
  uint16_t Photometric() const { return m_Photometric; }
  uint16_t PlanarConfiguration() const { return m_Planar; }
  uint32_t RowsPerStrip() const { return m_RowsPerStrip; }
  uint32_t NewSubfileType() const { return m_NewSubfileType; }
  uint16_t ResolutionUnit() const { return m_ResolutionUnit; }
  uint32_t BitsPerPixel() const { return m_BitsPerPixel; }
  uint32_t RowBytes() const { return m_RowBytes; }
  bool IsOpen() const { return m_pFile->IsOpen(); }
  bool HasDirectory() const { return m_HaveDirectory; }

  // Work counters over the reader's life: rows decoded (those delivered and
  // those decoded only to be passed over) and compressed bytes taken from
  // strips. They let a caller see that reading rows in order is linear work.
  uint64_t DecodedRows() const { return m_DecodedRows; }
  uint64_t StripBytesRead() const { return m_BytesConsumed; }

 private:
  struct LzwState;
  uint16_t Swap16(uint16_t v) const;
  uint32_t Swap32(uint32_t v) const;
  int ReadShortOrLong(uint16_t tag, uint32_t index, uint32_t* value);
  int ReadRational(uint16_t tag, uint32_t* num, uint32_t* den);
  int ReadOne16(uint16_t tag, uint16_t* value);

  // Strip input through the 512-byte read buffer.
  int StartStrip(uint32_t offset);
  bool ResumeStrip();
  int NextByte(uint8_t* byte);
  int NextBytes(uint8_t* out, uint32_t n);
  // Codes are taken from the bits the read buffer already holds in line;
  // only a refill of the buffer goes out of line.
  int GetBits(int n, uint32_t* value) {
    if (m_BitsHeld < n) TopUpBits();
    if (m_BitsHeld < n) return GetBitsRefilling(n, value);
    m_BitsHeld -= n;
    *value = (m_BitBuffer >> m_BitsHeld) & ((1u << n) - 1u);
    return kTiffOK;
  }
  int GetBitsRefilling(int n, uint32_t* value);
  // Moves what the read buffer already holds into the bit buffer, up to 25
  // bits or more, without a refill.
  void TopUpBits() {
    while (m_BitsHeld <= 24 && m_ReadLeft) {
      m_BitBuffer = (m_BitBuffer << 8) | m_ReadBuffer[m_ReadPos++];
      --m_ReadLeft;
      ++m_BytesConsumed;
      m_BitsHeld += 8;
    }
  }
  bool PeekBits(int n, uint32_t* value);

  // The compressed decoders continue from where the cursor stands: skipRows
  // rows are decoded and passed over, then rows are delivered.
  int DecodeNone(uint32_t offset, uint32_t skipRows, uint32_t rows, uint32_t rowBytes, uint8_t* dest, int32_t stride);
  int DecodeCCITT(uint32_t skipRows, uint32_t rows, uint32_t rowBytes, uint32_t width, uint8_t* dest,
                  int32_t stride);
  int DecodeLZW(uint32_t skipRows, uint32_t rows, uint32_t rowBytes, uint8_t* dest, int32_t stride);
  int DecodePackBits(uint32_t skipRows, uint32_t rows, uint32_t rowBytes, uint8_t* dest, int32_t stride);

  std::string m_Path;
  uint16_t m_ByteOrder;
  uint8_t* m_pDirectory;  // 512 bytes
  uint32_t m_DirectorySize = 0;
  uint32_t m_RowBytes = 0;
  uint32_t m_BitsPerPixel = 0;

  // Directory values; tags a later directory lacks keep the earlier values.
  uint32_t m_NewSubfileType = 0;
  uint32_t m_Width = 0;
  uint32_t m_Length = 0;
  uint16_t m_BitsPerSample[kMaxBitsPerSample] = {};
  uint16_t m_Compression = 0;
  uint16_t m_Photometric = 0;
  uint16_t m_StripOffsetsType = 0;
  uint16_t m_SamplesPerPixel = 0;
  uint32_t m_RowsPerStrip = 0;
  uint16_t m_StripByteCountsType = 0;
  uint32_t m_XResNum = 0, m_XResDen = 0;
  uint32_t m_YResNum = 0, m_YResDen = 0;
  uint16_t m_Planar = 0;
  uint16_t m_ResolutionUnit = 0;
  bool m_HaveDirectory = false;

  int m_EntryCount = 0;
  // Compressed strips are read through this buffer. It is 64 KiB, not a
  // sector: a refill is a read of the file, and 512-byte refills made reads
  // the largest cost of decoding.
  static constexpr uint32_t kReadBufferSize = 64u << 10;
  uint8_t m_ReadBuffer[kReadBufferSize] = {};
  uint32_t m_ReadPos = 0;
  uint32_t m_ReadLeft = 0;
  uint32_t m_BitBuffer = 0;
  int m_BitsHeld = 0;
  uint64_t m_StreamPos = 0;  // file offset of the next refill of the read buffer
  uint64_t m_BytesConsumed = 0;
  uint64_t m_DecodedRows = 0;

  // Where the decoder of a compressed strip stands between reads, so that the
  // next row of the same strip continues the decode instead of starting the
  // strip over (which made a tall single-strip image quadratic to read). Only
  // the input buffer and the codec's own state are kept, never decoded rows.
  struct Cursor {
    bool valid = false;
    uint64_t strip = 0;    // strip index, planes counted in
    uint32_t nextRow = 0;  // row within the strip the decoder delivers next
    uint32_t rowBytes = 0;
    uint16_t compression = 0;
  };
  Cursor m_Cursor;
  std::unique_ptr<LzwState> m_pLzw;

  FileIO* m_pFile;
};

}  // namespace picturefeed

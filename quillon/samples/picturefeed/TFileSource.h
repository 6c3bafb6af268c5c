// Image sources: the lines of one image file with the image's size, depth and
// resolution. Lines are always delivered top line first, packed (no row
// padding), colour samples in the order red, green, blue (16-bit TIFF samples
// stay in the file's byte order).
//
//   BmpFile      an uncompressed Windows bitmap read line by line from disk
//   BmpResource  a whole bitmap held in memory, its path read from a
//                preference value ("BMPSRC", "BMPTMA", "BMPADF")
//   TIFFFile     a TIFF file through cTiffLibrary
//
// Headers are outside input: every size is checked in 64-bit arithmetic
// against the real file before anything is read or allocated.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "WinTypes.h"
#include "cTiff.h"

namespace picturefeed {

class FileSrc {
 public:
  virtual int ValidHandle() const { return 1; }
  virtual void Close() = 0;
  virtual int NumColors() const = 0;
  virtual ~FileSrc() = default;
  virtual int Open(const char* pathOrName) = 0;
  virtual int ReadLines(uint8_t* dest, int first, int count) = 0;
  virtual int IsValid() const { return 0; }
  virtual int Height() const = 0;
  virtual int Width() const = 0;
  virtual int XRes() const = 0;
  virtual int YRes() const = 0;
  virtual int BitCount() const = 0;
  virtual int BytesPerLine() const = 0;
  virtual int ActualBytesPerLine() const = 0;
  // Separate colour planes: the rows a read delivers are narrower than
  // BitCount says, so the scan path refuses such a source.
  virtual bool IsPlanar() const { return false; }
  // The text of the last failed read ("" when none).
  const std::string& LastError() const { return m_LastError; }

 protected:
  std::string m_LastError;
};

#pragma pack(push, 1)
struct BMP_FILE_HEADER {
  uint16_t bfType;
  uint32_t bfSize;
  uint32_t bfReserved;
  uint32_t bfOffBits;
};
struct BMP_INFO_HEADER {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(BMP_FILE_HEADER) == 14 && sizeof(BMP_INFO_HEADER) == 40);

// dpi from pixels per metre: floor((ppm + 5) * 254 / 10000 + 0.5); 72 for 0
// (and for values that give no usable resolution).
int ResolutionFromPPM(int32_t ppm);

// What both BMP sources share: the headers and the values derived from them.
class BmpCommon : public FileSrc {
 public:
  int NumColors() const override;
  int Height() const override;
  int Width() const override { return m_Info.biWidth; }
  int XRes() const override { return ResolutionFromPPM(m_Info.biXPelsPerMeter); }
  int YRes() const override { return ResolutionFromPPM(m_Info.biYPelsPerMeter); }
  int BitCount() const override { return m_Info.biBitCount; }
  int BytesPerLine() const override;
  int ActualBytesPerLine() const override;
  bool TopDown() const { return m_Info.biHeight < 0; }

 protected:
  // The header checks both sources apply, against the file's real size.
  bool HeadersValid(uint64_t realSize) const;
  uint64_t RowOffset(int line) const;  // file offset of an image line
  bool RangeValid(int first, int count) const;
  static void SwapRow(uint8_t* row, int bits, int actualBytes);

  BMP_FILE_HEADER m_File{};
  BMP_INFO_HEADER m_Info{};
};

class BmpFile : public BmpCommon {
 public:
  ~BmpFile() override { Close(); }
  void Close() override;
  int Open(const char* path) override;
  int ReadLines(uint8_t* dest, int first, int count) override;
  int IsValid() const override;

 private:
  HANDLE m_hFile = INVALID_HANDLE_VALUE;
  uint64_t m_FileSize = 0;
};

class BmpResource : public BmpCommon {
 public:
  ~BmpResource() override = default;
  void Close() override {}
  int Open(const char* preferenceName) override;
  int ReadLines(uint8_t* dest, int first, int count) override;
  int IsValid() const override;

 private:
  std::unique_ptr<uint8_t[]> m_Data;  // the whole file
  uint64_t m_DataSize = 0;
};

class TIFFFile : public FileSrc {
 public:
  ~TIFFFile() override { Close(); }
  void Close() override;
  int NumColors() const override;
  int Open(const char* path) override;
  int ReadLines(uint8_t* dest, int first, int count) override;
  int Height() const override;
  int Width() const override;
  int XRes() const override;
  int YRes() const override;
  int BitCount() const override;
  int BytesPerLine() const override;
  int ActualBytesPerLine() const override;
  bool IsPlanar() const override;

  // The page stack of a multi-page feeder selects directories through this.
  cTiffLibrary* Reader() { return m_pTiff.get(); }

  static constexpr const char kReadError[] =
      "Bad TIFF file (must be valid 8- or 16-bit gray or 24- or 48-bit color file).";

 private:
  static int Resolution(float value);
  std::unique_ptr<cTiffLibrary> m_pTiff;
};

}  // namespace picturefeed

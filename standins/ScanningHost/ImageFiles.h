// Image-file writers of the scanning host and its tools:
//   - BMP, TIFF and SPF builders for the sample images the host scans (and
//     the fixtures the tests write into scratch folders);
//   - PNG (libpng), PNM and TIFF writers for the scanned pictures.
//
// Pixel rows handed in are packed, top line first, colour samples red,
// green, blue; 16-bit samples little-endian (as the bitmap sources deliver).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zkimg {

using Bytes = std::vector<uint8_t>;

bool WriteFile(const std::string& path, const Bytes& data);
bool ReadFile(const std::string& path, Bytes* data);

// ---------------------------------------------------------------------------
// BMP

struct BmpSpec {
  int32_t width = 0;
  int32_t height = 0;  // rows of the image; stored top-down when topDown
  uint16_t bits = 24;  // 1, 8, 16, 24, 48
  bool topDown = false;
  int32_t ppmX = 11811;  // 300 dpi
  int32_t ppmY = 11811;
  uint32_t coloursUsed = 0;  // palette entries written: coloursUsed, or 2^bits for bits <= 8
};

// rows: height packed rows of width * bits / 8 bytes (rounded up for 1 bit),
// top line first, RGB order; the writer stores BGR, padded, in the file's
// row order. Palette: grey ramp.
Bytes BuildBmp(const BmpSpec& layout, const Bytes& rows);
// Only the headers and palette, with the file-size field for the full image:
// a caller extends the file sparsely to that size.
Bytes BuildBmpHeaders(const BmpSpec& layout, uint64_t* fileSize);
bool WriteSparseBmp(const std::string& path, const BmpSpec& layout);

// ---------------------------------------------------------------------------
// TIFF

enum class TiffCompression : uint16_t { None = 1, CCITT = 2, LZW = 5, PackBits = 32773 };

struct TiffPage {
  uint32_t width = 0;
  uint32_t length = 0;
  std::vector<uint16_t> bitsPerSample{8};
  uint16_t samplesPerPixel = 1;
  uint16_t photometric = 1;
  uint16_t planar = 1;
  TiffCompression compression = TiffCompression::None;
  uint16_t predictor = 1;  // 2: horizontal differencing applied before LZW
  uint32_t rowsPerStrip = 0;  // 0: one strip
  uint32_t xresNum = 300, xresDen = 1, yresNum = 300, yresDen = 1;
  bool writeResolution = true;
  bool writePlanar = true;
  bool shortTags = true;  // SHORT where allowed, else LONG
  // Samples as the file stores them: chunky rows (or the planes one after the
  // other for planar), 16-bit samples in the file's byte order.
  Bytes data;
  // Raw strips written as given (for hand-made code streams); overrides data.
  std::vector<Bytes> rawStrips;
};

Bytes BuildTiff(const std::vector<TiffPage>& pages, bool bigEndian);

// Encoders (one strip's bytes).
Bytes EncodePackBits(const uint8_t* rows, uint32_t rowBytes, uint32_t rows_);
Bytes EncodeLZW(const uint8_t* data, size_t size);
// Modified Huffman, one-dimensional, each row from a white run and ending on
// a byte boundary. rows: packed 1-bit rows; a set bit is black under
// photometric 0 (WhiteIsZero) and white otherwise.
Bytes EncodeCCITT(const uint8_t* rows, uint32_t width, uint32_t rowCount, uint16_t photometric);
void ApplyPredictor(uint8_t* rows, uint32_t rowBytes, uint32_t rowCount, int samples);

// ---------------------------------------------------------------------------
// SPF: a Huffman code over the byte values of data.

struct SpfNode {
  int32_t index, left, right;
};
Bytes BuildSpf(int32_t root, int32_t count, int32_t bytesIn, const std::vector<SpfNode>& nodes, const Bytes& code);
// Builds the tree (internal nodes numbered up from 256), the records and the
// code bits for data.
Bytes EncodeSpf(const Bytes& data);

// ---------------------------------------------------------------------------
// Output pictures

enum class OutputFormat { PNG, PNM, TIFF };

// What a picture file says about its rows.
struct PictureLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 3;  // 1 or 3
  int depth = 8;     // bits per sample: 1, 8 or 16
  uint32_t xdpi = 300, ydpi = 300;
  uint32_t RowBytes() const { return uint32_t((uint64_t(width) * channels * depth + 7) / 8); }
};

struct Picture : PictureLayout {
  Bytes rows;  // packed rows, top first; 16-bit samples little-endian
};

// Streams a picture into a file as its rows arrive: PNG through libpng's row
// writes, TIFF in strips through libtiff, PNM row by row. It holds one row
// (one strip for TIFF), never the image, so a scan of any height writes in
// the same memory. The writer owns the descriptor from Create on and closes
// it in Finish or, unfinished, in its destructor.
class PictureWriter {
 public:
  // nullptr (and *error) when the layout or the descriptor is refused.
  static std::unique_ptr<PictureWriter> Create(OutputFormat format, const PictureLayout& layout, int fd,
                                               const std::string& name, std::string* error);
  virtual ~PictureWriter() = default;
  // count packed rows, top first, 16-bit samples little-endian. Rows past the
  // layout's height are refused.
  virtual bool WriteRows(const uint8_t* rows, uint32_t count, std::string* error) = 0;
  // Ends the file once every row is in; a picture short of rows is refused.
  virtual bool Finish(std::string* error) = 0;
  uint32_t RowsWritten() const { return written_; }

 protected:
  uint32_t written_ = 0;
};

bool WritePicture(const std::string& path, OutputFormat format, const Picture& picture, std::string* error);

// ---------------------------------------------------------------------------
// Sample pictures

// A test chart: colour bars, a grey ramp, a circle and fine lines; RGB, 8 bits.
Bytes MakeChart(uint32_t width, uint32_t height);

}  // namespace zkimg

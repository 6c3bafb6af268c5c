/*
 * Answers what colour lies at a point of a page, given in inches from its top-left corner. The
 * page is either a test chart computed on demand from layout constants or a PNG or BMP file
 * decoded whole into packed RGB rows. load() picks the decoder by the file's leading bytes, then
 * turns the pixel counts and resolution into a size in inches. value() settles points off the page
 * first and then goes to the chart formula or the pixel array. Documents are handed out as
 * pointers to const, so a page is filled in before the caller receives it.
 */
#include "zksim_document.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace zksim::document {

namespace {

// --- The chart (our own layout, in inches from the top-left corner) ---------
//   colour patches   3 rows of 6, 1.0 x 0.8 each, in cells of 1.25 x 1.0 from (0.25, 0.25)
//   edges            ink and paper squares of 0.5 inch, x 0.25-7.75, y 3.5-5.5
//   vertical lines   y 5.75-6.75, six groups 1 inch wide from x 0.5 every 1.2 inch,
//                    stripes of 1/25, 1/50, 1/100, 1/200, 1/400 and 1/800 inch
//   horizontal lines y 7.0-8.0, the same groups turned
//   grey ramp        y 8.25-9.25, x 0.5-7.5, black to white
constexpr double kWidth = 8.0, kHeight = 10.0;
constexpr double kCellLeft = 0.25, kCellTop = 0.25, kCellWidth = 1.25, kCellHeight = 1.0;
// The insets centre a patch in its cell: (1.25 - 1.0) / 2 = 0.125 and (1.0 - 0.8) / 2 = 0.1.
// Change them together with the cell or patch size.
constexpr double kPatchInsetX = 0.125, kPatchInsetY = 0.1, kPatchWidth = 1.0, kPatchHeight = 0.8;
constexpr double kEdgesLeft = 0.25, kEdgesRight = 7.75, kEdgesTop = 3.5, kEdgesBottom = 5.5, kSquare = 0.5;
constexpr double kLinesLeft = 0.5, kLinesPitch = 1.2, kLinesWidth = 1.0;
constexpr double kVerticalTop = 5.75, kHorizontalTop = 7.0, kLinesHeight = 1.0;
constexpr double kRampLeft = 0.5, kRampRight = 7.5, kRampTop = 8.25, kRampBottom = 9.25;
constexpr int kLineGroups = 6;

struct Colour {
  const char* name;
  uint8_t r, g, b;
};

// Indexed by chart row from the top, then by column from the left. ChartPatches and chartValue
// both use these indices, so reordering entries moves the drawn and the reported patches together.
constexpr Colour kColours[3][6] = {
    {{"red", 200, 40, 40}, {"orange", 230, 130, 40}, {"yellow", 220, 200, 50},
     {"olive", 120, 130, 50}, {"green", 40, 170, 60}, {"teal", 40, 120, 120}},
    {{"cyan", 60, 180, 200}, {"blue", 40, 60, 190}, {"navy", 30, 40, 100},
     {"purple", 110, 60, 150}, {"magenta", 190, 60, 170}, {"skin", 210, 160, 130}},
    {{"grey 230", 230, 230, 230}, {"grey 180", 180, 180, 180}, {"grey 130", 130, 130, 130},
     {"grey 90", 90, 90, 90}, {"grey 50", 50, 50, 50}, {"grey 20", 20, 20, 20}},
};

// Each group halves the stripe of the one before: group 0 gives 1/25 = 0.04 inch, group 5 gives 1
// / (25 * 32) = 0.00125 inch.
double StripeWidth(int group) { return 1.0 / (25.0 * double(1 << group)); }

// Stripes of one group: ink on even stripes.
bool Stripe(double along, double width) { return (int64_t(std::floor(along / width)) & 1) == 0; }

// Rectangles come from the same constants chartValue draws with, so a reported patch matches the
// drawn one. Red, at r = 0 and j = 0, starts at x 0.375, y 0.35.
std::vector<Patch> ChartPatches() {
  std::vector<Patch> out;
  for (int r = 0; r < 3; ++r)
    for (int j = 0; j < 6; ++j) {
      Patch p;
      const Colour& c = kColours[r][j];
      p.name = c.name;
      p.left = kCellLeft + j * kCellWidth + kPatchInsetX;
      p.top = kCellTop + r * kCellHeight + kPatchInsetY;
      p.width = kPatchWidth;
      p.height = kPatchHeight;
      p.rgb[0] = c.r;
      p.rgb[1] = c.g;
      p.rgb[2] = c.b;
      out.push_back(p);
    }
  // The first two squares of the edge field.
  for (int i = 0; i < 2; ++i) {
    Patch p;
    p.name = i == 0 ? "ink square" : "paper square";
    p.left = kEdgesLeft + i * kSquare;
    p.top = kEdgesTop;
    p.width = p.height = kSquare;
    std::fill(p.rgb, p.rgb + 3, i == 0 ? kInk : kPaper);
    out.push_back(p);
  }
  return out;
}

// --- Files -----------------------------------------------------------------

bool Fail(std::string* error, const std::string& text) {
  // A null error pointer is accepted and the text dropped. The constant false lets a reader report
  // and leave in one return statement.
  if (error) *error = text;
  return false;
}

// The casts widen each byte before the shift; a promoted int shifted by 24 could run into its sign
// bit.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t Le32(const uint8_t* p) { return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }
uint16_t Le16(const uint8_t* p) { return uint16_t(p[1] << 8 | p[0]); }

// The resolution a PNG's pHYs chunk gives, 0 when it gives none in metres.
double PngDpi(const std::vector<uint8_t>& f) {
  // Chunks start after the 8-byte signature. Each takes 12 bytes besides its data: length, type
  // and checksum.
  size_t at = 8;
  while (at + 12 <= f.size()) {
    const uint32_t length = Be32(&f[at]);
    // Subtracting from the file size cannot underflow because of the loop condition, and it keeps
    // a huge length from wrapping an addition. It also keeps the nine pHYs bytes in bounds.
    if (length > f.size() - at - 12) break;
    // Byte 16 is the unit, 1 for metres. The horizontal density alone is used: 11811 pixels per
    // metre times 0.0254 gives about 300 dpi.
    if (std::memcmp(&f[at + 4], "pHYs", 4) == 0 && length == 9 && f[at + 16] == 1)
      return Be32(&f[at + 8]) * 0.0254;
    if (std::memcmp(&f[at + 4], "IDAT", 4) == 0) break;
    at += 12 + length;
  }
  return 0;
}

bool ReadPng(const std::vector<uint8_t>& f, uint32_t* w, uint32_t* h, std::vector<uint8_t>* rgb, std::string* error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, f.data(), f.size()))
    return Fail(error, std::string("not a readable PNG: ") + image.message);
  image.format = PNG_FORMAT_RGB;
  // Twelve inches at 2400 dpi in each direction is the most a bed takes.
  if (image.width == 0 || image.height == 0 || image.width > 28800 || image.height > 28800) {
    // This exit comes between the two libpng calls, so the image must be freed here;
    // png_image_finish_read releases it itself.
    png_image_free(&image);
    return Fail(error, "PNG size out of range");
  }
  // With no background colour passed, libpng composites transparent pixels onto what the buffer
  // holds, so the zero fill makes them black.
  rgb->assign(size_t(PNG_IMAGE_SIZE(image)), 0);
  if (!png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr))
    return Fail(error, std::string("PNG data: ") + image.message);
  *w = image.width;
  *h = image.height;
  return true;
}

bool ReadBmp(const std::vector<uint8_t>& f, uint32_t* w, uint32_t* h, double* dpi, std::vector<uint8_t>* rgb,
             std::string* error) {
  if (f.size() < 54) return Fail(error, "BMP too short");
  const uint32_t dataOffset = Le32(&f[10]);
  const uint32_t infoSize = Le32(&f[14]);
  if (infoSize < 40 || 14 + uint64_t(infoSize) > f.size()) return Fail(error, "BMP header cut short");
  const int32_t width = int32_t(Le32(&f[18]));
  const int32_t height = int32_t(Le32(&f[22]));
  const uint16_t bits = Le16(&f[28]);
  const uint32_t compression = Le32(&f[30]);
  const int32_t ppm = int32_t(Le32(&f[38]));
  uint32_t colours = Le32(&f[46]);
  if (width <= 0 || width > 28800 || height == 0 || height < -28800 || height > 28800)
    return Fail(error, "BMP size out of range");
  if (!(compression == 0 || (compression == 3 && bits == 32)) ||
      !(bits == 1 || bits == 8 || bits == 24 || bits == 32))
    return Fail(error, "BMP kind not read (uncompressed 1, 8, 24 or 32 bits only)");
  const uint32_t rows = uint32_t(height < 0 ? -int64_t(height) : height);
  // Stored rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, which round up to 16
  // bytes. The 64-bit arithmetic keeps the size check below from wrapping.
  const uint64_t stride = (uint64_t(width) * bits + 31) / 32 * 4;
  if (uint64_t(dataOffset) + stride * rows > f.size()) return Fail(error, "BMP pixel data cut short");
  std::vector<uint8_t> palette;
  if (bits <= 8) {
    // Zero means a full table, 256 entries for 8 bits. Larger counts are cut to what an index can
    // reach.
    if (colours == 0 || colours > (1u << bits)) colours = 1u << bits;
    const uint64_t at = 14 + uint64_t(infoSize);
    if (at + 4ull * colours > dataOffset) return Fail(error, "BMP palette cut short");
    palette.assign(f.begin() + long(at), f.begin() + long(at + 4ull * colours));
  }
  rgb->assign(size_t(width) * rows * 3, 0);
  for (uint32_t r = 0; r < rows; ++r) {
    // A positive height means the bottom row is stored first, so output row 0 reads the last
    // stored row; a negative height is stored top down.
    const uint8_t* row = &f[dataOffset + stride * (height < 0 ? r : rows - 1 - r)];
    uint8_t* out = &(*rgb)[size_t(r) * width * 3];
    for (int32_t x = 0; x < width; ++x, out += 3) {
      if (bits >= 24) {
        const uint8_t* p = row + size_t(x) * (bits / 8);
        out[0] = p[2];
        out[1] = p[1];
        out[2] = p[0];
      } else {
        // One-bit pixels run from the high bit down: x = 10 is byte 1, shifted right by 5.
        const uint32_t i = bits == 8 ? row[x] : (row[x / 8] >> (7 - x % 8)) & 1;
        // An index past a short palette takes its last entry. Entries are four bytes, in blue,
        // green, red order.
        const uint32_t k = std::min(i, colours - 1) * 4;
        out[0] = palette[k + 2];
        out[1] = palette[k + 1];
        out[2] = palette[k];
      }
    }
  }
  *w = uint32_t(width);
  *h = rows;
  *dpi = ppm > 0 ? ppm * 0.0254 : 0;
  return true;
}

}  // namespace

std::shared_ptr<const Document> Document::chart() {
  // Built once on the first call and shared by later callers.
  static const std::shared_ptr<const Document> chart = [] {
    std::shared_ptr<Document> d(new Document());
    d->isChart_ = true;
    d->width_ = kWidth;
    d->height_ = kHeight;
    d->patches_ = ChartPatches();
    return d;
  }();
  return chart;
}

std::shared_ptr<const Document> Document::load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Fail(error, "cannot open " + path);
    return nullptr;
  }
  const std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::shared_ptr<Document> d(new Document());
  double dpi = 0;
  bool ok;
  static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (f.size() >= 8 && std::memcmp(f.data(), kPngSignature, 8) == 0) {
    ok = ReadPng(f, &d->columns_, &d->rows_, &d->rgb_, error);
    dpi = PngDpi(f);
  } else if (f.size() >= 2 && f[0] == 'B' && f[1] == 'M') {
    ok = ReadBmp(f, &d->columns_, &d->rows_, &dpi, &d->rgb_, error);
  } else {
    ok = Fail(error, path + ": neither PNG nor BMP");
  }
  if (!ok) return nullptr;
  // A missing resolution arrives as 0 and, like an implausible one, becomes 300; 2550 columns then
  // span 8.5 inches.
  d->dpi_ = (dpi >= 10 && dpi <= 10000) ? dpi : 300;
  d->width_ = d->columns_ / d->dpi_;
  d->height_ = d->rows_ / d->dpi_;
  return d;
}

uint8_t Document::value(int c, double x, double y) const {
  c = std::clamp(c, 0, 2);
  // The negated form also sends NaN to kLid. Negative coordinates must be gone before the unsigned
  // casts below.
  if (!(x >= 0 && y >= 0 && x < width_ && y < height_)) return kLid;
  // Must precede the pixel lookup, since chart() fills in no pixels, columns or rows.
  if (isChart_) return chartValue(c, x, y);
  // The minimum guards against a product that rounds up to the column count just inside the right
  // edge.
  const uint32_t col = std::min(columns_ - 1, uint32_t(x * dpi_));
  const uint32_t row = std::min(rows_ - 1, uint32_t(y * dpi_));
  return rgb_[(size_t(row) * columns_ + col) * 3 + size_t(c)];
}

uint8_t Document::chartValue(int c, double x, double y) const {
  if (y < kCellTop + 3 * kCellHeight) {
    const double cx = (x - kCellLeft) / kCellWidth, cy = (y - kCellTop) / kCellHeight;
    // Tested before the casts, which truncate toward zero and would put -0.3 in cell 0.
    if (cx < 0 || cy < 0 || cx >= 6) return kPaper;
    const int j = int(cx), r = int(cy);
    // Offset inside the patch. For x = 2.0, cx is 1.4, so j = 1 and px = 2.0 - 0.25 - 1.25 - 0.125
    // = 0.375, within the orange column.
    const double px = x - kCellLeft - j * kCellWidth - kPatchInsetX;
    const double py = y - kCellTop - r * kCellHeight - kPatchInsetY;
    if (px < 0 || py < 0 || px >= kPatchWidth || py >= kPatchHeight) return kPaper;
    const Colour& k = kColours[r][j];
    return c == 0 ? k.r : c == 1 ? k.g : k.b;
  }
  if (y >= kEdgesTop && y < kEdgesBottom) {
    if (x < kEdgesLeft || x >= kEdgesRight) return kPaper;
    // The parity of column plus row makes a checkerboard: x = 0.8, y = 4.1 gives 1 + 1, even, so
    // ink. The top-left square is ink, as ChartPatches reports.
    const int64_t i = int64_t(std::floor((x - kEdgesLeft) / kSquare)) + int64_t(std::floor((y - kEdgesTop) / kSquare));
    return (i & 1) ? kPaper : kInk;
  }
  const bool vertical = y >= kVerticalTop && y < kVerticalTop + kLinesHeight;
  const bool horizontal = y >= kHorizontalTop && y < kHorizontalTop + kLinesHeight;
  if (vertical || horizontal) {
    const double gx = (x - kLinesLeft) / kLinesPitch;
    if (gx < 0 || gx >= kLineGroups) return kPaper;
    const int g = int(gx);
    // Groups are 1 inch wide on a 1.2 inch pitch, leaving 0.2 inch of paper. For x = 3.005, g = 2
    // and inGroup = 0.105; at 0.01 inch per stripe that is stripe 10, ink.
    const double inGroup = x - kLinesLeft - g * kLinesPitch;
    if (inGroup >= kLinesWidth) return kPaper;
    const double along = vertical ? inGroup : y - kHorizontalTop;
    return Stripe(along, StripeWidth(g)) ? kInk : kPaper;
  }
  // Linear from 0 at x = 0.5, the same in all channels; x = 4.0 gives 127.5, which lround takes to
  // 128.
  if (y >= kRampTop && y < kRampBottom && x >= kRampLeft && x < kRampRight)
    return uint8_t(std::lround(255.0 * (x - kRampLeft) / (kRampRight - kRampLeft)));
  return kPaper;
}

}  // namespace zksim::document

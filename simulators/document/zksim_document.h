// The document lying on the glass of a simulated scanner, for every
// simulated device that images paper: by default a built-in colour chart
// (colour patches, sharp black and white edges, fine lines, a grey ramp), or
// any PNG or BMP file placed at its own resolution. A device asks for the
// colour at a position in inches from the document's top-left corner; past
// its edges lies the white of the scanner lid.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zksim::document {

// A region of one colour that the chart guarantees, in inches.
struct Patch {
  std::string name;
  double left = 0, top = 0, width = 0, height = 0;
  uint8_t rgb[3] = {};
};

// Channel values of the paper and the ink of the chart.
inline constexpr uint8_t kPaper = 240;
inline constexpr uint8_t kInk = 12;
// The lid beyond the document's edges.
inline constexpr uint8_t kLid = 240;

class Document {
 public:
  // The built-in chart, 8 by 10 inches (layout in document.cpp).
  static std::shared_ptr<const Document> chart();
  // A PNG (8 or 16 bits, grey, grey + alpha, RGB, RGBA, palette) or BMP
  // (uncompressed 1, 8, 24 or 32 bits) file, at the resolution it states
  // (PNG pHYs, BMP pixels per metre), 300 dpi when it states none. Null with
  // a message in *error when the file cannot be read.
  static std::shared_ptr<const Document> load(const std::string& path, std::string* error);

  double widthInches() const { return width_; }
  double heightInches() const { return height_; }
  // Value of channel c (0 red, 1 green, 2 blue), 0 black to 255 white, at
  // x, y inches from the top-left corner.
  uint8_t value(int c, double x, double y) const;
  // The chart's patches, edges and lines as regions of one colour (none for
  // a file).
  const std::vector<Patch>& patches() const { return patches_; }

 private:
  Document() = default;
  uint8_t chartValue(int c, double x, double y) const;

  bool isChart_ = false;
  double width_ = 0, height_ = 0;
  // File pixels, RGB, row by row.
  uint32_t columns_ = 0, rows_ = 0;
  double dpi_ = 300;
  std::vector<uint8_t> rgb_;
  std::vector<Patch> patches_;
};

}  // namespace zksim::document

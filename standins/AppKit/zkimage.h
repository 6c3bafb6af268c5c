// Images by reference: open() reads only the header (size, resolution);
// the pixels are decoded on the first isValid() or surface() call. TIFF,
// PNG and JPEG are known. The size in points is the pixel size at the
// file's resolution (points = pixels x 72 / dpi), 72 dpi when the file
// names none (a PNG's pixels per metre within 0.02 of a whole number of
// dots per inch count as that whole number). Sizes no page could use are refused before anything is
// decoded: a side above kMaxImageSide or more than kMaxImagePixels pixels.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "zkappkit.h"

typedef struct _cairo_surface cairo_surface_t;

namespace zk::appkit {

inline constexpr uint32_t kMaxImageSide = 32767;            // cairo's own limit
inline constexpr uint64_t kMaxImagePixels = uint64_t(1) << 27;  // 512 MiB decoded

class ZKAK_API Image {
 public:
  enum class Type { TIFF, PNG, JPEG };
  // nullptr when the file is missing, of no known type, its header does
  // not read, or its size is refused.
  static std::shared_ptr<Image> open(const std::string& path);
  ~Image();

  // True once the pixels decoded.
  bool isValid();
  // The decoded pixels (ARGB32, premultiplied), nullptr when invalid.
  cairo_surface_t* surface();

  Type type() const { return type_; }
  uint32_t pixelsWide() const { return w_; }
  uint32_t pixelsHigh() const { return h_; }
  double dpiX() const { return dpiX_; }
  double dpiY() const { return dpiY_; }
  double width() const { return w_ * 72.0 / dpiX_; }   // points
  double height() const { return h_ * 72.0 / dpiY_; }  // points

 private:
  Image() = default;
  bool decode();
  std::string path_;
  Type type_ = Type::PNG;
  uint32_t w_ = 0, h_ = 0;
  double dpiX_ = 72, dpiY_ = 72;
  bool tried_ = false;
  cairo_surface_t* surface_ = nullptr;
};

}  // namespace zk::appkit

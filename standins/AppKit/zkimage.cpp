/*
 * Opens PNG, JPEG and TIFF files as cairo surfaces in two stages. Image::open() tells the format
 * from the leading bytes and reads only size and resolution, rejecting images outside the limits
 * before any pixel memory is allocated. The pixels are decoded on the first isValid() or surface()
 * call, by reading the file again from its path, and the outcome is kept for the image's lifetime.
 * pngRead() and jpegRead() serve both stages: a null output pointer selects the header pass.
 */
#include "zkimage.h"

#include <cairo.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zk::appkit {
namespace {

struct File {
  FILE* f;
  explicit File(const std::string& p) : f(std::fopen(p.c_str(), "rb")) {}
  ~File() {
    if (f) std::fclose(f);
  }
};

// Both sides are bounded before the 64-bit product is formed. Zero sides are refused as well.
bool sizeAllowed(uint64_t w, uint64_t h) {
  return w > 0 && h > 0 && w <= kMaxImageSide && h <= kMaxImageSide && w * h <= kMaxImagePixels;
}

// NaN fails the first comparison, so it falls back to 72 like zero, negative and huge values.
double sane(double dpi) { return dpi > 0 && dpi < 1e6 ? dpi : 72.0; }

// PNG keeps pixels per metre as an integer, so 144 dpi comes back as
// 143.99: a value that near a whole number of dots per inch is taken as it.
double wholeIfNear(double dpi) {
  // 144 dpi is stored as 5669 pixels per metre, and 5669 * 0.0254 = 143.9926 lies within 0.02 of
  // 144. A value such as 100.5 is returned unchanged.
  double r = std::round(dpi);
  return std::fabs(dpi - r) < 0.02 ? r : dpi;
}

void quietTiff() {
  // The static initializer runs once; the handlers it replaces are global to libtiff, not tied to
  // one file.
  static bool done = [] {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    return true;
  }();
  (void)done;
}

// libpng and libjpeg report errors by longjmp; these frames hold no C++
// objects with destructors between setjmp and the jump.
struct JpegError {
  // Must stay the first member: jpegFail() casts the pointer to this manager back to the whole
  // struct.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
void jpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
void jpegQuiet(j_common_ptr, int) {}

// Adding 127 rounds to nearest: c = 200 with a = 128 gives (25600 + 127) / 255 = 100. Alpha 255
// leaves the colour unchanged and alpha 0 makes it zero.
uint8_t premul(uint8_t c, uint8_t a) { return static_cast<uint8_t>((c * a + 127) / 255); }

// Reads the header (out null: size and resolution into w, h, dx, dy) or
// the pixels of an image whose header said w x h.
bool pngRead(FILE* f, uint32_t& w, uint32_t& h, double& dx, double& dy, unsigned char* out, int stride) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // Constructed before setjmp, so an error jump does not skip its destructor; it stays empty in
  // the header pass.
  std::vector<png_bytep> rows(out ? h : 0);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_user_limits(png, kMaxImageSide, kMaxImageSide);
  png_init_io(png, f);
  png_read_info(png, info);
  if (!out) {
    w = png_get_image_width(png, info);
    h = png_get_image_height(png, info);
    png_uint_32 rx = 0, ry = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER && rx && ry) {
      dx = wholeIfNear(rx * 0.0254);
      dy = wholeIfNear(ry * 0.0254);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
  }
  // The file may have changed since the header pass, and the output buffer was sized from the old
  // dimensions. The jump reuses the error cleanup above.
  if (png_get_image_width(png, info) != w || png_get_image_height(png, info) != h) longjmp(png_jmpbuf(png), 1);
  // These transforms bring every PNG variant to four bytes per pixel in B, G, R, A order:
  // palettes, low bit depths and transparency chunks are expanded, 16-bit samples cut to 8, grey
  // spread to three channels, and opaque alpha added where there is none. They must be set before
  // png_read_update_info().
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  (void)png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Rows are placed by the surface's stride, which may be wider than w * 4.
  for (uint32_t y = 0; y < h; ++y) rows[y] = out + static_cast<size_t>(y) * stride;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  // PNG stores straight alpha while cairo's ARGB32 expects premultiplied colour.
  for (uint32_t y = 0; y < h; ++y) {
    unsigned char* p = out + static_cast<size_t>(y) * stride;
    for (uint32_t x = 0; x < w; ++x, p += 4)
      for (int c = 0; c < 3; ++c) p[c] = premul(p[c], p[3]);
  }
  return true;
}

bool jpegRead(FILE* f, uint32_t& w, uint32_t& h, double& dx, double& dy, unsigned char* out, int stride) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  err.mgr.emit_message = jpegQuiet;
  // Errors in the libjpeg calls below land here through jpegFail(), where the decompressor is
  // released.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  if (!out) {
    w = cinfo.image_width;
    h = cinfo.image_height;
    if (cinfo.X_density && cinfo.Y_density && (cinfo.density_unit == 1 || cinfo.density_unit == 2)) {
      // Density unit 2 means dots per centimetre, so 118 becomes 299.72 dpi; unit 1 is already per
      // inch. Other units leave dx and dy untouched.
      double k = cinfo.density_unit == 2 ? 2.54 : 1.0;
      dx = cinfo.X_density * k;
      dy = cinfo.Y_density * k;
    }
    jpeg_destroy_decompress(&cinfo);
    return true;
  }
  if (cinfo.image_width != w || cinfo.image_height != h) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // A libjpeg-turbo extension that writes opaque four-byte pixels straight into the surface
  // layout; no premultiplying is needed.
  cinfo.out_color_space = JCS_EXT_BGRA;
  jpeg_start_decompress(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out + static_cast<size_t>(cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

std::shared_ptr<Image> Image::open(const std::string& path) {
  File file(path);
  if (!file.f) return nullptr;
  unsigned char magic[8] = {};
  size_t n = std::fread(magic, 1, sizeof magic, file.f);
  // The signature bytes were consumed by the read, and the decoders expect to start at the
  // beginning of the file.
  std::rewind(file.f);
  std::shared_ptr<Image> img(new Image);
  img->path_ = path;
  bool ok = false;
  if (n >= 8 && png_sig_cmp(magic, 0, 8) == 0) {
    img->type_ = Type::PNG;
    ok = pngRead(file.f, img->w_, img->h_, img->dpiX_, img->dpiY_, nullptr, 0);
  } else if (n >= 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF) {
    img->type_ = Type::JPEG;
    ok = jpegRead(file.f, img->w_, img->h_, img->dpiX_, img->dpiY_, nullptr, 0);
  } else if (n >= 4 && ((magic[0] == 'I' && magic[1] == 'I' && magic[2] == 42 && magic[3] == 0) ||
                        (magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 && magic[3] == 42))) {
    img->type_ = Type::TIFF;
    quietTiff();
    if (TIFF* t = TIFFOpen(path.c_str(), "r")) {
      uint32_t w = 0, h = 0;
      float rx = 0, ry = 0;
      uint16_t unit = RESUNIT_INCH;
      // Both dimensions are required; resolution is optional and only used when both axes are
      // positive and the unit is a real length.
      ok = TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) && TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
      img->w_ = w;
      img->h_ = h;
      TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
      if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &rx) && TIFFGetField(t, TIFFTAG_YRESOLUTION, &ry) && rx > 0 &&
          ry > 0 && unit != RESUNIT_NONE) {
        double k = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
        img->dpiX_ = rx * k;
        img->dpiY_ = ry * k;
      }
      TIFFClose(t);
    }
  }
  img->dpiX_ = sane(img->dpiX_);
  img->dpiY_ = sane(img->dpiY_);
  // An unknown signature leaves ok false and ends here too. This check also bounds the sizes that
  // decode() later casts to int and multiplies.
  if (!ok || !sizeAllowed(img->w_, img->h_)) return nullptr;
  return img;
}

Image::~Image() {
  if (surface_) cairo_surface_destroy(surface_);
}

bool Image::isValid() { return decode(); }

// The image keeps ownership of the surface and destroys it in its destructor, so the pointer must
// not outlive the image unless the caller takes its own cairo reference.
cairo_surface_t* Image::surface() { return decode() ? surface_ : nullptr; }

bool Image::decode() {
  // A failed decode is remembered as well: the file is not tried again, even if it has since been
  // repaired.
  if (tried_) return surface_ != nullptr;
  tried_ = true;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w_), static_cast<int>(h_));
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return false;
  }
  // Cairo requires a flush before its pixels are touched directly and a mark_dirty afterwards.
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  bool ok = false;
  if (type_ == Type::TIFF) {
    if (TIFF* t = TIFFOpen(path_.c_str(), "r")) {
      std::vector<uint32_t> raster(static_cast<size_t>(w_) * h_);
      // Top-left orientation makes the raster's first row the top one, matching cairo's row order.
      if (TIFFReadRGBAImageOriented(t, w_, h_, raster.data(), ORIENTATION_TOPLEFT, 0)) {
        for (uint32_t y = 0; y < h_; ++y) {
          auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
          for (uint32_t x = 0; x < w_; ++x) {
            uint32_t p = raster[static_cast<size_t>(y) * w_ + x];  // already premultiplied
            // libtiff packs red in the lowest byte, cairo's ARGB32 word has blue there, so the
            // channels are repacked.
            row[x] = (TIFFGetA(p) << 24) | (TIFFGetR(p) << 16) | (TIFFGetG(p) << 8) | TIFFGetB(p);
          }
        }
        ok = true;
      }
      TIFFClose(t);
    }
  } else {
    File file(path_);
    if (file.f) {
      // Copies, because the readers take references; they carry the expected dimensions in, and
      // the resolution values are not needed here.
      uint32_t w = w_, h = h_;
      double dx = 0, dy = 0;
      ok = type_ == Type::PNG ? pngRead(file.f, w, h, dx, dy, data, stride)
                              : jpegRead(file.f, w, h, dx, dy, data, stride);
    }
  }
  cairo_surface_mark_dirty(s);
  if (!ok) {
    cairo_surface_destroy(s);
    return false;
  }
  // Stored only after full success, so a non-null surface_ means the pixels are complete.
  surface_ = s;
  return true;
}

}  // namespace zk::appkit

// Image files written at run time: solid colours, with or without a
// resolution, and headers that claim sizes no page could use.
#pragma once
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace zktest {

// One byte for each channel, in the order in which the writers below lay out their pixels.
struct Rgb {
  uint8_t r, g, b;
};

// dpi 0 writes no resolution.
inline bool writePng(const std::string& path, uint32_t w, uint32_t h, Rgb c, double dpi = 0) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point, where setjmp then returns non-zero. The
  // file and the structs are released here because the normal end of the function is not reached.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (dpi > 0) {
    // PNG stores pixels per metre, so dpi is divided by 0.0254 and rounded: 300 dpi gives
    // 11811.02, stored as 11811.
    auto ppm = static_cast<png_uint_32>(dpi / 0.0254 + 0.5);
    png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  }
  // Writes the header chunks, so the size and resolution have to be set before this call.
  png_write_info(png, info);
  // The colour is solid, so one row of three bytes per pixel is built and written h times.
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  for (uint32_t x = 0; x < w; ++x) row[x * 3] = c.r, row[x * 3 + 1] = c.g, row[x * 3 + 2] = c.b;
  for (uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  return true;
}

inline bool writeTiff(const std::string& path, uint32_t w, uint32_t h, Rgb c, double dpi = 0) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // The whole image is a single strip.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  if (dpi > 0) {
    TIFFSetField(t, TIFFTAG_XRESOLUTION, static_cast<float>(dpi));
    TIFFSetField(t, TIFFTAG_YRESOLUTION, static_cast<float>(dpi));
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  for (uint32_t x = 0; x < w; ++x) row[x * 3] = c.r, row[x * 3 + 1] = c.g, row[x * 3 + 2] = c.b;
  bool ok = true;
  // TIFFWriteScanline returns -1 on failure. The loop then stops, but the file is still closed
  // before false is returned.
  for (uint32_t y = 0; y < h && ok; ++y) ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
  TIFFClose(t);
  return ok;
}

inline bool writeJpeg(const std::string& path, uint32_t w, uint32_t h, Rgb c, int dpi = 0) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on the input colour space, which must be set first, and they reset the
  // density, which must therefore be set afterwards.
  jpeg_set_defaults(&cinfo);
  // Unit 1 means dots per inch. Unit 0 with densities of 1 and 1 states only that the pixels are
  // square.
  cinfo.density_unit = dpi > 0 ? 1 : 0;
  cinfo.X_density = cinfo.Y_density = static_cast<UINT16>(dpi > 0 ? dpi : 1);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  for (uint32_t x = 0; x < w; ++x) row[x * 3] = c.r, row[x * 3 + 1] = c.g, row[x * 3 + 2] = c.b;
  JSAMPROW r = row.data();
  for (uint32_t y = 0; y < h; ++y) jpeg_write_scanlines(&cinfo, &r, 1);
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
  return true;
}

// A PNG signature and header chunk alone, claiming w x h.
inline void writePngHeaderOnly(const std::string& path, uint32_t w, uint32_t h) {
  // PNG integers are stored with the high byte first.
  auto be = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // The last five bytes are bit depth 8, colour type 2 for RGB, then compression, filter and
  // interlace, all 0. Their count is passed explicitly because the string would otherwise end at
  // the first zero byte.
  std::string ihdr = "IHDR" + be(w) + be(h) + std::string("\x08\x02\x00\x00\x00", 5);
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(ihdr.data()), ihdr.size()));
  // The length 13 is 4 + 4 + 5 data bytes and leaves out the chunk type, while the checksum covers
  // the type and the data. The file is 8 + 4 + 17 + 4 = 33 bytes long, whatever size it claims.
  std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << be(13) << ihdr << be(crc);
}

}  // namespace zktest

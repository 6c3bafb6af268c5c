// zkmksample: writes a sample picture (a test chart) as BMP or TIFF for the
// file-backed device module to scan.
//
//   zkmksample [-o FILE] [--width PX] [--height PX] [--dpi N] [--bits 1|8|16|24|48]
//              [--format bmp|tiff] [--compression none|lzw|packbits] [--pages N]
//              [--top-down]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ImageFiles.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: zkmksample [-o FILE] [--width PX] [--height PX] [--dpi N] [--bits 1|8|16|24|48]\n"
               "                  [--format bmp|tiff] [--compression none|lzw|packbits] [--pages N] [--top-down]\n");
}

// Converts the RGB chart to the requested depth.
zkimg::Bytes Convert(const zkimg::Bytes& rgb, uint32_t w, uint32_t h, int bits, uint32_t page) {
  zkimg::Bytes out;
  const size_t n = size_t(w) * h;
  // Integer weighted grey of pixel i. The weights add up to 1000, so white stays 255, while pure
  // red gives 76245 / 1000 = 76.
  auto lum = [&](size_t i) {
    return (rgb[3 * i] * 299u + rgb[3 * i + 1] * 587u + rgb[3 * i + 2] * 114u) / 1000u;
  };
  switch (bits) {
    case 1: {
      // Rows are padded to whole bytes: 850 pixels take 857 / 8 = 107 bytes. The buffer starts
      // zeroed because the loop only sets bits.
      const uint32_t rb = (w + 7) / 8;
      out.assign(size_t(rb) * h, 0);
      // The leftmost pixel is the highest bit: x = 10 lands in byte 1 with mask 0x20. Grey 128 and
      // above sets the bit, so a set bit means light.
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          if (lum(size_t(y) * w + x) >= 128) out[size_t(y) * rb + x / 8] |= uint8_t(0x80 >> (x % 8));
      break;
    }
    case 8:
      out.resize(n);
      for (size_t i = 0; i < n; ++i) out[i] = uint8_t(lum(i));
      break;
    case 16:
      out.resize(2 * n);
      for (size_t i = 0; i < n; ++i) {
        // Multiplying by 257 repeats the byte in both halves, so 255 becomes 65535 and 128 becomes
        // 0x8080. The low byte is stored first, as the row format expects.
        const uint32_t v = lum(i) * 257u;
        out[2 * i] = uint8_t(v);
        out[2 * i + 1] = uint8_t(v >> 8);
      }
      break;
    case 48:
      out.resize(6 * n);
      for (size_t i = 0; i < 3 * n; ++i) {
        const uint32_t v = rgb[i] * 257u;
        out[2 * i] = uint8_t(v);
        out[2 * i + 1] = uint8_t(v >> 8);
      }
      break;
    default:
      // The 24-bit chart is already in the output layout. Page 1 then swaps red with green and
      // page 2 red with blue; page 0 stays as drawn.
      out = rgb;
      // Pages of a feeder file differ visibly.
      if (page)
        for (size_t i = 0; i < n; ++i) std::swap(out[3 * i], out[3 * i + (page % 3)]);
      break;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out = "sample.bmp", format = "bmp", compression = "none";
  uint32_t width = 850, height = 1100, dpi = 100, pages = 1;
  int bits = 24;
  bool topDown = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the operand, so the loop does not read it as an option. A missing operand
    // ends the program with status 2.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-o" || a == "--output") out = value();
    else if (a == "--width") width = uint32_t(std::strtoul(value(), nullptr, 10));
    else if (a == "--height") height = uint32_t(std::strtoul(value(), nullptr, 10));
    else if (a == "--dpi") dpi = uint32_t(std::strtoul(value(), nullptr, 10));
    else if (a == "--bits") bits = std::atoi(value());
    else if (a == "--format") format = value();
    else if (a == "--compression") compression = value();
    else if (a == "--pages") pages = uint32_t(std::strtoul(value(), nullptr, 10));
    else if (a == "--top-down") topDown = true;
    else {
      Usage();
      return 2;
    }
  }
  // Text that is not a number parses as 0 and is refused here too. A width of at least 1 also
  // keeps the strip division below from dividing by zero.
  if (width == 0 || height == 0 || width > 20000 || height > 30000 || dpi == 0 || dpi > 9600 || pages == 0 ||
      pages > 100 || (bits != 1 && bits != 8 && bits != 16 && bits != 24 && bits != 48)) {
    std::fprintf(stderr, "zkmksample: size, resolution, depth or page count out of range\n");
    return 2;
  }
  // Drawn once; Convert returns a fresh buffer for each page and leaves the chart unchanged.
  const zkimg::Bytes chart = zkimg::MakeChart(width, height);
  bool ok = false;
  if (format == "bmp") {
    zkimg::BmpSpec layout;
    layout.width = int32_t(width);
    layout.height = int32_t(height);
    layout.bits = uint16_t(bits);
    layout.topDown = topDown;
    // Dots per inch to pixels per metre, rounded: 100 dpi gives 3937 and 300 dpi gives 11811, the
    // BmpSpec default.
    layout.ppmX = layout.ppmY = int32_t(dpi * 10000.0 / 254.0 + 0.5);
    // A BMP holds one picture, so pages and compression have no effect on this branch.
    ok = zkimg::WriteFile(out, zkimg::BuildBmp(layout, Convert(chart, width, height, bits, 0)));
  } else if (format == "tiff") {
    std::vector<zkimg::TiffPage> list;
    for (uint32_t p = 0; p < pages; ++p) {
      zkimg::TiffPage page;
      page.width = width;
      page.length = height;
      const bool colour = bits == 24 || bits == 48;
      page.samplesPerPixel = colour ? 3 : 1;
      page.bitsPerSample.assign(page.samplesPerPixel, uint16_t(colour ? bits / 3 : bits));
      // 2 is RGB and 1 is BlackIsZero, which matches Convert, where larger samples and set bits
      // are lighter.
      page.photometric = colour ? 2 : 1;
      page.xresNum = page.yresNum = dpi;
      page.shortTags = false;
      const uint32_t rb = uint32_t((uint64_t(width) * bits + 7) / 8);
      // Aims at strips of up to 64 KiB: 850 pixels at 24 bits make 2550-byte rows, hence 25 rows.
      // A 120000-byte row would give 0, which TiffPage reads as one single strip, so the minimum
      // is 1.
      page.rowsPerStrip = std::max<uint32_t>(1, (64u << 10) / rb);
      page.data = Convert(chart, width, height, bits, p);
      if (compression == "lzw") {
        page.compression = zkimg::TiffCompression::LZW;
        // Differencing is chosen only for 8-bit samples; the other depths keep predictor 1.
        if (bits == 8 || bits == 24) page.predictor = 2;
      } else if (compression == "packbits") {
        page.compression = zkimg::TiffCompression::PackBits;
      } else if (compression != "none") {
        // Returns before WriteFile, so a wrong name leaves the output path untouched.
        std::fprintf(stderr, "zkmksample: unknown compression %s\n", compression.c_str());
        return 2;
      }
      list.push_back(std::move(page));
    }
    // Little-endian, because Convert stores 16-bit samples low byte first and TiffPage data must
    // already be in the file's order.
    ok = zkimg::WriteFile(out, zkimg::BuildTiff(list, false));
  } else {
    Usage();
    return 2;
  }
  if (!ok) {
    std::fprintf(stderr, "zkmksample: cannot write %s\n", out.c_str());
    // Status 1 marks a failed write, while 2 marks bad arguments.
    return 1;
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

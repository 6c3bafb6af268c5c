// Writes the seed inputs of picturefeed's fuzz targets, so that no binary
// file needs to live in the repository:
//   fuzz_seeds_picturefeed <folder>...
// Each folder is named for its target (picturefeed_tiff, picturefeed_bmp,
// picturefeed_spf) and receives that target's small, valid samples: the
// kinds of file the readers accept, for the fuzzer to mutate from.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ImageFiles.h"

namespace {

using zkimg::Bytes;

// Rows of a recognisable pattern.
Bytes Pattern(size_t bytes, uint32_t seed) {
  Bytes b(bytes);
  uint32_t s = seed * 2654435761u + 12345u;
  for (auto& v : b) {
    s = s * 1103515245u + 12345u;
    v = uint8_t(s >> 16);
  }
  return b;
}

zkimg::TiffPage Page(uint32_t w, uint32_t h, std::vector<uint16_t> bits, zkimg::TiffCompression c, uint32_t rps,
                     uint32_t seed) {
  zkimg::TiffPage p;
  p.width = w;
  p.length = h;
  p.bitsPerSample = bits;
  p.samplesPerPixel = uint16_t(bits.size());
  p.photometric = bits.size() == 3 ? 2 : 1;
  p.compression = c;
  p.rowsPerStrip = rps;
  uint32_t sum = 0;
  for (uint16_t b : bits) sum += b;
  p.data = Pattern(size_t((sum * w + 7) / 8) * h, seed);
  return p;
}

struct Seed {
  std::string name;
  Bytes data;
};

std::vector<Seed> TiffSeeds() {
  using zkimg::TiffCompression;
  std::vector<Seed> out;
  out.push_back({"none_grey_mm.tif", zkimg::BuildTiff({Page(9, 6, {8}, TiffCompression::None, 4, 1)}, true)});

  // Bilevel rows of short and long runs, two strips, black as 1.
  zkimg::TiffPage fax = Page(40, 4, {1}, TiffCompression::CCITT, 2, 2);
  fax.photometric = 0;
  const uint8_t runs[4][5] = {{0xF0, 0x0F, 0x00, 0xFF, 0x81},
                              {0x00, 0x00, 0x00, 0x00, 0x00},
                              {0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                              {0xAA, 0x55, 0x3C, 0xC3, 0x01}};
  std::memcpy(fax.data.data(), runs, sizeof runs);
  out.push_back({"ccitt.tif", zkimg::BuildTiff({fax}, false)});

  // Smooth colour, so that the differences repeat and the code table's
  // strings, including the one not yet in the table, are used.
  zkimg::TiffPage lzw = Page(9, 6, {8, 8, 8}, TiffCompression::LZW, 4, 3);
  lzw.predictor = 2;
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 9; ++x) {
      uint8_t* px = lzw.data.data() + (size_t(y) * 9 + x) * 3;
      px[0] = uint8_t(10 * x);
      px[1] = uint8_t(40 + 3 * y);
      px[2] = uint8_t(x < 5 ? 200 : 90);
    }
  out.push_back({"lzw_rgb_pred.tif", zkimg::BuildTiff({lzw}, false)});

  // Repeats and literals in each row; a second, uncompressed 16-bit page.
  zkimg::TiffPage packed = Page(9, 6, {8}, TiffCompression::PackBits, 4, 4);
  for (uint32_t y = 0; y < 6; ++y) std::memset(packed.data.data() + size_t(y) * 9, int(20 * y), 3 + y % 3);
  out.push_back({"packbits_two_dirs.tif",
                 zkimg::BuildTiff({packed, Page(9, 6, {16}, TiffCompression::None, 4, 5)}, false)});
  return out;
}

std::vector<Seed> BmpSeeds() {
  std::vector<Seed> out;
  const struct {
    const char* name;
    uint16_t bits;
    bool topDown;
  } kinds[] = {{"b1.bmp", 1, false}, {"b8.bmp", 8, true}, {"b24.bmp", 24, false}, {"b48.bmp", 48, false}};
  uint32_t seed = 10;
  for (const auto& k : kinds) {
    zkimg::BmpSpec s;
    s.width = 5;
    s.height = 3;
    s.bits = k.bits;
    s.topDown = k.topDown;
    const size_t packed = (size_t(k.bits) * 5 + 7) / 8;
    out.push_back({k.name, zkimg::BuildBmp(s, Pattern(packed * 3, seed++))});
  }
  return out;
}

std::vector<Seed> SpfSeeds() {
  std::vector<Seed> out;
  // Two leaves under one root: each bit of the code picks a byte.
  out.push_back({"two_leaves.spf", zkimg::BuildSpf(256, 2, 8, {{'A', -1, -1}, {'B', -1, -1}, {256, 'A', 'B'}}, {0x55})});
  const std::string text =
      "a scanner feeds pictures from files; this text gives the coder a tree of some depth, "
      "with frequent and rare letters alike, and enough bytes to fill several code words.";
  out.push_back({"text.spf", zkimg::EncodeSpf(Bytes(text.begin(), text.end()))});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder named picturefeed_tiff, _bmp or _spf>...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path dir(argv[i]);
    if (dir.filename().empty()) dir = dir.parent_path();  // a trailing slash
    const std::string kind = dir.filename().string();
    std::vector<Seed> seeds;
    if (kind == "picturefeed_tiff") {
      seeds = TiffSeeds();
    } else if (kind == "picturefeed_bmp") {
      seeds = BmpSeeds();
    } else if (kind == "picturefeed_spf") {
      seeds = SpfSeeds();
    } else {
      std::fprintf(stderr, "%s: no seeds for a folder named '%s'\n", argv[0], kind.c_str());
      return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (const Seed& s : seeds) {
      const std::string path = (dir / s.name).string();
      if (!zkimg::WriteFile(path, s.data)) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], path.c_str());
        return 1;
      }
    }
  }
  return 0;
}

// mkicons: writes the framework's button and action icons at build time, so
// that no image file lives in the source tree.
//   mkicons <folder> <name>...   writes <folder>/<name>.png for each name
// Each icon is a 32 x 32 RGBA PNG: a square in a colour taken from the name
// on a clear ground, with a darker frame. The image data is stored, not
// compressed (zlib "stored" blocks), so the tool needs no library.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr unsigned kSize = 32;

uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint32_t adler32(const std::vector<uint8_t>& d) {
  uint32_t a = 1, b = 0;
  for (uint8_t c : d) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  put32(out, uint32_t(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, crc32(out.data() + start, out.size() - start));
}

// The filtered scan lines (filter 0 before each row) of the icon.
std::vector<uint8_t> pixels(const std::string& name) {
  const uint32_t h = crc32(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  const uint8_t r = uint8_t(64 + (h & 0x7F)), g = uint8_t(64 + ((h >> 8) & 0x7F)), b = uint8_t(64 + ((h >> 16) & 0x7F));
  std::vector<uint8_t> rows;
  for (unsigned y = 0; y < kSize; ++y) {
    rows.push_back(0);
    for (unsigned x = 0; x < kSize; ++x) {
      const bool inside = x >= 2 && x < kSize - 2 && y >= 2 && y < kSize - 2;
      const bool frame = inside && (x < 4 || x >= kSize - 4 || y < 4 || y >= kSize - 4);
      const uint8_t shade = frame ? 2 : 1;
      rows.insert(rows.end(), {uint8_t(r / shade), uint8_t(g / shade), uint8_t(b / shade), uint8_t(inside ? 255 : 0)});
    }
  }
  return rows;
}

std::vector<uint8_t> png(const std::string& name) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  put32(ihdr, kSize);
  put32(ihdr, kSize);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  chunk(out, "IHDR", ihdr);
  const std::vector<uint8_t> raw = pixels(name);
  std::vector<uint8_t> z = {0x78, 0x01};
  for (size_t at = 0; at < raw.size();) {
    const size_t n = std::min<size_t>(raw.size() - at, 65535);
    const bool last = at + n == raw.size();
    z.insert(z.end(), {uint8_t(last ? 1 : 0), uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
    z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
    at += n;
  }
  put32(z, adler32(raw));
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mkicons <folder> <name>...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string path = std::string(argv[1]) + "/" + argv[i] + ".png";
    const std::vector<uint8_t> bytes = png(argv[i]);
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
      std::fprintf(stderr, "mkicons: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

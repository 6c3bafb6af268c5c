/*
 * Builds BMP, TIFF and SPF files in memory from plain rows, and writes finished pictures to disk
 * as PNG, PNM or TIFF. The builders are pure functions: BuildTiff cuts the rows into strips,
 * passes each through one of the encoders here and then lays out the directories, while EncodeSpf
 * makes a Huffman tree and hands it to BuildSpf. On the output side PictureWriter::Create checks
 * the layout, takes over the file descriptor and returns a writer that has already written or set
 * up its header. The caller then passes rows from top to bottom and calls Finish, which succeeds
 * only when exactly the promised number of rows has arrived.
 */
#include "ImageFiles.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <queue>
#include <unistd.h>

namespace zkimg {

// The file is closed even after a short write, and a failing close counts as a failure because
// buffered data may reach the disk only then.
bool WriteFile(const std::string& path, const Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

// Old contents of data are dropped only once the file is open, so a failed open leaves them as
// they were.
bool ReadFile(const std::string& path, Bytes* data) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  data->clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data->insert(data->end(), buf, buf + n);
  std::fclose(f);
  return true;
}

namespace {

// BMP fields are little-endian whatever the host, so the bytes are stored one by one. The caller
// has already made the buffer large enough.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// An explicit colour count wins. Otherwise up to 8 bits give a full palette, for example 16
// entries for 4 bits, and deeper pictures have none.
uint32_t PaletteEntries(const BmpSpec& s) {
  if (s.coloursUsed) return s.coloursUsed;
  return s.bits <= 8 ? 1u << s.bits : 0u;
}

}  // namespace

// Returns all bytes before the pixels: the 14-byte file header, the 40-byte info header and the
// palette. The full file size goes out through fileSize as 64 bits, because the header field keeps
// only its low 32 bits.
Bytes BuildBmpHeaders(const BmpSpec& s, uint64_t* fileSize) {
  const uint32_t pal = PaletteEntries(s);
  // Rows are padded to four bytes. A 24-bit row of 5 pixels has 120 bits: (120 + 31) / 32 = 4
  // words, so 16 bytes for 15 bytes of pixels.
  const uint64_t bpl = (uint64_t(s.bits) * uint32_t(s.width) + 31) / 32 * 4;
  const uint64_t h = uint64_t(s.height < 0 ? -int64_t(s.height) : s.height);
  const uint32_t off = 54 + pal * 4;
  const uint64_t size = off + bpl * h;
  Bytes b(off, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, uint32_t(size));
  Put32(b, 10, off);
  Put32(b, 14, 40);
  Put32(b, 18, uint32_t(s.width));
  // A negative height in the header marks rows stored from the top down; a positive one means the
  // bottom row comes first.
  Put32(b, 22, uint32_t(s.topDown ? -s.height : s.height));
  Put16(b, 26, 1);
  Put16(b, 28, s.bits);
  Put32(b, 34, uint32_t(bpl * h));
  Put32(b, 38, uint32_t(s.ppmX));
  Put32(b, 42, uint32_t(s.ppmY));
  Put32(b, 46, s.coloursUsed);
  for (uint32_t i = 0; i < pal; ++i) {
    // The palette is a grey ramp from 0 to 255. With 16 entries the step is 255 / 15 = 17, so
    // entry 1 is 17 and entry 15 is 255. A single entry is black, which also avoids dividing by
    // zero.
    const uint8_t g = pal > 1 ? uint8_t(i * 255 / (pal - 1)) : 0;
    b[54 + 4 * i] = b[55 + 4 * i] = b[56 + 4 * i] = g;
  }
  if (fileSize) *fileSize = size;
  return b;
}

// Takes rows from the top down in RGB order, each packed to whole bytes without BMP padding. Rows
// missing from the input stay zero in the file, as do the padding bytes.
Bytes BuildBmp(const BmpSpec& s, const Bytes& rows) {
  uint64_t size = 0;
  Bytes b = BuildBmpHeaders(s, &size);
  const size_t off = b.size();
  b.resize(size_t(size), 0);
  const size_t bpl = (size_t(s.bits) * size_t(s.width) + 31) / 32 * 4;
  const size_t packed = (size_t(s.bits) * size_t(s.width) + 7) / 8;
  const size_t h = size_t(s.height);
  for (size_t y = 0; y < h && (y + 1) * packed <= rows.size(); ++y) {
    // For a bottom-up file of 10 rows, input row 0 lands in file row 9.
    const size_t fileRow = s.topDown ? y : h - 1 - y;
    uint8_t* dst = b.data() + off + fileRow * bpl;
    std::memcpy(dst, rows.data() + y * packed, packed);
    if (s.bits == 24) {
      // BMP stores blue first, so the outer bytes of each pixel change places.
      for (size_t i = 0; i + 2 < packed; i += 3) std::swap(dst[i], dst[i + 2]);
    } else if (s.bits == 48) {
      for (size_t i = 0; i + 5 < packed; i += 6) {
        // With 16-bit samples the first and third byte pairs are exchanged, while the byte order
        // inside each sample stays the same.
        std::swap(dst[i], dst[i + 4]);
        std::swap(dst[i + 1], dst[i + 5]);
      }
    }
  }
  return b;
}

// Writes the headers only and then extends the file to its full size. The added part reads as
// zeros and, where the file system supports holes, takes no disk space, so huge pictures can be
// made cheaply.
bool WriteSparseBmp(const std::string& path, const BmpSpec& layout) {
  uint64_t size = 0;
  const Bytes head = BuildBmpHeaders(layout, &size);
  if (!WriteFile(path, head)) return false;
  return ::truncate(path.c_str(), off_t(size)) == 0;
}

// ---------------------------------------------------------------------------
// TIFF

Bytes EncodePackBits(const uint8_t* data, uint32_t rowBytes, uint32_t rowCount) {
  // Each row is packed on its own, since TIFF does not let a packet cross a row boundary. The
  // bytes A A A B C become 0xFE A for the run and 0x01 B C for the literals.
  Bytes out;
  for (uint32_t r = 0; r < rowCount; ++r) {
    const uint8_t* p = data + size_t(r) * rowBytes;
    uint32_t i = 0;
    while (i < rowBytes) {
      uint32_t run = 1;
      while (i + run < rowBytes && run < 128 && p[i + run] == p[i]) ++run;
      // A run of two saves nothing over literals, so packing starts at three. The count is stored
      // as 1 - run: five equal bytes give -4, which is 0xFC, and the limit of 128 gives -127.
      if (run >= 3) {
        out.push_back(uint8_t(int8_t(1 - int(run))));
        out.push_back(p[i]);
        i += run;
        continue;
      }
      uint32_t lit = 0;
      while (i + lit < rowBytes && lit < 128) {
        // The literal stops where three equal bytes begin, so that the next round can pack them.
        // This cannot happen at the first byte, because run would then have been at least 3, so
        // lit is at least 1 and the loop moves on.
        if (i + lit + 2 < rowBytes && p[i + lit] == p[i + lit + 1] && p[i + lit] == p[i + lit + 2]) break;
        ++lit;
      }
      out.push_back(uint8_t(lit - 1));
      out.insert(out.end(), p + i, p + i + lit);
      i += lit;
    }
  }
  return out;
}

// Produces TIFF's form of LZW with the high bit first, where 256 clears the table, 257 ends the
// data and new strings are numbered from 258. Three bytes of 65 give 256, 65, 258, 257: four codes
// of 9 bits, or 36 bits, padded to 5 bytes.
Bytes EncodeLZW(const uint8_t* data, size_t size) {
  Bytes out;
  uint32_t acc = 0;
  int held = 0;
  auto put = [&](uint32_t code, int width) {
    // At most 7 bits are left over between calls, so with a 12-bit code the accumulator never
    // holds more than 19. The mask below drops the bits already written.
    acc = (acc << width) | code;
    held += width;
    while (held >= 8) {
      held -= 8;
      out.push_back(uint8_t(acc >> held));
    }
    acc &= (1u << held) - 1u;
  };
  // The width grows one code early, as TIFF readers expect. Callers pass free - 1, so codes take 9
  // bits while free is at most 511 and 10 bits from 512 on.
  auto widthFor = [](uint32_t n) { return n <= 510 ? 9 : n <= 1022 ? 10 : n <= 2046 ? 11 : 12; };
  std::map<uint32_t, uint32_t> dict;  // (prefix << 8 | byte) -> code
  uint32_t free = 258;
  put(256, 9);
  if (size == 0) {
    put(257, 9);
  } else {
    uint32_t w = data[0];
    for (size_t i = 1; i < size; ++i) {
      const uint32_t key = (w << 8) | data[i];
      auto it = dict.find(key);
      // While the string is known it is only lengthened. Its code goes out when the next byte
      // makes a string that is not in the table yet.
      if (it != dict.end()) {
        w = it->second;
        continue;
      }
      put(w, widthFor(free - 1));
      dict[key] = free++;
      w = data[i];
      // The table is cleared before the numbers outgrow 12 bits. The clear code itself still has
      // the old width, and the code after it is back to 9 bits.
      if (free == 4094) {
        put(256, widthFor(free - 1));
        dict.clear();
        free = 258;
      }
    }
    put(w, widthFor(free - 1));
    // The reader adds a table entry for the last data code too, so the count moves on before the
    // width of the end code is chosen.
    ++free;
    put(257, widthFor(free - 1));
  }
  if (held) out.push_back(uint8_t(acc << (8 - held)));
  return out;
}

namespace {

// One-dimensional fax codes {length, code}: the terminating codes of runs
// 0 ... 63, then the make-up codes of 64 ... 1728 in steps of 64.
struct FaxBits {
  uint8_t length;
  uint16_t code;
};
constexpr FaxBits kFaxWhite[91] = {
    {8, 0x35}, {6, 0x07}, {4, 0x07}, {4, 0x08}, {4, 0x0B}, {4, 0x0C}, {4, 0x0E}, {4, 0x0F}, {5, 0x13},
    {5, 0x14}, {5, 0x07}, {5, 0x08}, {6, 0x08}, {6, 0x03}, {6, 0x34}, {6, 0x35}, {6, 0x2A}, {6, 0x2B},
    {7, 0x27}, {7, 0x0C}, {7, 0x08}, {7, 0x17}, {7, 0x03}, {7, 0x04}, {7, 0x28}, {7, 0x2B}, {7, 0x13},
    {7, 0x24}, {7, 0x18}, {8, 0x02}, {8, 0x03}, {8, 0x1A}, {8, 0x1B}, {8, 0x12}, {8, 0x13}, {8, 0x14},
    {8, 0x15}, {8, 0x16}, {8, 0x17}, {8, 0x28}, {8, 0x29}, {8, 0x2A}, {8, 0x2B}, {8, 0x2C}, {8, 0x2D},
    {8, 0x04}, {8, 0x05}, {8, 0x0A}, {8, 0x0B}, {8, 0x52}, {8, 0x53}, {8, 0x54}, {8, 0x55}, {8, 0x24},
    {8, 0x25}, {8, 0x58}, {8, 0x59}, {8, 0x5A}, {8, 0x5B}, {8, 0x4A}, {8, 0x4B}, {8, 0x32}, {8, 0x33},
    {8, 0x34}, {5, 0x1B}, {5, 0x12}, {6, 0x17}, {7, 0x37}, {8, 0x36}, {8, 0x37}, {8, 0x64}, {8, 0x65},
    {8, 0x68}, {8, 0x67}, {9, 0xCC}, {9, 0xCD}, {9, 0xD2}, {9, 0xD3}, {9, 0xD4}, {9, 0xD5}, {9, 0xD6},
    {9, 0xD7}, {9, 0xD8}, {9, 0xD9}, {9, 0xDA}, {9, 0xDB}, {9, 0x98}, {9, 0x99}, {9, 0x9A}, {6, 0x18},
    {9, 0x9B},
};
constexpr FaxBits kFaxBlack[91] = {
    {10, 0x37}, {3, 0x02}, {2, 0x03}, {2, 0x02}, {3, 0x03}, {4, 0x03}, {4, 0x02}, {5, 0x03}, {6, 0x05},
    {6, 0x04}, {7, 0x04}, {7, 0x05}, {7, 0x07}, {8, 0x04}, {8, 0x07}, {9, 0x18}, {10, 0x17}, {10, 0x18},
    {10, 0x08}, {11, 0x67}, {11, 0x68}, {11, 0x6C}, {11, 0x37}, {11, 0x28}, {11, 0x17}, {11, 0x18},
    {12, 0xCA}, {12, 0xCB}, {12, 0xCC}, {12, 0xCD}, {12, 0x68}, {12, 0x69}, {12, 0x6A}, {12, 0x6B},
    {12, 0xD2}, {12, 0xD3}, {12, 0xD4}, {12, 0xD5}, {12, 0xD6}, {12, 0xD7}, {12, 0x6C}, {12, 0x6D},
    {12, 0xDA}, {12, 0xDB}, {12, 0x54}, {12, 0x55}, {12, 0x56}, {12, 0x57}, {12, 0x64}, {12, 0x65},
    {12, 0x52}, {12, 0x53}, {12, 0x24}, {12, 0x37}, {12, 0x38}, {12, 0x27}, {12, 0x28}, {12, 0x58},
    {12, 0x59}, {12, 0x2B}, {12, 0x2C}, {12, 0x5A}, {12, 0x66}, {12, 0x67}, {10, 0x0F}, {12, 0xC8},
    {12, 0xC9}, {12, 0x5B}, {12, 0x33}, {12, 0x34}, {12, 0x35}, {13, 0x6C}, {13, 0x6D}, {13, 0x4A},
    {13, 0x4B}, {13, 0x4C}, {13, 0x4D}, {13, 0x72}, {13, 0x73}, {13, 0x74}, {13, 0x75}, {13, 0x76},
    {13, 0x77}, {13, 0x52}, {13, 0x53}, {13, 0x54}, {13, 0x55}, {13, 0x5A}, {13, 0x5B}, {13, 0x64},
    {13, 0x65},
};
// Make-up codes of 1792 ... 2560, the same for both colours.
constexpr FaxBits kFaxWide[13] = {
    {11, 0x08}, {11, 0x0C}, {11, 0x0D}, {12, 0x12}, {12, 0x13}, {12, 0x14}, {12, 0x15}, {12, 0x16},
    {12, 0x17}, {12, 0x1C}, {12, 0x1D}, {12, 0x1E}, {12, 0x1F},
};

}  // namespace

// Each row is coded alone as alternating white and black runs, with no end-of-line codes and no
// reference to the row above. Bits are read from the high end of each byte.
Bytes EncodeCCITT(const uint8_t* rows, uint32_t width, uint32_t rowCount, uint16_t photometric) {
  Bytes out;
  uint32_t acc = 0;
  int held = 0;
  auto put = [&](const FaxBits& c) {
    acc = (acc << c.length) | c.code;
    held += c.length;
    while (held >= 8) {
      held -= 8;
      out.push_back(uint8_t(acc >> held));
    }
    acc &= (1u << held) - 1u;
  };
  // A run is written as make-up codes followed by one terminating code. 200 pixels give the code
  // for 192 at index 63 + 3 and then the one for 8. 3000 pixels give 2560, then 384, then 56.
  auto run = [&](uint32_t n, bool white) {
    const FaxBits* t = white ? kFaxWhite : kFaxBlack;
    while (n > 2560 + 63) {
      put(kFaxWide[12]);
      n -= 2560;
    }
    if (n >= 1792) put(kFaxWide[(n - 1792) / 64]);
    else if (n >= 64) put(t[63 + n / 64]);
    // Sent even when the remainder is 0, because the terminating code is what tells the reader
    // that the colour changes.
    put(t[n % 64]);
  };
  const uint32_t rb = (width + 7) / 8;
  // A set bit is black under WhiteIsZero (0) and white otherwise.
  const bool setIsWhite = photometric != 0;
  for (uint32_t y = 0; y < rowCount; ++y) {
    const uint8_t* p = rows + size_t(y) * rb;
    auto isWhite = [&](uint32_t x) { return (((p[x >> 3] >> (7 - (x & 7))) & 1) != 0) == setIsWhite; };
    uint32_t x = 0;
    // Every row starts with a white run. If the first pixel is black, that run has length 0 and is
    // still coded, which keeps the colours in step.
    bool white = true;
    while (x < width) {
      uint32_t end = x;
      while (end < width && isWhite(end) == white) ++end;
      run(end - x, white);
      x = end;
      white = !white;
    }
    if (held) {  // every row ends on a byte boundary
      // Fills the last byte with zero bits. After 13 bits of codes held is 5, so 3 bits are added.
      put(FaxBits{uint8_t(8 - held), 0});
    }
  }
  return out;
}

// Replaces each byte with its difference from the same sample of the pixel to its left, modulo
// 256. With one sample, 10 12 15 becomes 10 2 3.
void ApplyPredictor(uint8_t* rows, uint32_t rowBytes, uint32_t rowCount, int samples) {
  for (uint32_t r = 0; r < rowCount; ++r) {
    uint8_t* p = rows + size_t(r) * rowBytes;
    // Goes from right to left so that the left neighbour still has its original value when it is
    // subtracted. The first pixel of the row stays unchanged.
    for (uint32_t i = rowBytes; i-- > uint32_t(samples);) p[i] = uint8_t(p[i] - p[i - samples]);
  }
}

namespace {

// A growing TIFF file in the chosen byte order. Offsets in the file are positions in b, so bytes
// may be appended or patched but never inserted.
struct TiffOut {
  bool be;
  Bytes b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    if (be) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); }
    else { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
  }
  void u32(uint32_t v) {
    if (be) { for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i))); }
    else { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); }
  }
  // Overwrites four bytes already written, for an offset that becomes known only later.
  void set32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(be ? v >> (8 * (3 - i)) : v >> (8 * i));
  }
  // TIFF wants strips, directories and out-of-entry values to begin at even offsets.
  void align() { if (b.size() & 1) b.push_back(0); }
};

// The type numbers are TIFF's own: 3 is SHORT, 4 is LONG and 5 is RATIONAL, which takes two values
// per item.
struct Entry {
  uint16_t tag, type;
  std::vector<uint32_t> values;  // SHORT/LONG values, or rational pairs
};

}  // namespace

// Writes the header and then, for each page, its strips, its long tag values and its directory.
// The directories form a chain through their offsets.
Bytes BuildTiff(const std::vector<TiffPage>& pages, bool bigEndian) {
  TiffOut o{bigEndian, {}};
  o.u8(bigEndian ? 'M' : 'I');
  o.u8(bigEndian ? 'M' : 'I');
  o.u16(42);
  // Position of the offset field that must point to the next directory. It starts in the header
  // and moves to the end of each directory written, so the last one keeps its 0 and ends the
  // chain.
  size_t link = o.b.size();
  o.u32(0);
  for (const TiffPage& p : pages) {
    const uint32_t spp = p.samplesPerPixel;
    uint32_t bpp = 0;
    for (uint32_t i = 0; i < spp && i < p.bitsPerSample.size(); ++i) bpp += p.bitsPerSample[i];
    // With separate planes each sample has its own rows and strips, so a row is as wide as one
    // sample allows. Otherwise all samples of a pixel share a row.
    const uint32_t planes = p.planar == 2 ? spp : 1;
    const uint32_t planeBits = p.planar == 2 ? p.bitsPerSample[0] : bpp;
    const uint32_t rowBytes = (planeBits * p.width + 7) / 8;
    // Zero, or a value not below the page length, means one strip for the whole plane.
    const uint32_t rps = p.rowsPerStrip && p.rowsPerStrip < p.length ? p.rowsPerStrip : p.length;
    // Rounds up: 100 rows in strips of 30 give 4 strips, the last with 10 rows.
    const uint32_t stripsPerPlane = rps ? (p.length + rps - 1) / rps : 0;
    // Strips supplied by the caller are stored unchanged, with no encoding or predictor. The
    // encoding below runs only when there are none.
    std::vector<Bytes> strips = p.rawStrips;
    if (strips.empty()) {
      for (uint32_t pl = 0; pl < planes; ++pl) {
        for (uint32_t s = 0; s < stripsPerPlane; ++s) {
          const uint32_t first = s * rps, n = std::min(rps, p.length - first);
          // The planes lie one after another in the page data, each with length rows.
          const size_t at = (size_t(pl) * p.length + first) * rowBytes;
          Bytes raw(p.data.begin() + std::min(at, p.data.size()),
                    p.data.begin() + std::min(at + size_t(n) * rowBytes, p.data.size()));
          // Both ends of the copy are limited to the data at hand, so short page data gives a
          // strip filled up with zeros.
          raw.resize(size_t(n) * rowBytes, 0);
          switch (p.compression) {
            case TiffCompression::None: strips.push_back(raw); break;
            case TiffCompression::PackBits: strips.push_back(EncodePackBits(raw.data(), rowBytes, n)); break;
            case TiffCompression::LZW:
              if (p.predictor == 2) ApplyPredictor(raw.data(), rowBytes, n, p.planar == 2 ? 1 : int(spp));
              strips.push_back(EncodeLZW(raw.data(), raw.size()));
              break;
            case TiffCompression::CCITT:
              strips.push_back(EncodeCCITT(raw.data(), p.width, n, p.photometric));
              break;
          }
        }
      }
    }
    std::vector<uint32_t> offsets, counts;
    for (const Bytes& s : strips) {
      o.align();
      offsets.push_back(uint32_t(o.b.size()));
      counts.push_back(uint32_t(s.size()));
      o.b.insert(o.b.end(), s.begin(), s.end());
    }
    const uint16_t sl = p.shortTags ? 3 : 4;
    std::vector<Entry> e;
    // Entries are added in rising tag order, which TIFF requires. A new tag has to go in at its
    // numeric place, optional ones included.
    e.push_back({256, sl, {p.width}});
    e.push_back({257, sl, {p.length}});
    std::vector<uint32_t> bps(p.bitsPerSample.begin(), p.bitsPerSample.end());
    e.push_back({258, 3, bps});
    e.push_back({259, 3, {uint32_t(p.compression)}});
    e.push_back({262, 3, {p.photometric}});
    e.push_back({273, 4, offsets});
    e.push_back({277, 3, {spp}});
    e.push_back({278, sl, {rps}});
    e.push_back({279, 4, counts});
    if (p.writeResolution) {
      e.push_back({282, 5, {p.xresNum, p.xresDen}});
      e.push_back({283, 5, {p.yresNum, p.yresDen}});
    }
    if (p.writePlanar) e.push_back({284, 3, {p.planar}});
    if (p.writeResolution) e.push_back({296, 3, {2}});
    if (p.predictor != 1) e.push_back({317, 3, {p.predictor}});
    // Out-of-entry values first, then the directory.
    std::vector<uint32_t> where(e.size(), 0);
    for (size_t i = 0; i < e.size(); ++i) {
      // Up to 4 bytes fit inside the entry itself. Three SHORTs, such as 8 8 8, need 6 bytes and
      // are stored outside, and so is each resolution with its 8 bytes.
      const size_t bytes = e[i].type == 5 ? 8 * (e[i].values.size() / 2) : e[i].values.size() * (e[i].type == 3 ? 2 : 4);
      if (bytes <= 4) continue;
      o.align();
      where[i] = uint32_t(o.b.size());
      for (uint32_t v : e[i].values) (e[i].type == 3) ? o.u16(uint16_t(v)) : o.u32(v);
    }
    o.align();
    // Only now is the place of this directory known, so the field left open before is filled in.
    o.set32(link, uint32_t(o.b.size()));
    o.u16(uint16_t(e.size()));
    for (size_t i = 0; i < e.size(); ++i) {
      o.u16(e[i].tag);
      o.u16(e[i].type);
      const uint32_t count = e[i].type == 5 ? uint32_t(e[i].values.size() / 2) : uint32_t(e[i].values.size());
      o.u32(count);
      const size_t bytes = e[i].type == 5 ? 8 * count : count * (e[i].type == 3 ? 2 : 4);
      if (bytes > 4) {
        o.u32(where[i]);
      } else if (e[i].type == 3) {
        // Short values sit at the start of the 4-byte field in either byte order, so they are
        // written as two 16-bit halves and not as one 32-bit number.
        o.u16(count > 0 ? uint16_t(e[i].values[0]) : 0);
        o.u16(count > 1 ? uint16_t(e[i].values[1]) : 0);
      } else {
        o.u32(count > 0 ? e[i].values[0] : 0);
      }
    }
    link = o.b.size();
    o.u32(0);
  }
  return o.b;
}

// ---------------------------------------------------------------------------
// SPF

Bytes BuildSpf(int32_t root, int32_t count, int32_t bytesIn, const std::vector<SpfNode>& nodes, const Bytes& code) {
  // A fixed six-byte mark opens the file, followed by three little-endian counts or indexes, the
  // nodes with 12 bytes each, and the code bits. Nothing is checked, so callers can also build
  // inconsistent files.
  Bytes b = {'!', '@', '#', '$', '%', 0};
  auto i32 = [&](int32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
  };
  i32(root);
  i32(count);
  i32(bytesIn);
  for (const SpfNode& n : nodes) {
    i32(n.index);
    i32(n.left);
    i32(n.right);
  }
  b.insert(b.end(), code.begin(), code.end());
  return b;
}

// Huffman-codes the bytes. For "aab", b is the rarer leaf and goes left, a goes right under root
// 256, so b is 0 and a is 1. The bits 110 are padded to the single byte 0xC0.
Bytes EncodeSpf(const Bytes& data) {
  uint64_t freq[256] = {};
  for (uint8_t c : data) ++freq[c];
  using Item = std::pair<uint64_t, int>;
  // Smallest count first, and the lower node number on a tie, so the same data always gives the
  // same tree.
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> q;
  for (int i = 0; i < 256; ++i)
    if (freq[i]) q.push({freq[i], i});
  // A code needs two leaves at least.
  for (int i = 0; q.size() < 2; ++i)
    if (!freq[i]) q.push({0, i}), freq[i] = 0;
  std::vector<SpfNode> nodes;
  // Numbers 0 to 255 are leaves and inner nodes start at 256. 256 leaves need 255 inner nodes, so
  // the highest number is 510.
  int left[511], right[511];
  std::fill(left, left + 511, -1);
  std::fill(right, right + 511, -1);
  int leaves = int(q.size());
  int next = 256;
  std::vector<int> leafList;
  {
    auto copy = q;
    while (!copy.empty()) leafList.push_back(copy.top().second), copy.pop();
  }
  // Each round joins the two lightest nodes, the lighter one on the left, until only the root is
  // left.
  while (q.size() > 1) {
    Item a = q.top(); q.pop();
    Item c = q.top(); q.pop();
    left[next] = a.second;
    right[next] = c.second;
    q.push({a.first + c.first, next++});
  }
  const int root = q.top().second;
  std::sort(leafList.begin(), leafList.end());
  // Leaves are listed by byte value and inner nodes in the order they were made, so the root comes
  // last.
  for (int l : leafList) nodes.push_back({l, -1, -1});
  for (int n = 256; n < next; ++n) nodes.push_back({n, left[n], right[n]});
  // Codes by walking down from the root.
  std::vector<std::string> codes(511);
  std::vector<std::pair<int, std::string>> stack{{root, ""}};
  while (!stack.empty()) {
    auto [n, s] = stack.back();
    stack.pop_back();
    // Only leaves kept the -1 from the fill above, so reaching one completes its code.
    if (left[n] == -1) {
      codes[n] = s;
      continue;
    }
    stack.push_back({left[n], s + "0"});
    stack.push_back({right[n], s + "1"});
  }
  Bytes bits;
  uint8_t acc = 0;
  int held = 0;
  for (uint8_t c : data)
    for (char ch : codes[c]) {
      acc = uint8_t((acc << 1) | (ch == '1'));
      if (++held == 8) bits.push_back(acc), acc = 0, held = 0;
    }
  // The last byte is filled with zero bits. The byte count stored in the header lets a reader tell
  // them from codes.
  if (held) bits.push_back(uint8_t(acc << (8 - held)));
  return BuildSpf(root, leaves, int32_t(data.size()), nodes, bits);
}

// ---------------------------------------------------------------------------
// Output pictures

namespace {

// Reorders one row for files that store 16-bit samples big-endian.
void SwapSamples16(uint8_t* row, uint32_t bytes) {
  for (uint32_t i = 0; i + 1 < bytes; i += 2) std::swap(row[i], row[i + 1]);
}

// Common part of the writers that use a FILE. It owns the file: Close gives it up on success or
// failure, and the destructor closes it when a writer is dropped early. The partly written file
// stays on disk.
class StdioWriter : public PictureWriter {
 protected:
  StdioWriter(const PictureLayout& l, FILE* f, const std::string& name)
      : layout_(l), file_(f), name_(name), row_(l.RowBytes()) {}
  ~StdioWriter() override {
    if (file_) std::fclose(file_);
  }
  bool Room(uint32_t count, std::string* error) {
    // Added as 64-bit numbers so that a huge count cannot wrap round and pass the test.
    if (uint64_t(written_) + count <= layout_.height) return true;
    *error = "more rows than " + std::to_string(layout_.height) + " for " + name_;
    return false;
  }
  bool Complete(std::string* error) {
    if (written_ == layout_.height) return true;
    *error = name_ + " has " + std::to_string(written_) + " of " + std::to_string(layout_.height) + " rows";
    return false;
  }
  bool Close(bool ok, std::string* error) {
    FILE* f = file_;
    // Cleared before closing, because the destructor would otherwise close the same file a second
    // time.
    file_ = nullptr;
    if (std::fclose(f) != 0 || !ok) {
      *error = "cannot write " + name_;
      return false;
    }
    return true;
  }
  PictureLayout layout_;
  FILE* file_;
  std::string name_;
  Bytes row_;
};

class PngWriter final : public StdioWriter {
 public:
  PngWriter(const PictureLayout& l, FILE* f, const std::string& name) : StdioWriter(l, f, name) {}
  // Runs before the base destructor, so libpng's state is gone before the file closes. It also
  // copes with null pointers left by a failed Begin.
  ~PngWriter() override { png_destroy_write_struct(&png_, &info_); }

  bool Begin(std::string* error) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    info_ = png_ ? png_create_info_struct(png_) : nullptr;
    if (!png_ || !info_) {
      *error = "libpng failed";
      return false;
    }
    // libpng reports errors by jumping back to the latest setjmp. Each method sets its own, since
    // a jump into a method that has already returned is undefined.
    if (setjmp(png_jmpbuf(png_))) return Failed(error);
    png_init_io(png_, file_);
    png_set_IHDR(png_, info_, layout_.width, layout_.height, layout_.depth,
                 layout_.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // PNG stores pixels per metre: 300 dpi gives 300 / 0.0254 + 0.5, cut to 11811.
    png_set_pHYs(png_, info_, png_uint_32(layout_.xdpi / 0.0254 + 0.5), png_uint_32(layout_.ydpi / 0.0254 + 0.5),
                 PNG_RESOLUTION_METER);
    png_write_info(png_, info_);
    return true;
  }
  bool WriteRows(const uint8_t* rows, uint32_t count, std::string* error) override {
    if (!Room(count, error)) return false;
    if (setjmp(png_jmpbuf(png_))) return Failed(error);
    const uint32_t rb = layout_.RowBytes();
    for (uint32_t y = 0; y < count; ++y) {
      // Works on a copy, so the byte swap does not alter the caller's rows.
      std::memcpy(row_.data(), rows + size_t(y) * rb, rb);
      if (layout_.depth == 16) SwapSamples16(row_.data(), rb);  // PNG is big-endian
      png_write_row(png_, row_.data());
      ++written_;
    }
    return true;
  }
  bool Finish(std::string* error) override {
    // Tested before the end chunk is written, so a picture with missing rows is reported and not
    // closed off as complete.
    if (!Complete(error)) return false;
    if (setjmp(png_jmpbuf(png_))) return Failed(error);
    png_write_end(png_, nullptr);
    return Close(true, error);
  }

 private:
  bool Failed(std::string* error) {
    *error = "libpng failed writing " + name_;
    return false;
  }
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

class PnmWriter final : public StdioWriter {
 public:
  PnmWriter(const PictureLayout& l, FILE* f, const std::string& name) : StdioWriter(l, f, name) {}
  bool Begin(std::string* error) {
    const char* magic = layout_.depth == 1 ? "P4" : layout_.channels == 3 ? "P6" : "P5";
    int n = 0;
    // The one-bit format has no line for the largest sample value, unlike the other two.
    if (layout_.depth == 1) n = std::fprintf(file_, "%s\n%u %u\n", magic, layout_.width, layout_.height);
    else n = std::fprintf(file_, "%s\n%u %u\n%d\n", magic, layout_.width, layout_.height, layout_.depth == 16 ? 65535 : 255);
    if (n > 0) return true;
    *error = "cannot write " + name_;
    return false;
  }
  bool WriteRows(const uint8_t* rows, uint32_t count, std::string* error) override {
    if (!Room(count, error)) return false;
    const uint32_t rb = layout_.RowBytes();
    for (uint32_t y = 0; y < count; ++y) {
      std::memcpy(row_.data(), rows + size_t(y) * rb, rb);
      if (layout_.depth == 16) SwapSamples16(row_.data(), rb);
      if (layout_.depth == 1)
        for (auto& b : row_) b = uint8_t(~b);  // PBM: 1 is black
      if (std::fwrite(row_.data(), 1, rb, file_) != rb) {
        *error = "cannot write " + name_;
        return false;
      }
      ++written_;
    }
    return true;
  }
  bool Finish(std::string* error) override { return Complete(error) && Close(true, error); }
};

// Strips of about 64 KiB; libtiff keeps one strip in memory at a time.
class TiffWriter final : public PictureWriter {
 public:
  TiffWriter(const PictureLayout& l, const std::string& name) : layout_(l), name_(name) {}
  ~TiffWriter() override {
    if (tiff_) TIFFClose(tiff_);
  }
  bool Begin(int fd, std::string* error) {
    // "l" asks for a little-endian file. Once the open succeeds, TIFFClose also closes the
    // descriptor, so it is closed by hand only on failure.
    tiff_ = TIFFFdOpen(fd, name_.c_str(), "wl");
    if (!tiff_) {
      ::close(fd);
      *error = "cannot create " + name_;
      return false;
    }
    const uint32_t rb = std::max<uint32_t>(layout_.RowBytes(), 1);
    // TIFFSetField takes variable arguments, which are not converted to the type a tag expects,
    // hence the explicit casts. A row of 7650 bytes gives 65536 / 7650 = 8 rows per strip, and
    // rows above 64 KiB get one strip each.
    const bool ok =
        TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, layout_.width) && TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, layout_.height) &&
        TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, uint16_t(layout_.channels)) &&
        TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, uint16_t(layout_.depth)) &&
        TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, uint16_t(layout_.channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK)) &&
        TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG)) &&
        TIFFSetField(tiff_, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE)) &&
        TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, std::max<uint32_t>(1, (64u << 10) / rb)) &&
        TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH)) &&
        TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, float(layout_.xdpi)) &&
        TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, float(layout_.ydpi));
    if (!ok) *error = "libtiff refused the layout of " + name_;
    return ok;
  }
  bool WriteRows(const uint8_t* rows, uint32_t count, std::string* error) override {
    if (uint64_t(written_) + count > layout_.height) {
      *error = "more rows than " + std::to_string(layout_.height) + " for " + name_;
      return false;
    }
    const uint32_t rb = layout_.RowBytes();
    for (uint32_t y = 0; y < count; ++y) {
      // libtiff takes a non-const row: it may reorder samples in place.
      row_.assign(rows + size_t(y) * rb, rows + size_t(y + 1) * rb);
      if (TIFFWriteScanline(tiff_, row_.data(), written_, 0) != 1) {
        *error = "cannot write " + name_;
        return false;
      }
      ++written_;
    }
    return true;
  }
  bool Finish(std::string* error) override {
    if (written_ != layout_.height) {
      *error = name_ + " has " + std::to_string(written_) + " of " + std::to_string(layout_.height) + " rows";
      return false;
    }
    // TIFFClose returns nothing, so the flush comes first to bring write errors to light.
    const bool ok = TIFFFlush(tiff_) == 1;
    TIFFClose(tiff_);
    tiff_ = nullptr;
    if (!ok) *error = "cannot write " + name_;
    return ok;
  }

 private:
  PictureLayout layout_;
  std::string name_;
  TIFF* tiff_ = nullptr;
  Bytes row_;
};

}  // namespace

// Owns fd from the moment of the call: every failure path closes it, directly or through the
// writer's destructor, so the caller must not close it again.
std::unique_ptr<PictureWriter> PictureWriter::Create(OutputFormat format, const PictureLayout& layout, int fd,
                                                     const std::string& name, std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  // One-bit pictures must be grey. 8 and 16 bits go with one or three channels.
  const bool depthOk = layout.depth == 1 ? layout.channels == 1 : layout.depth == 8 || layout.depth == 16;
  if (fd < 0 || layout.width == 0 || layout.height == 0 || (layout.channels != 1 && layout.channels != 3) || !depthOk) {
    if (fd >= 0) ::close(fd);
    *error = "no picture layout for " + name;
    return nullptr;
  }
  if (format == OutputFormat::TIFF) {
    auto w = std::make_unique<TiffWriter>(layout, name);
    if (!w->Begin(fd, error)) return nullptr;
    return w;
  }
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    *error = "cannot create " + name;
    return nullptr;
  }
  if (format == OutputFormat::PNG) {
    auto w = std::make_unique<PngWriter>(layout, f, name);
    if (!w->Begin(error)) return nullptr;
    return w;
  }
  auto w = std::make_unique<PnmWriter>(layout, f, name);
  if (!w->Begin(error)) return nullptr;
  return w;
}

bool WritePicture(const std::string& path, OutputFormat format, const Picture& picture, std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  // Checked before the file is opened, since opening it empties an existing file.
  if (picture.rows.size() < size_t(picture.RowBytes()) * picture.height) {
    *error = "short picture";
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = "cannot create " + path;
    return false;
  }
  auto writer = PictureWriter::Create(format, picture, fd, path, error);
  // The steps stop at the first failure, and a file already begun stays on disk.
  return writer && writer->WriteRows(picture.rows.data(), picture.height, error) && writer->Finish(error);
}

// Draws an RGB test picture from its size alone. At 640 by 480 the colour bars fill rows 0 to 119,
// the grey ramp rows 120 to 179 and the background the rest, with a disc of radius 105.6 centred
// near row 298.
Bytes MakeChart(uint32_t width, uint32_t height) {
  Bytes rows(size_t(width) * height * 3);
  static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                     {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  const double cx = width * 0.5, cy = height * 0.62, rad = std::min(width, height) * 0.22;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = &rows[(size_t(y) * width + x) * 3];
      uint8_t r, g, b;
      if (y < height / 4) {
        // Eight equal bars: at width 800, x = 250 gives 2000 / 800 = 2, the third colour.
        const uint8_t* c = bars[std::min<uint32_t>(7, x * 8 / std::max<uint32_t>(width, 1))];
        r = c[0], g = c[1], b = c[2];
      } else if (y < height * 3 / 8) {
        // Reaches exactly 255 in the last column. The lower limit of 1 keeps a one-pixel width
        // from dividing by zero.
        r = g = b = uint8_t(x * 255 / std::max<uint32_t>(width - 1, 1));
      } else {
        // Soft background with fine lines every 32 pixels.
        r = uint8_t(230 - (y * 40) / height);
        g = uint8_t(235);
        b = uint8_t(200 + (x * 55) / std::max<uint32_t>(width, 1));
        if (x % 32 == 0 || y % 32 == 0) r = g = b = 120;
        const double dx = x - cx, dy = y - cy;
        const double d = std::sqrt(dx * dx + dy * dy);
        // Painted after the lines, so the disc and its dark rim of 6 pixels cover them. Inside,
        // the colour depends on the angle alone, and 127 + 127 * cos stays between 0 and 254.
        if (d < rad) {
          const double a = std::atan2(dy, dx);
          r = uint8_t(127 + 127 * std::cos(a));
          g = uint8_t(127 + 127 * std::cos(a - 2.094));
          b = uint8_t(127 + 127 * std::cos(a + 2.094));
        } else if (d < rad + 6) {
          r = g = b = 20;
        }
      }
      px[0] = r, px[1] = g, px[2] = b;
    }
  }
  return rows;
}

}  // namespace zkimg

// The TIFF reader on arbitrary files: every directory of the chain that
// opens, every plane, all rows (bounded), through the reader and the source.
#include <algorithm>
#include <vector>

#include "FuzzFile.h"
#include "TFileSource.h"
#include "cTiff.h"

using namespace picturefeed;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzFile file;
  if (!file.Set(data, size)) return 0;
  {
    cTiffLibrary t(file.Path().c_str(), kTiffMM);
    if (t.OpenTiff() == kTiffOK) {
      for (int16_t dir = 0; dir < 4; ++dir) {
        if (t.GetSubfile(dir) != kTiffOK) break;
        t.XResolution();
        t.YResolution();
        const uint32_t rows = std::min<uint32_t>(t.Length(), 64);
        const uint64_t bytes = uint64_t(rows) * t.RowBytes();
        if (rows == 0 || bytes > (4u << 20)) continue;
        std::vector<uint8_t> out(static_cast<size_t>(bytes));
        for (int plane = 0; plane < 3; ++plane) t.GetImage(plane, 0, int(rows), out.data(), int(t.RowBytes()));
        // Pieces that start inside strips.
        for (uint32_t first = 1; first < rows; first += 5)
          t.GetImage(0, int(first), int(std::min<uint32_t>(3, rows - first)), out.data(), int(t.RowBytes()));
      }
      t.CloseTiff();
    }
  }
  // Rows read one at a time continue each strip's decode; a fresh reader
  // taking all rows at once decodes every strip from its start. Both must
  // agree on success and on every byte.
  {
    cTiffLibrary one(file.Path().c_str(), kTiffMM);
    cTiffLibrary all(file.Path().c_str(), kTiffMM);
    if (one.OpenTiff() == kTiffOK && one.GetSubfile(0) == kTiffOK && all.OpenTiff() == kTiffOK &&
        all.GetSubfile(0) == kTiffOK) {
      const uint32_t rows = std::min<uint32_t>(one.Length(), 64);
      const uint32_t rb = one.RowBytes();
      const uint64_t bytes = uint64_t(rows) * rb;
      if (rows > 0 && rb > 0 && bytes <= (4u << 20)) {
        std::vector<uint8_t> a(static_cast<size_t>(bytes)), b(static_cast<size_t>(bytes));
        bool rowsOk = true;
        for (uint32_t y = 0; y < rows && rowsOk; ++y)
          rowsOk = one.GetImage(0, int(y), 1, a.data() + size_t(y) * rb, int(rb)) == kTiffOK;
        const bool allOk = all.GetImage(0, 0, int(rows), b.data(), int(rb)) == kTiffOK;
        if (rowsOk != allOk || (allOk && a != b)) __builtin_trap();
      }
    }
  }
  TIFFFile src;
  if (src.Open(file.Path().c_str())) {
    const int rows = std::min(src.Height(), 16);
    const uint64_t bytes = uint64_t(std::max(rows, 0)) * uint64_t(std::max(src.BytesPerLine(), 0));
    if (rows > 0 && bytes <= (4u << 20) && !src.IsPlanar()) {
      std::vector<uint8_t> out(static_cast<size_t>(bytes));
      src.ReadLines(out.data(), 0, rows);
    }
    src.XRes();
    src.NumColors();
  }
  return 0;
}

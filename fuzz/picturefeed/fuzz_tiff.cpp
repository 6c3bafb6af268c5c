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

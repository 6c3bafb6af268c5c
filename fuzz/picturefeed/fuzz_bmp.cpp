// Both bitmap sources on arbitrary files: open, then read every line range
// the header allows (bounded), top to bottom and in pieces.
#include <algorithm>
#include <vector>

#include "FuzzFile.h"
#include "TFileSource.h"
#include "zkprefs.h"

using namespace picturefeed;

namespace {
void ReadAll(FileSrc& s) {
  const int rows = std::min(s.Height(), 64);
  const int line = s.ActualBytesPerLine();
  if (rows <= 0 || line <= 0 || uint64_t(rows) * uint64_t(line) > (4u << 20)) return;
  std::vector<uint8_t> out(size_t(rows) * size_t(line));
  s.ReadLines(out.data(), 0, rows);
  for (int first = 0; first < rows; first += 7) s.ReadLines(out.data(), first, std::min(3, rows - first));
  s.ReadLines(out.data(), rows, 1);
  s.XRes();
  s.YRes();
  s.NumColors();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzFile file;
  static const bool prefSet = zk::prefs::setString("com.zk.brevix.registry", "BMPSRC", file.Path());
  if (!file.Set(data, size)) return 0;
  BmpFile f;
  if (f.Open(file.Path().c_str())) ReadAll(f);
  if (prefSet) {
    BmpResource r;
    if (r.Open("BMPSRC")) ReadAll(r);
  }
  return 0;
}

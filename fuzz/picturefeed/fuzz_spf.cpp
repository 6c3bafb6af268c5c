// The SPF decoder on arbitrary files.
#include <cstdio>
#include <vector>

#include "Huffdec.h"

using namespace picturefeed;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> copy(data, data + size);
  FILE* f = fmemopen(copy.data(), copy.size(), "rb");
  if (!f) return 0;
  CHuff h;
  h.HuffDecode(f);  // closes the stream
  std::vector<uint8_t> out(64);
  h.CopyBytes(out.data(), uint32_t(out.size()));
  return 0;
}

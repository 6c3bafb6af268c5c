// The INI parser on arbitrary texts: it never reads past the text (which is
// handed over without a NUL behind it), string results fit their buffer and
// end in a NUL, and a lookup gives the same answer from a fresh group search
// as from the cached position.
//
// Input: the first line names a group, the second a key; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "IniParser.h"

namespace velkdriver {
// The fuzzer supplies every text.
IniText BuiltInIniText(int) { return IniText{nullptr, 0}; }
}  // namespace velkdriver

using namespace velkdriver;

namespace {

std::string takeLine(const uint8_t*& p, const uint8_t* end) {
  std::string s;
  while (p < end && *p != '\n' && s.size() < 40) {
    const uint8_t c = *p++;
    s.push_back(c ? char(c) : 'x');  // names are C strings
  }
  while (p < end && *p != '\n') ++p;
  if (p < end) ++p;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  const std::string group = takeLine(p, end);
  const std::string key = takeLine(p, end);
  // An exact-size copy, so that a read past the text is caught.
  std::vector<uint8_t> text(p, end);
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(text.size() ? text.size() : 1));
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());

  ini_test::reset();
  ini_test::overrideText(kIniFitCalibrate, copy, uint32_t(text.size()));
  const char* file = "FitCalibrate.ini";

  const i32 first = GetInitializeData(group.c_str(), key.c_str(), -12345, file);
  GetInitializeData("\x01no group", "x", 0, file);  // forget the cached group
  const i32 again = GetInitializeData(group.c_str(), key.c_str(), -12345, file);
  if (first != again) abort();

  for (uint32_t bufferSize : {0u, 1u, 5u, 64u}) {
    char out[80];
    std::memset(out, 0x55, sizeof out);
    const uint32_t n = GetInitializeString(group.c_str(), key.c_str(), "default", out, bufferSize, file);
    if (bufferSize == 0) {
      if (n != 0 || static_cast<unsigned char>(out[0]) != 0x55) abort();
      continue;
    }
    if (n >= bufferSize || out[n] != 0) abort();  // (a value may hold a NUL byte of the text)
  }
  // A run of lookups through the whole group, wrapping around it.
  for (const char* k : {"A", "Step1", "MultiExposure", "CTPC", key.c_str()}) GetInitializeData(group.c_str(), k, 0, file);

  ini_test::reset();
  std::free(copy);
  return 0;
}

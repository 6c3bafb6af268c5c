// The binary property-list reader on arbitrary bytes: the library's coder
// and our conversion never crash, our limits hold over what it returns, and
// whatever is accepted is written back in the binary form and reads back as
// the same tree.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "plist_depth.h"
#include "zkplist.h"

namespace {


// Equal trees, but for dates: the library hands dates over as whole
// microseconds, truncated, so a date may move by a microsecond each time it
// is written and read again.
bool Same(const zk::plist::Value& a, const zk::plist::Value& b) {
  if (a.kind() != b.kind()) return false;
  if (auto x = a.asDate()) return std::fabs(x->seconds - b.asDate()->seconds) <= 2e-6;
  if (auto x = a.asArray()) {
    auto y = b.asArray();
    if (x->size() != y->size()) return false;
    for (size_t i = 0; i < x->size(); ++i)
      if (!Same((*x)[i], (*y)[i])) return false;
    return true;
  }
  if (auto x = a.asDict()) {
    auto y = b.asDict();
    if (x->size() != y->size()) return false;
    for (const auto& [key, v] : *x) {
      const zk::plist::Value* w = y->find(key);
      if (!w || !Same(v, *w)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every input is taken as a binary document, so the fuzzer need not find
  // the signature first.
  std::string bytes = "bplist00";
  if (size >= 8 && std::string_view(reinterpret_cast<const char*>(data), 8) == "bplist00") {
    bytes.assign(reinterpret_cast<const char*>(data), size);
  } else {
    bytes.append(reinterpret_cast<const char*>(data), size);
  }
  const zk::plist::Limits limits{1u << 16, 16};
  zk::plist::ParseResult read = zk::plist::parse(bytes, limits);
  if (!read.ok()) return 0;
  if (read.format != zk::plist::Format::Binary) abort();
  if (bytes.size() > limits.maxBytes) abort();
  if (Depth(read.value) > limits.maxDepth) abort();
  std::string error;
  if (auto written = zk::plist::serialise(read.value, zk::plist::Format::Binary, &error, limits)) {
    zk::plist::ParseResult back = zk::plist::parse(*written, limits);
    if (!back.ok() || !Same(back.value, read.value)) abort();
  }
  return 0;
}

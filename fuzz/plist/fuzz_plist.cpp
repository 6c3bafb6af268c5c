// The property-list reader on arbitrary bytes: it never crashes, never reads
// past its input, honours its limits, and whatever it accepts the writer
// either refuses or writes in a form that reads back to the same tree.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "plist_depth.h"
#include "zkplist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zk::plist::Limits limits{1u << 16, 16};
  zk::plist::ParseResult read = zk::plist::parse(text, limits);
  if (!read.ok()) return 0;
  if (size > limits.maxBytes) abort();                // the byte limit let a document through
  if (Depth(read.value) > limits.maxDepth) abort();   // the nesting limit let a tree through

  if (!(read.value.deepCopy() == read.value)) abort();

  std::string error;
  if (auto written = zk::plist::serialise(read.value, &error)) {
    zk::plist::ParseResult back = zk::plist::parse(*written);
    if (!back.ok() || !(back.value == read.value)) abort();  // what is written reads back
  }
  return 0;
}

/*
 * Converts a value to property-list text bytes and back; oversized input is turned down by its
 * length before the parser runs.
 */
#include "zkarchive.h"

#include "zkplistio.h"

namespace zk::ns::archive {

std::optional<Bytes> encode(const Value& v) {
  auto text = plist::write(v);
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

Value decode(std::string_view bytes) {
  if (bytes.size() > kMaxBytes) return Value();
  return plist::read(bytes, nullptr, plist::Limits{kMaxBytes, kMaxDepth});
}

}  // namespace zk::ns::archive

// The archive of a service info's container: the XML property list of a
// dictionary. Reading it back accepts property-list types only (no class
// names, nothing that builds objects), at most 1 MiB and 16 levels, so that
// archive bytes from outside cannot make the reader build arbitrary things.
#pragma once
#include <optional>
#include <string_view>

#include "zkvalue.h"

namespace zk::ns::archive {

constexpr size_t kMaxBytes = 1u << 20;
constexpr int kMaxDepth = 16;

// None when the value cannot be archived (objects, none inside containers).
ZKNS_API std::optional<Bytes> encode(const Value& v);
// None for anything that is not an archive within the bounds.
ZKNS_API Value decode(std::string_view bytes);

}  // namespace zk::ns::archive

// Property lists in XML form for Core's values, over the shared zk::plist
// reader and writer. Parsed containers are mutable and shared by reference.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "zkvalue.h"

namespace zk::ns::plist {

struct Limits {
  size_t maxBytes = 16u << 20;
  int maxDepth = 64;
};

// None when the bytes are not a property list; the reason in *error.
ZKNS_API Value read(std::string_view bytes, std::string* error = nullptr, const Limits& limits = {});
ZKNS_API Value readFile(const std::string& path, std::string* error = nullptr, const Limits& limits = {});
// The XML property list of the value; none when it cannot be written
// (objects, none values inside containers, bad text).
ZKNS_API std::optional<std::string> write(const Value& v, std::string* error = nullptr);
ZKNS_API bool writeFile(const std::string& path, const Value& v, std::string* error = nullptr);

}  // namespace zk::ns::plist

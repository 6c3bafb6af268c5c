// The binary property-list form behind zk::plist's parse and serialise.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "zkplist.h"

namespace zk::plist::binary {

bool isBinary(std::string_view bytes);
ParseResult parseBinary(std::string_view bytes, const Limits& limits);
std::optional<std::string> serialiseBinary(const Value& value, std::string* error, const Limits& limits);

}  // namespace zk::plist::binary

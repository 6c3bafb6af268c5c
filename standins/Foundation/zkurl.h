// URL text as Core reads it: our own acceptance check (no host or port
// syntax: the device URIs Core writes put colons in hosts and paths), the
// host and query a URL names, percent decoding that insists on UTF-8, and
// the platform's "distant future" as seconds from now.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "zkobject.h"

namespace zk::ns::url {

// A scheme (a letter, then letters, digits, "+", "-", "."), ":", then only
// unreserved and reserved characters and "%" followed by two hex digits.
// Blanks, controls, non-ASCII and the characters "<>\^`{|} refuse.
ZKNS_API bool isAcceptable(std::string_view text);

struct ZKNS_API Parts {
  std::string scheme;  // as written
  std::string host;    // without brackets and port; empty when there is none
  std::string query;   // after the first "?" up to "#"; empty when none
  bool hasQuery = false;
};
// The parts of an acceptable URL; none for one that is not. The authority
// runs from "//" to "/", "?" or "#"; "userinfo@" is dropped; the host ends at
// the last ":" outside "[...]".
ZKNS_API std::optional<Parts> split(std::string_view text);

// Replaces each "%XX" by its byte. None when a "%" is not followed by two
// hex digits or the result is not valid UTF-8.
ZKNS_API std::optional<std::string> percentDecode(std::string_view text);

// Whether the text holds NUL or another control character (C0, DEL, C1).
ZKNS_API bool hasControlCharacters(std::string_view text);

}  // namespace zk::ns::url

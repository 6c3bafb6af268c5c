// Text helpers over UTF-8 with ICU's root locale, so that the process locale
// (Turkish dotless i and the like) never changes lower-casing.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zkobject.h"

namespace zk::ns::text {

ZKNS_API std::string lower(std::string_view s);
// Byte offset of the first case-insensitive occurrence of needle, or npos.
ZKNS_API size_t findNoCase(std::string_view hay, std::string_view needle, size_t from = 0);
ZKNS_API bool equalNoCase(std::string_view a, std::string_view b);
ZKNS_API int compareNoCase(std::string_view a, std::string_view b);
ZKNS_API std::vector<std::string> split(std::string_view s, char sep);
ZKNS_API std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Removes leading and trailing code points for which inSet answers true.
ZKNS_API std::string trim(std::string_view s, bool (*inSet)(char32_t));
ZKNS_API bool isWhiteOrNewline(char32_t c);
// Unicode letters and marks.
ZKNS_API bool isLetter(char32_t c);
ZKNS_API bool validUtf8(std::string_view s);
// Decodes UTF-8 into code points (invalid sequences give U+FFFD).
ZKNS_API std::u32string codePoints(std::string_view s);
ZKNS_API std::string utf8(std::u32string_view s);

}  // namespace zk::ns::text

/*
 * Text helpers over UTF-8 strings, using ICU for case and character classes. Case work passes
 * through UTF-16, while search results are byte offsets into the caller's string. Decoding
 * replaces ill-formed bytes with U+FFFD instead of failing; validUtf8 is the way to detect them.
 */
#include "zktext.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace zk::ns::text {

std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the user's language, such as Turkish rules for
  // "I".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {
icu::UnicodeString folded(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // Folding can lengthen text: "ß" becomes "ss", so "straße" equals "STRASSE".
  u.foldCase();
  return u;
}
}  // namespace

// At each start, code points are folded into a window until it is at least as long as the folded
// needle. Searching "ss" in "Straße" fails at offsets 0 to 3, then "ß" at offset 4 folds to "ss"
// and 4 is returned.
size_t findNoCase(std::string_view hay, std::string_view needle, size_t from) {
  // Walk code point by code point so the answer is a byte offset into hay.
  icu::UnicodeString n = folded(needle);
  // An empty needle matches at `from`, the end of the text included, but not beyond it.
  if (n.isEmpty()) return from <= hay.size() ? from : std::string_view::npos;
  for (size_t pos = from; pos < hay.size();) {
    // Compare a folded window starting at pos.
    size_t end = pos;
    icu::UnicodeString acc;
    while (end < hay.size() && acc.length() < n.length()) {
      int32_t i = static_cast<int32_t>(end);
      UChar32 c;
      U8_NEXT(reinterpret_cast<const uint8_t*>(hay.data()), i, static_cast<int32_t>(hay.size()), c);
      if (c < 0) c = 0xFFFD;
      acc.append(c);
      acc.foldCase();
      end = static_cast<size_t>(i);
    }
    // A prefix test, since the last code point may fold to more than the needle needs.
    if (acc.length() >= n.length() && acc.startsWith(n)) return pos;
    // Steps over a whole code point, so later starts do not fall inside a character.
    int32_t i = static_cast<int32_t>(pos);
    U8_FWD_1(reinterpret_cast<const uint8_t*>(hay.data()), i, static_cast<int32_t>(hay.size()));
    pos = static_cast<size_t>(i);
  }
  return std::string_view::npos;
}

bool equalNoCase(std::string_view a, std::string_view b) { return folded(a) == folded(b); }
int compareNoCase(std::string_view a, std::string_view b) { return folded(a).compare(folded(b)); }

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    // Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty
    // part.
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) r += sep;
    r += parts[i];
  }
  return r;
}

std::u32string codePoints(std::string_view s) {
  std::u32string out;
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    uint8_t buf[4];
    int32_t n = 0;
    UBool err = false;
    U8_APPEND(buf, n, 4, static_cast<UChar32>(c), err);
    // Surrogates and values above U+10FFFF cannot be encoded and are left out.
    if (!err) out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

std::string trim(std::string_view s, bool (*inSet)(char32_t)) {
  std::u32string cps = codePoints(s);
  size_t b = 0, e = cps.size();
  while (b < e && inSet(cps[b])) ++b;
  while (e > b && inSet(cps[e - 1])) --e;
  // The text is decoded and encoded again, so ill-formed bytes in the kept part come back as
  // U+FFFD.
  return utf8(std::u32string_view(cps).substr(b, e - b));
}

bool isWhiteOrNewline(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 ||
         u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool isLetter(char32_t c) {
  // Marks count as letters, so a decomposed "é" passes in both its code points.
  int32_t mask = U_GC_L_MASK | U_GC_M_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

bool validUtf8(std::string_view s) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace zk::ns::text

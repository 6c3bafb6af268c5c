/*
 * Checks and takes apart URL text by scanning bytes, without a general URL parser. split first
 * runs isAcceptable, so its later searches can count on a scheme and a colon being there. It
 * leaves escapes in the parts as written; percentDecode is a separate step that turns them into
 * bytes and then checks the whole result as UTF-8.
 */
#include "zkurl.h"

#include <cstring>

#include "zktext.h"

namespace zk::ns::url {
namespace {

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool isAllowed(unsigned char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  // strchr also matches the terminating NUL of its list, so without the first test a zero byte
  // would be accepted.
  return c != 0 && std::strchr("-._~:/?#[]@!$&'()*+,;=", c) != nullptr;
}

}  // namespace

bool isAcceptable(std::string_view t) {
  if (t.empty() || !isAlpha(static_cast<unsigned char>(t[0]))) return false;
  size_t i = 1;
  while (i < t.size() && t[i] != ':') {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    ++i;
  }
  if (i >= t.size()) return false;  // no ":" after the scheme
  for (++i; i < t.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '%') {
      // Both digits must lie inside the text: "a:%4" has size 4 and "%" at 2, so 2 + 2 reaches the
      // end and it is refused.
      if (i + 2 >= t.size()) return false;
      if (hexValue(static_cast<unsigned char>(t[i + 1])) < 0 || hexValue(static_cast<unsigned char>(t[i + 2])) < 0)
        return false;
      i += 2;
    } else if (!isAllowed(c)) {
      return false;
    }
  }
  return true;
}

std::optional<Parts> split(std::string_view t) {
  if (!isAcceptable(t)) return std::nullopt;
  Parts p;
  size_t colon = t.find(':');
  p.scheme = std::string(t.substr(0, colon));
  std::string_view rest = t.substr(colon + 1);
  size_t hash = rest.find('#');
  // The fragment is cut off before the search for "?", so a "?" after "#" does not count as a
  // query. Without a "#", substr takes the whole rest.
  std::string_view beforeFragment = rest.substr(0, hash);
  size_t q = beforeFragment.find('?');
  if (q != std::string_view::npos) {
    p.hasQuery = true;
    p.query = std::string(beforeFragment.substr(q + 1));
  }
  // Without "//" there is no authority and host stays empty, though a query may still be set.
  if (rest.substr(0, 2) == "//") {
    std::string_view auth = rest.substr(2);
    auth = auth.substr(0, auth.find_first_of("/?#"));
    // The last "@" counts, so an earlier one belongs to the dropped user part.
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) auth = auth.substr(at + 1);
    // The port starts at the last ":" that stands outside brackets.
    size_t close = auth.rfind(']');
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so the port goes and "::1"
    // remains once the brackets are stripped. In "[::1]" the last colon lies before the bracket
    // and nothing is cut.
    size_t lastColon = auth.rfind(':');
    if (lastColon != std::string_view::npos && (close == std::string_view::npos || lastColon > close))
      auth = auth.substr(0, lastColon);
    if (auth.size() >= 2 && auth.front() == '[' && auth.back() == ']') auth = auth.substr(1, auth.size() - 2);
    p.host = std::string(auth);
  }
  return p;
}

std::optional<std::string> percentDecode(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '%') {
      out += t[i];
      continue;
    }
    if (i + 2 >= t.size()) return std::nullopt;
    int hi = hexValue(static_cast<unsigned char>(t[i + 1]));
    int lo = hexValue(static_cast<unsigned char>(t[i + 2]));
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter "A".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the finished bytes, because one character may be spread over several escapes.
  if (!text::validUtf8(out)) return std::nullopt;
  return out;
}

bool hasControlCharacters(std::string_view t) {
  // Works on code points, not bytes, since the bytes 0x80 to 0x9F also occur inside ordinary
  // multi-byte characters.
  for (char32_t c : text::codePoints(t))
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return false;
}

}  // namespace zk::ns::url

/*
 * Caches values with their storing time and converts bytes and text between forms: base64,
 * hexadecimal, URL escapes, dates and data-store paths. The cache guards its map with one lock;
 * the conversions are free functions that keep nothing between calls. One private decoder serves
 * the three public base64 readers, and the hexadecimal pair also turns keys into file names and
 * back. Path builders write the quoted form that the scanner-based readers take apart. Most
 * readers answer an empty optional for input they refuse, which differs from a present but empty
 * result.
 */
#include "ADMFoundationExtensions.h"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>

#include <cstring>

#include "zktext.h"

namespace text = zk::ns::text;

// ---- ADMObjectCache ----
Ref<ADMObjectCache> ADMObjectCache::objectCache() { return std::make_shared<ADMObjectCache>(); }

ADMObjectCache::ADMObjectCache() { _container.reserve(50); }

// Storing under an existing key replaces the object and restarts its age. The key check throws
// before the lock is taken.
void ADMObjectCache::cacheObject(const Value& object, const Value& key) {
  double now = zk::ns::sys::monotonicSeconds();  // taken before the lock
  if (key.isNone()) throw zk::ns::AssertionFailure("ADMObjectCache: key should be not nil");
  if (object.isNone()) return;
  std::lock_guard<std::recursive_mutex> g(_lock);
  _container[key] = Entry{object, now};
}

Value ADMObjectCache::cachedObjectForKey(const Value& key, double maxAge) {
  double now = zk::ns::sys::monotonicSeconds();
  if (key.isNone()) throw zk::ns::AssertionFailure("ADMObjectCache: key should be not nil");
  std::lock_guard<std::recursive_mutex> g(_lock);
  auto it = _container.find(key);
  if (it == _container.end()) return {};
  double age = now - it->second.stored;
  // The clock is read before the lock, so another thread may store a later time while this one
  // waits; the difference can then be slightly negative.
  if (age < 0) age = -age;
  return age <= maxAge ? it->second.object : Value();
}

void ADMObjectCache::removeObjectForKey(const Value& key) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _container.erase(key);
}

void ADMObjectCache::removeAllObjects() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _container.clear();
}

// ---- base64 ----
namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Shared with the hexadecimal reader and the path scanner below, so a change here alters what
// those accept too.
bool isB64White(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Strict decoder: pos is the place within a group of four characters and prev the last six-bit
// value, whose low bits wait for the next character. Whitespace may stand anywhere, a zero byte
// ends the input, and empty input gives empty bytes rather than a refusal. "QUI=" has values 16,
// 20, 8 and yields 0x41, 0x42.
std::optional<Bytes> decodeBase64(const char* in, size_t len) {
  // Four characters make at most three bytes, so complete input fits; emit refuses once an
  // incomplete group would go past this, as for "QQ=", where cap is 0.
  size_t cap = (len / 4) * 3;
  Bytes out;
  out.reserve(cap);
  int pos = 0;
  int prev = 0;
  auto emit = [&](uint8_t b) {
    if (out.size() >= cap) return false;
    out.push_back(b);
    return true;
  };
  size_t i = 0;
  for (; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == 0) break;
    if (isB64White(c)) continue;
    if (c == '=') {
      // Padding can only replace the third or fourth character, since one character carries just
      // six bits, less than a byte.
      if (pos == 0 || pos == 1) return std::nullopt;
      if (pos == 2) {
        // Bits that belong to no byte must be zero, so each byte sequence has one spelling apart
        // from whitespace: "QQ==" passes (16 & 15 is 0), "QR==" fails (17 & 15 is 1).
        if ((prev & 0x0F) != 0) return std::nullopt;
        ++i;
        while (i < len && in[i] && isB64White(static_cast<unsigned char>(in[i]))) ++i;
        if (i >= len || in[i] != '=') return std::nullopt;
      } else if ((prev & 0x03) != 0) {
        return std::nullopt;
      }
      // Starts past the last "="; only whitespace may follow until the end or a zero byte.
      for (++i; i < len && in[i]; ++i)
        if (!isB64White(static_cast<unsigned char>(in[i]))) return std::nullopt;
      return out;
    }
    int v = sextet(c);
    if (v < 0) return std::nullopt;
    switch (pos) {
      case 0: break;
      case 1: if (!emit(static_cast<uint8_t>((prev << 2) | (v >> 4)))) return std::nullopt; break;
      case 2: if (!emit(static_cast<uint8_t>(((prev & 0x0F) << 4) | (v >> 2)))) return std::nullopt; break;
      case 3: if (!emit(static_cast<uint8_t>(((prev & 0x03) << 6) | v))) return std::nullopt; break;
    }
    prev = v;
    pos = (pos + 1) % 4;
  }
  // Without padding the input must end on a full group.
  if (pos != 0) return std::nullopt;
  return out;
}
}  // namespace

Bytes base64Data(const Bytes& d) {
  std::string s = base64String(d);
  return Bytes(s.begin(), s.end());
}

std::string base64String(const Bytes& d) {
  std::string out;
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    out += kAlphabet[d[i] >> 2];
    out += kAlphabet[((d[i] & 0x03) << 4) | (d[i + 1] >> 4)];
    out += kAlphabet[((d[i + 1] & 0x0F) << 2) | (d[i + 2] >> 6)];
    out += kAlphabet[d[i + 2] & 0x3F];
  }
  // One left-over byte gives two characters and two pads: 0x41 becomes "QQ==". The unused low bits
  // are zero, as the decoder demands.
  if (d.size() - i == 1) {
    out += kAlphabet[d[i] >> 2];
    out += kAlphabet[(d[i] & 0x03) << 4];
    out += "==";
  } else if (d.size() - i == 2) {
    out += kAlphabet[d[i] >> 2];
    out += kAlphabet[((d[i] & 0x03) << 4) | (d[i + 1] >> 4)];
    out += kAlphabet[(d[i + 1] & 0x0F) << 2];
    out += "=";
  }
  return out;
}

// XORs the digest's four little-endian 32-bit words, so the upper half of the result is always
// zero. A failed digest answers 0, which a real fold could also produce.
uint64_t MD5Hash(const Bytes& d) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(d.data(), d.size(), md, &n, EVP_md5(), nullptr) != 1 || n != 16) return 0;
  uint32_t fold = 0;
  for (int w = 0; w < 4; ++w)
    fold ^= static_cast<uint32_t>(md[w * 4]) | static_cast<uint32_t>(md[w * 4 + 1]) << 8 |
            static_cast<uint32_t>(md[w * 4 + 2]) << 16 | static_cast<uint32_t>(md[w * 4 + 3]) << 24;
  return fold;
}

std::string hexadecimalRepresentationString(const Bytes& d) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(d.size() * 2);
  for (uint8_t b : d) {
    out += hex[b >> 4];
    out += hex[b & 0x0F];
  }
  return out;
}

std::optional<Bytes> dataWithBase64String(const std::string& t) { return decodeBase64(t.data(), t.size()); }

std::optional<Bytes> CreateBase64DecodedData(const char* t, size_t len) {
  if (!t) return std::nullopt;
  return decodeBase64(t, len);
}

// ---- text ----
std::string hexadecimalRepresentationString(const std::string& t) {
  return hexadecimalRepresentationString(Bytes(t.begin(), t.end()));
}

namespace {
int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Takes two characters at a time; a last unpaired one is ignored, so "ABC" gives the single byte
// 0xAB.
std::optional<Bytes> dataFromHexadecimalRepresentation(const std::string& t) {
  Bytes out;
  out.reserve(t.size() / 2);
  for (size_t i = 0; i + 1 < t.size(); i += 2) {
    // Read the pair as a number scanner reads a hexadecimal number.
    size_t j = i, end = i + 2;
    while (j < end && isB64White(static_cast<unsigned char>(t[j]))) ++j;
    // Only the first character after whitespace must be a digit; the number ends at the next
    // non-digit. " A" gives 0x0A and "1G" gives 0x01.
    if (j >= end || hexDigit(static_cast<unsigned char>(t[j])) < 0) return std::nullopt;
    unsigned v = 0;
    for (; j < end && hexDigit(static_cast<unsigned char>(t[j])) >= 0; ++j)
      v = v * 16 + static_cast<unsigned>(hexDigit(static_cast<unsigned char>(t[j])));
    out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

OptString stringFromHexadecimalRepresentation(const std::string& t) {
  auto d = dataFromHexadecimalRepresentation(t);
  if (!d) return std::nullopt;
  std::string s(d->begin(), d->end());
  // Decoded bytes may be anything, so those that are not valid UTF-8 are refused instead of being
  // returned as text.
  if (!text::validUtf8(s)) return std::nullopt;
  return s;
}

// An empty key would give an empty file name, so it becomes "_", which cannot clash because
// hexadecimal output never contains it.
std::string treatKeyStringAsFileName(const std::string& key) {
  return key.empty() ? "_" : hexadecimalRepresentationString(key);
}

OptString treatFileNameStringAsKey(const std::string& name) {
  if (name == "_") return std::string();
  return stringFromHexadecimalRepresentation(name);
}

// Works byte by byte, so a UTF-8 "é" becomes "%C3%A9". Reserved URL characters stay, but "%" is
// escaped to "%25"; encoding a text twice therefore changes it again.
std::string stringByEncodingToURLNotation(const std::string& t) {
  static const std::string keep = "-._~!$&'()*+,;=:/?#[]@";
  std::string out;
  char buf[4];
  for (unsigned char c : t) {
    if (isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (keep.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The root locale keeps month and day names independent of the user's settings. A format without a
// zone is read in ICU's default time zone.
std::optional<zk::ns::Date> dateUsingFormat(const std::string& t, const std::string& format) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat fmt(icu::UnicodeString::fromUTF8(format), icu::Locale::getRoot(), status);
  if (U_FAILURE(status)) return std::nullopt;
  fmt.setLenient(false);
  icu::ParsePosition pp(0);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(t);
  UDate d = fmt.parse(u, pp);
  // The whole text must be used up; trailing characters make the parse fail.
  if (pp.getErrorIndex() >= 0 || pp.getIndex() != u.length()) return std::nullopt;
  // ICU counts milliseconds, the Date takes seconds.
  return zk::ns::Date{d / 1000.0};
}

uint64_t MD5Hash(const std::string& t) { return MD5Hash(Bytes(t.begin(), t.end())); }

std::string trimCharactersInSet(const std::string& t, bool (*inSet)(char32_t)) { return text::trim(t, inSet); }

std::optional<Bytes> dataDecodedWithBase64(const std::string& t) { return decodeBase64(t.data(), t.size()); }

// ---- data-store paths ----
namespace {
const std::string kDomainStart = "domain[@name=\"";
const std::string kItemStart = "item[@key=\"";

// Cursor over a path it only refers to, so the string must outlive it. Whitespace is skipped
// before a token but kept inside quoted names.
struct Scanner {
  const std::string& s;
  size_t p = 0;
  void skip() {
    while (p < s.size() && isB64White(static_cast<unsigned char>(s[p]))) ++p;
  }
  bool take(const std::string& tok) {
    skip();
    if (s.compare(p, tok.size(), tok) != 0) return false;
    p += tok.size();
    return true;
  }
  bool upToQuote(std::string& out) {
    size_t q = s.find('"', p);
    if (q == std::string::npos) return false;
    out = s.substr(p, q - p);
    // Stops on the quote itself, so that the following take of the closing quote and bracket can
    // match it.
    p = q;
    return true;
  }
  bool atEnd() {
    skip();
    return p >= s.size();
  }
};
}  // namespace

std::string stringByConvertingToDataStoreDomainName(const std::string& n) { return kDomainStart + n + "\"]"; }
std::string stringByConvertingToDataStoreItemPath(const std::string& k) { return kItemStart + k + "\"]"; }
std::string stringByAppendingDataStorePathComponent(const std::string& path, const std::string& key) {
  return path + "/" + stringByConvertingToDataStoreItemPath(key);
}

OptString dataStoreDomainName(const std::string& path) {
  Scanner sc{path};
  if (!sc.take(kDomainStart)) return std::nullopt;
  std::string name;
  if (!sc.upToQuote(name)) return std::nullopt;
  return name;
}

// Reads an optional domain, then items parted by "/":
// domain[@name="a"]/item[@key="b"]/item[@key="c"] gives b, c. A domain must be followed by "/",
// and a path without items is refused.
std::optional<std::vector<std::string>> dataStoreKeyList(const std::string& path) {
  Scanner sc{path};
  size_t save = sc.p;
  if (sc.take(kDomainStart)) {
    std::string name;
    if (!sc.upToQuote(name) || !sc.take("\"]") || !sc.take("/")) return std::nullopt;
  } else {
    sc.p = save;
  }
  std::vector<std::string> keys;
  for (;;) {
    if (!sc.take(kItemStart)) break;
    std::string key;
    if (!sc.upToQuote(key) || !sc.take("\"]")) return std::nullopt;
    keys.push_back(key);
    // At the end, the next turn's take fails and leaves the loop with the keys gathered so far.
    if (sc.atEnd()) continue;
    if (!sc.take("/")) return std::nullopt;
  }
  if (keys.empty()) return std::nullopt;
  return keys;
}

// ---- system ----
uint32_t DMGetLocalSysVersion() { return zk::ns::sys::version(); }

// Keeps just language and region, dropping a script: "zh-Hans-CN" gives "zh-CN". A language
// without a region, such as "en", gives none.
OptString DMSystemLocaleString() {
  OptString lang = zk::ns::sys::preferredLanguage();
  if (!lang || lang->empty()) return std::nullopt;
  std::string id = *lang;
  for (char& c : id)
    if (c == '-') c = '_';
  icu::Locale loc(id.c_str());
  if (loc.isBogus()) return std::nullopt;
  std::string language = loc.getLanguage();
  std::string region = loc.getCountry();
  if (language.empty() || region.empty()) return std::nullopt;
  std::string s = language + "_" + region;
  if (s.size() > 64) return std::nullopt;
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

// Reduces a name to lower-case letters for comparison: "Light Cyan Ink" becomes "lightcyan".
OptString DMCanonicalColorName(const OptString& name) {
  if (!name) return std::nullopt;
  std::string s = text::lower(*name);
  // These words must go before the spaces do, as the leading space keeps "pink" whole. The search
  // restarts after each removal, since joining the two sides can form the word anew.
  for (const char* word : {" ink", " cartridge"}) {
    for (size_t p; (p = text::findNoCase(s, word)) != std::string::npos;) s.erase(p, strlen(word));
  }
  std::u32string cps = text::codePoints(s);
  // Runs backwards so that an erase does not shift the positions still to be visited.
  for (size_t i = cps.size(); i-- > 0;)
    if (!text::isLetter(cps[i])) cps.erase(i, 1);
  return text::utf8(cps);
}

/*
 * Converts property lists between bytes and a tree of Value objects, using libxml2 to parse XML
 * and its own code to write it. parse() hands binary input to the binary code; other input becomes
 * a libxml2 document, which Reader walks into Values, and serialise() sends Writer over the tree
 * in the opposite direction. Arrays and dicts are held through shared references, so deepCopy() is
 * needed to get separate ones. The caller's Limits bound size and nesting both when reading and
 * when writing XML, and the first error met is the one reported.
 */
#include "zkplist.h"
#include "zkbplist.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "zkfs.h"

namespace zk::plist {

// ---------------------------------------------------------------- Value / Dict

Value Value::array() { return Value(std::make_shared<Array>()); }
Value Value::dict() { return Value(std::make_shared<Dict>()); }

// Hands out a reference to the same container, not a copy of it; every other kind gives null, so a
// caller can test the kind and use the result in one step.
ArrayRef Value::asArray() const {
  if (auto p = std::get_if<ArrayRef>(&v_)) return *p;
  return nullptr;
}

DictRef Value::asDict() const {
  if (auto p = std::get_if<DictRef>(&v_)) return *p;
  return nullptr;
}

namespace {

// Beyond this, copies stop and comparisons give up: only a container that
// holds itself gets there.
constexpr int kWalkLimit = 1024;

// Rebuilds containers level by level. Past the limit an element becomes a none value, so an array
// that holds itself yields a finite nest instead of endless recursion.
Value deepCopyAt(const Value& v, int depth) {
  if (depth > kWalkLimit) return Value();
  if (auto a = v.asArray()) {
    auto out = std::make_shared<Array>();
    out->reserve(a->size());
    for (const Value& e : *a) out->push_back(deepCopyAt(e, depth + 1));
    return Value(out);
  }
  if (auto d = v.asDict()) {
    auto out = std::make_shared<Dict>();
    // Setting keys in the source's order gives the copy the same key order.
    for (const auto& [k, e] : *d) out->set(k, deepCopyAt(e, depth + 1));
    return Value(out);
  }
  return v;
}

// The kinds must match first, so integer 1 and real 1.0 differ. That check is also what allows the
// as...() results below to be used without a null test.
bool equalAt(const Value& a, const Value& b, int depth) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::None: return true;
    case Kind::String: return *a.asString() == *b.asString();
    case Kind::Integer: return *a.asInteger() == *b.asInteger();
    case Kind::Real: {
      double x = *a.asReal(), y = *b.asReal();
      // NaN counts as equal to NaN here, unlike with plain ==, so a tree that holds one still
      // equals its own copy.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case Kind::Boolean: return *a.asBoolean() == *b.asBoolean();
    case Kind::Data: return *a.asData() == *b.asData();
    case Kind::Date: return *a.asDate() == *b.asDate();
    case Kind::Array: {
      auto x = a.asArray(), y = b.asArray();
      // The same container on both sides needs no walk, which also settles a self-holding
      // container compared with itself.
      if (x == y) return true;
      if (depth > kWalkLimit || x->size() != y->size()) return false;
      for (size_t i = 0; i < x->size(); ++i)
        if (!equalAt((*x)[i], (*y)[i], depth + 1)) return false;
      return true;
    }
    case Kind::Dict: {
      auto x = a.asDict(), y = b.asDict();
      if (x == y) return true;
      if (depth > kWalkLimit || x->size() != y->size()) return false;
      for (const auto& [k, e] : *x) {
        // Looked up by key, so the order of entries does not matter. With equal sizes and unique
        // keys, checking one direction is enough.
        const Value* o = y->find(k);
        if (!o || !equalAt(e, *o, depth + 1)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

Value Value::deepCopy() const { return deepCopyAt(*this, 0); }
bool Value::operator==(const Value& other) const { return equalAt(*this, other, 0); }

// index_ maps a key to its position in entries_. The pointer returned leads straight into
// entries_, so adding, removing or clearing entries may invalidate it.
const Value* Dict::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Value* Dict::find(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// A missing key and a stored none value look the same here; find() tells them apart.
Value Dict::get(std::string_view key) const {
  const Value* v = find(key);
  return v ? *v : Value();
}

// An existing key keeps its position and just gets the new value; a new key goes to the end.
void Dict::set(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  // The size before the append is the position the new entry will have. The key is copied here
  // because the next line moves it away.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Dict::remove(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  size_t pos = it->second;
  index_.erase(it);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  // Entries behind the removed one have moved down by one, and the index must follow: after
  // removing position 1 of three, position 2 becomes 1. The cost grows with the number of keys.
  for (auto& [k, i] : index_)
    if (i > pos) --i;
  return true;
}

void Dict::clear() {
  entries_.clear();
  index_.clear();
}

// Returns copies in entry order, so the list stays valid when the dict changes later.
std::vector<std::string> Dict::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

// ---------------------------------------------------------------- dates

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  // Groups years into 400-year eras of 146097 days. The -399 makes the division round down for
  // negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year from 0: 1 March gives 0 and 1 January gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01 the era is 4, yoe 369,
  // doy 306 and doe 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days so that the result stays within 0 to 399. On the last day of an era,
  // 146096 - 100 + 4 - 1 = 145999, which divided by 365 gives 399; without the last term it would
  // give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February; the next line adds the
  // year back for those two.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; parseDate tests the month before it calls this.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits. The callers ask for at most 4, so the sum cannot overflow.
bool digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// YYYY-MM-DDTHH:MM:SS[.fraction]Z
bool parseDate(std::string_view s, double& out) {
  unsigned y, mo, d, h, mi, se;
  // Every field has a fixed position. The minimum of 20 characters also guarantees that s[19],
  // read next, exists.
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, se))
    return false;
  size_t pos = 19;
  double frac = 0;
  if (s[pos] == '.') {
    double scale = 0.1;
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac += scale * (s[pos] - '0');
      scale /= 10;
      ++pos;
    }
    // A dot needs at least one digit after it.
    if (pos == start) return false;
  }
  if (pos + 1 != s.size() || s[pos] != 'Z') return false;
  // A second of 60 is accepted for leap seconds; the sum below then makes 23:59:60 the same
  // instant as 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || se > 60) return false;
  out = static_cast<double>(daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se) + frac;
  return true;
}

bool formatDate(double seconds, std::string& out) {
  // Years 0000-9999 only: the text form has four digits.
  constexpr double kMin = -62167219200.0;  // 0000-01-01T00:00:00Z
  constexpr double kMax = 253402300800.0;  // 10000-01-01T00:00:00Z
  // The range test also makes the later cast to a 64-bit integer well defined.
  if (!std::isfinite(seconds) || seconds < kMin || seconds >= kMax) return false;
  // Rounding down rather than towards zero keeps the fraction positive before 1970: -0.25 becomes
  // second -1 plus 750000 microseconds, written as 1969-12-31T23:59:59.75Z.
  double whole = std::floor(seconds);
  int64_t micros = std::llround((seconds - whole) * 1e6);
  int64_t secs = static_cast<int64_t>(whole);
  // Rounding to microseconds can fill up a second: 0.9999999 rounds to 1000000 and must carry to
  // second 1 with no fraction.
  if (micros >= 1000000) {
    micros -= 1000000;
    ++secs;
  }
  // Rounds down for negative seconds so that rem lies within 0 to 86399: second -1 gives day -1
  // and rem 86399.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  if (y > 9999) return false;
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(y), m, d,
                        static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  out.assign(buf, static_cast<size_t>(n));
  // Trailing zeros are cut, so 500000 becomes ".5". micros is not zero here, so a digit always
  // remains behind the dot.
  if (micros) {
    std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(micros));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return true;
}

// ---------------------------------------------------------------- base64

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimXmlSpace(std::string_view s) {
  while (!s.empty() && isXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// White space may stand anywhere, and the padding may be left out.
bool decodeBase64(std::string_view s, Data& out) {
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  int groupChars = 0;
  bool padding = false;
  for (char c : s) {
    if (isXmlSpace(c)) continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    if (padding) return false;  // data after the padding
    const char* p = std::strchr(kB64, c);
    // strchr also matches the terminator of the table, so a zero byte must be refused separately.
    if (!p || c == '\0') return false;
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    groupChars = (groupChars + 1) % 4;
    // acc holds the bits not yet written out. For "TW" the values 19 and 22 make 1238 in 12 bits;
    // the top 8 give byte 77, and the low 4 bits, value 6, wait for the next character.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return groupChars != 1;  // one character cannot hold a byte
}

void encodeBase64(const Data& in, std::string& out, const std::string& indent) {
  std::string line;
  auto flush = [&] {
    out += indent;
    out += line;
    out += '\n';
    line.clear();
  };
  // Three bytes make four characters, and missing bytes count as zero and show as "=": the single
  // byte 0x4D becomes "TQ==".
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = uint32_t(in[i]) << 16;
    if (i + 1 < in.size()) n |= uint32_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= uint32_t(in[i + 2]);
    line += kB64[(n >> 18) & 63];
    line += kB64[(n >> 12) & 63];
    line += i + 1 < in.size() ? kB64[(n >> 6) & 63] : '=';
    line += i + 2 < in.size() ? kB64[n & 63] : '=';
    // 76 characters are 19 whole groups, or 57 bytes, so a group is not split over lines. The
    // indent is not counted.
    if (line.size() >= 76) flush();
  }
  if (!line.empty()) flush();
}

// ---------------------------------------------------------------- numbers

bool parseInteger(std::string_view s, int64_t& out) {
  s = trimXmlSpace(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // At least one character must follow the prefix; a bare "0x" stays decimal and fails at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // One sign at most, and it goes before the prefix: "--5" and "0x-5" are refused.
  if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // The whole text must be used up, so "12a" is an error, as is a number beyond 64 bits.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    // The smallest value has a magnitude one above INT64_MAX, which cannot be negated as a signed
    // number, so it is set directly. 9223372036854775808 passes with a minus sign and fails
    // without one.
    if (mag > uint64_t(INT64_MAX) + 1) return false;
    out = mag == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  } else {
    if (mag > uint64_t(INT64_MAX)) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

// Folds a alone, and ASCII letters only, so b must be given in lower case.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

bool parseReal(std::string_view s, double& out) {
  s = trimXmlSpace(s);
  bool neg = false;
  std::string_view body = s;
  // The sign is taken off here because from_chars does not accept a leading plus.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // A sign before nan is accepted and dropped.
  if (equalsNoCase(body, "nan")) {
    out = std::nan("");
    return true;
  }
  if (equalsNoCase(body, "inf") || equalsNoCase(body, "infinity")) {
    out = neg ? -INFINITY : INFINITY;
    return true;
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return false;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Trailing characters make the number invalid, as in "1.5x"; this is tested before the range
  // error is looked at.
  if (p != body.data() + body.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity and underflow as zero, as strtod would.
    auto e = body.find_first_of("eE");
    v = (e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-') ? 0.0 : INFINITY;
  } else if (ec != std::errc()) {
    return false;
  }
  // Applied last, so it also covers the out-of-range case: "-1e999" becomes minus infinity.
  out = neg ? -v : v;
  return true;
}

std::string formatReal(double d) {
  // These three spellings are ones that parseReal accepts.
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, so
  // 0.1 is written as "0.1".
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

// ---------------------------------------------------------------- reader

struct ParseGuard {
  // Set by the first callback that refuses the document; parse() looks at it before libxml2's own
  // verdict.
  bool refused = false;
  std::string why;
};

ParseGuard* guardOf(void* ctx) {
  // libxml2 passes the parser context to these callbacks, and parse() has put the guard into its
  // _private field.
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  return ctxt ? static_cast<ParseGuard*>(ctxt->_private) : nullptr;
}

void refuse(void* ctx, const char* why) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (ParseGuard* g = guardOf(ctx); g && !g->refused) {
    g->refused = true;
    g->why = why;
  }
  // Stops the parser at once, so the rest of the document is not processed.
  xmlStopParser(ctxt);
}

// Refusing the declaration itself means that nested entities cannot expand into huge text. The
// predefined ones for ampersands and angle brackets need no declaration and still work.
void onEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  refuse(ctx, "entity declarations are not allowed");
}

void onUnparsedEntityDecl(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {
  refuse(ctx, "entity declarations are not allowed");
}

xmlParserInputPtr onResolveEntity(void* ctx, const xmlChar*, const xmlChar*) {
  refuse(ctx, "external resources are not loaded");
  return nullptr;
}

// Left empty so that a document type line naming an outside DTD, common in property lists, is
// accepted while the DTD is not loaded.
void onExternalSubset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}

void onStructuredError(void*, xmlErrorPtr) {}  // kept in the context; never printed

void initLibxml() {
  static std::once_flag once;
  // Several threads may parse for the first time together; call_once lets one of them initialise
  // while the others wait.
  std::call_once(once, [] { xmlInitParser(); });
}

std::string errorText(xmlParserCtxtPtr ctxt) {
  // The message belongs to the context, so this must run before the context is freed.
  const xmlError& e = ctxt->lastError;
  std::string msg = e.message ? e.message : "malformed document";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  for (char& c : msg)
    if (c == '\n') c = ' ';  // libxml2 splits some messages over lines
  if (e.line > 0) msg = "line " + std::to_string(e.line) + ": " + msg;
  return msg;
}

const char* nameOf(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

bool isElement(const xmlNode* n) { return n->type == XML_ELEMENT_NODE; }

// Turns a libxml2 tree into Values. A method that returns false has already recorded the reason
// through fail(), so its callers just pass the false upwards.
struct Reader {
  int maxDepth;
  std::string error;

  bool fail(const std::string& why, const xmlNode* at) {
    // Keeps the first message, which comes from the place nearest the fault.
    if (error.empty()) {
      error = why;
      if (at && at->line > 0) error = "line " + std::to_string(at->line) + ": " + why;
    }
    return false;
  }

  // Text of an element that holds only text: CDATA counts, comments and
  // processing instructions are skipped.
  bool textOf(const xmlNode* el, std::string& out) {
    out.clear();
    // Pieces are joined: "ab", a comment and "cd" read as "abcd".
    for (const xmlNode* c = el->children; c; c = c->next) {
      switch (c->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
          if (c->content) out += reinterpret_cast<const char*>(c->content);
          break;
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
          break;
        // Entities are not substituted, so a reference shows up as its own node; it is an error
        // rather than a silent gap in the text.
        case XML_ENTITY_REF_NODE:
          return fail("entity references are not allowed", c);
        default:
          return fail(std::string("<") + nameOf(el) + "> holds markup", c);
      }
    }
    return true;
  }

  // Containers hold elements and white space only.
  bool onlyWhitespaceBetween(const xmlNode* c) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      std::string_view t = c->content ? reinterpret_cast<const char*>(c->content) : "";
      // CDATA is held to the same rule as plain text here.
      if (!trimXmlSpace(t).empty()) return fail("text outside a value", c);
      return true;
    }
    if (c->type == XML_COMMENT_NODE || c->type == XML_PI_NODE) return true;
    if (c->type == XML_ENTITY_REF_NODE) return fail("entity references are not allowed", c);
    return fail("unexpected node", c);
  }

  // depth is the number of containers around el. out is assigned on success alone, so a half-read
  // container does not reach the caller.
  bool value(const xmlNode* el, int depth, Value& out) {
    std::string_view name = nameOf(el);
    if (el->ns) return fail("namespaced element <" + std::string(name) + ">", el);
    if (name == "dict" || name == "array") {
      // This also bounds the recursion. With a limit of 2, containers at depths 0 and 1 pass and
      // one at depth 2 fails.
      if (depth + 1 > maxDepth) return fail("nesting deeper than " + std::to_string(maxDepth), el);
      if (name == "array") {
        auto arr = std::make_shared<Array>();
        for (const xmlNode* c = el->children; c; c = c->next) {
          if (!isElement(c)) {
            if (!onlyWhitespaceBetween(c)) return false;
            continue;
          }
          Value v;
          if (!value(c, depth + 1, v)) return false;
          arr->push_back(std::move(v));
        }
        out = Value(arr);
        return true;
      }
      auto dict = std::make_shared<Dict>();
      // Null while a key is expected, otherwise the key element still waiting for its value; it
      // also supplies the line number if none follows.
      const xmlNode* pendingKey = nullptr;
      std::string key;
      for (const xmlNode* c = el->children; c; c = c->next) {
        if (!isElement(c)) {
          if (!onlyWhitespaceBetween(c)) return false;
          continue;
        }
        if (!pendingKey) {
          if (std::string_view(nameOf(c)) != "key" || c->ns) return fail("<dict> entry without a <key>", c);
          if (!textOf(c, key)) return false;
          pendingKey = c;
          continue;
        }
        Value v;
        if (!value(c, depth + 1, v)) return false;
        // When a key occurs twice, the later value wins and the first position stays.
        dict->set(std::move(key), std::move(v));
        key.clear();
        pendingKey = nullptr;
      }
      if (pendingKey) return fail("<key> without a value", pendingKey);
      out = Value(dict);
      return true;
    }
    std::string text;
    if (!textOf(el, text)) return false;
    if (name == "string") {
      // Strings keep their white space exactly, as do keys; numbers, dates and data tolerate it
      // around the value.
      out = Value(std::move(text));
    } else if (name == "integer") {
      int64_t i = 0;
      // Quotes at most 40 bytes of the input, so a bad document cannot make the message huge.
      if (!parseInteger(text, i)) return fail("bad <integer> \"" + text.substr(0, 40) + "\"", el);
      out = Value::integer(i);
    } else if (name == "real") {
      double d = 0;
      if (!parseReal(text, d)) return fail("bad <real> \"" + text.substr(0, 40) + "\"", el);
      out = Value::real(d);
    } else if (name == "true" || name == "false") {
      if (!trimXmlSpace(text).empty()) return fail("<" + std::string(name) + "> must be empty", el);
      out = Value::boolean(name == "true");
    } else if (name == "data") {
      Data bytes;
      if (!decodeBase64(text, bytes)) return fail("bad base64 in <data>", el);
      out = Value::data(std::move(bytes));
    } else if (name == "date") {
      double secs = 0;
      if (!parseDate(trimXmlSpace(text), secs)) return fail("bad <date> \"" + text.substr(0, 40) + "\"", el);
      out = Value::date(secs);
    } else if (name == "key") {
      return fail("<key> outside a <dict>", el);
    } else {
      return fail("unknown element <" + std::string(name.substr(0, 40)) + ">", el);
    }
    return true;
  }

  bool document(const xmlNode* root, Value& out) {
    // The plist wrapper is optional: a root with any other name is read as the value itself.
    if (std::string_view(nameOf(root)) != "plist" || root->ns) return value(root, 0, out);
    const xmlNode* only = nullptr;
    for (const xmlNode* c = root->children; c; c = c->next) {
      if (!isElement(c)) {
        if (!onlyWhitespaceBetween(c)) return false;
        continue;
      }
      if (only) return fail("<plist> holds more than one value", c);
      only = c;
    }
    if (!only) {
      // An empty plist element reads as a none value, the same form that serialise() writes for
      // one.
      out = Value();
      return true;
    }
    return value(only, 0, out);
  }
};

// ---------------------------------------------------------------- writer

// Appends s escaped for XML text; false when s is not valid UTF-8 or holds a
// character XML 1.0 cannot carry.
bool appendEscaped(std::string& out, std::string_view s) {
  // On failure, out may already hold the first part of s, so the caller must discard it.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;  // a raw CR would read back as LF
        case '\t':
        case '\n': out += char(c); break;
        default:
          if (c < 0x20) return false;  // no XML 1.0 form, not even as a reference
          out += char(c);
      }
      ++p;
      continue;
    }
    int len;
    uint32_t cp;
    // The lead byte gives the length and the top bits of the character; a stray continuation byte
    // matches none of the three patterns.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // The sequence is cut off by the end of the text.
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr uint32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values out of range. C0 80 decodes to 0, below the
    // 0x80 that two bytes must reach, and fails; E2 82 AC decodes to 0x20AC and passes.
    if (cp < kMinForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
      return false;
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
    p += len;
  }
  return true;
}

// Appends to out while it walks the tree. After a failure out holds a partial document, which
// serialise() drops.
struct Writer {
  int maxDepth;
  std::string out;
  std::string error;

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  // The reader (libxml2 without its huge-document mode) takes no text node
  // longer than this.
  bool textFits(size_t from) {
    // from is the offset at which the text starts. The length is measured after escaping, and for
    // data with indents and line breaks included.
    return out.size() - from <= XML_MAX_TEXT_LENGTH || fail("a text or data value too long to read back");
  }

  bool element(const char* tag, std::string_view text, const std::string& indent) {
    out += indent;
    out += '<';
    out += tag;
    out += '>';
    const size_t from = out.size();
    if (!appendEscaped(out, text)) return fail(std::string("<") + tag + "> text is not valid UTF-8 or holds a control character");
    if (!textFits(from)) return false;
    out += "</";
    out += tag;
    out += ">\n";
    return true;
  }

  bool value(const Value& v, int depth, const std::string& indent) {
    switch (v.kind()) {
      // XML property lists have no element for a none value; one at the top is handled by
      // serialise() before it gets here.
      case Kind::None: return fail("a none value inside a container");
      case Kind::String: return element("string", *v.asString(), indent);
      case Kind::Integer: return element("integer", std::to_string(*v.asInteger()), indent);
      case Kind::Real: return element("real", formatReal(*v.asReal()), indent);
      case Kind::Boolean:
        out += indent;
        out += *v.asBoolean() ? "<true/>\n" : "<false/>\n";
        return true;
      case Kind::Data: {
        const Data& d = *v.asData();
        if (d.empty()) {
          out += indent + "<data></data>\n";
          return true;
        }
        out += indent + "<data>\n";
        const size_t from = out.size();
        encodeBase64(d, out, indent);
        if (!textFits(from)) return false;
        out += indent + "</data>\n";
        return true;
      }
      case Kind::Date: {
        std::string text;
        // Covers infinite and NaN dates as well, which formatDate refuses too.
        if (!formatDate(v.asDate()->seconds, text)) return fail("a date outside the years 0000-9999");
        return element("date", text, indent);
      }
      case Kind::Array: {
        // Counts depth as Reader does, so what is written under a limit can be read under the same
        // limit. It also ends the walk of a container that holds itself.
        if (depth + 1 > maxDepth) return fail("nesting deeper than " + std::to_string(maxDepth));
        auto a = v.asArray();
        if (a->empty()) {
          out += indent + "<array/>\n";
          return true;
        }
        out += indent + "<array>\n";
        std::string inner = indent + '\t';
        for (const Value& e : *a)
          if (!value(e, depth + 1, inner)) return false;
        out += indent + "</array>\n";
        return true;
      }
      case Kind::Dict: {
        if (depth + 1 > maxDepth) return fail("nesting deeper than " + std::to_string(maxDepth));
        auto d = v.asDict();
        if (d->empty()) {
          out += indent + "<dict/>\n";
          return true;
        }
        out += indent + "<dict>\n";
        std::string inner = indent + '\t';
        for (const auto& [k, e] : *d) {
          // Keys go through the same escaping and length check as strings, so a key that XML
          // cannot carry fails the whole document.
          if (!element("key", k, inner)) return false;
          if (!value(e, depth + 1, inner)) return false;
        }
        out += indent + "</dict>\n";
        return true;
      }
    }
    return fail("unknown kind");
  }
};

}  // namespace

ParseResult parse(std::string_view bytes, const Limits& limits) {
  // Decided before the XML size checks; the binary parser receives the limits itself.
  if (binary::isBinary(bytes)) return binary::parseBinary(bytes, limits);
  ParseResult r;
  // libxml2 takes the length as an int, so INT_MAX applies even when the caller's limit is higher.
  if (bytes.size() > limits.maxBytes || bytes.size() > static_cast<size_t>(INT_MAX)) {
    r.error = "document larger than " + std::to_string(limits.maxBytes) + " bytes";
    return r;
  }
  if (bytes.empty()) {
    r.error = "empty document";
    return r;
  }
  initLibxml();
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()));
  if (!ctxt) {
    r.error = "out of memory";
    return r;
  }
  ParseGuard guard;
  // The guard is a local variable, which is enough because the parse ends within this function.
  ctxt->_private = &guard;
  // No network, no DTD loading, no entity substitution, no huge-document mode.
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
  // Set after the options, since applying options can change handlers, and before parsing starts.
  if (ctxt->sax) {
    ctxt->sax->entityDecl = onEntityDecl;
    ctxt->sax->unparsedEntityDecl = onUnparsedEntityDecl;
    ctxt->sax->resolveEntity = onResolveEntity;
    ctxt->sax->externalSubset = onExternalSubset;
    ctxt->sax->serror = onStructuredError;
  }
  xmlParseDocument(ctxt);
  xmlDocPtr doc = ctxt->myDoc;
  // Takes the document out of the context: freeing the context does not free it, so this function
  // must.
  ctxt->myDoc = nullptr;
  // A refusal also leaves the document incomplete, so it is tested first; otherwise libxml2's
  // general message would hide the real reason.
  if (guard.refused) {
    r.error = guard.why;
  } else if (!ctxt->wellFormed || !doc) {
    r.error = errorText(ctxt);
  } else if (const xmlNode* root = xmlDocGetRootElement(doc); !root) {
    r.error = "no root element";
  } else {
    Reader reader{limits.maxDepth, {}};
    if (!reader.document(root, r.value)) {
      r.error = reader.error;
      r.value = Value();
    }
  }
  // The Values hold their own copies of the text, so the document can go once Reader is done.
  if (doc) xmlFreeDoc(doc);
  xmlFreeParserCtxt(ctxt);
  return r;
}

ParseResult parseFile(const std::string& path, const Limits& limits) {
  ParseResult r;
  std::string bytes;
  // readFile has put its reason into r.error, and the value stays none.
  if (!detail::readFile(path, limits.maxBytes, bytes, &r.error)) return r;
  return parse(bytes, limits);
}

std::optional<std::string> serialise(const Value& value, std::string* error, const Limits& limits) {
  Writer w{limits.maxDepth, {}, {}};
  w.out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  if (value.isNone()) {
    w.out += "<plist version=\"1.0\"/>\n";
    return w.out;
  }
  w.out += "<plist version=\"1.0\">\n";
  if (!w.value(value, 0, "")) {
    if (error) *error = w.error;
    return std::nullopt;
  }
  w.out += "</plist>\n";
  // Tested once the text is complete; a document of exactly maxBytes is still allowed, as it is in
  // parse().
  if (w.out.size() > limits.maxBytes) {
    if (error) *error = "document larger than " + std::to_string(limits.maxBytes) + " bytes";
    return std::nullopt;
  }
  return std::move(w.out);
}

std::optional<std::string> serialise(const Value& value, Format format, std::string* error, const Limits& limits) {
  if (format == Format::Binary) return binary::serialiseBinary(value, error, limits);
  return serialise(value, error, limits);
}

bool writeFile(const std::string& path, const Value& value, std::string* error, unsigned int mode,
               const Limits& limits) {
  // The whole document is built before the file is touched, so a tree that cannot be written
  // leaves the old file in place. This function writes the XML form.
  auto bytes = serialise(value, error, limits);
  if (!bytes) return false;
  return detail::writeFileAtomic(path, *bytes, mode, error);
}

bool replaceFile(const std::string& path, const Value& value, Format format, std::string* error, unsigned int mode,
                 const Limits& limits) {
  auto bytes = serialise(value, format, error, limits);
  if (!bytes) return false;
  // Unlike writeFile, an existing regular file passes on its owner, group and mode, and the mode
  // argument counts just for a new file.
  return detail::replaceFileKeepingOwner(path, *bytes, mode, error);
}

}  // namespace zk::plist

// The binary property-list form ("bplist00"), through libplist: its coder is
// well kept and fuzzed, so none of our own. libplist's tree is converted to
// ours and back; our nesting and size limits apply to what it hands over.
#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include "zkbplist.h"

namespace zk::plist::binary {

namespace {

// Seconds between the Unix epoch and the binary form's epoch, 2001-01-01.
constexpr double kEpoch2001 = 978307200.0;

struct NodeFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using Node = std::unique_ptr<void, NodeFree>;

struct CFree {
  void operator()(char* p) const { std::free(p); }
};
using CText = std::unique_ptr<char, CFree>;

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += len;
  }
  return true;
}

// The library turns every reference to a shared object into a copy of its
// own, so a few hundred bytes of arrays that each refer twice to the next can
// expand into gigabytes. Before the library sees a document, its object
// table is walked once (no values decoded): references must lie inside the
// table, nothing may hold itself, and the tree the references spell out must
// stay within the nesting limit and `maxNodes` nodes.
class ExpansionCheck {
 public:
  ExpansionCheck(std::string_view bytes, size_t maxNodes, int maxDepth)
      : b_(bytes), maxNodes_(maxNodes), maxDepth_(maxDepth) {}

  bool run(std::string& why) {
    if (b_.size() < 8 + 32) return refuse(why, "too short for a binary property list");
    const size_t t = b_.size() - 32;
    offsetSize_ = u8(t + 6);
    refSize_ = u8(t + 7);
    const uint64_t count = be(t + 8, 8), top = be(t + 16, 8), table = be(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return refuse(why, "a damaged trailer");
    if (count == 0 || top >= count || table < 8 || table > t || (t - table) / offsetSize_ < count) {
      return refuse(why, "a damaged object table");
    }
    table_ = static_cast<size_t>(table);
    count_ = static_cast<size_t>(count);
    state_.assign(count_, 0);
    nodes_.assign(count_, 0);
    uint64_t n = 0;
    if (!walk(static_cast<size_t>(top), 1, n)) return refuse(why, why_);
    return true;
  }

 private:
  static bool refuse(std::string& why, const char* text) {
    why = text;
    return false;
  }
  uint8_t u8(size_t at) const { return static_cast<uint8_t>(b_[at]); }
  uint64_t be(size_t at, size_t n) const {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | u8(at + i);
    return v;
  }
  bool fail(const char* why) {
    why_ = why;
    return false;
  }
  // An object's element count: the marker's low nibble, or, when that is
  // 0xF, the integer object that follows; p moves past it.
  bool countAt(uint8_t marker, size_t& p, uint64_t& count) const {
    count = marker & 0x0F;
    if (count != 0x0F) return true;
    if (p >= table_) return false;
    const uint8_t intMarker = u8(p);
    const size_t width = size_t{1} << (intMarker & 0x0F);
    if ((intMarker >> 4) != 0x1 || width > 8 || p + 1 + width > table_) return false;
    count = be(p + 1, width);
    p += 1 + width;
    return true;
  }

  // Counts the nodes of object i's expanded tree into n (memoised: a shared
  // object is counted once per reference, walked once).
  bool walk(size_t i, int depth, uint64_t& n) {
    if (state_[i] == 2) {
      n += nodes_[i];
      return n <= maxNodes_ || fail("expands beyond the size limit");
    }
    if (state_[i] == 1) return fail("an object that holds itself");
    const uint64_t at = be(table_ + i * offsetSize_, offsetSize_);
    if (at < 8 || at >= table_) return fail("an object outside the document");
    const uint8_t marker = u8(static_cast<size_t>(at));
    const uint8_t kind = marker >> 4;
    if (kind != 0xA && kind != 0xC && kind != 0xD) {
      state_[i] = 2;
      nodes_[i] = 1;
      ++n;
      return n <= maxNodes_ || fail("expands beyond the size limit");
    }
    if (depth > maxDepth_) return fail("nested too deeply");
    size_t p = static_cast<size_t>(at) + 1;
    uint64_t items = 0;
    if (!countAt(marker, p, items)) return fail("a damaged object");
    const uint64_t refs = kind == 0xD ? 2 * items : items;
    if (items > table_ || refs > (table_ - p) / refSize_) return fail("a damaged object");
    state_[i] = 1;
    uint64_t own = 1;
    for (uint64_t r = 0; r < refs; ++r) {
      const uint64_t child = be(p + static_cast<size_t>(r) * refSize_, refSize_);
      if (child >= count_) return fail("a reference outside the object table");
      if (kind == 0xD && r < items && !keyIsText(static_cast<size_t>(child))) return false;
      if (!walk(static_cast<size_t>(child), depth + 1, own)) return false;
      if (own > maxNodes_) return fail("expands beyond the size limit");
    }
    state_[i] = 2;
    nodes_[i] = own;
    n += own;
    return n <= maxNodes_ || fail("expands beyond the size limit");
  }

  // A dictionary key must be a string without a NUL character: the library
  // stops the process when it hands out such a key.
  bool keyIsText(size_t i) {
    const uint64_t at = be(table_ + i * offsetSize_, offsetSize_);
    if (at < 8 || at >= table_) return fail("an object outside the document");
    const uint8_t marker = u8(static_cast<size_t>(at));
    const uint8_t kind = marker >> 4;
    if (kind != 0x5 && kind != 0x6) return fail("a key that is not text");
    size_t p = static_cast<size_t>(at) + 1;
    uint64_t units = 0;
    if (!countAt(marker, p, units)) return fail("a damaged key");
    const size_t unit = kind == 0x6 ? 2 : 1;
    if (units > (table_ - p) / unit) return fail("a damaged key");
    for (uint64_t k = 0; k < units; ++k) {
      if (be(p + static_cast<size_t>(k) * unit, unit) == 0) return fail("a key holding a NUL character");
    }
    return true;
  }

  std::string_view b_;
  size_t maxNodes_;
  int maxDepth_;
  size_t offsetSize_ = 0, refSize_ = 0, table_ = 0, count_ = 0;
  std::vector<uint8_t> state_;    // 0 unseen, 1 being walked, 2 counted
  std::vector<uint64_t> nodes_;   // expanded nodes of each counted object
  const char* why_ = "";
};

struct Reader {
  int maxDepth;
  std::string error;

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  // An integer above 2^63 - 1 and a negative one come back from libplist as
  // the same 64 bits; its XML text tells them apart.
  bool integerOf(plist_t node, int64_t& out) {
    uint64_t u = 0;
    plist_get_uint_val(node, &u);
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(u);
      return true;
    }
    Node copy(plist_copy(node));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(copy.get(), &xml, &length);
    CText text(xml);
    if (!xml || !std::strstr(xml, "<integer>-")) return fail("integer out of range");
    out = static_cast<int64_t>(u);
    return true;
  }

  bool value(plist_t node, int depth, Value& out) {
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out = Value::boolean(b != 0);
        return true;
      }
      case PLIST_UINT: {
        int64_t i = 0;
        if (!integerOf(node, i)) return false;
        out = Value::integer(i);
        return true;
      }
      case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        out = Value::real(d);
        return true;
      }
      case PLIST_STRING: {
        // By pointer and length: the copying accessor stops the process on
        // text holding a NUL character.
        uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        std::string str = s ? std::string(s, length) : std::string();
        if (str.find('\0') != std::string::npos) return fail("text holding a NUL character");
        if (!validUtf8(str)) return fail("text that is not UTF-8");
        out = Value(std::move(str));
        return true;
      }
      case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        CText data(bytes);
        const auto* p = reinterpret_cast<const uint8_t*>(bytes);
        out = Value::data(p ? Data(p, p + length) : Data());
        return true;
      }
      case PLIST_DATE: {
        // The library hands a date out as seconds cut toward zero and the
        // size of what is left in microseconds, so before 2001 the
        // microseconds count back from the seconds. (In the last second of
        // 2000 the sign is lost: such a date reads half a second or so late.)
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        const double fraction = std::abs(usec) / 1e6;
        out = Value::date(kEpoch2001 + sec + (sec < 0 ? -fraction : fraction));
        return true;
      }
      case PLIST_ARRAY: {
        if (depth + 1 > maxDepth) return fail("nested deeper than " + std::to_string(maxDepth));
        Value array = Value::array();
        const uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
          Value item;
          if (!value(plist_array_get_item(node, i), depth + 1, item)) return false;
          array.asArray()->push_back(std::move(item));
        }
        out = std::move(array);
        return true;
      }
      case PLIST_DICT: {
        if (depth + 1 > maxDepth) return fail("nested deeper than " + std::to_string(maxDepth));
        Value dict = Value::dict();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        bool ok = true;
        for (;;) {
          char* key = nullptr;
          plist_t item = nullptr;
          plist_dict_next_item(node, it, &key, &item);
          CText keyText(key);
          if (!item) break;
          std::string k = key ? key : "";
          Value v;
          if (!validUtf8(k)) {
            ok = fail("a key that is not UTF-8");
            break;
          }
          if (!value(item, depth + 1, v)) {
            ok = false;
            break;
          }
          dict.asDict()->set(std::move(k), std::move(v));
        }
        std::free(it);
        if (!ok) return false;
        out = std::move(dict);
        return true;
      }
      case PLIST_UID:
        return fail("an archiver object reference, which is no property-list value");
      default:
        return fail("an element of unknown kind");
    }
  }
};

struct Writer {
  int maxDepth;
  std::string error;

  plist_t fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return nullptr;
  }

  plist_t node(const Value& v, int depth) {
    switch (v.kind()) {
      case Kind::String:
        if (!validUtf8(*v.asString())) return fail("text that is not UTF-8");
        if (v.asString()->find('\0') != std::string::npos) return fail("text holding a NUL character");
        return plist_new_string(v.asString()->c_str());
      case Kind::Integer:
        // Negative values go out as the form's signed 8-byte integers.
        return plist_new_uint(static_cast<uint64_t>(*v.asInteger()));
      case Kind::Real:
        return plist_new_real(*v.asReal());
      case Kind::Boolean:
        return plist_new_bool(*v.asBoolean() ? 1 : 0);
      case Kind::Data: {
        const Data& d = *v.asData();
        return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
      }
      case Kind::Date: {
        const double since2001 = v.asDate()->seconds - kEpoch2001;
        if (!std::isfinite(since2001)) return fail("a date that is not a number");
        double whole = std::floor(since2001);
        double usec = std::round((since2001 - whole) * 1e6);
        if (usec >= 1e6) whole += 1, usec = 0;
        if (whole < INT32_MIN || whole > INT32_MAX) return fail("a date outside the binary form's range");
        return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(usec));
      }
      case Kind::Array: {
        if (depth + 1 > maxDepth) return fail("nested deeper than " + std::to_string(maxDepth));
        Node array(plist_new_array());
        for (const Value& item : *v.asArray()) {
          plist_t child = node(item, depth + 1);
          if (!child) return nullptr;
          plist_array_append_item(array.get(), child);
        }
        return array.release();
      }
      case Kind::Dict: {
        if (depth + 1 > maxDepth) return fail("nested deeper than " + std::to_string(maxDepth));
        Node dict(plist_new_dict());
        for (const auto& [key, item] : *v.asDict()) {
          if (!validUtf8(key) || key.find('\0') != std::string::npos) return fail("a key that is not UTF-8 text");
          plist_t child = node(item, depth + 1);
          if (!child) return nullptr;
          plist_dict_set_item(dict.get(), key.c_str(), child);
        }
        return dict.release();
      }
      case Kind::None:
        return fail("a none value inside a container");
    }
    return fail("unknown kind");
  }
};

}  // namespace

bool isBinary(std::string_view bytes) { return bytes.size() >= 8 && bytes.substr(0, 8) == "bplist00"; }

ParseResult parseBinary(std::string_view bytes, const Limits& limits) {
  ParseResult r;
  r.format = Format::Binary;
  if (bytes.size() > limits.maxBytes || bytes.size() > UINT32_MAX) {
    r.error = "document larger than " + std::to_string(limits.maxBytes) + " bytes";
    return r;
  }
  // One node for every eight bytes the byte limit allows.
  ExpansionCheck check(bytes, std::max<size_t>(limits.maxBytes / 8, 64), limits.maxDepth);
  if (!check.run(r.error)) return r;
  plist_t root = nullptr;
  plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  Node owned(root);
  if (!root) {
    r.error = "not a binary property list";
    return r;
  }
  Reader reader{limits.maxDepth, {}};
  if (!reader.value(root, 0, r.value)) {
    r.error = reader.error;
    r.value = Value();
  }
  return r;
}

std::optional<std::string> serialiseBinary(const Value& value, std::string* error, const Limits& limits) {
  auto fail = [&](std::string why) -> std::optional<std::string> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (value.isNone()) return fail("nothing to write: the binary form has no empty document");
  Writer w{limits.maxDepth, {}};
  Node root(w.node(value, 0));
  if (!root) return fail(w.error);
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.get(), &bytes, &length);
  if (!bytes) return fail("the binary form could not be written");
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  if (out.size() > limits.maxBytes) return fail("document larger than " + std::to_string(limits.maxBytes) + " bytes");
  return out;
}

}  // namespace zk::plist::binary

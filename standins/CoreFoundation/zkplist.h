// Property lists: one value tree, one reader and one writer for each of the
// two forms, XML and binary ("bplist00"). A parse reports the form it read,
// so a caller can write a file back in the form it found.
//
// Kinds: none, string (UTF-8), integer (int64), real (double), boolean, data
// (bytes), date (seconds since 1970-01-01T00:00:00Z), array and dict. Arrays
// and dicts are held by std::shared_ptr: copying a Value shares the
// container, so a change through one copy is seen through every other
// (deepCopy() gives an independent tree). Dict keys keep insertion order;
// a parsed file keeps document order.
//
// The reader runs libxml2 with no network access, no DTD loading, no entity
// declarations (a document that declares any is refused, so neither external
// entities nor entity expansion bombs can reach us), a byte limit and a
// nesting limit. The writer refuses text that XML cannot carry and trees
// deeper than the nesting limit (which also catches a container that holds
// itself), so whatever it writes reads back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zkpath.h"

namespace zk::plist {

enum class Kind { None, String, Integer, Real, Boolean, Data, Date, Array, Dict };

class Value;
class Dict;
using Array = std::vector<Value>;
using Data = std::vector<uint8_t>;
using ArrayRef = std::shared_ptr<Array>;
using DictRef = std::shared_ptr<Dict>;

struct Date {
  double seconds = 0;  // since 1970-01-01T00:00:00Z
  bool operator==(const Date&) const = default;
};

class ZKCF_API Value {
 public:
  Value() = default;  // Kind::None
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(const char* s) : v_(std::string(s ? s : "")) {}
  explicit Value(ArrayRef a) : v_(a ? Storage(std::move(a)) : Storage()) {}
  explicit Value(DictRef d) : v_(d ? Storage(std::move(d)) : Storage()) {}

  static Value string(std::string s) { return Value(std::move(s)); }
  static Value integer(int64_t i) { Value v; v.v_ = i; return v; }
  static Value real(double d) { Value v; v.v_ = d; return v; }
  static Value boolean(bool b) { Value v; v.v_ = b; return v; }
  static Value data(Data bytes) { Value v; v.v_ = std::move(bytes); return v; }
  static Value date(double secondsSince1970) { Value v; v.v_ = Date{secondsSince1970}; return v; }
  static Value array();  // a new empty array
  static Value dict();   // a new empty dict

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNone() const { return kind() == Kind::None; }

  // Typed access: nullptr when the value is of another kind.
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const int64_t* asInteger() const { return std::get_if<int64_t>(&v_); }
  const double* asReal() const { return std::get_if<double>(&v_); }
  const bool* asBoolean() const { return std::get_if<bool>(&v_); }
  const Data* asData() const { return std::get_if<Data>(&v_); }
  const Date* asDate() const { return std::get_if<Date>(&v_); }
  // The shared container itself; changes through it are seen by all holders.
  ArrayRef asArray() const;
  DictRef asDict() const;

  // An independent tree: containers are copied all the way down. A container
  // that holds itself is copied to the nesting limit and no further.
  Value deepCopy() const;

  // Deep value equality. Dicts compare as key sets (order does not matter),
  // arrays element by element; an integer never equals a real.
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

 private:
  using Storage = std::variant<std::monostate, std::string, int64_t, double, bool, Data, Date, ArrayRef, DictRef>;
  Storage v_;
};

// Insertion-ordered string-keyed map.
class ZKCF_API Dict {
 public:
  using Entry = std::pair<std::string, Value>;
  using const_iterator = std::vector<Entry>::const_iterator;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // nullptr when absent.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The value, or a none value when absent.
  Value get(std::string_view key) const;
  // Replaces in place (the key keeps its position) or appends.
  void set(std::string key, Value value);
  bool remove(std::string_view key);
  void clear();
  std::vector<std::string> keys() const;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
};

struct Limits {
  size_t maxBytes = 16u << 20;  // documents above this are refused unread
  int maxDepth = 64;            // containers inside containers, the top one counted
};

enum class Format { XML, Binary };

struct ParseResult {
  Value value;
  std::string error;  // empty on success
  Format format = Format::XML;  // the form the document was in
  bool ok() const { return error.empty(); }
};

// Parses a binary document (it starts "bplist00") or an XML one, whose root
// is <plist> holding one value (or a bare value element). An empty <plist/>
// gives a none value. The limits apply to either form.
ZKCF_API ParseResult parse(std::string_view bytes, const Limits& limits = {});
ZKCF_API ParseResult parseFile(const std::string& path, const Limits& limits = {});

// The XML form, UTF-8, with a <plist version="1.0"> root; nullopt (and the
// reason in *error) when the tree cannot be written: none values inside
// containers, text XML cannot carry, invalid UTF-8, dates outside the years
// 0000-9999, nesting beyond limits.maxDepth, a single text or data value of
// more than 10 000 000 characters, or a document above limits.maxBytes.
ZKCF_API std::optional<std::string> serialise(const Value& value, std::string* error = nullptr,
                                              const Limits& limits = {});
// The given form. The binary form keeps dates to the microsecond (the XML
// form to the second) and cannot hold a none value at the top.
ZKCF_API std::optional<std::string> serialise(const Value& value, Format format, std::string* error = nullptr,
                                              const Limits& limits = {});
// serialise() and then an atomic replace of the file (temporary in the same
// folder, then rename); the file gets exactly `mode`.
ZKCF_API bool writeFile(const std::string& path, const Value& value, std::string* error = nullptr,
                        unsigned int mode = 0644, const Limits& limits = {});
// The same in the given form, keeping the owner and mode of the file it
// replaces (a new file gets `mode`): a privileged process rewriting a user's
// file leaves it the user's.
ZKCF_API bool replaceFile(const std::string& path, const Value& value, Format format, std::string* error = nullptr,
                          unsigned int mode = 0644, const Limits& limits = {});

}  // namespace zk::plist

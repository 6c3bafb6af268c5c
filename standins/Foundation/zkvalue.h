// One dynamic value type for Core: none, text, number, data, date, list,
// dictionary and a handle to any object. Lists and dictionaries are shared by
// reference (copying a Value shares the container); copy()/deepCopy() make
// new containers. Dictionaries keep insertion order; description() sorts keys
// so that it is canonical.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zkobject.h"

namespace zk::ns {

class Value;
using Bytes = std::vector<uint8_t>;

class Array;
class Dict;

// Seconds since 1970-01-01 UTC.
struct Date {
  double seconds = 0;
};

class ZKNS_API Value {
 public:
  enum class Kind { None, String, Number, Data, Date, Array, Dict, Object };
  enum class NumKind { Int, UInt, Real, Float, Bool };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(bool b);
  Value(int v) { setInt(v); }
  Value(long v) { setInt(v); }
  Value(long long v) { setInt(v); }
  Value(unsigned v) { setUInt(v); }
  Value(unsigned long v) { setUInt(v); }
  Value(unsigned long long v) { setUInt(v); }
  Value(double v);
  static Value integer(int64_t v);
  static Value unsignedInteger(uint64_t v);
  static Value float32(float v);
  static Value data(Bytes b);
  static Value date(Date d);
  static Value array(std::vector<Value> items = {});
  static Value dict();
  static Value dict(std::initializer_list<std::pair<const char*, Value>> entries);
  static Value object(Ref<Object> o);

  Kind kind() const { return kind_; }
  bool isNone() const { return kind_ == Kind::None; }
  bool isString() const { return kind_ == Kind::String; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isData() const { return kind_ == Kind::Data; }
  bool isDate() const { return kind_ == Kind::Date; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isDict() const { return kind_ == Kind::Dict; }
  bool isObject() const { return kind_ == Kind::Object; }
  explicit operator bool() const { return kind_ != Kind::None; }

  // Accessors; each answers an empty/zero value for another kind.
  const std::string& str() const;
  NumKind numKind() const { return num_; }
  int64_t toInt() const;
  uint64_t toUInt() const;
  double toDouble() const;
  bool toBool() const;
  const Bytes& bytes() const;
  Date dateValue() const { return Date{d_}; }
  Array* arr() const { return kind_ == Kind::Array ? arr_.get() : nullptr; }
  Dict* dic() const { return kind_ == Kind::Dict ? dict_.get() : nullptr; }
  const Ref<Object>& obj() const;

  // Dictionary and list helpers (none for another kind or a missing entry).
  Value get(const std::string& key) const;
  void set(const std::string& key, Value v) const;  // only on a dictionary
  void push(Value v) const;                          // only on a list
  size_t count() const;
  Value at(size_t i) const;

  // New top-level container (elements shared) / whole new tree.
  Value copy() const;
  Value deepCopy() const;

  // Same object: for containers, text and data, the same storage.
  bool same(const Value& o) const;
  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }
  size_t hash() const;
  std::string description() const;

 private:
  void setInt(int64_t v) { kind_ = Kind::Number; num_ = NumKind::Int; i_ = v; }
  void setUInt(uint64_t v) { kind_ = Kind::Number; num_ = NumKind::UInt; u_ = v; }
  Kind kind_ = Kind::None;
  NumKind num_ = NumKind::Int;
  union {
    int64_t i_;
    uint64_t u_;
    double d_ = 0;
    float f_;
    bool b_;
  };
  std::shared_ptr<const std::string> s_;
  std::shared_ptr<const Bytes> data_;
  std::shared_ptr<Array> arr_;
  std::shared_ptr<Dict> dict_;
  Ref<Object> obj_;
};

class ZKNS_API Array {
 public:
  std::vector<Value> items;
  size_t size() const { return items.size(); }
};

class ZKNS_API Dict {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Value* find(const std::string& key) const;
  Value* find(const std::string& key);
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  void set(const std::string& key, Value v);
  bool remove(const std::string& key);
  void clear();
  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }

 private:
  void reindex();
  std::vector<std::pair<std::string, Value>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

}  // namespace zk::ns

template <>
struct std::hash<zk::ns::Value> {
  size_t operator()(const zk::ns::Value& v) const { return v.hash(); }
};

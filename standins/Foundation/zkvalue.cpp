/*
 * Holds a tagged value whose kind picks the live field, and for numbers whose number kind picks
 * the union member. Text and data sit in shared immutable storage, while lists and dictionaries
 * sit in shared mutable storage, so a change through one handle shows in its copies. The factories
 * set the tag and the storage together, and the later methods rely on this when they follow a
 * pointer after checking just the kind. Equality, hashing and description walk the same kinds and
 * recurse into containers where needed.
 */
#include "zkvalue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "zksystem.h"

namespace zk::ns {

namespace {
const std::string kEmpty;
const Bytes kNoBytes;
const Ref<Object> kNoObject;
}  // namespace

// ---- Dict ----
const Value* Dict::find(const std::string& key) const {
  // index_ maps a key to its position in entries_. The pointer handed out goes into that vector,
  // so adding or removing an entry may leave it dangling.
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}
Value* Dict::find(const std::string& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}
void Dict::set(const std::string& key, Value v) {
  // An existing key keeps its place in the order; just its value changes.
  if (Value* old = find(key)) {
    *old = std::move(v);
    return;
  }
  // The size before the append is the position the new entry will get, so this must come before
  // entries_ grows.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(key, std::move(v));
}
bool Dict::remove(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Erasing moves the later entries down by one, so their stored positions are stale: with a, b,
  // c, removing a moves b from 1 to 0. The rebuild makes a removal cost time in proportion to the
  // size.
  reindex();
  return true;
}
void Dict::clear() {
  entries_.clear();
  index_.clear();
}
void Dict::reindex() {
  index_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

// ---- Value ----
Value::Value(const char* s) {
  // A null pointer gives a none value, which differs from an empty string.
  if (s) {
    kind_ = Kind::String;
    s_ = std::make_shared<const std::string>(s);
  }
}
Value::Value(std::string s) : kind_(Kind::String), s_(std::make_shared<const std::string>(std::move(s))) {}
Value::Value(bool b) : kind_(Kind::Number), num_(NumKind::Bool) { b_ = b; }
Value::Value(double v) : kind_(Kind::Number), num_(NumKind::Real) { d_ = v; }
// The cast names one constructor exactly, whichever integer type int64_t is on the platform.
Value Value::integer(int64_t v) { return Value(static_cast<long long>(v)); }
Value Value::unsignedInteger(uint64_t v) { return Value(static_cast<unsigned long long>(v)); }
Value Value::float32(float v) {
  Value r;
  r.kind_ = Kind::Number;
  r.num_ = NumKind::Float;
  r.f_ = v;
  return r;
}
Value Value::data(Bytes b) {
  Value r;
  r.kind_ = Kind::Data;
  r.data_ = std::make_shared<const Bytes>(std::move(b));
  return r;
}
Value Value::date(Date d) {
  Value r;
  r.kind_ = Kind::Date;
  // A date keeps its seconds in the same union member as a Real; kind_ tells them apart.
  r.d_ = d.seconds;
  return r;
}
Value Value::array(std::vector<Value> items) {
  Value r;
  r.kind_ = Kind::Array;
  // Allocated even for an empty list, so arr_ is set whenever the kind is Array.
  r.arr_ = std::make_shared<Array>();
  r.arr_->items = std::move(items);
  return r;
}
Value Value::dict() {
  Value r;
  r.kind_ = Kind::Dict;
  r.dict_ = std::make_shared<Dict>();
  return r;
}
Value Value::dict(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value r = dict();
  // A repeated key keeps its first position and takes the last value.
  for (auto& e : entries) r.dict_->set(e.first, e.second);
  return r;
}
Value Value::object(Ref<Object> o) {
  Value r;
  // A null reference becomes none, so a value of kind Object has an object to call.
  if (o) {
    r.kind_ = Kind::Object;
    r.obj_ = std::move(o);
  }
  return r;
}

// The shared empty constants let these accessors return a reference for another kind too. A
// reference to real content lasts as long as some handle keeps that storage.
const std::string& Value::str() const { return kind_ == Kind::String ? *s_ : kEmpty; }
const Bytes& Value::bytes() const { return kind_ == Kind::Data ? *data_ : kNoBytes; }
const Ref<Object>& Value::obj() const { return kind_ == Kind::Object ? obj_ : kNoObject; }

namespace {
// Reals from outside files may lie beyond 64 bits: they saturate instead of
// overflowing the conversion; not-a-number reads as 0.
int64_t saturated(double d) {
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, the first value that does not fit, hence ">=".
  // Values in range are cut towards zero, so -2.9 gives -2.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(d);
}
}  // namespace

int64_t Value::toInt() const {
  if (kind_ != Kind::Number) return 0;
  switch (num_) {
    case NumKind::Int: return i_;
    // Values above INT64_MAX wrap: 2^64 - 1 reads as -1. Use toUInt to get the full range.
    case NumKind::UInt: return static_cast<int64_t>(u_);
    case NumKind::Real: return saturated(d_);
    case NumKind::Float: return saturated(f_);
    case NumKind::Bool: return b_ ? 1 : 0;
  }
  return 0;
}
uint64_t Value::toUInt() const {
  if (kind_ == Kind::Number && num_ == NumKind::UInt) return u_;
  return static_cast<uint64_t>(toInt());
}
double Value::toDouble() const {
  if (kind_ != Kind::Number) return 0;
  switch (num_) {
    case NumKind::Int: return static_cast<double>(i_);
    case NumKind::UInt: return static_cast<double>(u_);
    case NumKind::Real: return d_;
    case NumKind::Float: return f_;
    case NumKind::Bool: return b_ ? 1.0 : 0.0;
  }
  return 0;
}
bool Value::toBool() const {
  if (kind_ != Kind::Number) return false;
  // Reals are tested before any conversion to an integer, so 0.5 is true although toInt gives 0.
  if (num_ == NumKind::Real || num_ == NumKind::Float) return toDouble() != 0;
  return toInt() != 0 || (num_ == NumKind::UInt && u_ != 0);
}

Value Value::get(const std::string& key) const {
  if (kind_ != Kind::Dict) return {};
  const Value* v = dict_->find(key);
  // The result is a new handle, but a container inside it is still the stored one, so pushing to a
  // fetched list changes the dictionary's list.
  return v ? *v : Value();
}
// Const because the handle itself does not change, just the dictionary it shares. Other kinds
// ignore the call.
void Value::set(const std::string& key, Value v) const {
  if (kind_ == Kind::Dict) dict_->set(key, std::move(v));
}
void Value::push(Value v) const {
  if (kind_ == Kind::Array) arr_->items.push_back(std::move(v));
}
size_t Value::count() const {
  if (kind_ == Kind::Array) return arr_->items.size();
  if (kind_ == Kind::Dict) return dict_->size();
  return 0;
}
Value Value::at(size_t i) const {
  if (kind_ != Kind::Array || i >= arr_->items.size()) return {};
  return arr_->items[i];
}

Value Value::copy() const {
  // Passing items by value copies the vector, while nested containers remain shared with the
  // source.
  if (kind_ == Kind::Array) return array(arr_->items);
  if (kind_ == Kind::Dict) {
    Value r = dict();
    *r.dict_ = *dict_;
    return r;
  }
  return *this;
}
// Rebuilds lists and dictionaries at each level. Text, data and objects keep their storage, so an
// object in the new tree is the same object as in the old one. The tree must not contain itself,
// or the recursion has no end.
Value Value::deepCopy() const {
  if (kind_ == Kind::Array) {
    Value r = array();
    for (auto& v : arr_->items) r.arr_->items.push_back(v.deepCopy());
    return r;
  }
  if (kind_ == Kind::Dict) {
    Value r = dict();
    for (auto& [k, v] : dict_->entries()) r.dict_->set(k, v.deepCopy());
    return r;
  }
  return *this;
}

// Compares storage, not content: two strings built separately from equal text are equal but not
// the same. Kinds without shared storage fall back to equality.
bool Value::same(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::None: return true;
    case Kind::String: return s_ == o.s_;
    case Kind::Data: return data_ == o.data_;
    case Kind::Array: return arr_ == o.arr_;
    case Kind::Dict: return dict_ == o.dict_;
    case Kind::Object: return obj_ == o.obj_;
    default: return *this == o;
  }
}

namespace {
bool integral(Value::NumKind k) {
  // Bool counts as an integer, so true equals 1.
  return k == Value::NumKind::Int || k == Value::NumKind::UInt || k == Value::NumKind::Bool;
}
// 128 bits hold both signed and unsigned 64-bit values, so -1 and 2^64 - 1 stay different instead
// of sharing one bit pattern.
__int128 wide(const Value& v) {
  if (v.numKind() == Value::NumKind::UInt) return static_cast<__int128>(v.toUInt());
  return static_cast<__int128>(v.toInt());
}
}  // namespace

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::None: return true;
    case Kind::String: return s_ == o.s_ || *s_ == *o.s_;
    case Kind::Number:
      if (integral(num_) && integral(o.num_)) return wide(*this) == wide(o);
      // Where long double is wider than double, large integers keep digits here that a conversion
      // to double would round away.
      if (integral(num_)) return static_cast<long double>(wide(*this)) == o.toDouble();
      if (integral(o.num_)) return toDouble() == static_cast<long double>(wide(o));
      return toDouble() == o.toDouble();
    case Kind::Data: return data_ == o.data_ || *data_ == *o.data_;
    case Kind::Date: return d_ == o.d_;
    case Kind::Array:
      if (arr_ == o.arr_) return true;
      return arr_->items == o.arr_->items;
    case Kind::Dict: {
      if (dict_ == o.dict_) return true;
      if (dict_->size() != o.dict_->size()) return false;
      // Order does not matter. With equal sizes and unique keys, finding every entry of one side
      // in the other is enough.
      for (auto& [k, v] : dict_->entries()) {
        const Value* w = o.dict_->find(k);
        if (!w || !(*w == v)) return false;
      }
      return true;
    }
    case Kind::Object:
      if (obj_ == o.obj_) return true;
      // The left object decides, through its own isEqual.
      return obj_->isEqual(*o.obj_);
  }
  return false;
}

size_t Value::hash() const {
  switch (kind_) {
    case Kind::None: return 0;
    case Kind::String: return std::hash<std::string>()(*s_);
    case Kind::Number: {
      if (integral(num_)) return std::hash<long long>()(static_cast<long long>(wide(*this)));
      double d = toDouble();
      double ip;
      // A whole real hashes as an integer because 2.0 equals 2 and equal values need equal hashes.
      // The bound stays below 2^63 so that the cast fits; infinity fails it and hashes as a
      // double.
      if (std::modf(d, &ip) == 0.0 && std::fabs(d) < 9.2e18) return std::hash<long long>()(static_cast<long long>(d));
      return std::hash<double>()(d);
    }
    case Kind::Data: return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(data_->data()), data_->size()));
    case Kind::Date: return std::hash<double>()(d_);
    // Uses just the length, so a list of 3 gives 3 * 31 + 7 = 100 whatever it holds. Equal lists
    // agree without walking the elements, but lists of one length collide, and a push changes the
    // hash.
    case Kind::Array: return arr_->items.size() * 31 + 7;
    case Kind::Dict: return dict_->size() * 37 + 11;
    case Kind::Object: return std::hash<const void*>()(obj_.get());
  }
  return 0;
}

namespace {
// Leaves simple words bare and quotes the rest, including empty text, which would otherwise vanish
// from a listing. Bytes from 0x80 up count as plain, so non-ASCII UTF-8 alone does not force
// quotes.
std::string quoted(const std::string& s) {
  bool plain = !s.empty();
  for (unsigned char c : s)
    if (!(isalnum(c) || c == '_' || c == '.' || c == '-' || c == '/' || c >= 0x80)) plain = false;
  if (plain) return s;
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r + "\"";
}
}  // namespace

std::string Value::description() const {
  switch (kind_) {
    case Kind::None: return "(null)";
    // Top-level text comes out untouched; the list and dictionary cases quote their strings
    // themselves.
    case Kind::String: return *s_;
    case Kind::Number: {
      char buf[64];
      switch (num_) {
        case NumKind::Int: snprintf(buf, sizeof buf, "%lld", static_cast<long long>(i_)); break;
        case NumKind::UInt: snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(u_)); break;
        // 17 significant digits are enough to read the same double back, at the price of output
        // such as 0.10000000000000001 for 0.1. Nine do the same for a float.
        case NumKind::Real: snprintf(buf, sizeof buf, "%.17g", d_); break;
        case NumKind::Float: snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f_)); break;
        case NumKind::Bool: snprintf(buf, sizeof buf, "%d", b_ ? 1 : 0); break;
      }
      return buf;
    }
    case Kind::Data: {
      std::string r = "<";
      char buf[3];
      for (size_t i = 0; i < data_->size(); ++i) {
        // Groups of four bytes: five bytes 1 to 5 give "<01020304 05>".
        if (i && i % 4 == 0) r += ' ';
        snprintf(buf, sizeof buf, "%02x", (*data_)[i]);
        r += buf;
      }
      return r + ">";
    }
    case Kind::Date: return dateText(Date{d_});
    case Kind::Array: {
      std::string r = "(";
      for (size_t i = 0; i < arr_->items.size(); ++i) {
        r += i ? ", " : "";
        const Value& v = arr_->items[i];
        r += v.isString() ? quoted(v.str()) : v.description();
      }
      return r + ")";
    }
    case Kind::Dict: {
      // Sorts pointers, so the dictionary keeps its insertion order and no values are copied. Keys
      // a and b holding 1 and "x y" give {a = 1; b = "x y"; }.
      std::vector<const std::pair<std::string, Value>*> sorted;
      for (auto& e : dict_->entries()) sorted.push_back(&e);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      std::string r = "{";
      for (auto* e : sorted) {
        r += quoted(e->first) + " = ";
        r += e->second.isString() ? quoted(e->second.str()) : e->second.description();
        r += "; ";
      }
      return r + "}";
    }
    case Kind::Object: return obj_->description();
  }
  return {};
}

}  // namespace zk::ns

/*
 * Converts between Core's values and the tree of the shared property-list library. Reading parses
 * the whole input first and then copies the tree node by node; writing builds the complete tree
 * before anything is serialised. A value that cannot be converted therefore fails before writeFile
 * reaches the library's file writer.
 */
#include "zkplistio.h"

#include "zkplist.h"

namespace zk::ns::plist {

namespace {
// Recurses once per nesting level without a depth check of its own; the depth limit is the one
// handed to the parser.
Value fromPlist(const zk::plist::Value& p) {
  switch (p.kind()) {
    case zk::plist::Kind::None: return {};
    case zk::plist::Kind::String: return Value(*p.asString());
    case zk::plist::Kind::Integer: return Value::integer(*p.asInteger());
    case zk::plist::Kind::Real: return Value(*p.asReal());
    case zk::plist::Kind::Boolean: return Value(*p.asBoolean());
    case zk::plist::Kind::Data: return Value::data(*p.asData());
    case zk::plist::Kind::Date: return Value::date(Date{p.asDate()->seconds});
    case zk::plist::Kind::Array: {
      Value a = Value::array();
      for (auto& e : *p.asArray()) a.push(fromPlist(e));
      return a;
    }
    case zk::plist::Kind::Dict: {
      Value d = Value::dict();
      for (auto& [k, v] : *p.asDict()) d.set(k, fromPlist(v));
      return d;
    }
  }
  return {};
}

// Callers pass depth 1 for the root, so a value at level 64 passes and one at level 65 fails. The
// bound also ends the recursion for a container that holds itself, which is possible because
// containers are shared by reference. On failure `out` may be partly filled, so callers discard
// it.
bool toPlist(const Value& v, zk::plist::Value& out, int depth, std::string* error) {
  if (depth > 64) {
    if (error) *error = "nesting too deep";
    return false;
  }
  switch (v.kind()) {
    // One such value anywhere in the tree fails the whole write; nothing is skipped or replaced.
    case Value::Kind::None:
    case Value::Kind::Object:
      if (error) *error = "value cannot be written to a property list";
      return false;
    case Value::Kind::String: out = zk::plist::Value::string(v.str()); return true;
    case Value::Kind::Number:
      switch (v.numKind()) {
        case Value::NumKind::Bool: out = zk::plist::Value::boolean(v.toBool()); return true;
        case Value::NumKind::Real:
        // Both floating kinds are written as a real, so the distinction between them is not kept
        // in the list.
        case Value::NumKind::Float: out = zk::plist::Value::real(v.toDouble()); return true;
        default: out = zk::plist::Value::integer(v.toInt()); return true;
      }
    case Value::Kind::Data: out = zk::plist::Value::data(v.bytes()); return true;
    case Value::Kind::Date: out = zk::plist::Value::date(v.dateValue().seconds); return true;
    case Value::Kind::Array: {
      out = zk::plist::Value::array();
      for (auto& e : v.arr()->items) {
        zk::plist::Value pe;
        // The innermost call has already set the error text, so each level just passes the failure
        // up.
        if (!toPlist(e, pe, depth + 1, error)) return false;
        out.asArray()->push_back(std::move(pe));
      }
      return true;
    }
    case Value::Kind::Dict: {
      out = zk::plist::Value::dict();
      for (auto& [k, e] : v.dic()->entries()) {
        zk::plist::Value pe;
        if (!toPlist(e, pe, depth + 1, error)) return false;
        out.asDict()->set(k, std::move(pe));
      }
      return true;
    }
  }
  return false;
}

zk::plist::Limits limitsOf(const Limits& l) {
  zk::plist::Limits r;
  r.maxBytes = l.maxBytes;
  r.maxDepth = l.maxDepth;
  return r;
}
}  // namespace

Value read(std::string_view bytes, std::string* error, const Limits& limits) {
  zk::plist::ParseResult r = zk::plist::parse(bytes, limitsOf(limits));
  if (!r.ok()) {
    if (error) *error = r.error;
    return {};
  }
  return fromPlist(r.value);
}

Value readFile(const std::string& path, std::string* error, const Limits& limits) {
  zk::plist::ParseResult r = zk::plist::parseFile(path, limitsOf(limits));
  if (!r.ok()) {
    if (error) *error = r.error;
    return {};
  }
  return fromPlist(r.value);
}

std::optional<std::string> write(const Value& v, std::string* error) {
  zk::plist::Value p;
  // Either stage can fail: the conversion here, or the serialiser below, which reports through the
  // same `error`.
  if (!toPlist(v, p, 1, error)) return std::nullopt;
  return zk::plist::serialise(p, error);
}

bool writeFile(const std::string& path, const Value& v, std::string* error) {
  zk::plist::Value p;
  if (!toPlist(v, p, 1, error)) return false;
  return zk::plist::writeFile(path, p, error);
}

}  // namespace zk::ns::plist

/*
 * Reads and edits preference values kept as property lists, one file per domain in a user folder
 * and a system folder. A read tries the user file first and then the system one, and typed()
 * reduces what it finds to a small tagged value. Changes touch the user file alone: the setters go
 * through setValue() into update(), which parses the file, alters its top-level dict and writes
 * the whole file back. No parsed tree is kept between calls, so each read sees the file as it is
 * at that moment.
 */
#include "zkprefs.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cmath>

#include "zkfs.h"

namespace zk::prefs {
namespace {

// The domain must be a single path component: a slash would lead into another folder, and a NUL
// would cut the path short in C calls such as stat().
bool usableDomain(const std::string& domain) {
  return !domain.empty() && domain != "." && domain != ".." && domain.find('/') == std::string::npos &&
         domain.find('\0') == std::string::npos;
}

std::string fileIn(const std::string& dir, const std::string& domain) {
  if (dir.empty() || !usableDomain(domain)) return {};
  return dir + "/" + domain + ".plist";
}

// The value of key in the file's top-level dict; none when the file is
// missing, unreadable, malformed or lacks the key.
plist::Value lookUp(const std::string& file, const std::string& key) {
  if (file.empty()) return {};
  plist::ParseResult r = plist::parseFile(file);
  if (!r.ok()) return {};
  auto dict = r.value.asDict();
  return dict ? dict->get(key) : plist::Value();
}

// Casting a double outside the int64 range is undefined, so NaN becomes 0 and large values are
// clamped before the cast. -2.9 gives -2.
int64_t realTowardZero(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return INT64_MAX;
  if (d <= -kLimit) return INT64_MIN;
  return static_cast<int64_t>(d);  // truncates toward zero
}

// Read, change, write back. A user file that exists but does not read as a
// dict is left alone: a fixture or tool must not wipe what it cannot parse.
template <class Change>
bool update(const std::string& domain, Change change) {
  std::string file = userFilePath(domain);
  if (file.empty()) return false;
  plist::Value root;
  struct stat st{};
  if (::stat(file.c_str(), &st) == 0) {
    plist::ParseResult r = plist::parseFile(file);
    if (!r.ok() || !r.value.asDict()) return false;
    // Copying the value shares its dict, so the change made through root.asDict() below lands in
    // the tree that is written.
    root = r.value;
  } else if (errno == ENOENT) {
    root = plist::Value::dict();
  } else {
    return false;
  }
  if (!change(*root.asDict())) return false;
  // Runs after the change is accepted, so a refused change creates no folder.
  if (!detail::makeDirs(userPreferencesDir(), 0755)) return false;
  // Writes XML, so a binary file becomes XML on its first change.
  return plist::writeFile(file, root, nullptr, 0644);
}

}  // namespace

std::string userFilePath(const std::string& domain) { return fileIn(userPreferencesDir(), domain); }
std::string systemFilePath(const std::string& domain) { return fileIn(systemPreferencesDir(), domain); }

Value typed(const plist::Value& v) {
  Value out;
  switch (v.kind()) {
    case plist::Kind::None:
      break;
    case plist::Kind::String:
      out.kind = Kind::String;
      out.string = *v.asString();
      break;
    case plist::Kind::Boolean:
      out.kind = Kind::Boolean;
      out.boolean = *v.asBoolean();
      break;
    case plist::Kind::Integer:
      out.number = *v.asInteger();
      // 2147483647 is still Number4; 2147483648 becomes Number8.
      out.kind = (out.number >= INT32_MIN && out.number <= INT32_MAX) ? Kind::Number4 : Kind::Number8;
      break;
    case plist::Kind::Real:
      // A real is Number8 whatever its size, so 1.0 and the integer 1 report different kinds.
      out.kind = Kind::Number8;
      out.number = realTowardZero(*v.asReal());
      break;
    case plist::Kind::Data:
    case plist::Kind::Date:
    case plist::Kind::Array:
    case plist::Kind::Dict:
      out.kind = Kind::Other;
      break;
  }
  return out;
}

Value copyValue(const std::string& domain, const std::string& key) {
  if (!usableDomain(domain)) return {};
  plist::Value v = lookUp(userFilePath(domain), key);
  // A malformed user file also gives none, so it falls back just as a missing key does.
  if (v.isNone()) v = lookUp(systemFilePath(domain), key);
  return typed(v);
}

Kind kindOf(const std::string& domain, const std::string& key) { return copyValue(domain, key).kind; }

bool setValue(const std::string& domain, const std::string& key, const plist::Value& value) {
  // The writer refuses none inside a container; removeKey() is the way to drop a key.
  if (value.isNone()) return false;
  return update(domain, [&](plist::Dict& d) {
    d.set(key, value);
    return true;
  });
}

bool setString(const std::string& domain, const std::string& key, const std::string& value) {
  return setValue(domain, key, plist::Value(value));
}

bool setNumber(const std::string& domain, const std::string& key, int64_t value) {
  return setValue(domain, key, plist::Value::integer(value));
}

bool setBoolean(const std::string& domain, const std::string& key, bool value) {
  return setValue(domain, key, plist::Value::boolean(value));
}

bool removeKey(const std::string& domain, const std::string& key) {
  std::string file = userFilePath(domain);
  if (file.empty()) return false;
  struct stat st{};
  // Returning here also keeps update() from creating an empty file just to remove a key from it.
  if (::stat(file.c_str(), &st) != 0) return errno == ENOENT;  // nothing to remove
  return update(domain, [&](plist::Dict& d) {
    // The result is ignored, so removing an absent key succeeds. A system value for the key shows
    // through again in copyValue().
    d.remove(key);
    return true;
  });
}

}  // namespace zk::prefs

// Preference domains: one XML property list per domain,
// <userPreferencesDir>/<domain>.plist, with <systemPreferencesDir>/<domain>.plist
// answering keys the user file lacks. Files are read at every lookup.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "zkpath.h"
#include "zkplist.h"

namespace zk::prefs {

enum class Kind { Missing, String, Boolean, Number4, Number8, Other };

struct Value {
  Kind kind = Kind::Missing;
  std::string string;   // Kind::String (UTF-8)
  bool boolean = false; // Kind::Boolean
  int64_t number = 0;   // Number4 (fits int32) / Number8; reals toward zero
};

ZKCF_API Value copyValue(const std::string& domain, const std::string& key);
ZKCF_API Kind kindOf(const std::string& domain, const std::string& key);

// Writing (used by the host program and test fixtures); the file is replaced
// atomically (write to a temporary in the same folder, then rename).
ZKCF_API bool setString(const std::string& domain, const std::string& key, const std::string& value);
ZKCF_API bool setNumber(const std::string& domain, const std::string& key, int64_t value);
ZKCF_API bool setBoolean(const std::string& domain, const std::string& key, bool value);
ZKCF_API bool removeKey(const std::string& domain, const std::string& key);
// Any property-list value (reals, data, arrays... for fixtures).
ZKCF_API bool setValue(const std::string& domain, const std::string& key, const plist::Value& value);

// The files behind a domain; "" for a domain name that cannot be a file name
// (empty, ".", "..", or holding "/" or NUL), which every lookup answers
// Missing and every writer refuses.
ZKCF_API std::string userFilePath(const std::string& domain);
ZKCF_API std::string systemFilePath(const std::string& domain);
// The lookup's typing of one property-list value.
ZKCF_API Value typed(const plist::Value& value);

}  // namespace zk::prefs

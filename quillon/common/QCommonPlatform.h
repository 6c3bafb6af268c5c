// The path and preference services the library rests on. Until the platform
// stand-in library is part of the build, a minimal private fallback stands in
// (QCommonPlatform.cpp): a private temporary folder, private append opens,
// and a preference store that holds nothing, so every setting keeps its
// default.
#pragma once

#if __has_include("zkpath.h") && __has_include("zkprefs.h")
#include "zkpath.h"
#include "zkprefs.h"
#define QCOMMON_HAVE_ZKCF 1
#else
#define QCOMMON_HAVE_ZKCF 0
#include <cstdint>
#include <string>

namespace zk {
std::string tempItemsDir();
int openAppendPrivate(const std::string& path);
namespace prefs {
enum class Kind { Missing, String, Boolean, Number4, Number8, Other };
struct Value {
  Kind kind = Kind::Missing;
  std::string string;
  bool boolean = false;
  int64_t number = 0;
};
Value copyValue(const std::string& domain, const std::string& key);
Kind kindOf(const std::string& domain, const std::string& key);
}  // namespace prefs
}  // namespace zk
#endif

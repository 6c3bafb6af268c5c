// The nesting of a property-list tree, for the fuzz targets' limit checks.
#pragma once
#include <algorithm>

#include "zkplist.h"

// Containers counted from the top, the top one included.
inline int Depth(const zk::plist::Value& v) {
  int inner = 0;
  if (auto a = v.asArray()) {
    for (const auto& e : *a) inner = std::max(inner, Depth(e));
    return inner + 1;
  }
  if (auto d = v.asDict()) {
    for (const auto& [key, e] : *d) inner = std::max(inner, Depth(e));
    return inner + 1;
  }
  return 0;
}

// Makes the scratch root before any static object of the common library
// maps a path or reads its settings.
#include "VelkHost.h"

namespace {
struct RootFirst {
  RootFirst() { velkhost::FakeRoot(); }
};
__attribute__((init_priority(101))) RootFirst g_rootFirst;
}  // namespace

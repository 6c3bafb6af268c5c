// The few Carbon and Core Services calls the suite makes, over zkclock.
#pragma once
#include <cstdint>
#include "zkclock.h"

struct UnsignedWide {
  uint32_t lo;
  uint32_t hi;
};

// Ticks of 1/60 s since the clock's origin.
ZKCLOCK_API uint32_t TickCount();
// Blocks for numTicks ticks; *finalTicks (if given) receives TickCount() after.
ZKCLOCK_API void Delay(uint32_t numTicks, uint32_t* finalTicks);
// Microseconds since the clock's origin.
ZKCLOCK_API void Microseconds(UnsignedWide* out);

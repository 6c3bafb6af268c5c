// The few Carbon and Core Services calls the suite makes, over zkclock.
// Critical regions (Multiprocessing.h), the system version (Gestalt.h) and
// NewPtr/DisposePtr (MacMemory.h) live in the same shared library; include
// those headers where they are needed.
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

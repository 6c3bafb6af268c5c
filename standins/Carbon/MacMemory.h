// Memory Manager pointers: malloc and free (in the zkclock shared library).
#pragma once
#include "MacTypes.h"
#include "zkclock.h"

// A new block of byteCount bytes, or nullptr (also for a negative count).
ZKCLOCK_API Ptr NewPtr(Size byteCount);
// Frees a block from NewPtr; nullptr is ignored.
ZKCLOCK_API void DisposePtr(Ptr p);

// Memory Manager pointers: malloc and free (in the zkclock shared library).
#pragma once
#include "MacTypes.h"
#include "zkclock.h"

// A new block of byteCount bytes, or nullptr (also for a negative count).
ZKCLOCK_API Ptr NewPtr(Size byteCount);
// Frees a block from NewPtr; nullptr is ignored.
ZKCLOCK_API void DisposePtr(Ptr p);

// ---------------------------------------------------------------- temporary memory
//
// Handles of temporary memory: a master pointer (the handle) to a block of
// the asked size. Each call stores its result in *resultCode (when given):
// noErr, memFullErr when the block cannot be had (also on the failure switch),
// nilHandleErr for a null or unknown handle. Locking only marks the handle;
// blocks never move.
constexpr OSErr nilHandleErr = -109;

ZKCLOCK_API Handle TempNewHandle(Size logicalSize, OSErr* resultCode);
ZKCLOCK_API void TempHLock(Handle h, OSErr* resultCode);
ZKCLOCK_API void TempHUnlock(Handle h, OSErr* resultCode);
ZKCLOCK_API void TempDisposeHandle(Handle h, OSErr* resultCode);

// Failure switch for tests: a count > 0 fails the next `count` requests with
// memFullErr, -1 every request, 0 none.
ZKCLOCK_API void zkSetTempMemoryFailure(int count);
// Temporary-memory handles not yet disposed of.
ZKCLOCK_API int zkTempHandlesLive();

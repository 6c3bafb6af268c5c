// Gestalt: only the system version selector.
//
// Implemented in the zkclock shared library so that every module and Core in
// a process see one value. Default 0x1060; test builds also read
// ZK_SYSTEM_VERSION (e.g. "0x1058") at first use; zkSetSystemVersion()
// changes it for the whole process.
#pragma once
#include "MacTypes.h"
#include "zkclock.h"

constexpr OSType gestaltSystemVersion = zkFourCC("sysv");
constexpr OSErr gestaltUndefSelectorErr = -5551;

// noErr and the answer in *response; gestaltUndefSelectorErr for another
// selector, paramErr for a null response.
ZKCLOCK_API OSErr Gestalt(OSType selector, SInt32* response);

ZKCLOCK_API void zkSetSystemVersion(SInt32 version);
ZKCLOCK_API SInt32 zkSystemVersion();

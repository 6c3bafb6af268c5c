// Multiprocessing Services: critical regions and the task id.
//
// Implemented in the zkclock shared library (one instance per process, like
// the clock). Regions are recursive: the task holding one may enter it again
// and must exit it as often. Region ids are opaque tokens looked up in a
// process-wide table, so a deleted or made-up id answers kMPInvalidIDErr
// instead of touching freed memory, and deleting a region wakes its waiters
// with kMPDeletedErr. Timed waits run on zk::clock (a manual clock times out
// as soon as virtual time passes the deadline).
//
// Not included by Carbon.h: include this header where it is needed.
#pragma once
#include "MacTypes.h"
#include "zkclock.h"

typedef struct OpaqueMPCriticalRegionID* MPCriticalRegionID;
typedef struct OpaqueMPTaskID* MPTaskID;

constexpr Duration kDurationImmediate = 0;
constexpr Duration kDurationForever = 0x7FFFFFFF;
constexpr Duration kDurationMillisecond = 1;
constexpr Duration kDurationMicrosecond = -1;

constexpr OSStatus kMPDeletedErr = -29295;
constexpr OSStatus kMPTimeoutErr = -29296;
constexpr OSStatus kMPInsufficientResourcesErr = -29298;
constexpr OSStatus kMPInvalidIDErr = -29299;

// noErr and a new region in *criticalRegion; paramErr for a null pointer.
ZKCLOCK_API OSStatus MPCreateCriticalRegion(MPCriticalRegionID* criticalRegion);
// kMPInvalidIDErr for an unknown id. Waiters are woken with kMPDeletedErr.
ZKCLOCK_API OSStatus MPDeleteCriticalRegion(MPCriticalRegionID criticalRegion);
// kDurationForever waits without limit, kDurationImmediate only tries;
// kMPTimeoutErr when the region stayed held by another task.
ZKCLOCK_API OSStatus MPEnterCriticalRegion(MPCriticalRegionID criticalRegion, Duration timeout);
// paramErr when the calling task does not hold the region.
ZKCLOCK_API OSStatus MPExitCriticalRegion(MPCriticalRegionID criticalRegion);
// The Linux thread id of the caller, as an opaque token.
ZKCLOCK_API MPTaskID MPCurrentTaskID();

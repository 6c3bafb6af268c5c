// Multiprocessing Services: tasks, queues, events, critical regions and the
// task id.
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
typedef struct OpaqueMPQueueID* MPQueueID;
typedef struct OpaqueMPEventID* MPEventID;
typedef UInt32 MPEventFlags;
typedef UInt32 MPTaskOptions;
typedef UInt32 MPTaskWeight;
typedef OSStatus (*TaskProc)(void* parameter);

constexpr Duration kDurationImmediate = 0;
constexpr Duration kDurationForever = 0x7FFFFFFF;
constexpr Duration kDurationMillisecond = 1;
constexpr Duration kDurationMicrosecond = -1;

constexpr OSStatus kMPDeletedErr = -29295;
constexpr OSStatus kMPTimeoutErr = -29296;
constexpr OSStatus kMPInsufficientResourcesErr = -29298;
constexpr OSStatus kMPInvalidIDErr = -29299;
constexpr OSStatus kMPTaskStoppedErr = -29297;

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

// ---------------------------------------------------------------- tasks
//
// A task is a std::thread running entryPoint(parameter). When it returns, the
// notify queue (if given) receives (terminationParameter1,
// terminationParameter2, the task's result as a pointer-sized integer).
// Stack size and options are accepted and ignored.
//
// A thread cannot be stopped from outside, so MPTerminateTask does not kill:
// it waits until the task has returned (the task must be told to end first,
// e.g. by a flag and an aborted pipe), then posts the termination message
// with the given status instead of the task's result. Whoever frees what the
// task uses therefore never does so while the thread still runs.

// noErr and the task in *task; kMPInsufficientResourcesErr when creation
// fails (also on the failure switch below); paramErr for a null entry point.
ZKCLOCK_API OSStatus MPCreateTask(TaskProc entryPoint, void* parameter, ByteCount stackSize, MPQueueID notifyQueue,
                                  void* terminationParameter1, void* terminationParameter2, MPTaskOptions options,
                                  MPTaskID* task);
// Waits for the task's return (see above); kMPInvalidIDErr for an unknown or
// already terminated task.
ZKCLOCK_API OSStatus MPTerminateTask(MPTaskID task, OSStatus terminationStatus);
// Weights are accepted and ignored (the scheduler is the system's).
ZKCLOCK_API OSStatus MPSetTaskWeight(MPTaskID task, MPTaskWeight weight);
ZKCLOCK_API OSStatus MPYield();

// ---------------------------------------------------------------- queues
//
// Messages of three pointer-sized words, first in, first out.

ZKCLOCK_API OSStatus MPCreateQueue(MPQueueID* queue);
// Waiters are woken with kMPDeletedErr.
ZKCLOCK_API OSStatus MPDeleteQueue(MPQueueID queue);
ZKCLOCK_API OSStatus MPNotifyQueue(MPQueueID queue, void* param1, void* param2, void* param3);
// Takes the oldest message (null out-pointers skip a word); kMPTimeoutErr
// when none came within the timeout (kDurationImmediate only looks).
ZKCLOCK_API OSStatus MPWaitOnQueue(MPQueueID queue, void** param1, void** param2, void** param3, Duration timeout);

// ---------------------------------------------------------------- events
//
// A word of flags: MPSetEvent ORs flags in, MPWaitForEvent takes them all
// (and clears them) once any is set.

ZKCLOCK_API OSStatus MPCreateEvent(MPEventID* event);
ZKCLOCK_API OSStatus MPDeleteEvent(MPEventID event);
ZKCLOCK_API OSStatus MPSetEvent(MPEventID event, MPEventFlags flags);
ZKCLOCK_API OSStatus MPWaitForEvent(MPEventID event, MPEventFlags* flags, Duration timeout);

// ---------------------------------------------------------------- test control
//
// Failure switches: while set, creating that kind of object fails with
// kMPInsufficientResourcesErr (nothing is created). A count > 0 fails only
// the next `count` creations, -1 every one, 0 turns the switch off.
enum ZKMPObjectKind { zkMPTaskObject, zkMPQueueObject, zkMPEventObject, zkMPCriticalRegionObject };
ZKCLOCK_API void zkMPSetCreateFailure(ZKMPObjectKind kind, int count);
// Tasks created and not yet returned (for leak checks in tests).
ZKCLOCK_API int zkMPLiveTasks();

// Between the Multiprocessing sources of the Carbon stand-in.
#pragma once
#include "Multiprocessing.h"

namespace zkmp {
// True when the failure switch for this kind says the creation must fail
// (and counts the failure down).
bool creationFails(ZKMPObjectKind kind);
// Microseconds of a Duration (kDurationForever is not converted).
uint64_t durationMicros(Duration d);
// The MPTaskID of the calling task, 0 on a thread MPCreateTask did not make.
uintptr_t currentTask();
}  // namespace zkmp

// The chip driver's few routines over the Mac system services: its
// millisecond clock, a fixed table of locked temporary-memory blocks, the
// alert that table raises when it is full, and Pascal strings for the alert.
//
// Called from the driver's calling thread only; the table is not locked.
#pragma once
#include "VelkTypes.h"

namespace velkdriver {

inline constexpr int kMemorySlots = 128;

// Milliseconds since the clock's origin: the low 32 bits of microseconds /
// 1000 (wraps after about 49.7 days; callers subtract in u32).
u32 GetTickCount();

// A block from the first free slot at or above the search hint, or nullptr.
// The hint moves behind the slot tried, whether the request succeeded or not;
// with no slot free from the hint up, the alert is shown and nullptr returned
// even when lower slots are free.
void* MemoryAlloc(u32 size);
// Frees a block of the table and moves the hint to its slot; an unknown
// pointer changes nothing.
void MemoryFree(void* p);
// MemoryFree, then MemoryAlloc: the old contents are not carried over.
void* MemoryReAlloc(void* p, u32 size);

// A stop alert with the title as main text and the message as explanation;
// answers the alert's status (OK at once on this platform).
i32 MacMessageBox(const char* message, const char* title, u32 flags);

// Copies a C string into a Pascal string (length byte first). Longer texts
// are cut at 255 characters, the most a length byte can count.
void CtoPString(const char* c, u8* pascal256);

// Profile writes are accepted and dropped: the built-in profiles are read-only.
void WriteInitializeDataString(const char* group, const char* key, const char* text);

// Test seams: the allocation table's state.
namespace memory_test {
int firstEmpty();
void* slot(int index);
// Frees every slot and puts the hint back to 0.
void reset();
}  // namespace memory_test

}  // namespace velkdriver

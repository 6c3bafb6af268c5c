#include "MacSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Carbon.h"

namespace velkdriver {
namespace {

// One slot per temporary-memory block; null is free.
void* hTable[kMemorySlots] = {};
// Where the next allocation starts its search.
i32 tableFirstEmpty = 0;
int failingRequests = 0;
int alerts = 0;

void* tempNewBlock(u32 size) {
  if (failingRequests > 0) {
    --failingRequests;
    return nullptr;
  }
  // A zero-byte request still yields a distinct block, as a handle would.
  return std::malloc(size ? size : 1);
}

}  // namespace

u32 GetTickCount() {
  UnsignedWide us{};
  Microseconds(&us);
  const u64 whole = (u64(us.hi) << 32) | us.lo;
  return static_cast<u32>(whole / 1000u);
}

void* MemoryAlloc(u32 size) {
  for (i32 i = tableFirstEmpty; i < kMemorySlots; ++i) {
    if (hTable[i]) continue;
    void* block = tempNewBlock(size);
    hTable[i] = block;
    tableFirstEmpty = i + 1;
    return block;
  }
  MacMessageBox("Mac memory alloc buffer point array full!!", "Error", 0);
  return nullptr;
}

void MemoryFree(void* p) {
  if (!p) return;
  for (i32 i = 0; i < kMemorySlots; ++i) {
    if (hTable[i] == p) {
      std::free(p);
      hTable[i] = nullptr;
      tableFirstEmpty = i;
      return;
    }
  }
}

void* MemoryReAlloc(void* p, u32 size) {
  MemoryFree(p);
  return MemoryAlloc(size);
}

void CtoPString(const char* c, u8* pascal256) {
  size_t n = c ? std::strlen(c) : 0;
  if (n > 255) n = 255;
  pascal256[0] = static_cast<u8>(n);
  if (n) std::memcpy(pascal256 + 1, c, n);
}

i32 MacMessageBox(const char* message, const char* title, u32 flags) {
  (void)flags;  // every value the driver passes makes OK the default button
  u8 pTitle[256];
  u8 pMessage[256];
  CtoPString(title, pTitle);
  CtoPString(message, pMessage);
  ++alerts;
  // A stop alert that nobody can click: it is reported on stderr and
  // answered with OK (item 1) at once.
  std::fprintf(stderr, "velkdriver alert: %.*s: %.*s\n", pTitle[0], reinterpret_cast<const char*>(pTitle + 1),
               pMessage[0], reinterpret_cast<const char*>(pMessage + 1));
  return 1;
}

void WriteInitializeDataString(const char*, const char*, const char*) {}

namespace memory_test {
int firstEmpty() { return tableFirstEmpty; }
void* slot(int index) { return index >= 0 && index < kMemorySlots ? hTable[index] : nullptr; }
void failRequests(int count) { failingRequests = count; }
void reset() {
  for (auto& h : hTable) {
    std::free(h);
    h = nullptr;
  }
  tableFirstEmpty = 0;
  failingRequests = 0;
}
int alertsShown() { return alerts; }
}  // namespace memory_test

}  // namespace velkdriver

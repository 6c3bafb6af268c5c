/*
 * Wraps Mac temporary memory, the microsecond clock and the standard alert in plain C-style calls.
 * Allocation and release share a handle table and a search hint: callers hold only the locked
 * block's address, and release finds the handle again by comparing that address. A full table
 * reports through the alert, whose C strings are first converted to Pascal form.
 */
#include "MacSupport.h"

#include <cstring>

#include "Carbon.h"
#include "Dialogs.h"
#include "MacMemory.h"

namespace velkdriver {
namespace {

// One slot per temporary-memory handle; null is free.
Handle hTable[kMemorySlots] = {};
// Where the next allocation starts its search.
i32 tableFirstEmpty = 0;

}  // namespace

u32 GetTickCount() {
  UnsignedWide us{};
  Microseconds(&us);
  // Both halves are joined before dividing, so the carry out of the low word counts: hi = 1, lo =
  // 0 gives 4294967 ms, not 0.
  const u64 whole = (u64(us.hi) << 32) | us.lo;
  return static_cast<u32>(whole / 1000u);
}

void* MemoryAlloc(u32 size) {
  for (i32 i = tableFirstEmpty; i < kMemorySlots; ++i) {
    if (hTable[i]) continue;
    tableFirstEmpty = i + 1;
    OSErr err = noErr;
    Handle h = TempNewHandle(static_cast<Size>(size), &err);
    if (!h || err != noErr) return nullptr;
    // Locking keeps the block from moving, so the address returned stays valid and still matches
    // *hTable[i] in MemoryFree.
    TempHLock(h, &err);
    hTable[i] = h;
    return *h;
  }
  MacMessageBox("Mac memory alloc buffer point array full!!", "Error", 0);
  return nullptr;
}

void MemoryFree(void* p) {
  if (!p) return;
  for (i32 i = 0; i < kMemorySlots; ++i) {
    if (hTable[i] && *hTable[i] == p) {
      OSErr err = noErr;
      TempDisposeHandle(hTable[i], &err);
      hTable[i] = nullptr;
      // With slots 0 to 4 used, freeing slot 2 makes the next allocation take 2; the one after
      // starts at 3 and passes on to 5.
      tableFirstEmpty = i;
      return;
    }
  }
}

void* MemoryReAlloc(void* p, u32 size) {
  // Freeing first lets the new block reuse the old slot; p is gone even if the allocation then
  // returns nullptr.
  MemoryFree(p);
  return MemoryAlloc(size);
}

void CtoPString(const char* c, u8* pascal256) {
  size_t n = c ? std::strlen(c) : 0;
  // The target needs up to 256 bytes: a 300-character text stores length 255 plus 255 characters,
  // with no terminator. Null gives length 0.
  if (n > 255) n = 255;
  pascal256[0] = static_cast<u8>(n);
  if (n) std::memcpy(pascal256 + 1, c, n);
}

i32 MacMessageBox(const char* message, const char* title, u32 flags) {
  Str255 pTitle;
  Str255 pMessage;
  CtoPString(title, pTitle);
  CtoPString(message, pMessage);
  AlertStdAlertParamRec param{};
  param.movable = false;
  param.helpButton = false;
  param.defaultText = reinterpret_cast<ConstStr255Param>(kAlertDefaultOKText);
  param.cancelText = nullptr;
  param.otherText = nullptr;
  // Flags 0 (the only value passed) to 5, and any other, make OK the default.
  (void)flags;
  param.defaultButton = kAlertStdAlertOKButton;
  param.cancelButton = 0;
  param.position = kWindowDefaultPosition;
  SInt16 item = 0;
  OSErr err = StandardAlert(kAlertStopAlert, pTitle, pMessage, &param, &item);
  // The result is either the item number the alert filled in or, on failure, the error code
  // itself.
  return err == noErr ? item : err;
}

void WriteInitializeDataString(const char*, const char*, const char*) {}

namespace memory_test {
int firstEmpty() { return tableFirstEmpty; }
void* slot(int index) { return index >= 0 && index < kMemorySlots && hTable[index] ? *hTable[index] : nullptr; }
void reset() {
  for (auto& h : hTable) {
    OSErr err = noErr;
    if (h) TempDisposeHandle(h, &err);
    h = nullptr;
  }
  tableFirstEmpty = 0;
}
}  // namespace memory_test

}  // namespace velkdriver

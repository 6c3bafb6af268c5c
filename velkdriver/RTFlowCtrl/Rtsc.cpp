// The command layer's verbs that do more than one firmware call.
#include "Rtsc.h"

#include <cstring>

namespace velkdriver {

int CRtsc::RTSC_Read(void*, READ_DATA* rq) {
  if (rq && readSetup) {
    const u32 total = rq->bytesPerLine * rq->lines;
    // Before any accepted window the bytes per line are 0: the block then
    // names no lines (the firmware takes it and does nothing with it).
    u32 block[3] = {rq->bytesPerLine ? total / rq->bytesPerLine : 0, rq->bytesPerLine, total};
    fw->RTFWCtrl(0x21, block, sizeof block);
    readSetup = 0;
  }
  if (!rq) return fw->RTFWCtrl(0x40, nullptr, 0);
  const int st = fw->RTFWCtrl(0x40, rq->buffer, rq->count);
  rq->done = rq->count;
  return st;
}

bool CRtsc::copyName(const char* name) {
  std::memset(nameCopy, 0, sizeof nameCopy);
  if (!name) return true;
  const size_t n = strnlen(name, sizeof nameCopy);
  if (n >= sizeof nameCopy) return false;
  std::memcpy(nameCopy, name, n);
  return true;
}

int CRtsc::RTSC_IsScannerExist(u32 value, const char* name) {
  if (!copyName(name)) return 3;
  FwOpenBlock block{value, name ? nameCopy : nullptr};
  return fw->RTFWCtrl(0x01, &block, sizeof block) ? 0 : 3;
}

int CRtsc::RTSC_LoadFW(void*, const char* name, void*) {
  if (!copyName(name)) return 3;
  fw->RTFWCtrl(0x00, nullptr, 0);
  FwOpenBlock block{1, name ? nameCopy : nullptr};
  if (fw->RTFWCtrl(0x01, &block, sizeof block) != 1) return 3;
  loaded = 1;
  return 0;
}

int CRtsc::RTSC_IsScannerExist_ZK(u32, FwOpenBlock* block) { return fw->RTFWCtrl(0xA0, block, sizeof *block) ? 0 : 3; }

int CRtsc::RTSC_LoadFW_ZK(void* hDev, const void* buf, void*) {
  fw->RTFWCtrl(0x00, nullptr, 0);
  // Handles and device ids travel as pointer-sized values.
  openBlock = FwOpenBlock{u32(reinterpret_cast<uintptr_t>(hDev)), buf};
  if (fw->RTFWCtrl(0xA0, &openBlock, sizeof openBlock) != 1) return 3;
  loaded = 1;
  return 0;
}

}  // namespace velkdriver

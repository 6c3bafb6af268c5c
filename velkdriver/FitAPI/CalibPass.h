// Helpers the calibration passes share: the scan copies and buffers.
#pragma once
#include <memory>
#include <new>

#include "CalibMath.h"
#include "FitApi.h"

namespace velkdriver::calib {

inline bool isGrey(const _SCAN_IMAGE_INFO& i) { return i.colorMode == 1 || i.colorMode == 2; }
inline u32 channelsOf(const _SCAN_IMAGE_INFO& i) { return isGrey(i) ? 1 : 3; }
inline u32 bytesPerSample(u8 depth) { return depth > 8 ? 2 : 1; }
inline u32 roundUpEven(u32 v) { return (v + 1) & ~1u; }
inline u8 atMost8(u8 depth) { return depth > 8 ? 8 : depth; }

// A scan buffer that may be missing (allocation failed).
inline std::unique_ptr<u8[]> scanBuffer(size_t bytes) { return std::unique_ptr<u8[]>(new (std::nothrow) u8[bytes]()); }

// Allocates the buffer of a pass and runs its scan; the scan's status (102
// without a buffer) becomes the last calibration status. Null on failure.
inline std::unique_ptr<u8[]> passScan(CFitApi& f, _RTS8822REGISTER* reg, _SCAN_IMAGE_INFO* info, size_t bytes,
                                      _CAL_INFO* cal, u32 flags, u8 gainMode) {
  auto buf = scanBuffer(bytes);
  if (!buf) {
    f.lastCalibStatus = 102;
    return nullptr;
  }
  f.lastCalibStatus = f.ScanData(reg, info, &f.afeInfo, buf.get(), cal, flags, gainMode);
  if (f.lastCalibStatus != 0) return nullptr;
  return buf;
}

// Which table and which colour entry a sample column belongs to.
struct Column {
  u32 table;  // 0 for grey
  u32 entry;  // colour entry of targets and cut-offs: the kept channel for grey
  u32 pixel;
};
inline Column columnOf(const _SCAN_IMAGE_INFO& i, u32 col) {
  if (isGrey(i)) return {0, greyEntry(i.channel), col};
  return {col % 3, col % 3, col / 3};
}

}  // namespace velkdriver::calib

// velkdriver's status codes: every transport, chip and control operation
// returns one of these; 0 is success.
#pragma once
#include "VelkTypes.h"

namespace velkdriver {

enum ChipStatus : u32 {
  kStatusOk = 0,
  kStatusWriteFailed = 100,      // a USB write failed, the error latch was set, or a read-back differs
  kStatusReadFailed = 101,       // a USB read failed, or the scan-data task's bulk read failed
  kStatusNoMemory = 102,         // an allocation failed, or table data was refused
  kStatusBadCommand = 103,       // not a transport command
  kStatusNotOpen = 104,          // the device is not open or cannot be opened, or the handle was 0 or -1
  kStatusLinkCheckFailed = 107,  // the scanner failed its first-connection check
  kStatusNoImageData = 108,      // the image read did not get its data
  kStatusWarmResetFailed = 114,
  kStatusTaskFailed = 123,       // the scan-data task, its queue, event or critical region
  kStatusBadRequest = 124,       // an empty or invalid internal request
  kStatusScannerResetFailed = 127,
  kStatusNoRamType = 128,
  kStatusSramDiffers = 129,
};

}  // namespace velkdriver

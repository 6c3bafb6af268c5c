// The chip layer's USB transport.
#include "ChipDriver.h"

namespace velkdriver {

u32 CChipDriver::CdUSBCloseDriver() {
  deviceOpen = 0;
  return kStatusOk;
}

}  // namespace velkdriver

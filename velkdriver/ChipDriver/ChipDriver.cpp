/*
 * Destruction closes the USB driver first, then frees timing and motor tables.
 */
#include "ChipDriver.h"

namespace velkdriver {

CChipDriver::CChipDriver() = default;

CChipDriver::~CChipDriver() {
  CdUSBCloseDriver();
  FreeTimingInfo();
  FreeMotorInfo();
}

}  // namespace velkdriver

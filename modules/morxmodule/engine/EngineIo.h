// The device-I/O vocabulary the engine speaks: the usbscan-style control codes,
// the register request record and the Win32-style device functions of the
// common library's USB binding.
#pragma once

#include "DeviceIO.h"
#include "MacFunctions.h"
#include "WinTypes.h"

namespace morx {

inline constexpr DWORD kIoctlWaitOnDeviceEvent = IOCTL_WAIT_ON_DEVICE_EVENT;
inline constexpr DWORD kIoctlReadRegisters = IOCTL_READ_REGISTERS;
inline constexpr DWORD kIoctlWriteRegisters = IOCTL_WRITE_REGISTERS;
inline constexpr DWORD kIoctlGetDeviceDescriptor = IOCTL_GET_DEVICE_DESCRIPTOR;
inline constexpr DWORD kErrorIoPending = 997u;

inline IO_BLOCK MakeIoBlock(DWORD value, DWORD length, BYTE* data, DWORD index) {
  IO_BLOCK b{};
  b.uOffset = value;
  b.uLength = length;
  b.pbyData = data;
  b.uIndex = index;
  return b;
}

}  // namespace morx

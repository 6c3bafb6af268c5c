// The device-I/O vocabulary the engine speaks: the usbscan-style control codes,
// the register request record and the Win32-style device functions that the
// common library's USB binding supplies.
#pragma once

#include "MacFunctions.h"
#include "WinTypes.h"

#if __has_include("DeviceIO.h")
#include "DeviceIO.h"
#define MORX_HAVE_DEVICEIO_HEADER 1
#else
// Register request passed as the input buffer of the register control codes.
// Native layout (the data pointer is 8 bytes on this platform), field order
// kept: value, length, data, index.
struct IO_BLOCK {
  DWORD uOffset;  // request value
  DWORD uLength;  // bytes of the data phase
  BYTE* pbyData;  // data to write (register write only)
  DWORD uIndex;   // request index
};

BOOL OpenScanner();
BOOL CloseScanner();
BOOL CloseHandle(HANDLE handle);
BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, DWORD* done, BOOL wait);
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD size, DWORD* done, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD size, DWORD* done, LPOVERLAPPED overlapped);
BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned,
                     LPOVERLAPPED overlapped);
BOOL USBResetButton();
DWORD USBCheckButtonStatus();
#endif

namespace morx {

inline constexpr DWORD kIoctlWaitOnDeviceEvent = 0x80002008u;
inline constexpr DWORD kIoctlReadRegisters = 0x8000200Cu;
inline constexpr DWORD kIoctlWriteRegisters = 0x80002010u;
inline constexpr DWORD kIoctlGetDeviceDescriptor = 0x80002018u;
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

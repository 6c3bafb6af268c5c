// Device-I/O functions in the manner of the Windows still-image USB driver.
//
// The Genesys engine opens its scanner, reads and writes registers with
// DeviceIoControl and the usbscan control codes, reads image data with
// ReadFile and writes bulk data with WriteFile. These functions pass every
// request to the one process-wide binding of the access bundle
// (gpKelvoScanner), so the engine's transport runs unchanged. The handle
// arguments are not used: there is one device per process.
//
// Every call comes from the host's thread; the globals are not locked.
#pragma once

#include <cstddef>

#include "KelvoUSBint.h"
#include "MacFunctions.h"
#include "WinTypes.h"

// The register request passed as the input buffer of the register codes.
// Native layout (the data pointer is 8 bytes here), field order kept. Its
// size is never checked against the in-length the caller passes.
struct IO_BLOCK {
  DWORD uOffset;  // register address, sent as the request's value
  DWORD uLength;  // bytes of the data phase
  BYTE* pbyData;  // data to write (register write only)
  DWORD uIndex;   // sent as the request's index
};
// 16 bytes on a 32-bit build; here the pointer is 8 bytes and aligned.
static_assert(sizeof(void*) != 8 || (sizeof(IO_BLOCK) == 24 && offsetof(IO_BLOCK, uIndex) == 16));

// The usbscan control codes.
inline constexpr DWORD IOCTL_WAIT_ON_DEVICE_EVENT = 0x80002008u;   // the pressed button
inline constexpr DWORD IOCTL_READ_REGISTERS = 0x8000200Cu;
inline constexpr DWORD IOCTL_WRITE_REGISTERS = 0x80002010u;
inline constexpr DWORD IOCTL_GET_DEVICE_DESCRIPTOR = 0x80002018u;

// Last-error code of a request refused before any transfer (a read longer
// than its out-buffer, a missing request record).
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87u
#endif

extern KelvoUSBint* gpKelvoScanner;  // null until OpenScanner
extern BYTE gpInitialized;           // the last OpenScanner that created the binding found and initialised it

// 1 when the binding exists already or was created and the scanner found and
// initialised; 0 otherwise, keeping the binding (no retry until CloseScanner).
BOOL OpenScanner();
// Destroys the binding (finalising and releasing the bundle); 1.
BOOL CloseScanner();
// The device itself is opened by OpenScanner: answers the handle 0.
HANDLE CreateScannerFile(const char* name, ...);
BOOL CloseHandle(HANDLE handle);
// Every transfer has completed when its call returns: 1.
BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, DWORD* done, BOOL wait);
// Bulk transfers of up to size bytes; *done receives the count moved.
// 0 without an open scanner, or on failure (the bundle's code is the last error).
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD size, DWORD* done, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD size, DWORD* done, LPOVERLAPPED overlapped);
BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned,
                     LPOVERLAPPED overlapped);
// Arms the button interrupt once, then polls until the button reads 0.
// 1 when arming succeeded (or was done before) and the polling ended.
BOOL USBResetButton();
// One poll: the button id, 0 for none, for a failed poll or without an open scanner.
DWORD USBCheckButtonStatus();
BOOL FlushFileBuffers(HANDLE handle);

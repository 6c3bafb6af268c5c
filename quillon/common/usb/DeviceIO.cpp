#include "DeviceIO.h"

#include <cstring>
#include <new>

KelvoUSBint* gpKelvoScanner = nullptr;
BYTE gpInitialized = 0;

#if defined(ZK_TEST_BUILD)
// Test builds only: qcommon_test_reset() reaches this through a weak
// reference, so it runs only where this object is linked in. The binding goes
// (finalising its bundle) and both globals are back at their load values.
extern "C" void qcommon_usb_test_reset() {
  delete gpKelvoScanner;
  gpKelvoScanner = nullptr;
  gpInitialized = 0;
}
#endif

namespace {

constexpr DWORD kMaxControlLength = 0xFFFF;  // wLength is 16 bits

bool ScannerOpen() { return gpInitialized && gpKelvoScanner; }

// Vendor register requests: request 0x0C for single bytes, 0x04 for runs.
usbControlBits RegisterPacket(BYTE type, const IO_BLOCK& block) {
  usbControlBits setup{};
  setup.bmRequestType = type;
  setup.bRequest = block.uLength < 2 ? 0x0C : 0x04;
  setup.wValue = static_cast<WORD>(block.uOffset);
  setup.wIndex = static_cast<WORD>(block.uIndex);
  setup.wLength = static_cast<WORD>(block.uLength);
  return setup;
}

BOOL Refuse() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL ReadRegisters(const IO_BLOCK* block, LPVOID out, DWORD outSize, DWORD* returned) {
  if (!block) return Refuse();
  // The data phase lands in the caller's out-buffer: never more than it holds.
  if (block->uLength > kMaxControlLength || block->uLength > outSize || (block->uLength && !out)) return Refuse();
  usbControlBits setup = RegisterPacket(0xC0, *block);
  BOOL ok = gpKelvoScanner->IssueCommand(&setup, static_cast<unsigned char*>(out));
  if (returned) *returned = setup.wLength;
  return ok;
}

BOOL WriteRegisters(const IO_BLOCK* block, DWORD* returned) {
  if (!block) return Refuse();
  if (block->uLength > kMaxControlLength || (block->uLength && !block->pbyData)) return Refuse();
  usbControlBits setup = RegisterPacket(0x40, *block);
  BOOL ok = gpKelvoScanner->IssueCommand(&setup, block->pbyData);
  if (returned) *returned = setup.wLength;
  return ok;
}

// The standard device descriptor; vendor, product and release number go to
// the first three u16 of the in-buffer, as far as it has room.
BOOL GetDeviceDescriptor(LPVOID in, DWORD inSize, DWORD* returned) {
  usbControlBits setup{0x80, 6, 0x0100, 0, 18};
  BYTE descriptor[18] = {};
  BOOL ok = gpKelvoScanner->IssueCommand(&setup, descriptor);
  if (ok && in) {
    BYTE* ids = static_cast<BYTE*>(in);
    for (DWORD word = 0; word < 3 && (word + 1) * 2 <= inSize; ++word) {
      std::memcpy(ids + word * 2, descriptor + 8 + word * 2, 2);
    }
  }
  if (returned) *returned = 8;
  return ok;
}

}  // namespace

BOOL OpenScanner() {
  if (gpKelvoScanner) return TRUE;
  gpKelvoScanner = new (std::nothrow) KelvoUSBint;
  if (gpKelvoScanner && gpKelvoScanner->FindScanner(0, 0) == 0 && gpKelvoScanner->Initialize() == 0) {
    gpInitialized = 1;
    return TRUE;
  }
  gpInitialized = 0;
  return FALSE;
}

BOOL CloseScanner() {
  delete gpKelvoScanner;
  gpKelvoScanner = nullptr;
  return TRUE;
}

HANDLE CreateScannerFile(const char*, ...) { return nullptr; }

BOOL CloseHandle(HANDLE) { return TRUE; }

BOOL GetOverlappedResult(HANDLE, LPOVERLAPPED, DWORD*, BOOL) { return TRUE; }

BOOL FlushFileBuffers(HANDLE) { return TRUE; }

BOOL ReadFile(HANDLE, LPVOID buffer, DWORD size, DWORD* done, LPOVERLAPPED) {
  if (done) *done = 0;
  if (!ScannerOpen()) return FALSE;
  if (size && !buffer) return Refuse();
  DWORD count = size;
  BOOL ok = gpKelvoScanner->RecFromScanner(static_cast<unsigned char*>(buffer), &count);
  if (done) *done = count < size ? count : size;
  return ok;
}

BOOL WriteFile(HANDLE, LPCVOID buffer, DWORD size, DWORD* done, LPOVERLAPPED) {
  if (done) *done = 0;
  if (!ScannerOpen()) return FALSE;
  if (size && !buffer) return Refuse();
  DWORD count = size;
  // The bundle's send takes a non-const pointer but only reads the data.
  BOOL ok = gpKelvoScanner->SendToScanner(static_cast<unsigned char*>(const_cast<void*>(buffer)), &count);
  if (done) *done = count < size ? count : size;
  return ok;
}

BOOL DeviceIoControl(HANDLE, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned,
                     LPOVERLAPPED) {
  switch (code) {
    case IOCTL_WAIT_ON_DEVICE_EVENT: {
      BYTE button = 0;
      if (ScannerOpen()) {
        unsigned short id = 0;
        if (gpKelvoScanner->CheckScannerButtons(&id) == 0) button = static_cast<BYTE>(id);
      }
      if (out && outSize >= 1) *static_cast<BYTE*>(out) = button;
      return TRUE;
    }
    case IOCTL_READ_REGISTERS:
      if (!ScannerOpen()) return FALSE;
      return ReadRegisters(static_cast<const IO_BLOCK*>(in), out, outSize, returned);
    case IOCTL_WRITE_REGISTERS:
      if (!ScannerOpen()) return FALSE;
      return WriteRegisters(static_cast<const IO_BLOCK*>(in), returned);
    case IOCTL_GET_DEVICE_DESCRIPTOR:
      if (!ScannerOpen()) return FALSE;
      return GetDeviceDescriptor(in, inSize, returned);
    default:
      MacDebug::DebugWrite("Incorrect IOCTL command");
      return FALSE;
  }
}

BOOL USBResetButton() {
  if (!ScannerOpen()) return FALSE;
  const INT armed = gpKelvoScanner->InitScannerButtons();
  const INT drained = gpKelvoScanner->ResetScannerButtons();
  return armed == 0 && drained == 0 ? TRUE : FALSE;
}

DWORD USBCheckButtonStatus() {
  if (!ScannerOpen()) return 0;
  unsigned short id = 0;
  if (gpKelvoScanner->CheckScannerButtons(&id) != 0) return 0;
  return id;
}

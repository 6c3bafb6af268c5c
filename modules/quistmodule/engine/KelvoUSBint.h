// quistmodule's own binding of the outside USB access bundle, and the
// Win32-style device-I/O functions the bridge port calls over it.
//
// The common library has a binder of the same name for the other module; this
// one looks in two places, defaults to product 0x1805, binds seven functions
// (no device reset), keeps the buffer zkUSBInit sizes, knows only the two
// register control codes and names its bulk read ReadFileUSB. Everything is
// in namespace quist so neither set of names can reach the other.
//
// One binding per process, called on the host's thread; no locking.
#pragma once

#include <cstddef>
#include <memory>

#include "MacMemory.h"
#include "WinTypes.h"

namespace zk {
class Bundle;
}

namespace quist {

// The 8-byte USB setup packet the access bundle receives.
#pragma pack(push, 1)
struct usbControlBits {
  BYTE bmRequestType;  // bit 7 set: device to host
  BYTE bRequest;
  WORD wValue;
  WORD wIndex;
  WORD wLength;
};
#pragma pack(pop)
static_assert(sizeof(usbControlBits) == 8, "the setup packet is 8 bytes");

// The register request block the caller passes to DeviceIoControl. Native
// layout (the data pointer is 8 bytes here); callers pass 16 as its in-length,
// which is never checked against its size.
struct IO_BLOCK {
  DWORD uOffset;  // the request's value (the bridge register)
  DWORD uLength;  // bytes of the data phase
  BYTE* pbyData;  // the data phase, both directions
  DWORD uIndex;   // the request's index
};

inline constexpr DWORD IOCTL_READ_REGISTERS = 0x8000200Cu;
inline constexpr DWORD IOCTL_WRITE_REGISTERS = 0x80002010u;

// The access bundle's functions, with the argument lists it offers.
extern "C" {
typedef BYTE (*zkUSBFindScannerProc)(WORD productId);
typedef INT (*zkUSBInitProc)(DWORD productId, WORD* first, WORD* second);
typedef INT (*zkUSBCommandProc)(usbControlBits* setup, BYTE* data);
typedef INT (*zkUSBSendToProc)(BYTE* data, DWORD* count);
typedef INT (*zkUSBReceiveFromProc)(BYTE* data, DWORD* count);
typedef INT (*zkUSBSetButtonInterruptProc)();
typedef INT (*zkUSBCheckButtonProc)(WORD* buttonId);
typedef INT (*zkUSBFinalizeProc)();
}

class KelvoUSBint {
 public:
  static constexpr WORD kDefaultProduct = 0x1805;
  // The first place, then the second; both go through the file-system root.
  static const char* const kBundlePaths[2];
  // Button events drained by one ResetScannerButtons before it gives up on a
  // button that keeps reporting.
  static constexpr int kMaxButtonEvents = 64;
  // Initialize's answer when the buffer cannot be allocated.
  static constexpr INT kErrNoBuffer = -620;

  KelvoUSBint();
  ~KelvoUSBint();
  KelvoUSBint(const KelvoUSBint&) = delete;
  KelvoUSBint& operator=(const KelvoUSBint&) = delete;

  // 0 when a bundle was found, the scanner is present and all seven
  // functions are bound; -1 otherwise. Only the product id is used; 0
  // selects 0x1805.
  INT FindScanner(WORD unused, WORD product);
  // zkUSBInit, then the buffer of the size it reports: 0, the bundle's code,
  // or kErrNoBuffer. Without a bound table: -1.
  INT Initialize();
  // 1 when zkUSBFinalize answered 0; releases the bundle either way.
  INT Finalize();

  // 1 when the bundle answered 0, else 0.
  INT IssueCommand(usbControlBits* setup, BYTE* data);
  INT SendToScanner(BYTE* data, DWORD* length);
  INT RecFromScanner(BYTE* data, DWORD* length);
  // Drains pending button events: 0 when the bundle reported none left, 1
  // when a button still reported after kMaxButtonEvents events.
  INT ResetScannerButtons();

  DWORD ProductID() const { return m_dwProductID; }
  WORD BufferSize() const { return m_wInit2; }
  bool IsBound() const { return m_pFunctions != nullptr; }

 private:
  struct Functions {
    zkUSBInitProc init = nullptr;
    zkUSBCommandProc command = nullptr;
    zkUSBSendToProc sendTo = nullptr;
    zkUSBReceiveFromProc receiveFrom = nullptr;
    zkUSBSetButtonInterruptProc setButtonInterrupt = nullptr;
    zkUSBCheckButtonProc checkButton = nullptr;
    zkUSBFinalizeProc finalize = nullptr;
  };

  std::unique_ptr<Functions> m_pFunctions;  // bound table, or null
  std::shared_ptr<zk::Bundle> m_Bundle;     // held until Finalize
  DWORD m_dwProductID = 0;
  Ptr m_pBuffer = nullptr;                  // NewPtr'd after zkUSBInit; nothing else uses it
  WORD m_wInit1 = 0;                        // stored, not used
  WORD m_wInit2 = 0;                        // the buffer's size in bytes
};

// The process's one binding, made by the first OpenScanner and deleted by
// CloseHandle; gpInitialized is 1 while it found and initialised the device.
extern KelvoUSBint* gpKelvoScanner;
extern BYTE gpInitialized;

// 1 when the binding exists or was made and initialised. A failed creation
// deletes the binding again, so the next call retries.
BOOL OpenScanner();
// Deletes the binding (finalising the device); 1.
BOOL CloseHandle(HANDLE handle);
// Bulk transfers; *done receives the count the bundle reports (at most size).
// 0 without an initialised binding, or when the bundle fails.
BOOL ReadFileUSB(HANDLE handle, LPVOID buffer, DWORD size, DWORD* done, LPVOID overlapped);
BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD size, DWORD* done, LPVOID overlapped);
// The two register codes, as a vendor request 0x0C with the block's value,
// index and length; *returned is the packet's length.
BOOL DeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, DWORD* returned,
                     LPVOID overlapped);
// Drains pending button events; 1 when none is left.
BOOL USBResetButton();

#if defined(ZK_TEST_BUILD)
// Test builds only: the binding goes and both globals are back at their load values.
void TestResetBinding();
#endif

}  // namespace quist

// The binding of the outside USB access bundle.
//
// The device modules do not drive USB themselves: they load the access bundle
// ("/Library/Image Capture/Support/Zorvan-Keltor/zkAccess.bundle", through
// the file-system mapping) and call its C functions by name. KelvoUSBint loads
// the bundle, binds the functions and wraps every call in the result
// conventions of the device-I/O functions (DeviceIO.h).
//
// One binding per process, called on the host's thread; no locking.
#pragma once

#include <memory>

#include "WinTypes.h"

namespace zk {
class Bundle;
}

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

// The access bundle's functions, with the argument lists the bundle offers.
extern "C" {
typedef BYTE (*zkUSBFindScannerProc)(WORD productId);
typedef INT (*zkUSBInitProc)(DWORD productId, WORD* first, WORD* second);
typedef INT (*zkUSBCommandProc)(usbControlBits* setup, BYTE* data);
typedef INT (*zkUSBSendToProc)(BYTE* data, DWORD* count);
typedef INT (*zkUSBReceiveFromProc)(BYTE* data, DWORD* count);
typedef INT (*zkUSBSetButtonInterruptProc)();
typedef INT (*zkUSBCheckButtonProc)(WORD* buttonId);
typedef INT (*zkResetScannerDeviceProc)(WORD productId);
typedef INT (*zkUSBFinalizeProc)();
}

class KelvoUSBint {
 public:
  // Slots of the function table; slot 0 stays empty.
  enum Slot {
    kInit = 1,
    kCommand,
    kSendTo,
    kReceiveFrom,
    kSetButtonInterrupt,
    kCheckButton,
    kResetScannerDevice,
    kFinalize,
    kSlotCount
  };

  // Button polls before ResetScannerButtons gives up on a button that never
  // reads 0 (a stuck key, or a device that keeps reporting).
  static constexpr int kMaxButtonPolls = 1000;
  static constexpr WORD kDefaultProduct = 0x1605;

  static const char* const kBundlePath;

  KelvoUSBint();
  ~KelvoUSBint();
  KelvoUSBint(const KelvoUSBint&) = delete;
  KelvoUSBint& operator=(const KelvoUSBint&) = delete;

  // 0 when the bundle is loaded, the scanner present and all eight functions
  // bound; else -1 (and no function table is kept). The first argument is
  // not used; product 0 selects 0x1605.
  INT FindScanner(unsigned short unused, unsigned short product);
  // Resets the device (always with 0x1605), then zkUSBInit; its result
  // (0 ready). Without a bound table: 1, and nothing is called.
  INT Initialize();
  // FindScanner(0, 0), then Initialize(); 1 when FindScanner fails.
  INT Initialize(const char* unused);

  // 1 success, 0 failure (the bundle's code is then the last error).
  INT IssueCommand(usbControlBits* setup, unsigned char* data);
  INT SendToScanner(unsigned char* data, DWORD* count);
  INT RecFromScanner(unsigned char* data, DWORD* count);

  // The bundle's result (0 armed).
  INT SetButtonInterrupt();
  // 0 when already armed, else SetButtonInterrupt()'s result.
  INT InitScannerButtons();
  // zkUSBCheckButton's result; *id is 0 when nothing was pressed.
  INT CheckScannerButtons(unsigned short* id);
  // Polls until the button reads 0: 0 then; 1 when it still reads a button
  // after kMaxButtonPolls polls.
  INT ResetScannerButtons();

  // 1 when zkUSBFinalize answered 0, else 0; releases the bundle.
  INT Finalize();

  bool IsBound() const { return m_pFunctions != nullptr; }
  DWORD ProductID() const { return m_dwProductID; }
  bool ButtonsArmed() const { return m_bButtonsArmed; }

 private:
  template <typename Proc>
  Proc Function(Slot slot) const {
    return m_pFunctions ? reinterpret_cast<Proc>(m_pFunctions[slot]) : nullptr;
  }
  void Release();

  void** m_pFunctions = nullptr;  // kSlotCount entries, or null
  std::shared_ptr<zk::Bundle> m_Bundle;
  bool m_bButtonsArmed = false;
  DWORD m_dwProductID = 0;
  WORD m_wInit1 = 0;
  WORD m_wInit2 = 0;
};

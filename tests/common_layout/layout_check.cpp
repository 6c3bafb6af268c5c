// Compiled with -m32 -fsyntax-only by scripts/layout32.sh: the contract
// headers must give the original 32-bit layout as well. The records carry no
// pointer, so their own checks hold on both; this adds what differs.
#include "Quillon.h"
#include "ScannerSession.h"

static_assert(sizeof(void*) == 4, "build this check with -m32");
static_assert(sizeof(InterfaceTable) == 240, "60 slots of 4 bytes");
static_assert(sizeof(IScanner) == 4 && sizeof(IADF4) == 4 && sizeof(ILog) == 4);
static_assert(sizeof(wchar_t) == 4);
static_assert(sizeof(HRESULT) == 4 && sizeof(DWORD) == 4 && sizeof(LONG) == 4);
static_assert(sizeof(SCANNER_PARAMETERS) == 84 && sizeof(SCANNER_CAPABILITIES) == 124);
static_assert(sizeof(COLORDROPOUT_CAPABILITIES) == 38 && sizeof(RESCCD_CAPABILITIES) == 524);

// The session: table pointer, count, marker, state, 260-byte name.
struct LayoutState {
  BYTE bytes[236];
};
using LayoutSession = CScannerSession<LayoutState>;
static_assert(sizeof(LayoutSession) == 4 + 4 + 4 + 236 + 260);

// The register request of the device-I/O functions: 16 bytes with a 4-byte
// data pointer, as the engines' 32-bit build laid it out.
#include "usb/DeviceIO.h"
static_assert(sizeof(IO_BLOCK) == 16);
static_assert(offsetof(IO_BLOCK, uOffset) == 0 && offsetof(IO_BLOCK, uLength) == 4);
static_assert(offsetof(IO_BLOCK, pbyData) == 8 && offsetof(IO_BLOCK, uIndex) == 12);
static_assert(sizeof(usbControlBits) == 8 && offsetof(usbControlBits, wLength) == 6);

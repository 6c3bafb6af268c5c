#include "KelvoUSBint.h"

#include <new>
#include <string>

#include "MacFunctions.h"
#include "zkbundle.h"
#include "zkpath.h"

namespace quist {

const char* const KelvoUSBint::kBundlePaths[2] = {
    "/Library/Image Capture/Support/Zorvan-Keltor/zkAccess.bundle",
    "/Library/Application Support/ZK/zkAccess.bundle",
};

KelvoUSBint* gpKelvoScanner = nullptr;
BYTE gpInitialized = 0;

KelvoUSBint::KelvoUSBint() = default;

KelvoUSBint::~KelvoUSBint() {
  Finalize();
  if (m_pBuffer) DisposePtr(m_pBuffer);
  m_pBuffer = nullptr;
  m_pFunctions.reset();
}

INT KelvoUSBint::FindScanner(WORD, WORD product) {
  // The first place that exists wins; a bundle at the first place that turns
  // out broken does not send the search to the second.
  std::string path = zk::zkpath(kBundlePaths[0]);
  if (!zk::Bundle::exists(path)) {
    path = zk::zkpath(kBundlePaths[1]);
    if (!zk::Bundle::exists(path)) return -1;
  }

  m_Bundle = zk::Bundle::open(path);
  m_dwProductID = 0;
  if (!m_Bundle) return -1;

  auto find = reinterpret_cast<zkUSBFindScannerProc>(m_Bundle->function("zkUSBFindScanner"));
  if (!find) return -1;
  const WORD id = product != 0 ? product : kDefaultProduct;
  if (find(id) == 0) return -1;
  m_dwProductID = id;

  auto table = std::unique_ptr<Functions>(new (std::nothrow) Functions);
  if (!table) return -1;
  table->init = reinterpret_cast<zkUSBInitProc>(m_Bundle->function("zkUSBInit"));
  table->command = reinterpret_cast<zkUSBCommandProc>(m_Bundle->function("zkUSBCommand"));
  table->sendTo = reinterpret_cast<zkUSBSendToProc>(m_Bundle->function("zkUSBSendTo"));
  table->receiveFrom = reinterpret_cast<zkUSBReceiveFromProc>(m_Bundle->function("zkUSBReceiveFrom"));
  table->setButtonInterrupt =
      reinterpret_cast<zkUSBSetButtonInterruptProc>(m_Bundle->function("zkUSBSetButtonInterrupt"));
  table->checkButton = reinterpret_cast<zkUSBCheckButtonProc>(m_Bundle->function("zkUSBCheckButton"));
  table->finalize = reinterpret_cast<zkUSBFinalizeProc>(m_Bundle->function("zkUSBFinalize"));
  if (!table->init || !table->command || !table->sendTo || !table->receiveFrom || !table->setButtonInterrupt ||
      !table->checkButton || !table->finalize) {
    MacDebug::DebugWrite("One of the Access Bundle functions not found");
    // A partial table is never kept: nothing may call through its gaps.
    return -1;
  }
  m_pFunctions = std::move(table);
  return 0;
}

INT KelvoUSBint::Initialize() {
  MacDebug::DebugWrite("Initialize Begin");
  INT status = -1;
  if (m_pFunctions) {
    status = m_pFunctions->init(m_dwProductID, &m_wInit1, &m_wInit2);
    if (status == 0 && !m_pBuffer) {
      m_pBuffer = NewPtr(static_cast<Size>(m_wInit2));
      if (!m_pBuffer) status = kErrNoBuffer;
    }
  }
  MacDebug::DebugValue("Initialize End status", status);
  return status;
}

INT KelvoUSBint::Finalize() {
  INT done = 0;
  if (m_pFunctions) {
    const INT code = m_pFunctions->finalize();
    MacDebug::DebugValue("Finalize status", code);
    done = code == 0 ? 1 : 0;
  }
  m_Bundle.reset();
  return done;
}

INT KelvoUSBint::IssueCommand(usbControlBits* setup, BYTE* data) {
  if (!m_pFunctions || !setup) return 0;
  return m_pFunctions->command(setup, data) == 0 ? 1 : 0;
}

INT KelvoUSBint::SendToScanner(BYTE* data, DWORD* length) {
  if (!m_pFunctions || !length) return 0;
  const INT code = m_pFunctions->sendTo(data, length);
  if (code == 0) return 1;
  MacDebug::DebugValue("Received error", code);
  return 0;
}

INT KelvoUSBint::RecFromScanner(BYTE* data, DWORD* length) {
  if (!m_pFunctions || !length) return 0;
  return m_pFunctions->receiveFrom(data, length) == 0 ? 1 : 0;
}

INT KelvoUSBint::ResetScannerButtons() {
  if (!m_pFunctions) return 1;
  // A button that never reads 0 would hold the host for ever.
  for (int event = 0; event <= kMaxButtonEvents; ++event) {
    WORD id = 0;
    m_pFunctions->checkButton(&id);
    if (id == 0) return 0;
  }
  return 1;
}

namespace {

bool Ready() { return gpInitialized && gpKelvoScanner; }

constexpr DWORD kMaxControlLength = 0xFFFF;  // wLength is 16 bits

}  // namespace

BOOL OpenScanner() {
  if (gpKelvoScanner) return TRUE;
  gpKelvoScanner = new (std::nothrow) KelvoUSBint;
  if (gpKelvoScanner && gpKelvoScanner->FindScanner(0, 0) == 0 && gpKelvoScanner->Initialize() == 0) {
    gpInitialized = 1;
    return TRUE;
  }
  gpInitialized = 0;
  // An instance that failed would answer every later open with 1 and every
  // transfer with 0 until a close nobody makes: drop it, so the next open
  // tries again.
  delete gpKelvoScanner;
  gpKelvoScanner = nullptr;
  return FALSE;
}

BOOL CloseHandle(HANDLE) {
  delete gpKelvoScanner;
  gpKelvoScanner = nullptr;
  return TRUE;
}

BOOL ReadFileUSB(HANDLE, LPVOID buffer, DWORD size, DWORD* done, LPVOID) {
  if (done) *done = 0;
  if (!Ready()) return FALSE;
  if (size && !buffer) return FALSE;
  DWORD count = size;
  const BOOL ok = gpKelvoScanner->RecFromScanner(static_cast<BYTE*>(buffer), &count);
  if (done) *done = count < size ? count : size;
  return ok;
}

BOOL WriteFile(HANDLE, LPCVOID buffer, DWORD size, DWORD* done, LPVOID) {
  if (done) *done = 0;
  if (!Ready()) return FALSE;
  if (size && !buffer) return FALSE;
  DWORD count = size;
  // The bundle's send takes a non-const pointer but only reads the data.
  const BOOL ok = gpKelvoScanner->SendToScanner(static_cast<BYTE*>(const_cast<void*>(buffer)), &count);
  if (done) *done = count < size ? count : size;
  return ok;
}

BOOL DeviceIoControl(HANDLE, DWORD code, LPVOID in, DWORD, LPVOID, DWORD, DWORD* returned, LPVOID) {
  if (!Ready()) return FALSE;
  BYTE type = 0;
  if (code == IOCTL_WRITE_REGISTERS) {
    type = 0x40;
  } else if (code == IOCTL_READ_REGISTERS) {
    type = 0xC0;
  } else {
    MacDebug::DebugWrite("Incorrect IOCTL command");
    return FALSE;
  }
  const auto* block = static_cast<const IO_BLOCK*>(in);
  // A length the 16-bit field cannot carry would go out cut to its low bits,
  // and a data phase without data would be read from or written to nowhere.
  if (!block || block->uLength > kMaxControlLength || (block->uLength && !block->pbyData)) return FALSE;
  usbControlBits setup{};
  setup.bmRequestType = type;
  setup.bRequest = 0x0C;
  setup.wValue = static_cast<WORD>(block->uOffset);
  setup.wIndex = static_cast<WORD>(block->uIndex);
  setup.wLength = static_cast<WORD>(block->uLength);
  const BOOL ok = gpKelvoScanner->IssueCommand(&setup, block->pbyData);
  if (returned) *returned = setup.wLength;
  return ok;
}

BOOL USBResetButton() {
  if (!Ready()) return FALSE;
  return gpKelvoScanner->ResetScannerButtons() == 0 ? TRUE : FALSE;
}

#if defined(ZK_TEST_BUILD)
void TestResetBinding() {
  delete gpKelvoScanner;
  gpKelvoScanner = nullptr;
  gpInitialized = 0;
}
#endif

}  // namespace quist

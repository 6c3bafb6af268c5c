#include "KelvoUSBint.h"

#include <new>
#include <string>

#include "MacFunctions.h"
#include "zkbundle.h"
#include "zkpath.h"

const char* const KelvoUSBint::kBundlePath = "/Library/Image Capture/Support/Zorvan-Keltor/zkAccess.bundle";

namespace {

// Names of the bound functions, by slot.
const char* const kFunctionNames[KelvoUSBint::kSlotCount] = {
    nullptr,
    "zkUSBInit",
    "zkUSBCommand",
    "zkUSBSendTo",
    "zkUSBReceiveFrom",
    "zkUSBSetButtonInterrupt",
    "zkUSBCheckButton",
    "zkResetScannerDevice",
    "zkUSBFinalize",
};

// The result the wrappers answer when no function table is bound: a failure
// code, never a call through a missing slot.
constexpr INT kNotBound = 1;

// A bundle's non-zero result is its error code.
INT Keep(INT code) {
  if (code != 0) SetLastError(static_cast<DWORD>(code));
  return code;
}

}  // namespace

KelvoUSBint::KelvoUSBint() { MacDebug::DebugOn(0); }

KelvoUSBint::~KelvoUSBint() {
  Finalize();
  delete[] m_pFunctions;
  m_pFunctions = nullptr;
}

void KelvoUSBint::Release() {
  delete[] m_pFunctions;
  m_pFunctions = nullptr;
  m_Bundle.reset();
}

INT KelvoUSBint::FindScanner(unsigned short, unsigned short product) {
  // A second search starts afresh: the earlier table and bundle go first.
  Release();

  const std::string path = zk::zkpath(kBundlePath);
  if (!zk::Bundle::exists(path)) return -1;

  m_Bundle = zk::Bundle::open(path);
  m_dwProductID = 0;
  if (!m_Bundle) return -1;

  auto find = reinterpret_cast<zkUSBFindScannerProc>(m_Bundle->function("zkUSBFindScanner"));
  if (!find) return -1;

  const WORD id = product != 0 ? product : kDefaultProduct;
  if (find(id) == 0) return -1;
  m_dwProductID = id;

  void** table = new (std::nothrow) void*[kSlotCount]();
  if (!table) return -1;
  for (int slot = kInit; slot < kSlotCount; ++slot) {
    table[slot] = m_Bundle->function(kFunctionNames[slot]);
    if (!table[slot]) {
      MacDebug::DebugWrite("One of the Access Bundle functions not found");
      // A partial table is never kept: nothing may call through its gaps.
      delete[] table;
      return -1;
    }
  }
  m_pFunctions = table;
  return 0;
}

INT KelvoUSBint::Initialize() {
  auto reset = Function<zkResetScannerDeviceProc>(kResetScannerDevice);
  auto init = Function<zkUSBInitProc>(kInit);
  if (!reset || !init) return kNotBound;
  // The device is always reset as 0x1605, whatever product was found.
  reset(kDefaultProduct);
  return Keep(init(m_dwProductID, &m_wInit1, &m_wInit2));
}

INT KelvoUSBint::Initialize(const char*) {
  if (FindScanner(0, 0) != 0) return 1;
  return Initialize();
}

INT KelvoUSBint::IssueCommand(usbControlBits* setup, unsigned char* data) {
  auto command = Function<zkUSBCommandProc>(kCommand);
  if (!command || !setup) return 0;
  const INT code = command(setup, data);
  if (code == 0) return 1;
  MacDebug::DebugValue((setup->bmRequestType & 0x80) ? "Reading Command ERROR" : "Writing Command ERROR", code);
  Keep(code);
  return 0;
}

INT KelvoUSBint::SendToScanner(unsigned char* data, DWORD* count) {
  auto send = Function<zkUSBSendToProc>(kSendTo);
  if (!send || !count) return 0;
  const INT code = send(data, count);
  MacDebug::DebugValue("   >>>>>>>>>>>>>>>>>>>>>>>", static_cast<int32_t>(*count));
  if (code == 0) return 1;
  MacDebug::DebugValue("SendToScanner error", code);
  Keep(code);
  return 0;
}

INT KelvoUSBint::RecFromScanner(unsigned char* data, DWORD* count) {
  auto receive = Function<zkUSBReceiveFromProc>(kReceiveFrom);
  if (!receive || !count) return 0;
  const INT code = receive(data, count);
  MacDebug::DebugValue("   <<<<<<<<<<<<<<<<<<<<<<<", static_cast<int32_t>(*count));
  if (code == 0) return 1;
  MacDebug::DebugValue("ReceiveFromScanner error", code);
  Keep(code);
  return 0;
}

INT KelvoUSBint::SetButtonInterrupt() {
  auto arm = Function<zkUSBSetButtonInterruptProc>(kSetButtonInterrupt);
  if (!arm) return kNotBound;
  const INT code = arm();
  MacDebug::DebugValue("SetButtonInterrupt", code);
  return Keep(code);
}

INT KelvoUSBint::InitScannerButtons() {
  if (m_bButtonsArmed) return 0;
  // Marked before the attempt: a failed arming is not retried.
  m_bButtonsArmed = true;
  return SetButtonInterrupt();
}

INT KelvoUSBint::CheckScannerButtons(unsigned short* id) {
  if (!m_bButtonsArmed) InitScannerButtons();
  if (!id) return kNotBound;
  *id = 0;
  auto check = Function<zkUSBCheckButtonProc>(kCheckButton);
  if (!check) return kNotBound;
  const INT code = check(id);
  if (*id != 0) MacDebug::DebugValue("Button ID", *id);
  return Keep(code);
}

INT KelvoUSBint::ResetScannerButtons() {
  // A button that never reads 0 would hold the caller for ever: give up
  // after a bounded number of polls.
  for (int poll = 0; poll < kMaxButtonPolls; ++poll) {
    unsigned short id = 0;
    CheckScannerButtons(&id);
    if (id == 0) return 0;
  }
  return 1;
}

INT KelvoUSBint::Finalize() {
  INT done = 0;
  if (auto finalize = Function<zkUSBFinalizeProc>(kFinalize)) done = Keep(finalize()) == 0 ? 1 : 0;
  m_Bundle.reset();
  return done;
}

/*
 * Loads a device module through zk::Bundle, resolves its entry points and lets callers reach its
 * interfaces through a table the module fills. Module::Load must succeed before Open, and the
 * table holds entries only between Open and Close. A Session borrows a raw IScanner pointer, so it
 * has to end before the Module that supplied it is closed. Both classes track an open flag, which
 * makes a repeated Close harmless, and their destructors go through the same Close.
 */
#include "ScanningHost.h"

#include <vector>

namespace zkhost {

const char* SlotName(int slot) {
  switch (slot) {
    case SLOT_ISCANNER: return "IScanner";
    case SLOT_IBUTTON: return "IButton";
    case SLOT_IADF: return "IADF";
    case SLOT_IADF2: return "IADF2";
    case SLOT_IXPA: return "IXPA";
    case SLOT_IXPA2: return "IXPA2";
    case SLOT_INVRAM: return "INVRAM";
    case SLOT_INVRAMWRAPPER: return "INVRAMWrapper";
    case SLOT_ICONTROLPANEL: return "IControlPanel";
    case SLOT_ICONTROLPANEL2: return "IControlPanel2";
    case SLOT_ISTRINGTABLE: return "IStringTable";
    case SLOT_ILAMPTIMER: return "ILampTimer";
    case SLOT_ICALIBRATIONSETTINGS: return "ICalibrationSettings";
    case SLOT_IHWPROPERTY: return "IHWProperty";
    case SLOT_ICONVOLUTION: return "IConvolution";
    case SLOT_IDITHER: return "IDither";
    case SLOT_ILOG: return "ILog";
    case SLOT_ICOMPRESSION: return "ICompression";
    case SLOT_ILAMPINSTANTWARMUP: return "ILampInstantWarmup";
    case SLOT_IADF3: return "IADF3";
    case SLOT_IADF4: return "IADF4";
    case SLOT_ISPF: return "ISPF";
    case SLOT_IXPA3: return "IXPA3";
    case SLOT_IRESCCD: return "IResCCD";
    case SLOT_IEVENTNOTIFY: return "IEventNotify";
    case SLOT_ICOLORDROPOUT: return "IColorDropout";
    default: return "";
  }
}

std::unique_ptr<Module> Module::Load(const std::string& bundlePath, std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  std::unique_ptr<Module> m(new Module());
  m->bundle_ = zk::Bundle::open(bundlePath);
  if (!m->bundle_) {
    *error = "cannot open bundle " + bundlePath;
    return nullptr;
  }
  m->setProductID_ = reinterpret_cast<PFN_SetProductID>(m->bundle_->function("SetProductID"));
  m->open_fn_ = reinterpret_cast<PFN_OpenMacQuillon>(m->bundle_->function("OpenMacQuillon"));
  m->close_fn_ = reinterpret_cast<PFN_CloseMacQuillon>(m->bundle_->function("CloseMacQuillon"));
  // All three pointers are required here because Open and Close call them without checking. On
  // this path open_ is still false, so destroying m calls nothing in the module.
  if (!m->setProductID_ || !m->open_fn_ || !m->close_fn_) {
    *error = "bundle " + bundlePath + " lacks an entry point";
    if (!m->bundle_->lastError().empty()) *error += " (" + m->bundle_->lastError() + ")";
    return nullptr;
  }
  return m;
}

Module::~Module() { Close(); }

bool Module::Open(WORD productId) {
  // A second call keeps the running module and ignores its productId; Close first to change it.
  if (open_) return true;
  setProductID_(productId);
  table_ = InterfaceTable{};
  open_ = open_fn_(&table_) != 0;
  return open_;
}

void Module::Close() {
  if (!open_) return;
  // Runs while bundle_ is still held, also from the destructor, since members are released after
  // its body.
  close_fn_();
  open_ = false;
  table_ = InterfaceTable{};
}

Session::Session(IScanner* scanner, const wchar_t* name) : scanner_(scanner) {
  // With a null scanner hr_ stays E_FAIL and open_ stays false, so Close never dereferences the
  // pointer.
  if (!scanner_) return;
  hr_ = scanner_->OpenScannerSession(name, 0, &id_, &err_);
  // A failed open may still hold a reference (the module keeps the session).
  open_ = id_ != 0;
}

Session::~Session() { Close(); }

HRESULT Session::Close() {
  if (!open_) return S_OK;
  // Cleared before the call, so a failing close is not retried by the destructor.
  open_ = false;
  DWORD err = 0;
  return scanner_->CloseScannerSession(id_, &err);
}

// The error pointer is the raising method's own: it is left alone.
HRESULT EventRecorder::OnDriverEvent(DWORD sessionId, QUILLON_EVENT event, DWORD value, DWORD*) {
  // Stored before the hook runs, so an OnEvent override finds the new record at events.back().
  events.push_back({sessionId, event, value});
  OnEvent(event, value);
  return S_OK;
}

}  // namespace zkhost

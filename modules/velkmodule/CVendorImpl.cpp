// Construction, the binding of velkdriver, the call into it, the sessions
// and the methods that only test the session.
#include "CVendorImpl.h"

#include <cwchar>
#include <vector>

#include "CScanner.h"
#include "Gestalt.h"
#include "ZKVendor.h"
#include "zkbundle.h"

namespace velkmodule {

namespace {

const _GUID CLSID_ZKVYVelk = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// The request sent before any SetScannerParameters: the fixed fields and an
// empty window, which the driver refuses.
RT_SCAN_PARAM InitialRequest() {
  RT_SCAN_PARAM r{};
  r.Length = sizeof r;
  r.Format = 1;
  r.Threshold = 0x80;
  r.Highlight = 0xFF;
  r.Gamma = 1000;
  return r;
}

// velkdriver's entry point from the bundle at path, or null. The bundle is
// never released: the driver stays loaded for the life of the process.
PFN_RTFlowCtrl EntryPointOf(const std::string& path) {
  std::shared_ptr<zk::Bundle> bundle = zk::Bundle::open(path);
  if (!bundle) return nullptr;
  static auto* keep = new std::vector<std::shared_ptr<zk::Bundle>>();
  keep->push_back(bundle);
  return reinterpret_cast<PFN_RTFlowCtrl>(bundle->function("RTFlowCtrl"));
}

}  // namespace

int CScanner::GetInterfaces(InterfaceTable& table, WORD productId) {
  m_Vendor.SetDeviceId((DWORD{kZKUsbVendorId} << 16) | productId);
  for (void*& slot : table.pInterface) slot = nullptr;
  table.pInterface[SLOT_ISCANNER] = static_cast<IScanner*>(this);
  table.pInterface[SLOT_IBUTTON] = static_cast<IButton*>(this);
  table.pInterface[SLOT_IXPA] = static_cast<IXPA*>(this);
  table.pInterface[SLOT_INVRAM] = static_cast<INVRAM*>(this);
  table.pInterface[SLOT_INVRAMWRAPPER] = static_cast<INVRAMWrapper*>(this);
  table.pInterface[SLOT_ILAMPTIMER] = static_cast<ILampTimer*>(this);
  table.pInterface[SLOT_IHWPROPERTY] = static_cast<IHWProperty*>(this);
  table.pInterface[SLOT_ILOG] = static_cast<ILog*>(this);
  return 1;
}

CVendorImpl::CVendorImpl()
    : m_pLogSettings(CLogSettings::Instance(CLSID_ZKVYVelk)),
      m_pLog(new CLog()),
      m_ScanRequest(InitialRequest()) {
  m_pLog->LogString(0x2, "zkvyVelk::Constructor");
  m_strName = "zkvyVelk";
  m_dwLampSelect = 0;
  m_wSavedLampTimer = 0;
  Bind();
}

CVendorImpl::~CVendorImpl() {
  m_pLog->LogString(0x2, "zkvyVelk::Destructor");
  delete m_pLog;
  CLogSettings::Term();
}

// Systems before 10.0 keep the driver in the Extensions folder of the system
// disk, later ones in the image-capture support folder. A missing folder,
// bundle or symbol leaves the entry point null; the first session open then
// reports the scanner as not found.
void CVendorImpl::Bind() {
  SInt32 version = 0;
  if (Gestalt(gestaltSystemVersion, &version) != noErr) version = 0;
  const std::string path = version <= 0x999 ? zk::zkpath(kExtensionsFolder) + "/velkdriver.bundle"
                                            : zk::zkpath(kDriverBundlePath);
  m_pfnFlowCtrl = EntryPointOf(path);
}

int CVendorImpl::Flow(uint8_t op, void* buf, DWORD* pLen, DWORD* pDone, bool ccTwelve) {
  if (!m_pfnFlowCtrl) return RT_FAILED;
  RT_SCAN_CC cc{};
  if (ccTwelve) cc.Code = 12;
  return m_pfnFlowCtrl(nullptr, op, buf, pLen, pDone, &cc);
}

SessionState* CVendorImpl::State(DWORD* err) {
  Session* s = Session::Current();
  if (!s) {
    *err = QERR_INVALID_SESSION;
    return nullptr;
  }
  return &s->m_State;
}

HRESULT CVendorImpl::OpenScannerSession(const wchar_t* name, DWORD ioType, DWORD* id, DWORD* err) {
  // At most 199 characters survive, as in the 200-byte buffer of the log line.
  char narrow[200];
  OLE2Acpy(reinterpret_cast<BYTE*>(narrow), name ? name : L"", WORD(name ? wcsnlen(name, 199) : 0));
  CHRESULT hr("zkvyVelk::OpenScannerSession", 0, err, 0, "pwszDevName=%s,dwDevIOType=%d", narrow, int(ioType));
  if (!id || !err) return hr = E_POINTER;
  *err = 0;
  *id = 0;
  const char* sessionName = narrow[0] ? narrow : m_strName.c_str();
  int count = 0;
  Session* s = Session::OpenSession(sessionName, &count);
  *id = s ? s->SessionId() : 0;
  m_pLog->LogPrintf("Session ID is 0x%x", unsigned(*id));
  if (!s) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  if (count == 1 && Flow(RT_OP_LOAD_FW_ZK, RtDeviceIdArgument(m_dwDeviceId), nullptr, nullptr, true) != RT_OK) {
    hr = E_FAIL;
    DWORD closeErr = 0;
    CloseScannerSession(*id, &closeErr);
    // The id named the session just deleted.
    *id = 0;
    *err = QERR_SCANNER_NOT_FOUND;
  }
  return hr;
}

HRESULT CVendorImpl::CloseScannerSession(DWORD id, DWORD* err) {
  CHRESULT hr("zkvyVelk::CloseScannerSession", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  Session* s = Session::Current();
  if (!s) {
    *err = QERR_INVALID_SESSION;
    return hr = E_FAIL;
  }
  int count = 0;
  s->CloseSession(&count);
  if (count == 0) Flow(RT_OP_SET_DEVICE_HANDLE, RtCloseHandle(), nullptr, nullptr, true);
  if (s->m_nReferenceCount <= 0) delete s;
  return hr;
}

HRESULT CVendorImpl::SessionOnly(const char* tag, DWORD id, DWORD* err) {
  CHRESULT hr(tag, id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  return hr;
}

HRESULT CVendorImpl::LockScanner(DWORD id, WORD, DWORD, DWORD* err) {
  return SessionOnly("zkvyVelk::LockScanner", id, err);
}
HRESULT CVendorImpl::UnlockScanner(DWORD id, DWORD* err) { return SessionOnly("zkvyVelk::UnlockScanner", id, err); }
HRESULT CVendorImpl::InitializeScanner(DWORD id, DWORD* err) {
  return SessionOnly("zkvyVelk::InitializeScanner", id, err);
}
HRESULT CVendorImpl::ResetScanner(DWORD id, DWORD* err) { return SessionOnly("zkvyVelk::ResetScanner", id, err); }

HRESULT CVendorImpl::LogString(DWORD, const wchar_t* text) {
  if (!text) return E_POINTER;
  char narrow[256];
  OLE2Acpy(reinterpret_cast<BYTE*>(narrow), text, WORD(wcsnlen(text, 255)));
  m_pLog->LogString(narrow);
  return 0;
}

HRESULT CVendorImpl::IsEnabled(DWORD mask, BYTE* on) {
  if (!on) return E_POINTER;
  *on = m_pLogSettings && m_pLogSettings->IsEnabled(mask) ? 1 : 0;
  return 0;
}

}  // namespace velkmodule

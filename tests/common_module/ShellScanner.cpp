/*
 * Implements a device module with no hardware behind it. GetInterfaces publishes one CScanner
 * under several interfaces, and a caller must then open a session before the scan and feeder calls
 * get past their session check. The session is shared by the whole process: the open that creates
 * it also creates the engine, and the close that brings the count to zero deletes both. Feeder
 * calls leave their slot number in a module-wide variable, which the property calls read back
 * together with the object counters.
 */
#include "ShellScanner.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

namespace shellmodule {
namespace {

// Each counter goes up where its object is created and down where it is deleted, so a return to
// zero shows that nothing was left behind.
int g_liveScanners = 0;
int g_liveEngines = 0;
// -1 means that no feeder call has been reached yet, as 0 already stands for GetADFCapabilities.
int g_lastADFOp = -1;
// Shared by all scanners of the module: the latest GetInterfaces call wins.
WORD g_productID = 0;

constexpr char kDefaultName[] = "shellmodule";

// Plain narrowing: the low byte of each wide character.
std::string Narrow(const wchar_t* text) {
  // The text must not be null. Characters above 0xFF lose their upper bits: 0x0141 becomes 0x41,
  // the letter A.
  std::string out;
  for (; *text != 0; ++text) out.push_back(static_cast<char>(*text & 0xFF));
  return out;
}

// The copy comes from malloc, so whoever receives it must release it with free.
wchar_t* WideCopy(const char* text) {
  const size_t n = std::strlen(text);
  auto* out = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  // Going through unsigned char keeps bytes from 0x80 up positive: 0xE9 becomes 0x00E9 and is not
  // sign-extended.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[n] = 0;
  return out;
}

// Sets the device error and gives the matching result, so that a caller can fail in one return
// statement. The pointer must have been checked before.
HRESULT Fail(DWORD* pdwError, DWORD code) {
  *pdwError = code;
  return E_FAIL;
}

}  // namespace

constexpr _GUID kShellScannerId = {0x5348454Cu, 0x4C00, 0x0001, {0, 0, 0, 0, 0, 0, 0, 1}};

// Members are initialized in the order of their declaration, so the settings reference is taken
// before the logger is created.
CScanner::CScanner() : m_pLogSettings(CLogSettings::Instance(kShellScannerId)), m_pLog(new CLog()) {
  ++g_liveScanners;
}

CScanner::~CScanner() {
  // Undoes the constructor in reverse: the logger goes first, then the settings reference is given
  // back. Each Instance call needs its one Term.
  delete m_pLog;
  CLogSettings::Term();
  --g_liveScanners;
}

int CScanner::GetInterfaces(InterfaceTable& table, WORD wProductID) {
  g_productID = wProductID;
  // Clears the caller's table first, so that a slot this module does not serve reads as null.
  for (void*& slot : table.pInterface) slot = nullptr;
  // The cast to the interface must come before the conversion to void*. Each base has its own
  // address inside the object, and a plain pointer to CScanner would lead callers to the wrong
  // function table.
  table.pInterface[SLOT_ISCANNER] = static_cast<IScanner*>(this);
  // One pointer serves all four feeder slots, because the IADF interfaces form a single chain that
  // ends in IADF4.
  IADF4* feeder = static_cast<IADF4*>(this);
  table.pInterface[SLOT_IADF] = feeder;
  table.pInterface[SLOT_IADF2] = feeder;
  table.pInterface[SLOT_IADF3] = feeder;
  table.pInterface[SLOT_IADF4] = feeder;
  table.pInterface[SLOT_IHWPROPERTY] = static_cast<IHWProperty*>(this);
  // Beyond the published range on purpose: the entry unit must not hand it on.
  table.pInterface[45] = static_cast<IScanner*>(this);
  return 1;
}

HRESULT CScanner::CheckSession(DWORD* pdwError) {
  // Current() also gives null when the session's marker is damaged. The error is written on
  // failure alone, so callers set QERR_NONE beforehand.
  if (Session::Current() == nullptr) return Fail(pdwError, QERR_INVALID_SESSION);
  return S_OK;
}

HRESULT CScanner::FeederOp(int slot, DWORD* pdwError) {
  *pdwError = QERR_NONE;
  if (CheckSession(pdwError) != S_OK) return E_FAIL;
  // Recorded after the session check, so a refused call leaves the previous slot number in place.
  g_lastADFOp = slot;
  return S_OK;
}

// ---------------------------------------------------------------------------
// IScanner

HRESULT CScanner::OpenScannerSession(const wchar_t* pwszDeviceName, DWORD, DWORD* pdwSessionID, DWORD* pdwError) {
  // Every return below assigns to hr first, so that the object holds the final result when it is
  // destroyed; a new return should do the same.
  CHRESULT hr("shellmodule::OpenScannerSession", 0, pdwError, 0);
  if (pdwError == nullptr || pdwSessionID == nullptr) return hr = E_POINTER;
  *pdwError = QERR_NONE;
  // The name matters for the open that creates the session; later opens keep the first one.
  const std::string name = pwszDeviceName != nullptr ? Narrow(pwszDeviceName) : std::string(kDefaultName);
  int count = 0;
  Session* session = Session::OpenSession(name.c_str(), &count);
  if (session == nullptr) return hr = Fail(pdwError, QERR_OUT_OF_MEMORY);
  *pdwSessionID = session->SessionId();
  // A count of 1 means that this call created the session. Later opens share its engine, and
  // creating another here would overwrite the pointer and leak the first.
  if (count == 1) {
    session->m_State.pEngine = new (std::nothrow) ShellEngine{1};
    if (session->m_State.pEngine == nullptr) return hr = Fail(pdwError, QERR_OUT_OF_MEMORY);
    ++g_liveEngines;
  }
  return hr = S_OK;
}

HRESULT CScanner::CloseScannerSession(DWORD dwSessionID, DWORD* pdwError) {
  CHRESULT hr("shellmodule::CloseScannerSession", dwSessionID, pdwError, 0);
  if (pdwError == nullptr) return hr = E_POINTER;
  *pdwError = QERR_NONE;
  // The session is found through the process-wide pointer; dwSessionID is just passed to hr.
  Session* session = Session::Current();
  if (session == nullptr) return hr = Fail(pdwError, QERR_INVALID_SESSION);
  int count = 0;
  session->CloseSession(&count);
  // After two opens the first close gives 1 and leaves everything in place; the second gives 0 and
  // ends here. CloseSession does not delete the object, so its state can still be read.
  if (count == 0) {
    // The pointer is null when the engine could not be allocated at open, and then the counter was
    // not raised either.
    if (session->m_State.pEngine != nullptr) {
      delete session->m_State.pEngine;
      --g_liveEngines;
    }
    // Deleted last, because the engine pointer is kept inside the session.
    delete session;
  }
  return hr = S_OK;
}

HRESULT CScanner::LockScanner(DWORD, WORD, DWORD, DWORD* pdwError) {
  if (pdwError == nullptr) return E_POINTER;
  *pdwError = QERR_NONE;
  // No lock is taken or remembered; the answer depends on the session alone.
  return CheckSession(pdwError);
}

HRESULT CScanner::UnlockScanner(DWORD, DWORD* pdwError) {
  if (pdwError == nullptr) return E_POINTER;
  *pdwError = QERR_NONE;
  return CheckSession(pdwError);
}

// The scan operations exist only to fill the slots: with a session they
// answer "not implemented".
#define SHELL_NOT_IMPLEMENTED(pdwError)                  \
  do {                                                   \
    if ((pdwError) == nullptr) return E_POINTER;         \
    *(pdwError) = QERR_NONE;                             \
    if (CheckSession(pdwError) != S_OK) return E_FAIL;   \
    return Fail((pdwError), QERR_NOT_IMPLEMENTED);       \
  } while (0)

// The macro is the whole body and returns on every path: E_POINTER without an error pointer,
// otherwise E_FAIL with either QERR_INVALID_SESSION or QERR_NOT_IMPLEMENTED. The other arguments
// are not looked at, so null is accepted for them.
HRESULT CScanner::GetLampStatus(DWORD, BYTE*, DWORD* pdwError) { SHELL_NOT_IMPLEMENTED(pdwError); }
HRESULT CScanner::LampOn(DWORD, DWORD* pdwError) { SHELL_NOT_IMPLEMENTED(pdwError); }
HRESULT CScanner::LampOff(DWORD, DWORD* pdwError) { SHELL_NOT_IMPLEMENTED(pdwError); }
HRESULT CScanner::GetScannerCapabilities(DWORD, SCANNER_CAPABILITIES*, DWORD* pdwError) {
  SHELL_NOT_IMPLEMENTED(pdwError);
}
HRESULT CScanner::GetBufferInfo(DWORD, const SCANNER_PARAMETERS*, BUFFER_INFO*, DWORD* pdwError) {
  SHELL_NOT_IMPLEMENTED(pdwError);
}
HRESULT CScanner::InitializeScanner(DWORD, DWORD* pdwError) { SHELL_NOT_IMPLEMENTED(pdwError); }
HRESULT CScanner::ResetScanner(DWORD, DWORD* pdwError) { SHELL_NOT_IMPLEMENTED(pdwError); }
HRESULT CScanner::SetScannerParameters(DWORD, const SCANNER_PARAMETERS*, DWORD* pdwError) {
  SHELL_NOT_IMPLEMENTED(pdwError);
}
HRESULT CScanner::SetGammaTable(DWORD, DWORD, const BYTE*, const BYTE*, const BYTE*, DWORD* pdwError) {
  SHELL_NOT_IMPLEMENTED(pdwError);
}
HRESULT CScanner::StartScan(DWORD, DWORD* pdwError) { SHELL_NOT_IMPLEMENTED(pdwError); }
HRESULT CScanner::StopScan(DWORD, DWORD* pdwError) { SHELL_NOT_IMPLEMENTED(pdwError); }
HRESULT CScanner::ReadScan(DWORD, BYTE*, DWORD, DWORD* pdwError) { SHELL_NOT_IMPLEMENTED(pdwError); }
HRESULT CScanner::ReadScanEx(DWORD, BYTE*, DWORD, DWORD*, DWORD* pdwError) { SHELL_NOT_IMPLEMENTED(pdwError); }

#undef SHELL_NOT_IMPLEMENTED

// ---------------------------------------------------------------------------
// IADF .. IADF4: each answers S_OK with a session and remembers its slot.

#define SHELL_REQUIRE(p) \
  do {                   \
    if ((p) == nullptr) return E_POINTER; \
  } while (0)

// The pointers are checked before FeederOp, so a call with a null argument does not change the
// recorded slot. The numbers 0 to 20 follow the declaration order of the feeder methods in the
// header, which lets a test see which function table entry its call reached.
HRESULT CScanner::GetADFCapabilities(DWORD, ADF_CAPABILITIES* pCapabilities, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  SHELL_REQUIRE(pCapabilities);
  if (FeederOp(0, pdwError) != S_OK) return E_FAIL;
  std::memset(pCapabilities, 0, sizeof(*pCapabilities));
  pCapabilities->Model.bHas = TRUE;
  // Copies 10 bytes with the terminator; a longer text must still fit the field.
  std::strcpy(pCapabilities->Model.szModelNumber, "shell ADF");
  return S_OK;
}
HRESULT CScanner::ADFPaperFeed(DWORD, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  return FeederOp(1, pdwError);
}
HRESULT CScanner::ADFIsReady(DWORD, BYTE* pbReady, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  SHELL_REQUIRE(pbReady);
  if (FeederOp(2, pdwError) != S_OK) return E_FAIL;
  *pbReady = 1;
  return S_OK;
}
HRESULT CScanner::GetADF2Capabilities(DWORD, ADF2_CAPABILITIES* pCapabilities, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  SHELL_REQUIRE(pCapabilities);
  if (FeederOp(3, pdwError) != S_OK) return E_FAIL;
  // The record is cleared after the session check, so a refused call leaves the caller's memory as
  // it was.
  std::memset(pCapabilities, 0, sizeof(*pCapabilities));
  return S_OK;
}
HRESULT CScanner::SetADFOptions(DWORD, DWORD, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  return FeederOp(4, pdwError);
}
HRESULT CScanner::ADFEjectMedia(DWORD, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  return FeederOp(5, pdwError);
}
HRESULT CScanner::ADF2PaperFeed(DWORD, DWORD* pdwPageLength, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  SHELL_REQUIRE(pdwPageLength);
  // The output is written on success alone; a failed call leaves the page length untouched.
  if (FeederOp(6, pdwError) != S_OK) return E_FAIL;
  *pdwPageLength = 0;
  return S_OK;
}
HRESULT CScanner::GetADF3Capabilities(DWORD, ADF3_CAPABILITIES* pCapabilities, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  SHELL_REQUIRE(pCapabilities);
  if (FeederOp(7, pdwError) != S_OK) return E_FAIL;
  std::memset(pCapabilities, 0, sizeof(*pCapabilities));
  return S_OK;
}
HRESULT CScanner::GetHWDuplexToggleState(DWORD, BYTE* pbState, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  SHELL_REQUIRE(pbState);
  if (FeederOp(8, pdwError) != S_OK) return E_FAIL;
  *pbState = 0;
  return S_OK;
}
HRESULT CScanner::SetHWDuplexToggleState(DWORD, BYTE, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  // The requested state is not kept, so GetHWDuplexToggleState goes on answering 0.
  return FeederOp(9, pdwError);
}
HRESULT CScanner::ADFStartJob(DWORD, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  return FeederOp(10, pdwError);
}
HRESULT CScanner::ADFEndJob(DWORD, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  return FeederOp(11, pdwError);
}
HRESULT CScanner::GetADF4Capabilities(DWORD, ADF4_CAPABILITIES* pCapabilities, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  SHELL_REQUIRE(pCapabilities);
  if (FeederOp(12, pdwError) != S_OK) return E_FAIL;
  std::memset(pCapabilities, 0, sizeof(*pCapabilities));
  return S_OK;
}
HRESULT CScanner::GetADFInputTrayCapabilities(DWORD, WORD, ADF_INTRAY_CAPABILITIES* pCapabilities,
                                              DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  SHELL_REQUIRE(pCapabilities);
  // The tray number is ignored here and in the other tray calls: each tray has empty capabilities
  // and is never loaded.
  if (FeederOp(13, pdwError) != S_OK) return E_FAIL;
  std::memset(pCapabilities, 0, sizeof(*pCapabilities));
  return S_OK;
}
HRESULT CScanner::SetADFInputTray(DWORD, WORD, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  return FeederOp(14, pdwError);
}
HRESULT CScanner::IsInputTrayLoaded(DWORD, WORD, BYTE* pbLoaded, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  SHELL_REQUIRE(pbLoaded);
  if (FeederOp(15, pdwError) != S_OK) return E_FAIL;
  *pbLoaded = 0;
  return S_OK;
}
HRESULT CScanner::GetCurrentSide(DWORD, DWORD* pdwSide, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  SHELL_REQUIRE(pdwSide);
  if (FeederOp(16, pdwError) != S_OK) return E_FAIL;
  *pdwSide = 0;
  return S_OK;
}
HRESULT CScanner::GetADFLampStatus(DWORD, BYTE* pbLampOn, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  SHELL_REQUIRE(pbLampOn);
  // ADFLampOn and ADFLampOff store no lamp state, so the lamp reads as off even after it was
  // switched on.
  if (FeederOp(17, pdwError) != S_OK) return E_FAIL;
  *pbLampOn = 0;
  return S_OK;
}
HRESULT CScanner::ADFLampOn(DWORD, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  return FeederOp(18, pdwError);
}
HRESULT CScanner::ADFLampOff(DWORD, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  return FeederOp(19, pdwError);
}
HRESULT CScanner::GetADFExtendedErrorInfo(DWORD, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  // On success *pdwError is QERR_NONE, so the caller is told of no extended error.
  return FeederOp(20, pdwError);
}

// ---------------------------------------------------------------------------
// IHWProperty: diagnostics

HRESULT CScanner::GetHWPropString(DWORD, const wchar_t* pwszName, wchar_t** ppwszValue, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  SHELL_REQUIRE(pwszName);
  SHELL_REQUIRE(ppwszValue);
  *pdwError = QERR_NONE;
  *ppwszValue = nullptr;
  // There is no general session check here, so error names can be asked for while no session is
  // open.
  const std::string name = Narrow(pwszName);
  const char* text = nullptr;
  if (name == "SessionName") {
    Session* session = Session::Current();
    if (session == nullptr) return Fail(pdwError, QERR_INVALID_SESSION);
    text = session->m_szName;
  } else if (name.rfind("ErrorName", 0) == 0 && name.size() > 9) {
    // The number starts after the 9 letters of the prefix: "ErrorName12" asks for code 12. A bare
    // "ErrorName" fails the length test and is an invalid property, while text that is not a
    // number is read as 0.
    text = QuillonErrorName(static_cast<DWORD>(std::strtoul(name.c_str() + 9, nullptr, 10)));
  } else {
    return Fail(pdwError, QERR_INVALID_PROPERTY);
  }
  *ppwszValue = WideCopy(text);
  // WideCopy gives the caller a string of its own, which stays valid after the session is deleted.
  // When it fails, the output is null.
  if (*ppwszValue == nullptr) return Fail(pdwError, QERR_OUT_OF_MEMORY);
  return S_OK;
}

HRESULT CScanner::GetHWPropValue(DWORD, const wchar_t* pwszName, DWORD* pdwValue, DWORD* pdwError) {
  SHELL_REQUIRE(pdwError);
  SHELL_REQUIRE(pwszName);
  SHELL_REQUIRE(pdwValue);
  *pdwError = QERR_NONE;
  // The counters can be read without a session, so a test can check them after the last close.
  // LastADFOp reads as 0xFFFFFFFF until a feeder call has been reached, because -1 is converted to
  // DWORD.
  const std::string name = Narrow(pwszName);
  if (name == "ProductID") {
    *pdwValue = g_productID;
  } else if (name == "LiveScanners") {
    *pdwValue = static_cast<DWORD>(g_liveScanners);
  } else if (name == "LiveEngines") {
    *pdwValue = static_cast<DWORD>(g_liveEngines);
  } else if (name == "LastADFOp") {
    *pdwValue = static_cast<DWORD>(g_lastADFOp);
  } else if (name == "LogSettingsUsers") {
    *pdwValue = static_cast<DWORD>(CLogSettings::s_RefCount);
  } else if (name == "ReferenceCount") {
    // The count lives inside the session object, so this is the one value that needs an open
    // session.
    Session* session = Session::Current();
    if (session == nullptr) return Fail(pdwError, QERR_INVALID_SESSION);
    *pdwValue = static_cast<DWORD>(session->m_nReferenceCount);
  } else {
    // *pdwValue is not written for an unknown name.
    return Fail(pdwError, QERR_INVALID_PROPERTY);
  }
  return S_OK;
}

#undef SHELL_REQUIRE

}  // namespace shellmodule

/*
 * Answers a host's scanner calls by passing them to one engine object that lives in the current
 * Session. GetInterfaces hands out the interface pointers, OpenScannerSession creates the engine
 * and prepares the device, and the last CloseScannerSession destroys it, so calls that drive the
 * hardware must fall between those two. A typical method creates its CHRESULT, answers a null
 * pointer with E_POINTER, clears *err, fetches the session through State and then makes an engine
 * call. Failures come back in two parts: the HRESULT says that the call failed, and *err carries
 * the device error. NVRAM variables and strings are converted here between host values and bytes
 * at fixed offsets, while scan, lamp and feeder work stays in the engine.
 */
#include "CScanner.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "ModelTables.h"

namespace morx {

namespace {

const _GUID CLSID_scanner = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Goes to CHRESULT in calls such as the button, readiness and variable queries; the others pass 0
// there.
constexpr DWORD kQuiet = 0x1;
constexpr LONG kInfo = 0x10000040;
// Adds the same low bit as kQuiet, giving 0x10000041, for log lines written inside calls that were
// opened with kQuiet.
constexpr LONG kQuietInfo = kInfo | 0x1;

// Raw accesses may end exactly at this size but not beyond it; the capability calls report the
// same number.
constexpr DWORD kNvramSize = 128;
// One bit for each number ValueRun accepts: 1 + 2 + 4 + 8 + 16 + 32 = 0x3F. A new value variable
// needs both a case there and a bit here, or the value calls refuse it.
constexpr DWORD kValueMask = 0x3F;
constexpr DWORD kStringMask = 0x1;
// The string starts right after the last value run, which is the single byte at 23, and takes
// bytes 24 to 35. Widening a value run or moving this offset must not make them overlap.
constexpr BYTE kNvramStringOffset = 24;
constexpr BYTE kNvramStringBytes = 12;
// The one page SetCodePage accepts. The text conversions in this class do not consult it.
constexpr DWORD kCodePage = 1252;

// The NVRAM run of a wrapper value variable; false for any other number.
bool ValueRun(DWORD variable, BYTE* offset, BYTE* bytes, bool* date) {
  *date = false;
  // Variable numbers are single bits, so they can be tested against a mask as well as matched
  // here. A combination such as 3 overlaps the mask but has no run and ends in the default case.
  // Bytes 4 to 12 belong to no variable. A run marked as a date keeps its year in the third byte,
  // as an offset from 1990.
  switch (variable) {
    case 1: *offset = 0; *bytes = 4; return true;
    case 2: *offset = 13; *bytes = 3; *date = true; return true;
    case 4: *offset = 16; *bytes = 1; return true;
    case 8: *offset = 17; *bytes = 3; *date = true; return true;
    case 16: *offset = 20; *bytes = 3; *date = true; return true;
    case 32: *offset = 23; *bytes = 1; return true;
    default: return false;
  }
}

}  // namespace

// Copies wide text into a byte buffer, cutting it to dstSize - 1 characters and terminating it.
// Each character keeps just its low 8 bits, with no code page lookup, so U+20AC becomes 0xAC. The
// result is the length without the terminator: "abcdefg" into 5 bytes stores "abcd" and returns 4.
size_t NarrowBounded(char* dst, size_t dstSize, const wchar_t* src) {
  // Without room for a terminator nothing may be written, so dst stays untouched.
  if (!dst || dstSize == 0) return 0;
  size_t i = 0;
  // A null source skips the loop and yields an empty string. The i + 1 in the loop condition holds
  // back one byte for the terminator written afterwards.
  if (src)
    for (; i + 1 < dstSize && src[i] != L'\0'; ++i) dst[i] = static_cast<char>(static_cast<uint32_t>(src[i]) & 0xFFu);
  dst[i] = '\0';
  return i;
}

// The name set here is the session name used when a host opens with a null or empty one. The log
// is a raw pointer owned by this object, and the Instance call is paired with Term in the
// destructor.
CScanner::CScanner()
    : m_pLogSettings(CLogSettings::Instance(CLSID_scanner)), m_pLog(new CLog()), m_strName("quillon sample") {
  m_pLog->LogString(0x2, "quillon::Constructor");
}

CScanner::~CScanner() {
  m_pLog->LogString(0x2, "quillon::Destructor");
  // The destructor's own message has to be logged before this delete. Teardown runs in the reverse
  // of the constructor's order: the log goes first, then the settings.
  delete m_pLog;
  CLogSettings::Term();
}

// Fills the host's table with pointers into this one object, so they stay valid only as long as it
// lives. Each cast to a base comes before the conversion to void*, because with several bases
// their addresses can differ and void* can no longer be adjusted. Slots without an interface here
// stay null.
int CScanner::GetInterfaces(InterfaceTable& table, WORD) {
  for (void*& slot : table.pInterface) slot = nullptr;
  table.pInterface[SLOT_ISCANNER] = static_cast<IScanner*>(this);
  table.pInterface[SLOT_IBUTTON] = static_cast<IButton*>(this);
  // One IADF3 pointer serves both feeder slots, so a reader of either slot gets the same
  // subobject.
  IADF3* adf = this;
  table.pInterface[SLOT_IADF] = adf;
  table.pInterface[SLOT_IADF2] = adf;
  table.pInterface[SLOT_IXPA] = static_cast<IXPA*>(this);
  table.pInterface[SLOT_INVRAM] = static_cast<INVRAM*>(this);
  table.pInterface[SLOT_INVRAMWRAPPER] = static_cast<INVRAMWrapper*>(this);
  table.pInterface[SLOT_ICONTROLPANEL] = static_cast<IControlPanel*>(this);
  table.pInterface[SLOT_ILAMPTIMER] = static_cast<ILampTimer*>(this);
  table.pInterface[SLOT_ICALIBRATIONSETTINGS] = static_cast<ICalibrationSettings*>(this);
  table.pInterface[SLOT_IHWPROPERTY] = static_cast<IHWProperty*>(this);
  table.pInterface[SLOT_ILOG] = static_cast<ILog*>(this);
  table.pInterface[SLOT_ILAMPINSTANTWARMUP] = static_cast<ILampInstantWarmup*>(this);
  return 1;
}

// Gate for the calls that need an engine. It takes the current session whatever id the host
// passed; the methods give that id to CHRESULT and use it for nothing else. A session without an
// engine counts as invalid, so a non-null result guarantees that pToolkit can be dereferenced. The
// caller must have checked err already.
SessionState* CScanner::State(DWORD* err) {
  Session* s = Session::Current();
  if (!s || !s->m_State.pToolkit) {
    *err = QERR_INVALID_SESSION;
    return nullptr;
  }
  return &s->m_State;
}

// Returns a malloc'd wide copy, or null when memory runs out, which the callers report as
// QERR_OUT_OF_MEMORY. No pointer to the copy is kept here: ownership passes to the host along with
// the string, and the block has to be released with free.
wchar_t* CScanner::WideCopy(const char* text) {
  const size_t n = std::strlen(text);
  auto* out = static_cast<wchar_t*>(std::malloc((n + 1) * sizeof(wchar_t)));
  if (!out) return nullptr;
  T2OLEcpy(out, text);
  return out;
}

// Fail with the engine's device error r, when there is one.
#define MORX_ENGINE_RESULT(hr, err, expr) \
  do {                                    \
    const DWORD r_ = (expr);              \
    if (r_ != 0) {                        \
      *(err) = r_;                        \
      return (hr) = E_FAIL;               \
    }                                     \
  } while (0)

// Declares st in the enclosing function and returns from it when there is no usable session. It
// expands to several statements, so it cannot stand as the body of an unbraced if, and err must be
// checked for null beforehand. The return assigns through hr, so the CHRESULT object sees the
// failure too.
#define MORX_SESSION(hr, err, st)        \
  SessionState* st = State(err);         \
  if (!st) return (hr) = E_FAIL

// ---------------------------------------------------------------------------
// Session

HRESULT CScanner::OpenScannerSession(const wchar_t* name, DWORD, DWORD* id, DWORD* err) {
  // Constructed ahead of the checks so that each return below can assign through it. The id is 0
  // because no session has been found yet.
  CHRESULT hr("quillon::OpenScannerSession", 0, err, 0);
  if (!id || !err) return hr = E_POINTER;
  *err = 0;
  *id = 0;
  const char* narrow = (name == nullptr || name[0] == L'\0') ? m_strName.c_str() : W2A(name);
  int count = 0;
  Session* s = Session::OpenSession(narrow, &count);
  *id = s ? s->SessionId() : 0;
  m_pLog->LogPrintf("Session ID is 0x%lx", static_cast<unsigned long>(*id));
  // A null session and a session with id 0 are both treated as a refused name.
  if (!s || *id == 0) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // Just the first open creates the engine and prepares the device. A second open gets count 2,
  // skips this block and shares the running engine under the id already stored in *id.
  if (count == 1) {
    if (!s->m_State.pToolkit) s->m_State.pToolkit = CreateMorxEngine();
    IMorxEngine* engine = s->m_State.pToolkit;
    if (!engine) {
      *err = QERR_OUT_OF_MEMORY;
      return hr = E_FAIL;
    }
    MORX_ENGINE_RESULT(hr, err, engine->GetDevice());
    // The result is dropped, so the session opens even when the timer cannot be set. The host can
    // replace this value later through SetLampTimer, which passes its minutes to the same engine
    // call.
    engine->SetLampTimer(14);
  }
  return hr;
}

HRESULT CScanner::CloseScannerSession(DWORD id, DWORD* err) {
  CHRESULT hr("quillon::CloseScannerSession", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  // Looks the session up directly instead of through State, so a session whose engine was never
  // created can still be closed.
  Session* s = Session::Current();
  if (!s) {
    *err = QERR_INVALID_SESSION;
    return hr = E_FAIL;
  }
  // Earlier closes just count down. After two opens the first close goes from 2 to 1 and leaves
  // the engine running; the second reaches 0 and tears everything down.
  if (--s->m_nReferenceCount > 0) return hr;
  // Unpublished before the teardown, so that State can no longer hand out a session whose engine
  // is being destroyed.
  Session::s_pSession = nullptr;
  if (IMorxEngine* engine = s->m_State.pToolkit) {
    // Needs the live engine, hence its place before the delete.
    engine->ClearOffAsic();
    delete engine;
    // Cleared so that the session being deleted next holds no pointer to the freed engine.
    s->m_State.pToolkit = nullptr;
  }
  delete s;
  return hr;
}

// ---------------------------------------------------------------------------
// IScanner

HRESULT CScanner::LockScanner(DWORD id, WORD, DWORD, DWORD* err) {
  // Checks the session and takes no lock, so success does not give the host exclusive use of the
  // scanner.
  CHRESULT hr("quillon::LockScanner", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  return hr;
}

HRESULT CScanner::UnlockScanner(DWORD id, DWORD* err) {
  // With no lock taken, there is nothing to release, and the call succeeds without an earlier
  // LockScanner.
  CHRESULT hr("quillon::UnlockScanner", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  return hr;
}

HRESULT CScanner::InitializeScanner(DWORD id, DWORD* err) {
  // The device was already prepared in OpenScannerSession, so a session check is enough here.
  CHRESULT hr("quillon::InitializeScanner", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  return hr;
}

HRESULT CScanner::GetLampStatus(DWORD id, BYTE* on, DWORD* err) {
  // Reports 1 for any live session without asking the engine, so the answer does not change after
  // LampOff.
  CHRESULT hr("quillon::GetLampStatus", id, err, 0);
  if (!on || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  *on = 1;
  return hr;
}

HRESULT CScanner::LampOn(DWORD id, DWORD* err) {
  CHRESULT hr("quillon::LampOn", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  // The first argument picks the lamp, 0 here and 1 in the XPA lamp calls; the second switches it
  // on or off.
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->SetLampState(0, 1));
  return hr;
}

HRESULT CScanner::LampOff(DWORD id, DWORD* err) {
  CHRESULT hr("quillon::LampOff", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->SetLampState(0, 0));
  return hr;
}

HRESULT CScanner::GetScannerCapabilities(DWORD id, SCANNER_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetScannerCababilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  // Cleared first so that fields the engine does not fill read as 0.
  std::memset(caps, 0, sizeof *caps);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->GetFBSConfig(caps));
  m_pLog->LogStruct(caps);
  return hr;
}

HRESULT CScanner::GetBufferInfo(DWORD id, const SCANNER_PARAMETERS* params, BUFFER_INFO* info, DWORD* err) {
  // Not a pure query: outside a scan it runs SetupScan with params, so these replace whatever
  // SetScannerParameters set before.
  CHRESULT hr("quillon::GetBufferInfo", id, err, 0);
  if (!params || !info || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  IMorxEngine* engine = st->pToolkit;
  // A set-up now would change the sizes of the scan being read.
  const DWORD r = engine->Scanning() ? QERR_INVALID_PARAMETER : engine->SetupScan(params);
  // A failure is recorded but does not return, so info is still filled from the engine. When a
  // scan is running, the host gets E_FAIL together with the sizes of that scan.
  if (r != 0) {
    *err = r;
    hr = E_FAIL;
  }
  info->dwPixelWidth = engine->Width();
  info->dwPixelHeight = engine->Length();
  info->dwBytesPerLine = engine->BytesPerLine();
  m_pLog->LogStruct(info);
  return hr;
}

HRESULT CScanner::ResetScanner(DWORD id, DWORD* err) {
  CHRESULT hr("quillon::ResetScanner", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->ResetScanner());
  return hr;
}

HRESULT CScanner::SetScannerParameters(DWORD id, const SCANNER_PARAMETERS* params, DWORD* err) {
  CHRESULT hr("quillon::SetScannerParameters", id, err, 0);
  if (!params || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  m_pLog->LogStruct(params);
  // Refused for the same reason as in GetBufferInfo, but here the call ends at once.
  if (st->pToolkit->Scanning()) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->SetupScan(params));
  return hr;
}

HRESULT CScanner::SetGammaTable(DWORD id, DWORD size, const BYTE* r, const BYTE* g, const BYTE* b, DWORD* err) {
  CHRESULT hr("quillon::SetGammaTable", id, err, 0);
  if (!r || !g || !b || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  // Only the pointers are checked on this level; size goes to the engine unchanged along with the
  // three maps.
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->SetGammaMaps(size, r, g, b));
  return hr;
}

HRESULT CScanner::StartScan(DWORD id, DWORD* err) {
  CHRESULT hr("quillon::StartScan", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->StartScan());
  return hr;
}

HRESULT CScanner::StopScan(DWORD id, DWORD* err) {
  CHRESULT hr("quillon::StopScan", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->AbortScan());
  return hr;
}

HRESULT CScanner::ReadScan(DWORD id, BYTE* buffer, DWORD length, DWORD* err) {
  CHRESULT hr("quillon::ReadScan", id, err, 0);
  if (!buffer || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  // The byte count is required by the engine call but is not passed on. A host that needs to know
  // how much arrived must use ReadScanEx.
  DWORD delivered = 0;
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->ReadImage(0, length, &delivered, buffer));
  return hr;
}

HRESULT CScanner::ReadScanEx(DWORD id, BYTE* buffer, DWORD length, DWORD* read, DWORD* err) {
  CHRESULT hr("quillon::ReadScanEx", id, err, 0);
  if (!buffer || !read || !err) return hr = E_POINTER;
  *err = 0;
  *read = 0;
  MORX_SESSION(hr, err, st);
  // Differs from ReadScan in passing 1 as the first argument and in giving the engine the host's
  // own counter, which was set to 0 beforehand.
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->ReadImage(1, length, read, buffer));
  return hr;
}

// ---------------------------------------------------------------------------
// IButton

HRESULT CScanner::GetButtonCount(DWORD id, WORD* count, DWORD* err) {
  CHRESULT hr("quillon::GetButtonCount", id, err, kQuiet);
  if (!count || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  *count = st->pToolkit->ButtonCount();
  return hr;
}

HRESULT CScanner::GetButtonState(DWORD id, BYTE button, BYTE* pressed, DWORD* err) {
  CHRESULT hr("quillon::GetButtonState", id, err, kQuiet);
  if (!pressed || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  // The engine reports buttons as bits of a 16-bit word, so 15 is the highest index.
  if (button > 15) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // Button n is bit n: a word of 0x0004 gives 1 for button 2 and 0 for button 1.
  WORD word = 0;
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->GetButtonStatus(&word));
  *pressed = (word >> button) & 1;
  if (*pressed) m_pLog->LogPrintf(kQuietInfo, "Button %d has been pressed", int(button));
  return hr;
}

HRESULT CScanner::GetButtonStateEx(DWORD id, BYTE count, BYTE* pressed, DWORD* err) {
  CHRESULT hr("quillon::GetButtonStateEx", id, err, kQuiet);
  if (!pressed || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  // This is a count and not an index, so 16 is still legal here although GetButtonState stops at
  // 15.
  if (count > 16) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  WORD word = 0;
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->GetButtonStatus(&word));
  // Tallies the pressed buttons below count. A word of 0x0005 with count 3 gives 1, 0, 1 and a
  // tally of 2, so the whole array is cleared afterwards, though both presses have been logged.
  // With count 2 the third button is not looked at, and the result stays 1, 0.
  int set = 0;
  for (BYTE i = 0; i < count; ++i) {
    pressed[i] = (word >> i) & 1;
    if (pressed[i]) {
      ++set;
      m_pLog->LogPrintf(kQuietInfo, "Button %d has been pressed", int(i));
    }
  }
  // At most one button is reported pressed at a time.
  if (set > 1) std::memset(pressed, 0, count);
  return hr;
}

HRESULT CScanner::ResetButton(DWORD id, BYTE, DWORD* err) {
  // Succeeds without clearing anything; ResetButtonsEx is the call that reaches the engine.
  CHRESULT hr("quillon::ResetButton", id, err, kQuiet);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  return hr;
}

HRESULT CScanner::ResetButtonsEx(DWORD id, DWORD* err) {
  CHRESULT hr("quillon::ResetButtonsEx", id, err, kQuiet);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->ResetButtonStatus());
  return hr;
}

// ---------------------------------------------------------------------------
// IADF, IADF2, IADF3

HRESULT CScanner::GetADFCapabilities(DWORD id, ADF_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetADFCapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  std::memset(caps, 0, sizeof *caps);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->GetADFConfig(caps));
  // Affects the log line only. It tests for exactly 1, and the host receives the engine's value
  // unchanged.
  m_pLog->LogString(caps->Model.bHas == 1 ? "ADF is attached." : "ADF is NOT attached.");
  m_pLog->LogStruct(caps);
  return hr;
}

HRESULT CScanner::GetADF2Capabilities(DWORD id, ADF2_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetADF2Capabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  std::memset(caps, 0, sizeof *caps);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->GetADF2Config(caps));
  m_pLog->LogString(caps->Model.bHas == 1 ? "ADF is attached." : "ADF is NOT attached.");
  m_pLog->LogStruct(caps);
  return hr;
}

HRESULT CScanner::GetADF3Capabilities(DWORD id, ADF3_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetADF3Capabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  std::memset(caps, 0, sizeof *caps);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->GetADF3Config(caps));
  m_pLog->LogString(caps->Model.bHas == 1 ? "ADF is attached." : "ADF is NOT attached.");
  m_pLog->LogStruct(caps);
  return hr;
}

HRESULT CScanner::ADFIsReady(DWORD id, BYTE* ready, DWORD* err) {
  // Does not go through MORX_ENGINE_RESULT, which would turn the reason into E_FAIL. The flag
  // starts at 0, so the feeder counts as not ready unless the engine says otherwise.
  CHRESULT hr("quillon::ADFIsReady", id, err, kQuiet);
  if (!ready || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  *ready = 0;
  // The reason a feeder is not ready travels as the device error of a
  // successful call.
  *err = st->pToolkit->CheckADFReady(ready);
  m_pLog->LogString(*ready ? "ADF is ready." : "ADF is not ready.");
  return hr;
}

HRESULT CScanner::ADFPaperFeed(DWORD id, DWORD* err) {
  CHRESULT hr("quillon::ADFPaperFeed", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  // The engine call needs a place for the length, which this older form of the call cannot return;
  // ADF2PaperFeed hands it to the host.
  DWORD length = 0;
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->FeedADFPaper(&length));
  return hr;
}

HRESULT CScanner::ADF2PaperFeed(DWORD id, DWORD* length, DWORD* err) {
  CHRESULT hr("quillon::ADF2PaperFeed", id, err, 0);
  if (!length || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->FeedADFPaper(length));
  m_pLog->LogPrintf("ADF2PaperFeed: Length set to %d", int(*length));
  return hr;
}

HRESULT CScanner::ADFEjectMedia(DWORD id, DWORD* err) {
  CHRESULT hr("quillon::ADFEjectMedia", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->EjectADFPaper());
  return hr;
}

HRESULT CScanner::SetADFOptions(DWORD id, DWORD, DWORD* err) {
  // The options are accepted and ignored, whatever their value.
  CHRESULT hr("quillon::SetADFOptions", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  return hr;
}

HRESULT CScanner::GetHWDuplexToggleState(DWORD id, BYTE* state, DWORD* err) {
  // Refused once the session check has passed, and *state is left unwritten, so the host must not
  // read it.
  CHRESULT hr("quillon::GetHWDuplexToggleState", id, err, 0);
  if (!state || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  *err = QERR_INVALID_PARAMETER;
  return hr = E_FAIL;
}

HRESULT CScanner::SetHWDuplexToggleState(DWORD id, BYTE, DWORD* err) {
  // Refused for either state, matching the getter.
  CHRESULT hr("quillon::SetHWDuplexToggleState", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  *err = QERR_INVALID_PARAMETER;
  return hr = E_FAIL;
}

HRESULT CScanner::ADFStartJob(DWORD id, DWORD* err) {
  // Job boundaries need no engine work, so this and ADFEndJob check the session and nothing more.
  // Their order is not enforced.
  CHRESULT hr("quillon::ADFStartJob", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  return hr;
}

HRESULT CScanner::ADFEndJob(DWORD id, DWORD* err) {
  CHRESULT hr("quillon::ADFEndJob", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  return hr;
}

// ---------------------------------------------------------------------------
// IXPA

HRESULT CScanner::GetXPACapabilities(DWORD id, XPA_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetXPACapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  std::memset(caps, 0, sizeof *caps);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->GetXPAConfig(caps));
  m_pLog->LogStruct(caps);
  return hr;
}

HRESULT CScanner::XPAIsReady(DWORD id, BYTE* ready, DWORD* err) {
  CHRESULT hr("quillon::XPAIsReady", id, err, kQuiet);
  if (!ready || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  // Read into a local so that *ready is written only after success. Any nonzero presence byte is
  // then reduced to 1.
  BYTE present = 0;
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->GetDeviceStatus(1, &present));
  *ready = present ? 1 : 0;
  return hr;
}

HRESULT CScanner::XPALampOn(DWORD id, DWORD* err) {
  CHRESULT hr("quillon::XPALampOn", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->SetLampState(1, 1));
  return hr;
}

HRESULT CScanner::XPALampOff(DWORD id, DWORD* err) {
  CHRESULT hr("quillon::XPALampOff", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->SetLampState(1, 0));
  return hr;
}

// ---------------------------------------------------------------------------
// ILampTimer, ILampInstantWarmup

HRESULT CScanner::SetLampTimer(DWORD id, WORD minutes, DWORD* err) {
  CHRESULT hr("quillon::SetLampTimer", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  // Replaces the timer value set when the session was opened. The number goes through unchecked, 0
  // included.
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->SetLampTimer(minutes));
  return hr;
}

HRESULT CScanner::GetLampInstantWarmupState(DWORD id, BYTE* state, DWORD* err) {
  CHRESULT hr("quillon::GetLampInstantWarmupState", id, err, 0);
  if (!state || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  // The local keeps *state untouched when the engine call fails.
  BYTE local = 0;
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->GetLampInstantWarmupState(&local));
  *state = local;
  m_pLog->LogPrintf("LampInstantWarmupState is %s", local == 1 ? "Enabled" : "Disabled");
  return hr;
}

HRESULT CScanner::SetLampInstantWarmupState(DWORD id, BYTE state, DWORD* err) {
  CHRESULT hr("quillon::SetLampInstantWarmupState", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->SetLampInstantWarmupState(state));
  return hr;
}

// ---------------------------------------------------------------------------
// IControlPanel

HRESULT CScanner::GetControlPanelCapabilities(DWORD id, CONTROL_PANEL_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetControlPanelCapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  std::memset(caps, 0, sizeof *caps);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->GetControlPanelConfig(caps));
  // The session's copy supplies the line length and destination limits used by the two string
  // setters below, so this query has to succeed before they can work with the panel's own limits.
  // A failed query returns earlier and leaves the previous copy in place.
  std::memcpy(&st->ControlPanelCaps, caps, sizeof *caps);
  m_pLog->LogStruct(caps);
  return hr;
}

HRESULT CScanner::GetControlPanelValue(DWORD id, DWORD variable, DWORD* value, DWORD* err) {
  CHRESULT hr("quillon::GetControlPanelValue", id, err, kQuiet);
  if (!value || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  *value = 0;
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->GetControlPanelValue(variable, value));
  m_pLog->LogPrintf(kQuietInfo, "Control Panel: Variable %d set to %d", int(variable), int(*value));
  return hr;
}

HRESULT CScanner::SetControlPanelValue(DWORD id, DWORD variable, DWORD value, DWORD* err) {
  CHRESULT hr("quillon::SetControlPanelValue", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  MORX_ENGINE_RESULT(hr, err, st->pToolkit->SetControlPanelValue(variable, value));
  m_pLog->LogPrintf("Control Panel: Variable %d set to %d", int(variable), int(value));
  return hr;
}

HRESULT CScanner::SetCodePage(DWORD id, DWORD page, DWORD* err) {
  CHRESULT hr("quillon::SetCodePage", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  // Just confirms the page; nothing is stored or switched.
  if (page != kCodePage) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  return hr;
}

HRESULT CScanner::GetControlPanelString(DWORD id, DWORD variable, wchar_t** text, DWORD* size, DWORD* err) {
  CHRESULT hr("quillon::GetControlPanelString", id, err, 0);
  if (!text || !size || !err) return hr = E_POINTER;
  *err = 0;
  // Nothing is handed out: the caller must not find stale pointers.
  *text = nullptr;
  *size = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  // The call fails either way, and *err tells the cases apart: it stays 0 for the known LCD line
  // and becomes QERR_INVALID_PARAMETER for any other variable.
  if (variable != Q_CONTROL_PANEL_STRING_LCD1) *err = QERR_INVALID_PARAMETER;
  return hr = E_FAIL;
}

HRESULT CScanner::SetControlPanelString(DWORD id, DWORD variable, const wchar_t* text, DWORD, DWORD* err) {
  CHRESULT hr("quillon::SetControlPanelString", id, err, 0);
  if (!text || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  if (variable != Q_CONTROL_PANEL_STRING_LCD1) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // One extra byte for the terminator, so a maximum length of 0 still gives a valid one-byte
  // buffer.
  const size_t size = size_t(st->ControlPanelCaps.wLCD1MaxLength) + 1;
  char* line = static_cast<char*>(std::calloc(size, 1));
  if (!line) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  NarrowBounded(line, size, text);
  std::free(line);  // the panel shows no text
  // A well-formed request also ends in E_FAIL, with *err left at 0, since no device error
  // occurred.
  return hr = E_FAIL;
}

HRESULT CScanner::SetControlPanelDestinationString(DWORD id, DWORD index, const wchar_t* text, DWORD* err) {
  CHRESULT hr("quillon::SetControlPanelDestinationString", id, err, 0);
  if (!text || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  // Indexes count from 0, so with 0 destination entries each one is refused.
  if (index >= st->ControlPanelCaps.dwDestinationListEntries) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  const size_t length = st->ControlPanelCaps.wMaxDestinationEntryLength;
  char* entry = static_cast<char*>(std::malloc(length + 1));
  if (!entry) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  // Pads the entry with spaces to its fixed width: "Mail" in a field of 8 gives n = 4 and four
  // spaces. NarrowBounded never returns more than length, so the subtraction cannot wrap.
  const size_t n = NarrowBounded(entry, length + 1, text);
  std::memset(entry + n, ' ', length - n);
  // The padding overwrote the terminator NarrowBounded had placed after the text, so a new one
  // goes at the end of the field.
  entry[length] = '\0';
  std::free(entry);  // the panel keeps no destinations
  return hr = E_FAIL;
}

// ---------------------------------------------------------------------------
// INVRAM, INVRAMWrapper

HRESULT CScanner::GetNVRAMCapabilities(DWORD id, NVRAM_CAPABILITIES* caps, DWORD* err) {
  // The size is a constant, so the engine is not asked, yet the call still requires an open
  // session.
  CHRESULT hr("quillon::GetNVRAMCapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  std::memset(caps, 0, sizeof *caps);
  caps->wNVRAMSize = kNvramSize;
  return hr;
}

// Accepts a range that ends at or before byte 128. Offset 0 with count 128 passes, and 120 with 9
// is refused because it ends at 129. The 64-bit sum cannot wrap even for the largest count, and
// the limit ensures that both results fit in a byte. The outputs are written only on success.
bool CScanner::NvramRange(INT offset, DWORD count, BYTE* first, BYTE* bytes) {
  // Checked in wide arithmetic before anything becomes a byte.
  if (offset < 0 || int64_t(offset) + int64_t(count) > int64_t(kNvramSize)) return false;
  *first = static_cast<BYTE>(offset);
  *bytes = static_cast<BYTE>(count);
  return true;
}

// Common body of the four NVRAM byte calls, which check the pointers first. The write flag decides
// which buffer is used: in receives a read, out supplies a write, and the other one is null.
// Taking hr by reference keeps the result in the caller's CHRESULT. The engine's count goes to
// *done without being compared with the request, so the host has to check it for a short transfer.
HRESULT CScanner::NvramAccess(CHRESULT& hr, bool write, INT offset, DWORD count, BYTE* in, const BYTE* out,
                              DWORD* done, DWORD* err) {
  *err = 0;
  *done = 0;
  MORX_SESSION(hr, err, st);
  BYTE first = 0, bytes = 0;
  if (!NvramRange(offset, count, &first, &bytes)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  *done = write ? st->pToolkit->WriteNvram(first, bytes, out) : st->pToolkit->ReadNvram(first, bytes, in);
  return hr;
}

HRESULT CScanner::ReadNVRAM(DWORD id, INT offset, DWORD count, BYTE* data, DWORD* done, DWORD* err) {
  CHRESULT hr("quillon::ReadNVRAM", id, err, 0);
  if (!data || !done || !err) return hr = E_POINTER;
  return NvramAccess(hr, false, offset, count, data, nullptr, done, err);
}

HRESULT CScanner::WriteNVRAM(DWORD id, INT offset, DWORD count, const BYTE* data, DWORD* done, DWORD* err) {
  CHRESULT hr("quillon::WriteNVRAM", id, err, 0);
  if (!data || !done || !err) return hr = E_POINTER;
  return NvramAccess(hr, true, offset, count, nullptr, data, done, err);
}

HRESULT CScanner::RAWReadNVRAM(DWORD id, INT offset, DWORD count, BYTE* data, DWORD* done, DWORD* err) {
  // Takes the same path and the same range check as ReadNVRAM; just the logged name differs.
  CHRESULT hr("quillon::RAWReadNVRAM", id, err, 0);
  if (!data || !done || !err) return hr = E_POINTER;
  return NvramAccess(hr, false, offset, count, data, nullptr, done, err);
}

HRESULT CScanner::RAWWriteNVRAM(DWORD id, INT offset, DWORD count, const BYTE* data, DWORD* done, DWORD* err) {
  CHRESULT hr("quillon::RAWWriteNVRAM", id, err, 0);
  if (!data || !done || !err) return hr = E_POINTER;
  return NvramAccess(hr, true, offset, count, nullptr, data, done, err);
}

HRESULT CScanner::GetNVRAMWrapperCapabilities(DWORD id, NVRAMWrapper_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetNVRAMWrapperCapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  std::memset(caps, 0, sizeof *caps);
  caps->wNVRAMSize = kNvramSize;
  caps->dwValueVariables = kValueMask;
  caps->dwStringVariables = kStringMask;
  // The value and string calls test these session copies and not the constants, so this is the
  // place that enables the variables for the session.
  st->dwNVRAMValueMask = kValueMask;
  st->dwNVRAMStringMask = kStringMask;
  return hr;
}

HRESULT CScanner::GetNVRAMValue(DWORD id, DWORD variable, DWORD* value, DWORD* err) {
  CHRESULT hr("quillon::GetNVRAMValue", id, err, kQuiet);
  if (!value || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  BYTE offset = 0, bytes = 0;
  bool date = false;
  // Both tests are needed. The mask test passes on any shared bit, so 3 would get through, and
  // ValueRun then rejects it; 64 fails at the mask already.
  if (!(variable & st->dwNVRAMValueMask) || !ValueRun(variable, &offset, &bytes, &date)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // Zeroed because a run may be shorter than four bytes: the bytes it does not cover must count as
  // 0 in the value built below.
  BYTE raw[4] = {};
  st->pToolkit->ReadNvram(offset, bytes, raw);
  // The lowest address holds the lowest byte, so 10 27 00 00 in hex reads as 10000.
  DWORD v = DWORD(raw[0]) | DWORD(raw[1]) << 8 | DWORD(raw[2]) << 16 | DWORD(raw[3]) << 24;
  // A date keeps its two low bytes as stored and gets the full year in the high word. Stored bytes
  // 0F 03 22 in hex have the year offset 34, so the year is 2024 and the value 0x07E8030F.
  if (date) v = (v & 0xFFFFu) | DWORD(WORD(1990 + raw[2])) << 16;
  *value = v;
  m_pLog->LogPrintf(kQuietInfo, "NVRAMWrapper: Variable %d set to %d", int(variable), int(v));
  return hr;
}

HRESULT CScanner::SetNVRAMValue(DWORD id, DWORD variable, DWORD value, DWORD* err) {
  CHRESULT hr("quillon::SetNVRAMValue", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  BYTE offset = 0, bytes = 0;
  bool date = false;
  if (!(variable & st->dwNVRAMValueMask) || !ValueRun(variable, &offset, &bytes, &date)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // The engine takes a new scan count from NVRAM at its next scan.
  if (variable == 1) st->pToolkit->ForgetScanCount();
  // Only the first bytes of this array, as many as the run holds, get written, so a larger value
  // loses its high part: 300 in a one-byte variable is stored as 44.
  BYTE raw[4] = {BYTE(value), BYTE(value >> 8), BYTE(value >> 16), BYTE(value >> 24)};
  // Undoes the year step of GetNVRAMValue. Adding 58 equals subtracting 1990 in byte arithmetic,
  // since 1990 + 58 is 2048: the year 2024 gives 2082, whose low byte is 34. Years from 1990 to
  // 2245 survive the round trip.
  if (date) raw[2] = BYTE((value >> 16) + 58);
  st->pToolkit->WriteNvram(offset, bytes, raw);
  m_pLog->LogPrintf("NVRAMWrapper: Variable %d set to %d", int(variable), int(value));
  return hr;
}

HRESULT CScanner::GetNVRAMString(DWORD id, DWORD variable, wchar_t** text, DWORD* err) {
  CHRESULT hr("quillon::GetNVRAMString", id, err, 0);
  if (!text || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  // Odd numbers such as 3 also share the mask's bit, so the exact comparison is needed to leave
  // variable 1 alone.
  if (!(variable & st->dwNVRAMStringMask) || variable != 1) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // Far larger than the 12 bytes read and zeroed in advance, so the text is terminated even when
  // the stored string fills its whole run.
  char buffer[256] = {};
  st->pToolkit->ReadNvram(kNvramStringOffset, kNvramStringBytes, reinterpret_cast<BYTE*>(buffer));
  wchar_t* wide = WideCopy(buffer);
  if (!wide) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  *text = wide;
  return hr;
}

HRESULT CScanner::SetNVRAMString(DWORD id, DWORD variable, const wchar_t* text, DWORD* err) {
  CHRESULT hr("quillon::SetNVRAMString", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  if (!(variable & st->dwNVRAMStringMask)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // Missing text is reported as a memory error and not as E_POINTER, and the order of the tests
  // decides the code. With null text, variable 3 passes the mask and gets this error, while
  // variable 2 has already failed with QERR_INVALID_PARAMETER.
  if (!text) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  if (variable != 1) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // The zeros matter because all 12 bytes are written each time: "ABC" is followed by nine zeros
  // that wipe the rest of an older string. Longer text is cut at 12 bytes and stored without a
  // terminator, which GetNVRAMString supplies from its own buffer.
  char buffer[256] = {};
  NarrowBounded(buffer, sizeof buffer, text);
  st->pToolkit->WriteNvram(kNvramStringOffset, kNvramStringBytes, reinterpret_cast<const BYTE*>(buffer));
  return hr;
}

// ---------------------------------------------------------------------------
// IHWProperty

HRESULT CScanner::GetHWPropValue(DWORD id, const wchar_t* name, DWORD* value, DWORD* err) {
  CHRESULT hr("quillon::GetHWPropValue", id, err, 0);
  if (!name || !value || !err) return hr = E_POINTER;
  *err = 0;
  *value = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  // The comparison is exact, including case. The single known name has the value 0, set above, so
  // success with 0 is its real answer.
  if (std::wcscmp(name, L"HardwareProperty") != 0) {
    *err = QERR_INVALID_PROPERTY;
    return hr = E_FAIL;
  }
  return hr;
}

HRESULT CScanner::GetHWPropString(DWORD id, const wchar_t* name, wchar_t** text, DWORD* err) {
  CHRESULT hr("quillon::GetHWPropString", id, err, 0);
  if (!name || !text || !err) return hr = E_POINTER;
  *err = 0;
  *text = nullptr;
  MORX_SESSION(hr, err, st);
  // Declared outside the branches because answer may point into it until WideCopy has run.
  char firmware[128] = {};
  const char* answer = nullptr;
  if (std::wcscmp(name, L"HardwareProperty") == 0) {
    answer = "HardwareValue";
  } else if (std::wcscmp(name, L"Firmware Version") == 0) {
    st->pToolkit->GetFirmwareVersion(firmware);
    // Guarantees a terminator for the copy below even if the engine fills all 128 bytes.
    firmware[sizeof firmware - 1] = '\0';
    answer = firmware;
  } else if (std::wcscmp(name, L"Driver Version") == 0) {
    answer = cDriverVersion;
  } else if (std::wcscmp(name, L"CCD Type") == 0) {
    // Any model number other than 2 gets the second name.
    answer = st->pToolkit->SensorModel() == 2 ? "Sony" : "Toshiba";
  } else {
    *err = QERR_INVALID_PROPERTY;
    return hr = E_FAIL;
  }
  // The answer may sit in a local buffer or in constant text, so the host gets a heap copy that it
  // can keep and free.
  wchar_t* wide = WideCopy(answer);
  if (!wide) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  *text = wide;
  return hr;
}

// ---------------------------------------------------------------------------
// ICalibrationSettings

HRESULT CScanner::SetCalibrationType(DWORD id, DWORD type, DWORD* err) {
  CHRESULT hr("quillon::SetCalibrationType", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  // The engine's flag is inverted: 0 leaves shading on. Both low bits of type must be set for
  // that, so 3 and 7 give 0, while 0, 1 and 2 give 1.
  st->pToolkit->SetShadingOff((type & 0x3) == 0x3 ? 0 : 1);
  return hr;
}

HRESULT CScanner::SetCalibrationArea(DWORD id, const CALIBRATION_AREA*, DWORD* err) {
  // The area is neither read nor checked for null, because the call is refused for any area.
  CHRESULT hr("quillon::SetCalibrationArea", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  *err = QERR_NOT_IMPLEMENTED;
  return hr = E_FAIL;
}

HRESULT CScanner::GetCurrentCalibrationGain(DWORD id, DWORD* g1, DWORD* g2, DWORD* g3, DWORD* g4, DWORD* g5,
                                            DWORD* g6, DWORD* err) {
  // All six gain pointers must be valid, yet none is written, so the host must not read them after
  // this failure.
  CHRESULT hr("quillon::GetCurrentCalibrationGain", id, err, 0);
  if (!g1 || !g2 || !g3 || !g4 || !g5 || !g6 || !err) return hr = E_POINTER;
  *err = 0;
  MORX_SESSION(hr, err, st);
  (void)st;
  *err = QERR_NOT_IMPLEMENTED;
  return hr = E_FAIL;
}

// ---------------------------------------------------------------------------
// ILog

HRESULT CScanner::LogString(DWORD mask, const wchar_t* text) {
  // Works without a session, so the host can log before opening one or after closing it.
  m_pLog->LogString(mask, W2A(text));
  return 0;
}

HRESULT CScanner::IsEnabled(DWORD mask, BYTE* enabled) {
  // A null pointer is tolerated and still returns 0. Absent log settings count as disabled, and
  // the host sees just 0 or 1.
  if (enabled) *enabled = m_pLogSettings && m_pLogSettings->IsEnabled(mask) ? 1 : 0;
  return 0;
}

}  // namespace morx

// The interface object: session, capability, event, SPF and dropout
// operations. The scan operations are in ScanPath.cpp.
#include "CScanner.h"

#include <cstring>
#include <new>

#include "Huffdec.h"

namespace picturefeed {

namespace {

const _GUID CLSID_scanner = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

constexpr DWORD kQuiet = 0x1;
constexpr DWORD kText = 0x40;
constexpr DWORD kErrorLine = 0x80000000u;

// What the flatbed, adapter, media and input-tray answers share.
struct Shared {
  QUILLON_RESOLUTIONS res;
  QUILLON_SIZES sizes;
  DWORD modes;
  QUILLON_DEPTHS depths;
  QUILLON_GAMMA_SHAPE gamma;
  WORD greyChannels;
};

// False for a depth outside the table, or a resolution no record can carry.
bool SharedValues(const FileSrc& src, Shared* s) {
  // Cleared first so that a depth the switch does not set reads 0, as the colour depth does for a
  // 16-bit grey file and the grey depth for a 48-bit colour file.
  std::memset(s, 0, sizeof *s);
  const int xres = src.XRes(), yres = src.YRes();
  // The range check has to come before the divisions and WORD casts below: a resolution of 0 would
  // divide by zero, and 65536 would be cut to 0.
  if (xres < 1 || xres > 0xFFFF || yres < 1 || yres > 0xFFFF) return false;
  // The file's total bits per pixel choose the mode, while the depth recorded is per channel: 24
  // gives colour at 8, 48 gives colour at 16.
  switch (src.BitCount()) {
    case 1: s->modes = Q_BW; s->depths.byColorBitsPerPixel[0] = 1; s->depths.byGreyBitsPerPixel[0] = 1; break;
    case 8: s->modes = Q_GREYSCALE; s->depths.byColorBitsPerPixel[0] = 8; s->depths.byGreyBitsPerPixel[0] = 8; break;
    case 16: s->modes = Q_GREYSCALE; s->depths.byGreyBitsPerPixel[0] = 16; break;
    case 24: s->modes = Q_COLOR; s->depths.byColorBitsPerPixel[0] = 8; s->depths.byGreyBitsPerPixel[0] = 8; break;
    case 48: s->modes = Q_COLOR; s->depths.byColorBitsPerPixel[0] = 16; break;
    default: return false;
  }
  s->res.wOpticalResolution = WORD(xres);
  s->res.wMaxXResolution = WORD(xres);
  s->res.wMaxYResolution = WORD(yres);
  s->res.wMinResolution = WORD(xres);
  // Sizes are given as the pixel count would be at a resolution of 300: 1700 pixels at 200 become
  // 1700 * 300 / 200 = 2550. The 64-bit product keeps a large image from overflowing before the
  // division.
  s->sizes.dwMaxWidth = DWORD(int64_t(src.Width()) * 300 / xres);
  s->sizes.dwMinWidth = 10;
  s->sizes.dwMaxHeight = DWORD(int64_t(src.Height()) * 300 / yres);
  s->sizes.dwMinHeight = 10;
  s->gamma.nGammaEntriesPerChannel = 0x10000;
  s->gamma.nGammaMaxEntryValue = 0xFFFF;
  s->gamma.wGammaBytesPerEntry = 2;
  s->greyChannels = Q_GREY_RED | Q_GREY_GREEN | Q_GREY_BLUE | Q_GREY_NTSC;
  return true;
}

// Copies at most size - 1 characters over a cleared buffer, so long text is cut and the result
// always ends in zero. size must be at least 1.
void SetModel(char* dst, size_t size, const char* text) {
  std::memset(dst, 0, size);
  std::strncpy(dst, text, size - 1);
}

}  // namespace

CScanner::CScanner() : m_pLogSettings(CLogSettings::Instance(CLSID_scanner)), m_pLog(new CLog()) {
  m_pLog->LogString(0x2, "bmp_quillon::Constructor");
}

// The log object is deleted before CLogSettings::Term, which pairs with the Instance call in the
// constructor.
CScanner::~CScanner() {
  m_pLog->LogString(0x2, "bmp_quillon::Destructor");
  delete m_pLog;
  CLogSettings::Term();
}

// The slots are untyped, so each cast to an interface matters: with several base classes it
// selects the address of that base, and a reader must use a matching type. The older feeder and
// adapter slots share the newest interface's pointer, which needs each newer interface to extend
// the one before it. Slots not set here stay null.
int CScanner::GetInterfaces(InterfaceTable& table, WORD) {
  for (void*& slot : table.pInterface) slot = nullptr;
  table.pInterface[SLOT_ISCANNER] = static_cast<IScanner*>(this);
  table.pInterface[SLOT_IBUTTON] = static_cast<IButton*>(this);
  IADF4* adf = this;
  table.pInterface[SLOT_IADF] = adf;
  table.pInterface[SLOT_IADF2] = adf;
  table.pInterface[SLOT_IADF3] = adf;
  table.pInterface[SLOT_IADF4] = adf;
  IXPA3* xpa = this;
  table.pInterface[SLOT_IXPA] = xpa;
  table.pInterface[SLOT_IXPA2] = xpa;
  table.pInterface[SLOT_IXPA3] = xpa;
  table.pInterface[SLOT_ISPF] = static_cast<ISPF*>(this);
  table.pInterface[SLOT_IRESCCD] = static_cast<IResCCD*>(this);
  table.pInterface[SLOT_IEVENTNOTIFY] = static_cast<IEventNotify*>(this);
  table.pInterface[SLOT_ICOLORDROPOUT] = static_cast<IColorDropout*>(this);
  return 1;
}

// Finds the session through Session::Current, not through the id the host passed. Without one it
// writes QERR_INVALID_SESSION and returns null, so err must be checked for null before the call.
SessionState* CScanner::State(DWORD* err) {
  Session* s = Session::Current();
  if (!s) {
    *err = QERR_INVALID_SESSION;
    return nullptr;
  }
  return &s->m_State;
}

// Opens the file at path and falls back to the embedded image named by preference. The caller owns
// the result; null means both failed. isTiff ends true only when a TIFF file was really opened,
// because ADFCaps takes it as the multi-page flag.
FileSrc* CScanner::OpenSource(const std::string& path, const char* preference, bool* isTiff) {
  *isTiff = false;
  FileSrc* src = nullptr;
  if (path.find(".tif") != std::string::npos) {
    src = new (std::nothrow) TIFFFile();
    *isTiff = true;
  } else {
    src = new (std::nothrow) BmpFile();
  }
  if (src && src->Open(path.c_str())) return src;
  delete src;
  *isTiff = false;
  m_pLog->LogPrintf(LONG(kErrorLine), "Cannot open BMP source: %s, reverting to embedded BMP", path.c_str());
  src = new (std::nothrow) BmpResource();
  if (src && src->Open(preference)) return src;
  delete src;
  m_pLog->LogString(kErrorLine, "Cannot open embedded BMP source");
  return nullptr;
}

// Delivers an event only when a callback is set and the event's bit is in the mask, both stored by
// SubscribeDriverEvents. The callback receives err itself and can write to it. Session id 0 is
// sent when there is no current session.
void CScanner::SendEvent(SessionState* st, QUILLON_EVENT event, DWORD value, DWORD* err) {
  if (!st->pSubscriber || !(st->eventMask & event)) return;
  Session* s = Session::Current();
  st->pSubscriber->OnDriverEvent(s ? s->SessionId() : 0, event, value, err);
}

// ---------------------------------------------------------------------------
// Session

HRESULT CScanner::OpenScannerSession(const wchar_t* name, DWORD, DWORD* id, DWORD* err) {
  // Opens or joins a session. Only the open that gives a count of 1 creates the cancel event,
  // settings, dropout object and flatbed source; later opens return the id and share that state.
  CHRESULT hr("bmp_quillon::OpenScannerSession", 0, err, 0);
  if (!id || !err) return hr = E_POINTER;
  *err = 0;
  char narrow[QUILLON_SESSION_NAME_SIZE] = {};
  if (name) {
    size_t i = 0;
    // Each wide character is cut to its low byte, and the loop stops one short of the array so
    // that the zeroed last byte ends the string. A null or empty name selects m_pszName below.
    for (; i + 1 < sizeof narrow && name[i]; ++i) narrow[i] = char(name[i]);
  }
  int count = 0;
  Session* s = Session::OpenSession(narrow[0] ? narrow : m_pszName, &count);
  if (!s) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  *id = s->SessionId();
  m_pLog->LogPrintf("Session ID is 0x%x", unsigned(*id));
  if (*id == 0) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // Any other count belongs to a session opened before; running the steps below again would
  // overwrite its pointers and leak the objects behind them.
  if (count != 1) return hr = S_OK;

  SessionState* st = &s->m_State;
  // In Windows terms this is an auto-reset event that starts unsignalled; SendAppEvent signals it.
  st->hCancelEvent = CreateEvent(nullptr, 0, 0, nullptr);
  st->pSettings = new (std::nothrow) BmpRegistry();
  st->pDropout = new (std::nothrow) CColorDropout();
  if (!st->pSettings || !st->pDropout || !st->pDropout->GetDropoutLUT(nullptr, nullptr)) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  // The flatbed source is opened at once, while the adapter and feeder sources are left for later
  // calls. OpenSource has its own fallback, so null here means that not even the embedded image
  // could be opened.
  const std::string path = st->pSettings->m_Flatbed.fileSource.value;
  bool isTiff = false;
  st->pFlatbed = OpenSource(path, "BMPSRC", &isTiff);
  if (!st->pFlatbed) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  return hr = S_OK;
}

HRESULT CScanner::CloseScannerSession(DWORD id, DWORD* err) {
  CHRESULT hr("bmp_quillon::CloseScannerSession", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  Session* s = Session::Current();
  int count = 0;
  s->CloseSession(&count);
  // The state is freed only when no opener is left. pSPFData was allocated with new[] and needs
  // delete[]; s goes last because st is a reference into it.
  if (count <= 0) {
    SessionState& st = s->m_State;
    delete st.pFlatbed;
    delete st.pXPA;
    delete st.pADF;
    delete st.pSettings;
    delete[] st.pSPFData;
    delete st.pDropout;
    CloseFile(st.hCancelEvent);
    delete s;
  }
  return hr = S_OK;
}

// ---------------------------------------------------------------------------
// Fixed answers

#define PF_REQUIRE(...)                                  \
  do {                                                   \
    const void* required[] = {__VA_ARGS__};              \
    for (const void* p : required)                       \
      if (!p) return hr = E_POINTER;                     \
  } while (0)

// Declares st for the rest of the method, so it must stand at method level, after the null check
// of err and with hr in scope. The (void) avoids an unused-variable warning in methods that only
// need a session to exist.
#define PF_SESSION()                  \
  SessionState* st = State(err);      \
  if (!st) return hr = E_FAIL;        \
  (void)st

HRESULT CScanner::LockScanner(DWORD id, WORD, DWORD, DWORD* err) {
  CHRESULT hr("bmp_quillon::LockScanner", id, err, 0);
  PF_REQUIRE(err);
  *err = 0;
  PF_SESSION();
  return hr = S_OK;
}

HRESULT CScanner::UnlockScanner(DWORD id, DWORD* err) {
  CHRESULT hr("bmp_quillon::UnlockScanner", id, err, 0);
  PF_REQUIRE(err);
  *err = 0;
  PF_SESSION();
  return hr = S_OK;
}

// The answer is a constant, so no session is looked up; the feeder and adapter lamp calls give the
// same value but do need a session.
HRESULT CScanner::GetLampStatus(DWORD id, BYTE* on, DWORD* err) {
  CHRESULT hr("bmp_quillon::GetLampStatus", id, err, 0);
  PF_REQUIRE(on, err);
  *err = 0;
  *on = 1;
  return hr = S_OK;
}

// Makes a method that succeeds for any non-null err without looking for a session. PF_SESSION_OK
// below is the variant that fails without a current session, so the choice decides whether a call
// works before OpenScannerSession.
#define PF_TRIVIAL(Method, Tag)                          \
  HRESULT CScanner::Method(DWORD id, DWORD* err) {       \
    CHRESULT hr(Tag, id, err, 0);                        \
    PF_REQUIRE(err);                                     \
    *err = 0;                                            \
    return hr = S_OK;                                    \
  }
PF_TRIVIAL(LampOn, "bmp_quillon::LampOn")
PF_TRIVIAL(LampOff, "bmp_quillon::LampOff")
PF_TRIVIAL(InitializeScanner, "bmp_quillon::InitializeScanner")
PF_TRIVIAL(ResetScanner, "bmp_quillon::ResetScanner")

#define PF_SESSION_OK(Method, Tag, Extra)                \
  HRESULT CScanner::Method(DWORD id, DWORD* err) {       \
    CHRESULT hr(Tag, id, err, Extra);                    \
    PF_REQUIRE(err);                                     \
    *err = 0;                                            \
    PF_SESSION();                                        \
    return hr = S_OK;                                    \
  }
PF_SESSION_OK(ADFPaperFeed, "bmp_quillon::ADFPaperFeed", 0)
PF_SESSION_OK(ADFEjectMedia, "bmp_quillon::ADFEjectMedia", 0)
PF_SESSION_OK(ADFStartJob, "bmp_quillon::ADFStartJob", 0)
PF_SESSION_OK(ADFEndJob, "bmp_quillon::ADFEndJob", 0)
PF_SESSION_OK(ADFLampOn, "quillon::ADFLampOn", 0)
PF_SESSION_OK(ADFLampOff, "quillon::ADFLampOff", 0)
PF_SESSION_OK(GetADFExtendedErrorInfo, "quillon::GetADFExtendedErrorInfo", 0)
PF_SESSION_OK(XPALampOn, "bmp_quillon::XPALampOn", 0)
PF_SESSION_OK(XPALampOff, "bmp_quillon::XPALampOff", 0)

HRESULT CScanner::SetGammaTable(DWORD id, DWORD, const BYTE* r, const BYTE* g, const BYTE* b, DWORD* err) {
  CHRESULT hr("bmp_quillon::SetGammaTable", id, err, 0);
  PF_REQUIRE(r, g, b, err);
  *err = 0;
  return hr = S_OK;
}

HRESULT CScanner::GetButtonCount(DWORD id, WORD* count, DWORD* err) {
  CHRESULT hr("bmp_quillon::GetButtonCount", id, err, kQuiet);
  PF_REQUIRE(count, err);
  *err = 0;
  PF_SESSION();
  *count = 1;
  return hr = S_OK;
}

HRESULT CScanner::GetButtonState(DWORD id, BYTE, BYTE* pressed, DWORD* err) {
  CHRESULT hr("bmp_quillon::GetButtonState", id, err, kQuiet);
  PF_REQUIRE(pressed, err);
  *err = 0;
  PF_SESSION();
  *pressed = 0;
  return hr = S_OK;
}

HRESULT CScanner::GetButtonStateEx(DWORD id, BYTE, BYTE* pressed, DWORD* err) {
  CHRESULT hr("bmp_quillon::GetButtonStateEx", id, err, kQuiet);
  PF_REQUIRE(pressed, err);
  *err = 0;
  PF_SESSION();
  *pressed = 0;
  return hr = S_OK;
}

HRESULT CScanner::ResetButton(DWORD id, BYTE, DWORD* err) {
  // Fails for a valid session too, as ResetButtonsEx does. *err is 0 in that case, so the caller
  // has to look at the HRESULT.
  CHRESULT hr("bmp_quillon::ResetButton", id, err, kQuiet);
  PF_REQUIRE(err);
  *err = 0;
  PF_SESSION();
  return hr = E_FAIL;
}

HRESULT CScanner::ResetButtonsEx(DWORD id, DWORD* err) {
  CHRESULT hr("bmp_quillon::ResetButtonsEx", id, err, kQuiet);
  PF_REQUIRE(err);
  *err = 0;
  PF_SESSION();
  return hr = E_FAIL;
}

HRESULT CScanner::SetADFOptions(DWORD id, DWORD, DWORD* err) {
  CHRESULT hr("bmp_quillon::SetADFOptions", id, err, 0);
  PF_REQUIRE(err);
  *err = 0;
  PF_SESSION();
  return hr = S_OK;
}

HRESULT CScanner::SetHWDuplexToggleState(DWORD id, BYTE, DWORD* err) {
  // The toggle can be read but not set. The session is checked first so that a missing one is
  // reported as QERR_INVALID_SESSION and not as a bad parameter.
  CHRESULT hr("bmp_quillon::SetHWDuplexToggleState", id, err, 0);
  PF_REQUIRE(err);
  *err = 0;
  PF_SESSION();
  *err = QERR_INVALID_PARAMETER;
  return hr = E_FAIL;
}

HRESULT CScanner::SetADFInputTray(DWORD id, WORD, DWORD* err) {
  CHRESULT hr("quillon::SetADFInputTray", id, err, 0);
  PF_REQUIRE(err);
  *err = 0;
  PF_SESSION();
  return hr = S_OK;
}

HRESULT CScanner::IsInputTrayLoaded(DWORD id, WORD, BYTE* loaded, DWORD* err) {
  // adfReady becomes 1 in ADFCaps once the feeder source opens; this call does not open the source
  // itself, and the tray number is ignored.
  CHRESULT hr("quillon::IsInputTrayLoaded", id, err, 0);
  PF_REQUIRE(loaded, err);
  *err = 0;
  PF_SESSION();
  // Nothing else describes the tray: report whether a page is ready.
  *loaded = st->adfReady ? 1 : 0;
  return hr = S_OK;
}

HRESULT CScanner::GetCurrentSide(DWORD id, DWORD* side, DWORD* err) {
  CHRESULT hr("quillon::GetCurrentSide", id, err, 0);
  PF_REQUIRE(side, err);
  *err = 0;
  PF_SESSION();
  *side = 0;
  m_pLog->LogPrintf(LONG(kText), "Side being scanned: %d", 0);
  return hr = S_OK;
}

HRESULT CScanner::GetADFLampStatus(DWORD id, BYTE* on, DWORD* err) {
  CHRESULT hr("quillon::GetADFLampStatus", id, err, 0);
  PF_REQUIRE(on, err);
  *err = 0;
  PF_SESSION();
  *on = 1;
  return hr = S_OK;
}

HRESULT CScanner::XPAIsReady(DWORD id, BYTE* ready, DWORD* err) {
  CHRESULT hr("bmp_quillon::XPAIsReady", id, err, kQuiet);
  PF_REQUIRE(ready, err);
  *err = 0;
  PF_SESSION();
  *ready = 1;
  return hr = S_OK;
}

HRESULT CScanner::GetXPALampStatus(DWORD id, BYTE* on, DWORD* err) {
  CHRESULT hr("quillon::GetXPALampStatus", id, err, 0);
  PF_REQUIRE(on, err);
  *err = 0;
  PF_SESSION();
  *on = 1;
  return hr = S_OK;
}

HRESULT CScanner::TemplateDetect(DWORD id, WORD* templ, DWORD* err) {
  CHRESULT hr("quillon::TemplateDetect", id, err, 0);
  PF_REQUIRE(templ, err);
  *err = 0;
  PF_SESSION();
  *templ = 0;
  return hr = E_FAIL;
}

// ---------------------------------------------------------------------------
// Flatbed and adapter capabilities

HRESULT CScanner::GetScannerCapabilities(DWORD id, SCANNER_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("bmp_quillon::GetScannerCababilities", id, err, 0);
  PF_REQUIRE(caps, err);
  // The record is cleared before the session check, so a failure after this point leaves the
  // caller with zeros and not old content. The other capability calls keep the same order.
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  PF_SESSION();
  Shared s;
  if (!st->pFlatbed || !SharedValues(*st->pFlatbed, &s)) {
    *err = QERR_INVALID_PARAMETER;
    m_pLog->LogStruct(caps);
    return hr = E_FAIL;
  }
  SetModel(caps->szModelNumber, sizeof caps->szModelNumber, "bmpsrc");
  caps->Resolutions = s.res;
  caps->Sizes = s.sizes;
  caps->wPixelOrder = Q_PIXEL_ORDER_RGB;
  caps->wPixelPacking = Q_PIXEL_PACKED;
  caps->dwScanModes = s.modes;
  caps->dwScanOptions = Q_PIXEL_COORDINATES;
  caps->wGreyChannels = s.greyChannels;
  caps->wPaperPath = 0;
  caps->Depths = s.depths;
  caps->Gamma = s.gamma;
  st->flatbedCaps = *caps;
  m_pLog->LogStruct(caps);
  return hr = S_OK;
}

HRESULT CScanner::GetXPACapabilities(DWORD id, XPA_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("bmp_quillon::GetXPACapabilities", id, err, 0);
  PF_REQUIRE(caps, err);
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  PF_SESSION();
  // The adapter source is opened on first use and kept until the session is freed.
  // GetXPA3Capabilities does the same, so either call may come first.
  if (!st->pXPA && st->pSettings) {
    bool isTiff = false;
    st->pXPA = OpenSource(st->pSettings->m_XPA.fileSource.value, "BMPTMA", &isTiff);
  }
  // With neither a file nor an embedded image the call still succeeds, and the zero record with
  // bHas 0 says there is no adapter.
  if (!st->pXPA) {
    m_pLog->LogStruct(caps);
    return hr = S_OK;
  }
  Shared s;
  if (!SharedValues(*st->pXPA, &s)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // bHas follows the setting, not the open source: with the default hasXPA of 0 the adapter reads
  // as absent while the rest of the record is still filled in.
  caps->Model.bHas = BYTE(st->pSettings->m_XPA.hasXPA.value);
  SetModel(caps->Model.szModelNumber, sizeof caps->Model.szModelNumber, "bmptma");
  caps->Resolutions = s.res;
  caps->Sizes = s.sizes;
  caps->dwScanModes = s.modes;
  caps->dwScanOptions = 0;
  caps->wGreyChannels = s.greyChannels;
  caps->Depths = s.depths;
  caps->Gamma = s.gamma;
  st->xpaCaps = *caps;
  m_pLog->LogStruct(caps);
  return hr = S_OK;
}

HRESULT CScanner::GetXPA3Capabilities(DWORD id, XPA3_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetXPA3Capabilities", id, err, 0);
  PF_REQUIRE(caps, err);
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  PF_SESSION();
  if (!st->pXPA && st->pSettings) {
    bool isTiff = false;
    st->pXPA = OpenSource(st->pSettings->m_XPA.fileSource.value, "BMPTMA", &isTiff);
  }
  // The image's depth and resolution are not examined here, so this succeeds even for a source
  // that GetXPACapabilities refuses.
  if (st->pXPA) {
    caps->Model.bHas = BYTE(st->pSettings->m_XPA.hasXPA.value);
    SetModel(caps->Model.szModelNumber, sizeof caps->Model.szModelNumber, "bmptma");
    caps->wLampWarmupTime = 0;
    caps->bHWTemplateDetect = 0;
    caps->wNumSupportedTemplates = 1;
    caps->dwMaxHWRotationBytes = 0;
  }
  m_pLog->LogStruct(caps);
  return hr = S_OK;
}

HRESULT CScanner::GetTemplateCapabilities(DWORD id, WORD templ, TEMPLATE_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetTemplateCapabilities", id, err, 0);
  PF_REQUIRE(caps, err);
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  PF_SESSION();
  m_pLog->LogPrintf(LONG(kText), "Template #: %d", int(templ));
  Shared s;
  // This call and GetMediaCapabilities do not open the adapter source; it must already be open,
  // for instance through GetXPACapabilities, or they fail. The template number is only logged, so
  // each number gets the same answer.
  if (!st->pXPA || !st->pSettings || !SharedValues(*st->pXPA, &s)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  caps->byDefaultMediaType = 0;
  caps->Sizes = s.sizes;
  caps->wRotation = WORD(st->pSettings->m_XPA.rotation.value);
  caps->bMirror = BYTE(st->pSettings->m_XPA.mirror.value);
  caps->wTemplateType = 0;
  m_pLog->LogStruct(caps);
  return hr = S_OK;
}

HRESULT CScanner::GetMediaCapabilities(DWORD id, WORD media, MEDIA_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetMediaCapabilities", id, err, 0);
  PF_REQUIRE(caps, err);
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  PF_SESSION();
  // Numbers other than 2 (positive) and 3 (negative) are refused before the source is looked at.
  // Both media get the same record, since it is read from the one adapter source.
  if (media != 2 && media != 3) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  m_pLog->LogPrintf(LONG(kText), "Requested media: %s", media == 2 ? "POSITIVE" : "NEGATIVE");
  Shared s;
  if (!st->pXPA || !SharedValues(*st->pXPA, &s)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  caps->Resolutions = s.res;
  caps->dwScanModes = s.modes;
  caps->wGreyChannels = s.greyChannels;
  caps->Depths = s.depths;
  caps->Gamma = s.gamma;
  m_pLog->LogStruct(caps);
  return hr = S_OK;
}

// ---------------------------------------------------------------------------
// Feeder

DWORD CScanner::ADFCaps(SessionState* st) {
  // Opens the feeder source and builds the two blocks the feeder capability calls copy from.
  // Clearing them first leaves bHas at 0 on an early return. PF_ADF_SETUP calls this only while
  // pADF is null, since a second open would overwrite the pointer and lose the first source.
  std::memset(&st->adfBlock, 0, sizeof st->adfBlock);
  std::memset(&st->trayBlock, 0, sizeof st->trayBlock);
  if (!st->pSettings) return QERR_INVALID_PARAMETER;
  const ADF_SETTINGS& a = st->pSettings->m_ADF;
  bool isTiff = false;
  st->pADF = OpenSource(a.fileSource.value, "BMPADF", &isTiff);
  // Having no source is not an error: the callers go on with the cleared blocks and report no
  // feeder. pADF stays null, so the next call tries again.
  if (!st->pADF) return QERR_NONE;
  st->adfMultiPage = isTiff ? 1 : 0;
  st->adfReady = 1;
  // Copies per page saturate instead of wrapping.
  DWORD copies = std::min<DWORD>(DWORD(a.singlePageDuplicate.value), 0xFFFF);
  // Duplex doubles the count: 3 becomes 6, while 40000 becomes 80000 and is held at 65535. The
  // first limit keeps the doubling itself from wrapping in 32 bits. A negative setting, read as
  // unsigned, also ends at 65535.
  if (DWORD(a.adfOptions.value) & Q_ADF_DUPLEX) copies = std::min<DWORD>(copies * 2, 0xFFFF);
  st->copiesPerPage = WORD(copies);
  st->copiesRemaining = st->copiesPerPage;

  Shared s;
  if (!SharedValues(*st->pADF, &s)) return QERR_INVALID_PARAMETER;
  ADF4_CAPABILITIES& b = st->adfBlock;
  b.Model.bHas = BYTE(a.hasADF.value);
  SetModel(b.Model.szModelNumber, sizeof b.Model.szModelNumber, "bmpadf");
  b.wADFType = WORD(a.adfType.value);
  b.wLampWarmupTime = 0;
  b.wNumInputTrays = 1;
  b.dwInputTrayOptions = 0;

  ADF_INTRAY_CAPABILITIES& t = st->trayBlock;
  t.bCanDetectEndOfPage = 1;
  t.bCanFeedAndDetectPageLength = 0;
  // The two flow flags are added whatever the setting holds, so the tray always offers them.
  t.dwADFOptions = DWORD(a.adfOptions.value) | Q_ADF_SINGLEPAGE_FLOW | Q_ADF_MULTIPAGE_FLOW;
  t.wDefaultOrientationProcessing = 3;
  t.wHasDuplexSensor = 0;
  t.Resolutions = s.res;
  QUILLON_SIZES limits = s.sizes;
  // A maxPageHeight of 0 keeps the file's own height; another value, such as the default 3300,
  // replaces it in all three size records. The width still comes from the file.
  if (a.maxPageHeight.value != 0) limits.dwMaxHeight = DWORD(a.maxPageHeight.value);
  t.SensorSizes = limits;
  t.DuplexSizes = limits;
  t.InputTraySizes = limits;
  t.dwScanModes = s.modes;
  t.dwScanOptions = 0;
  t.wGreyChannels = s.greyChannels;
  t.Depths = s.depths;
  t.Gamma = s.gamma;
  t.wMaxFeederCapacity = 20;
  return QERR_NONE;
}

// Builds the feeder blocks on first use and ends the method on an error. It uses hr, err and st,
// so it must follow PF_SESSION, and it relies on QERR_NONE testing as zero.
#define PF_ADF_SETUP()                          \
  if (!st->pADF) {                              \
    if (DWORD e = ADFCaps(st)) {                \
      *err = e;                                 \
      return hr = E_FAIL;                       \
    }                                           \
  }

HRESULT CScanner::GetADFCapabilities(DWORD id, ADF_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("bmp_quillon::GetADFCapabilities", id, err, 0);
  PF_REQUIRE(caps, err);
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  PF_SESSION();
  PF_ADF_SETUP();
  const ADF4_CAPABILITIES b = st->adfBlock;
  const ADF_INTRAY_CAPABILITIES t = st->trayBlock;
  // The record joins two blocks: model and type from adfBlock, scan limits from trayBlock. With
  // bHas 0 nothing is copied and the caller gets a successful answer of zeros; the other feeder
  // capability calls follow the same rule.
  if (b.Model.bHas) {
    caps->Model = b.Model;
    caps->wADFType = b.wADFType;
    caps->Resolutions = t.Resolutions;
    caps->Sizes = t.SensorSizes;
    caps->dwScanModes = t.dwScanModes;
    caps->dwScanOptions = t.dwScanOptions;
    caps->wGreyChannels = t.wGreyChannels;
    caps->Depths = t.Depths;
    caps->Gamma = t.Gamma;
  }
  m_pLog->LogStruct(caps);
  return hr = S_OK;
}

HRESULT CScanner::GetADF2Capabilities(DWORD id, ADF2_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("bmp_quillon::GetADF2Capabilities", id, err, 0);
  PF_REQUIRE(caps, err);
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  PF_SESSION();
  PF_ADF_SETUP();
  const ADF4_CAPABILITIES b = st->adfBlock;
  const ADF_INTRAY_CAPABILITIES t = st->trayBlock;
  if (b.Model.bHas) {
    caps->Model = b.Model;
    caps->wADFType = b.wADFType;
    caps->bCanDetectEndOfPage = t.bCanDetectEndOfPage;
    caps->bCanFeedAndDetectPageLength = t.bCanFeedAndDetectPageLength;
    caps->dwADFOptions = t.dwADFOptions;
    caps->Resolutions = t.Resolutions;
    caps->Sizes = t.SensorSizes;
    caps->DuplexSizes = t.DuplexSizes;
    caps->dwScanModes = t.dwScanModes;
    caps->dwScanOptions = t.dwScanOptions;
    caps->wGreyChannels = t.wGreyChannels;
    caps->Depths = t.Depths;
    caps->Gamma = t.Gamma;
  }
  m_pLog->LogStruct(caps);
  return hr = S_OK;
}

HRESULT CScanner::GetADF3Capabilities(DWORD id, ADF3_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("bmp_quillon::GetADF3Capabilities", id, err, 0);
  PF_REQUIRE(caps, err);
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  PF_SESSION();
  PF_ADF_SETUP();
  const ADF4_CAPABILITIES b = st->adfBlock;
  const ADF_INTRAY_CAPABILITIES t = st->trayBlock;
  // Fields are copied by name because the record types differ, so a new trayBlock field reaches
  // this record only when a line is added for it.
  if (b.Model.bHas) {
    caps->Model = b.Model;
    caps->wADFType = b.wADFType;
    caps->bCanDetectEndOfPage = t.bCanDetectEndOfPage;
    caps->bCanFeedAndDetectPageLength = t.bCanFeedAndDetectPageLength;
    caps->bHasHWDuplexToggle = t.bHasHWDuplexToggle;
    caps->wHWDuplexToggleType = t.wHWDuplexToggleType;
    caps->bReversesPageOrder = t.bReversesPageOrder;
    caps->dwADFOptions = t.dwADFOptions;
    caps->Resolutions = t.Resolutions;
    caps->Sizes = t.SensorSizes;
    caps->DuplexSizes = t.DuplexSizes;
    caps->dwScanModes = t.dwScanModes;
    caps->dwScanOptions = t.dwScanOptions;
    caps->wGreyChannels = t.wGreyChannels;
    caps->Depths = t.Depths;
    caps->Gamma = t.Gamma;
    caps->wMaxFeederCapacity = t.wMaxFeederCapacity;
  }
  m_pLog->LogStruct(caps);
  return hr = S_OK;
}

HRESULT CScanner::GetADF4Capabilities(DWORD id, ADF4_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetADF4Capabilities", id, err, 0);
  PF_REQUIRE(caps, err);
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  PF_SESSION();
  PF_ADF_SETUP();
  if (st->adfBlock.Model.bHas) *caps = st->adfBlock;
  m_pLog->LogStruct(caps);
  return hr = S_OK;
}

HRESULT CScanner::GetADFInputTrayCapabilities(DWORD id, WORD, ADF_INTRAY_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetADFInputTrayCapabilities", id, err, 0);
  PF_REQUIRE(caps, err);
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  PF_SESSION();
  PF_ADF_SETUP();
  // The tray number is ignored, since ADFCaps reports a single tray. Presence is tested on
  // adfBlock because bHas is kept there.
  if (st->adfBlock.Model.bHas) *caps = st->trayBlock;
  m_pLog->LogStruct(caps);
  return hr = S_OK;
}

HRESULT CScanner::ADFIsReady(DWORD id, BYTE* ready, DWORD* err) {
  CHRESULT hr("bmp_quillon::ADFIsReady", id, err, kQuiet);
  PF_REQUIRE(ready, err);
  *err = 0;
  PF_SESSION();
  *ready = st->adfReady ? 1 : 0;
  m_pLog->LogPrintf("ADF Is Ready: %s", st->adfReady ? "TRUE" : "FALSE");
  return hr = S_OK;
}

HRESULT CScanner::ADF2PaperFeed(DWORD id, DWORD* length, DWORD* err) {
  CHRESULT hr("bmp_quillon::ADF2PaperFeed", id, err, 0);
  PF_REQUIRE(length, err);
  *err = 0;
  PF_SESSION();
  // Feeds nothing and leaves the copy counters alone. The source must already be open, and the
  // length is its Height as it stands, not rescaled to 300 like the size limits.
  if (!st->pADF) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  *length = DWORD(st->pADF->Height());
  m_pLog->LogPrintf("ADF2PaperFeed: Length set to %d", st->pADF->Height());
  return hr = S_OK;
}

HRESULT CScanner::GetHWDuplexToggleState(DWORD id, BYTE* state, DWORD* err) {
  CHRESULT hr("bmp_quillon::GetHWDuplexToggleState", id, err, 0);
  PF_REQUIRE(state, err);
  *err = 0;
  PF_SESSION();
  // The state is bit 0 of adfOptions: 5 reads as duplex, 4 as simplex.
  if (!st->pSettings) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  *state = BYTE(DWORD(st->pSettings->m_ADF.adfOptions.value) & 1u);
  m_pLog->LogPrintf("HWDuplexToggleState is %s", *state ? "DUPLEX" : "SIMPLEX");
  return hr = S_OK;
}

// ---------------------------------------------------------------------------
// Resolutions, SPF, events, dropout

HRESULT CScanner::GetResCCDCapabilities(DWORD id, WORD method, RESCCD_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("bmp_quillon::GetResCCDCapabilities", id, err, 0);
  PF_REQUIRE(caps, err);
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  PF_SESSION();
  caps->wDiscreteResCount = 1;
  // Method 0 is the flatbed, 1 the feeder, 2 and 3 the adapter; 4 and above have no source. A
  // source that is not open yet is null as well and gives the same error.
  FileSrc* src = method == 0 ? st->pFlatbed : method == 1 ? st->pADF : method <= 3 ? st->pXPA : nullptr;
  if (!src) {
    *err = QERR_INVALID_PARAMETER;
    m_pLog->LogStruct(method, caps);
    return hr = E_FAIL;
  }
  caps->Discrete[0].wXResolution = WORD(src->XRes());
  caps->Discrete[0].wYResolution = WORD(src->YRes());
  caps->Discrete[0].byCCD = 1;
  m_pLog->LogStruct(method, caps);
  return hr = S_OK;
}

HRESULT CScanner::GetSPFCapabilities(DWORD id, SPF_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetSPFCapabilities", id, err, 0);
  PF_REQUIRE(caps, err);
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  PF_SESSION();
  // The SPF file is decoded once and kept for GetSPFData. With hasSPF at its default 0, or after a
  // failed decode, the call still succeeds with a zero record. A failure leaves pSPFData null, so
  // the next call tries again.
  if (!st->pSPFData && st->pSettings && st->pSettings->m_SPF.hasSPF.value != 0) {
    if (FILE* f = std::fopen(st->pSettings->m_SPF.fileSource.value.c_str(), "rb")) {
      CHuff huff;
      const int rc = huff.HuffDecode(f);
      // Only a complete decode is offered: a truncated file is not valid data.
      if (rc == kHuffOK && huff.GetSize() != 0) {
        // The trailing () zeroes the buffer, so the extra byte puts a zero after the data;
        // dwSPFSize does not count it.
        st->pSPFData = new (std::nothrow) BYTE[size_t(huff.GetSize()) + 1]();
        if (st->pSPFData) {
          huff.CopyBytes(st->pSPFData, huff.GetSize());
          std::memset(&st->spf, 0, sizeof st->spf);
          st->spf.dwSPFSize = huff.GetSize();
          st->spf.bEncrypted = 0;
        }
      } else {
        m_pLog->LogPrintf(LONG(kErrorLine), "SPF file not decoded (result %d)", rc);
      }
    }
  }
  if (st->pSPFData) *caps = st->spf;
  m_pLog->LogStruct(caps);
  return hr = S_OK;
}

HRESULT CScanner::GetSPFData(DWORD id, DWORD size, BYTE* data, DWORD* err) {
  CHRESULT hr("quillon::GetSPFData", id, err, 0);
  PF_REQUIRE(data, err);
  *err = 0;
  PF_SESSION();
  // The size must equal dwSPFSize exactly, so GetSPFCapabilities comes first: it both decodes the
  // data and tells the size. The caller's buffer must hold that many bytes.
  if (!st->pSPFData || size != st->spf.dwSPFSize) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  std::memcpy(data, st->pSPFData, size);
  return hr = S_OK;
}

HRESULT CScanner::GetEventCapabilities(DWORD id, EVENT_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetEventCapabilities", id, err, 0);
  PF_REQUIRE(caps, err);
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  PF_SESSION();
  caps->dwAppEvents = Q_EVENT_SW_CANCEL;
  caps->dwDriverEvents = Q_EVENT_PERCENT_COMPLETE | Q_EVENT_SCAN | Q_EVENT_CALIBRATION | Q_EVENT_LAMP_WARMUP;
  m_pLog->LogStruct(caps);
  return hr = S_OK;
}

HRESULT CScanner::SendAppEvent(DWORD id, QUILLON_EVENT events, DWORD* err) {
  CHRESULT hr("quillon::SendEvent", id, err, 0);
  PF_REQUIRE(err);
  *err = 0;
  PF_SESSION();
  // Other bits are ignored without an error. Nothing is stopped here: the call only signals
  // hCancelEvent, and code that watches the event has to react.
  if (events & Q_EVENT_SW_CANCEL) {
    SetEvent(st->hCancelEvent);
    m_pLog->LogString("Cancel Event received, firing event");
  }
  return hr = S_OK;
}

HRESULT CScanner::SubscribeDriverEvents(DWORD id, IEventCallback* callback, QUILLON_EVENT events, DWORD* err) {
  CHRESULT hr("quillon::SubscribeEvents", id, err, 0);
  PF_REQUIRE(err);
  *err = 0;
  PF_SESSION();
  // Replaces the earlier callback and mask, so a host that wants more events passes the full set
  // again. The session does not delete the callback, which must stay alive while events can be
  // sent; a null one turns delivery off.
  st->pSubscriber = callback;
  st->eventMask = events;
  return hr = S_OK;
}

HRESULT CScanner::UnsubscribeDriverEvents(DWORD id, QUILLON_EVENT events, DWORD* err) {
  CHRESULT hr("quillon::UnsubscribeEvents", id, err, 0);
  PF_REQUIRE(err);
  *err = 0;
  PF_SESSION();
  // Clears just the given bits: a mask of 7 with 2 removed becomes 5. The callback stays stored,
  // but SendEvent skips events whose bit is gone.
  st->eventMask &= ~events;
  return hr = S_OK;
}

HRESULT CScanner::GetColorDropoutCapabilities(DWORD id, COLORDROPOUT_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("quillon::GetColorDropoutCapabilities", id, err, 0);
  PF_REQUIRE(caps, err);
  std::memset(caps, 0, sizeof *caps);
  *err = 0;
  PF_SESSION();
  caps->bHasColorDropout = 1;
  caps->wMaxDropoutColors = 20;
  m_pLog->LogStruct(caps);
  return hr = S_OK;
}

HRESULT CScanner::ColorDropout(DWORD id, WORD count, const WORD* levels, const QUILLON_RGB* colours, DWORD* err) {
  CHRESULT hr("quillon::ColorDropout", id, err, 0);
  PF_REQUIRE(err);
  // Null arrays are accepted only with a count of 0, which goes on to BuildDropoutLUT like any
  // other count.
  if (count && (!levels || !colours)) return hr = E_POINTER;
  *err = 0;
  PF_SESSION();
  if (!st->pDropout || !st->pDropout->BuildDropoutLUT(count, levels, colours)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  return hr = S_OK;
}

}  // namespace picturefeed

// Construction, publication, the sessions and the scan path.
#include "CScanner.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace quistmodule {

namespace {

// Passed to CLogSettings::Instance in the constructor and used nowhere else in this source file.
const _GUID CLSID_ZKVYMARROW = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Lines logged at error level.
constexpr LONG kErrorLevel = static_cast<LONG>(0x80000000u);

// The device error the engine's status gives: QERR_UNKNOWN when it cannot
// be read or reads 0 (a failure reported without a reason is no success).
DWORD ToolkitErrorOf(quist::CKelvoDrv* drv) {
  // Starts at 0 so that a status the engine leaves unwritten is treated like a status of 0 and
  // becomes QERR_UNKNOWN.
  DWORD status = 0;
  // The order of the tests matters: the null check comes first because the next test calls through
  // drv, and status is compared only after the engine has had its chance to fill it.
  if (drv == nullptr || !drv->KD_GetScannerStatus(&status) || status == 0) return QERR_UNKNOWN;
  return MapError(status);
}

}  // namespace

// Members initialise in declaration order, so the shared log settings are fetched before the CLog
// is made. The destructor undoes the two in reverse.
CScanner::CScanner()
    : m_pLogSettings(CLogSettings::Instance(CLSID_ZKVYMARROW)),
      m_pLog(new CLog()),
      m_pszDefaultDeviceName("zkgparallel") {
  m_pLog->LogString(0x2, "zkvyOSTREL::Constructor");
}

// Writes its last log line while the log still exists, then deletes the log, and only then gives
// up the shared log settings.
CScanner::~CScanner() {
  m_pLog->LogString(0x2, "zkvyOSTREL::Destructor");
  delete m_pLog;
  CLogSettings::Term();
}

int CScanner::GetInterfaces(InterfaceTable& table, WORD /*productId*/) {
  // The table belongs to the caller and may hold old values, so all slots are cleared before the
  // known ones are filled.
  for (void*& slot : table.pInterface) slot = nullptr;
  // Each static_cast picks the base subobject before the pointer becomes void*. With several bases
  // these addresses differ, and a plain `this` stored as void* would give the caller the wrong
  // method table.
  table.pInterface[SLOT_ISCANNER] = static_cast<IScanner*>(this);
  table.pInterface[SLOT_IBUTTON] = static_cast<IButton*>(this);
  // The IADF and IADF2 slots get the same pointer, as do the two IXPA and the two IControlPanel
  // slots. That is why nineteen slots carry sixteen interfaces.
  table.pInterface[SLOT_IADF] = static_cast<IADF2*>(this);
  table.pInterface[SLOT_IADF2] = static_cast<IADF2*>(this);
  table.pInterface[SLOT_IXPA] = static_cast<IXPA2*>(this);
  table.pInterface[SLOT_IXPA2] = static_cast<IXPA2*>(this);
  table.pInterface[SLOT_INVRAM] = static_cast<INVRAM*>(this);
  table.pInterface[SLOT_INVRAMWRAPPER] = static_cast<INVRAMWrapper*>(this);
  table.pInterface[SLOT_ICONTROLPANEL] = static_cast<IControlPanel2*>(this);
  table.pInterface[SLOT_ICONTROLPANEL2] = static_cast<IControlPanel2*>(this);
  table.pInterface[SLOT_ISTRINGTABLE] = static_cast<IStringTable*>(this);
  table.pInterface[SLOT_ILAMPTIMER] = static_cast<ILampTimer*>(this);
  table.pInterface[SLOT_ICALIBRATIONSETTINGS] = static_cast<ICalibrationSettings*>(this);
  table.pInterface[SLOT_IHWPROPERTY] = static_cast<IHWProperty*>(this);
  table.pInterface[SLOT_ICONVOLUTION] = static_cast<IConvolution*>(this);
  table.pInterface[SLOT_IDITHER] = static_cast<IDither*>(this);
  table.pInterface[SLOT_ILOG] = static_cast<ILog*>(this);
  table.pInterface[SLOT_ICOMPRESSION] = static_cast<ICompression*>(this);
  table.pInterface[SLOT_ILAMPINSTANTWARMUP] = static_cast<ILampInstantWarmup*>(this);
  return 1;
}

// The pointer refers into the session object itself, so it must not be kept across the last
// CloseScannerSession, which deletes that session.
KelvoSessionState* CScanner::State(DWORD* err) {
  Session* s = Session::Current();
  if (!s) {
    *err = QERR_INVALID_SESSION;
    return nullptr;
  }
  return &s->m_State;
}

// Must run directly after the failed engine call, since a later device command replaces the status
// it reads. It returns E_FAIL so that callers can map the error and leave in one statement.
HRESULT CScanner::HandleVendorToolkitError(DWORD /*id*/, DWORD* err) {
  Session* s = Session::Current();
  if (!s) {
    *err = QERR_INVALID_SESSION;
    return E_FAIL;
  }
  *err = ToolkitErrorOf(s->m_State.pKelvoDrv);
  return E_FAIL;
}

Model CScanner::ModelOfState(const KelvoSessionState* st) {
  // One byte longer than the record's field and zero-filled, so the name is terminated even when
  // the model number fills the whole field.
  char name[sizeof st->FlatbedCaps.ModelName + 1] = {};
  std::memcpy(name, st->FlatbedCaps.ModelName, sizeof st->FlatbedCaps.ModelName);
  return ModelOf(name);
}

// Clears only the flags; the matrices and tone tables stay in the state but StartScan no longer
// sends them. The feeder options flag is not touched here, so a stop or reset does not withdraw
// those options.
void CScanner::ClearPendingImageSettings(KelvoSessionState* st) {
  st->bConvolutionPending = FALSE;
  st->bDither8Pending = FALSE;
  st->bDither16Pending = FALSE;
  st->bToneMapPending = FALSE;
}

// Opens are counted on one session. The first open creates the engine, opens the device and stores
// its ability record, which ModelOfState and GetScannerCapabilities rely on later; further opens
// only raise the count.
HRESULT CScanner::OpenScannerSession(const wchar_t* name, DWORD /*ioType*/, DWORD* id, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::OpenScannerSession", 0, err, 0);
  if (!id || !err) return hr = E_POINTER;
  *err = 0;
  // The host's name is outside input: at most 259 characters are kept.
  char narrow[QUILLON_SESSION_NAME_SIZE] = {};
  if (name && name[0]) {
    // wcsnlen stops at the limit, so a name without a terminator is not read past it, and the last
    // element of the zero-filled array stays free for the terminator.
    OLE2Acpy(reinterpret_cast<BYTE*>(narrow), name, WORD(wcsnlen(name, QUILLON_SESSION_NAME_SIZE - 1)));
  } else {
    std::strcpy(narrow, m_pszDefaultDeviceName);
  }
  *id = 0;
  int count = 0;
  Session* s = Session::OpenSession(narrow, &count);
  *id = Session::s_pSession ? Session::s_pSession->SessionId() : 0;
  m_pLog->LogPrintf("Session ID is 0x%lx", static_cast<unsigned long>(*id));
  if (!s) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // A count above 1 means an earlier open already built the engine. For example, the second open
  // gets 2 and returns here; creating a driver again would lose the one in use.
  if (count > 1) return hr;

  // Takes the error of the cleanup closes below. CloseScannerSession clears the error it is given,
  // so passing err would wipe out the reason the open failed.
  DWORD scratch = 0;
  KelvoSessionState* st = &s->m_State;
  st->pKelvoDrv = new (std::nothrow) quist::CKelvoDrv();
  if (!st->pKelvoDrv) {
    hr = E_FAIL;
    CloseScannerSession(*id, &scratch);
    *err = QERR_INVALID_TOOLKIT;
    return hr;
  }
  // The ability record is requested only if the device opened, because || stops at the first
  // failure.
  if (!st->pKelvoDrv->KD_OpenScanner() || !st->pKelvoDrv->KD_GetScannerAbility(&st->FlatbedCaps)) {
    // The error has to be mapped before the close: the close deletes the driver that holds the
    // status, and the session with it. After it, s and st must not be used.
    hr = HandleVendorToolkitError(*id, err);
    CloseScannerSession(*id, &scratch);
  }
  return hr;
}

// Closes the current session; id serves only the log frame. The engine and the session object are
// destroyed when the count reaches 0, even if the device reports an error on closing.
HRESULT CScanner::CloseScannerSession(DWORD id, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::CloseScannerSession", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  Session* s = Session::Current();
  if (!s) {
    *err = QERR_INVALID_SESSION;
    return hr = E_FAIL;
  }
  int count = 0;
  s->CloseSession(&count);
  // count is what remains after this close. With two opens the first close leaves 1 and returns
  // here, keeping the engine alive for the other user.
  if (count > 0) return hr;
  quist::CKelvoDrv* drv = s->m_State.pKelvoDrv;
  if (drv) {
    const BOOL closed = drv->KD_CloseScanner();
    m_pLog->LogString("Calling Toolkit CloseScanner()");
    if (!closed) {
      // The status is read from drv directly, so the result does not depend on Session::Current()
      // once the session has been closed, and it is read before drv is deleted.
      hr = E_FAIL;
      *err = ToolkitErrorOf(drv);
    }
    delete drv;
    s->m_State.pKelvoDrv = nullptr;
  }
  delete s;
  return hr;
}

HRESULT CScanner::LockScanner(DWORD id, WORD, DWORD, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::LockScanner", id, err, 4);
  if (!err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  return hr;
}

HRESULT CScanner::UnlockScanner(DWORD id, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::UnlockScanner", id, err, 4);
  if (!err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  return hr;
}

HRESULT CScanner::GetLampStatus(DWORD id, BYTE* on, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetLampStatus", id, err, 0);
  if (!on || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  // Starts as 0 because *on is written even when the call fails; the caller then sees "off" unless
  // the engine stored something else.
  INT lit = 0;
  const BOOL ok = st->pKelvoDrv->KD_GetLampStatus(&lit);
  *on = static_cast<BYTE>(lit);
  if (!ok) return hr = HandleVendorToolkitError(id, err);
  m_pLog->LogPrintf("Lamp is %s", *on ? "ON" : "OFF");
  return hr;
}

HRESULT CScanner::LampOn(DWORD id, DWORD* err) {
  return EngineCall("zkvyOSTREL::LampOn", id, err, 0, [](quist::CKelvoDrv& d) { return d.KD_LampOn(); });
}

HRESULT CScanner::LampOff(DWORD id, DWORD* err) {
  return EngineCall("zkvyOSTREL::LampOff", id, err, 0, [](quist::CKelvoDrv& d) { return d.KD_LampOff(); });
}

HRESULT CScanner::InitializeScanner(DWORD id, DWORD* err) {
  return EngineCall("zkvyOSTREL::InitializeScanner", id, err, 0,
                    [](quist::CKelvoDrv& d) { return d.KD_DeviceInit(); });
}

HRESULT CScanner::ResetScanner(DWORD id, DWORD* err) {
  HRESULT hr = EngineCall("zkvyOSTREL::ResetScanner", id, err, 0,
                          [](quist::CKelvoDrv& d) { return d.KD_ResetScanner(nullptr); });
  // Safe to dereference without a check, because EngineCall gives S_OK only after it has found a
  // session.
  if (hr == S_OK) ClearPendingImageSettings(&Session::Current()->m_State);
  return hr;
}

HRESULT CScanner::StopScan(DWORD id, DWORD* err) {
  HRESULT hr = EngineCall("zkvyOSTREL::StopScan", id, err, 0, [](quist::CKelvoDrv& d) { return d.KD_StopScan(); });
  if (hr == S_OK) ClearPendingImageSettings(&Session::Current()->m_State);
  return hr;
}

HRESULT CScanner::GetScannerCapabilities(DWORD id, SCANNER_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetScannerCababilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  // Cleared before the session check, so a caller without a session gets zeros instead of old
  // contents.
  std::memset(caps, 0, sizeof *caps);
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  const quist::HWCAPABILITY& fb = st->FlatbedCaps;
  // Copies one byte less than the field holds; the byte left over is still 0 from the memset and
  // ends the string.
  std::memcpy(caps->szModelNumber, fb.ModelName, sizeof caps->szModelNumber - 1);
  caps->wLampWarmupTime = 0;
  caps->Resolutions = {fb.OpticalResol, fb.OpticalResol, fb.OpticalResol, 100};
  caps->Sizes = {fb.MaxWidth, fb.MinWidth, fb.MaxHeight, fb.MinHeight};
  caps->wPixelOrder = 2;
  caps->wPixelPacking = 1;
  caps->dwScanModes = Q_COLOR | Q_GREYSCALE | Q_BW;
  caps->dwScanOptions = Q_PREVIEW | Q_BW_DITHER;
  caps->wGreyChannels = 0xF;
  caps->wGammaTableSize = 0;
  caps->Depths = {{8, 16, 0}, {8, 16, 0}};
  caps->Gamma = {65536, 65535, 2};
  m_pLog->LogStruct(caps);
  return hr;
}

HRESULT CScanner::GetBufferInfo(DWORD id, const SCANNER_PARAMETERS* params, BUFFER_INFO* info, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetBufferInfo", id, err, 0);
  if (!params || !info || !err) return hr = E_POINTER;
  *err = 0;
  if (!State(err)) return hr = E_FAIL;
  // The result is built in a local, so rejected parameters leave the caller's *info unchanged.
  BUFFER_INFO computed{};
  if (!CalcBufferInfo(params, &computed)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  *info = computed;
  m_pLog->LogStruct(info);
  return hr;
}

HRESULT CScanner::SetScannerParameters(DWORD id, const SCANNER_PARAMETERS* params, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetScannerParameters", id, err, 0);
  if (!params || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  m_pLog->LogStruct(params);
  WindowTerms t{};
  // The whole window is derived into t before the session is touched, so a refused request leaves
  // the previous scan parameters in force.
  if (!DeriveWindow(params, ModelOfState(st), &t)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  quist::SCANPARAM& p = st->ScanParam;
  p.PixelLeft = t.dwLeft;
  p.PixelTop = t.dwTop;
  p.PixelWidth = t.dwWidth;
  p.PixelHeight = t.dwHeight;
  p.BytesPerLine = t.dwBytesPerLine;
  p.ScanMode = t.wScanMode;
  p.ScanResol = t.wScanResol;
  // A zero here, or in byScanMethod below, means the request did not decide the value, and the one
  // already stored is kept.
  if (t.byGrayChnel) p.GrayChnel = t.byGrayChnel;
  if (t.byScanMethod) p.ScanMethod = t.byScanMethod;
  p.RGB_order = 1;
  return hr;
}

HRESULT CScanner::SetGammaTable(DWORD id, DWORD size, const BYTE* r, const BYTE* g, const BYTE* b, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetGammaTable", id, err, 0);
  if (!r || !g || !b || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  if (size != kToneEntries * sizeof(WORD)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  std::memcpy(st->RedTone, r, size);
  std::memcpy(st->GreenTone, g, size);
  std::memcpy(st->BlueTone, b, size);
  st->bToneMapPending = TRUE;
  return hr;
}

// Sends whatever has been stored since the last stop or reset, with the scan parameters last. The
// pending flags are not cleared here, so a second StartScan without a stop sends the same tables
// again.
HRESULT CScanner::StartScan(DWORD id, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::StartScan", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  quist::CKelvoDrv& d = *st->pKelvoDrv;
  bool ok = true;
  // The 16x16 matrix wins: if both are pending, the 8x8 one is not sent.
  if (st->bDither16Pending) {
    ok = d.KD_SetDither16x16Matrix(st->Dither16, 16, 16);
  } else if (st->bDither8Pending) {
    ok = d.KD_SetDither8x8Matrix(st->Dither8, 8, 8);
  }
  // Once a step fails, ok keeps the later ones from running, so the engine's status still
  // describes the step that failed when it is mapped below.
  if (ok && st->bConvolutionPending) {
    ok = d.KD_SetConvolutionMatrices(1, 9, st->Convolution[0], st->ConvolutionDivisor[0], st->Convolution[1],
                                     st->ConvolutionDivisor[1], st->Convolution[2], st->ConvolutionDivisor[2]);
  }
  if (ok && st->bToneMapPending) ok = d.KD_SetScannerTonemap(st->RedTone, st->GreenTone, st->BlueTone, kToneEntries);
  if (ok && st->bADFOptionsPending) ok = d.KD_SetADFOptions(st->dwADFOptions);
  if (ok) ok = d.KD_SetScanParameter(&st->ScanParam);
  if (!ok) return hr = HandleVendorToolkitError(id, err);
  return hr;
}

namespace {

// Whole lines only, and only once parameters are set; answers the count.
bool WholeLines(CLog* log, DWORD bytesPerLine, DWORD length, DWORD* lines) {
  *lines = bytesPerLine ? length / bytesPerLine : 0;
  // With 300 bytes per line, 900 bytes give 3 lines and pass, while 1000 bytes also give 3 lines,
  // but 3 * 300 is 900 and the request is refused. A line size of 0 is refused without dividing.
  if (bytesPerLine == 0 || uint64_t{*lines} * bytesPerLine != length) {
    log->LogPrintf(kErrorLevel, "ERROR: dwScanLines(%d) * bytesperline(%d) != bytesRequested(%d)", int(*lines),
                   int(bytesPerLine), int(length));
    return false;
  }
  return true;
}

}  // namespace

HRESULT CScanner::ReadScan(DWORD id, BYTE* buffer, DWORD length, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::ReadScan", id, err, 0);
  if (!buffer || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  const DWORD bpl = st->ScanParam.BytesPerLine;
  DWORD lines = 0;
  if (!WholeLines(m_pLog, bpl, length, &lines)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  quist::CKelvoDrv& d = *st->pKelvoDrv;
  BOOL ok;
  // The feeder reader is used only for scan method 3, and not on the Vessum model, which takes the
  // plain reader for every method.
  if (st->ScanParam.ScanMethod != 3 || ModelOfState(st) == Model::Vessum) {
    ok = d.KD_ReadScan(buffer, lines);
  } else {
    DWORD got = lines;
    ok = d.KD_ReadADFScan(buffer, &got);
    // got comes back as the lines delivered. A short count is only logged, since this method has
    // no output for it; ReadScanEx reports it to the host.
    if (uint64_t{got} * bpl != length) {
      m_pLog->LogPrintf(kErrorLevel, "ERROR: Requested %d bytes, received only %d bytes", int(length),
                        int(got * bpl));
    }
  }
  if (!ok) return hr = HandleVendorToolkitError(id, err);
  m_pLog->LogPrintf("Read %d bytes", int(length));
  return hr;
}

HRESULT CScanner::ReadScanEx(DWORD id, BYTE* buffer, DWORD length, DWORD* read, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::ReadScanEx", id, err, 0);
  if (!buffer || !read || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  const DWORD bpl = st->ScanParam.BytesPerLine;
  DWORD lines = 0;
  if (!WholeLines(m_pLog, bpl, length, &lines)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  *read = 0;
  quist::CKelvoDrv& d = *st->pKelvoDrv;
  if (st->ScanParam.ScanMethod != 3 || ModelOfState(st) == Model::Vessum) {
    if (!d.KD_ReadScan(buffer, lines)) {
      *read = 0;
      return hr = HandleVendorToolkitError(id, err);
    }
    *read = length;
    m_pLog->LogPrintf("Read %d bytes", int(length));
    return hr;
  }
  // In and out: the lines wanted go in, the lines delivered come back.
  DWORD got = lines;
  INT pageEnd = 0;
  const BOOL ok = d.KD_ReadADFScanEx(buffer, &got, &pageEnd);
  // The engine never delivers more than asked; a count beyond it is not trusted.
  if (got > lines) got = lines;
  *read = got * bpl;
  // With 100 bytes per line and 1000 requested, 7 delivered lines give *read = 700 and the
  // end-of-page code, while hr is left as it is.
  if (*read != length) *err = QERR_ADF_END_OF_PAGE;
  // Tested before ok, so a page end is reported as such whatever the engine returned. It also
  // covers a page that ends exactly with the last requested line, where the byte count alone shows
  // nothing.
  if (pageEnd == 1) {
    m_pLog->LogPrintf("Partial scan, end of media reached.  %d bytes of requesed %d returned", int(*read),
                      int(length));
    *err = QERR_ADF_END_OF_PAGE;
    return hr;
  }
  // A failure without a page end replaces any end-of-page code set above with the device error;
  // *read keeps the bytes that did arrive.
  if (!ok) return hr = HandleVendorToolkitError(id, err);
  m_pLog->LogPrintf("Read %d bytes", int(length));
  return hr;
}

}  // namespace quistmodule

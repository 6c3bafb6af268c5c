// Buttons, feeder, feeder diagnostics, adapter, lamp timer and instant
// warm-up, calibration, hardware properties, image settings and the log.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "CScanner.h"

namespace quistmodule {

namespace {

using quist::CKelvoDrv;

// Used for both feeder records and the adapter record, so they report the same values. The depths
// 8 and 16 are the ones CalcBufferInfo accepts for colour and grey.
void FillDepthsAndGamma(QUILLON_DEPTHS& d, QUILLON_GAMMA_SHAPE& g) {
  d = {{8, 16, 0}, {8, 16, 0}};
  g = {65536, 65535, 2};
}

void CopyModel(QUILLON_MODEL& m, const char* name) {
  // The last byte is not written, so the name is terminated only because callers zero the whole
  // record first. Keep that memset ahead of this call.
  std::strncpy(m.szModelNumber, name, sizeof m.szModelNumber - 1);
}

}  // namespace

// --- IButton -----------------------------------------------------------

HRESULT CScanner::GetButtonCount(DWORD id, WORD* count, DWORD* err) {
  // Results are returned by assigning to hr, so the object that holds the method name and err sees
  // the outcome. Keep the "return hr = ..." form on failure paths.
  CHRESULT hr("zkvyOSTREL::GetButtonCount", id, err, 1);
  if (!count || !err) return hr = E_POINTER;
  *err = 0;
  // A null session ends the call. State was handed err, so no error code is set here.
  if (!State(err)) return hr = E_FAIL;
  *count = quist::kButtonCount;
  m_pLog->LogPrintf(1, "Button count is %d", int(*count));
  return hr;
}

HRESULT CScanner::GetButtonState(DWORD id, BYTE button, BYTE* pressed, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetButtonState", id, err, 1);
  if (!pressed || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  // The number indexes the local array below, so it must be checked first.
  if (button >= quist::kButtonCount) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // The engine reports all buttons at once, so they are read into a local array and one entry is
  // picked out. Only a state of exactly 1 counts as pressed.
  BYTE states[quist::kButtonCount] = {};
  if (!st->pKelvoDrv->KD_GetButtonState(quist::kButtonCount, states)) return hr = HandleVendorToolkitError(id, err);
  *pressed = states[button] == 1 ? 1 : 0;
  if (*pressed) m_pLog->LogPrintf(1, "Button %d has been pressed", int(button));
  return hr;
}

HRESULT CScanner::GetButtonStateEx(DWORD id, BYTE count, BYTE* states, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetButtonStateEx", id, err, 1);
  if (!states || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  // The engine writes kButtonCount bytes straight into the host's buffer, so a count that differs
  // is refused before the call.
  if (count != quist::kButtonCount) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  if (!st->pKelvoDrv->KD_GetButtonState(quist::kButtonCount, states)) return hr = HandleVendorToolkitError(id, err);
  for (DWORD i = 0; i < quist::kButtonCount; ++i) {
    // The host receives the engine's bytes unchanged, and any nonzero one is logged as pressed,
    // whereas GetButtonState accepts only 1.
    if (states[i]) m_pLog->LogPrintf(1, "Button %d has been pressed", int(i));
  }
  return hr;
}

// The engine's answers to a reset are not the host's: both succeed whenever
// the session is there.
HRESULT CScanner::ResetButton(DWORD id, BYTE, DWORD* err) {
  // The button number is ignored: the states of all buttons are read and thrown away. EngineCall
  // takes the lambda's return value as the engine's answer, so TRUE hides a failed read.
  return EngineCall("zkvyOSTREL::ResetButton", id, err, 1, [](CKelvoDrv& d) {
    BYTE scratch[quist::kButtonCount];
    d.KD_GetButtonState(quist::kButtonCount, scratch);
    return TRUE;
  });
}

HRESULT CScanner::ResetButtonsEx(DWORD id, DWORD* err) {
  return EngineCall("zkvyOSTREL::ResetButtonsEx", id, err, 1, [](CKelvoDrv& d) {
    // Unlike ResetButton, this sends an explicit reset before the discarded read.
    d.KD_ResetButton(0);
    BYTE scratch[quist::kButtonCount];
    d.KD_GetButtonState(quist::kButtonCount, scratch);
    return TRUE;
  });
}

// --- IADF, IADF2 -------------------------------------------------------

namespace {

// The feeder fields both records share, by model.
struct FeederFields {
  const char* model;
  WORD type;
  WORD resolution;
  DWORD maxWidth, minWidth, maxHeight, minHeight;
};

FeederFields FeederFieldsOf(Model model, const quist::HWCAPABILITY& cap) {
  // Vessum gets fixed figures and ignores the engine's record. Its 1344 by 1950 maximum repeats
  // the one DeriveWindow enforces through MaximaOf, so change both together.
  if (model == Model::Vessum) return {"Vessum", 0, 2400, 1344, 30, 1950, 30};
  // An unknown model is reported under the name Quist, with the engine's own limits.
  return {model == Model::Ulbrin ? "Ulbrin" : "Quist", 1, cap.OpticalResol, cap.MaxWidth, cap.MinWidth,
          cap.MaxHeight, cap.MinHeight};
}

}  // namespace

HRESULT CScanner::GetADFCapabilities(DWORD id, ADF_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetADFCapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  // Zeroing comes before the engine call, so a failure hands back an empty record, and CopyModel
  // relies on it for its terminator.
  std::memset(caps, 0, sizeof *caps);
  quist::HWCAPABILITY cap{};
  // The lambda fills the local record through its reference capture. A null state means that
  // record must not be used.
  KelvoSessionState* st = StateAfterCall(id, err, [&cap](CKelvoDrv& d) { return d.KD_GetADFAbility(&cap); });
  if (!st) return hr = E_FAIL;
  // Bit 0x2 marks an attached feeder. The remaining fields are filled in either way, so a host has
  // to look at bHas to learn whether a feeder is present.
  caps->Model.bHas = (cap.ScannerType & 0x2) ? 1 : 0;
  m_pLog->LogString(caps->Model.bHas ? "ADF is attached." : "ADF is NOT attached.");
  const FeederFields f = FeederFieldsOf(ModelOfState(st), cap);
  CopyModel(caps->Model, f.model);
  caps->wADFType = f.type;
  caps->Resolutions = {f.resolution, f.resolution, f.resolution, 100};
  caps->Sizes = {f.maxWidth, f.minWidth, f.maxHeight, f.minHeight};
  caps->dwScanModes = Q_COLOR | Q_GREYSCALE | Q_BW;
  caps->dwScanOptions = Q_BW_DITHER;
  caps->wGreyChannels = 0xF;
  caps->wGammaTableSize = 0;
  FillDepthsAndGamma(caps->Depths, caps->Gamma);
  return hr;
}

HRESULT CScanner::GetADF2Capabilities(DWORD id, ADF2_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetADF2Capabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  std::memset(caps, 0, sizeof *caps);
  quist::HWCAPABILITY cap{};
  // The same engine query as in GetADFCapabilities; this record adds duplex sizes, feeder options
  // and page detection.
  KelvoSessionState* st = StateAfterCall(id, err, [&cap](CKelvoDrv& d) { return d.KD_GetADFAbility(&cap); });
  if (!st) return hr = E_FAIL;
  caps->Model.bHas = (cap.ScannerType & 0x2) ? 1 : 0;
  m_pLog->LogString(caps->Model.bHas ? "ADF is attached." : "ADF is NOT attached.");
  const Model model = ModelOfState(st);
  const FeederFields f = FeederFieldsOf(model, cap);
  CopyModel(caps->Model, f.model);
  caps->wADFType = f.type;
  // These two flags are opposites by model. The second agrees with ADF2PaperFeed, which feeds and
  // measures a page only on Vessum.
  caps->bCanDetectEndOfPage = model == Model::Vessum ? 0 : 1;
  caps->bCanFeedAndDetectPageLength = model == Model::Vessum ? 1 : 0;
  caps->dwADFOptions = model == Model::Vessum
                           ? Q_ADF_SINGLEPAGE_FLOW
                           : (Q_ADF_DUPLEX | Q_ADF_SINGLEPAGE_FLOW | Q_ADF_MULTIPAGE_FLOW | Q_ADF_FLIP_DUPLEX_PAGE_DATA);
  caps->Resolutions = {f.resolution, f.resolution, f.resolution, 100};
  caps->Sizes = {f.maxWidth, f.minWidth, f.maxHeight, f.minHeight};
  // The widths come from the engine for every model, Vessum included, while the heights are fixed.
  // In 1/300 inch, 3750 and 3000 are 12.5 and 10 inches.
  caps->DuplexSizes = {cap.MaxWidth, cap.MinWidth, 3750, 3000};
  caps->dwScanModes = Q_COLOR | Q_GREYSCALE | Q_BW;
  caps->dwScanOptions = Q_BW_DITHER;
  caps->wGreyChannels = 0xF;
  FillDepthsAndGamma(caps->Depths, caps->Gamma);
  m_pLog->LogStruct(caps);
  return hr;
}

HRESULT CScanner::ADFPaperFeed(DWORD id, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::ADFPaperFeed", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  // On other models this succeeds without moving anything.
  if (ModelOfState(st) != Model::Vessum) return hr;
  // The engine call needs somewhere to put the length, but this interface has no way to return it;
  // ADF2PaperFeed does.
  DWORD length = 0;
  if (!st->pKelvoDrv->KD_PaperFeed(&length)) return hr = HandleVendorToolkitError(id, err);
  return hr;
}

HRESULT CScanner::ADF2PaperFeed(DWORD id, DWORD* length, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::ADF2PaperFeed", id, err, 0);
  if (!length || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  // On other models the call succeeds and *length keeps what the caller put there, so success
  // alone does not mean a length was measured.
  if (ModelOfState(st) != Model::Vessum) return hr;
  if (!st->pKelvoDrv->KD_PaperFeed(length)) return hr = HandleVendorToolkitError(id, err);
  m_pLog->LogPrintf("ADF2PaperFeed: Length set to %d", int(*length));
  return hr;
}

HRESULT CScanner::ADFIsReady(DWORD id, BYTE* ready, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::ADFIsReady", id, err, 1);
  if (!ready || !err) return hr = E_POINTER;
  *err = 0;
  *ready = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  *ready = static_cast<BYTE>(st->pKelvoDrv->KD_ADFIsReady());
  m_pLog->LogPrintf("%s", *ready ? "ADF is Ready." : "ADF is NOT Ready.");
  // Being not ready is not a failed call. The reason goes into *err while the result stays a
  // success: status 14 gives QERR_ADF_EMPTY, for example.
  if (*ready) return hr;
  DWORD status = 0;
  // The call fails only when the status cannot be read or has no specific device error.
  if (!st->pKelvoDrv->KD_GetScannerStatus(&status) || MapError(status) == QERR_UNKNOWN) {
    *err = QERR_UNKNOWN;
    return hr = E_FAIL;
  }
  *err = MapError(status);
  return hr;
}

// Nothing goes to the engine here. The set is stored and marked pending for StartScan, and a later
// valid call replaces it. Options of 0 store multi-page flow.
HRESULT CScanner::SetADFOptions(DWORD id, DWORD options, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetADFOptions", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  m_pLog->LogString("Default to Q_ADF_MULTIPAGE_FLOW.");
  // These lines are logged before validation, so a refused combination still shows up in the log.
  if (options & Q_ADF_DUPLEX) m_pLog->LogString("Q_ADF_DUPLEX mode selected.");
  if (options & Q_ADF_SINGLEPAGE_FLOW) m_pLog->LogString("Q_ADF_SINGLEPAGE_FLOW mode selected.");
  // A refused combination leaves the stored set as it was: an earlier
  // pending set must not go out with this call's value.
  if (!ADFOptionsValid(options)) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  st->dwADFOptions = StoredADFOptions(options);
  st->bADFOptionsPending = TRUE;
  return hr;
}

HRESULT CScanner::ADFEjectMedia(DWORD id, DWORD* err) {
  return EngineCall("zkvyOSTREL::ADFEjectMedia", id, err, 0, [](CKelvoDrv& d) { return d.KD_ADFEjectMedia(); });
}

// --- IADFDiagnostic ------------------------------------------------------

HRESULT CScanner::DiagnosticCommand(DWORD id, DWORD test, DWORD first, DWORD second, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::DiagnosticCommand", id, err, 0);
  if (!err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  // Vessum is turned away before the engine is asked, with the same error the engine's own
  // no-feeder answer keeps below.
  if (ModelOfState(st) == Model::Vessum) {
    *err = QERR_DIAG_NO_ADF;
    return hr = E_FAIL;
  }
  WORD value = 0;
  // The engine takes 16-bit arguments, so only the low halves of the host's values are passed on.
  // The returned value is dropped; DiagnosticStatus is the method that reports one.
  if (!st->pKelvoDrv->KD_DiagnosticTest(WORD(test), WORD(first), WORD(second), &value)) {
    hr = HandleVendorToolkitError(id, err);
    // This must follow HandleVendorToolkitError, whose code it narrows: a missing feeder stays as
    // it is, and anything else, such as QERR_ADF_JAMMED, becomes QERR_DIAG_MOVE_FAILED. The
    // failure result in hr is kept.
    if (*err != QERR_DIAG_NO_ADF) *err = QERR_DIAG_MOVE_FAILED;
  }
  return hr;
}

HRESULT CScanner::DiagnosticStatus(DWORD id, DWORD test, DWORD* result, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::DiagnosticStatus", id, err, 0);
  if (!result || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  if (ModelOfState(st) == Model::Vessum) {
    *err = QERR_DIAG_NO_ADF;
    return hr = E_FAIL;
  }
  WORD value = 0;
  // The same engine call as DiagnosticCommand, with both parameters 0 and the answer read back.
  // Only an answer of 1 is reported as 1.
  if (!st->pKelvoDrv->KD_DiagnosticTest(WORD(test), 0, 0, &value)) {
    *result = 0;
    // The engine's error is passed on as it stands, without the narrowing done in
    // DiagnosticCommand.
    return hr = HandleVendorToolkitError(id, err);
  }
  *result = value == 1 ? 1 : 0;
  return hr;
}

// --- IXPA, IXPA2 -------------------------------------------------------

HRESULT CScanner::GetXPACapabilities(DWORD id, XPA_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetXPACapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  std::memset(caps, 0, sizeof *caps);
  quist::HWCAPABILITY cap{};
  if (!StateAfterCall(id, err, [&cap](CKelvoDrv& d) { return d.KD_GetXPAAbility(&cap); })) return hr = E_FAIL;
  // The adapter has its own bit, 0x4, next to the feeder's 0x2. As with the feeder, the other
  // fields are filled even when it is clear.
  caps->Model.bHas = (cap.ScannerType & 0x4) ? 1 : 0;
  // The name is fixed and does not depend on the model of the session.
  CopyModel(caps->Model, "Quist");
  caps->Resolutions = {cap.OpticalResol, cap.OpticalResol, cap.OpticalResol, 100};
  // These limits come straight from the engine, which is also the one to enforce them:
  // DeriveWindow has no maxima for the adapter.
  caps->Sizes = {cap.MaxWidth, cap.MinWidth, cap.MaxHeight, cap.MinHeight};
  caps->dwScanModes = Q_COLOR | Q_GREYSCALE | Q_BW;
  caps->dwScanOptions = Q_BW_DITHER;
  caps->wGreyChannels = 0xF;
  caps->wGammaTableSize = 0;
  FillDepthsAndGamma(caps->Depths, caps->Gamma);
  caps->wRotation = 270;
  m_pLog->LogStruct(caps);
  return hr;
}

HRESULT CScanner::XPAIsReady(DWORD id, BYTE* ready, DWORD* err) {
  CHRESULT hr("zkWistra::XPAIsReady", id, err, 0);
  if (!ready || !err) return hr = E_POINTER;
  *err = 0;
  // Readiness means only that a session exists; neither the adapter nor its lamp is queried.
  if (!State(err)) return hr = E_FAIL;
  *ready = 1;
  return hr;
}

HRESULT CScanner::XPALampOn(DWORD id, DWORD* err) {
  return EngineCall("zkvyOSTREL::XPALampOn", id, err, 0, [](CKelvoDrv& d) { return d.KD_XPALampOn(); });
}

HRESULT CScanner::XPALampOff(DWORD id, DWORD* err) {
  return EngineCall("zkvyOSTREL::XPALampOff", id, err, 0, [](CKelvoDrv& d) { return d.KD_XPALampOff(); });
}

HRESULT CScanner::GetXPALampStatus(DWORD id, BYTE* on, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetXPALampStatus", id, err, 0);
  if (!on || !err) return hr = E_POINTER;
  *err = 0;
  INT lit = 0;
  // The status goes into a local first, so a failed call leaves *on untouched. Any nonzero answer
  // is turned into 1.
  if (!StateAfterCall(id, err, [&lit](CKelvoDrv& d) { return d.KD_GetXPALampStatus(&lit); })) return hr = E_FAIL;
  *on = lit ? 1 : 0;
  m_pLog->LogPrintf("XPA Lamp is %s", *on ? "ON" : "OFF");
  return hr;
}

// --- ILampTimer, ILampInstantWarmup --------------------------------------

HRESULT CScanner::SetLampTimer(DWORD id, WORD value, DWORD* err) {
  // The conversion is done before the engine call, and the lambda holds the finished byte by
  // value.
  const BYTE sent = LampTimerByte(value);
  return EngineCall("zkvyOSTREL::SetLampTimer", id, err, 0, [sent](CKelvoDrv& d) { return d.KD_SetLampTimeOut(sent); });
}

HRESULT CScanner::GetLampInstantWarmupState(DWORD id, BYTE* state, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetLampInstantWarmupState", id, err, 0);
  if (!state || !err) return hr = E_POINTER;
  *err = 0;
  // The local keeps a failed call from changing the host's byte. On success the engine's value is
  // passed on as it is, not reduced to 0 or 1.
  BYTE value = 0;
  if (!StateAfterCall(id, err, [&value](CKelvoDrv& d) { return d.KD_GetLampInstantWarmupState(&value); })) {
    return hr = E_FAIL;
  }
  *state = value;
  m_pLog->LogPrintf("LampInstantWarmupState is %d", int(value));
  return hr;
}

HRESULT CScanner::SetLampInstantWarmupState(DWORD id, BYTE state, DWORD* err) {
  return EngineCall("zkvyOSTREL::SetLampInstantWarmupState", id, err, 0,
                    [state](CKelvoDrv& d) { return d.KD_SetLampInstantWarmupState(state); });
}

// --- ICalibrationSettings (the device error is left as passed) -------------

HRESULT CScanner::SetCalibrationType(DWORD id, DWORD type, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetCalibrationType", id, err, 0);
  if (!err) return hr = E_POINTER;
  // *err is not cleared first, so an older code may still be there after a success. Callers must
  // go by the returned result.
  if (!StateAfterCall(id, err, [type](CKelvoDrv& d) { return d.KD_SetCalibrationType(type); })) return hr = E_FAIL;
  return hr;
}

HRESULT CScanner::SetCalibrationArea(DWORD id, const CALIBRATION_AREA* area, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetCalibrationArea", id, err, 0);
  if (!area || !err) return hr = E_POINTER;
  // The host names one value; the other three stay 0.
  quist::KD_CALIBRATION_AREA engineArea{};
  engineArea.a = area->dwArea;
  // The engine gets a pointer to a local, which lives until this call returns.
  if (!StateAfterCall(id, err, [&engineArea](CKelvoDrv& d) { return d.KD_SetCalibrationArea(&engineArea); })) {
    return hr = E_FAIL;
  }
  return hr;
}

HRESULT CScanner::GetCurrentCalibrationGain(DWORD id, DWORD* g1, DWORD* g2, DWORD* g3, DWORD* g4, DWORD* g5,
                                            DWORD* g6, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetCurrentCalibrationGain", id, err, 0);
  if (!g1 || !g2 || !g3 || !g4 || !g5 || !g6 || !err) return hr = E_POINTER;
  // All six gains are collected here and copied out only after the engine call succeeds, so the
  // host sees a full set or no change.
  DWORD v[6] = {};
  if (!StateAfterCall(id, err, [&v](CKelvoDrv& d) {
        return d.KD_GetCurrentCalibrationGain(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
      })) {
    return hr = E_FAIL;
  }
  *g1 = v[0];
  *g2 = v[1];
  *g3 = v[2];
  *g4 = v[3];
  *g5 = v[4];
  *g6 = v[5];
  // Gains are in 1/256 steps, so 384 is logged as 1.5. The host receives the raw integers: the
  // first three belong to 600 dpi, the last three to 1200.
  m_pLog->LogPrintf("600dpi Gain is:\nRed:%f\nGreen:%f\nBlue:%f\n", v[0] / 256.0, v[1] / 256.0, v[2] / 256.0);
  m_pLog->LogPrintf("1200dpi Gain is:\nRed:%f\nGreen:%f\nBlue:%f\n", v[3] / 256.0, v[4] / 256.0, v[5] / 256.0);
  return hr;
}

// --- IHWProperty ---------------------------------------------------------

HRESULT CScanner::GetHWPropString(DWORD id, const wchar_t* name, wchar_t** value, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetHWPropString", id, err, 0);
  if (!name || !value || !err) return hr = E_POINTER;
  *err = 0;
  *value = nullptr;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  // The answers come from the record saved at the first open, so no engine call is made here.
  const quist::HWCAPABILITY& fb = st->FlatbedCaps;
  // The engine's texts are fixed-size fields: copy them bounded.
  char text[sizeof fb.VersionName + 1] = {};
  // Property names must match exactly, including case and the space.
  if (std::wcscmp(name, L"CCD Type") == 0) {
    std::strcpy(text, fb.CCDMaker ? "Toshiba" : "Sony");
  } else if (std::wcscmp(name, L"Firmware Version") == 0) {
    // The whole field is copied, and the extra zeroed byte in the buffer ends the text even when
    // the field is full.
    std::memcpy(text, fb.VersionName, sizeof fb.VersionName);
  } else if (std::wcscmp(name, L"Driver Version") == 0) {
    // The buffer takes its size from VersionName, so DrvSourceName has to fit within that field's
    // length.
    std::memcpy(text, fb.DrvSourceName, sizeof fb.DrvSourceName);
  } else {
    *err = QERR_INVALID_PROPERTY;
    return hr = E_FAIL;
  }
  *value = WideCopy(text, sizeof text);
  // On success the host owns the string and frees it. When memory runs out *value is still null,
  // as on the other failure paths after it was cleared.
  if (!*value) {
    *err = QERR_OUT_OF_MEMORY;
    return hr = E_FAIL;
  }
  return hr;
}

HRESULT CScanner::GetHWPropValue(DWORD id, const wchar_t* name, DWORD* value, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetHWPropValue", id, err, 0);
  if (!name || !value || !err) return hr = E_POINTER;
  *err = 0;
  *value = 0;
  if (!State(err)) return hr = E_FAIL;
  // One name is known, and its value is the 0 already stored above; other names are refused.
  if (std::wcscmp(name, L"HardwareProperty") != 0) {
    *err = QERR_INVALID_PROPERTY;
    return hr = E_FAIL;
  }
  return hr;
}

// --- IConvolution, IDither, ICompression -----------------------------------

HRESULT CScanner::GetConvolutionCapabilities(DWORD id, CONVOLUTION_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetConvolutionCapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  std::memset(caps, 0, sizeof *caps);
  if (!State(err)) return hr = E_FAIL;
  // The count of 1 and size of 9 are exactly what SetConvolutionMatrices insists on, so the two
  // must change together.
  caps->wMatrixCount = 1;
  caps->wMatrixSize = 9;
  caps->byValue1 = 1;
  caps->byValue2 = 0;
  caps->byValue3 = 1;
  return hr;
}

HRESULT CScanner::SetConvolutionMatrices(DWORD id, WORD count, WORD size, const BYTE* m1, BYTE d1, const BYTE* m2,
                                         BYTE d2, const BYTE* m3, BYTE d3, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetConvolutionMatrices", id, err, 0);
  if (!m1 || !m2 || !m3 || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  // The three matrices must be identical, and so must their divisors. The size test comes first
  // because the comparisons read 9 bytes from each pointer, and || stops before them when the size
  // is wrong.
  if (count != 1 || size != 9 || std::memcmp(m1, m2, 9) != 0 || std::memcmp(m1, m3, 9) != 0 || d1 != d2 ||
      d1 != d3) {
    *err = QERR_INVALID_PARAMETER;
    return hr = E_FAIL;
  }
  // Copying starts only after every check has passed, so a refused call leaves an earlier matrix
  // and its pending flag in place.
  std::memcpy(st->Convolution[0], m1, 9);
  std::memcpy(st->Convolution[1], m2, 9);
  std::memcpy(st->Convolution[2], m3, 9);
  st->ConvolutionDivisor[0] = d1;
  st->ConvolutionDivisor[1] = d2;
  st->ConvolutionDivisor[2] = d3;
  st->bConvolutionPending = TRUE;
  return hr;
}

HRESULT CScanner::GetDitherCapabilities(DWORD id, DITHER_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetDitherCapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  std::memset(caps, 0, sizeof *caps);
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  caps->dwValue1 = 2;
  // This is the one value that depends on the model, which is why the session is kept here and not
  // merely tested.
  caps->dwValue2 = ModelOfState(st) == Model::Vessum ? 3 : 1;
  caps->dwValue3 = 255;
  return hr;
}

HRESULT CScanner::SetDither8x8Matrix(DWORD id, const DITHER8x8_MATRIX* matrix, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetDither8x8Matrix", id, err, 0);
  if (!matrix || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  // The size is that of the session's array, 64 entries or 256 bytes, so the host's matrix must
  // hold at least that much.
  std::memcpy(st->Dither8, matrix->dwMatrix, sizeof st->Dither8);
  st->bDither8Pending = TRUE;
  return hr;
}

HRESULT CScanner::SetDither16x16Matrix(DWORD id, const DITHER16x16_MATRIX* matrix, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::SetDither16x16Matrix", id, err, 0);
  if (!matrix || !err) return hr = E_POINTER;
  *err = 0;
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  std::memcpy(st->Dither16, matrix->dwMatrix, sizeof st->Dither16);
  // This flag is separate from the 8x8 one. Setting one matrix does not withdraw the other, so
  // both can be pending for the same scan.
  st->bDither16Pending = TRUE;
  return hr;
}

HRESULT CScanner::GetCompressionCapabilities(DWORD id, COMPRESSION_CAPABILITIES* caps, DWORD* err) {
  CHRESULT hr("zkvyOSTREL::GetCompressionCapabilities", id, err, 0);
  if (!caps || !err) return hr = E_POINTER;
  *err = 0;
  std::memset(caps, 0, sizeof *caps);
  KelvoSessionState* st = State(err);
  if (!st) return hr = E_FAIL;
  // YCC is offered on Vessum only; the default is no compression for every model.
  caps->dwCompressionTypes = ModelOfState(st) == Model::Vessum ? (Q_COMPRESS_NONE | Q_COMPRESS_YCC) : Q_COMPRESS_NONE;
  caps->dwDefaultCompressionType = Q_COMPRESS_NONE;
  caps->dwCompressionLongevity = Q_COMPRESS_WIRE_ONLY;
  // The session keeps its copy only after the record is complete, and a later query overwrites it.
  st->CompressionCaps = *caps;
  return hr;
}

HRESULT CScanner::SetCompressionType(DWORD id, DWORD type, DWORD* err) {
  // The type goes to the engine at once, unlike the dither and convolution settings, which wait
  // for StartScan.
  return EngineCall("zkvyOSTREL::SetCompressionType", id, err, 0,
                    [type](CKelvoDrv& d) { return d.KD_SetCompressionType(type); });
}

// The value is accepted and ignored: the lambda makes no engine call and just reports success,
// leaving EngineCall to do its usual work around it.
HRESULT CScanner::SetCompressionLongevity(DWORD id, DWORD, DWORD* err) {
  return EngineCall("zkvyOSTREL::SetCompressionLongevity", id, err, 0, [](CKelvoDrv&) { return TRUE; });
}

// As with the longevity, both arguments are dropped and nothing is sent to the engine.
HRESULT CScanner::SetCompressionOption(DWORD id, DWORD, DWORD, DWORD* err) {
  return EngineCall("zkvyOSTREL::SetCompressionOption", id, err, 0, [](CKelvoDrv&) { return TRUE; });
}

// --- ILog ----------------------------------------------------------------

HRESULT CScanner::LogString(DWORD, const wchar_t* text) {
  if (!text) return 0;
  // The length is passed on as a WORD below, so the text is cut at 65534 characters; a longer
  // count could lose its high bits in that cast.
  const size_t n = wcsnlen(text, 65534);
  // The nothrow form turns a failed allocation into the null tested below instead of an exception
  // leaving an interface method. The extra byte leaves room for a terminator.
  std::unique_ptr<char[]> narrow(new (std::nothrow) char[n + 1]);
  if (!narrow) return 0;
  OLE2Acpy(reinterpret_cast<BYTE*>(narrow.get()), text, WORD(n));
  m_pLog->LogString(narrow.get());
  return 0;
}

HRESULT CScanner::IsEnabled(DWORD mask, BYTE* on) {
  // Absent log settings count as disabled, and a null pointer is simply skipped.
  if (on) *on = m_pLogSettings && m_pLogSettings->IsEnabled(mask) ? 1 : 0;
  return 0;
}

}  // namespace quistmodule

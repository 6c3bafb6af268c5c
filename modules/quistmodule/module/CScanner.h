// quistmodule's interface object: the one object behind every interface
// pointer the module hands to the scanning host. It drives the Kelvo engine
// (CKelvoDrv), which lives in the session from the first OpenScannerSession
// to the last close. Every method runs on the host's thread; nothing here
// locks. IADFDiagnostic is implemented but published in no slot.
#pragma once

#include "HResult.h"
#include "KelvoLogic.h"
#include "KelvoSessionState.h"
#include "Log.h"
#include "LogSettings.h"

namespace quistmodule {

// Joins the host's interfaces to one engine through the current session. The IScanner methods work
// on Session::Current() and do not look a session up by dwSessionID. SetScannerParameters and
// SetGammaTable only store values in the session state, and StartScan passes them to the engine,
// so the working order is open, set, start, read, stop, close. The object itself keeps nothing but
// its logging and the default device name; scan settings and engine belong to the session and go
// with it.
class CScanner : public IScanner,
                 public IButton,
                 public IADF2,
                 public IADFDiagnostic,
                 public IXPA2,
                 public INVRAM,
                 public INVRAMWrapper,
                 public IControlPanel2,
                 public IStringTable,
                 public ILampTimer,
                 public ICalibrationSettings,
                 public IHWProperty,
                 public IConvolution,
                 public IDither,
                 public ILog,
                 public ICompression,
                 public ILampInstantWarmup {
 public:
  // Creates no session and no engine; both wait for OpenScannerSession.
  CScanner();
  // Releases the logging objects only. An open session is not closed here, so the host's closes
  // have to come first.
  virtual ~CScanner();
  // A copy would share m_pLog, and both destructors would delete it and call CLogSettings::Term().
  CScanner(const CScanner&) = delete;
  CScanner& operator=(const CScanner&) = delete;

  // Publishes the sixteen interfaces in their slots; every other slot null.
  int GetInterfaces(InterfaceTable& table, WORD productId);

  // IScanner
  HRESULT OpenScannerSession(const wchar_t* pwszDeviceName, DWORD dwDeviceIOType, DWORD* pdwSessionID,
                             DWORD* pdwError) override;
  // Needed once for each open that succeeded; an open that fails on the engine or device has
  // already closed its own session. E_FAIL with a device error on the last close still means that
  // engine and session are gone, so the call must not be repeated.
  HRESULT CloseScannerSession(DWORD dwSessionID, DWORD* pdwError) override;
  // Locking and unlocking only confirm that a session is open. The lock parameters are ignored and
  // nothing is reserved, so a successful LockScanner keeps no other caller out.
  HRESULT LockScanner(DWORD dwSessionID, WORD wLockParam, DWORD dwLockParam, DWORD* pdwError) override;
  HRESULT UnlockScanner(DWORD dwSessionID, DWORD* pdwError) override;
  // *pbLampOn is 0 for off and non-zero for on. Either pointer being null gives E_POINTER before
  // the engine is asked.
  HRESULT GetLampStatus(DWORD dwSessionID, BYTE* pbLampOn, DWORD* pdwError) override;
  HRESULT LampOn(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT LampOff(DWORD dwSessionID, DWORD* pdwError) override;
  // Answers from the ability record stored by the open, together with fixed values, without
  // calling the engine.
  HRESULT GetScannerCapabilities(DWORD dwSessionID, SCANNER_CAPABILITIES* pCapabilities, DWORD* pdwError) override;
  // Works from the parameters passed in, not from those stored in the session, so a host can size
  // its buffer before calling SetScannerParameters. An open session is still required.
  HRESULT GetBufferInfo(DWORD dwSessionID, const SCANNER_PARAMETERS* pParameters, BUFFER_INFO* pBufferInfo,
                        DWORD* pdwError) override;
  HRESULT InitializeScanner(DWORD dwSessionID, DWORD* pdwError) override;
  // Success also drops the pending dither, convolution and tone settings, as StopScan does; a
  // failed reset keeps them.
  HRESULT ResetScanner(DWORD dwSessionID, DWORD* pdwError) override;
  // Nothing reaches the device here: the derived window waits in the session for StartScan. Its
  // bytes per line also become the unit in which both read methods measure their buffers, so
  // changing parameters between start and read changes which lengths are accepted.
  HRESULT SetScannerParameters(DWORD dwSessionID, const SCANNER_PARAMETERS* pParameters, DWORD* pdwError) override;
  // dwTableSize is the size in bytes of one channel's table, not of the three together, and must
  // be exactly kToneEntries WORDs. The tables are copied, so the host may release its buffers on
  // return.
  HRESULT SetGammaTable(DWORD dwSessionID, DWORD dwTableSize, const BYTE* pRed, const BYTE* pGreen, const BYTE* pBlue,
                        DWORD* pdwError) override;
  // Expects SetScannerParameters to have been called, since it sends the stored parameters as they
  // are.
  HRESULT StartScan(DWORD dwSessionID, DWORD* pdwError) override;
  // After a successful stop the host has to set dither, convolution and gamma again if the next
  // scan needs them. The window from SetScannerParameters stays, so an identical scan can start
  // without setting it again.
  HRESULT StopScan(DWORD dwSessionID, DWORD* pdwError) override;
  // dwBufferLength must be a whole number of lines, otherwise the call fails with
  // QERR_INVALID_PARAMETER and reads nothing. A feeder page that ends early is not reported
  // through the arguments; use ReadScanEx where that matters.
  HRESULT ReadScan(DWORD dwSessionID, BYTE* pBuffer, DWORD dwBufferLength, DWORD* pdwError) override;
  // A page end is not a failure: the method returns its normal result with QERR_ADF_END_OF_PAGE in
  // *pdwError. A caller has to check both, and take the amount of valid data from *pdwBytesRead.
  HRESULT ReadScanEx(DWORD dwSessionID, BYTE* pBuffer, DWORD dwBufferLength, DWORD* pdwBytesRead,
                     DWORD* pdwError) override;

  // IButton
  HRESULT GetButtonCount(DWORD dwSessionID, WORD* pwCount, DWORD* pdwError) override;
  HRESULT GetButtonState(DWORD dwSessionID, BYTE byButton, BYTE* pbPressed, DWORD* pdwError) override;
  HRESULT GetButtonStateEx(DWORD dwSessionID, BYTE byCount, BYTE* pbPressed, DWORD* pdwError) override;
  HRESULT ResetButton(DWORD dwSessionID, BYTE byButton, DWORD* pdwError) override;
  HRESULT ResetButtonsEx(DWORD dwSessionID, DWORD* pdwError) override;

  // IADF, IADF2
  HRESULT GetADFCapabilities(DWORD dwSessionID, ADF_CAPABILITIES* pCapabilities, DWORD* pdwError) override;
  HRESULT ADFPaperFeed(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT ADFIsReady(DWORD dwSessionID, BYTE* pbReady, DWORD* pdwError) override;
  HRESULT GetADF2Capabilities(DWORD dwSessionID, ADF2_CAPABILITIES* pCapabilities, DWORD* pdwError) override;
  HRESULT SetADFOptions(DWORD dwSessionID, DWORD dwOptions, DWORD* pdwError) override;
  HRESULT ADFEjectMedia(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT ADF2PaperFeed(DWORD dwSessionID, DWORD* pdwPageLength, DWORD* pdwError) override;

  // IADFDiagnostic (no slot)
  HRESULT DiagnosticCommand(DWORD dwSessionID, DWORD dwTest, DWORD dwParam1, DWORD dwParam2, DWORD* pdwError) override;
  HRESULT DiagnosticStatus(DWORD dwSessionID, DWORD dwTest, DWORD* pdwResult, DWORD* pdwError) override;

  // IXPA, IXPA2
  HRESULT GetXPACapabilities(DWORD dwSessionID, XPA_CAPABILITIES* pCapabilities, DWORD* pdwError) override;
  HRESULT XPAIsReady(DWORD dwSessionID, BYTE* pbReady, DWORD* pdwError) override;
  HRESULT XPALampOn(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT XPALampOff(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT GetXPALampStatus(DWORD dwSessionID, BYTE* pbLampOn, DWORD* pdwError) override;

  // INVRAM
  HRESULT GetNVRAMCapabilities(DWORD dwSessionID, NVRAM_CAPABILITIES* pCapabilities, DWORD* pdwError) override;
  HRESULT WriteNVRAM(DWORD dwSessionID, INT nOffset, DWORD dwCount, const BYTE* pData, DWORD* pdwWritten,
                     DWORD* pdwError) override;
  HRESULT ReadNVRAM(DWORD dwSessionID, INT nOffset, DWORD dwCount, BYTE* pData, DWORD* pdwRead,
                    DWORD* pdwError) override;

  // INVRAMWrapper
  HRESULT GetNVRAMWrapperCapabilities(DWORD dwSessionID, NVRAMWrapper_CAPABILITIES* pCapabilities,
                                      DWORD* pdwError) override;
  HRESULT GetNVRAMValue(DWORD dwSessionID, DWORD dwVariable, DWORD* pdwValue, DWORD* pdwError) override;
  HRESULT SetNVRAMValue(DWORD dwSessionID, DWORD dwVariable, DWORD dwValue, DWORD* pdwError) override;
  HRESULT GetNVRAMString(DWORD dwSessionID, DWORD dwVariable, wchar_t** ppwszValue, DWORD* pdwError) override;
  HRESULT SetNVRAMString(DWORD dwSessionID, DWORD dwVariable, const wchar_t* pwszValue, DWORD* pdwError) override;
  HRESULT RAWWriteNVRAM(DWORD dwSessionID, INT nOffset, DWORD dwCount, const BYTE* pData, DWORD* pdwWritten,
                        DWORD* pdwError) override;
  HRESULT RAWReadNVRAM(DWORD dwSessionID, INT nOffset, DWORD dwCount, BYTE* pData, DWORD* pdwRead,
                       DWORD* pdwError) override;

  // IControlPanel, IControlPanel2
  HRESULT GetControlPanelCapabilities(DWORD dwSessionID, CONTROL_PANEL_CAPABILITIES* pCapabilities,
                                      DWORD* pdwError) override;
  HRESULT GetControlPanelValue(DWORD dwSessionID, DWORD dwValueBit, DWORD* pdwValue, DWORD* pdwError) override;
  HRESULT SetControlPanelValue(DWORD dwSessionID, DWORD dwValueBit, DWORD dwValue, DWORD* pdwError) override;
  HRESULT SetCodePage(DWORD dwSessionID, DWORD dwCodePage, DWORD* pdwError) override;
  HRESULT GetControlPanelString(DWORD dwSessionID, DWORD dwStringBit, wchar_t** ppwszValue, DWORD* pdwSizeInBytes,
                                DWORD* pdwError) override;
  HRESULT SetControlPanelString(DWORD dwSessionID, DWORD dwStringBit, const wchar_t* pwszValue, DWORD dwLength,
                                DWORD* pdwError) override;
  HRESULT SetControlPanelDestinationString(DWORD dwSessionID, DWORD dwIndex, const wchar_t* pwszDestination,
                                           DWORD* pdwError) override;
  HRESULT SetControlPanelDestinationInfoPair(DWORD dwSessionID, DWORD dwIndex, const wchar_t* pwszDestination,
                                             DWORD dwDestinationID, DWORD* pdwError) override;
  HRESULT GetControlPanelDestinationIDList(DWORD dwSessionID, DWORD* pdwCount, DWORD** ppdwIDs,
                                           DWORD* pdwError) override;

  // IStringTable
  HRESULT GetStringTableCapabilities(DWORD dwSessionID, STRINGTABLE_CAPABILITIES* pCapabilities,
                                     DWORD* pdwError) override;
  HRESULT LoadDefaultStringTable(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT SetStringTable(DWORD dwSessionID, DWORD dwSize, const BYTE* pTable, DWORD* pdwError) override;

  // ILampTimer
  HRESULT SetLampTimer(DWORD dwSessionID, WORD wTimeout, DWORD* pdwError) override;

  // ICalibrationSettings
  HRESULT SetCalibrationType(DWORD dwSessionID, DWORD dwType, DWORD* pdwError) override;
  HRESULT SetCalibrationArea(DWORD dwSessionID, const CALIBRATION_AREA* pArea, DWORD* pdwError) override;
  HRESULT GetCurrentCalibrationGain(DWORD dwSessionID, DWORD* pdwGain1, DWORD* pdwGain2, DWORD* pdwGain3,
                                    DWORD* pdwGain4, DWORD* pdwGain5, DWORD* pdwGain6, DWORD* pdwError) override;

  // IHWProperty
  HRESULT GetHWPropString(DWORD dwSessionID, const wchar_t* pwszName, wchar_t** ppwszValue, DWORD* pdwError) override;
  HRESULT GetHWPropValue(DWORD dwSessionID, const wchar_t* pwszName, DWORD* pdwValue, DWORD* pdwError) override;

  // IConvolution
  HRESULT GetConvolutionCapabilities(DWORD dwSessionID, CONVOLUTION_CAPABILITIES* pCapabilities,
                                     DWORD* pdwError) override;
  HRESULT SetConvolutionMatrices(DWORD dwSessionID, WORD wCount, WORD wSize, const BYTE* pMatrix1, BYTE byDivisor1,
                                 const BYTE* pMatrix2, BYTE byDivisor2, const BYTE* pMatrix3, BYTE byDivisor3,
                                 DWORD* pdwError) override;

  // IDither
  HRESULT GetDitherCapabilities(DWORD dwSessionID, DITHER_CAPABILITIES* pCapabilities, DWORD* pdwError) override;
  HRESULT SetDither8x8Matrix(DWORD dwSessionID, const DITHER8x8_MATRIX* pMatrix, DWORD* pdwError) override;
  HRESULT SetDither16x16Matrix(DWORD dwSessionID, const DITHER16x16_MATRIX* pMatrix, DWORD* pdwError) override;

  // ILog
  HRESULT LogString(DWORD dwLevelMask, const wchar_t* pwszText) override;
  HRESULT IsEnabled(DWORD dwLevelMask, BYTE* pbEnabled) override;

  // ICompression
  HRESULT GetCompressionCapabilities(DWORD dwSessionID, COMPRESSION_CAPABILITIES* pCapabilities,
                                     DWORD* pdwError) override;
  HRESULT SetCompressionType(DWORD dwSessionID, DWORD dwType, DWORD* pdwError) override;
  HRESULT SetCompressionLongevity(DWORD dwSessionID, DWORD dwLongevity, DWORD* pdwError) override;
  HRESULT SetCompressionOption(DWORD dwSessionID, DWORD dwOption, DWORD dwValue, DWORD* pdwError) override;

  // ILampInstantWarmup
  HRESULT GetLampInstantWarmupState(DWORD dwSessionID, BYTE* pbState, DWORD* pdwError) override;
  HRESULT SetLampInstantWarmupState(DWORD dwSessionID, BYTE bState, DWORD* pdwError) override;

 private:
  // The session's state, or null with QERR_INVALID_SESSION in *err.
  static KelvoSessionState* State(DWORD* err);
  // The device error from the engine's status slot; always E_FAIL.
  HRESULT HandleVendorToolkitError(DWORD id, DWORD* err);
  // The session's model, by the flatbed record's model number.
  static Model ModelOfState(const KelvoSessionState* st);
  // Clears the settings a successful stop or reset consumes.
  static void ClearPendingImageSettings(KelvoSessionState* st);
  // The session check, one engine call and its error mapping: the session's
  // state after `call` (BOOL on the session's engine) succeeded, or null with
  // *err set, QERR_INVALID_SESSION without a session, else the engine's
  // device error (HandleVendorToolkitError).
  template <class Call>
  KelvoSessionState* StateAfterCall(DWORD id, DWORD* err, Call call);
  // One engine call in the common frame: the device error cleared, then
  // StateAfterCall.
  template <class Call>
  HRESULT EngineCall(const char* tag, DWORD id, DWORD* err, DWORD extra, Call call);
  // Raw NVRAM access for INVRAM and INVRAMWrapper alike.
  HRESULT RawNvram(const char* tag, DWORD id, INT offset, DWORD count, BYTE* data, const BYTE* source,
                   DWORD* done, DWORD* err);

  // Shared object obtained from CLogSettings::Instance and given back through
  // CLogSettings::Term(); it is not deleted through this pointer. It must stay declared before
  // m_pLog to keep the construction order.
  CLogSettings* m_pLogSettings;
  // Owned: made in the constructor and deleted in the destructor, so the methods use it without a
  // null check.
  CLog* m_pLog;
  // Points to a string literal, so it is never freed. OpenScannerSession uses it when the host
  // passes a null or empty name.
  const char* m_pszDefaultDeviceName;
};

}  // namespace quistmodule

namespace quistmodule {

// For methods that need the session state once the device has accepted a command, for example to
// record what was set. The engine is dereferenced without a check, which relies on
// OpenScannerSession keeping a session only if its engine was created.
template <class Call>
KelvoSessionState* CScanner::StateAfterCall(DWORD id, DWORD* err, Call call) {
  KelvoSessionState* st = State(err);
  if (!st) return nullptr;
  // call takes the engine by reference and its result is tested as a truth value, so a lambda may
  // return BOOL straight from a KD_ method.
  if (!call(*st->pKelvoDrv)) {
    // The returned E_FAIL is dropped on purpose: the null pointer tells the caller of the failure,
    // and only the code written to *err is needed.
    HandleVendorToolkitError(id, err);
    return nullptr;
  }
  return st;
}

// Saves simple methods from repeating the frame: LampOn, for instance, passes its name and a
// lambda that calls KD_LampOn. tag, id and extra feed the CHRESULT frame and do not influence the
// call. Being a template, it stays in the header so that any source file including it can use its
// own lambdas.
template <class Call>
HRESULT CScanner::EngineCall(const char* tag, DWORD id, DWORD* err, DWORD extra, Call call) {
  CHRESULT hr(tag, id, err, extra);
  // Has to come before the error is cleared, because the next statement writes through err.
  // Assigning to hr while returning leaves the final code in the frame object too.
  if (!err) return hr = E_POINTER;
  *err = 0;
  // A missing session and a refused command both give E_FAIL; *err tells them apart, so it must
  // not be overwritten here.
  if (!StateAfterCall(id, err, call)) return hr = E_FAIL;
  return hr;
}

}  // namespace quistmodule

// morxmodule's interface object: the one object behind every interface
// pointer the module hands to the scanning host. Each operation checks its
// pointers and the session, makes one call on the session's scan engine,
// turns the engine's answer into a device error and an HRESULT, and logs.
// The object holds no scanner state; the session owns the engine.
#pragma once

#include <string>

#include "HResult.h"
#include "Log.h"
#include "LogSettings.h"
#include "MorxEngine.h"
#include "Quillon.h"
// The session template copies its name with strncpy into a field of exactly
// its limit and terminates it by hand; the truncation note is noise.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#include "ScannerSession.h"
#pragma GCC diagnostic pop

namespace morx {

// The module's part of the session; all zero when the session is created.
struct SessionState {
  IMorxEngine* pToolkit;  // created by the first open, destroyed by the last close
  CONTROL_PANEL_CAPABILITIES ControlPanelCaps;
  DWORD dwNVRAMValueMask;
  DWORD dwNVRAMStringMask;
};

using Session = CScannerSession<SessionState>;

class CScanner : public IScanner,
                 public IButton,
                 public IADF3,
                 public IXPA,
                 public INVRAM,
                 public INVRAMWrapper,
                 public IControlPanel,
                 public ILog,
                 public ICalibrationSettings,
                 public ILampTimer,
                 public IHWProperty,
                 public ILampInstantWarmup {
 public:
  CScanner();
  virtual ~CScanner();
  CScanner(const CScanner&) = delete;
  CScanner& operator=(const CScanner&) = delete;

  int GetInterfaces(InterfaceTable& table, WORD productId);

  // IScanner
  HRESULT OpenScannerSession(const wchar_t* name, DWORD ioType, DWORD* id, DWORD* err) override;
  HRESULT CloseScannerSession(DWORD id, DWORD* err) override;
  HRESULT LockScanner(DWORD id, WORD, DWORD, DWORD* err) override;
  HRESULT UnlockScanner(DWORD id, DWORD* err) override;
  HRESULT GetLampStatus(DWORD id, BYTE* on, DWORD* err) override;
  HRESULT LampOn(DWORD id, DWORD* err) override;
  HRESULT LampOff(DWORD id, DWORD* err) override;
  HRESULT GetScannerCapabilities(DWORD id, SCANNER_CAPABILITIES* caps, DWORD* err) override;
  HRESULT GetBufferInfo(DWORD id, const SCANNER_PARAMETERS* params, BUFFER_INFO* info, DWORD* err) override;
  HRESULT InitializeScanner(DWORD id, DWORD* err) override;
  HRESULT ResetScanner(DWORD id, DWORD* err) override;
  HRESULT SetScannerParameters(DWORD id, const SCANNER_PARAMETERS* params, DWORD* err) override;
  HRESULT SetGammaTable(DWORD id, DWORD size, const BYTE* r, const BYTE* g, const BYTE* b, DWORD* err) override;
  HRESULT StartScan(DWORD id, DWORD* err) override;
  HRESULT StopScan(DWORD id, DWORD* err) override;
  HRESULT ReadScan(DWORD id, BYTE* buffer, DWORD length, DWORD* err) override;
  HRESULT ReadScanEx(DWORD id, BYTE* buffer, DWORD length, DWORD* read, DWORD* err) override;

  // IButton
  HRESULT GetButtonCount(DWORD id, WORD* count, DWORD* err) override;
  HRESULT GetButtonState(DWORD id, BYTE button, BYTE* pressed, DWORD* err) override;
  HRESULT GetButtonStateEx(DWORD id, BYTE count, BYTE* pressed, DWORD* err) override;
  HRESULT ResetButton(DWORD id, BYTE button, DWORD* err) override;
  HRESULT ResetButtonsEx(DWORD id, DWORD* err) override;

  // IADF, IADF2, IADF3
  HRESULT GetADFCapabilities(DWORD id, ADF_CAPABILITIES* caps, DWORD* err) override;
  HRESULT ADFPaperFeed(DWORD id, DWORD* err) override;
  HRESULT ADFIsReady(DWORD id, BYTE* ready, DWORD* err) override;
  HRESULT GetADF2Capabilities(DWORD id, ADF2_CAPABILITIES* caps, DWORD* err) override;
  HRESULT SetADFOptions(DWORD id, DWORD options, DWORD* err) override;
  HRESULT ADFEjectMedia(DWORD id, DWORD* err) override;
  HRESULT ADF2PaperFeed(DWORD id, DWORD* length, DWORD* err) override;
  HRESULT GetADF3Capabilities(DWORD id, ADF3_CAPABILITIES* caps, DWORD* err) override;
  HRESULT GetHWDuplexToggleState(DWORD id, BYTE* state, DWORD* err) override;
  HRESULT SetHWDuplexToggleState(DWORD id, BYTE state, DWORD* err) override;
  HRESULT ADFStartJob(DWORD id, DWORD* err) override;
  HRESULT ADFEndJob(DWORD id, DWORD* err) override;

  // IXPA
  HRESULT GetXPACapabilities(DWORD id, XPA_CAPABILITIES* caps, DWORD* err) override;
  HRESULT XPAIsReady(DWORD id, BYTE* ready, DWORD* err) override;
  HRESULT XPALampOn(DWORD id, DWORD* err) override;
  HRESULT XPALampOff(DWORD id, DWORD* err) override;

  // INVRAM
  HRESULT GetNVRAMCapabilities(DWORD id, NVRAM_CAPABILITIES* caps, DWORD* err) override;
  HRESULT WriteNVRAM(DWORD id, INT offset, DWORD count, const BYTE* data, DWORD* done, DWORD* err) override;
  HRESULT ReadNVRAM(DWORD id, INT offset, DWORD count, BYTE* data, DWORD* done, DWORD* err) override;

  // INVRAMWrapper
  HRESULT GetNVRAMWrapperCapabilities(DWORD id, NVRAMWrapper_CAPABILITIES* caps, DWORD* err) override;
  HRESULT GetNVRAMValue(DWORD id, DWORD variable, DWORD* value, DWORD* err) override;
  HRESULT SetNVRAMValue(DWORD id, DWORD variable, DWORD value, DWORD* err) override;
  HRESULT GetNVRAMString(DWORD id, DWORD variable, wchar_t** text, DWORD* err) override;
  HRESULT SetNVRAMString(DWORD id, DWORD variable, const wchar_t* text, DWORD* err) override;
  HRESULT RAWWriteNVRAM(DWORD id, INT offset, DWORD count, const BYTE* data, DWORD* done, DWORD* err) override;
  HRESULT RAWReadNVRAM(DWORD id, INT offset, DWORD count, BYTE* data, DWORD* done, DWORD* err) override;

  // IControlPanel
  HRESULT GetControlPanelCapabilities(DWORD id, CONTROL_PANEL_CAPABILITIES* caps, DWORD* err) override;
  HRESULT GetControlPanelValue(DWORD id, DWORD variable, DWORD* value, DWORD* err) override;
  HRESULT SetControlPanelValue(DWORD id, DWORD variable, DWORD value, DWORD* err) override;
  HRESULT SetCodePage(DWORD id, DWORD page, DWORD* err) override;
  HRESULT GetControlPanelString(DWORD id, DWORD variable, wchar_t** text, DWORD* size, DWORD* err) override;
  HRESULT SetControlPanelString(DWORD id, DWORD variable, const wchar_t* text, DWORD length, DWORD* err) override;
  HRESULT SetControlPanelDestinationString(DWORD id, DWORD index, const wchar_t* text, DWORD* err) override;

  // ILog
  HRESULT LogString(DWORD mask, const wchar_t* text) override;
  HRESULT IsEnabled(DWORD mask, BYTE* enabled) override;

  // ICalibrationSettings
  HRESULT SetCalibrationType(DWORD id, DWORD type, DWORD* err) override;
  HRESULT SetCalibrationArea(DWORD id, const CALIBRATION_AREA* area, DWORD* err) override;
  HRESULT GetCurrentCalibrationGain(DWORD id, DWORD* g1, DWORD* g2, DWORD* g3, DWORD* g4, DWORD* g5, DWORD* g6,
                                    DWORD* err) override;

  // ILampTimer
  HRESULT SetLampTimer(DWORD id, WORD minutes, DWORD* err) override;

  // IHWProperty
  HRESULT GetHWPropString(DWORD id, const wchar_t* name, wchar_t** text, DWORD* err) override;
  HRESULT GetHWPropValue(DWORD id, const wchar_t* name, DWORD* value, DWORD* err) override;

  // ILampInstantWarmup
  HRESULT GetLampInstantWarmupState(DWORD id, BYTE* state, DWORD* err) override;
  HRESULT SetLampInstantWarmupState(DWORD id, BYTE state, DWORD* err) override;

 private:
  // The open session's state, or null with *err = QERR_INVALID_SESSION.
  static SessionState* State(DWORD* err);
  // Checks and narrows an NVRAM byte range; false when it leaves 0..127.
  static bool NvramRange(INT offset, DWORD count, BYTE* first, BYTE* bytes);
  HRESULT NvramAccess(CHRESULT& hr, bool write, INT offset, DWORD count, BYTE* in, const BYTE* out, DWORD* done,
                      DWORD* err);
  // A wide copy of text allocated with malloc, or null.
  static wchar_t* WideCopy(const char* text);

  CLogSettings* m_pLogSettings;
  CLog* m_pLog;
  std::string m_strName;
};

// Narrows at most dstSize - 1 wide characters (low byte of each) up to the
// text's end, and always terminates; answers the characters written.
size_t NarrowBounded(char* dst, size_t dstSize, const wchar_t* src);

}  // namespace morx

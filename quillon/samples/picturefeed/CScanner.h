// picturefeed's scanner object: a flatbed with a transparency adapter and a
// document feeder whose scans come from image files.
//
// Capabilities are derived from the files: a file's own resolution is the
// only one offered, its bit depth decides the scan mode, its size the scan
// area. There is no device I/O, no thread and no lock; every method runs on
// the host's thread.
#pragma once

#include "BmpRegistry.h"
#include "ColorDropout.h"
#include "HResult.h"
#include "Log.h"
#include "LogSettings.h"
#include "Quillon.h"
// The session template copies its name with strncpy into a field of exactly
// its limit; the copy is terminated by hand, so the truncation note is noise.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#include "ScannerSession.h"
#pragma GCC diagnostic pop
#include "TFileSource.h"

namespace picturefeed {

// The module's part of the session; zeroed when the session is created.
struct SessionState {
  FileSrc* pFlatbed;
  FileSrc* pXPA;
  FileSrc* pADF;
  BmpRegistry* pSettings;
  BYTE* pSPFData;  // size + 1 bytes
  SPF_CAPABILITIES spf;
  SCANNER_PARAMETERS parameters;
  SCANNER_CAPABILITIES flatbedCaps;
  XPA_CAPABILITIES xpaCaps;
  ADF4_CAPABILITIES adfBlock;
  ADF_INTRAY_CAPABILITIES trayBlock;
  BUFFER_INFO bufferInfo;
  DWORD adfMultiPage;
  WORD adfPageIndex;
  DWORD adfReady;
  WORD copiesPerPage;
  WORD copiesRemaining;
  DWORD adfPageLength;
  DWORD linesDelivered;
  DWORD nextSourceLine;
  IEventCallback* pSubscriber;  // the host's; not owned
  HANDLE hCancelEvent;
  QUILLON_EVENT eventMask;
  CColorDropout* pDropout;
};

using Session = CScannerSession<SessionState>;

class CScanner : public IScanner,
                 public IButton,
                 public IADF4,
                 public IXPA3,
                 public IResCCD,
                 public ISPF,
                 public IEventNotify,
                 public IColorDropout {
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

  // IADF ... IADF4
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
  HRESULT GetADF4Capabilities(DWORD id, ADF4_CAPABILITIES* caps, DWORD* err) override;
  HRESULT GetADFInputTrayCapabilities(DWORD id, WORD tray, ADF_INTRAY_CAPABILITIES* caps, DWORD* err) override;
  HRESULT SetADFInputTray(DWORD id, WORD tray, DWORD* err) override;
  HRESULT IsInputTrayLoaded(DWORD id, WORD tray, BYTE* loaded, DWORD* err) override;
  HRESULT GetCurrentSide(DWORD id, DWORD* side, DWORD* err) override;
  HRESULT GetADFLampStatus(DWORD id, BYTE* on, DWORD* err) override;
  HRESULT ADFLampOn(DWORD id, DWORD* err) override;
  HRESULT ADFLampOff(DWORD id, DWORD* err) override;
  HRESULT GetADFExtendedErrorInfo(DWORD id, DWORD* err) override;

  // IXPA ... IXPA3
  HRESULT GetXPACapabilities(DWORD id, XPA_CAPABILITIES* caps, DWORD* err) override;
  HRESULT XPAIsReady(DWORD id, BYTE* ready, DWORD* err) override;
  HRESULT XPALampOn(DWORD id, DWORD* err) override;
  HRESULT XPALampOff(DWORD id, DWORD* err) override;
  HRESULT GetXPALampStatus(DWORD id, BYTE* on, DWORD* err) override;
  HRESULT GetXPA3Capabilities(DWORD id, XPA3_CAPABILITIES* caps, DWORD* err) override;
  HRESULT GetTemplateCapabilities(DWORD id, WORD templ, TEMPLATE_CAPABILITIES* caps, DWORD* err) override;
  HRESULT GetMediaCapabilities(DWORD id, WORD media, MEDIA_CAPABILITIES* caps, DWORD* err) override;
  HRESULT TemplateDetect(DWORD id, WORD* templ, DWORD* err) override;

  // IResCCD, ISPF, IEventNotify, IColorDropout
  HRESULT GetResCCDCapabilities(DWORD id, WORD method, RESCCD_CAPABILITIES* caps, DWORD* err) override;
  HRESULT GetSPFCapabilities(DWORD id, SPF_CAPABILITIES* caps, DWORD* err) override;
  HRESULT GetSPFData(DWORD id, DWORD size, BYTE* data, DWORD* err) override;
  HRESULT GetEventCapabilities(DWORD id, EVENT_CAPABILITIES* caps, DWORD* err) override;
  HRESULT SendAppEvent(DWORD id, QUILLON_EVENT events, DWORD* err) override;
  HRESULT SubscribeDriverEvents(DWORD id, IEventCallback* callback, QUILLON_EVENT events, DWORD* err) override;
  HRESULT UnsubscribeDriverEvents(DWORD id, QUILLON_EVENT events, DWORD* err) override;
  HRESULT GetColorDropoutCapabilities(DWORD id, COLORDROPOUT_CAPABILITIES* caps, DWORD* err) override;
  HRESULT ColorDropout(DWORD id, WORD count, const WORD* levels, const QUILLON_RGB* colours, DWORD* err) override;

 private:
  // The open session's state, or null with err = QERR_INVALID_SESSION.
  static SessionState* State(DWORD* err);
  // Creates and opens a source for a configured path, falling back to the
  // bitmap named by a preference value; null when both fail.
  FileSrc* OpenSource(const std::string& path, const char* preference, bool* isTiff);
  DWORD ADFCaps(SessionState* st);
  void SendEvent(SessionState* st, QUILLON_EVENT event, DWORD value, DWORD* err);
  // Bits per pixel of a scan mode and bits-per-channel pair; 0 outside the table.
  static DWORD BitsPerPixel(DWORD mode, BYTE bitsPerChannel);

  CLogSettings* m_pLogSettings;
  CLog* m_pLog;
  const char* m_pszName = "quillon sample";
};

}  // namespace picturefeed

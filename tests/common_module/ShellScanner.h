// A shell device module for exercising the common contract through dlopen:
// it publishes IScanner (slot 0), the IADF..IADF4 chain (slots 2, 3, 20, 21,
// one sub-object) and IHWProperty (slot 14), and drives the process-wide
// session like a real module, with a stand-in engine object.
//
// IHWProperty answers diagnostics instead of hardware properties, without a
// session, so that tests can look inside:
//   value  "ProductID"       product id given to GetInterfaces
//          "LiveScanners"    CScanner objects alive in this module
//          "LiveEngines"     engine objects alive in this module
//          "ReferenceCount"  count of the open session (QERR_INVALID_SESSION
//                            when none)
//          "LastADFOp"       slot number of the last feeder operation reached
//          "LogSettingsUsers" users of this copy's log-settings singleton
//   string "SessionName"     name kept by the open session
//          "ErrorNameN"      the device-error name of code N in the edition
//                            of the library this copy was built with
//
// Like a real module, the scanner holds a logger and a log-settings
// reference, and the two session operations log their entry and exit.
#pragma once

#include "HResult.h"
#include "Log.h"
#include "Quillon.h"
#include "ScannerSession.h"

namespace shellmodule {

struct ShellEngine {
  DWORD dwOpened;
};

struct SessionState {
  ShellEngine* pEngine;
  DWORD dwReserved[4];
};

using Session = CScannerSession<SessionState>;

class CScanner : public IScanner, public IADF4, public IHWProperty {
 public:
  CScanner();
  virtual ~CScanner();

  int GetInterfaces(InterfaceTable& table, WORD wProductID);

  // IScanner
  HRESULT OpenScannerSession(const wchar_t* pwszDeviceName, DWORD dwDeviceIOType, DWORD* pdwSessionID,
                             DWORD* pdwError) override;
  HRESULT CloseScannerSession(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT LockScanner(DWORD dwSessionID, WORD wLockParam, DWORD dwLockParam, DWORD* pdwError) override;
  HRESULT UnlockScanner(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT GetLampStatus(DWORD dwSessionID, BYTE* pbLampOn, DWORD* pdwError) override;
  HRESULT LampOn(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT LampOff(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT GetScannerCapabilities(DWORD dwSessionID, SCANNER_CAPABILITIES* pCapabilities, DWORD* pdwError) override;
  HRESULT GetBufferInfo(DWORD dwSessionID, const SCANNER_PARAMETERS* pParameters, BUFFER_INFO* pBufferInfo,
                        DWORD* pdwError) override;
  HRESULT InitializeScanner(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT ResetScanner(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT SetScannerParameters(DWORD dwSessionID, const SCANNER_PARAMETERS* pParameters, DWORD* pdwError) override;
  HRESULT SetGammaTable(DWORD dwSessionID, DWORD dwTableSize, const BYTE* pRed, const BYTE* pGreen,
                        const BYTE* pBlue, DWORD* pdwError) override;
  HRESULT StartScan(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT StopScan(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT ReadScan(DWORD dwSessionID, BYTE* pBuffer, DWORD dwBufferLength, DWORD* pdwError) override;
  HRESULT ReadScanEx(DWORD dwSessionID, BYTE* pBuffer, DWORD dwBufferLength, DWORD* pdwBytesRead,
                     DWORD* pdwError) override;

  // IADF .. IADF4
  HRESULT GetADFCapabilities(DWORD dwSessionID, ADF_CAPABILITIES* pCapabilities, DWORD* pdwError) override;
  HRESULT ADFPaperFeed(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT ADFIsReady(DWORD dwSessionID, BYTE* pbReady, DWORD* pdwError) override;
  HRESULT GetADF2Capabilities(DWORD dwSessionID, ADF2_CAPABILITIES* pCapabilities, DWORD* pdwError) override;
  HRESULT SetADFOptions(DWORD dwSessionID, DWORD dwOptions, DWORD* pdwError) override;
  HRESULT ADFEjectMedia(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT ADF2PaperFeed(DWORD dwSessionID, DWORD* pdwPageLength, DWORD* pdwError) override;
  HRESULT GetADF3Capabilities(DWORD dwSessionID, ADF3_CAPABILITIES* pCapabilities, DWORD* pdwError) override;
  HRESULT GetHWDuplexToggleState(DWORD dwSessionID, BYTE* pbState, DWORD* pdwError) override;
  HRESULT SetHWDuplexToggleState(DWORD dwSessionID, BYTE bState, DWORD* pdwError) override;
  HRESULT ADFStartJob(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT ADFEndJob(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT GetADF4Capabilities(DWORD dwSessionID, ADF4_CAPABILITIES* pCapabilities, DWORD* pdwError) override;
  HRESULT GetADFInputTrayCapabilities(DWORD dwSessionID, WORD wInputTray, ADF_INTRAY_CAPABILITIES* pCapabilities,
                                      DWORD* pdwError) override;
  HRESULT SetADFInputTray(DWORD dwSessionID, WORD wInputTray, DWORD* pdwError) override;
  HRESULT IsInputTrayLoaded(DWORD dwSessionID, WORD wInputTray, BYTE* pbLoaded, DWORD* pdwError) override;
  HRESULT GetCurrentSide(DWORD dwSessionID, DWORD* pdwSide, DWORD* pdwError) override;
  HRESULT GetADFLampStatus(DWORD dwSessionID, BYTE* pbLampOn, DWORD* pdwError) override;
  HRESULT ADFLampOn(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT ADFLampOff(DWORD dwSessionID, DWORD* pdwError) override;
  HRESULT GetADFExtendedErrorInfo(DWORD dwSessionID, DWORD* pdwError) override;

  // IHWProperty (diagnostics, see above)
  HRESULT GetHWPropString(DWORD dwSessionID, const wchar_t* pwszName, wchar_t** ppwszValue,
                          DWORD* pdwError) override;
  HRESULT GetHWPropValue(DWORD dwSessionID, const wchar_t* pwszName, DWORD* pdwValue, DWORD* pdwError) override;

 private:
  CLogSettings* m_pLogSettings;
  CLog* m_pLog;

  // The session check every operation but the two session operations makes.
  static HRESULT CheckSession(DWORD* pdwError);
  // Feeder operations: session check, then remember which slot was reached.
  static HRESULT FeederOp(int slot, DWORD* pdwError);
};

}  // namespace shellmodule

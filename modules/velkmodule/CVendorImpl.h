// velkmodule's worker: binds velkdriver's RTFlowCtrl when it is built, owns
// the module's log and the state the interface methods share, and turns
// each method into RTFlowCtrl operations. CScanner, the object the host
// sees, forwards every interface call here unchanged.
//
// Every method runs on the host's thread; nothing here locks. The driver is
// loaded once per process and never unloaded.
#pragma once

#include <string>

#include "HResult.h"
#include "Log.h"
#include "LogSettings.h"
#include "Quillon.h"
#include "RTFlowCtrl.h"

// A session count below 0 stops the process through the assertion handler.
#define QUILLON_SESSION_ASSERT 1
// The session template copies its name with strncpy into a field of exactly
// its limit and terminates it by hand; the truncation note is noise.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#include "ScannerSession.h"
#pragma GCC diagnostic pop

namespace velkmodule {

// The module's part of the session; all zero when the session is created.
// GetNVRAMWrapperCapabilities fills it, the NVRAM value methods test it.
struct SessionState {
  WORD wNVRAMSize;
  DWORD dwNVRAMValueMask;
  DWORD dwNVRAMStringMask;
};

using Session = CScannerSession<SessionState>;

// Where the system keeps velkdriver (mapped under the file-system root).
inline constexpr const char* kDriverBundlePath = "/Library/Image Capture/Support/Zorvan-Keltor/velkdriver.bundle";
// The Extensions folder of the system disk on systems before 10.0.
inline constexpr const char* kExtensionsFolder = "/System Folder/Extensions";

class CVendorImpl {
 public:
  CVendorImpl();
  virtual ~CVendorImpl();
  CVendorImpl(const CVendorImpl&) = delete;
  CVendorImpl& operator=(const CVendorImpl&) = delete;

  void SetDeviceId(DWORD id) { m_dwDeviceId = id; }
  DWORD DeviceId() const { return m_dwDeviceId; }

  // Sessions
  HRESULT OpenScannerSession(const wchar_t* name, DWORD ioType, DWORD* id, DWORD* err);
  HRESULT CloseScannerSession(DWORD id, DWORD* err);

  // Scan path
  HRESULT SetScannerParameters(DWORD id, const SCANNER_PARAMETERS* params, DWORD* err);
  HRESULT GetBufferInfo(DWORD id, const SCANNER_PARAMETERS* params, BUFFER_INFO* info, DWORD* err);
  HRESULT StartScan(DWORD id, DWORD* err);
  HRESULT ReadScan(DWORD id, BYTE* buffer, DWORD length, DWORD* err);
  HRESULT ReadScanEx(DWORD id, BYTE* buffer, DWORD length, DWORD* read, DWORD* err);
  HRESULT StopScan(DWORD id, DWORD* err);
  HRESULT SetGammaTable(DWORD id, DWORD size, const BYTE* r, const BYTE* g, const BYTE* b, DWORD* err);

  // Session-only methods
  HRESULT LockScanner(DWORD id, WORD, DWORD, DWORD* err);
  HRESULT UnlockScanner(DWORD id, DWORD* err);
  HRESULT InitializeScanner(DWORD id, DWORD* err);
  HRESULT ResetScanner(DWORD id, DWORD* err);

  // Lamps, adapter, capabilities, timer
  HRESULT GetLampStatus(DWORD id, BYTE* lit, DWORD* err);
  HRESULT LampOn(DWORD id, DWORD* err);
  HRESULT LampOff(DWORD id, DWORD* err);
  HRESULT XPALampOn(DWORD id, DWORD* err);
  HRESULT XPALampOff(DWORD id, DWORD* err);
  HRESULT XPAIsReady(DWORD id, BYTE* ready, DWORD* err);
  HRESULT GetScannerCapabilities(DWORD id, SCANNER_CAPABILITIES* caps, DWORD* err);
  HRESULT GetXPACapabilities(DWORD id, XPA_CAPABILITIES* caps, DWORD* err);
  HRESULT SetLampTimer(DWORD id, WORD minutes, DWORD* err);

  // Buttons
  HRESULT GetButtonCount(DWORD id, WORD* count, DWORD* err);
  HRESULT GetButtonState(DWORD id, BYTE button, BYTE* pressed, DWORD* err);
  HRESULT GetButtonStateEx(DWORD id, BYTE count, BYTE* states, DWORD* err);
  HRESULT ResetButton(DWORD id, BYTE button, DWORD* err);
  HRESULT ResetButtonsEx(DWORD id, DWORD* err);

  // NVRAM
  HRESULT GetNVRAMCapabilities(DWORD id, NVRAM_CAPABILITIES* caps, DWORD* err);
  HRESULT WriteNVRAM(DWORD id, INT offset, DWORD count, const BYTE* data, DWORD* done, DWORD* err);
  HRESULT ReadNVRAM(DWORD id, INT offset, DWORD count, BYTE* data, DWORD* done, DWORD* err);
  HRESULT RAWWriteNVRAM(DWORD id, INT offset, DWORD count, const BYTE* data, DWORD* done, DWORD* err);
  HRESULT RAWReadNVRAM(DWORD id, INT offset, DWORD count, BYTE* data, DWORD* done, DWORD* err);
  HRESULT GetNVRAMWrapperCapabilities(DWORD id, NVRAMWrapper_CAPABILITIES* caps, DWORD* err);
  HRESULT GetNVRAMValue(DWORD id, DWORD variable, DWORD* value, DWORD* err);
  HRESULT SetNVRAMValue(DWORD id, DWORD variable, DWORD value, DWORD* err);
  HRESULT GetNVRAMString(DWORD id, DWORD variable, wchar_t** text, DWORD* err);
  HRESULT SetNVRAMString(DWORD id, DWORD variable, const wchar_t* text, DWORD* err);

  // Hardware properties
  HRESULT GetHWPropString(DWORD id, const wchar_t* name, wchar_t** text, DWORD* err);
  HRESULT GetHWPropValue(DWORD id, const wchar_t* name, DWORD* value, DWORD* err);

  // ILog: no session, no log scope
  HRESULT LogString(DWORD mask, const wchar_t* text);
  HRESULT IsEnabled(DWORD mask, BYTE* on);

  // The host's record as the driver's request, on top of base (whose Source
  // a scan method without a source keeps). False, with nothing changed, for
  // a scan mode the driver has no composition for and for colour or grey at
  // 1 bit. Window edges beyond 16 bits are held at 0xFFFF, which the
  // driver's bed check refuses, instead of wrapping into a valid window.
  static bool ConvertParameters(const SCANNER_PARAMETERS& p, const RT_SCAN_PARAM& base, RT_SCAN_PARAM* out,
                                DWORD* preview);

 private:
  // The open session's state, or null with *err = QERR_INVALID_SESSION.
  static SessionState* State(DWORD* err);
  // One RTFlowCtrl call with hDev 0; cc carries 12 when ccTwelve. Status 3
  // while the driver is unbound.
  int Flow(uint8_t op, void* buf, DWORD* pLen = nullptr, DWORD* pDone = nullptr, bool ccTwelve = false);
  int Nvram(uint8_t op, WORD offset, BYTE* data, WORD length);
  void Bind();
  HRESULT Lamp(const char* tag, DWORD id, RT_LAMP_CODE code, DWORD selectAfter, DWORD* err);
  HRESULT SessionOnly(const char* tag, DWORD id, DWORD* err);
  HRESULT RawRead(const char* tag, DWORD id, INT offset, DWORD count, BYTE* data, DWORD* done, DWORD* err);
  HRESULT RawWrite(const char* tag, DWORD id, INT offset, DWORD count, const BYTE* data, DWORD* done, DWORD* err);
  HRESULT ButtonNumber(BYTE* number, DWORD* err);
  HRESULT EnableButtons(const char* tag, DWORD id, DWORD* err);
  static int PropertyOf(const wchar_t* name);
  bool ReadProperty(int property, DWORD* value);

  CLogSettings* m_pLogSettings;
  CLog* m_pLog;  // created by the constructor, deleted by the destructor
  std::string m_strName;
  DWORD m_dwDeviceId = 0;
  PFN_RTFlowCtrl m_pfnFlowCtrl = nullptr;  // null while unbound
  RT_SCAN_PARAM m_ScanRequest;
  DWORD m_dwLinesRemaining = 0;
  DWORD m_dwBytesPerLine = 0;
  DWORD m_dwLampSelect = 0;  // 0 flatbed, 1 transparency lamp
  WORD m_wSavedLampTimer = 0;
  DWORD m_dwPreview = 0;
};

}  // namespace velkmodule

// velkmodule's interface object: the one object behind every interface
// pointer the module hands to the scanning host. It implements eight
// interfaces and passes every call on, unchanged, to the CVendorImpl it
// embeds. It has no other data and no virtual destructor; the entry unit
// destroys it as a CScanner.
#pragma once

#include "CVendorImpl.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace velkmodule {

// Gives the host a separate address for each interface while the behaviour stays in CVendorImpl.
// Each base is its own subobject, so GetInterfaces casts this once per slot, and the void* in a
// slot is valid only as the interface it was cast from. GetInterfaces must run before the first
// session is opened, because it sets the device id that opening hands to the driver. After that a
// call enters through a base's virtual method and goes straight to m_Vendor, which finds the
// session through Session::Current().
class CScanner : public IScanner,
                 public IButton,
                 public IXPA,
                 public INVRAM,
                 public INVRAMWrapper,
                 public IHWProperty,
                 public ILampTimer,
                 public ILog {
 public:
  // Does real work although defaulted: building m_Vendor creates the log and looks up the driver's
  // entry point. A driver that can't be found doesn't make construction fail; the error appears
  // when a session is opened.
  CScanner() = default;
  // A memberwise copy of m_Vendor would share its log pointer, which the CVendorImpl destructor
  // deletes, so two objects would delete it twice. The published slots also point into this one
  // object.
  CScanner(const CScanner&) = delete;
  CScanner& operator=(const CScanner&) = delete;

  // Sets the device id from the product id, then publishes the eight
  // interfaces in their slots; every other slot null. Answers 1.
  int GetInterfaces(InterfaceTable& table, WORD productId);

  // IScanner
  HRESULT OpenScannerSession(const wchar_t* pwszDeviceName, DWORD dwDeviceIOType, DWORD* pdwSessionID,
                             DWORD* pdwError) override {
    // A null or empty device name falls back to the module's own name. Only the open that brings
    // the count to 1 loads the firmware; if that fails, the session is closed again, the id is set
    // back to 0 and the error is QERR_SCANNER_NOT_FOUND.
    return m_Vendor.OpenScannerSession(pwszDeviceName, dwDeviceIOType, pdwSessionID, pdwError);
  }
  HRESULT CloseScannerSession(DWORD dwSessionID, DWORD* pdwError) override {
    // Closes the current session; the id passed in serves only for logging. The device handle is
    // closed when the count reaches 0, and the session object is deleted once its reference count
    // has run out.
    return m_Vendor.CloseScannerSession(dwSessionID, pdwError);
  }
  HRESULT LockScanner(DWORD dwSessionID, WORD wLockParam, DWORD dwLockParam, DWORD* pdwError) override {
    // Only tests that a session exists. Both lock parameters are dropped and nothing is sent to
    // the driver, so success says nothing about exclusive use.
    return m_Vendor.LockScanner(dwSessionID, wLockParam, dwLockParam, pdwError);
  }
  HRESULT UnlockScanner(DWORD dwSessionID, DWORD* pdwError) override {
    return m_Vendor.UnlockScanner(dwSessionID, pdwError);
  }
  HRESULT GetLampStatus(DWORD dwSessionID, BYTE* pbLampOn, DWORD* pdwError) override {
    return m_Vendor.GetLampStatus(dwSessionID, pbLampOn, pdwError);
  }
  HRESULT LampOn(DWORD dwSessionID, DWORD* pdwError) override { return m_Vendor.LampOn(dwSessionID, pdwError); }
  HRESULT LampOff(DWORD dwSessionID, DWORD* pdwError) override { return m_Vendor.LampOff(dwSessionID, pdwError); }
  HRESULT GetScannerCapabilities(DWORD dwSessionID, SCANNER_CAPABILITIES* pCapabilities, DWORD* pdwError) override {
    return m_Vendor.GetScannerCapabilities(dwSessionID, pCapabilities, pdwError);
  }
  HRESULT GetBufferInfo(DWORD dwSessionID, const SCANNER_PARAMETERS* pParameters, BUFFER_INFO* pBufferInfo,
                        DWORD* pdwError) override {
    return m_Vendor.GetBufferInfo(dwSessionID, pParameters, pBufferInfo, pdwError);
  }
  HRESULT InitializeScanner(DWORD dwSessionID, DWORD* pdwError) override {
    // Like ResetScanner, a session test without driver traffic; success doesn't mean that the
    // device changed state.
    return m_Vendor.InitializeScanner(dwSessionID, pdwError);
  }
  HRESULT ResetScanner(DWORD dwSessionID, DWORD* pdwError) override {
    return m_Vendor.ResetScanner(dwSessionID, pdwError);
  }
  HRESULT SetScannerParameters(DWORD dwSessionID, const SCANNER_PARAMETERS* pParameters, DWORD* pdwError) override {
    // Has to come before StartScan: until then the stored request is the initial one, whose empty
    // window the driver refuses.
    return m_Vendor.SetScannerParameters(dwSessionID, pParameters, pdwError);
  }
  HRESULT SetGammaTable(DWORD dwSessionID, DWORD dwTableSize, const BYTE* pRed, const BYTE* pGreen, const BYTE* pBlue,
                        DWORD* pdwError) override {
    return m_Vendor.SetGammaTable(dwSessionID, dwTableSize, pRed, pGreen, pBlue, pdwError);
  }
  HRESULT StartScan(DWORD dwSessionID, DWORD* pdwError) override { return m_Vendor.StartScan(dwSessionID, pdwError); }
  HRESULT StopScan(DWORD dwSessionID, DWORD* pdwError) override { return m_Vendor.StopScan(dwSessionID, pdwError); }
  HRESULT ReadScan(DWORD dwSessionID, BYTE* pBuffer, DWORD dwBufferLength, DWORD* pdwError) override {
    return m_Vendor.ReadScan(dwSessionID, pBuffer, dwBufferLength, pdwError);
  }
  HRESULT ReadScanEx(DWORD dwSessionID, BYTE* pBuffer, DWORD dwBufferLength, DWORD* pdwBytesRead,
                     DWORD* pdwError) override {
    return m_Vendor.ReadScanEx(dwSessionID, pBuffer, dwBufferLength, pdwBytesRead, pdwError);
  }

  // IButton
  HRESULT GetButtonCount(DWORD dwSessionID, WORD* pwCount, DWORD* pdwError) override {
    return m_Vendor.GetButtonCount(dwSessionID, pwCount, pdwError);
  }
  HRESULT GetButtonState(DWORD dwSessionID, BYTE byButton, BYTE* pbPressed, DWORD* pdwError) override {
    return m_Vendor.GetButtonState(dwSessionID, byButton, pbPressed, pdwError);
  }
  HRESULT GetButtonStateEx(DWORD dwSessionID, BYTE byCount, BYTE* pbPressed, DWORD* pdwError) override {
    return m_Vendor.GetButtonStateEx(dwSessionID, byCount, pbPressed, pdwError);
  }
  HRESULT ResetButton(DWORD dwSessionID, BYTE byButton, DWORD* pdwError) override {
    return m_Vendor.ResetButton(dwSessionID, byButton, pdwError);
  }
  HRESULT ResetButtonsEx(DWORD dwSessionID, DWORD* pdwError) override {
    return m_Vendor.ResetButtonsEx(dwSessionID, pdwError);
  }

  // IXPA
  HRESULT GetXPACapabilities(DWORD dwSessionID, XPA_CAPABILITIES* pCapabilities, DWORD* pdwError) override {
    return m_Vendor.GetXPACapabilities(dwSessionID, pCapabilities, pdwError);
  }
  HRESULT XPAIsReady(DWORD dwSessionID, BYTE* pbReady, DWORD* pdwError) override {
    return m_Vendor.XPAIsReady(dwSessionID, pbReady, pdwError);
  }
  HRESULT XPALampOn(DWORD dwSessionID, DWORD* pdwError) override { return m_Vendor.XPALampOn(dwSessionID, pdwError); }
  HRESULT XPALampOff(DWORD dwSessionID, DWORD* pdwError) override { return m_Vendor.XPALampOff(dwSessionID, pdwError); }

  // INVRAM
  HRESULT GetNVRAMCapabilities(DWORD dwSessionID, NVRAM_CAPABILITIES* pCapabilities, DWORD* pdwError) override {
    return m_Vendor.GetNVRAMCapabilities(dwSessionID, pCapabilities, pdwError);
  }
  HRESULT WriteNVRAM(DWORD dwSessionID, INT nOffset, DWORD dwCount, const BYTE* pData, DWORD* pdwWritten,
                     DWORD* pdwError) override {
    return m_Vendor.WriteNVRAM(dwSessionID, nOffset, dwCount, pData, pdwWritten, pdwError);
  }
  HRESULT ReadNVRAM(DWORD dwSessionID, INT nOffset, DWORD dwCount, BYTE* pData, DWORD* pdwRead,
                    DWORD* pdwError) override {
    return m_Vendor.ReadNVRAM(dwSessionID, nOffset, dwCount, pData, pdwRead, pdwError);
  }

  // INVRAMWrapper
  HRESULT GetNVRAMWrapperCapabilities(DWORD dwSessionID, NVRAMWrapper_CAPABILITIES* pCapabilities,
                                      DWORD* pdwError) override {
    return m_Vendor.GetNVRAMWrapperCapabilities(dwSessionID, pCapabilities, pdwError);
  }
  HRESULT GetNVRAMValue(DWORD dwSessionID, DWORD dwVariable, DWORD* pdwValue, DWORD* pdwError) override {
    return m_Vendor.GetNVRAMValue(dwSessionID, dwVariable, pdwValue, pdwError);
  }
  HRESULT SetNVRAMValue(DWORD dwSessionID, DWORD dwVariable, DWORD dwValue, DWORD* pdwError) override {
    return m_Vendor.SetNVRAMValue(dwSessionID, dwVariable, dwValue, pdwError);
  }
  HRESULT GetNVRAMString(DWORD dwSessionID, DWORD dwVariable, wchar_t** ppwszValue, DWORD* pdwError) override {
    // The text pointer goes from m_Vendor to the host untouched; this layer keeps no reference to
    // it and frees nothing.
    return m_Vendor.GetNVRAMString(dwSessionID, dwVariable, ppwszValue, pdwError);
  }
  HRESULT SetNVRAMString(DWORD dwSessionID, DWORD dwVariable, const wchar_t* pwszValue, DWORD* pdwError) override {
    return m_Vendor.SetNVRAMString(dwSessionID, dwVariable, pwszValue, pdwError);
  }
  HRESULT RAWWriteNVRAM(DWORD dwSessionID, INT nOffset, DWORD dwCount, const BYTE* pData, DWORD* pdwWritten,
                        DWORD* pdwError) override {
    // The RAW pair has the same parameter lists as WriteNVRAM and ReadNVRAM. The different names
    // matter: if two bases declared the same signature, a single override here would serve both.
    return m_Vendor.RAWWriteNVRAM(dwSessionID, nOffset, dwCount, pData, pdwWritten, pdwError);
  }
  HRESULT RAWReadNVRAM(DWORD dwSessionID, INT nOffset, DWORD dwCount, BYTE* pData, DWORD* pdwRead,
                       DWORD* pdwError) override {
    return m_Vendor.RAWReadNVRAM(dwSessionID, nOffset, dwCount, pData, pdwRead, pdwError);
  }

  // IHWProperty
  HRESULT GetHWPropString(DWORD dwSessionID, const wchar_t* pwszName, wchar_t** ppwszValue, DWORD* pdwError) override {
    return m_Vendor.GetHWPropString(dwSessionID, pwszName, ppwszValue, pdwError);
  }
  HRESULT GetHWPropValue(DWORD dwSessionID, const wchar_t* pwszName, DWORD* pdwValue, DWORD* pdwError) override {
    return m_Vendor.GetHWPropValue(dwSessionID, pwszName, pdwValue, pdwError);
  }

  // ILampTimer
  HRESULT SetLampTimer(DWORD dwSessionID, WORD wTimeout, DWORD* pdwError) override {
    return m_Vendor.SetLampTimer(dwSessionID, wTimeout, pdwError);
  }

  // ILog
  HRESULT LogString(DWORD dwLevelMask, const wchar_t* pwszText) override {
    // Needs no session and has no error argument, so a null text is reported by E_POINTER alone.
    // The text is cut at 255 characters, and the implementation ignores dwLevelMask.
    return m_Vendor.LogString(dwLevelMask, pwszText);
  }
  // Also works without a session. The answer is exactly 1 or 0, and 0 when there are no log
  // settings.
  HRESULT IsEnabled(DWORD dwLevelMask, BYTE* pbEnabled) override { return m_Vendor.IsEnabled(dwLevelMask, pbEnabled); }

 private:
  // Held by value, so it lives exactly as long as the interface pointers are valid. Its destructor
  // deletes the log and ends the log settings. Deleting the object through a base pointer would be
  // undefined behaviour, as the bases have no virtual destructor, and this cleanup could not be
  // relied on.
  CVendorImpl m_Vendor;
};

}  // namespace velkmodule

#pragma GCC diagnostic pop

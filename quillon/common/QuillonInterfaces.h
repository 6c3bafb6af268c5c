// The Quillon scanner access interfaces and the host's interface table.
//
// Each interface is an abstract class with only pure virtual operations, no
// data and no destructor slot: the host calls an operation through the
// interface's table of virtual operations at a fixed slot, so declaration
// order is slot order and must never change. A derived interface appends its
// operations after its base's (single inheritance), so a pointer to the most
// derived interface of a chain also serves every base in the chain.
//
// Conventions of every operation except the two of ILog:
//   - the first argument is the session id, the last the device-error
//     pointer (DWORD*, 32 bits on every platform);
//   - the result is S_OK, E_POINTER (a required pointer, the device-error
//     pointer in particular, is null; nothing done, nothing written) or
//     E_FAIL (the device error says why);
//   - wide strings (32-bit wchar_t) and arrays handed out through a double
//     pointer are allocated by the module with malloc and freed by the caller
//     with free; records and buffers passed in are only borrowed.
#pragma once

#include "QuillonRecords.h"
#include "WinTypes.h"

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

class IScanner {
 public:
  virtual HRESULT OpenScannerSession(const wchar_t* pwszDeviceName, DWORD dwDeviceIOType, DWORD* pdwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT CloseScannerSession(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT LockScanner(DWORD dwSessionID, WORD wLockParam, DWORD dwLockParam, DWORD* pdwError) = 0;
  virtual HRESULT UnlockScanner(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT GetLampStatus(DWORD dwSessionID, BYTE* pbLampOn, DWORD* pdwError) = 0;
  virtual HRESULT LampOn(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT LampOff(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT GetScannerCapabilities(DWORD dwSessionID, SCANNER_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT GetBufferInfo(DWORD dwSessionID, const SCANNER_PARAMETERS* pParameters, BUFFER_INFO* pBufferInfo, DWORD* pdwError) = 0;
  virtual HRESULT InitializeScanner(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT ResetScanner(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT SetScannerParameters(DWORD dwSessionID, const SCANNER_PARAMETERS* pParameters, DWORD* pdwError) = 0;
  virtual HRESULT SetGammaTable(DWORD dwSessionID, DWORD dwTableSize, const BYTE* pRed, const BYTE* pGreen, const BYTE* pBlue, DWORD* pdwError) = 0;
  virtual HRESULT StartScan(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT StopScan(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT ReadScan(DWORD dwSessionID, BYTE* pBuffer, DWORD dwBufferLength, DWORD* pdwError) = 0;
  virtual HRESULT ReadScanEx(DWORD dwSessionID, BYTE* pBuffer, DWORD dwBufferLength, DWORD* pdwBytesRead, DWORD* pdwError) = 0;
};

class IButton {
 public:
  virtual HRESULT GetButtonCount(DWORD dwSessionID, WORD* pwCount, DWORD* pdwError) = 0;
  virtual HRESULT GetButtonState(DWORD dwSessionID, BYTE byButton, BYTE* pbPressed, DWORD* pdwError) = 0;
  virtual HRESULT GetButtonStateEx(DWORD dwSessionID, BYTE byCount, BYTE* pbPressed, DWORD* pdwError) = 0;
  virtual HRESULT ResetButton(DWORD dwSessionID, BYTE byButton, DWORD* pdwError) = 0;
  virtual HRESULT ResetButtonsEx(DWORD dwSessionID, DWORD* pdwError) = 0;
};

class IADF {
 public:
  virtual HRESULT GetADFCapabilities(DWORD dwSessionID, ADF_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT ADFPaperFeed(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT ADFIsReady(DWORD dwSessionID, BYTE* pbReady, DWORD* pdwError) = 0;
};

class IADF2 : public IADF {
 public:
  virtual HRESULT GetADF2Capabilities(DWORD dwSessionID, ADF2_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT SetADFOptions(DWORD dwSessionID, DWORD dwOptions, DWORD* pdwError) = 0;
  virtual HRESULT ADFEjectMedia(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT ADF2PaperFeed(DWORD dwSessionID, DWORD* pdwPageLength, DWORD* pdwError) = 0;
};

class IADF3 : public IADF2 {
 public:
  virtual HRESULT GetADF3Capabilities(DWORD dwSessionID, ADF3_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT GetHWDuplexToggleState(DWORD dwSessionID, BYTE* pbState, DWORD* pdwError) = 0;
  virtual HRESULT SetHWDuplexToggleState(DWORD dwSessionID, BYTE bState, DWORD* pdwError) = 0;
  virtual HRESULT ADFStartJob(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT ADFEndJob(DWORD dwSessionID, DWORD* pdwError) = 0;
};

class IADF4 : public IADF3 {
 public:
  virtual HRESULT GetADF4Capabilities(DWORD dwSessionID, ADF4_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT GetADFInputTrayCapabilities(DWORD dwSessionID, WORD wInputTray, ADF_INTRAY_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT SetADFInputTray(DWORD dwSessionID, WORD wInputTray, DWORD* pdwError) = 0;
  virtual HRESULT IsInputTrayLoaded(DWORD dwSessionID, WORD wInputTray, BYTE* pbLoaded, DWORD* pdwError) = 0;
  virtual HRESULT GetCurrentSide(DWORD dwSessionID, DWORD* pdwSide, DWORD* pdwError) = 0;
  virtual HRESULT GetADFLampStatus(DWORD dwSessionID, BYTE* pbLampOn, DWORD* pdwError) = 0;
  virtual HRESULT ADFLampOn(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT ADFLampOff(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT GetADFExtendedErrorInfo(DWORD dwSessionID, DWORD* pdwError) = 0;
};

// Published in no slot: a module that implements it reaches it only from inside.
class IADFDiagnostic {
 public:
  virtual HRESULT DiagnosticCommand(DWORD dwSessionID, DWORD dwTest, DWORD dwParam1, DWORD dwParam2, DWORD* pdwError) = 0;
  virtual HRESULT DiagnosticStatus(DWORD dwSessionID, DWORD dwTest, DWORD* pdwResult, DWORD* pdwError) = 0;
};

class IXPA {
 public:
  virtual HRESULT GetXPACapabilities(DWORD dwSessionID, XPA_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT XPAIsReady(DWORD dwSessionID, BYTE* pbReady, DWORD* pdwError) = 0;
  virtual HRESULT XPALampOn(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT XPALampOff(DWORD dwSessionID, DWORD* pdwError) = 0;
};

class IXPA2 : public IXPA {
 public:
  virtual HRESULT GetXPALampStatus(DWORD dwSessionID, BYTE* pbLampOn, DWORD* pdwError) = 0;
};

class IXPA3 : public IXPA2 {
 public:
  virtual HRESULT GetXPA3Capabilities(DWORD dwSessionID, XPA3_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT GetTemplateCapabilities(DWORD dwSessionID, WORD wTemplateType, TEMPLATE_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT GetMediaCapabilities(DWORD dwSessionID, WORD wMediaType, MEDIA_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT TemplateDetect(DWORD dwSessionID, WORD* pwTemplateType, DWORD* pdwError) = 0;
};

class INVRAM {
 public:
  virtual HRESULT GetNVRAMCapabilities(DWORD dwSessionID, NVRAM_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT WriteNVRAM(DWORD dwSessionID, INT nOffset, DWORD dwCount, const BYTE* pData, DWORD* pdwWritten, DWORD* pdwError) = 0;
  virtual HRESULT ReadNVRAM(DWORD dwSessionID, INT nOffset, DWORD dwCount, BYTE* pData, DWORD* pdwRead, DWORD* pdwError) = 0;
};

class INVRAMWrapper {
 public:
  virtual HRESULT GetNVRAMWrapperCapabilities(DWORD dwSessionID, NVRAMWrapper_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT GetNVRAMValue(DWORD dwSessionID, DWORD dwVariable, DWORD* pdwValue, DWORD* pdwError) = 0;
  virtual HRESULT SetNVRAMValue(DWORD dwSessionID, DWORD dwVariable, DWORD dwValue, DWORD* pdwError) = 0;
  virtual HRESULT GetNVRAMString(DWORD dwSessionID, DWORD dwVariable, wchar_t** ppwszValue, DWORD* pdwError) = 0;
  virtual HRESULT SetNVRAMString(DWORD dwSessionID, DWORD dwVariable, const wchar_t* pwszValue, DWORD* pdwError) = 0;
  virtual HRESULT RAWWriteNVRAM(DWORD dwSessionID, INT nOffset, DWORD dwCount, const BYTE* pData, DWORD* pdwWritten, DWORD* pdwError) = 0;
  virtual HRESULT RAWReadNVRAM(DWORD dwSessionID, INT nOffset, DWORD dwCount, BYTE* pData, DWORD* pdwRead, DWORD* pdwError) = 0;
};

class IControlPanel {
 public:
  virtual HRESULT GetControlPanelCapabilities(DWORD dwSessionID, CONTROL_PANEL_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT GetControlPanelValue(DWORD dwSessionID, DWORD dwValueBit, DWORD* pdwValue, DWORD* pdwError) = 0;
  virtual HRESULT SetControlPanelValue(DWORD dwSessionID, DWORD dwValueBit, DWORD dwValue, DWORD* pdwError) = 0;
  virtual HRESULT SetCodePage(DWORD dwSessionID, DWORD dwCodePage, DWORD* pdwError) = 0;
  virtual HRESULT GetControlPanelString(DWORD dwSessionID, DWORD dwStringBit, wchar_t** ppwszValue, DWORD* pdwSizeInBytes, DWORD* pdwError) = 0;
  virtual HRESULT SetControlPanelString(DWORD dwSessionID, DWORD dwStringBit, const wchar_t* pwszValue, DWORD dwLength, DWORD* pdwError) = 0;
  virtual HRESULT SetControlPanelDestinationString(DWORD dwSessionID, DWORD dwIndex, const wchar_t* pwszDestination, DWORD* pdwError) = 0;
};

class IControlPanel2 : public IControlPanel {
 public:
  virtual HRESULT SetControlPanelDestinationInfoPair(DWORD dwSessionID, DWORD dwIndex, const wchar_t* pwszDestination, DWORD dwDestinationID, DWORD* pdwError) = 0;
  virtual HRESULT GetControlPanelDestinationIDList(DWORD dwSessionID, DWORD* pdwCount, DWORD** ppdwIDs, DWORD* pdwError) = 0;
};

class IStringTable {
 public:
  virtual HRESULT GetStringTableCapabilities(DWORD dwSessionID, STRINGTABLE_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT LoadDefaultStringTable(DWORD dwSessionID, DWORD* pdwError) = 0;
  virtual HRESULT SetStringTable(DWORD dwSessionID, DWORD dwSize, const BYTE* pTable, DWORD* pdwError) = 0;
};

class ILampTimer {
 public:
  virtual HRESULT SetLampTimer(DWORD dwSessionID, WORD wTimeout, DWORD* pdwError) = 0;
};

class ICalibrationSettings {
 public:
  virtual HRESULT SetCalibrationType(DWORD dwSessionID, DWORD dwType, DWORD* pdwError) = 0;
  virtual HRESULT SetCalibrationArea(DWORD dwSessionID, const CALIBRATION_AREA* pArea, DWORD* pdwError) = 0;
  virtual HRESULT GetCurrentCalibrationGain(DWORD dwSessionID, DWORD* pdwGain1, DWORD* pdwGain2, DWORD* pdwGain3, DWORD* pdwGain4, DWORD* pdwGain5, DWORD* pdwGain6, DWORD* pdwError) = 0;
};

class IHWProperty {
 public:
  virtual HRESULT GetHWPropString(DWORD dwSessionID, const wchar_t* pwszName, wchar_t** ppwszValue, DWORD* pdwError) = 0;
  virtual HRESULT GetHWPropValue(DWORD dwSessionID, const wchar_t* pwszName, DWORD* pdwValue, DWORD* pdwError) = 0;
};

class IConvolution {
 public:
  virtual HRESULT GetConvolutionCapabilities(DWORD dwSessionID, CONVOLUTION_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT SetConvolutionMatrices(DWORD dwSessionID, WORD wCount, WORD wSize, const BYTE* pMatrix1, BYTE byDivisor1, const BYTE* pMatrix2, BYTE byDivisor2, const BYTE* pMatrix3, BYTE byDivisor3, DWORD* pdwError) = 0;
};

class IDither {
 public:
  virtual HRESULT GetDitherCapabilities(DWORD dwSessionID, DITHER_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT SetDither8x8Matrix(DWORD dwSessionID, const DITHER8x8_MATRIX* pMatrix, DWORD* pdwError) = 0;
  virtual HRESULT SetDither16x16Matrix(DWORD dwSessionID, const DITHER16x16_MATRIX* pMatrix, DWORD* pdwError) = 0;
};

// Neither operation takes a session id or a device error; both answer 0.
class ILog {
 public:
  virtual HRESULT LogString(DWORD dwLevelMask, const wchar_t* pwszText) = 0;
  virtual HRESULT IsEnabled(DWORD dwLevelMask, BYTE* pbEnabled) = 0;
};

class ICompression {
 public:
  virtual HRESULT GetCompressionCapabilities(DWORD dwSessionID, COMPRESSION_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT SetCompressionType(DWORD dwSessionID, DWORD dwType, DWORD* pdwError) = 0;
  virtual HRESULT SetCompressionLongevity(DWORD dwSessionID, DWORD dwLongevity, DWORD* pdwError) = 0;
  virtual HRESULT SetCompressionOption(DWORD dwSessionID, DWORD dwOption, DWORD dwValue, DWORD* pdwError) = 0;
};

class ILampInstantWarmup {
 public:
  virtual HRESULT GetLampInstantWarmupState(DWORD dwSessionID, BYTE* pbState, DWORD* pdwError) = 0;
  virtual HRESULT SetLampInstantWarmupState(DWORD dwSessionID, BYTE bState, DWORD* pdwError) = 0;
};

class ISPF {
 public:
  virtual HRESULT GetSPFCapabilities(DWORD dwSessionID, SPF_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT GetSPFData(DWORD dwSessionID, DWORD dwSize, BYTE* pData, DWORD* pdwError) = 0;
};

class IResCCD {
 public:
  virtual HRESULT GetResCCDCapabilities(DWORD dwSessionID, WORD wScanMethod, RESCCD_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
};

// The host's receiver of driver events. The module calls it on the thread of
// the operation in progress, only for subscribed events, and ignores the result.
class IEventCallback {
 public:
  virtual HRESULT OnDriverEvent(DWORD dwSessionID, QUILLON_EVENT dwEvent, DWORD dwValue, DWORD* pdwError) = 0;
};

class IEventNotify {
 public:
  virtual HRESULT GetEventCapabilities(DWORD dwSessionID, EVENT_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT SendAppEvent(DWORD dwSessionID, QUILLON_EVENT dwEvent, DWORD* pdwError) = 0;
  virtual HRESULT SubscribeDriverEvents(DWORD dwSessionID, IEventCallback* pCallback, QUILLON_EVENT dwEvents, DWORD* pdwError) = 0;
  virtual HRESULT UnsubscribeDriverEvents(DWORD dwSessionID, QUILLON_EVENT dwEvents, DWORD* pdwError) = 0;
};

class IColorDropout {
 public:
  virtual HRESULT GetColorDropoutCapabilities(DWORD dwSessionID, COLORDROPOUT_CAPABILITIES* pCapabilities, DWORD* pdwError) = 0;
  virtual HRESULT ColorDropout(DWORD dwSessionID, WORD wCount, const WORD* pwLevels, const QUILLON_RGB* pColors, DWORD* pdwError) = 0;
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// ---------------------------------------------------------------------------
// The interface table

// Fixed slot of each published interface. Slots not named here carry no
// interface and are always null.
enum QuillonInterfaceSlot : int {
  SLOT_ISCANNER = 0,
  SLOT_IBUTTON = 1,
  SLOT_IADF = 2,
  SLOT_IADF2 = 3,
  SLOT_IXPA = 4,
  SLOT_IXPA2 = 5,
  SLOT_INVRAM = 6,
  SLOT_INVRAMWRAPPER = 7,
  SLOT_ICONTROLPANEL = 8,
  SLOT_ICONTROLPANEL2 = 9,
  SLOT_ISTRINGTABLE = 10,
  SLOT_ILAMPTIMER = 11,
  SLOT_ICALIBRATIONSETTINGS = 13,
  SLOT_IHWPROPERTY = 14,
  SLOT_ICONVOLUTION = 15,
  SLOT_IDITHER = 16,
  SLOT_ILOG = 17,
  SLOT_ICOMPRESSION = 18,
  SLOT_ILAMPINSTANTWARMUP = 19,
  SLOT_IADF3 = 20,
  SLOT_IADF4 = 21,
  SLOT_ISPF = 25,
  SLOT_IXPA3 = 26,
  SLOT_IRESCCD = 28,
  SLOT_IEVENTNOTIFY = 29,
  SLOT_ICOLORDROPOUT = 31,
};

inline constexpr int QUILLON_INTERFACE_SLOTS = 60;
// OpenMacQuillon hands over the module's slots 0-35 and nulls the rest.
inline constexpr int QUILLON_PUBLISHED_SLOTS = 36;

// The host's table, passed by address. A slot holds null or the address of
// the module's sub-object for that slot's interface: a module stores
// static_cast<IXxx*>(this), and the host casts the slot back to IXxx*.
struct InterfaceTable {
  void* pInterface[QUILLON_INTERFACE_SLOTS];
};

static_assert(sizeof(InterfaceTable) == QUILLON_INTERFACE_SLOTS * sizeof(void*));
static_assert(sizeof(IScanner) == sizeof(void*), "an interface holds only its table pointer");

// Typed read of one slot, for hosts and tests: QuillonSlot<IADF4>(t, SLOT_IADF4).
template <class Interface>
inline Interface* QuillonSlot(const InterfaceTable& table, int slot) {
  if (slot < 0 || slot >= QUILLON_INTERFACE_SLOTS) return nullptr;
  return static_cast<Interface*>(table.pInterface[slot]);
}

// The microcontroller's command set on top of the nibble bus: panel, LEDs,
// buttons, document feeder, transparency adapter, instant warm-up, firmware
// version and CCD type. These are operations of the Asic layer; they live in
// their own class over the scan controller so that the layer can take them
// over as they are.
#pragma once

#include "ScanCtrl.h"

namespace morx {

class AsicBus {
 public:
  explicit AsicBus(ScanCtrl& ctrl) : m_Ctrl(ctrl) {}

  INT SwitchButtonResponse(BYTE on);
  void SwitchPowerSave(BYTE on);
  BOOL SwitchCancelButton(BYTE on);
  void SetErrorCode(BYTE code);
  void SetLampInstantWarmupState(BYTE state);
  void GetLampInstantWarmupState(BYTE* state);
  INT SetControlPanelValue(DWORD variable, DWORD value);
  INT GetControlPanelValue(DWORD variable, DWORD* value);
  void GetFirmwareVersion(char* text);  // at least 5 bytes
  BOOL GetDeviceStatus(BYTE type);
  BOOL ClearADFError();
  BYTE EjectADFPaper();
  BYTE FeedADFPaper(float* length);
  BYTE CheckADFState(BYTE* hatchClosed, BYTE* paperPresent);
  // The status the feeder operations answer when the microcontroller gives
  // no complete reply: no feeder code, so the front end reports a general
  // feeder error.
  static constexpr BYTE kFeederNoAnswer = 0xFF;
  WORD GetButtonStatus();
  INT ResetButtonStatus();
  // The CCD type the microcontroller reports (0 Toshiba, nonzero Sony).
  BYTE GetCCDType();

  // The transparency-adapter flag of the Asic layer (all ones once the
  // device property has been logged).
  DWORD m_dwXpaAdapterFlag = 0;

 private:
  BOOL FeederExchange(BYTE sub, BYTE* reply, INT length);
  ScanCtrl& m_Ctrl;
};

}  // namespace morx

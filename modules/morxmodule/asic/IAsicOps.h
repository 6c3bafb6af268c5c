// The device operations of the Asic layer that the engine's carriage, NVRAM,
// device-record, calibration and optics routines use, as one small abstract
// interface: the routines run against the real Asic (AsicOps) or against a
// scripted fake in tests.
#pragma once

#include <cstdint>

#include "WinTypes.h"

namespace morx {

struct sKesstoParam;

class IAsicOps {
 public:
  virtual ~IAsicOps() = default;

  // Scans.
  virtual BOOL SetScanParameter(BYTE* size, void* param) = 0;
  virtual INT ReadScanData(WORD lines, void* destination, INT unused, INT fetchMode) = 0;
  virtual BOOL CancelScan() = 0;

  // Carriage.
  virtual BOOL GetMotorStatus() = 0;
  virtual BOOL SwitchMotorPower(BYTE on) = 0;
  virtual BOOL AutoRunMotor(float stepTime, int16_t steps) = 0;
  virtual BOOL StartAutoGoHome(float stepTime) = 0;
  virtual BOOL GetHomeSensorStatus() = 0;
  virtual void SwitchHomeSensor(BYTE on) = 0;

  // Lamps and front end.
  virtual BOOL SwitchLampPower(BYTE lamp, BYTE on) = 0;
  virtual BOOL SetLampLuminance(BYTE pwm) = 0;
  virtual BOOL GetLampStatus(BYTE lamp) = 0;
  virtual BOOL SetAspOffset(const int16_t* offsets) = 0;
  virtual BOOL SetAspGainCode(const BYTE* gains) = 0;
  virtual BOOL SetAspClamping(const BYTE* clamp) = 0;
  virtual BOOL DownLoadShadingData(BYTE white, WORD pixels, const void* planes) = 0;
  virtual BOOL DownLoadGammaTable(const void* tables) = 0;

  // NVRAM words and the device data record.
  virtual BOOL ReadNvramW(BYTE address, BYTE count, WORD* words) = 0;
  virtual BOOL WriteNvramW(BYTE address, BYTE count, const WORD* words) = 0;
  virtual BOOL SaveDataCache(const BYTE* record) = 0;
  virtual BOOL ReadDataCache(BYTE* record) = 0;

  // Microcontroller commands the NVRAM view and the record need.
  virtual INT SwitchButtonResponse(BYTE on) = 0;
  virtual void SwitchPowerSave(BYTE on) = 0;
  virtual BOOL SwitchCancelButton(BYTE on) = 0;
  virtual void SetLampInstantWarmupState(BYTE state) = 0;
};

}  // namespace morx

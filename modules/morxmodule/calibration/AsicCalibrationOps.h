// The calibration operations over the engine's Asic layer: lamp, front end,
// shading download, scans and carriage go to the Asic operations and the
// carriage moves; the device data record and the profile cache are the
// engine's. The scan programming is the front end's PassScanParameter: it
// sets Features bits 1 and 3, the pixel width and the driver word 0x8000
// before Asic programs and starts the scan.
#pragma once

#include <memory>

#include "Asic.h"
#include "CalibrationOps.h"
#include "Carriage.h"
#include "DeviceRecordStore.h"

namespace morx {

class AsicCalibrationOps : public CalibrationOps {
 public:
  AsicCalibrationOps(IAsicOps& asic, Carriage& carriage, DeviceRecordStore& store, ProfileCache& cache);

  // The profile-cache slot of the scan being calibrated.
  void SetProfileSlot(bool colourOrPreview, DWORD timingMode, DWORD greyChannel);

  void SwitchLampPower(BYTE lamp, BYTE on) override;
  void SetLampLuminance(BYTE pwm) override;
  BYTE GetLampStatus(BYTE lamp) override;
  void SetAspOffset(const int16_t* offsets) override;
  void SetAspGainCode(const BYTE* gains) override;
  void SetAspClamping(const BYTE* clamp) override;
  void DownLoadShadingData(BYTE white, WORD pixels, const WORD* planes) override;
  BYTE PassScanParameter(ScanParamBlock* block, BYTE pixelWidth, BYTE dataFormat) override;
  INT ReadScanData(WORD lines, void* destination, INT fetchMode) override;
  void CancelScan() override;
  void StartAutoGoHome(float stepTime) override;
  WORD MoveCarriage(int16_t target, float stepTime) override;
  BYTE WaitMotorStill() override;
  void ReturnCarriage(BYTE fast) override;
  void SetCarriagePos(int16_t position) override;
  BYTE* DataRecord() override;
  BOOL SaveDataCache(const BYTE* record) override;
  void SaveProfileData(const WORD* white, const WORD* black) override;
  BYTE ReadProfileData(WORD* white, WORD* black) override;
  BYTE* ImageWorkBuffer(DWORD* size) override;

 private:
  IAsicOps& m_Asic;
  Carriage& m_Carriage;
  DeviceRecordStore& m_Store;
  ProfileCache& m_Cache;
  bool m_bColour = true;
  bool m_bScanProgrammed = false;  // the last internal scan was programmed and started
  DWORD m_nMode = 0;
  DWORD m_nGreyChannel = 1;
  std::unique_ptr<BYTE[]> m_pWork;
};

}  // namespace morx

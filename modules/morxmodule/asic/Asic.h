// The Asic command layer of the Genesys engine: turns the engine's requests
// into work on the GL841 controller through the scan driver it owns. It
// programs a scan from one parameter block, reads scan lines, cancels a scan,
// runs and homes the carriage, switches and probes the lamps, loads the
// analog front end, downloads shading and gamma tables, reads and writes the
// NVRAM words and the device data record, and exchanges the device and
// controller property records, and sends the microcontroller's commands over
// the controller's nibble bus.
//
// Asic itself has no virtual operations; AsicOps adapts it to IAsicOps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "DeviceRecord.h"
#include "GLAPI.h"
#include "IAsicOps.h"

namespace morx {

// Bits per channel as a one-bit code.
enum ePixelWidth : BYTE {
  PW_1 = 1,
  PW_2 = 2,
  PW_4 = 4,
  PW_8 = 8,
  PW_10 = 16,
  PW_12 = 32,
  PW_14 = 64,
  PW_16 = 128,
};

enum : DWORD {
  kFeatRepeatParams = 1u << 0,
  kFeatStillMode = 1u << 2,
  kFeatAutoGoHome = 1u << 4,
  kFeatCoverSmear = 1u << 5,
  kFeatAlignColor = 1u << 6,
  kFeatAcceleration = 1u << 7,
  kFeatShadingA = 1u << 8,
  kFeatShadingB = 1u << 9,
  kFeatGamma = 1u << 10,
};

// The 52-byte scan parameter block (every field at its natural alignment).
struct sKesstoParam {
  WORD ScanBeginPixel;     // 0: at the optical resolution
  WORD ScanLinePixels;     // 2: at PixelResolution
  WORD ScanBeginLine;      // 4: motor steps from home
  WORD TotalScanLines;     // 6
  WORD PixelResolution;    // 8
  WORD MotorResolution;    // 10
  BYTE Mono;               // 12: nonzero for one channel
  BYTE MonoChannel;        // 13
  BYTE PixelWidth;         // 14: ePixelWidth; replaced by its bits
  BYTE Reserved15;
  float ExposureTime;      // 16: ms
  BYTE Reserved20[12];
  float SeparatedExposure[3];  // 32: all 0 = one common exposure
  WORD DriverByte;         // 44
  BYTE LumpPixels;         // 46
  BYTE DummyLines;         // 47
  DWORD Features;          // 48
};
static_assert(sizeof(sKesstoParam) == 52);
static_assert(offsetof(sKesstoParam, ExposureTime) == 16 && offsetof(sKesstoParam, SeparatedExposure) == 32 &&
              offsetof(sKesstoParam, DriverByte) == 44 && offsetof(sKesstoParam, Features) == 48);

class Asic {
 public:
  // Longest wait for the controller to start delivering image data after a
  // scan is enabled (handshake, then the first half line).
  static constexpr DWORD kScanStartTimeoutMs = 10000;
  static constexpr DWORD kShadingWords = 135168;
  static constexpr DWORD kShadingPlaneWords = 22528;

  Asic();
  ~Asic();
  Asic(const Asic&) = delete;
  Asic& operator=(const Asic&) = delete;

  // Command layer.
  BOOL InitiateAsic();
  BOOL ClearOffAsic();
  BOOL LogDeviceProperty(BYTE* size, DeviceProperty* record);
  BOOL GetAsicProperty(BYTE* size, AsicProperty* record);
  BOOL SetScanParameter(BYTE* size, void* param);
  INT ReadScanData(WORD lines, void* destination, INT unused, INT fetchMode);
  BOOL CancelScan();
  static DWORD Enum2Color(BYTE pixelWidth);
  // The line period of a scan in pixel periods: at least the sensor's line
  // (by optical resolution) over lumping and clock divisor, at least the
  // exposure; saturated to 16 bits. lump and tg must be at least 1.
  static WORD LinePeriod(DWORD optical, DWORD lump, DWORD tg, float exposureMs, double periodMs);
  static void ShowScanParameter(const sKesstoParam* p);

  // Device operations.
  BOOL GetMotorStatus();
  BOOL SwitchMotorPower(BYTE on);
  BOOL AutoRunMotor(float stepTime, int16_t steps);
  BOOL StartAutoGoHome(float stepTime);
  BOOL GetHomeSensorStatus();
  void SwitchHomeSensor(BYTE) {}
  void SwitchBulbPower(BYTE, BYTE) {}
  BOOL GetCoverStatus() { return 0; }
  BOOL SwitchLampPower(BYTE lamp, BYTE on);
  BOOL SetLampLuminance(BYTE pwm);
  BOOL GetLampStatus(BYTE lamp);
  BOOL SetLampTimeout(WORD timeout);
  BOOL SwitchAsicPower(BYTE on);
  BOOL SetAspOffset(const int16_t* offsets);
  BOOL SetAspGainCode(const BYTE* gains);
  BOOL SetAspClamping(const BYTE* clamp);
  BOOL DownLoadShadingData(BYTE white, WORD pixels, const void* planes);
  BOOL DownLoadGammaTable(const void* tables);
  BOOL WriteNvramW(BYTE address, BYTE count, const WORD* words);
  BOOL ReadNvramW(BYTE address, BYTE count, WORD* words);
  BOOL SaveDataCache(const BYTE* record);
  BOOL ReadDataCache(BYTE* record);

  // Microcontroller commands (AsicMicro.cpp).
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
  void ClearKey();

  // Inspection and access for the engine above.
  GLAPI& Driver() { return *m_pGLAPI; }
  ScanCtrl& Ctrl() { return m_pGLAPI->Ctrl(); }
  // The transparency-adapter flag (all ones once the device property has
  // been logged); the presence probes ask the adapter only when it is set.
  DWORD m_dwXpaAdapterFlag = 0;
  const sKesstoParam& ScanParameters() const { return m_ScanParam; }
  const sKesstoParam& PreviousScanParameters() const { return m_PrevParam; }
  DWORD PreviousFeatures() const { return m_dwPrevFeatures; }
  BYTE LampOn() const { return m_byLampOn; }
  BYTE LampLuminance() const { return m_byLampLuminance; }
  DWORD ScanLength() const { return m_dwScanLength; }
  DWORD AlignmentLines() const { return m_dwAlignLines; }
  WORD DataCacheAddress() const { return m_wDataCacheAddress; }
  DWORD BytesPerLine() const { return m_dwBytesPerLine; }
  INT ScanRunning() const { return m_iScanRunning; }
  const int16_t* AspOffsets() const { return m_sAspOffset; }
  INT LampIsXpa() const { return m_iLampIsXpa; }
  double PixelPeriod() const { return m_dPixelPeriod; }
  const int16_t* SeparatedExposures() const { return m_sSeparated; }
  const WORD* ShadingTable() const { return m_pShading.get(); }
  const WORD* ShadingImage() const { return m_pShadingImage.get(); }
  const SlopeTblRec& FastMoveSlope() const { return m_FastMove; }
  bool ButtonTimerActive() const { return m_hButtonTimer != nullptr; }
  INT Connection() const { return m_iConnection; }
  WORD MotorBase() const { return m_wMotorBase; }

 protected:
  char m_szAsicName[8];
  WORD m_wAsicValue = 0;
  DeviceProperty m_DeviceProperty{};
  sKesstoParam m_ScanParam{};
  sKesstoParam m_PrevParam{};
  DWORD m_dwPrevFeatures = 0;
  BYTE m_byLampOn = 0;
  BYTE m_byLampLuminance = 48;
  // Kept wide: the alignment lines on top of 65,535 scan lines must not wrap.
  DWORD m_dwScanLength = 0;
  DWORD m_dwAlignLines = 0;
  WORD m_wDataCacheAddress = 0;
  SlopeTblRec m_FastMove;
  DWORD m_dwBytesPerLine = 0;
  INT m_iScanRunning = 0;
  std::unique_ptr<WORD[]> m_pShading;
  std::unique_ptr<WORD[]> m_pShadingImage;
  int16_t m_sAspOffset[3] = {};
  INT m_iVertResolution = 0;
  INT m_iHalfStep = 0;
  INT m_iStaggerDifference = 0;
  int16_t m_sSeparated[3] = {};
  INT m_iLampIsXpa = 0;
  double m_dPixelPeriod = 3.75e-7;
  HANDLE m_hButtonTimer = nullptr;
  std::unique_ptr<GLAPI> m_pGLAPI;
  INT m_iConnection = 1;
  WORD m_wMotorBase = 0;
  INT m_iModelRow = 0;

 private:
  BOOL FeederExchange(BYTE sub, BYTE* reply, INT length);
  void UpdatePixelPeriod();
  bool ValidScanParameter(const sKesstoParam& p) const;
  BOOL WaitForImageData();
  void ArmButtonTimer();
  INT ScanStepFactor() const;
  INT FastStepFactor() const;
};

// IAsicOps over one Asic.
class AsicOps : public IAsicOps {
 public:
  explicit AsicOps(Asic& asic) : m_Asic(asic) {}

  BOOL SetScanParameter(BYTE* size, void* param) override { return m_Asic.SetScanParameter(size, param); }
  INT ReadScanData(WORD lines, void* destination, INT unused, INT fetchMode) override {
    return m_Asic.ReadScanData(lines, destination, unused, fetchMode);
  }
  BOOL CancelScan() override { return m_Asic.CancelScan(); }
  BOOL GetMotorStatus() override { return m_Asic.GetMotorStatus(); }
  BOOL SwitchMotorPower(BYTE on) override { return m_Asic.SwitchMotorPower(on); }
  BOOL AutoRunMotor(float stepTime, int16_t steps) override { return m_Asic.AutoRunMotor(stepTime, steps); }
  BOOL StartAutoGoHome(float stepTime) override { return m_Asic.StartAutoGoHome(stepTime); }
  BOOL GetHomeSensorStatus() override { return m_Asic.GetHomeSensorStatus(); }
  void SwitchHomeSensor(BYTE on) override { m_Asic.SwitchHomeSensor(on); }
  BOOL SwitchLampPower(BYTE lamp, BYTE on) override { return m_Asic.SwitchLampPower(lamp, on); }
  BOOL SetLampLuminance(BYTE pwm) override { return m_Asic.SetLampLuminance(pwm); }
  BOOL GetLampStatus(BYTE lamp) override { return m_Asic.GetLampStatus(lamp); }
  BOOL SetAspOffset(const int16_t* offsets) override { return m_Asic.SetAspOffset(offsets); }
  BOOL SetAspGainCode(const BYTE* gains) override { return m_Asic.SetAspGainCode(gains); }
  BOOL SetAspClamping(const BYTE* clamp) override { return m_Asic.SetAspClamping(clamp); }
  BOOL DownLoadShadingData(BYTE white, WORD pixels, const void* planes) override {
    return m_Asic.DownLoadShadingData(white, pixels, planes);
  }
  BOOL DownLoadGammaTable(const void* tables) override { return m_Asic.DownLoadGammaTable(tables); }
  BOOL ReadNvramW(BYTE address, BYTE count, WORD* words) override { return m_Asic.ReadNvramW(address, count, words); }
  BOOL WriteNvramW(BYTE address, BYTE count, const WORD* words) override {
    return m_Asic.WriteNvramW(address, count, words);
  }
  BOOL SaveDataCache(const BYTE* record) override { return m_Asic.SaveDataCache(record); }
  BOOL ReadDataCache(BYTE* record) override { return m_Asic.ReadDataCache(record); }
  INT SwitchButtonResponse(BYTE on) override { return m_Asic.SwitchButtonResponse(on); }
  void SwitchPowerSave(BYTE on) override { m_Asic.SwitchPowerSave(on); }
  BOOL SwitchCancelButton(BYTE on) override { return m_Asic.SwitchCancelButton(on); }
  void SetLampInstantWarmupState(BYTE state) override { m_Asic.SetLampInstantWarmupState(state); }

 private:
  Asic& m_Asic;
};

}  // namespace morx

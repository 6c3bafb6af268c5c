// The calibration and optics half of the scan engine's front end: lamp
// lighting, checks and warm-up, the lamp PWM search, the reference mark and
// light-box searches, the AFE offset and gain searches, the exposure and
// dummy-line decision, the sampler and template scans, the white and black
// shading profiles, and the calibration sequence that ties them together
// before every scan.
//
// The members keep the names the rest of the engine knows them by; Toolkit
// derives from this class (beside Asic) and hands it the operations object
// that forwards to Asic, the carriage moves and the device data record
// (AsicCalibrationOps). The constructor only keeps the reference, so the
// operations object may be a member constructed after this base.
//
// Sound limits kept throughout: no division by zero and no infinity reaches
// an integer; windows taken from the device data record are held on the
// line; every search runs a fixed number of steps and every wait (lamp
// pauses, warm-up) ends at a deadline on GetTickCount.
#pragma once

#include <cstdint>
#include <vector>

#include "CalibrationOps.h"
#include "WinTypes.h"

namespace morx {

namespace cal {

// Offsets into the 384-byte device data record used here.
inline constexpr DWORD kRecStoredTimingMode = 36;  // u32
inline constexpr DWORD kRecAdapterSelected = 45;   // u8
inline constexpr DWORD kRecLampStable = 72;        // u16 x 2 (flatbed, transparency), luminance x 100
inline constexpr DWORD kRecLampSteady = 76;        // u16 x 2
inline constexpr DWORD kRecMaskGrey = 80;          // u16 calibrated timing modes, flatbed grey
inline constexpr DWORD kRecMaskColour = 82;        // flatbed colour or preview
inline constexpr DWORD kRecMaskXpa = 84;           // transparency

// The engine's internal error numbers recorded here.
inline constexpr DWORD kErrBadParamSize = 5;
inline constexpr DWORD kErrLampAbnormal = 10;

}  // namespace cal

class ToolkitCalibration {
 public:
  explicit ToolkitCalibration(CalibrationOps& ops);
  ToolkitCalibration(const ToolkitCalibration&) = delete;
  ToolkitCalibration& operator=(const ToolkitCalibration&) = delete;

  // --- Calibration (before every scan) ---
  void Calibration();
  void CorrectAspCoding();
  void DecideDarkOffset(BYTE repeat);
  void AdjustAnalogGain(BYTE repeat);
  void AdjustDarkOffset(BYTE repeat);
  void DecideIntegraTime();
  DWORD DecideTimingMode();
  BYTE CheckScanResolution(BYTE vertical, WORD dpi) const;
  WORD GetAspGainCode(float factor) const;
  float GetAnalogGainValue(WORD code) const;

  // --- Sampler and template scans ---
  void ConfigureSamplerScan(BYTE repeat, BYTE mono, BYTE pixelWidth, float exposure, float* unused);
  DWORD ScanSamplerData(BYTE repeat, BYTE mono, BYTE pixelWidth, float exposure, float* unused);
  void SampleTruePixel(BYTE repeat, float exposure, float* unused, double* mean);
  void SampleWeakPixel(BYTE repeat, float exposure, float* unused, float* result);
  void SamplePeakPixel(BYTE repeat, float exposure, float* unused, float* result);
  void ConfigureTempletScan(WORD beginPixel, WORD pixels, WORD beginLine, WORD lines);

  // --- Lamp and optics ---
  void TurnOnLamp();
  BYTE CheckLampStatus();
  double WarmUpLamp(BYTE quick);
  void AdjustLampLumen();
  BYTE CheckLightBoxObject();
  void DetectReferenceMark();
  void DetectLightBoxBound();
  BYTE GetScanData(BYTE cancel, WORD pixels, WORD lines, void* buffer);
  BOOL WriteDataCache();
  // Whether an engine-internal scan (lamp, optics, calibration) failed to
  // read its lines since the last clear: what was measured from it is not
  // the device's.
  bool InternalScanFailed() const { return m_bInternalScanFailed; }
  void ClearInternalScanFailure() { m_bInternalScanFailed = false; }

  // --- Shading profiles ---
  void ConfigureProfileScan(BYTE white, BYTE pixelWidth, WORD lines);
  void SampleWhiteProfile();
  void SampleBlackProfile();
  void SmoothShadingData();
  void CorrectShadingData();

  // The general scan's programming goes through Toolkit's own
  // PassScanParameter; it tells the read path what it programmed.
  void NoteProgrammedScan(BYTE pixelWidth, BYTE dataFormat, BYTE mono);

  // --- Derived values of the current model, sensor, mode and source ---
  DWORD Lump() const;
  DWORD LumpIndex() const { return Lump() > 1 ? 1 : 0; }
  bool Staggered() const;
  DWORD FirstPixel() const;
  DWORD FirstPixelStaggeredFull() const;
  DWORD ActivePixels() const;
  WORD ProfilePixels() const;  // N
  DWORD ExposureRow() const { return m_bColorOrPreview ? 0 : 1; }
  bool NegativeFilm() const { return m_bXpa && m_bNegative; }
  double OpticalDpi() const;
  double MotorBaseDpi() const;
  double SecondStepTime() const;
  double ThirdStepTime() const;
  double LampExposure() const;  // exposure of the lamp measurements

  // --- Configuration (set by the device configuration) ---
  DWORD m_nModel = 3;
  DWORD m_nSensorModel = 3;
  DWORD m_nAspChipSet = 3;
  BYTE m_bCcdChanged = 0;
  BYTE m_byConnection = 2;  // 1 full speed, 2 high speed
  DWORD m_dwResMaskX = 0x2DB6E;
  DWORD m_dwResMaskY = 0x2DB6E;

  // --- Scan settings (set by the scan set-up) ---
  BYTE m_bXpa = 0;
  DWORD m_bNegative = 0;
  BYTE m_bPreview = 0;
  BYTE m_bColorOrPreview = 1;
  DWORD m_nColorMode = 0;
  DWORD m_nGreyChannel = 1;
  BYTE m_bWide = 0;
  WORD m_wResX = 300;
  WORD m_wResY = 300;
  DWORD m_dwRawLineBytes = 0;
  DWORD m_nTimingMode = 0;
  BYTE m_bNegativeSeen = 0;
  BYTE m_bXpaShifted = 0;
  BYTE m_bInstantWarmup = 0;

  // --- Lamp state ---
  BYTE m_bLampWasLit = 0;
  BYTE m_bLampStable = 0;
  BYTE m_bLampSteady = 0;
  BYTE m_byLampPWM[2] = {255, 255};
  DWORD m_dwLampCheckMs = 0;

  // --- Optics results ---
  WORD m_wFlatbedOrigin[2] = {0, 0};
  WORD m_wXpaOrigin[2] = {0, 0};
  WORD m_wTemplateLine = 0;
  WORD m_wLightBoxLine = 0;
  float m_fFlatbedMargin = 0.24f;

  // --- Front-end coding ---
  BYTE m_byAspClamp[3] = {0, 0, 0};
  int16_t m_nAspOffset[3] = {0, 0, 0};
  BYTE m_byAspGain[3] = {0, 0, 0};

  // --- Exposure decision ---
  float m_fExposureTime = 0.0f;
  float m_fProfileExposure = 0.0f;
  float m_fSepExposure[3] = {0.0f, 0.0f, 0.0f};
  BYTE m_byDummyLines = 0;
  BYTE m_byProfileDummyLines = 0;

  DWORD m_dwCalibrationMs = 0;
  DWORD m_dwInternalError = 0;

  // --- Work areas ---
  std::vector<WORD> m_wWhiteProfile;  // three planes; word cal::kPlaneWords - 1 of each: white target
  std::vector<WORD> m_wBlackProfile;
  std::vector<BYTE> m_bySampler;      // three 8-bit sampler planes
  std::vector<WORD> m_wSampler;       // three 16-bit sampler planes

 protected:
  CalibrationOps& m_Ops;

 private:
  void LoadAspCoding();
  void LampOff();
  void LampBack();
  void LightSelected();
  WORD RecordWord(DWORD offset) const;
  void SetRecordWord(DWORD offset, WORD value);
  void ClearSourceMasks();
  BYTE Pass(BYTE pixelWidth, BYTE dataFormat);
  void DarkLevels(BYTE repeat, double exposure, float* d);
  BYTE* WorkBuffer(DWORD bytesNeeded);
  double SamplerRatio() const;
  bool TemplateEdges(const BYTE* image, DWORD w, DWORD h, DWORD firstLine, DWORD lines, WORD* x);

  ScanParamBlock m_CalParam;
  BYTE m_nProgPixelWidth = cal::kPixelWidth8;
  BYTE m_nProgDataFormat = cal::kDataFormatDelivered;
  BYTE m_bProgMono = 0;
  bool m_bInternalScanFailed = false;
  std::vector<BYTE> m_bySamplerArea;  // 8-bit sampler lines
  std::vector<float> m_fHi, m_fLo;    // max/mean and min/mean of the window
  std::vector<WORD> m_wScratch;
};

// Busy wait of ms milliseconds on GetTickCount, bounded by a count of short
// sleeps so that a clock that stands still cannot hold it.
void CalBusyWait(DWORD ms);

}  // namespace morx

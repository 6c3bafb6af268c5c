// Everything the engine knows about its scanner: scan-engine settings of the
// two sensor variants (row 0 Toshiba CCD, row 1 Sony CCD), register
// configurations, CCD and front-end blocks per speed, motor slope curves,
// microcontroller command presets, and the calibration, exposure and
// mechanics tables indexed by model, sensor, timing mode, lamp and channel.
#pragma once

#include "WinTypes.h"

namespace morx {

// {register, value, flags}; flags bit 0 marks a register for the initial upload.
struct RegSetting {
  BYTE reg;
  BYTE value;
  BYTE flags;
};

// A copied block of {register, value} pairs; the receiver frees it.
struct PairBlock {
  BYTE* data = nullptr;
  // Counts bytes rather than pairs: a six-byte front-end block is three pairs, so a loop over
  // pairs runs to size / 2.
  DWORD size = 0;  // bytes
};

// Row tables are declared with this size and carry no range check of their own, so a row outside 0
// and 1 has to be refused before indexing.
inline constexpr int kModelRows = 2;
// The per-resolution arrays of both sensor variants share this length. Raising it without
// extending the initialisers still compiles and leaves zeros in the new last entries.
inline constexpr int kResTblLen = 13;
inline constexpr int kSpeedsTblLen = 4;
inline constexpr int kNormalRegTblSize = 95;
inline constexpr int kFastGrayRegTblSize = 113;
// Block sizes are in bytes, two per pair: 64 bytes hold 32 pairs, 12 hold 6 and a front-end block
// of 6 holds 3.
inline constexpr int kCcdColorBlock = 64;
inline constexpr int kCcdLineArtBlock = 12;
inline constexpr int kAfeBlock = 6;
inline constexpr int kSlopeNumber = 8;

// Scalar model settings, indexed by model row.
extern const INT iModel_Mechanistic_Resolution[kModelRows];
extern const INT iModel_Max_Width[kModelRows];
extern const INT iModel_Max_Length[kModelRows];
extern const INT iModel_Line_Difference[kModelRows];
extern const INT iModel_BGR_Line_Sequence[kModelRows];
extern const INT iModel_Stagger_CCD[kModelRows];
extern const INT iModel_Stagger_Difference[kModelRows];
extern const INT iModel_Stagger_Pixel_Align_First[kModelRows];
extern const INT iModel_Motor_Half_Step_Always[kModelRows];
extern const INT iModel_Motor_Full_Step_Go_Home[kModelRows];
extern const INT iModel_Use_External_Motor_Slope[kModelRows];
extern const INT iModel_Scan_Watch_Dog_Timer[kModelRows];
extern const INT iModel_Motor_trigger_delay[kModelRows];
extern const INT iModel_Begin_Pixel_Offset[kModelRows];
extern const INT iModel_Begin_ScanLine_Offset[kModelRows];
extern const INT iModel_External_Crystal[kModelRows];
extern const INT iModel_System_Clock_Speed[kModelRows];
extern const INT iModel_Controller_Clock_Speed[kModelRows];
extern const INT iModel_Shading_Pixel_Offset[kModelRows];
extern const INT iModel_Single_Slope_Preview[kModelRows];
// The row tables below hold bare pointers, so a reader needs these lengths as loop limits. An
// entry larger than the array behind it, 4 speeds or 13 resolutions, would send the loop past the
// end.
extern const INT iModel_SpeedsTbl_Len[kModelRows];
extern const INT iModel_ResTbl_Len[kModelRows];
extern const INT iModel_Normal_RegTbl_Size[kModelRows];
extern const INT iModel_FastGray_RegTbl_Size[kModelRows];
extern const INT iModel_CCD_Tbl_Len[kModelRows][2];
extern const INT iModel_AFE_Tbl_Len[kModelRows][2];
extern const INT iModel_Shading_Enable[kModelRows];

namespace ToshibaSetting {
extern const INT iRegAvailable_Resolutions[kResTblLen];
extern const INT iRegResolutions_Speeds[kResTblLen];
extern const INT iRegMotorStyle[kResTblLen];
extern const INT iRegBackTrackSteps[kResTblLen];
extern const INT iRegAvailable_Speeds[kSpeedsTblLen];
extern const INT iReg_DummyPixelReparation[kSpeedsTblLen];
extern const float fReg_DummyExposure[kSpeedsTblLen];
extern const RegSetting nReg_Normal_Register_Setting[kNormalRegTblSize];
extern const RegSetting nReg_FastGray_Register_Setting[kFastGrayRegTblSize];
// Four blocks lie end to end, so block b starts at byte b * kCcdColorBlock: block 2 covers bytes
// 128 to 191. In the line-art table the same block starts at byte 24.
extern const BYTE nRegCCD_Color_Setting[4 * kCcdColorBlock];
extern const BYTE nRegCCD_LineArt_Setting[4 * kCcdLineArtBlock];
extern const BYTE nRegAFE_Color_Setting[4 * kAfeBlock];
extern const BYTE nRegAFE_LineArt_Setting[4 * kAfeBlock];
}  // namespace ToshibaSetting

namespace SonySetting {
extern const INT iRegAvailable_Resolutions[kResTblLen];
extern const INT iRegResolutions_Speeds[kResTblLen];
extern const INT iRegMotorStyle[kResTblLen];
extern const INT iRegBackTrackSteps[kResTblLen];
extern const INT iRegAvailable_Speeds[kSpeedsTblLen];
extern const INT iReg_DummyPixelReparation[kSpeedsTblLen];
extern const float fReg_DummyExposure[kSpeedsTblLen];
extern const RegSetting nReg_Normal_Register_Setting[kNormalRegTblSize];
// A pointer here, where the Toshiba counterpart is an array: sizeof gives the pointer's size, so
// the record count has to come from elsewhere.
extern const RegSetting* const nReg_FastGray_Register_Setting;
extern const BYTE nRegCCD_Color_Setting[4 * kCcdColorBlock];
extern const BYTE nRegCCD_LineArt_Setting[4 * kCcdLineArtBlock];
extern const BYTE nRegAFE_Color_Setting[4 * kAfeBlock];
extern const BYTE nRegAFE_LineArt_Setting[4 * kAfeBlock];
}  // namespace SonySetting

// Row tables of pointers.
extern const RegSetting* const nModel_Normal_Register_Setting[kModelRows];
extern const RegSetting* const nModel_FastGray_Register_Setting[kModelRows];
extern const INT* const iModel_Available_Resolutions[kModelRows];
extern const INT* const iModel_Available_Speeds[kModelRows];
extern const INT* const iModel_Resolutions_Speeds[kModelRows];
extern const INT* const iModel_MotorStyle[kModelRows];
extern const INT* const iModel_BackTrackSteps[kModelRows];
extern const INT* const iModel_DummyPixelReparation[kModelRows];
extern const float* const fModel_DummyExposure[kModelRows];
// Flattened to one dimension, so the index is 2 * row + kind with 0 for colour and 1 for line art:
// Sony line art is entry 3.
extern const BYTE* const nModel_CCD_Setting[2 * kModelRows];  // colour, line art per row
extern const BYTE* const nModel_AFE_Setting[2 * kModelRows];

// Motor slope curves: ascending speeds in pulses per second.
namespace MirabexSlope {
// ConvertPPSTable walks such a curve from its end to find the last speed below the target, so the
// order must stay ascending. If that speed is at index 100, entries 0 to 99 come from the curve
// and entries 100 and 101 hold the target's period.
extern const double Slope06[7];
extern const double Slope05[35];
extern const double Slope04[119];
extern const double Slope03[250];
extern const double Slope025[202];
extern const double Slope02[400];
extern const double Slope01[512];
// ConvertPPSTable reads at most the first 510 points, yet the table it returns can reach 512
// entries once the run speed is appended. FitSlopeTable then shortens it for the upload.
extern const double FastMove[512];
extern const double* const SlopeCurve[kSlopeNumber];
// Runs parallel to SlopeCurve: the same index must be used for both, since the pointer alone does
// not tell a 7-point curve from a 512-point one.
extern const INT SlopeLength[kSlopeNumber];
extern const INT SlopeNumber;
}  // namespace MirabexSlope
extern const double* const g_wAbsMotorSlope;  // 512 points, = Slope01
extern const double* const g_fAbsFMSleop;     // 512 points, = FastMove

// Microcontroller command presets.
extern const BYTE nFwGetCopyCnt[2];
extern const BYTE nFwSetCopyCnt[2];
extern const BYTE nFwClearKey[2];
extern const BYTE nFwSetLedOff[2];
extern const BYTE nFwSetLedOn[2];
extern const BYTE nFwSetLedFlash[2];
extern const BYTE nFwGetVersion[2];
extern const BYTE nFwPowerCtrl[2];
extern const BYTE nFwGetCCDType[2];
extern const BYTE nFwChkAPFStatus[2];
extern const BYTE nFwKeyNotResete[2];
// The one preset that is not two bytes long, so a length of 2 cannot be assumed for the whole
// group.
extern const BYTE nFwGetAPFResult[22];

// Device tables: m model 0-3, s sensor 0-4 (8 rows), t timing mode 0-11,
// x lamp (0 flatbed, 1 transparency), c channel, k lumping index.
extern const WORD cShadingResolution[16];
extern const WORD cScalingResolution[32];
extern const DWORD cPrimaryResolution;
extern const WORD cProfileScanLines[26];
extern const DWORD cDeviceClass[4];
extern const DWORD cAsicChipSet[4];
extern const DWORD cAspChipSet[4];
extern const DWORD cSensorModel[4];
extern const DWORD cBasicResolution[4][2];
extern const DWORD cNativeResolution[4][2];
extern const BYTE cDefaultClamping[4][3];
// Indexed model, lamp, channel.
extern const BYTE cDefaultGainCode[4][2][3];
extern const BYTE cDefaultLampPWMCode[4][2][2];
extern const double cMotorSteppingTime[4][3];
extern const double cSampleExposureTime[4][3];
extern const float cTemplateWhiteLevel[4][3];
extern const float cPositiveWhiteLevel[4][2][3];
extern const float cNegativeWhiteLevel[4][2][3];
extern const float cNegativeBlackLevel[4][2][3];
// Signed, so a correction can be negative; storing it in a WORD would turn -1 into 65535.
extern const int16_t cNegativeDarkRevise[4][2][3];
extern const float cFilmExposureGain[4][2][3];
extern const double cBasicShutterTime[4][12];
extern const double cSlideExposureTime[4][12];
extern const double cFilmExposureTime[4][12];
// The model is the second index here, not the first as in the tables above. Swapping the first two
// would read outside the array for models 2 and 3.
extern const double cStaticExposureTime[2][4][12];
extern const BYTE cLumpingPixels[2][4][12];
extern const double cPlatformDimension[4][6];
extern const double cTransKitDimension[4][6];
extern const double cPaperFedDimension[4][6];
extern const double cTemplateDimension[4][6];
extern const double cLightBoxDimension[4][6];

#pragma pack(push, 1)
// The fields fall on offsets 0, 2, 4, 5 and 6, so the size is 8 bytes even without packing;
// packing lowers the alignment to 1.
struct SensorPixel {
  WORD staggered;
  WORD reserved;
  BYTE firstPixel;
  BYTE firstPixelStaggeredFull;
  WORD activePixels;
};
struct SensorDimension {
  BYTE reserved0;
  BYTE colourRowDistance;
  BYTE staggerDistance;
  BYTE reserved1;
  WORD lumpedOffsetX;
  WORD lumpedOffsetY;
};
#pragma pack(pop)
// Stops the build when a field is added or widened, so the eight-byte layout cannot change
// unnoticed.
static_assert(sizeof(SensorPixel) == 8 && sizeof(SensorDimension) == 8);
extern const SensorPixel cSensorPixel[8];
extern const SensorDimension cSensorDimension[8];
extern const DWORD cSensorType[8];
extern const DWORD cLightType[8];
struct AspCodingSpec {
  BYTE gainBits;
  BYTE reserved;
  BYTE offsetBits;
  // The explicitly signed type matters: in a BYTE the marker would read as 255 and a comparison
  // with -1 would fail.
  int8_t signedOffset;  // -1 when offset codes are signed
};
extern const AspCodingSpec cAspCodingSpec[4];
extern const double cCarriageLockOffset;
extern const double cCarriageLockLength;
// The terminating zero takes one place, leaving 31 characters for the text.
extern const char cDriverVersion[32];
extern const double LumenDelta[12];

// Readers of the built-in tables (row = model row).
struct IntScannerParameter {
  INT maxWidth, maxLength, mechanisticResolution, lineDifference, bgrSequence, staggerCcd, staggerDifference,
      halfStepAlways, fullStepGoHome, externalSlope;
  float dummyExposure;
  INT watchdogTimer, staggerFirst, motorTriggerDelay;
};
struct IntRegistrySetting {
  INT beginPixelOffset, beginScanLineOffset, externalCrystal, systemClock, shadingPixelOffset, controllerClock,
      singleSlope;
};
struct SlopeCurveRec {
  // Kept beside the pointer because the built-in curves differ in length, from 7 to 512 points.
  INT count;
  const double* curve;
};

BOOL GetIntScannerParameter(INT row, IntScannerParameter* out);
BOOL GetIntRegistrySetting(INT row, IntRegistrySetting* out);
// The buffer needs one entry more than kResTblLen, so an array sized by that constant is too
// short.
INT GetIntAvailableResolution(INT row, INT* out);  // out: 14 entries
INT GetIntAvailibleSpeeds(INT row, INT* out);
BOOL GetIntScanAcceleratedSpeed(INT row, INT* out);
BOOL GetIntAvailibleMotorStyle(INT row, INT* out);
BOOL GetIntBackTrackStepsSetting(INT row, INT* out);
// No capacity is passed, so the caller should provide room for kSlopeNumber records.
BOOL GetIntSlopeSetting(INT row, SlopeCurveRec* curves, INT* count);
BOOL GetIntDummyPixelReparation(INT row, INT speed, INT* out);
BOOL GetIntDummyExposure(INT row, INT speed, float* out);
// The 113 entries are the larger of the two table sizes, so one buffer serves either kind. One
// sized for the normal table's 95 would be 18 records short for fast gray.
INT GetIntRegisterSetting(INT row, INT kind, RegSetting* records);  // records: 113 entries
// Each successful call hands over a copied block, so free the previous one before reusing the same
// PairBlock, or its memory is lost.
BOOL GetIntCCDConfig(INT row, INT kind, INT block, PairBlock* out);
BOOL GetIntAFEConfig(INT row, INT kind, INT block, PairBlock* out);
BOOL GetIntAFEInitializeSetting(INT row, PairBlock* out, INT* count);

}  // namespace morx

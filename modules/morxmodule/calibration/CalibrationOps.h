// What the calibration and optics routines ask of the rest of the engine.
//
// The routines themselves are Toolkit's (lamp, optics, calibration, shading
// profiles); everything they need from the Asic command layer, the carriage
// moves and the device data record goes through this small interface, so
// that they can run against a scripted optical model in tests. The engine
// implements it by forwarding each call to the Asic operation of the same
// name.
#pragma once

#include <cstdint>

#include "WinTypes.h"

namespace morx {

// The 52-byte scan parameter block, byte for byte the layout Asic programs a
// scan from (little-endian, packed).
#pragma pack(push, 1)
struct ScanParamBlock {
  WORD ScanBeginPixel = 0;
  WORD ScanLinePixels = 0;
  WORD ScanBeginLine = 0;
  WORD TotalScanLines = 0;
  WORD PixelResolution = 0;
  WORD MotorResolution = 0;
  BYTE MonoFlag = 0;
  BYTE MonoChannel = 0;
  BYTE PixelWidth = 0;
  BYTE Reserved0 = 0;
  float ExposureTime = 0.0f;
  BYTE Reserved1[12] = {};
  float SepExposure[3] = {0.0f, 0.0f, 0.0f};
  WORD DriverWord = 0;
  BYTE LumpPixels = 1;
  BYTE DummyLines = 0;
  DWORD Features = 0;
};
#pragma pack(pop)
static_assert(sizeof(ScanParamBlock) == 52, "scan parameter block is 52 bytes");

namespace cal {

// Features bits of the block.
inline constexpr DWORD kFeatRepeatParams = 1u << 0;
inline constexpr DWORD kFeatFrontEnd1 = 1u << 1;
inline constexpr DWORD kFeatStillMode = 1u << 2;
inline constexpr DWORD kFeatFrontEnd3 = 1u << 3;
inline constexpr DWORD kFeatGoHome = 1u << 4;
inline constexpr DWORD kFeatCoverSmear = 1u << 5;
inline constexpr DWORD kFeatAlignColor = 1u << 6;
inline constexpr DWORD kFeatAcceleration = 1u << 7;
inline constexpr DWORD kFeatShadingA = 1u << 8;
inline constexpr DWORD kFeatShadingB = 1u << 9;
inline constexpr DWORD kFeatGamma = 1u << 10;
inline constexpr DWORD kFeatBits4To10 = 0x7F0u;

// ePixelWidth codes used by the engine's own scans.
inline constexpr BYTE kPixelWidth8 = 8;
inline constexpr BYTE kPixelWidth16 = 128;

// Data formats: 0 as delivered (general scans), 1 one plane per channel.
inline constexpr BYTE kDataFormatDelivered = 0;
inline constexpr BYTE kDataFormatPlanes = 1;

// The size Asic answers for a well-formed block.
inline constexpr BYTE kScanParamSize = 52;

// Geometry of the shading data: three channel planes of this many words.
inline constexpr DWORD kPlaneWords = 22528;
inline constexpr DWORD kProfileWords = 3 * kPlaneWords;
inline constexpr DWORD kRecordBytes = 384;

}  // namespace cal

class CalibrationOps {
 public:
  virtual ~CalibrationOps() = default;

  // Lamp (Asic): lamp 0 flatbed, 1 transparency.
  virtual void SwitchLampPower(BYTE lamp, BYTE on) = 0;
  virtual void SetLampLuminance(BYTE pwm) = 0;
  virtual BYTE GetLampStatus(BYTE lamp) = 0;

  // Analog front end (Asic): three values, red, green, blue.
  virtual void SetAspOffset(const int16_t* offsets) = 0;
  virtual void SetAspGainCode(const BYTE* gains) = 0;
  virtual void SetAspClamping(const BYTE* clamp) = 0;

  // Shading table (Asic): white 0 takes the dark planes, 1 the white planes
  // and sends the table; planes are three channels of kPlaneWords words.
  virtual void DownLoadShadingData(BYTE white, WORD pixels, const WORD* planes) = 0;

  // Scans: the engine's PassScanParameter (sets the front end's Features
  // bits and the driver word, records width and format, programs and starts
  // the scan through Asic); answers the block size Asic reports.
  virtual BYTE PassScanParameter(ScanParamBlock* block, BYTE pixelWidth, BYTE dataFormat) = 0;
  // Asic::ReadScanData: 0 all lines read, nonzero short read or interrupt.
  virtual INT ReadScanData(WORD lines, void* destination, INT fetchMode) = 0;
  virtual void CancelScan() = 0;

  // Carriage (Asic and Toolkit's carriage moves).
  virtual void StartAutoGoHome(float stepTime) = 0;
  virtual WORD MoveCarriage(int16_t target, float stepTime) = 0;
  virtual BYTE WaitMotorStill() = 0;
  virtual void ReturnCarriage(BYTE fast) = 0;
  virtual void SetCarriagePos(int16_t position) = 0;

  // Device data record (384 bytes, owned by the engine) and its write.
  virtual BYTE* DataRecord() = 0;
  virtual BOOL SaveDataCache(const BYTE* record) = 0;

  // Profile cache of the current scan's slot (colour-or-preview, timing
  // mode, grey channel): Save copies the profiles in, Read copies them out
  // and answers 1 when the slot belongs to another record, else 0.
  virtual void SaveProfileData(const WORD* white, const WORD* black) = 0;
  virtual BYTE ReadProfileData(WORD* white, WORD* black) = 0;

  // The engine's image work buffer and its size in bytes.
  virtual BYTE* ImageWorkBuffer(DWORD* size) = 0;
};

}  // namespace morx

// SCAN_PARAMETER: the profile parameter block of CFitApi, filled from the
// main profile when the device is opened, and the names of the texts in use.
#pragma once
#include "ChipRecords.h"

namespace velkdriver {

// The texts in use. The blocks are heap strings rebuilt at each profile
// choice and freed at close: the timing and motor-curve blocks hold their
// names one after the other, each followed by its NUL.
struct _INI_FILE {
  char* MainProfileName = nullptr;
  char* TimingFileNames = nullptr;      // 12 names
  char* MotorCurveFileNames = nullptr;  // 8 names
  char InstancePath[1] = {};            // prefix of the names; empty
};

inline constexpr int kTimingFiles = 12;
inline constexpr int kMotorCurveFiles = 8;

// Reference search settings of one source.
struct _FIND_EDGE {
  u16 ExposureTime;
  u16 ScanYStart;
  u16 ScanYLines;
  u16 FindLerMethod;
  u16 FindLerStart;
  u16 FindLerEnd;
  u16 CheckOffsetSER;  // negative values in two's complement
  u16 FindSerCheckLines;
  u16 FindSerStart;
  u16 FindSerEnd;
  u16 FindSerMethod;
  u16 OffsetToSer;
  u16 OffsetToLer;
};
static_assert(sizeof(_FIND_EDGE) == 26);

inline constexpr int kMotorMoveRecords = 8;

struct SCAN_PARAMETER {
  u8 ArrangeLine;
  u16 StartPos;  // value x 2
  u16 LeftLeading;
  u8 Calibrate;
  u8 ScanWhiteBoard;
  u8 Compression;
  u8 BaseTargetCode[3];
  u8 LineDarLampOff;
  u8 LineDarkLevel1;
  u8 LineDarkLevel2;
  u16 PixelDarkLevel;
  u16 PixelDarkScanLines;
  u16 PixelDarkDiscardPercent;
  u16 DiscardWhitePercent[3];  // 1000 + value
  u16 DiscardBlackPercent[3];  // 1000 - value
  u32 WaitTimeAfterPixelDark;
  u16 RealSensorResolution;
  u16 MotorResolution;
  u16 BaseSpeedPPS;
  u16 BaseSpeedMotorMove;  // record numbers from 1
  u16 HighSpeedMotorMove;
  u16 ParkHomeMotorMove;
  u16 LampOffTimer;
  u16 LampWarmupCheckLevel;
  u8 SensorType;
  u8 SensorEvenOddDistance;
  u8 BinaryThresholdH;
  u8 BinaryThresholdL;
  _FIND_EDGE FindEdge[3];  // flatbed, transparency, negative
  u16 EDCG1[3], EDCG2[3];  // even-channel coarse offsets, rows 1 and 2
  u16 ODCG1[3], ODCG2[3];
  u8 PAG[3];
  u8 VGAG1[3], VGAG2[3];
  _MOVE_MOTOR MotorMove[kMotorMoveRecords];
  _INI_FILE IniFile;
  u8 Throughput;
  u32 ThroughputTicks[2];  // dark and white phase of the total-shading pass
  // Change of the black level per offset code, in 1/256 of a level: even
  // pixels, odd pixels, and at resolutions up to 600 dpi.
  u16 DCStepEven[3], DCStepOdd[3], DCStepDS[3];
};

}  // namespace velkdriver

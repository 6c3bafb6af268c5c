// Records the RTS8822 chip layer shares with its callers, in the layouts the
// calibration and control code rely on (little-endian, natural alignment).
#pragma once
#include <cstddef>

#include "VelkTypes.h"

namespace velkdriver {

// First and last register of the host copy of the register file.
inline constexpr u16 kRegFirst = 0xE800;
inline constexpr u16 kRegLast = 0xEF18;
inline constexpr u32 kRegCount = kRegLast - kRegFirst + 1;  // 1,817

// The host copy of the controller's registers: byte i mirrors 0xE800 + i.
struct _RTS8822REGISTER {
  u8 r[kRegCount];
  u8& at(u16 reg) { return r[reg - kRegFirst]; }
  u8 at(u16 reg) const { return r[reg - kRegFirst]; }
};
static_assert(sizeof(_RTS8822REGISTER) == 1817);

// The scan description handed to the chip layer.
struct _SCAN_IMAGE_INFO {
  u8 colorMode;        // 0 colour, 1 grey, 2 line art
  u8 bitDepth;         // 8, 12 or 16
  u8 sampleRate;       // set up: SampleRate of the scan mode
  u8 timingIndex;      // set up: CCD timing record of the mode
  u8 channel;          // grey source: 0 red, 1 green, 2 blue, 3 all (true grey)
  u8 pad;
  u16 sensorDpi;       // set up: SensorResolution of the timing
  u16 xDpi, yDpi;
  u32 left;
  u32 width;
  u32 top;
  u32 lines;
  u32 sensorPixels;    // set up: pixels across 8.5 inches, multiple of 4
  u32 lineBytes;       // set up: bytes of a line handed to the caller
  u32 nativeLineBytes; // set up: bytes of a line as the chip sends it
  u32 minExposure;     // set up: the shortest channel exposure
};
static_assert(sizeof(_SCAN_IMAGE_INFO) == 44);
static_assert(offsetof(_SCAN_IMAGE_INFO, sensorDpi) == 6);
static_assert(offsetof(_SCAN_IMAGE_INFO, left) == 12);
static_assert(offsetof(_SCAN_IMAGE_INFO, minExposure) == 40);

// Per-scan switches for the set-up; bytes not named are zero.
struct _SCAN_PLATFORM_INFO {
  i16 motorResult;      // 0: written by the set-up
  u8 reserved2[6];
  u8 arrange;           // 8: 0 none, 1 chip line delays, 2 software (also true grey scanned as colour)
  u8 source;            // 9: 1 flatbed, 2 transparency, 3 negative
  u8 chipKeepsData;     // 10
  u8 gammaOn;           // 11
  u8 gammaFormat;       // 12: bits 2-3 size code, bit 0 one more entry
  u8 whiteShadingOn;    // 13
  u8 darkShadingOn;     // 14
  u8 shadingRamMode;    // 15: 0xE9BF bits 3-4
  u8 reserved16;
  u8 noE8D8Bit7;        // 17: 0 sets 0xE8D8 bit 7
  u8 motorFlag;         // 18: 8 passes motor flag 8
  u8 e801Bit4;          // 19
  u8 staggerOn;         // 20
  u8 staggerDistance;   // 21
  u8 motorPlus;         // 22: written by the set-up
  u8 reserved23;
};
static_assert(sizeof(_SCAN_PLATFORM_INFO) == 24);
static_assert(offsetof(_SCAN_PLATFORM_INFO, arrange) == 8);
static_assert(offsetof(_SCAN_PLATFORM_INFO, motorPlus) == 22);

// Gamma tables: the format word (platform byte 12's code), then R, G, B.
struct _GAMMA_TABLE {
  u16 format;
  u8* table[3];
};

// A free-move request; also the layout of the profile's motor-move records.
struct _MOVE_MOTOR {
  u8 SystemClock;
  u8 MoveDirection;     // 8 forward, 0 toward home
  u8 ScanMotorStepType;
  i16 MotorCurve;       // index from 0 of the motor-curve text
  u32 MoveSteps;
  u32 CTPC;
  u8 MotorCurveSet;
  u8 StopAtHome;
  u8 WaitForEnd;
};

// One acceleration or deceleration curve of a motor-curve text.
struct MotorCurveSteps {
  u16 MaxSpeed;
  u16 Count;
  u32* Steps;
};

// One motor-curve text.
struct _MOTOR_PARAM {
  u8 AccNormalScan;     // [ACC] NormalScan - 1
  u8 DecScanBufferFull; // [DEC] ScanBufferFull - 1
  u8 AccSmearing;
  u8 DecSmearing;
  u8 DecNormalScan;
  u8 AccParkHome;
  u8 DecParkHome;
  u8 AccCurveCount;     // 0: not loaded yet
  u8 DecCurveCount;
  MotorCurveSteps* AccCurves;
  MotorCurveSteps* DecCurves;
  u16 MotorBackStep;    // written from the scan mode before each table build
};

// One native resolution of a colour mode and source.
struct _SCAN_MODE {
  u8 SampleRate;
  u8 SystemClock;
  u32 CTPC;             // (CTPC + 1) * MultiExposure - 1
  u32 EXPT[3];
  u32 MEXPT[3];
  u8 MultiExposureFor16BitMode;
  u8 MultiExposureForFullSpeed;
  u8 DummyLine;
  u8 ScanMotorStepType;
  u8 MotorPlus;
  u8 Timing;            // index into the timing table
  u8 MotorCurveSet;
  u32 MMTIR, MMTIRH;
  u16 MotorBackStep;
  u16 MotorCurve;       // index from 0
  u16 MSI;
  u16 MRI;
  u16 SkipLineCount;
};

// A CCD timing record.
struct _CCD_TIMING {
  u16 SensorResolution;
  u8 CNPP;
  u8 CDSS1, CDSC1, CDSS2, CDSC2;
  u8 CVTRP1, CVTRP2, CVTRP3;
  u8 CVTRW;
  u8 CVTRBPW;
  u8 CVTRFPW;
  u32 CLAMPS;
  u32 CLAMPE;
  u64 ADCCLKP1;
  u64 ADCCLKP2;
  u8 ADCCLKP2E;
  struct Phase {
    u64 P1, P2;
    u8 PS, GE, GO;
  } phase[6];
};

// The native resolutions of one colour mode and source.
struct _RESOLUTION_GROUP {
  u8 firstSlot;
  u8 count;
  u16 dpi[10];
};

inline constexpr int kResolutionGroups = 9;
inline constexpr int kScanModeSlots = 60;
inline constexpr int kMaxProfileNames = 16;
inline constexpr int kProfileNameSize = 128;

}  // namespace velkdriver

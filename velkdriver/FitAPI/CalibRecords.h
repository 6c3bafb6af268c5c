// Records shared by the calibration flow and its passes, and by the chip
// layer's shading upload.
#pragma once
#include <cstddef>

#include "VelkTypes.h"

namespace velkdriver {

// Analog front-end settings (34 bytes).
struct _AFE_INFO {
  u16 EvenOffset1[3];  // reset 256
  u16 EvenOffset2[3];  // reset 0
  u16 OddOffset1[3];   // reset 256
  u16 OddOffset2[3];   // reset 0
  u8 PGAGain[3];       // reset 0
  u8 Gain1[3];         // reset 4
  u8 Gain2[3];         // reset 4
};
static_assert(sizeof(_AFE_INFO) == 34);
static_assert(offsetof(_AFE_INFO, PGAGain) == 24);

// The calibration flow's output; the caller owns the tables.
struct _CAL_INFO {
  _AFE_INFO afe;
  u16* WhiteShading[3];  // Q14 gains (0x4000 = 1.0), or raw white levels (see whiteShadingDone)
  u16* DarkShading[3];
  u16 WhiteTarget[3];    // WRef
  u8 cleared;
  u8 whiteShadingDone;   // 1: the white tables hold raw levels the upload turns into gains
  u32 setToOne;
  u32 pixels;            // pixels per table row
};
static_assert(offsetof(_CAL_INFO, WhiteShading) == 40);
static_assert(offsetof(_CAL_INFO, WhiteTarget) == 88);
static_assert(offsetof(_CAL_INFO, whiteShadingDone) == 95);
static_assert(sizeof(_CAL_INFO) == 104);

// The calibration parameters of one source, loaded from the calibration
// profile; every byte is filled with 0x30 before loading.
struct tagCalibInfo {
  u16 WStripXPos, WStripYPos;
  u16 BStripXPos, BStripYPos;
  u16 WRef[3];
  u16 BRef[3];
  u8 RefBitDepth;
  double OffsetTargetMax;
  double OffsetTargetMin;
  double OffsetBoundaryRatio1;
  double OffsetBoundaryRatio2;
  double OffsetAvgRatio1;
  double OffsetAvgRatio2;
  double OffsetSlope[3];
  u32 CalibOffset1On;
  u32 CalibOffset2On;
  u32 AdcOffEvenOdd;
  u32 AdcOffQuickWay;
  u16 OffsetEven1[3];
  u16 OffsetOdd1[3];
  u16 OffsetEven2[3];
  u16 OffsetOdd2[3];
  u8 OffsetHeight;
  u8 OffsetPixelStart;
  u8 OffsetNPixel;
  u8 OffsetNSigma;
  u16 AdcOffPredictStart;
  u16 AdcOffPredictEnd;
  u8 OffsetAvgTarget[3];
  u8 OffsetTuneStep1;
  u8 OffsetTuneStep2;
  double GainTargetFactor;
  u32 CalibGain1On;
  u32 CalibGain2On;
  u32 CalibPAGOn;
  u16 GainHeight;
  u16 Peak[3];
  u16 Min[3];
  u8 PAG[3];
  u8 Gain1[3];
  u8 Gain2[3];
  u32 WShadingOn;
  u16 WShadingHeight;
  i16 WShadingPreDiff[3];
  double BShadingCutOff[3];
  u32 BShadingOn;
  u16 BShadingHeight;
  u16 BShadingDefCutOff;
  u16 BShadingPreDiff[3];
  float ExternBoundary;
  u32 StartEffectivePixel;
  u32 SaveCalibFile;
  u8 TotShading;
};

// Limits of one lamp-stability wait.
struct Check_Stable {
  u32 TotTime;    // ms
  u32 Interval;   // ms
  double Diff;    // allowed change of the line maximum (profile value / 100)
};
static_assert(sizeof(Check_Stable) == 16);

// Lamps lit: flatbed, transparency.
struct _LAMPSTATUS {
  u8 flatbed;
  u8 transparency;
};

// CCDs present: Sony, Toshiba.
struct _CCDSTATUS {
  u8 sony;
  u8 toshiba;
};

}  // namespace velkdriver

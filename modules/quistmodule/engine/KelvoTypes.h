// Records and status codes shared by the layers of the Kelvo engine.
//
// Every engine operation answers 1 for success and 0 for failure; the reason
// is in the driver status slot, one u32 owned by the facade and written by
// every layer through the pointer its constructor was given.
#pragma once

#include "WinTypes.h"

namespace quist {

// Driver status codes (the facade maps them to device errors).
enum : DWORD {
  kStatusOk = 0,
  kStatusNoMemory = 2,
  kStatusInvalidParameter = 4,
  kStatusTransfer = 5,
  kStatusTimeout = 12,
  kStatusFeederJam = 13,
  kStatusFeederEmpty = 14,
  kStatusCancelled = 15,
  kStatusLampOff = 16,
  kStatusDeviceError = 17,
  kStatusNvramVerify = 18,
  kStatusHatchOpen = 19,
  kStatusCommunication = 20,
  kStatusRefusedParameter = 21,
  kStatusLampFailure = 23,
  kStatusPageFeederJam = 24,
  kStatusFlatbedLampTimeout = 25,
  kStatusPageTooLong = 26,
  kStatusNoFeeder = 28,
  kStatusPickFailed = 29,
};

// Scan methods.
enum : BYTE {
  kMethodNegative = 1,
  kMethodPositive = 2,
  kMethodFeeder = 3,
  kMethodFlatbed = 4,
};

// Feeder option bits.
enum : DWORD {
  kADFTwoSided = 0x1,
  kADFSinglePageFlow = 0x2,
  kADFMultiPageFlow = 0x4,
};

// Host compression type whose bit asks for YCC line pairs.
inline constexpr DWORD kCompressYCC = 2;

// The window the facade hands to scan control (base-resolution pixels).
struct SCANCTRLINFO {
  DWORD Left;
  DWORD Top;
  DWORD Width;
  DWORD Height;
  WORD ScanMode;      // low 4 bits: 1 colour, 2 grey, 3 lineart; 0x10 preview; 0x80 dither; 0x200 16 bits; 0x800 no shading
  WORD ScanResol;     // requested dpi
  WORD NominalResol;  // vertical resolution the device scans at
  DWORD BytesPerLine;
  BYTE GrayChnel;     // 1 red, 2 green, 3 blue, 4 NTSC
  DWORD RGBOrder;
  DWORD Is16Bit;
  BYTE ScanMethod;
};

// The read description of a scan: filled by scan control, copied by the
// image reader when its buffers are made.
struct READSCANINFO {
  DWORD Resolution;
  DWORD ImageTotalSize;
  DWORD DeviceBytesPerLine;
  DWORD BytesPerLine;
  DWORD BitsPerPixel;
  DWORD SkipLines;
  DWORD LineDistance;
  DWORD HWPixelPacking;
  DWORD RGBOrder;
  DWORD ScanMode;
  DWORD RowCompression;
};

struct KD_CALIBRATION_AREA {
  DWORD a;
  DWORD b;
  DWORD c;
  DWORD d;
};

// Scan-mode fields.
enum : WORD {
  kModeColour = 1,
  kModeGrey = 2,
  kModeLineart = 3,
  kModePreview = 0x10,
  kModeDither = 0x80,
  kMode16Bit = 0x200,
  kModeNoShading = 0x800,
};

}  // namespace quist

// The check and conversion of the host's scan request. Everything the
// request decides is worked out here into a plan, without touching the
// engine: the engine takes the plan over as a whole only when it is
// accepted, so a refused request leaves the previous set-up intact.
#pragma once

#include "QuillonRecords.h"
#include "WinTypes.h"

namespace morx {

// Presence of an accessory, asked only when the request needs it.
class AccessoryProbe {
 public:
  virtual ~AccessoryProbe() = default;
  // which: 1 transparency adapter, 2 feeder.
  virtual bool Present(BYTE which) = 0;
};

struct ScanSetupContext {
  INT model = 3;
  DWORD resMaskX = 0x2DB6E;
  DWORD resMaskY = 0x2DB6E;
  DWORD greyChannel = 1;  // kept by a colour request
};

struct ScanPlan {
  BYTE preview = 0;
  BYTE xpa = 0;
  DWORD negative = 0;
  BYTE adf = 0;
  DWORD colorMode = 0;   // 0 colour, 1 grey (also line art)
  DWORD pixelWidth = 8;  // 1, 8 or 128
  BYTE wide = 0;
  BYTE lineArt = 0;
  DWORD mono = 0;
  BYTE colorOrPreview = 0;
  DWORD greyChannel = 1;
  BYTE softGamma = 0;  // the request turns software gamma on
  WORD resX = 0, resY = 0;
  WORD left = 0, top = 0, right = 0, bottom = 0;
  WORD width = 0, length = 0;
  DWORD rawLineBytes = 0;
  DWORD bytesPerLine = 0;
};

// 0, 2 (refused) or 3 (accessory absent). On a nonzero answer *plan is
// unspecified and must not be used.
DWORD PlanScan(const SCANNER_PARAMETERS& p, const ScanSetupContext& ctx, AccessoryProbe& probe, ScanPlan* plan);

// True when dpi is one of the scaling resolutions the mask allows.
bool ResolutionAllowed(DWORD mask, WORD dpi);

}  // namespace morx

// CFlowCtrl: the object behind RTFlowCtrl. It keeps the scan request (as the
// caller gave it and as a working copy), checks it against the capabilities
// read with INQUIRY, encodes it as a SET WINDOW block and builds the host
// gamma curve; every other operation is a thin pass-through to a verb.
#pragma once
#include <vector>

#include "RTFlowCtrl.h"
#include "Rtsc.h"

namespace velkdriver {

class CFlowCtrl {
 public:
  CFlowCtrl() : rtsc(&cmd) {}
  CFlowCtrl(const CFlowCtrl&) = delete;
  CFlowCtrl& operator=(const CFlowCtrl&) = delete;

  int RT_FN_BackupParam(const RT_SCAN_PARAM* request);
  int RT_FN_CheckParam();
  void RT_FN_CalculateParams() { working = kept; }
  int RT_FN_FlowChart() { return 0; }
  int RT_FN_GetImageSize();
  int RT_FN_SetParam(void* hDev, const RT_SCAN_PARAM* request);
  int RT_FN_GetCapability(void* hDev);
  void SNF_WindowParamEncoding(u8* out);
  // The curve block for SEND; empty when refused (a caller's curve with more
  // than 3 tables or a bit width outside 8, 10, 12, 14, 16).
  std::vector<u8> SNF_CreateGammaCurve(u32 gamma, u8 dropout, u8 tables, u8 inputBits, u8 outputBits);
  std::vector<u8> SNF_ReBuildNewCurve(const RT_GAMMA_CURVE* curve, bool* refused);

  CRtsc cmd;
  CRtsc* rtsc;
  u8 command[512] = {};
  u16 maxResolution = 0, opticalResolution = 0, windowResolution = 0;
  u8 sourceCapability = 1;
  u16 maxWidth = 0, maxLength = 0;
  u32 workingGamma = 0;
  RT_SCAN_PARAM working{};
  RT_SCAN_PARAM kept{};
  u16 widthLimit = 0, lengthLimit = 0;
  u16 descriptorLength = 0;
  u32 gammaSent = 0;
  u32 pixelsPerLine = 0, workingLines = 0, workingBytesPerLine = 0;
  u32 bytesPerLine = 0, lines = 0;
  bool windowAccepted = false;  // a request was checked and sent since the open
};

}  // namespace velkdriver

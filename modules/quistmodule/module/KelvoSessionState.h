// quistmodule's part of the process-wide session: the engine, the flatbed
// record read at the first open, the scan terms of the last accepted
// SetScannerParameters, the image settings waiting for the next StartScan
// and the capability copies the NVRAM-wrapper and panel methods test
// against. All zero when the session is created.
#pragma once

#include "KelvoDrv.h"
#include "Quillon.h"

// A session count below 0 stops the process through the assertion handler.
#define QUILLON_SESSION_ASSERT 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-truncation"
#include "ScannerSession.h"
#pragma GCC diagnostic pop

namespace quistmodule {

inline constexpr DWORD kToneEntries = 65536;

struct KelvoSessionState {
  quist::CKelvoDrv* pKelvoDrv;       // from the first open to the last close
  quist::HWCAPABILITY FlatbedCaps;   // filled at the first open
  quist::SCANPARAM ScanParam;        // the engine's terms of the next scan

  // Pending image settings, sent by every StartScan.
  BOOL bToneMapPending;
  BOOL bDither8Pending;
  BOOL bDither16Pending;
  BOOL bConvolutionPending;
  BOOL bADFOptionsPending;
  DWORD dwADFOptions;
  WORD RedTone[kToneEntries];
  WORD GreenTone[kToneEntries];
  WORD BlueTone[kToneEntries];
  DWORD Dither8[64];
  DWORD Dither16[256];
  BYTE Convolution[3][9];
  BYTE ConvolutionDivisor[3];

  // Capabilities the host asked for in this session.
  WORD wNVRAMWrapperSize;
  DWORD dwNVRAMValueMask;
  DWORD dwNVRAMStringMask;
  CONTROL_PANEL_CAPABILITIES PanelCaps;
  COMPRESSION_CAPABILITIES CompressionCaps;
};

using Session = CScannerSession<KelvoSessionState>;

}  // namespace quistmodule

// What the interface object asks of the scan engine: the Toolkit's public
// operations, one call per interface operation. Results are 0 or a device
// error of the Quillon table, except where a line says otherwise.
//
// The interface object holds the engine only through this class, so that it
// can run over a scripted engine in tests; the module's engine is the
// Toolkit (CreateMorxEngine).
#pragma once

#include "QuillonRecords.h"
#include "WinTypes.h"

namespace morx {

class IMorxEngine {
 public:
  virtual ~IMorxEngine() = default;

  // Session.
  virtual DWORD GetDevice() = 0;
  virtual void ClearOffAsic() = 0;

  // Scans.
  virtual DWORD SetupScan(const SCANNER_PARAMETERS* parameters) = 0;
  virtual DWORD Width() const = 0;         // pixels per line
  virtual DWORD Length() const = 0;        // lines
  virtual DWORD BytesPerLine() const = 0;  // as the host receives them
  virtual bool Scanning() const = 0;       // between a good StartScan and its AbortScan
  virtual DWORD StartScan() = 0;
  virtual DWORD ReadImage(INT partial, DWORD length, DWORD* delivered, void* buffer) = 0;
  virtual DWORD AbortScan() = 0;
  virtual DWORD ResetScanner() = 0;
  virtual DWORD SetGammaMaps(DWORD size, const void* red, const void* green, const void* blue) = 0;

  // Lamps.
  virtual DWORD SetLampState(BYTE lamp, BYTE on) = 0;
  virtual DWORD SetLampTimer(WORD minutes) = 0;
  virtual DWORD GetLampInstantWarmupState(BYTE* state) = 0;
  virtual DWORD SetLampInstantWarmupState(BYTE state) = 0;

  // Buttons, accessories, panel, microcontroller.
  virtual BYTE ButtonCount() const = 0;
  virtual DWORD GetButtonStatus(WORD* buttons) = 0;
  virtual DWORD ResetButtonStatus() = 0;
  virtual DWORD GetDeviceStatus(BYTE which, BYTE* present) = 0;  // 1 adapter, 2 feeder
  virtual DWORD GetFirmwareVersion(char* text) = 0;               // at least 128 bytes
  virtual DWORD CheckADFReady(BYTE* ready) = 0;
  virtual DWORD FeedADFPaper(DWORD* length) = 0;  // tenths of an inch
  virtual DWORD EjectADFPaper() = 0;
  virtual DWORD SetControlPanelValue(DWORD variable, DWORD value) = 0;
  virtual DWORD GetControlPanelValue(DWORD variable, DWORD* value) = 0;

  // Capability records (the caller zeroes them).
  virtual DWORD GetFBSConfig(SCANNER_CAPABILITIES* caps) = 0;
  virtual DWORD GetXPAConfig(XPA_CAPABILITIES* caps) = 0;
  virtual DWORD GetADFConfig(ADF_CAPABILITIES* caps) = 0;
  virtual DWORD GetADF2Config(ADF2_CAPABILITIES* caps) = 0;
  virtual DWORD GetADF3Config(ADF3_CAPABILITIES* caps) = 0;
  virtual DWORD GetControlPanelConfig(CONTROL_PANEL_CAPABILITIES* caps) = 0;

  // NVRAM bytes 0-127: the answer is the number of bytes in the words the
  // access touched (0 when it failed).
  virtual DWORD ReadNvram(BYTE offset, BYTE count, BYTE* data) = 0;
  virtual DWORD WriteNvram(BYTE offset, BYTE count, const BYTE* data) = 0;
  // Marks the device data record's scan count unknown and saves the record,
  // so that the next scan takes the count from NVRAM.
  virtual void ForgetScanCount() = 0;

  // Configuration.
  virtual DWORD SensorModel() const = 0;  // 2 Sony CCD
  virtual void SetShadingOff(BYTE off) = 0;
};

// The module's engine, created by the first session open. Defined by the
// engine library the module links.
IMorxEngine* CreateMorxEngine();

}  // namespace morx

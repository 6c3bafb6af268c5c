// The top of the Genesys scan engine: one object per open scanner session.
// Toolkit turns the interface's requests into scans: it checks and converts
// the host's scan request, runs the start sequence (lamp, carriage, lamp and
// optics checks, calibration, gamma), programs the controller with one
// parameter block, reads whole lines and post-processes them (software
// gamma, smoothing, line art), ends the scan and answers the small requests
// (lamps, lamp timer, buttons, accessories, firmware, panel, NVRAM).
//
// It derives from the Asic command layer and from the calibration and
// optics routines, whose members it shares; the carriage moves, the NVRAM
// view, the device data record and the profile cache are its members.
// Public operations answer 0 or a device error of the Quillon table.
#pragma once

#include "Asic.h"
#include "AsicCalibrationOps.h"
#include "Carriage.h"
#include "DeviceRecordStore.h"
#include "ImageRoutines.h"
#include "NvramView.h"
#include "QuillonRecords.h"
#include "ScanSetup.h"
#include "ToolkitCalibration.h"

namespace morx {

// The engine parts the calibration routines work through; a base of its
// own, so that they exist before the calibration base is given them.
struct ToolkitParts {
  explicit ToolkitParts(Asic& asic);
  AsicOps m_AsicOps;
  Carriage m_Carriage;
  NvramView m_Nvram;
  DeviceRecordStore m_Store;
  ProfileCache m_Cache;
  AsicCalibrationOps m_CalOps;
};

class Toolkit : public Asic, protected ToolkitParts, public ToolkitCalibration, private AccessoryProbe {
 public:
  Toolkit();
  ~Toolkit();
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

  // Session bring-up: 0, 3 (no supported model) or 9 (record not kept).
  DWORD GetDevice();

  // Scans.
  DWORD SetupScan(const SCANNER_PARAMETERS* parameters);
  DWORD StartScan();
  DWORD ReadImage(INT partial, DWORD length, DWORD* delivered, void* buffer);
  DWORD AbortScan();
  DWORD ResetScanner();
  DWORD SetGammaMaps(DWORD size, const void* red, const void* green, const void* blue);
  void ConfigureGeneralScan();
  BOOL PassScanParameter(BYTE pixelWidth, BYTE dataFormat);

  // Lamps.
  DWORD SetLampState(BYTE lamp, BYTE on);
  DWORD SetLampTimer(WORD minutes);

  // Buttons, accessories, panel, microcontroller.
  DWORD GetButtonStatus(WORD* buttons);
  DWORD ResetButtonStatus();
  DWORD GetDeviceStatus(BYTE which, BYTE* present);
  DWORD GetFirmwareVersion(char* text);
  DWORD CheckADFReady(BYTE* ready);
  DWORD FeedADFPaper(DWORD* length);
  DWORD EjectADFPaper();
  DWORD SetControlPanelValue(DWORD variable, DWORD value);
  DWORD GetControlPanelValue(DWORD variable, DWORD* value);

  // Capability records.
  DWORD GetFBSConfig(SCANNER_CAPABILITIES* caps);
  DWORD GetXPAConfig(XPA_CAPABILITIES* caps);
  DWORD GetADFConfig(ADF_CAPABILITIES* caps);
  DWORD GetADF2Config(ADF2_CAPABILITIES* caps);
  DWORD GetADF3Config(ADF3_CAPABILITIES* caps);
  DWORD GetControlPanelConfig(CONTROL_PANEL_CAPABILITIES* caps);

  // NVRAM bytes, scan count, instant warm-up.
  DWORD ReadNvram(BYTE offset, BYTE count, BYTE* data) { return m_Nvram.ReadNvram(offset, count, data); }
  DWORD WriteNvram(BYTE offset, BYTE count, const BYTE* data) { return m_Nvram.WriteNvram(offset, count, data); }
  DWORD SaveNvram(BYTE offset, BYTE count, const BYTE* data) { return m_Nvram.SaveNvram(offset, count, data); }
  DWORD GetScanCount() { return static_cast<DWORD>(m_Nvram.GetScanCount()); }
  DWORD LogScanCount() { return static_cast<DWORD>(m_Nvram.LogScanCount(m_bXpa != 0)); }
  DWORD GetLampInstantWarmupState(BYTE* state);
  DWORD SetLampInstantWarmupState(BYTE state);
  void ForgetScanCount();

  // What the interface object reads back.
  WORD Width() const { return m_wWidth; }
  WORD Length() const { return m_wLength; }
  DWORD HostBytesPerLine() const { return m_dwBytesPerLine; }
  bool Scanning() const { return m_bScanning && m_wLinesLeft > 0; }
  BYTE ButtonCount() const { return m_nButtonCount; }
  void SetShadingOff(BYTE off) { m_bShadingOff = off ? 1 : 0; }

  // Inspection for tests.
  const ScanPlan& Plan() const { return m_Plan; }
  bool SetupValid() const { return m_bSetupValid; }
  WORD LinesLeft() const { return m_wLinesLeft; }
  const char* HardwareID() const { return m_szHardwareID; }
  WORD VendorID() const { return m_wVendorID; }
  WORD ProductID() const { return m_wProductID; }
  const DeviceRecordStore& Store() const { return m_Store; }
  const NvramView& Nvram() const { return m_Nvram; }
  const Carriage& CarriageMoves() const { return m_Carriage; }
  const sKesstoParam& GeneralScanParameters() const { return m_GeneralParam; }
  WORD DeviceLeft() const { return m_wLeft; }
  WORD DeviceTop() const { return m_wTop; }
  WORD DeviceLines() const { return m_wDeviceLines; }
  BYTE ResetPending() const { return m_bResetPending; }
  BYTE SoftGamma() const { return m_bSoftGamma; }

 private:
  bool Present(BYTE which) override { return Asic::GetDeviceStatus(which) != 0; }
  void PassDeviceProperty();
  void ConfigureDevice();
  void ApplyRecord();
  void GetDefaultAspCoding();
  void ReadUniqueData();
  void SaveUniqueData();
  CalSource Source() const;
  // The accepted set-up's window in device coordinates; false when it does
  // not fit 16 bits.
  bool PlaceWindow();
  void RelightLamp(BYTE lamp);
  void RestoreInstantWarmup();
  DWORD MapFeederStatus(BYTE status);
  static void BusyWait(DWORD ms);

  GammaTables m_Gamma;
  std::unique_ptr<BYTE[]> m_pGammaDownload;  // three tables of 65,536 bytes

  // Device identity.
  char m_szHardwareID[20] = {};
  WORD m_wVendorID = 0, m_wProductID = 0;
  BYTE m_nButtonCount = 0;
  BYTE m_byScratch[128] = {};
  WORD m_wAdfOrigin[2] = {};

  // The accepted set-up and what the scan made of it.
  ScanPlan m_Plan{};
  bool m_bSetupValid = false;
  bool m_bScanning = false;
  BYTE m_bAdf = 0;
  BYTE m_bLineArt = 0;
  DWORD m_bMono = 0;
  DWORD m_nPixelWidth = 8;
  BYTE m_bSoftGamma = 0;
  WORD m_wLeft = 0, m_wTop = 0, m_wRight = 0, m_wBottom = 0;
  WORD m_wWidth = 0, m_wLength = 0;
  WORD m_wDeviceLines = 0;
  WORD m_wLinesLeft = 0;
  DWORD m_dwBytesPerLine = 0;  // as the host receives a line
  BYTE m_byLump = 1;
  sKesstoParam m_GeneralParam{};

  // Engine state.
  WORD m_wLampTimer = 14;
  BYTE m_bLumenDone = 0, m_bXpaLumenDone = 0, m_bRefMarkDone = 0, m_bLightBoxDone = 0;
  WORD m_wAdfPages = 0;
  WORD m_wReadBlocks = 0;
  DWORD m_dwScanStartTick = 0, m_dwLampOffTick = 0;
  BYTE m_bAdfErrorPending = 0;
  BYTE m_bResetPending = 0;
  BYTE m_bShadingOff = 0;
  BYTE m_bCustomGamma = 0;
};

}  // namespace morx

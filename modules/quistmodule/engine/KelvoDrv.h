// The engine's facade: the one object the interface object drives. It turns
// the host's scan description into the device's window, tells the models
// apart by their INQUIRY product text, keeps the per-page state of flatbed,
// adapter and feeder scans (serving a two-sided page's back side bottom line
// first), drops lines at the resolutions the device cannot scan, and owns the
// driver status slot every layer below writes.
//
// No threads, no virtual operations: every operation blocks on the caller's
// thread and answers 1 for success, 0 for failure with the reason in the
// status slot (KD_GetScannerStatus).
#pragma once

#include <memory>

#include "CmdSets.h"
#include "KelvoTypes.h"
#include "ScanCtrl.h"

namespace quist {

// The host-level scan description (coordinates in 1/300 inch).
struct SCANPARAM {
  DWORD PixelLeft;
  DWORD PixelTop;
  DWORD PixelWidth;
  DWORD PixelHeight;
  DWORD BytesPerLine;
  WORD ScanMode;   // low 4 bits 1 colour, 2 grey, 3 line art; 0x10 preview; 0x80 dither; 0x200 16 bits
  WORD ScanResol;  // dpi
  DWORD RedGamma[64];
  DWORD GreenGamma[64];
  DWORD BlueGamma[64];
  WORD Reserved1;
  WORD Reserved2;
  WORD Reserved3;
  BYTE HalftonePat[58];
  BYTE GrayChnel;  // 1 red, 2 green, 3 blue, 4 NTSC
  DWORD RGB_order;
  BYTE ScanMethod;  // 1 negative, 2 positive, 3 feeder, 4 flatbed
};

// A capability record (sizes in 1/300 inch).
struct HWCAPABILITY {
  WORD ScannerType;  // 0x1 always, 0x2 feeder attached, 0x4 adapter present
  char DrvSourceName[128];
  char ModelName[128];
  char VersionName[128];
  char VersionDate[126];
  BYTE CCDMaker;  // flatbed record only: 1 Toshiba, 0 Sony
  BYTE ModeCaps;
  WORD OpticalResol;
  WORD ResolNum;
  const WORD* lpResolItem;
  DWORD MaxWidth;
  DWORD MinWidth;
  DWORD MaxHeight;
  DWORD MinHeight;
  DWORD HWFuncCaps;
};

enum KelvoModel : INT { kModelQuist = 0, kModelUlbrin = 1, kModelVessum = 2 };

inline constexpr char kDrvSourceName[] = "2.7";
inline constexpr char kDrvVersionDate[] = "1/14/2005";
inline constexpr DWORD kLampWaitMs = 180000;
inline constexpr DWORD kNvramScanCounter = 1024;
inline constexpr DWORD kNvramStringFlag = 1086;
inline constexpr DWORD kNvramDestinationCount = 1087;
inline constexpr DWORD kNvramStringTable = 1088;
inline constexpr DWORD kNvramStringTableMax = 640;
inline constexpr DWORD kNvramDestinationArea = 1728;
inline constexpr DWORD kNvramDestinationAreaMax = 320;
inline constexpr DWORD kButtonCount = 5;

// The resolution table every capability record points to.
extern const WORD kResolItem[7];

class CKelvoDrv {
 public:
  CKelvoDrv();
  ~CKelvoDrv();
  CKelvoDrv(const CKelvoDrv&) = delete;
  CKelvoDrv& operator=(const CKelvoDrv&) = delete;

  // --- scan path -------------------------------------------------------------
  BOOL KD_OpenScanner();
  BOOL KD_CloseScanner();
  BOOL KD_GetScannerAbility(HWCAPABILITY* cap);
  BOOL KD_GetADFAbility(HWCAPABILITY* cap);
  BOOL KD_GetXPAAbility(HWCAPABILITY* cap);
  BOOL KD_SetScanParameter(const SCANPARAM* param);
  BOOL KD_ReadScan(BYTE* buffer, DWORD lines);
  BOOL KD_ReadADFScan(BYTE* buffer, DWORD* lines);
  BOOL KD_ReadADFScanEx(BYTE* buffer, DWORD* lines, INT* pageEnd);
  BOOL KD_StopScan();
  BOOL KD_ResetScanner(const SCANPARAM* unused = nullptr);
  BOOL KD_ADFIsReady();
  BOOL KD_GetScannerStatus(DWORD* status);
  BOOL KD_DeviceInit() { return TRUE; }
  BOOL KD_LampIsReady(DWORD timeoutMs);
  BOOL KD_IncreaseScanCount();

  // --- auxiliary operations ----------------------------------------------------
  BOOL KD_LampOn();
  BOOL KD_XPALampOn();
  BOOL KD_LampOff();
  BOOL KD_XPALampOff();
  BOOL KD_GetLampStatus(INT* on);
  BOOL KD_GetXPALampStatus(INT* on);
  BOOL KD_SetLampTimeOut(BYTE value);
  BOOL KD_SetLampInstantWarmupState(BYTE state);
  BOOL KD_GetLampInstantWarmupState(BYTE* state);
  BOOL KD_DiagnosticTest(WORD a, WORD b, WORD c, WORD* passed);
  BOOL KD_SetADFOptions(DWORD options);
  BOOL KD_PaperFeed(DWORD* length);
  BOOL KD_ADFEjectMedia();
  BOOL KD_GetButtonState(INT count, BYTE* states);
  BOOL KD_ResetButton(INT unused = 0);
  BOOL KD_ReadNVRAM(DWORD address, BYTE* data, DWORD length);
  BOOL KD_WriteNVRAM(DWORD address, const BYTE* data, DWORD length);
  BOOL KD_UpdateLocalizeString();
  BOOL KD_SetControlPanelVariable(INT variable, DWORD value);
  BOOL KD_GetControlPanelVariable(INT variable, DWORD* value);
  BOOL KD_LCMControl(char* text, INT mode);
  BOOL KD_SetDither8x8Matrix(const DWORD* matrix, WORD width, WORD height);
  BOOL KD_SetDither16x16Matrix(const DWORD* matrix, WORD width, WORD height);
  BOOL KD_SetConvolutionMatrices(WORD count, WORD size, const BYTE* m1, BYTE d1, const BYTE* m2, BYTE d2,
                                 const BYTE* m3, BYTE d3);
  BOOL KD_SetScannerTonemap(const WORD* red, const WORD* green, const WORD* blue, DWORD entries);
  BOOL KD_SetCompressionType(DWORD type);
  BOOL KD_SetCalibrationType(DWORD type);
  BOOL KD_SetCalibrationArea(const KD_CALIBRATION_AREA* area);
  BOOL KD_GetCurrentCalibrationGain(DWORD* g1, DWORD* g2, DWORD* g3, DWORD* g4, DWORD* g5, DWORD* g6);

  // --- model identification --------------------------------------------------
  // By the product text of the last INQUIRY answer.
  KelvoModel Model() const;
  static const char* ModelName(KelvoModel model);
  // The product text equals `name` up to and including its terminating zero.
  bool ProductIs(const char* name) const;

  // --- state (public, as the interface object and the tests read it) --------
  std::unique_ptr<CKelvoSFC> m_KelvoSFC;
  CMD_INQUIRYINFO m_InquiryInfo{};
  std::unique_ptr<BYTE[]> m_pBackSideBuf;
  char m_szDrvSourceName[128] = {};
  DWORD m_dwStatus = 0;
  INT m_bPageEnd = 0;
  INT m_bReadStarted = 0;
  DWORD m_dwBufServed = 0;
  DWORD m_dwBufLines = 0;
  INT m_bPreReading = 0;
  DWORD m_dwMaxPageLines = 0xFFFF;
  DWORD m_dwTopLines = 0;
  BYTE m_byLamp = 1;
  WORD m_wScanResol = 0;
  DWORD m_dwNominalResol = 0;
  INT m_nLineAccumulator = 0;
  DWORD m_dwPageLines = 0xFFFF;
  DWORD m_dwLinesDelivered = 0;
  INT m_bFirstPage = 1;
  DWORD m_dwBytesPerLine = 0;
  BYTE m_byOpenCount = 0;
  // Set once START went through for the current scan: only a started scan
  // raises the scan counter.
  INT m_bScanStarted = 0;

 private:
  BOOL Inquiry();
  void FillAbility(HWCAPABILITY* cap, DWORD maxWidth, DWORD minWidth, DWORD maxHeight, DWORD minHeight,
                   WORD optical, WORD resolNum) const;
  BOOL CheckWindow(const SCANPARAM* p);
  BOOL KD_SetScanParameter_Ex(const SCANPARAM* p);
  bool StandardResolution() const;
  // Line dropping: after a line went into the current slot, whether it is
  // kept (the next line goes into the next slot).
  bool KeepLine();
  // Page-end flag: 0 none, else the page ended with the last line read.
  BOOL ReadADFLines(BYTE* buffer, DWORD wanted, DWORD* got, INT* pageEnd);
  BOOL PreReadADFScan();
  void FullReset();
  void PartialReset();
  bool TwoSided() const;
  bool SinglePageFlow() const;
  bool BackSide() const;
  bool FeederScan() const;
};

}  // namespace quist

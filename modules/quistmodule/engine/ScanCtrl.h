// Scan control: composes the device's window, sends mode, window and the
// tables of a scan, starts, stops and waits for the device, drives lamps,
// sensors, buttons, front panel and NVRAM, and reads the image stream into
// whole lines (the readers live in ReadImage.cpp, ReadYCC.cpp and
// ReadSWPacking.cpp).
//
// After every device command the command's status code goes to the driver
// status slot; the fatal codes end a step at once.
#pragma once

#include <memory>

#include "CmdSets.h"
#include "KelvoTypes.h"

namespace quist {

// Driver status codes that end a step at once (feeder jam, empty, cancel,
// hatch, lamp failure, page-feeder jam, pick failure).
bool IsFatalStatus(DWORD code);

// The colour conversion of YCC pairs (dr and db taken as signed bytes).
void YccToRgb(BYTE y, BYTE dr, BYTE db, BYTE* r, BYTE* g, BYTE* b);

// Limits and pacing of the device waits.
inline constexpr DWORD kReadyTimeoutMs = 300000;
inline constexpr DWORD kStartTimeoutMs = 300000;
// Pause between the polls of the ready and start waits, so that five minutes
// of polling do not keep a core busy.
inline constexpr LONGLONG kPollPauseMs = 50;

inline constexpr DWORD kBulkBufferSize = 1048576;
inline constexpr DWORD kNvramWindowStart = 1024;
inline constexpr DWORD kNvramWindowEnd = 2048;
inline constexpr DWORD kNvramPage = 128;

class CKelvoSFC {
 public:
  explicit CKelvoSFC(DWORD* pdwError);
  ~CKelvoSFC();
  CKelvoSFC(const CKelvoSFC&) = delete;
  CKelvoSFC& operator=(const CKelvoSFC&) = delete;

  // --- device and scan control ---------------------------------------------
  BOOL SFC_OpenScanner();
  BOOL SFC_CloseScanner();
  BOOL SFC_DeviceInit() { return TRUE; }
  BOOL SFC_SetScanMethod(BYTE method);
  BOOL SFC_SetScanParameter(const SCANCTRLINFO* p);
  BOOL SFC_StartScan();
  BOOL SFC_StopScan() { return StopWith(1); }
  BOOL SFC_ADFStopScan() { return StopWith(10); }
  BOOL SFC_AbnormalStopScan() { return StopWith(15); }
  BOOL SFC_ResetScanner();
  BOOL SFC_WaitForScannerReady(DWORD limitMs);
  BOOL SFC_LampIsReady(INT* ready);
  BOOL SFC_LampOn(BYTE lamp);
  BOOL SFC_LampOff();
  BOOL SFC_SetLampTimeOut(BYTE value);
  BOOL SFC_GetLampStatus(BYTE* lamps);
  BOOL SFC_CheckSensor(BYTE* sensor);
  BOOL SFC_GetButtonStatus(WORD* buttons);
  BOOL SFC_PaperFeed(DWORD* length);
  BOOL SFC_Eject();
  BOOL SFC_SetADFOptions(DWORD options) {
    m_dwADFOptions = options;
    return TRUE;
  }
  BOOL SFC_GetADFNextPage(INT* next) {
    if (next) *next = m_bADFNextPage;
    return TRUE;
  }
  BOOL SFC_SetADFNextPage(INT next) {
    m_bADFNextPage = next;
    return TRUE;
  }
  // Reads or writes length bytes at an NVRAM address. The whole range must
  // lie in [1024, 2048), checked before anything is narrowed; else status 4
  // and no traffic.
  BOOL SFC_NVRAmAccess(LONGLONG address, BYTE* data, DWORD length, INT write);
  BOOL SFC_FronPanelInfoProcdure(BYTE* value, BYTE kind, BYTE direction);
  BOOL SFC_LCMControl(char* text, INT type, BYTE function);
  BOOL SFC_SetCalibrationArea(const KD_CALIBRATION_AREA* area);
  BOOL SFC_GetCurrentCalibrationGain(CMD_INQUIRYCALIBRATIONINFO* info);
  BOOL DownloadDividerTable();
  BOOL SFC_DownloadGammaTable();
  BOOL SFC_DownloadDitheringTable();
  BOOL SFC_DownloadConvolutionTable();

  // The divider table a scan of this method gets (65536 entries).
  static std::unique_ptr<WORD[]> DividerTable(BYTE scanMethod);

  // --- image reading ---------------------------------------------------------
  BOOL AllocReadImageBuffer(const READSCANINFO* info);
  BOOL FreeReadImageBuffer();
  BOOL PreReadImage();
  BOOL ReadImage(BYTE* data, DWORD lines, INT reserved);
  BOOL ReadImageADF(BYTE* data, DWORD* lines, INT* pageEnd);

  BOOL ReadOneLineData();
  BOOL ReadImageData(BYTE* data, DWORD lines);
  // 0 failed, 1 cancelled, 2 page end, 3 ordinary line, 4 jam, 5 hatch open.
  INT ReadADFOneLineData();
  // 0 failed, 1 page end (its line delivered), 2 all lines without page end.
  INT ReadADFImageData(BYTE* data, DWORD* lines);
  BOOL ReadImageDataYCC(BYTE* data, DWORD lines);
  BOOL ReadTwoLinesDataYCC(BYTE* r2, BYTE* g2, BYTE* b2);
  BOOL PreReadImageData_SWPixPacking();
  BOOL ReadImageData2400_SWPixPacking(BYTE* data, DWORD lines, INT reserved);

  // Bytes of one output line as ReadImage writes it; the plain and feeder
  // readers write PlainLineBytes.
  DWORD OutputLineBytes() const;
  DWORD PlainLineBytes() const;
  CKelvoCmdSet* CmdSet() { return m_KelvoCmdSet.get(); }
  // The YCC transfer this scan was set up for (window bit and reader).
  bool YCCTransfer() const { return m_bYCCTransfer; }
  // Set by SFC_SetScanParameter; tests of the readers set it directly.
  void SetYCCTransfer(bool on) { m_bYCCTransfer = on; }
  DWORD DevicePixels() const { return m_dwDevicePixels; }
  DWORD LinePixels() const { return m_dwLinePixels; }
  INT ChannelMode() const { return m_nChannelMode; }

  // --- state the facade sets and reads (public, as the facade writes it) ----
  std::unique_ptr<CKelvoCmdSet> m_KelvoCmdSet;
  std::unique_ptr<WORD[]> m_wToneRed, m_wToneGreen, m_wToneBlue;  // 65536 entries each
  WORD m_wBaseResol = 0;
  BYTE m_byScanMethod = kMethodFlatbed;
  DWORD m_dwADFOptions = 0;
  DWORD m_bBackSide = 0;
  BYTE m_byDither[256] = {};
  INT m_bDither8x8Set = 0;
  INT m_bDither16x16Set = 0;
  BYTE m_byConvolution[30] = {};
  INT m_bConvolutionSet = 0;
  DWORD m_dwCompressionType = 0;
  INT m_bCalibrationTypeSet = 0;
  DWORD m_dwCalibrationType = 0xFFFFFFFFu;
  READSCANINFO m_ReadScanInfo{};
  BYTE m_byPaperPath = 4;
  DWORD* m_pdwError;
  INT m_bADFNextPage = 0;
  INT m_bGammaPending = 1;
  DWORD m_nRingDepth = 0;
  INT m_bSWLineCorrection = 1;

 private:
  BOOL CheckStatus(bool withLampFailure = true);
  BOOL StopWith(BYTE ext);
  void SetStatus(DWORD code) {
    if (m_pdwError) *m_pdwError = code;
  }
  BOOL Command(WORD row, BYTE* params, BYTE ext = 0) { return m_KelvoCmdSet->CMDSET_CommandOperation(row, params, ext); }
  BOOL TestScanner(BYTE code, BYTE b1, BYTE b2, BYTE b3);

  // Reader internals.
  bool Fetch(BYTE* out, DWORD count);  // bulk bytes, refilling exactly at the end of the valid bytes
  bool FetchChannel(int channel);      // one channel line (samples, then its status byte)
  bool ReadDeviceLine();               // every channel line of one device line
  void CancelAtDevice();               // button status read, then status 15
  void WriteLine(BYTE* out, bool mirror) const;
  void ReleaseBuffers();

  // Read state.
  READSCANINFO m_ReadInfo{};
  DWORD m_dwDevicePixels = 0;
  DWORD m_dwLinePixels = 0;
  DWORD m_dwBufferPixels = 0;  // max(device, output): what every line buffer holds
  INT m_nChannelMode = 0;
  INT m_b16Bit = 0;
  std::unique_ptr<BYTE[]> m_pBulkBuf;
  DWORD m_dwBulkSize = 0;
  DWORD m_dwBulkValid = 0;  // bytes the last refill received
  DWORD m_dwBulkPos = 0;
  std::unique_ptr<WORD[]> m_pLine[3];
  BYTE m_byLineStatus[3] = {};
  std::unique_ptr<BYTE[]> m_pRaw;  // one channel line as it arrives
  std::unique_ptr<WORD[]> m_pRing[3];
  DWORD m_nRingRow = 0;
  INT m_bYCCPairStart = 1;
  std::unique_ptr<BYTE[]> m_pYCCLine2[3];
  std::unique_ptr<BYTE[]> m_pYCCBlocks;  // blocks A and B of one pair
  bool m_bYCCTransfer = false;
};

}  // namespace quist

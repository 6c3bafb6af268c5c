// The Genesys controller as the scan driver and the Asic layer see it: the
// eight register blocks over one UsbScan, the register configuration and the
// settings derived from it, clocks and scan enable, and the two buffers of a
// scan: the raw-data ring that bulk reads fill and the ring of whole raw lines
// from which output lines are assembled (colour row distance D, stagger
// distance S).
#pragma once

#include "RegisterBlocks.h"

namespace morx {

class ScanCtrl : public IDevice,
                 public IImage,
                 public IMotor,
                 public ILamp,
                 public IAFE,
                 public CSensor,
                 public IEEPROM,
                 public IBus {
 public:
  static constexpr DWORD kRawRingBytes = 0x1000000;  // 16 MiB
  // Longest wait for the motor to stand; above the longest travel-based
  // carriage deadline (58,298 ms for the longest mechanism).
  static constexpr DWORD kMotorStopTimeoutMs = 60000;

  ScanCtrl();
  ~ScanCtrl() override;

  BOOL SetConfig(const RegRec* image, INT count);
  BOOL Initiate();
  BOOL Terminate();
  BOOL SetScanConfig(RegTable* tables, INT count);
  BOOL WriteConfigTable(INT index);
  void SetScanAcceleration(INT a) { m_iScanAcceleration = a; }
  void SetBGRLineSequence(DWORD s) { m_dwBGRSequence = s; }
  void SetDummyPixelReparation(DWORD n) { m_dwDummyPixelReparation = n; }
  void SetStgCCDParam(INT enabled, INT S, INT first);
  DWORD GetOpticalResolution() const { return m_Shared.opticalResolution; }
  BOOL EnableScan(INT on);
  BOOL SetScannerClock(DWORD system, DWORD afe);
  BOOL SetClockSpeed(DWORD system);
  BOOL SetASICPowerStatus(INT on);
  BOOL GetASICPowerStatus(INT* out);
  // Bounded: gives up with 0 after timeoutMs of a moving motor. After such a
  // time-out, later waits give the motor kStuckMotorWaitMs until one sees it
  // stand: a motor that never stops costs one full wait, not one per scan.
  static constexpr DWORD kStuckMotorWaitMs = 1000;
  BOOL WaitMotorStop(DWORD timeoutMs = kMotorStopTimeoutMs);

  BOOL FetchRawImage(DWORD n, INT swap);
  BOOL CreateBufferHandler(DWORD lineBytes, DWORD lines);
  BOOL GetRawImage(BYTE* out, DWORD n);
  BOOL GetImageData(BYTE* out, DWORD n);
  BOOL GetImageData16(BYTE* out, DWORD n);
  BOOL GetStgImageData(BYTE* out, DWORD n);
  BOOL GetStgImageData16(BYTE* out, DWORD n);
  BOOL GetStgImageDataA(BYTE* out, DWORD n);
  BOOL StopScan();

  // The line ring of a scan: count line pointers into one zero-filled block
  // of count lines of lineBytes each. Both the pointer array and the block
  // come from GlobalAllocPtr; the controller owns them from here and frees
  // them in StopScan.
  void SetLineRing(INT count, BYTE** lines, BYTE* block, DWORD lineBytes);
  void SetColorLineDistance(INT d) { m_iColorLineDistance = d; }
  void SetStaggerDistance(INT s) { m_iStaggerDistance = s; }
  void SetLastScanSlopePeriod(DWORD p) { m_dwLastScanSlopePeriod = p; }

  INT LineRingSize() const { return m_iLineRingSize; }
  INT CurrentLine() const { return m_iCurrentLine; }
  INT ColorLineDistance() const { return m_iColorLineDistance; }
  INT StaggerDistance() const { return m_iStaggerDistance; }
  INT StaggerFirst() const { return m_iStaggerFirst; }
  INT ScanAcceleration() const { return m_iScanAcceleration; }
  LONG BytesAvailable() const { return m_lBytesAvailable; }
  LONGLONG BytesToFetch() const { return m_llBytesToFetch; }
  DWORD LastScanSlopePeriod() const { return m_dwLastScanSlopePeriod; }
  DWORD DummyPixelReparation() const { return m_dwDummyPixelReparation; }
  bool ScanRunning() const { return m_bScanRunning; }
  BYTE* RawRing() const { return m_pRawStart; }

 private:
  bool RingUsable(DWORD n) const;
  template <typename Sample>
  BOOL BuildColour(BYTE* out, DWORD n);
  template <typename Sample>
  BOOL BuildStagger(BYTE* out, DWORD n, bool colour, bool smooth);
  void LineIndices(INT idx[3]) const;
  BOOL AdvanceRing(DWORD n);

  HANDLE m_hRingEvent = nullptr;
  INT m_iScanAcceleration = 1;
  INT m_iLineRingSize = 0;
  INT m_iCurrentLine = 0;
  INT m_iColorLineDistance = 0;
  INT m_iStaggerDistance = 0;
  INT m_iConfigTableCount = 0;
  INT m_iStaggerFirst = 0;
  DWORD m_dwDummyPixelReparation = 0;
  BYTE* m_pRawStart = nullptr;
  BYTE* m_pRawWrite = nullptr;
  BYTE* m_pRawRead = nullptr;
  BYTE* m_pRawLast = nullptr;
  BYTE** m_ppLines = nullptr;
  BYTE* m_pLineBlock = nullptr;
  DWORD m_dwRingLineBytes = 0;
  LONG m_lBytesAvailable = 0;
  LONGLONG m_llBytesToFetch = 0;
  DWORD m_dwLastScanSlopePeriod = 0;
  DWORD m_dwBGRSequence = 0;
  RegTable* m_pConfigTables = nullptr;
  bool m_bScanRunning = false;
  bool m_bMotorStuck = false;
};

}  // namespace morx

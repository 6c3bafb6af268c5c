// The register blocks of the scan controller. Each derives virtually from the
// one UsbScan, so all of them share one register image, one pending-write
// store and one device connection; bit fields change by read-modify-write on
// the image and go out in the current write mode.
#pragma once

#include <vector>

#include "UsbScan.h"

namespace morx {

// One scan configuration: count {register, value} byte pairs.
struct RegTable {
  WORD count = 0;
  BYTE* pairs = nullptr;
};

// {AFE register, value} byte pair.
struct AFE_Reg {
  BYTE reg;
  BYTE value;
};

// A slope table of 16-bit timer periods; the receiver owns it.
struct SlopeTblRec {
  DWORD count = 0;
  std::vector<WORD> table;
};

// The controller is told a slope's length in half entries, one byte each
// (registers 0x21, 0x24, 0x69 and 0x6A, 0x5F): 255 halves, 510 entries, is
// the longest table it can run. A 512-entry table would program 256 and the
// byte would read 0, a slope of no steps.
inline constexpr DWORD kMaxSlopeUpload = 510;

// A slope table as the controller gets it: tables up to kMaxSlopeUpload
// entries unchanged; a longer one keeps its first kMaxSlopeUpload - 1
// entries and its own last entry, so the run speed stays what was asked and
// only the top of the ramp loses a step. Returns the entries in out (room for
// kMaxSlopeUpload); n above 512 gives 0.
DWORD FitSlopeTable(const WORD* table, DWORD n, WORD* out);

// Truncate a period to 16 bits the way the controller's tables need it:
// values of 65,536 and more (and infinities) become 0xFFFF, negatives 0.
WORD LimitPeriod(double v);

class IDevice : public virtual UsbScan {
 public:
  BOOL BindDevice(HANDLE handle);
  BOOL GetID(WORD* vendor, WORD* product);
};

class IImage : public virtual UsbScan {
 public:
  IImage() = default;

  BOOL SetColorDepth(INT depth);
  BOOL SetFilterChannel(INT c);
  BOOL EnableGamma(INT on);
  BOOL EnableShading(INT on);
  BOOL SetScanResolution(WORD dpi);
  BOOL SetScanMargin(WORD start, WORD end);
  BOOL SetScanLength(DWORD lines);
  BOOL SetWordPerLine(DWORD bytes);
  BOOL SetGammaTable(INT colour, const WORD* table);
  BOOL SetDefaultGamma();
  DWORD CalcImageRawDataLen(DWORD pixels, INT depth) const;
  void SetLineDifference(BYTE d);
  DWORD GetLineDifference(DWORD dpi) const;
  void SetMaxSize(WORD width, WORD length) {
    m_wMaxScanWidth = width;
    m_wMaxScanLength = length;
  }
  void SetBeginPixelOffset(WORD offset) { m_wBeginPixelOffset = offset; }

  BYTE DepthCode() const { return m_byDepthCode; }
  float BytesPerPixel() const { return m_fBytesPerPixel; }
  DWORD BytesPerLine() const { return m_dwBytesPerLine; }
  BYTE LineDifference() const { return m_byLineDifference; }
  WORD DoubledLineDifference() const { return m_wDoubledLineDifference; }
  BYTE TotalDummyPixels() const { return m_byTotalDummyPixels; }

 protected:
  DWORD m_dwActiveFlags[3] = {};  // 0x06 bit 3 inverted, 0x05 bit 3, 0x01 bit 5
  DWORD m_dwStaggerFlag = 0;
  BYTE m_byLineDifference = 0;
  BYTE m_byDepthCode = 0;
  BYTE m_byTotalDummyPixels = 0;
  BYTE m_byCcdDummyPixels = 0;
  float m_fBytesPerPixel = 24.0f;
  WORD m_wMaxScanWidth = 0;
  WORD m_wMaxScanLength = 0;
  WORD m_wBeginPixelOffset = 0;
  WORD m_wDoubledLineDifference = 0;
  DWORD m_dwBytesPerLine = 0;

  friend class ScanCtrl;
};

class CSensor : public virtual UsbScan {
 public:
  virtual ~CSensor() = default;
  virtual BOOL SetCCDDummyPixel(BYTE n);
  virtual BOOL SetTGPeriod(WORD p);
  virtual BOOL SetCISExposureTime(WORD r, WORD g, WORD b);
  virtual BOOL SetThresHold(BYTE a, BYTE b);

  BOOL SetTGTime(DWORD t);
  DWORD GetTGTime() const;
  BOOL SetTGMode(DWORD m);
  BOOL SetCKSEL(DWORD c);
  BOOL SetEXPDMY(BYTE n);
  BOOL SetSeparatedExposure(INT colour, WORD time);
};

class IMotor : public virtual UsbScan {
 public:
  virtual ~IMotor() = default;
  virtual BOOL SetFastSlopeTable(const WORD* table, DWORD n);
  virtual BOOL SetScanSlopeTable(const WORD* table, DWORD n);
  virtual BOOL SetSlopeTable(WORD address, const WORD* table, DWORD n);
  virtual BOOL SetForewordSteps(BYTE n);
  virtual BOOL SetBackwordSteps(BYTE n);
  virtual BOOL SetFeedSteps(DWORD n);
  virtual BOOL SetMotorDirect(INT forward);
  virtual BOOL SetMotorOnOff(INT on);

  BOOL EnableFastMoveSlope(INT on);
  BOOL SetMotorPowerBit(INT on);
  BOOL EnableAutoGoHome(INT on);
  BOOL DisableBackTrack(INT on);
  BOOL SetMotorStepStyle(INT which, INT style);
  INT GetMotorStepStyle(INT which) const;
  void SetBeginScanLine(WORD line) { m_wBeginScanLine = line; }
  // Speed curve (pulses per second) to timer periods; returns the entry count.
  DWORD ConvertPPSTable(SlopeTblRec* table, double top, const double* speeds, DWORD n, DWORD divisor) const;
  BOOL CreateFixedSlopeTable(SlopeTblRec* table, const double* speeds, DWORD n, DWORD divisor, DWORD factor) const;
  // Timer-period unit: scan-mode clocks / AFE clock, divided in single precision.
  double PixelTime() const;

  // A slope-table write to buffer memory that failed; the slope operations
  // still answer as before, but the layers above can see it.
  bool SlopeWriteFailed() const { return m_bSlopeWriteFailed; }
  void ClearSlopeWriteFailed() { m_bSlopeWriteFailed = false; }

  BYTE m_byForwardSteps = 0;
  BYTE m_byBackwardSteps = 0;
  BYTE m_byStepMultiplier = 1;
  WORD m_wSlopeAddress[5] = {};
  WORD m_wBeginScanLine = 0;
  WORD m_wScanSlopeLength = 0;
  WORD m_wFastSlopeLength = 0;
  INT m_iVerticalResolution = 0;
  INT m_iMotorFlags[2] = {};
  INT m_iAccelerationFactor = 1;
  INT m_iScanStepType = 1;
  INT m_iFastStepType = 1;
  INT m_iLongBackTrack = 0;
  INT m_iRemainBackTrack = 0;

 protected:
  BOOL SetBit02(BYTE bit, INT on);
  bool m_bSlopeWriteFailed = false;
};

class ILamp : public virtual UsbScan {
 public:
  BOOL SetLampOnOff(INT xpa, INT on);
  BOOL SetXPLampOnOff(INT xpa);
  BOOL SetLampOnOff(INT on);
  BOOL SetLightPWM(WORD pwm);
  BOOL LampState();
  BOOL SetLampWatchDog(BYTE time);
  BOOL EnableLampWatchDog(INT on);

 protected:
  // 1 lit, 0 dark, -1 the status read failed.
  INT ProbeLamp();
};

class IAFE : public virtual UsbScan {
 public:
  BOOL SetAFEScanConfig(RegTable* tables, INT count);
  BOOL SetAFEMode(INT index);
  BOOL WriteAFERegister(WORD reg, WORD value);
  BOOL WriteAFEMultiRegister(const AFE_Reg* pairs, INT count);
  BOOL SetAFEMode(BYTE m0, BYTE m1, BYTE m2, BYTE m3);
  BOOL SetAFEOffset(INT r, INT g, INT b);
  BOOL SetAFEGain(BYTE r, BYTE g, BYTE b);
  BOOL ReadAFERegister(WORD reg, WORD* value);
  DWORD GetAFEResolution() const { return m_Shared.opticalResolution; }
  BOOL SetCCDLatchRedHigh(BYTE v) { return WriteRegister(0x52, v & 0x1F); }
  BOOL SetCCDLatchRedLow(BYTE v) { return WriteRegister(0x53, v & 0x1F); }
  BOOL SetCCDLatchGreenHigh(BYTE v) { return WriteRegister(0x54, v & 0x1F); }
  BOOL SetCCDLatchGreenLow(BYTE v) { return WriteRegister(0x55, v & 0x1F); }
  BOOL SetCCDLatchBlueHigh(BYTE v) { return WriteRegister(0x56, v & 0x1F); }
  BOOL SetCCDLatchBlueLow(BYTE v) { return WriteRegister(0x57, v & 0x1F); }

  const BYTE* LastGains() const { return m_byGains; }
  const INT* LastOffsets() const { return m_iOffsets; }

 protected:
  void StoreAfe(WORD reg, WORD value) {
    if (reg < 64) m_AfeImage[reg] = value;
  }
  RegTable* m_pAfeTables = nullptr;
  INT m_iAfeTableCount = 0;
  BYTE m_byGains[3] = {};
  INT m_iOffsets[3] = {};
};

class IEEPROM : public virtual UsbScan {
 public:
  BOOL EEPROM_ReadData(BYTE address, WORD* word);
  BOOL EEPROM_WriteData(BYTE address, WORD word);
  BOOL EEPROM_EnableWrite(INT on);
  BOOL WriteDI(WORD value, INT count);
  WORD ReadDO(INT count);
  BOOL ToggleCLK(INT count);

  // The operations answer 1 whatever the GPIO requests did; a failed request
  // is remembered here so that the NVRAM layer can tell.
  bool EepromFault() const { return m_bEepromFault; }
  void ClearEepromFault() { m_bEepromFault = false; }

 private:
  void Gpio(BYTE v);
  bool m_bEepromFault = false;
};

class IBus : public virtual UsbScan {
 public:
  BOOL InitiateBus();
  INT WriteExtCmd(const BYTE* data, INT length);
  BOOL ReadExtData(BYTE* data, INT length);
  BOOL SetIODir(BYTE dir);
  BOOL WriteSingalEx(BYTE v);
  BOOL WriteData(BYTE v);
  BOOL WriteCmd(BYTE a, BYTE b);
  BOOL ReadData(BYTE* out);

  static constexpr int kReadyPolls = 10000;
  static constexpr int kNibblePolls = 3001;
};

}  // namespace morx

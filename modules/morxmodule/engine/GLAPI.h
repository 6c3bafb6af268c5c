// The scan driver between the Asic layer and the scan controller: loads the
// model's settings from the built-in tables for the chosen model row,
// programs clocks and the register configuration, keeps the resolution-,
// speed- and scan-dependent tables, computes motor slope tables and phase
// registers, inverts gamma curves and routes each line read to the right
// line-building operation.
#pragma once

#include <cstddef>

#include "ModelTables.h"
#include "ScanCtrl.h"

namespace morx {

#pragma pack(push, 1)
// The 32-byte scan description the Asic layer passes in.
struct tagScanParameter {
  WORD wXResolution;     // 0
  WORD wYResolution;     // 2
  WORD wBeginPixel;      // 4
  WORD wBeginLine;       // 6
  WORD wLinePixels;      // 8
  WORD wTotalLines;      // 10
  BYTE reserved12[4];    // 12
  BYTE byAccelerated;    // 16
  BYTE byTransparency;   // 17: 1 = transparency lamp on
  BYTE byDepth;          // 18
  BYTE reserved19[6];    // 19
  BYTE byMonoChannel;    // 25
  BYTE reserved26[2];    // 26
  WORD wWord28;          // 28
  BYTE byDriver;         // 30
  BYTE reserved31;       // 31
};
#pragma pack(pop)
// The layout is shared with the caller byte for byte, so a field added or resized without
// adjusting the reserved bytes stops the build here.
static_assert(sizeof(tagScanParameter) == 32);
static_assert(offsetof(tagScanParameter, byAccelerated) == 16 && offsetof(tagScanParameter, wWord28) == 28 &&
              offsetof(tagScanParameter, byMonoChannel) == 25 && offsetof(tagScanParameter, byDriver) == 30);

// The name is copied by SetDriverParameters, so the caller's string need not outlive the call.
struct DRIVERPARAM {
  DWORD type;  // only 8 is accepted
  const char* name;
};

// A non-owning view of motor speeds. The slope code takes the last point as the top speed, so
// points must rise; a null pointer or zero count means no curve.
struct SpeedCurve {
  INT count = 0;
  const double* points = nullptr;
};

// Owns the scan controller and the register pair arrays, but not the built-in curves. Set the
// model row first, then call InitializeDriver, InitializeScanner and SetScanParameter; the lookups
// and slope calls work on what those leave behind.
class GLAPI {
 public:
  // Stored in the error byte when either initialisation call fails. A later success does not reset
  // it.
  static constexpr BYTE kInitError = 153;

  GLAPI();
  ~GLAPI();
  // A copy would share arrays that the destructor deletes, and its scaled curve would still point
  // into the source object.
  GLAPI(const GLAPI&) = delete;
  GLAPI& operator=(const GLAPI&) = delete;

  BOOL SetDriverParameters(const DRIVERPARAM* param);
  BOOL InitializeDriver();
  BOOL InitializeScanner();
  BOOL TerminateDriver();
  BOOL SetScanParameter(const tagScanParameter* param);
  INT GetResolutionIndex(INT dpi) const;
  INT GetAccelConfigIndex(INT speed);
  BOOL SetSensorSetting();
  INT GetMotorStepStyleSetting(INT dpi) const;
  // Not a plain getter: it also records a long distance in the controller for the next slope
  // table.
  INT GetScanBackTrackStep(INT dpi);
  BOOL SetScanBackTrackStep(INT dpi);
  BOOL SetActiveSlopeTable(INT dpi);
  DWORD GetAbsoluteSlope(double speed, SlopeTblRec* out);
  BOOL SetScanAbsSpeed(double speed);
  BOOL GetAutoRunMotorSlope(DWORD n, double a, double b, SlopeTblRec* out) const;
  BOOL GetFastMoveSlope(SlopeTblRec* table);
  static DWORD ConvertGamma(const BYTE* in, WORD* out);
  BOOL SetScanResolution(WORD a, WORD b);
  BOOL SetScanMargin(WORD left, WORD right, WORD divisor);
  BOOL ReadScan(INT* first, BYTE* out, DWORD n);
  BOOL ReadScan16(INT* first, BYTE* out, DWORD n);
  BOOL StopScan() { return m_ScanCtrl.StopScan(); }
  BOOL ReadRegister(BYTE r, BYTE* out) { return m_ScanCtrl.ReadRegister(r, out); }
  BOOL GetConnectionType(BYTE* out) { return m_ScanCtrl.GetConnectionType(out); }
  WORD GetShadingOffsetPixels() const { return m_wShadingPixelOffset; }
  INT GetVertResolution() const { return m_iVertResolution; }
  INT GetHalfStepScanSetting() const { return m_iHalfStepAlways; }
  INT GetStaggerCCDLineDifference() const { return m_iStaggerDifference; }
  // Whether lines at the optical resolution are rebuilt from partner rows.
  bool StaggeredCcd() const { return m_iStaggerCcd == 1; }
  void ClearSensorSetting();
  void ClearSlopeData();

  // Set by the Asic layer before InitializeDriver.
  void SetModelRow(INT row) { m_iModelRow = row; }
  // Variant 2 uses 180 back-track steps at 1200 dpi, unless separate exposure is on.
  void SetBoardVariant(INT v) { m_iBoardVariant = v; }
  void SetSmoothing(INT on) { m_iSmoothing = on; }
  void SetSeparateExposure(INT on) { m_iSeparateExposure = on; }

  ScanCtrl& Ctrl() { return m_ScanCtrl; }
  const ScanCtrl& Ctrl() const { return m_ScanCtrl; }
  BYTE ErrorByte() const { return m_byError; }
  DWORD ScanFlags() const { return m_dwScanFlags; }
  INT CurrentSpeedIndex() const { return m_iSpeedIndex; }
  INT CurrentResolutionIndex() const { return m_iResolutionIndex; }
  INT ResolutionCount() const { return m_iResolutionCount; }
  // Returns 0 for an index outside the table, the same value an unused slot holds.
  INT Resolution(INT i) const { return (i >= 0 && i < 16) ? m_iResolutions[i] : 0; }
  INT SpeedCount() const { return m_iSpeedCount; }
  INT CurveCount() const { return m_iCurveCount; }
  const SpeedCurve& ActiveCurve() const { return m_Active; }
  // The index wraps at 16 instead of being checked, so 16 returns curve 0.
  const SpeedCurve& ResolutionCurve(INT i) const { return m_PerResolution[i & 15]; }
  const SlopeTblRec& FastMoveTimerTable() const { return m_FastMoveTimer; }
  const char* DriverName() const { return m_szDriverName; }
  double ScaledPoint(INT i) const { return (i >= 0 && i < 512) ? m_dScaled[i] : 0; }
  bool Initialised() const { return m_dwInitialised & 1; }

 private:
  // The settings for one scan speed. Each table's pairs are heap arrays released by
  // ClearSensorSetting; overwriting an entry without that call leaks them.
  struct SpeedEntry {
    INT speed = 0;
    INT reparation = 0;
    float dummyExposure = 1.0f;
    RegTable afe[2];
    RegTable ccd[2];
  };
  static BOOL LoadBlock(BOOL (*reader)(INT, INT, INT, PairBlock*), INT row, INT kind, INT block, RegTable* out);

  SpeedCurve m_Curves[16];
  // Indexed like m_iResolutions, but only the first m_iCurveCount slots are filled.
  SpeedCurve m_PerResolution[16];
  SpeedCurve m_ScaledCurve;
  // Backing store for m_ScaledCurve, rewritten by each accepted SetScanParameter; an active scaled
  // curve changes along with it.
  double m_dScaled[512] = {};
  // The curve GetAbsoluteSlope reads. It points into built-in data or m_dScaled, and is never
  // freed.
  SpeedCurve m_Active;
  SlopeTblRec m_FastMoveTimer;
  // Unused slots are 0, which is why the lookups refuse to match a resolution of 0.
  INT m_iResolutions[16] = {};
  INT m_iAccelSpeed[16] = {};
  INT m_iMotorStyle[16] = {};
  INT m_iBackTrack[16] = {};
  SpeedEntry m_Speeds[8];
  INT m_iSpeedCount = 0;
  // 1 takes the fast-move timer from the model's last curve, 0 from the built-in 512-point one.
  INT m_iSlopeCurveFlag = 1;
  HKEY m_hKey = nullptr;
  ScanCtrl m_ScanCtrl;
  // Two register images indexed by register number; the first is handed to the controller as its
  // configuration.
  RegRec m_Images[2][256] = {};
  INT m_iMaxWidth = 0, m_iMaxLength = 0, m_iVertResolution = 0, m_iResolutionCount = 0, m_iLineDifference = 0,
      m_iStaggerCcd = 0, m_iStaggerDifference = 0, m_iHalfStepAlways = 0, m_iFullStepGoHome = 0,
      m_iExternalSlope = 0, m_iWatchdogTimer = 0, m_iStaggerFirst = 0, m_iMotorTriggerDelay = 0, m_iModelRow = 0,
      m_iPreferenceFlag = 1, m_iScaledCurveFlag = 0, m_iCurveCount = 0, m_iBoardVariant = 1, m_iSingleSlope = 0;
  INT m_iSpeedIndex = 0;
  INT m_iResolutionIndex = 0;
  tagScanParameter m_ScanParam{};
  PairBlock m_AfeInit;
  INT m_iAfeInitCount = 0;
  // Bit 0 marks a completed InitializeDriver.
  DWORD m_dwInitialised = 0;
  // Set by SetScanParameter: 0x01 accelerated, 0x02 wWord28 nonzero, 0x08 curve scaled to an
  // in-between resolution, 0x10 transparency lamp.
  DWORD m_dwScanFlags = 0;
  WORD m_wBeginPixelOffset = 0, m_wBeginScanLineOffset = 0, m_wShadingPixelOffset = 0;
  BYTE m_byError = 0;
  DWORD m_dwReserved[3] = {};
  char m_szDriverName[64] = {};
  INT m_iSmoothing = 0;
  INT m_iSeparateExposure = 0;
  float m_fDummyExposure = 1.0f;
};

}  // namespace morx

// CFitApi: velkdriver's scanner core. It holds the whole per-device state,
// embeds the chip layer, and serves the in-process firmware operations.
// No base class, no virtual operations; one instance per process.
//
// Members are grouped by the area that gives them their behaviour; the
// bodies of the areas not built yet are declared here only.
#pragma once
#include "CalibRecords.h"
#include "ChipDriver.h"
#include "ScanParameter.h"

namespace velkdriver {

// The decoded scan window the firmware dispatcher hands to the core.
struct TL_PARAM {
  u16 source;       // 1 flatbed, 2 adapter positive, 3 adapter negative
  u16 composition;  // 0 colour, 1 grey, 2 line art
  u16 xDpi, yDpi;
  u16 left, top;    // pixels at X, lines at Y
  u16 width, length;
  u16 depth;        // 8, 10, 12, 14 or 16
  u16 colour;       // 1 for colour
  u16 channel;      // 0 red, 1 green, 2 blue, 3 none
  u16 reserved;
};
static_assert(sizeof(TL_PARAM) == 24);

// The open block of the firmware operations 0x01 and 0xA0: a handle or
// selector and the device name (for 0xA0 a device id carried as the pointer).
struct FwOpenBlock {
  u32 handle;
  const void* name;
};

class CFitApi {
 public:
  CFitApi();
  ~CFitApi();
  CFitApi(const CFitApi&) = delete;
  CFitApi& operator=(const CFitApi&) = delete;

  // --- Firmware dispatcher ----------------------------------------------------
  // One firmware operation: `length` is the size of `data`, or the signed
  // step count of the carriage move (0x92).
  u16 RTFWCtrl(u8 op, void* data, u32 length);
  static int IsFitTestString(const u8* text, u32 count);
  static int IsUSBStringOK(const u8* text, u32 count);
  u16 SetWindowFromBlock(const u8* block, u32 length);
  u16 WriteNvramWindow(u16 offset, u8* data, u16 length);

  // --- Driver core ------------------------------------------------------------
  u32 OpenDeviceDriver();
  u32 CloseDeviceDriver();
  int Rq_InitProfileName(u8 ccdType);
  int Rq_LoadIniParam();
  int SetScanParameter(void* unused, TL_PARAM* param, int unused2, u8 unused3);
  int StartScan(void* unused, int unused2);
  int ReadImage(void* unused, u8* buffer, int length, u32* done);
  u32 imageStartStatus = 0;  // of the last image start; reads are refused while it is not 0
  int AbortScan(void* unused);
  int ZK_GetGammaTable(u8 depth, u8 channels, u8* table);
  int ZK_FreeGammaTable();
  int FreeIniParam();
  int GetPreviewShadingTable();
  int FreePreviewShadingTable();
  u8 Rq_EnableInstantOn(u8 on);
  int Rq_GetInstancePath();

  // --- Calibration ------------------------------------------------------------
  u32 CalibrateScanner(SCAN_PARAMETER* sp, const _RTS8822REGISTER& reg, _SCAN_IMAGE_INFO* info, _CAL_INFO* cal,
                       u16 unused);
  u32 TMA_CalibrateScanner(SCAN_PARAMETER* sp, const _RTS8822REGISTER& reg, _SCAN_IMAGE_INFO* info,
                           _CAL_INFO* cal, u16 unused);
  int LoadCalibInfo(tagCalibInfo* ci, u16 source, u16 dpi, u8 depth, char* profile);
  int SaveCalibInfo(tagCalibInfo ci, u16 source, char* profile);
  int SaveCalibData(const void* data, u32 bytes, const char* fileName);
  int GetCalibPos(u8 source, u16& x, u16& y);
  int GetBShadingCutOff(_SCAN_IMAGE_INFO info, tagCalibInfo* ci, double* cut1, double* cut2, u16 source,
                        char* profile);
  int CalibWhiteShading(SCAN_PARAMETER* sp, tagCalibInfo* ci, _CAL_INFO* cal, u8 gainMode);
  int CalibWhiteShading_ZK(SCAN_PARAMETER* sp, tagCalibInfo* ci, _CAL_INFO* cal, u8 gainMode);
  int ZK_CalibWhiteShading(SCAN_PARAMETER* sp, tagCalibInfo* ci, _CAL_INFO* cal, u8 gainMode);
  // Returns 1 found, 0 not found or failed; StartPos and LeftLeading change only when found.
  int FindRefPosition(SCAN_PARAMETER* sp, _RTS8822REGISTER* reg, u16 xdpi, u16 ydpi, int dump);
  // 0 found, -1 not found, 102 no memory.
  int CalculateRefPos(const u8* image, u32 width, u32 lines, u16* ser, u16* ler);
  int CalibAdcOffset(SCAN_PARAMETER* sp, tagCalibInfo* ci, u16 pass, u8 gainMode);
  int CalibAdcOffset2(SCAN_PARAMETER* sp, tagCalibInfo* ci, u16 pass, u8 gainMode);
  int CalibAdcOffset_RT(SCAN_PARAMETER* sp, tagCalibInfo* ci, int pass);
  u16 TranlateDcDomain(u16 value, u16 base);
  u16 InverseDcDomain(u16 value, u16 base);
  int CalibPAGain(SCAN_PARAMETER* sp, tagCalibInfo* ci, u8 gainMode);
  int CalibAdcGain(SCAN_PARAMETER* sp, tagCalibInfo* ci, int pass, u8 gainMode);
  int CalibShading(SCAN_PARAMETER* sp, tagCalibInfo* ci, _CAL_INFO* cal, u8 gainMode);
  int CalibBlackShading(SCAN_PARAMETER* sp, tagCalibInfo* ci, _CAL_INFO* cal, u8 gainMode);
  int CalibBlackShadingEvenOdd(SCAN_PARAMETER* sp, tagCalibInfo* ci, _CAL_INFO* cal, u8 gainMode);

  // --- Profile lookups and loaders -----------------------------------------------
  i32 CheckPrivateProfileInt(const char* group, const char* key, i32 defaultValue, const char* fileName);
  u32 CheckPrivateProfileString(const char* group, const char* key, const char* defaultText, char* out, u32 size,
                                const char* fileName);
  int GetFindEdgeFromINI();
  int GetMoveMotorFromINI();
  int GetInitializeDataFromINI();

  // --- NVRAM store --------------------------------------------------------------
  u32 ReadWriteNVRam(u8 write, u8 address, u8 length, u8* data);
  u32 FormatNVRam();
  int IsNVRamFormated();
  int EnablePwmInNvram(u8 on);
  int WritePwmToNvram(u8 duty);
  int GetPwmFromNvram(u8* out);
  int SetAutoRefToNvram(u16 x, u16 y);
  int GetAutoRefFromNvram(u16* x, u16* y);
  int WritePreviewOffsetGain(const u16* offsets, const u8* gains);
  int ReadPreviewOffsetGain();
  int ErasePreviewOffsetGain();
  int WritePreviewCount(u8 n);
  u8 ReadPreviewCount();
  int InitPreviewScan(u8* need);
  int WritePreviewPwm(u8 duty);
  int GetPreviewPwm(u8* out);
  int WriteAutoRefCount(u8 n);
  u8 ReadAutoRefCount();
  int IncreaseAutoRefCount();
  int WriteNeedWarmup();
  int EraseNeedWarmup();
  int NeedWarmup();
  // The per-resolution lamp PWM of a source: the stored duty, the PWM byte
  // when the table's check fails, 58 when a read fails.
  u8 ReadPwmTable(u8 source, u16 dpi);
  int WritePwmTable(u8 source, u16 dpi, u8 duty);

  // --- Lamp and PWM ---------------------------------------------------------------
  u32 CheckLampStatus(_LAMPSTATUS* out);
  int SetLampStatus(u8 flatbedOn, u8 transparencyOn);
  int SetLampStatusEx(_RTS8822REGISTER* reg, u8 flatbedOn, u8 transparencyOn);
  u32 ZK_SetLamp(u8 lampCode);
  int SetLampTimer(u8 minutes);
  int SetPWMLampMode(u8 on);
  int SetPWMDuty(u8 duty);
  int GetCurPwm(u8* duty);
  int GetDefFixedPwmFromIni();
  u8 GetDefFixedPwm(u8 source);
  int SetDefFixedPwm(u8 source);
  int GetOverDriveTimeFromIni();
  u8 GetGainMode(u16 dpi, u16 source);
  u8 GetPAGValue(u16 source, u8 colour, u8 gainMode, u8 usb2);
  int IsTMAAttached();
  u32 GetModelID(u8* out);
  u32 Rq_GetCCDTypeFromGPIO(u8* type);
  u32 GetButtonStatus(u8* out);
  u32 EnableButton();

  // --- Lamp warm-up and stability -------------------------------------------------
  int GetStableParam(Check_Stable* out, u8 type);
  int DoOverDrive(u32 timeMs, u8 source);
  int Wait4Stable(u16 dpi, u8 type);
  int WaitForStable(u16 dpi, double* referenceMax, double diff, u32 deadline, u32 interval);
  int GetOneLineInfo(SCAN_PARAMETER* sp, u16 dpi, u16* maxima, u16* minima, double* averages);
  int IsTargetOk(SCAN_PARAMETER* sp, u16 dpi);
  int GetNextPwm(u8 current, u8 direction, u8 step);
  int SetNextPwm(u8 duty, u8 direct);
  int Warmup(SCAN_PARAMETER* sp, u16 dpi);
  int SearchForPWM(SCAN_PARAMETER* sp, u16 dpi);

  // --- Scan sequencing --------------------------------------------------------------
  int OpenUsbDriver();
  u32 IsScannerLinked();
  u32 InitializeRegister(SCAN_PARAMETER* sp);
  u32 WaitForScannerReady(u32 limitMs);
  u32 SetStartScan();
  u32 SetStopScan();
  u32 ParkToHome(u8 wait, u16* motorMove);
  int DoAutoRef(SCAN_PARAMETER* sp, _RTS8822REGISTER* reg, _SCAN_IMAGE_INFO* info, u8 force);
  int GetAutoRefValue(u8 mode, SCAN_PARAMETER* sp, _RTS8822REGISTER* reg, _SCAN_IMAGE_INFO* info);
  void GetFixedRefValue(SCAN_PARAMETER* sp);
  int InitShadingTable(_CAL_INFO* cal, u8 preview);
  void FreeCalBuffer(_CAL_INFO* cal);
  void FreeGammaTable();

  // --- Internal scans ----------------------------------------------------------------
  // Flags: 0x001 switch, 0x002 / 0x100 lamp off first, 0x010 no motor flag,
  // 0x020 dark and 0x080 white shading, 0x040 gamma, 0x200 lamp on after.
  u32 ScanData(_RTS8822REGISTER* reg, _SCAN_IMAGE_INFO* info, _AFE_INFO* afe, u8* buffer, _CAL_INFO* cal,
               u32 flags, u8 gainMode);
  void SetMultiExposure(_RTS8822REGISTER* reg);
  void SetCCDByGainMode(_RTS8822REGISTER* reg, u16 dpi, u8 gainMode);
  int IsStaggerStack(u16 dpi);
  u32 WaveTest(u8* buffer);

  // --- Motor -------------------------------------------------------------------------
  void MoveMotor(u16* motorMove, u16 direction, u32 steps);
  u8 GetMotorCurrent(u16 dpi);
  u32 SetMotorCurrent(_RTS8822REGISTER* reg, u8 level);

  // ==================================================================================
 private:
  int NvByte(u8 address, u8* out);
  int NvPut(u8 address, u8 value);

 public:
  SCAN_PARAMETER scanParam{};
  u32 lastStatus = 0;
  _SCAN_IMAGE_INFO scanInfo{};
  u32 remainingLines = 0;
  u16 source = 1;
  u16 channel = 0;
  u8 deviceOpen = 0;
  u8 scanning = 0;
  struct {
    u16 depth;
    u8 r[256], g[256], b[256];
  } gammaTables{};
  u16 bwThreshold = 128;
  u8 gammaInUse = 0;
  u16 ZKGammaEnable = 1, WarmupT1 = 0, WarmupT2 = 0;
  u8 usb2 = 0;
  // [SCAN_PARAM] and [MoveMotorSetting] values read with the profile name.
  u8 PwmLampEnabled = 0, PwmLampLevel = 1;
  u8 PwmLampFrequencyFLB1200 = 0, PwmLampDutyCycleFLB1200 = 0, PwmLampFrequencyFLB600 = 0,
     PwmLampDutyCycleFLB600 = 0, PwmLampFrequencyTA1200 = 0, PwmLampDutyCycleTA1200 = 0,
     PwmLampFrequencyTA600 = 0, PwmLampDutyCycleTA600 = 0, PwmLampFrequencyNEG1200 = 0,
     PwmLampDutyCycleNEG1200 = 0, PwmLampFrequencyNEG600 = 0, PwmLampDutyCycleNEG600 = 0;
  u8 SSCGEnable = 0, SSCGMode = 0, SSCGClockControl = 0, Lumping100Dpi = 0, ChangeMotorCurrent = 0;
  _RTS8822REGISTER regImage{};
  _AFE_INFO afeInfo{};
  _SCAN_IMAGE_INFO calibScanInfo{};
  _RTS8822REGISTER calibRegImage{};
  u8 calibReserved[255] = {};
  u32 lastCalibStatus = 0;
  u8 previewFlag = 0;
  u8 calibrationError = 0;
  u8 adapterAttached = 0;
  u16* previewDark[3] = {};
  u16* previewWhite[3] = {};
  u16 previewOffset[3] = {};
  u8 previewGain[3] = {};
  u16 SER[6] = {};  // 100, 200, 300, 600, 1200, 2400 dpi
  u16 LER[6] = {};
  u8 FixedPwmTable[12] = {};
  u32 OverDriveTime_FLB = 20000, OverDriveTime_TA = 35000;
  u8 TALampSelected = 0;
  int NeedOverDrive = 0;
  Check_Stable stable[3]{};
  u32 UseFixedPwm = 1;
  u8 sonyCCD = 0, toshibaCCD = 0;
  // Scan sequencing.
  u8 firstConnection = 0;
  u32 lastParkStatus = 0;
  u8 pixelDarkSet = 0;
  u8 autoRefMode = 1;
  u32 refSER = 0, refLER = 0;  // reference offsets: pixels at X, lines at Y of the host scan
  _CAL_INFO calInfo{};
  u8 calTablesOwned = 0;       // calInfo's tables were allocated (not the preview tables)
  char profileName[260] = {};
  char deviceNameText[260] = {};
  CChipDriver chip;
};

// The CCD type of the open device: 0 Sony, 1 Toshiba.
extern u32 CCDType;
// Set by the first connection after power-on, cleared by the first start that lights the lamp.
extern u8 FirstPowerOn;
// Set when the device module opened the driver.
extern u8 g_bInvokedByZK;
// The register set the start sequence builds for the host scan.
extern _RTS8822REGISTER scanReg;

}  // namespace velkdriver

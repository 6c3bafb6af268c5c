// Scan sequencing: the first connection, register initialisation, the start
// sequence of every host scan (lamp, reference position, calibration, window
// correction, chip start), the stop sequence and the park.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Carbon.h"
#include "FitApi.h"
#include "IniParser.h"
#include "MacSupport.h"
#include "ZKVendor.h"

namespace velkdriver {

// Brings the scanner from opening to a running host scan and back to rest. OpenUsbDriver comes
// first, then IsScannerLinked, which builds regImage, loads the lamp limits and starts a park.
// SetStartScan copies regImage into scanReg and scanInfo into a work description, prepares lamp,
// reference and shading on these copies, and starts the chip last. SetStopScan works on regImage
// again and starts the park that the next SetStartScan waits for. The reference offsets refSER and
// refLER and the calibration tables in calInfo are shared state between these steps.
u8 FirstPowerOn = 0;
// When set, SetStartScan keeps the previewFlag it finds, takes both binary thresholds from
// bwThreshold and leaves the lamp timer alone.
u8 g_bInvokedByZK = 0;
_RTS8822REGISTER scanReg{};

namespace {
constexpr const char* kCalibProfile = "FitCalibrate.ini";
constexpr u32 kHomeWaitMs = 15000;
constexpr u32 kStartFailed = 2;
constexpr u32 kPreviewEntries = 2040;  // the preview tables of CFitApi

// Keeps the low 16 bits of a status and marks the failing stage above them: status 5 with 0x50000
// gives 0x50005.
u32 coded(u32 status, u32 high) { return (status & 0xFFFF) | high; }

void putBits(u8& r, int shift, int width, u32 v) {
  // Shift 5 and width 3 give the mask 0xE0; a value too wide for the field is cut, so it cannot
  // reach neighbouring bits.
  const u8 mask = u8(((1u << width) - 1) << shift);
  r = u8((r & ~mask) | ((v << shift) & mask));
}
}  // namespace

int CFitApi::OpenUsbDriver() {
  char text[64] = {};
  GetInitializeString("PLATFORM", "PID&VID", "", text, sizeof text, kCalibProfile);
  u32 id = text[0] ? CChipDriver::HexToInt(text) : 0;
  // The vendor id takes the upper 16 bits and the product id the lower. This pair is used when the
  // profile has no id or its text converts to 0.
  if (id == 0) id = u32(kZKUsbVendorId) << 16 | kZKRts8822ProductId;
  // The configured id is the list to search; a device name set by the
  // module's open wins over it.
  const u32 st = chip.CdUSBOpenDriver(1, &id);
  deviceOpen = st == kStatusOk ? 1 : 0;
  if (deviceOpen) lastStatus = 0;
  return deviceOpen;
}

u32 CFitApi::WaitForScannerReady(u32 limitMs) {
  const u32 start = GetTickCount();
  for (;;) {
    u8 v = 0;
    const u32 st = chip.CdExecCommand(0x20, 0xF910, 1, &v);
    // The result is the status of the last read, so running out of time with good reads still
    // returns kStatusOk. Failed reads are repeated until the limit.
    if ((st == kStatusOk && (v & 0x08)) || GetTickCount() - start >= limitMs) return st;
    Delay(6, nullptr);
  }
}

u32 CFitApi::IsScannerLinked() {
  chip.CdRegReadRevisionID(nullptr);
  u32 st = InitializeRegister(&scanParam);
  if (st != kStatusOk) return st;
  source = 1;
  scanning = 1;
  WaitForScannerReady(30000);
  u8 marker[2] = {};
  // The register image carries 0x24 and 0x10 at these two addresses, so two zero bytes are taken
  // as a chip that has not been loaded yet. A failed read counts as not the first connection.
  firstConnection = chip.CdExecCommand(0x20, 0xE829, 2, marker) == kStatusOk && marker[0] == 0 && marker[1] == 0;
  u8 lampToPrepare = 1;
  if (firstConnection) {
    _LAMPSTATUS lamps{};
    if (CheckLampStatus(&lamps) == kStatusOk && lamps.transparency && !lamps.flatbed) lampToPrepare = 2;
    // Stored preview values and counts are dropped, so the first scan calibrates and searches
    // anew; FirstPowerOn makes it overdrive the flatbed lamp even if that is already lit.
    ErasePreviewOffsetGain();
    WritePreviewCount(0);
    WriteAutoRefCount(0);
    FirstPowerOn = 1;
    EnableButton();
    SetLampTimer(13);
  }
  st = chip.CdRegWarmReset();
  if (st != kStatusOk) return coded(st, 0x50000);
  // With 2, the park waits for an earlier run to end but returns while the carriage still travels
  // home.
  lastParkStatus = ParkToHome(2, &scanParam.ParkHomeMotorMove);
  adapterAttached = u8(IsTMAAttached());
  EnableButton();
  SetLampTimer(13);
  GetDefFixedPwmFromIni();
  GetOverDriveTimeFromIni();
  // The key carries its trailing blank, so the default always holds.
  UseFixedPwm = u32(CheckPrivateProfileInt("PLATFORM", "UseFixedPwm ", 1, kCalibProfile));
  if (UseFixedPwm) {
    WritePwmToNvram(GetDefFixedPwm(1));
    EnablePwmInNvram(1);
  }
  SetDefFixedPwm(lampToPrepare);
  // Wait4Stable reads these records, so they must be loaded before the first scan.
  for (u8 t = 0; t < 3; ++t) GetStableParam(&stable[t], t);
  return kStatusOk;
}

u32 CFitApi::InitializeRegister(SCAN_PARAMETER*) {
  u8 v = 0;
  u32 st = chip.CdExecCommand(0x20, 0xF8FF, 1, &v);
  if (st == kStatusOk) {
    v |= 0x01;
    st = chip.CdExecCommand(0x21, 0xF8FF, 1, &v);
  }
  if (st != kStatusOk) return st;
  // Kept in address order so that one two-byte write from 0xFE39 stores both registers.
  u8 sscg[2] = {};  // 0xFE39, 0xFE3A
  st = chip.CdExecCommand(0x20, 0xFE3A, 1, &sscg[1]);
  if (st == kStatusOk) st = chip.CdExecCommand(0x20, 0xFE39, 1, &sscg[0]);
  if (st != kStatusOk) return st;
  if (SSCGEnable) {
    // The mask clears bits 2 to 4, then bit 4 is set and the control value goes to bits 2 and 3: a
    // control of 2 adds 0x18.
    sscg[1] = u8((sscg[1] & 0xE3) | 0x10 | (SSCGClockControl & 3) << 2);
    sscg[0] = SSCGMode == 1 ? u8(sscg[0] | 0x80) : u8(sscg[0] & 0x7F);
  } else {
    sscg[1] &= u8(~0x10);
  }
  st = chip.CdExecCommand(0x21, 0xFE39, 2, sscg);
  if (st != kStatusOk) return st;

  // The image is rebuilt from zero, so earlier changes to regImage are lost. Most settings below
  // touch only this image and reach the chip with a later register write.
  std::memset(&regImage, 0, sizeof regImage);
  chip.CdRegInitialize(&regImage);
  _RTS8822REGISTER& R = regImage;
  const char* main = scanParam.IniFile.MainProfileName;
  auto key = [&](const char* k, i32 def) { return GetInitializeData("SCAN_PARAM", k, def, main); };
  putBits(R.at(0xE800), 0, 4, 5);
  putBits(R.at(0xE810), 0, 5, u32(key("CRVS", 7)));
  R.at(0xE811) |= 0x10;
  R.at(0xE812) |= 0xC0;
  putBits(R.at(0xE814), 5, 3, u32(key("VRTS", 0)));
  putBits(R.at(0xE815), 5, 3, u32(key("VRMS", 0)));
  putBits(R.at(0xE816), 5, 3, u32(key("VRBS", 0)));
  R.at(0xE826) = u8((R.at(0xE826) & 0x80) | 0x50);
  R.at(0xE827) &= 0x3F;
  R.at(0xE829) = 0x24;
  R.at(0xE82A) = 0x10;
  putBits(R.at(0xE896), 0, 6, 0x17);
  R.at(0xE8DE) = 0;
  R.at(0xE8DF) &= 0xF0;
  static const u8 kCurve[33] = {0xFF, 0xB4, 0xB0, 0xD4, 0xD0, 0x70, 0x50, 0x54, 0x30, 0x34, 0x14,
                                0x38, 0x18, 0x0C, 0x08, 0x28, 0x04, 0x24, 0x20, 0x44, 0x40, 0xE0,
                                0xC0, 0xC4, 0xA0, 0xA4, 0x84, 0xA8, 0x88, 0x9C, 0x98, 0xB8, 0x94};
  std::memcpy(&R.at(0xE904), kCurve, sizeof kCurve);
  R.at(0xE950) = 0xFF;
  R.at(0xE951) = 0x13;
  R.at(0xE956) = 0xF0;
  R.at(0xE957) = 0xFD;
  R.at(0xE985) = R.at(0xE986) = 0x88;
  static const u8 kMclk[8] = {0, 0xC, 0xA, 0xE, 0x9, 0xD, 0xB, 0xF};
  const i32 mclk = key("MCLKIOC", 8);
  u8 high = u8(R.at(0xE987) >> 4);
  // Values 1 to 7 pick a high nibble from the table, so 3 gives 0xE8 for the whole register; other
  // values, including the default 8, keep the nibble already there.
  if (mclk >= 1 && mclk <= 7) high = kMclk[mclk];
  R.at(0xE987) = u8(high << 4 | 0x08);
  R.at(0xE9D0) &= u8(~0x30);
  R.at(0xEE0A) = u8((R.at(0xEE0A) & 0x80) | 0x20 | 0x04);
  if (ChangeMotorCurrent) SetMotorCurrent(&regImage, 3);
  chip.CdRegReleaseMotor();
  return kStatusOk;
}

// With wait 0 a running scan is refused with 14; otherwise an earlier run is waited for first.
// Only wait 1 also waits for the park itself. The result is 13 at home or when no run is active
// any more, 12 while still moving, or the status of a failed wait.
u32 CFitApi::ParkToHome(u8 wait, u16* motorMove) {
  auto copy = std::make_unique<_RTS8822REGISTER>(regImage);
  if (wait) {
    const u32 st = chip.CdWaitScanEnd(15000);
    if (st != kStatusOk) return st;
  } else if (chip.CdRegGetStartScan(copy.get())) {
    return 14;
  }
  if (chip.CdRegCheckFLBInHome(copy.get())) return 13;
  const u16 number = motorMove ? *motorMove : 0;
  _MOVE_MOTOR move{};
  // Record numbers count from 1; without a valid one the move keeps its zero settings. A record
  // without a curve passes on only its clock, step type and CTPC.
  if (number >= 1 && number <= kMotorMoveRecords) {
    const _MOVE_MOTOR& record = scanParam.MotorMove[number - 1];
    if (record.MotorCurveSet == 1) {
      move = record;
    } else {
      move.SystemClock = record.SystemClock;
      move.ScanMotorStepType = record.ScanMotorStepType;
      move.CTPC = record.CTPC;
    }
  }
  move.MoveDirection = 0;  // home
  move.MoveSteps = 20000;
  move.StopAtHome = 1;
  chip.CdMotorMove(copy.get(), &move);
  if (wait == 1) {
    const u32 st = chip.CdWaitScanEnd(15000);
    return st != kStatusOk ? st : 13;
  }
  return chip.CdRegGetStartScan(copy.get()) ? 12 : 13;
}

namespace {
// Without 100 dpi lumping the offset counts 200 dpi pixels: the calibration
// at 200 adds it whole, the 100 dpi window half of it. An odd offset would
// put every 100 dpi pixel one 200 dpi pixel beside the entries calibrated
// for it, so it is kept even.
u32 evenAt100(u32 ser) { return ser & ~1u; }
}  // namespace

void CFitApi::GetFixedRefValue(SCAN_PARAMETER* sp) {
  int i;
  switch (scanInfo.xDpi) {
    case 100: i = 0; break;
    case 300: i = 2; break;
    case 600: i = 3; break;
    case 1200: i = 4; break;
    case 2400: i = 5; break;
    // 200 dpi and every resolution not listed use entry 1.
    default: i = 1; break;
  }
  refSER = scanInfo.xDpi == 100 && !Lumping100Dpi ? evenAt100(SER[i]) : SER[i];
  refLER = LER[i];
  if (sp) sp->LeftLeading = SER[i];
}

int CFitApi::DoAutoRef(SCAN_PARAMETER* sp, _RTS8822REGISTER* reg, _SCAN_IMAGE_INFO* info, u8 force) {
  // The fixed offsets are set first, so they remain in force when the automatic reference is
  // switched off or no position is found.
  GetFixedRefValue(sp);
  autoRefMode = u8(GetInitializeData("AutoRefPos", "AutoFindRefPos", 1, kCalibProfile));
  // Force selects a real search, overriding both the profile setting and any position stored in
  // NVRAM.
  if (force == 1) autoRefMode = 2;
  if (autoRefMode == 0) return 1;
  return GetAutoRefValue(autoRefMode, sp, reg, info);
}

int CFitApi::GetAutoRefValue(u8 mode, SCAN_PARAMETER* sp, _RTS8822REGISTER* reg, _SCAN_IMAGE_INFO*) {
  if (mode != 1 && mode != 2) return 1;
  if (!sp) sp = &scanParam;
  const i32 lerOffset = GetInitializeData("AutoRefPos", "LEROffset", 0, kCalibProfile);
  const i32 serOffset = GetInitializeData("AutoRefPos", "SEROffset", 94, kCalibProfile);
  const i32 dump = GetInitializeData("AutoRefPos", "SaveAutoRefFile", 0, kCalibProfile);
  u16 x = 0, y = 0;
  bool found = false;
  // Mode 1 trusts a stored position whose check passes; otherwise it searches just as mode 2 does.
  if (mode == 1 && GetAutoRefFromNvram(&x, &y)) {
    found = true;
  } else {
    if (FindRefPosition(sp, reg ? reg : &regImage, 600, 600, dump)) {
      // The search leaves the position in 600 dpi units in the parameters.
      x = u16(sp->LeftLeading);
      y = u16(sp->StartPos);
      SetAutoRefToNvram(x, y);
      found = true;
    }
    // The park follows a failed search as well, so the moves after it start from home.
    ParkToHome(1, &scanParam.BaseSpeedMotorMove);
  }
  if (!found) return 0;
  // Positions are stored at 600 dpi and used at 2400 dpi, hence the factor 4.
  sp->LeftLeading = u16(x * 4);
  const u32 g = scanInfo.yDpi < 1200 ? 12 : 24;
  // Refusing a position inside the margin keeps the unsigned subtraction below from wrapping. With
  // y = 112 at 300 dpi the start becomes (112 - 12) * 4 = 400.
  if (g >= y) return 0;
  sp->StartPos = u16((y - g) * 4);
  // With x = 100 and the default offset, p is 400 + 94 = 494. That gives 123 pixels at 600 dpi,
  // 184 at 1200 dpi with CCDType 1, and 41 evened to 40 at 100 dpi without lumping.
  const i64 p = i64(serOffset) + sp->LeftLeading;
  const u32 xd = scanInfo.xDpi;
  if (CCDType == 1 && xd >= 1200) refSER = p <= 126 ? 0 : u32((p - 126) * xd / 2400);
  else if (xd == 100 && !Lumping100Dpi) refSER = evenAt100(u32(p > 0 ? p * 200 / 2400 : 0));
  else refSER = u32(p > 0 ? p * xd / 2400 : 0);
  const i64 l = (i64(lerOffset) + sp->StartPos) * scanInfo.yDpi / 2400;
  // A start of 400 with no extra offset gives 50 lines at 300 dpi, plus 3 for resolutions up to
  // 300, so 53.
  refLER = u32(l > 0 ? l : 0) + (xd <= 300 ? 3 : 0);
  return 1;
}

int CFitApi::InitShadingTable(_CAL_INFO* cal, u8 preview) {
  if (!cal) return 0;
  const bool doubled = scanInfo.xDpi == 100 && !Lumping100Dpi;
  const u32 pixels = scanInfo.width * (doubled ? 2 : 1);
  const u32 spare = doubled ? 40 : 20;
  cal->pixels = pixels;
  calTablesOwned = 0;
  // The preview tables hold 2,040 entries; a wider preview gets tables of its own.
  if (preview && pixels + spare <= kPreviewEntries) {
    for (int c = 0; c < 3; ++c) {
      cal->DarkShading[c] = previewDark[c];
      cal->WhiteShading[c] = previewWhite[c];
    }
    return 1;
  }
  // All pointers are cleared before the first allocation, so a failure halfway can release every
  // one of them.
  for (int c = 0; c < 3; ++c) cal->DarkShading[c] = cal->WhiteShading[c] = nullptr;
  for (int c = 0; c < 3; ++c) {
    cal->DarkShading[c] = static_cast<u16*>(std::calloc(pixels + spare, sizeof(u16)));
    cal->WhiteShading[c] = static_cast<u16*>(std::calloc(pixels + spare, sizeof(u16)));
    if (!cal->DarkShading[c] || !cal->WhiteShading[c]) {
      // Ownership must be claimed before the release, since FreeCalBuffer otherwise only drops the
      // pointers.
      calTablesOwned = 1;
      FreeCalBuffer(cal);
      return 0;
    }
    // White entries start at 0x4000; the dark tables and the spare entries keep the zeros from
    // calloc.
    for (u32 k = 0; k < pixels; ++k) cal->WhiteShading[c][k] = 0x4000;
  }
  calTablesOwned = 1;
  return 1;
}

void CFitApi::FreeCalBuffer(_CAL_INFO* cal) {
  if (!cal) return;
  for (int c = 0; c < 3; ++c) {
    if (calTablesOwned) {
      std::free(cal->DarkShading[c]);
      std::free(cal->WhiteShading[c]);
    }
    // With the pointers cleared and ownership dropped, a second call frees nothing twice.
    cal->DarkShading[c] = cal->WhiteShading[c] = nullptr;
  }
  calTablesOwned = 0;
}

void CFitApi::FreeGammaTable() { gammaInUse = 0; }

u32 CFitApi::SetStartScan() {
  u32 st = chip.CdRegPowerSaveMode(&regImage, 15);
  if (st != kStatusOk) return coded(st, 0x50000);
  if (!g_bInvokedByZK)
    previewFlag = GetInitializeData("PLATFORM", "IsPreviewScan", 0, kCalibProfile) != 0 && scanInfo.xDpi == 100;
  scanReg = regImage;
  // The offsets added later go into this copy, so scanInfo keeps what the host asked for and a
  // further scan does not add them again.
  _SCAN_IMAGE_INFO work = scanInfo;
  _SCAN_PLATFORM_INFO platform{};
  pixelDarkSet = scanParam.PixelDarkLevel != 0xFFFF;

  // The carriage comes home from the last scan's park; a scanner whose home
  // sensor never reports must not hold the start forever.
  const u32 homeStart = GetTickCount();
  while (!chip.CdRegCheckFLBInHome(&scanReg)) {
    if (GetTickCount() - homeStart >= kHomeWaitMs) return kStartFailed;
    Delay(1, nullptr);
  }
  _LAMPSTATUS lamps{};
  CheckLampStatus(&lamps);
  u8 needPreviewCalibration = 1;
  if (previewFlag) InitPreviewScan(&needPreviewCalibration);
  const u8 refCount = ReadAutoRefCount();
  // A failed read of the count returns 15 and therefore also leads to a search.
  const bool search = refCount == 0 || refCount >= 15;
  if (NeedWarmup()) NeedOverDrive = 1;
  // The stored marker is used up here: it forces one overdrive through NeedOverDrive and does not
  // return at the next start.
  EraseNeedWarmup();

  auto updateRefCount = [&](int ok) {
    if (ok) IncreaseAutoRefCount();
    else WriteAutoRefCount(0);
  };
  auto toStrip = [&](u8 src) {
    u16 x = 0, y = 0;
    GetCalibPos(src, x, y);
    // The distance counts from the current carriage position, and 0 means no move.
    if (y) MoveMotor(&scanParam.ParkHomeMotorMove, 1, y);
  };
  if (search) {
    if (!lamps.flatbed || FirstPowerOn) {
      if (!SetLampStatusEx(&scanReg, 1, 0)) return kStartFailed;
      DoOverDrive(OverDriveTime_FLB, 1);
      NeedOverDrive = 1;
      FirstPowerOn = 0;
    } else if (NeedOverDrive) {
      DoOverDrive(OverDriveTime_FLB, 1);
    }
    SetDefFixedPwm(1);
    if (NeedOverDrive) {
      Wait4Stable(scanInfo.xDpi, 1);
      NeedOverDrive = 0;
    }
    const u16 kept = source;
    // The reference is searched with the flatbed lamp for every source. The shared member is
    // switched because the scan path reads it, and it must be restored before the adapter branch
    // tests it.
    source = 1;
    updateRefCount(DoAutoRef(&scanParam, &scanReg, &work, 1));
    source = kept;
    toStrip(1);
    if (source == 2 || source == 3) {
      if (!adapterAttached) return kStartFailed;
      SetLampStatus(0, 1);
      DoOverDrive(OverDriveTime_TA, 2);
      SetDefFixedPwm(2);
      toStrip(2);
      Wait4Stable(scanInfo.xDpi, 2);
    }
  } else {
    if (source == 1) {
      if (!lamps.flatbed || FirstPowerOn) {
        if (SetLampStatusEx(&scanReg, 1, 0)) {
          DoOverDrive(OverDriveTime_FLB, 1);
          NeedOverDrive = 1;
          FirstPowerOn = 0;
        }
      } else if (NeedOverDrive) {
        DoOverDrive(OverDriveTime_FLB, 1);
      }
      SetDefFixedPwm(1);
    } else {
      if (!lamps.transparency) {
        if (!adapterAttached) return kStartFailed;
        if (SetLampStatusEx(&scanReg, 0, 1)) {
          DoOverDrive(OverDriveTime_TA, 2);
          NeedOverDrive = 1;
        }
      } else if (NeedOverDrive) {
        DoOverDrive(OverDriveTime_TA, 2);
      }
      SetDefFixedPwm(2);
    }
    // Without force the profile decides, and a stored position can spare the search. DoAutoRef
    // also recomputes the offsets for the present resolution.
    updateRefCount(DoAutoRef(&scanParam, &scanReg, &work, 0));
    toStrip(u8(source));
    if (NeedOverDrive) {
      Wait4Stable(scanInfo.xDpi, previewFlag ? 0 : source == 1 ? 1 : 2);
      NeedOverDrive = 0;
    }
  }

  if (!InitShadingTable(&calInfo, previewFlag)) return kStartFailed;
  auto failAfterTables = [&]() {
    // Borrowed preview tables are left in place; only tables allocated for this scan are released.
    if (!previewFlag || calTablesOwned) FreeCalBuffer(&calInfo);
    return kStartFailed;
  };
  if (scanParam.Calibrate) {
    // The lamp and reference steps were handed scanReg, so calibration starts from a fresh copy of
    // the base image.
    scanReg = regImage;
    const u32 cst = source == 1 ? CalibrateScanner(&scanParam, scanReg, &work, &calInfo, 0)
                                : TMA_CalibrateScanner(&scanParam, scanReg, &work, &calInfo, 0);
    if (cst != 0) return failAfterTables();
    if (source != 1) {
      GetInitializeData("PLATFORM", "TA_StripToScan", 960, kCalibProfile);
      // The distance is given at 2400 dpi: 1800 gives 225 lines at 300 dpi and 900 - 48 = 852 at
      // 1200 dpi. Small values end at 0 because the subtraction is unsigned.
      const u32 t = u32(GetInitializeData("PLATFORM", "TA_StripToScan", 1800, kCalibProfile)) /
                    (2400u / (scanInfo.xDpi ? scanInfo.xDpi : 2400));
      if (scanInfo.xDpi == 1200) refLER = t < 49 ? 0 : t - 48;
      else if (scanInfo.xDpi == 2400) refLER = t < 97 ? 0 : t - 96;
      else refLER = t;
    }
    if (scanParam.ScanWhiteBoard) {
      ParkToHome(1, &scanParam.BaseSpeedMotorMove);
      refLER = 1;
    }
  } else {
    if (source == 1) {
      SetLampStatus(1, 0);
    } else {
      SetLampStatus(0, 1);
      // The window top is converted to 2400 dpi and added to the start: 100 lines at 300 dpi give
      // 9480 + 800 = 10280 steps. As the motor covers this distance now, the window top is then
      // reduced to 1.
      const u32 y = u32(GetInitializeData("SCAN_PARAM", "TA_Y_START", 9480, scanParam.IniFile.MainProfileName)) +
                    scanInfo.top * 2400 / (scanInfo.xDpi ? scanInfo.xDpi : 2400);
      if (y > 499) MoveMotor(&scanParam.HighSpeedMotorMove, 1, y);
      else if (y > 0) MoveMotor(&scanParam.BaseSpeedMotorMove, 1, y);
      work.top = 1;
      refLER = 1;
    }
  }
  Delay(12, nullptr);

  const bool lumpingOff = scanInfo.xDpi == 100 && !Lumping100Dpi;
  platform.source = u8(source);
  platform.motorFlag = 8;
  if (source >= 1 && source <= 3) {
    // Without lumping refSER counts 200 dpi pixels while the window counts 100 dpi pixels, so 40
    // shifts it by 20.
    work.left += lumpingOff ? refSER / 2 : refSER;
    work.top += refLER;
  }
  platform.staggerOn = u8(IsStaggerStack(scanInfo.xDpi));
  platform.staggerDistance = scanParam.SensorEvenOddDistance;
  platform.arrange = scanParam.ArrangeLine;
  if (scanInfo.xDpi == 2400 && (work.colorMode == 0 || (work.colorMode == 1 && work.channel == 3))) platform.arrange = 2;
  if (!scanParam.Calibrate) {
    // Uncalibrated scans keep a minimum top, compared at 1200 dpi. At 300 dpi a top of 10 is 40
    // units and is raised to 25 lines; up to 150 dpi the minimum is a quarter inch.
    const u32 t = work.yDpi ? work.top * 1200 / work.yDpi : 0;
    if (work.yDpi <= 150 && t <= 299) work.top = u32(work.yDpi) * 300 / 1200;
    else if (t <= 99) work.top = u32(work.yDpi) * 100 / 1200;
  }
  work.left += CCDType == 1 ? (lumpingOff ? 12 : 24) : (lumpingOff ? 25 : 50);

  double f = 0;
  const u16 yd = work.yDpi;
  if (source != 1 || scanInfo.xDpi == 1200 || scanInfo.xDpi == 2400 ||
      (scanInfo.xDpi == 600 && !usb2 && work.colorMode == 0)) {
    f = work.top >= 0.1 * yd ? 0.1 : 0;
  } else if (scanInfo.xDpi == 300 || (scanInfo.xDpi == 600 && (usb2 || work.colorMode != 0))) {
    f = work.top >= yd ? 0.5 : 0;
  }
  if (f > 0 && yd) {
    // Most of the way to the window is driven ahead of the scan, leaving f inches. For a flatbed
    // scan at 300 dpi with top 450, f is 0.5, h is 300 and top becomes 150; with a motor
    // resolution of 2400 the move is 2400 steps. The conditions above keep h from going negative.
    const u32 h = u32(work.top - yd * f);
    work.top -= h;
    MoveMotor(&scanParam.HighSpeedMotorMove, 1, u32(u64(h) * scanParam.MotorResolution / yd));
  }

  if (scanParam.Calibrate) {
    platform.gammaOn = gammaInUse ? 1 : 0;
    platform.whiteShadingOn = platform.darkShadingOn = 1;
    if (chip.CdRegConfigInfo(&scanReg, &work, &platform, &calInfo.afe) != kStatusOk) return failAfterTables();
    if (chip.CdRegWrite(&scanReg, kRegFirst, u16(kRegCount)) != kStatusOk) return failAfterTables();
    _GAMMA_TABLE gamma{};
    gamma.format = 0;
    gamma.table[0] = gammaTables.r;
    gamma.table[1] = gammaTables.g;
    gamma.table[2] = gammaTables.b;
    // A shading row whose read-back check failed every attempt would scan
    // with tables known to be wrong.
    if (chip.CdRegSetGammaShadingData(&scanReg, &work, &platform, gammaInUse ? &gamma : nullptr, &calInfo) !=
        kStatusOk)
      return failAfterTables();
  } else {
    _AFE_INFO afe{};
    // Without calibration the front end runs on the profile's offsets and gains, in both rows.
    for (int c = 0; c < 3; ++c) {
      afe.EvenOffset1[c] = scanParam.EDCG1[c];
      afe.EvenOffset2[c] = scanParam.EDCG2[c];
      afe.OddOffset1[c] = scanParam.ODCG1[c];
      afe.OddOffset2[c] = scanParam.ODCG2[c];
      afe.PGAGain[c] = scanParam.PAG[c];
      afe.Gain1[c] = scanParam.VGAG1[c];
      afe.Gain2[c] = scanParam.VGAG2[c];
    }
    if (chip.CdRegConfigInfo(&scanReg, &work, &platform, &afe) != kStatusOk) return failAfterTables();
  }

  if (g_bInvokedByZK) scanParam.BinaryThresholdH = scanParam.BinaryThresholdL = u8(bwThreshold);
  scanReg.at(0xE9A0) = 0;
  scanReg.at(0xE9A1) = scanParam.BinaryThresholdH;
  scanReg.at(0xE99E) = 0;
  scanReg.at(0xE99F) = scanParam.BinaryThresholdL;
  // SetStopScan reads this bit of 0xE801 back after a completed scan and skips its own park when
  // it is set.
  if (scanReg.at(0xE8DF) & 0x10) scanReg.at(0xE801) |= 0x02;
  const i32 mlock = GetInitializeData("SCAN_PARAM", "MLOCK", 0, scanParam.IniFile.MainProfileName);
  scanReg.at(0xE800) = u8((scanReg.at(0xE800) & ~0x10) | (mlock ? 0x10 : 0));
  if (ChangeMotorCurrent) {
    const u8 level = GetMotorCurrent(scanInfo.xDpi);
    scanReg.at(0xE954) = u8((scanReg.at(0xE954) & ~0x30) | ((level >= 1 && level <= 3 ? level : 0) << 4));
  }
  SetCCDByGainMode(&scanReg, scanInfo.xDpi, GetGainMode(scanInfo.xDpi, source));

  // A wait that ran out of time goes on: the warm reset below ends the run.
  chip.CdWaitScanEnd(15000);
  // The tables have been handed to the chip layer by now and are not needed for the scan itself.
  if (!previewFlag || calTablesOwned) FreeCalBuffer(&calInfo);
  chip.CdRegReleaseMotor();
  st = chip.CdRegWarmReset();
  if (st != kStatusOk) return coded(st, 0x20000);
  scanReg.at(0xE88D) = scanReg.at(0xE830);
  scanReg.at(0xE88E) = scanReg.at(0xE831);
  scanReg.at(0xE88F) = scanReg.at(0xE832);
  // This full write follows the reset and carries the thresholds, motor current and CCD settings,
  // which so far were changed only in the image.
  chip.CdRegWrite(&scanReg, kRegFirst, u16(kRegCount));
  Delay(31, nullptr);
  st = chip.CdRegSetStartScan();
  if (st != kStatusOk) return coded(st, 0x20000);
  if (!g_bInvokedByZK) SetLampTimer(0);
  return kStatusOk;
}

u32 CFitApi::SetStopScan() {
  // The gamma tables stay until the device is closed: the next scan of the
  // session uses them again.
  regImage.at(0xEE0A) &= u8(~0x40);
  regImage.at(0xEE0B) &= u8(~0x10);
  chip.CdRegWrite(&regImage, 0xEE0A, 2);
  if (ChangeMotorCurrent) SetMotorCurrent(&regImage, 3);
  auto stopAndPark = [&]() {
    if (!chip.CdRegCheckFLBInHome(&regImage)) {
      regImage.at(0xE800) &= 0x7F;
      chip.CdRegWrite(&regImage, 0xE800, 1);
      // The park is started without waiting; SetStartScan waits for the home sensor before it uses
      // the carriage.
      ParkToHome(0, &scanParam.ParkHomeMotorMove);
    }
  };
  // With lines still to come the run is stopped in any case; after a complete scan the chip is
  // asked first whether a park is needed.
  if (remainingLines) {
    Delay(12, nullptr);
    regImage.at(0xE800) &= 0x7F;
    chip.CdRegWrite(&regImage, 0xE800, 1);
    if (!chip.CdRegCheckFLBInHome(&regImage)) ParkToHome(0, &scanParam.ParkHomeMotorMove);
  } else {
    // Stays 0 if the read fails, which leads to the stop and park.
    u8 e801 = 0;
    chip.CdExecCommand(0x20, 0xE801, 1, &e801);
    Delay(12, nullptr);
    if (!(e801 & 0x02)) stopAndPark();
  }
  return chip.CdRegPowerSaveMode(&regImage, 0) != kStatusOk ? 0x40079u : 0u;
}

}  // namespace velkdriver

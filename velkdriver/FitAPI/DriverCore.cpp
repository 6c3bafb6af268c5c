// The core's top level: device open and close, the profile choice, the
// scan window, scan start, read and abort, the device module's gamma tables
// and the instant-on switch.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "FitApi.h"
#include "IniParser.h"

namespace velkdriver {

namespace {
constexpr const char* kCalibProfile = "FitCalibrate.ini";
}  // namespace

u32 CFitApi::OpenDeviceDriver() {
  if (!OpenUsbDriver()) return kStatusNotOpen;
  const char* profile = profileName[0] ? profileName : kCalibProfile;
  WarmupT1 = u16(GetInitializeData("PLATFORM", "WarmupT1", 0, profile));
  WarmupT2 = u16(GetInitializeData("PLATFORM", "WarmupT2", 0, profile));
  ZKGammaEnable = u16(GetInitializeData("PLATFORM", "ZKGammaEnable", 1, profile));
  const i32 configured = GetInitializeData("PLATFORM", "CCDType", -1, profile);
  u8 type = 0;
  if (configured >= 0) {
    CCDType = u32(configured);
    type = u8(configured);
  } else if (Rq_GetCCDTypeFromGPIO(&type) != kStatusOk) {
    CloseDeviceDriver();
    return kStatusNotOpen;
  }
  if (!Rq_InitProfileName(type)) {
    CloseDeviceDriver();
    return kStatusNotOpen;
  }
  if (!Rq_LoadIniParam()) {
    FreeIniParam();
    CloseDeviceDriver();
    return kStatusNotOpen;
  }
  const u32 st = IsScannerLinked();
  if (st != kStatusOk) {
    // Every failed link check, 125 included, closes the device: the open
    // must not report success over a closed channel.
    lastStatus = st;
    FreeIniParam();
    CloseDeviceDriver();
    return kStatusLinkCheckFailed;
  }
  Rq_EnableInstantOn(0);
  return kStatusOk;
}

u32 CFitApi::CloseDeviceDriver() {
  const u32 st = chip.CdUSBCloseDriver();
  if (st == kStatusOk) deviceOpen = 0;
  return st;
}

int CFitApi::Rq_InitProfileName(u8 ccdType) {
  u8 v = 0;
  if (chip.CdExecCommand(0x20, 0xFE11, 1, &v) != kStatusOk) return 0;
  usb2 = v & 1;
  chip.usb2 = usb2;
  if (ccdType > 1) return 0;
  const char prefix = ccdType == 0 ? 's' : 't';
  const std::string main = std::string(1, prefix) + (usb2 ? "_RtIniFile.ini" : "_USB1IniFile.ini");
  FreeIniParam();
  _INI_FILE& f = scanParam.IniFile;
  const size_t curveSlot = std::strlen("MotorCurve1.ini") + 1;
  const size_t timingSlot = std::strlen("s_Timing1.ini") + 2;
  f.MainProfileName = static_cast<char*>(std::calloc(main.size() + 1, 1));
  f.MotorCurveFileNames = static_cast<char*>(std::calloc(kMotorCurveFiles, curveSlot));
  f.TimingFileNames = static_cast<char*>(std::calloc(kTimingFiles, timingSlot));
  if (!f.MainProfileName || !f.MotorCurveFileNames || !f.TimingFileNames) {
    FreeIniParam();
    return 0;
  }
  std::memcpy(f.MainProfileName, main.c_str(), main.size() + 1);
  for (int i = 0; i < kMotorCurveFiles; ++i)
    std::snprintf(f.MotorCurveFileNames + i * curveSlot, curveSlot, "MotorCurve%d.ini", i + 1);
  // The names are packed, each behind the one before and its NUL, as the
  // chip layer reads them: in slots of their own the shorter names would
  // leave a second NUL that reads as an empty name, and every timing from
  // the second on would load the wrong text or none.
  char* name = f.TimingFileNames;
  for (int i = 0; i < kTimingFiles; ++i)
    name += std::snprintf(name, timingSlot, "%c_Timing%d.ini", prefix, i + 1) + 1;
  const char* m = f.MainProfileName;
  auto key = [&](const char* k, i32 def) { return u8(GetInitializeData("SCAN_PARAM", k, def, m)); };
  PwmLampEnabled = key("PwmLampEnabled", 2);
  PwmLampLevel = key("PwmLampLevel", 1);
  PwmLampFrequencyFLB1200 = key("PwmLampFrequencyFLB1200", 9);
  PwmLampDutyCycleFLB1200 = key("PwmLampDutyCycleFLB1200", 13);
  PwmLampFrequencyFLB600 = key("PwmLampFrequencyFLB600", 9);
  PwmLampDutyCycleFLB600 = key("PwmLampDutyCycleFLB600", 13);
  PwmLampFrequencyTA1200 = key("PwmLampFrequencyTA1200", 9);
  PwmLampDutyCycleTA1200 = key("PwmLampDutyCycleTA1200", 13);
  PwmLampFrequencyTA600 = key("PwmLampFrequencyTA600", 9);
  PwmLampDutyCycleTA600 = key("PwmLampDutyCycleTA600", 13);
  PwmLampFrequencyNEG1200 = key("PwmLampFrequencyNEG1200", 9);
  PwmLampDutyCycleNEG1200 = key("PwmLampDutyCycleNEG1200", 13);
  PwmLampFrequencyNEG600 = key("PwmLampFrequencyNEG600", 9);
  PwmLampDutyCycleNEG600 = key("PwmLampDutyCycleNEG600", 13);
  SSCGEnable = key("SSCGEnable", 0);
  SSCGMode = key("SSCGMode", 1);
  SSCGClockControl = key("SSCGClockControl", 3);
  Lumping100Dpi = key("100DpiLumping", 0);
  ChangeMotorCurrent = u8(GetInitializeData("MoveMotorSetting", "ChangeMotorCurrent", 0, m));
  return 1;
}

int CFitApi::Rq_LoadIniParam() {
  chip.CdGetInitializeDataFromINI(&scanParam.IniFile);
  GetInitializeDataFromINI();
  return 1;
}

int CFitApi::SetScanParameter(void*, TL_PARAM* p, int, u8) {
  if (!p) return 0;
  _SCAN_IMAGE_INFO& i = scanInfo;
  i = {};
  i.xDpi = p->xDpi;
  i.yDpi = p->yDpi;
  if (p->width) {
    i.left = p->left;
    i.width = p->width;
    i.top = p->top;
    i.lines = p->length;
  }
  remainingLines = i.lines;
  i.colorMode = p->composition == 1 ? 1 : p->composition == 2 ? 2 : 0;
  i.bitDepth = p->composition == 2 ? 8 : u8(p->depth);
  i.channel = u8(p->channel);
  channel = p->channel;
  if (i.xDpi == 2400 && (i.colorMode == 0 || (i.colorMode == 1 && i.channel == 3))) scanParam.ArrangeLine = 2;
  _LAMPSTATUS lamps{};
  CheckLampStatus(&lamps);
  source = p->source == 2 || p->source == 3 ? p->source : 1;
  const bool lit = source == 1 ? lamps.flatbed : lamps.transparency;
  u8& lamp = regImage.at(0xE946);
  lamp = u8((lamp & ~0x40) | (lit && scanParam.SensorType != 0 ? 0x40 : 0));
  auto probe = std::make_unique<_RTS8822REGISTER>(regImage);
  if (!chip.CdRegGetStartScan(probe.get())) chip.CdRegWrite(&regImage, kRegFirst, u16(kRegCount));
  if (i.width == 0 || i.lines == 0) return 0;
  if (i.colorMode == 2 || i.bitDepth == 16) scanParam.Compression = 0;
  _SCAN_PLATFORM_INFO platform{};
  platform.arrange = scanParam.ArrangeLine;
  platform.staggerOn = u8(IsStaggerStack(i.xDpi));
  platform.staggerDistance = scanParam.SensorEvenOddDistance;
  platform.source = u8(source);
  chip.arrangeMode = scanParam.ArrangeLine;
  if (chip.CdRegSetParameters(&regImage, &i, &platform) != kStatusOk) return 0;
  i.sensorPixels = (u32(i.sensorDpi) * 17 / 2 + 3) / 4 * 4;
  return 1;
}

int CFitApi::StartScan(void*, int) {
  u8 duty = 0;
  GetCurPwm(&duty);  // the profile write of the duty used is dropped: the profiles are read-only
  scanning = 1;
  const u32 st = SetStartScan();
  lastStatus = st & 0xFFFF;
  if (st != kStatusOk) return 0;
  imageStartStatus = chip.CdImageStartScan();
  lastStatus = imageStartStatus;
  // A failed image start is reported, and the reads are refused until the next good start.
  return imageStartStatus == kStatusOk ? 1 : 0;
}

int CFitApi::ReadImage(void*, u8* buffer, int length, u32* done) {
  if (done) *done = 0;
  // Before any window the bytes per line are 0: refused.
  if (scanInfo.lineBytes == 0 || !buffer || length <= 0) {
    lastStatus = kStatusBadRequest;
    return 0;
  }
  if (imageStartStatus != kStatusOk) {
    lastStatus = imageStartStatus;
    return 0;
  }
  const u32 lines = u32(length) / scanInfo.lineBytes;
  const u32 len = u32(length);
  const u32 st = chip.CdImageGetData(buffer, &len);
  if (st != kStatusOk) {
    lastStatus = st;
    return 0;
  }
  remainingLines = remainingLines > lines ? remainingLines - lines : 0;
  if (done) *done = u32(length);
  return 1;
}

int CFitApi::AbortScan(void*) {
  chip.CdImageStopScan();
  SetStopScan();
  return 1;
}

int CFitApi::ZK_GetGammaTable(u8 depth, u8, u8* table) {
  gammaTables.depth = depth;
  bwThreshold = 128;
  if (ZKGammaEnable == 0 || !table) {
    for (int k = 0; k < 256; ++k) gammaTables.r[k] = gammaTables.g[k] = gammaTables.b[k] = u8(k);
  } else {
    std::memcpy(gammaTables.r, table, 256);
    std::memcpy(gammaTables.g, table + 256, 256);
    std::memcpy(gammaTables.b, table + 512, 256);
    int first = -1;
    for (int k = 0; k < 256 && first < 0; ++k)
      if (gammaTables.r[k]) first = k;
    // A curve lit from its first entry would give -1: the threshold stays at 0.
    bwThreshold = first < 0 ? 255 : first == 0 ? 0 : u16(first - 1);
  }
  gammaInUse = 1;
  return 1;
}

int CFitApi::ZK_FreeGammaTable() {
  gammaInUse = 0;
  return 1;
}

u8 CFitApi::Rq_EnableInstantOn(u8 on) {
  u8 r[2] = {};
  u32 st = chip.CdExecCommand(0x20, 0xE950, 2, r);
  if (st != kStatusOk) return u8(st);
  r[0] = on ? u8(r[0] | 0x40) : u8(r[0] & ~0x40);
  return u8(chip.CdExecCommand(0x21, 0xE950, 2, r));
}

int CFitApi::Rq_GetInstancePath() { return 1; }

}  // namespace velkdriver

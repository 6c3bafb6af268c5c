// The internal scan: a one-shot scan of a few lines into memory with a
// register image, scan description and front-end settings of its own, for
// the calibration passes, the lamp measurements and the wave test.
//
// This translation unit holds ScanData alone. Every pass sees the scanner
// only through it, so a test program that defines CFitApi::ScanData itself
// links its own definition instead of this one (the archive member is never
// pulled in) and runs the passes on synthetic buffers.
#include <memory>

#include "Carbon.h"
#include "FitApi.h"

namespace velkdriver {

namespace {
void put24(_RTS8822REGISTER& r, u16 a, u32 v) {
  r.at(a) = u8(v);
  r.at(u16(a + 1)) = u8(v >> 8);
  r.at(u16(a + 2)) = u8(v >> 16);
}
}  // namespace

u32 CFitApi::ScanData(_RTS8822REGISTER* reg, _SCAN_IMAGE_INFO* info, _AFE_INFO* afe, u8* buffer, _CAL_INFO* cal,
                        u32 flags, u8 gainMode) {
  if (!reg || !info) return kStatusBadRequest;
  const _SCAN_IMAGE_INFO kept = *info;
  struct Restore {
    _SCAN_IMAGE_INFO* info;
    const _SCAN_IMAGE_INFO& kept;
    ~Restore() { *info = kept; }
  } restore{info, kept};
  if (info->width == 0 || info->lines == 0) return buffer ? kStatusBadRequest : kStatusOk;

  // The first failing step is the result: a later good step must not hide it.
  u32 first = kStatusOk;
  auto step = [&](u32 st) {
    if (first == kStatusOk && st != kStatusOk) first = st;
    return st;
  };
  _RTS8822REGISTER& R = *reg;
  if (flags & 0x102) {
    R.at(0xE946) &= u8(~0x40);
    step(chip.CdRegWrite(reg, 0xE946, 1));
    Delay(previewFlag ? 18 : 31, nullptr);
  }

  _SCAN_PLATFORM_INFO platform{};
  platform.source = u8(source);
  platform.gammaOn = (flags & 0x040) ? 1 : 0;
  platform.darkShadingOn = (flags & 0x020) ? 1 : 0;
  platform.whiteShadingOn = (flags & 0x080) ? 1 : 0;
  platform.e801Bit4 = (flags & 0x001) ? 1 : 0;
  platform.motorFlag = (flags & 0x010) ? 0 : 8;
  platform.chipKeepsData = buffer ? 0 : 1;
  platform.staggerOn = u8(IsStaggerStack(info->xDpi));
  platform.staggerDistance = platform.staggerOn ? scanParam.SensorEvenOddDistance : 0;
  info->left += CCDType == 1 ? 24 : 50;

  if (step(chip.CdRegConfigInfo(reg, info, &platform, afe)) != kStatusOk) return first;
  if (info->nativeLineBytes == 0) {
    // The line the chip sends for this description (the window set-up of a
    // host scan is not run for it): colour three samples, grey and true grey
    // one, two bytes above 8 bits, the window's width without padding.
    const u32 samples = info->colorMode == 0 ? 3 : 1;
    info->nativeLineBytes = samples * (info->bitDepth > 8 ? 2 : 1) * info->width;
  }

  if (source == 1 && scanInfo.xDpi == 100) {
    // A 100 dpi host scan keeps its own exposure: take the host scan's values.
    auto scratch = std::make_unique<_RTS8822REGISTER>(R);
    _SCAN_IMAGE_INFO host = scanInfo;
    _SCAN_PLATFORM_INFO hostPlatform = platform;
    if (chip.CdRegConfigInfo(scratch.get(), &host, &hostPlatform, afe) == kStatusOk) {
      for (u16 a : {0xE830, 0xE831, 0xE832, 0xE833, 0xE834, 0xE835, 0xE839, 0xE83A, 0xE83B, 0xE83F, 0xE840, 0xE841})
        R.at(a) = scratch->at(a);
    }
    // The host description's configuration must not stay the chip layer's scan.
    chip.CdRegConfigInfo(scratch.get(), info, &platform, afe);
  }
  if (source == 3) {
    const u32 v = info->minExposure;
    for (u16 a : {0xE830, 0xE833, 0xE839, 0xE83F}) put24(R, a, v);
    for (u16 a : {0xE836, 0xE83C, 0xE842}) put24(R, a, 0);
    put24(R, 0xE8E1, (v + 1) / (u32(R.at(0xE8E0)) + 1) - 1);
  }
  SetMultiExposure(reg);
  R.at(0xE88D) = R.at(0xE830);
  R.at(0xE88E) = R.at(0xE831);
  R.at(0xE88F) = R.at(0xE832);

  step(chip.CdRegWrite(reg, kRegFirst, u16(kRegCount)));
  if (cal) step(chip.CdRegSetGammaShadingData(reg, info, &platform, nullptr, cal));
  if (ChangeMotorCurrent) step(SetMotorCurrent(reg, GetMotorCurrent(info->xDpi)));

  R.at(0xE800) &= u8(~0x10);
  R.at(0xE8DE) = 0;
  R.at(0xE8DF) &= u8(~0x0F);
  step(chip.CdRegReleaseMotor());
  const u32 reset = chip.CdRegWarmReset();
  if (reset != kStatusOk) step((reset & 0xFFFF) | 0x20000);

  if (info->bitDepth != 16) R.at(0xEE00) |= 0x04;
  SetCCDByGainMode(reg, info->xDpi, gainMode);
  u32 st = step(chip.CdRegWrite(reg, kRegFirst, u16(kRegCount)));
  if (st == kStatusOk) st = step(chip.CdRegSetStartScan());
  if (st == kStatusOk) step(chip.CdRegGetData(buffer, info, &platform));

  R.at(0xEE00) &= u8(~0x04);
  step(chip.CdRegWrite(reg, 0xEE00, 1));
  if (flags & 0x200) {
    R.at(0xE946) |= 0x40;
    step(chip.CdRegWrite(reg, 0xE946, 1));
    Delay(187, nullptr);
  }
  if (ChangeMotorCurrent) regImage.at(0xE954) = u8((regImage.at(0xE954) & ~0x30) | 0x30);
  return first;
}

}  // namespace velkdriver

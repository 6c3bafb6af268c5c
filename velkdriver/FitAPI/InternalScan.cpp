// Register helpers of the internal scans and the scan start: multiple
// exposure for slow line rates, the CCD mode bits of the gain mode, and the
// stagger of the highest resolution.
#include <memory>

#include "FitApi.h"
#include "IniParser.h"

namespace velkdriver {

namespace {
u32 get24(const _RTS8822REGISTER& r, u16 a) {
  return u32(r.at(a)) | u32(r.at(u16(a + 1))) << 8 | u32(r.at(u16(a + 2))) << 16;
}
void put24(_RTS8822REGISTER& r, u16 a, u32 v) {
  r.at(a) = u8(v);
  r.at(u16(a + 1)) = u8(v >> 8);
  r.at(u16(a + 2)) = u8(v >> 16);
}

// System clock in Hz by the clock code of 0xE800 bits 0-3 (0: unused code).
u32 systemClock(u8 code) {
  static const u32 kMHz[16] = {9, 12, 18, 24, 36, 72, 0, 0, 12, 16, 24, 32, 48, 96, 0, 0};
  return kMHz[code & 0x0F] * 1000000u;
}
}  // namespace

void CFitApi::SetMultiExposure(_RTS8822REGISTER* reg) {
  if (!reg) return;
  _RTS8822REGISTER& R = *reg;
  R.at(0xE8DF) &= u8(~0x10);
  const u32 n = R.at(0xE8E0);
  const u32 c = systemClock(R.at(0xE800));
  const u32 pps = scanParam.BaseSpeedPPS;
  if (c == 0 || pps == 0) return;  // an unused clock code or no base speed: nothing to stretch
  const u32 s = c / ((R.at(0xE896) & 0x3F) + 1) / pps;
  const u32 L = get24(R, 0xE830) + 1;
  const u32 m = get24(R, 0xE8E1);
  if (m >= s) return;
  for (u16 a : {0xE836, 0xE83C, 0xE842})
    if (get24(R, a) == 0) put24(R, a, L - 1);
  const u64 raw = u64(s + 1) * (n + 1);
  const u64 x = (raw + L - 1) / L * L;
  put24(R, 0xE830, u32(x - 1));
  put24(R, 0xE8E1, u32(x / (n + 1) - 1));
}

void CFitApi::SetCCDByGainMode(_RTS8822REGISTER* reg, u16 dpi, u8 gainMode) {
  if (!reg) return;
  u16 v = u16(reg->at(0xE954) | reg->at(0xE955) << 8);
  v &= u16(~0x1C0);
  if (gainMode == 0) v |= 0x40;
  switch (dpi) {
    case 100:
    case 200:
    case 300:
    case 600: v |= 0x100; break;
    case 1200: v |= CCDType == 1 ? 0x180 : 0x080; break;
    case 2400: v |= 0x180; break;
    default: break;
  }
  reg->at(0xE954) = u8(v);
  reg->at(0xE955) = u8(v >> 8);
}

int CFitApi::IsStaggerStack(u16 dpi) { return dpi > 1200 ? 1 : 0; }

u32 CFitApi::WaveTest(u8* buffer) {
  const u32 st = chip.CdRegPowerSaveMode(&regImage, 15);
  if (st != kStatusOk) return (st & 0xFFFF) | 0x50000;
  _SCAN_IMAGE_INFO info = scanInfo;
  _AFE_INFO afe{};
  for (int c = 0; c < 3; ++c) {
    afe.EvenOffset1[c] = scanParam.EDCG1[c];
    afe.OddOffset1[c] = scanParam.ODCG1[c];
    afe.PGAGain[c] = scanParam.PAG[c];
    afe.Gain1[c] = scanParam.VGAG1[c];
    afe.Gain2[c] = scanParam.VGAG2[c];
  }  // the second offset sets stay 0
  const char* main = scanParam.IniFile.MainProfileName;
  const bool toshiba = CCDType == 1;
  i32 x;
  if (info.xDpi == 1200) x = toshiba ? GetInitializeData("WaveTest", "Wave_T2952_XDummy_1200", 64, main)
                                     : GetInitializeData("WaveTest", "Wave_S575_XDummy_1200", 170, main);
  else if (info.xDpi == 2400) x = toshiba ? GetInitializeData("WaveTest", "Wave_T2952_XDummy_2400", 64, main)
                                          : GetInitializeData("WaveTest", "Wave_S575_XDummy_2400", 148, main);
  else x = toshiba ? GetInitializeData("WaveTest", "Wave_T2952_XDummy_600", 160, main)
                   : GetInitializeData("WaveTest", "Wave_S575_XDummy_600", 172, main);
  x += GetInitializeData("WaveTest", "Wave_XStart", 300, main);
  info.left = u32(x > 0 ? x : 0) * info.xDpi / 2400;
  info.lines = 1;
  const u8 gainMode = GetGainMode(info.xDpi, source);
  const u8 duty = u8(gainMode == 1 ? GetInitializeData("PLATFORM", "HiGainDefaultPwm", 38, "FitCalibrate.ini")
                                   : GetInitializeData("PLATFORM", "LoGainDefaultPwm", 18, "FitCalibrate.ini"));
  const u8 keptLevel = PwmLampLevel;
  PwmLampLevel = 0;
  SetPWMLampMode(1);
  SetPWMDuty(duty);
  PwmLampLevel = keptLevel;
  // The scan's image is taken after the duty is set: the full register write
  // of the scan would otherwise put the old duty back.
  auto reg = std::make_unique<_RTS8822REGISTER>(regImage);
  // The gamma tables stay: they live until the device is closed.
  return ScanData(reg.get(), &info, &afe, buffer, nullptr, 0x001, gainMode);
}

}  // namespace velkdriver

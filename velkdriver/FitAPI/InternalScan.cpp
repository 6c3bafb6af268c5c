// Register helpers of the internal scans and the scan start: multiple
// exposure for slow line rates, the CCD mode bits of the gain mode, and the
// stagger of the highest resolution.
#include "FitApi.h"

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

}  // namespace velkdriver

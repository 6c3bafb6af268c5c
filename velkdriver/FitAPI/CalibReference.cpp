// The reference corner of the scan area: a short grey scan near home and
// the steepest brightness steps across and down it.
#include <cmath>
#include <memory>
#include <new>

#include "CalibMath.h"
#include "ChipStatus.h"
#include "FitApi.h"
#include "Carbon.h"
#include "MacSupport.h"

namespace velkdriver {

int CFitApi::CalculateRefPos(const u8* image, u32 width, u32 lines, u16* ser, u16* ler) {
  u32 s = 0, l = 0;
  if (calib::referencePosition(image, width, lines, &s, &l) != 0) return -1;
  // Profile writes of AutoRef_X / AutoRef_Y are dropped by the INI layer.
  if (ser) *ser = u16(s);
  if (ler) *ler = u16(l);
  return 0;
}

int CFitApi::FindRefPosition(SCAN_PARAMETER* sp, _RTS8822REGISTER* reg, u16 xdpi, u16 ydpi, int dump) {
  if (!sp || !reg) return 0;
  const u8 gainMode = GetGainMode(xdpi, source);
  // The lamp level is 0 for the search and put back on every exit.
  struct KeepLevel {
    u8& level;
    u8 kept;
    ~KeepLevel() { level = kept; }
  } keep{PwmLampLevel, PwmLampLevel};
  PwmLampLevel = 0;

  if (!UseFixedPwm) {
    SetPWMLampMode(1);
    SetPWMDuty(gainMode ? 38 : 18);
    SetLampStatus(1, 0);
    Delay(125, nullptr);
  }
  SetPWMLampMode(1);

  _AFE_INFO afe{};
  for (int c = 0; c < 3; ++c) {
    afe.PGAGain[c] = 3;
    afe.Gain1[c] = afe.Gain2[c] = 4;
  }
  _SCAN_IMAGE_INFO info{};
  info.colorMode = 1;
  info.bitDepth = 8;
  info.channel = 0;
  info.xDpi = xdpi;
  info.yDpi = ydpi;
  info.left = 4;
  info.width = u32(std::trunc(0.3 * xdpi));
  info.top = 1;
  info.lines = u32(std::trunc(0.4 * ydpi));
  info.nativeLineBytes = info.width;
  info.sensorPixels = u32(xdpi) * 17 / 2;

  // Room for 16 lines beyond the image, as every pass leaves.
  std::unique_ptr<u8[]> image(new (std::nothrow) u8[size_t(info.width) * (info.lines + 16)]);
  if (!image) return 0;
  if (ScanData(reg, &info, &afe, image.get(), nullptr, 0x20000000, gainMode) != kStatusOk) return 0;
  u16 ser = 0, ler = 0;
  if (CalculateRefPos(image.get(), info.width, info.lines, &ser, &ler) != 0) {
    lastCalibStatus = kStatusNoMemory;
    return 0;
  }
  if (dump) SaveCalibData(image.get(), info.width * info.lines, "Autoler.bmp");
  sp->StartPos = u16(1 + ler);
  sp->LeftLeading = u16(4 + ser);
  return 1;
}

}  // namespace velkdriver

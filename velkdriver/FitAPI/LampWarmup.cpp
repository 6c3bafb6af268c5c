// Lamp overdrive and the wait for a steady lamp: one-line internal scans
// until the brightest pixel stays within the allowed difference for fifteen
// readings in a row, or the time limit runs out.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "Carbon.h"
#include "FitApi.h"
#include "IniParser.h"
#include "MacSupport.h"

namespace velkdriver {

namespace {
// Turns timing limits from the calibration profile into the three stable[] records and uses them
// to decide when the lamp may be scanned with. GetStableParam must have filled a record before
// Wait4Stable picks it and turns its total time into a tick deadline. WaitForStable then measures
// through GetOneLineInfo, which scans with a private copy of the register image and gets its
// pixels from ScanData. DoOverDrive stands apart and only holds duty 0 for a given time.
constexpr const char* kCalibProfile = "FitCalibrate.ini";
constexpr int kSteadyReadings = 15;
}  // namespace

int CFitApi::GetStableParam(Check_Stable* out, u8 type) {
  static const char* const kPrefix[3] = {"Preview", "Flb", "Tma"};
  static const i32 kDiff[3] = {300, 500, 500}, kInterval[3] = {500, 500, 500}, kTotal[3] = {10000, 10000, 5000};
  if (!out || type > 2) return 0;
  char key[32];
  std::snprintf(key, sizeof key, "%s_Diff", kPrefix[type]);
  // The profile keeps the difference in hundredths of an 8-bit level, so 300 becomes 3.0.
  out->Diff = GetInitializeData("CheckStable", key, kDiff[type], kCalibProfile) / 100.0;
  std::snprintf(key, sizeof key, "%s_Interval", kPrefix[type]);
  out->Interval = u32(GetInitializeData("CheckStable", key, kInterval[type], kCalibProfile));
  std::snprintf(key, sizeof key, "%s_TotTime", kPrefix[type]);
  out->TotTime = u32(GetInitializeData("CheckStable", key, kTotal[type], kCalibProfile));
  return 1;
}

int CFitApi::DoOverDrive(u32 timeMs, u8) {
  const u32 start = GetTickCount();
  // The loop below subtracts ticks as unsigned numbers, so a wrap of the counter does not disturb
  // the elapsed time.
  SetPWMDuty(0);
  while (GetTickCount() - start < timeMs) Delay(12, nullptr);
  return 1;
}

int CFitApi::Wait4Stable(u16 dpi, u8 type) {
  const Check_Stable& s = stable[type > 2 ? 1 : type];
  double reference = 0;
  return WaitForStable(dpi, &reference, s.Diff, GetTickCount() + s.TotTime, s.Interval);
}

int CFitApi::WaitForStable(u16 dpi, double* referenceMax, double diff, u32 deadline, u32 interval) {
  double localReference = 0;
  double& reference = referenceMax ? *referenceMax : localReference;
  int steady = 0;
  // An interval of 500 gives pauses of 31 ms; below 16 the division would give 0, so 1 is used.
  const u32 pause = interval <= 15 ? 1 : interval / 16;
  // The deadline is a tick count: compared as a signed distance so a wrap of
  // the 32-bit tick does not end or extend the wait.
  while (steady < kSteadyReadings && i32(GetTickCount() - deadline) <= 0) {
    u16 maxima[3] = {}, minima[3] = {};
    double averages[3] = {};
    // A failed scan neither counts nor resets the run; the deadline still bounds the loop.
    if (GetOneLineInfo(&scanParam, dpi, maxima, minima, averages)) {
      const double m = std::max({maxima[0], maxima[1], maxima[2]});
      // With diff 3.0 and reference 200, readings of 202 and 198 count, while 204 becomes the new
      // reference and restarts at 0. Accepted readings leave the reference alone, so slow drift
      // cannot pass as steady.
      if (std::fabs(m - reference) <= diff) {
        ++steady;
      } else {
        reference = m;
        steady = 0;
      }
    }
    if (steady >= kSteadyReadings) break;
    Delay(pause, nullptr);
  }
  return 1;
}

int CFitApi::GetOneLineInfo(SCAN_PARAMETER*, u16 dpi, u16* maxima, u16* minima, double* averages) {
  auto reg = std::make_unique<_RTS8822REGISTER>(regImage);
  _SCAN_IMAGE_INFO info{};
  info.colorMode = 0;
  info.bitDepth = 8;
  info.xDpi = info.yDpi = dpi;
  info.left = 100;
  const u32 right = u32(8.5 * dpi);
  // Checked before the unsigned subtraction, which would wrap: 300 dpi gives 2550 - 100 = 2450
  // pixels, 11 dpi gives 93 and is refused.
  if (right <= info.left) return 0;
  info.width = right - info.left;
  info.top = 1;
  info.lines = 1;
  info.lineBytes = info.width * 3;
  const u8 gainMode = GetGainMode(dpi, source);
  _AFE_INFO afe{};
  for (int c = 0; c < 3; ++c) {
    afe.EvenOffset1[c] = afe.OddOffset1[c] = 256;
    afe.Gain1[c] = afe.Gain2[c] = 4;
    afe.PGAGain[c] = GetPAGValue(source, u8(c), gainMode, usb2);
  }
  // Room for the line as the chip pads it.
  std::vector<u8> line(size_t((info.width + 3) / 4 * 4) * 3);
  if (ScanData(reg.get(), &info, &afe, line.data(), nullptr, 0x001, gainMode) != kStatusOk) return 0;
  u32 sums[3] = {};
  u16 hi[3] = {0, 0, 0}, lo[3] = {0xFFFF, 0xFFFF, 0xFFFF};
  for (u32 p = 0; p < info.width; ++p)
    for (int c = 0; c < 3; ++c) {
      const u8 v = line[size_t(p) * 3 + c];
      hi[c] = std::max<u16>(hi[c], v);
      lo[c] = std::min<u16>(lo[c], v);
      sums[c] += v;
    }
  for (int c = 0; c < 3; ++c) {
    if (maxima) maxima[c] = hi[c];
    if (minima) minima[c] = lo[c];
    if (averages) averages[c] = double(sums[c]) / info.width;
  }
  return 1;
}

}  // namespace velkdriver

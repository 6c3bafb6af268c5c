// PGA and ADC gain calibration: the white strip read against the white
// targets, and the lamp check of the gain pass.
#include <algorithm>
#include <cmath>

#include "CalibPass.h"
#include "ChipStatus.h"

namespace velkdriver {

using namespace calib;

int CFitApi::CalibPAGain(SCAN_PARAMETER* sp, tagCalibInfo* ci, u8 gainMode) {
  if (!sp || !ci) return 0;
  _RTS8822REGISTER reg = calibRegImage;
  _SCAN_IMAGE_INFO info = calibScanInfo;
  info.bitDepth = atMost8(info.bitDepth);
  info.left = refSER;
  const u32 inches2 = source == 1 ? 17 : 3;  // 8.5 inches on the flatbed, 1.5 on film
  info.width = roundUpEven(u32(info.sensorDpi) * inches2 / 2);
  info.top = 1;
  info.lines = ci->OffsetHeight;
  const u32 ch = channelsOf(info);
  info.lineBytes = info.width * ch * bytesPerSample(info.bitDepth);
  info.nativeLineBytes = info.lineBytes;  // the internal scan reads this line size
  auto buf = passScan(*this, &reg, &info, size_t(info.lineBytes) * info.lines, nullptr, 0x001, gainMode);
  if (!buf) return 0;
  // The colour-layout byte (the mode's sample rate) puts R, G and B in runs of a line.
  const bool runs = ch == 3 && info.sampleRate != 0;
  for (u32 c = 0; c < 3; ++c) {
    const u32 sc = ch == 3 ? c : 0;
    const std::vector<u16> cols = runs ? columnAverages(buf.get() + sc * info.width, info.width, info.lines,
                                                        info.lineBytes, 1, 0)
                                       : columnAverages(buf.get(), info.width, info.lines, info.lineBytes, ch, sc);
    const u16 m = cols.empty() ? 0 : *std::max_element(cols.begin(), cols.end());
    const u32 e = ch == 3 ? c : greyEntry(info.channel);
    const double r = ci->WRef[e] * ci->GainTargetFactor / m;  // 0 gives an infinite ratio: setting 3
    afeInfo.PGAGain[c] = pgaSetting(r);
  }
  return 1;
}

int CFitApi::CalibAdcGain(SCAN_PARAMETER* sp, tagCalibInfo* ci, int pass, u8 gainMode) {
  if (!sp || !ci) return 0;
  u8* gains = pass ? afeInfo.Gain1 : afeInfo.Gain2;
  u8* field = pass ? ci->Gain1 : ci->Gain2;
  for (int c = 0; c < 3; ++c) {
    ci->Peak[c] = 0;
    ci->Min[c] = 255;
  }
  _RTS8822REGISTER reg = calibRegImage;
  SetCCDByGainMode(&reg, calibScanInfo.xDpi, gainMode);
  _SCAN_IMAGE_INFO info = calibScanInfo;
  info.bitDepth = atMost8(info.bitDepth);
  info.left = calibScanInfo.left + refSER;
  info.width = roundUpEven(info.width);
  info.top = 1;
  info.lines = ci->OffsetHeight;
  const u32 ch = channelsOf(info);
  info.lineBytes = info.width * ch * bytesPerSample(info.bitDepth);
  info.nativeLineBytes = info.lineBytes;  // the internal scan reads this line size
  auto buf = passScan(*this, &reg, &info, size_t(info.lineBytes) * (info.lines + 16u), nullptr, 0x001, gainMode);
  if (!buf) return 0;

  const double s = std::ldexp(1.0, info.bitDepth) / 256.0;
  double bright[3] = {};
  for (u32 c = 0; c < 3; ++c) {
    const std::vector<u16> cols =
        columnAverages(buf.get(), info.width, info.lines, info.lineBytes, ch, ch == 3 ? c : 0);
    u32 hist[256] = {};
    for (u16 v : cols) {
      ci->Peak[c] = std::max(ci->Peak[c], v);
      ci->Min[c] = std::min(ci->Min[c], v);
      ++hist[std::min<u16>(v, 255)];
    }
    bright[c] = brightAverage(hist, info.width);
  }
  for (u32 c = 0; c < 3; ++c) {
    // Grey: one value for all channels, measured against the kept channel's target.
    const u32 src = ch == 3 ? c : 0;
    const u32 e = ch == 3 ? c : greyEntry(info.channel);
    const double r = adcAmplification(gains[src]) * (ci->WRef[e] * ci->GainTargetFactor * s) / bright[src];
    field[c] = gainCode(r);
  }
  for (int c = 0; c < 3; ++c) {
    gains[c] = field[c];
    ci->Gain1[c] = field[c];  // after the second pass Gain1 holds the second-stage codes
  }
  calibrationError = 0;
  if (lampJudgedOff(ci->Peak, ci->OffsetAvgTarget)) {
    calibrationError = 1;
    return 0;
  }
  return 1;
}

}  // namespace velkdriver

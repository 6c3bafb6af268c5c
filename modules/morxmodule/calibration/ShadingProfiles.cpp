// White and black shading profiles: robust per-pixel means over a few scan
// lines, the smoothing of the black profile and the correction by the black
// base that leaves them ready for the controller's shading table.
#include <algorithm>
#include <cmath>
#include <vector>

#include "CalArithmetic.h"
#include "ModelTables.h"
#include "ToolkitCalibration.h"

namespace morx {

using namespace cal;

// Programs the full-line scan behind either profile. The parameter block is a member that keeps
// its values between scans, so fields left over from an earlier scan are set or cleared here.
void ToolkitCalibration::ConfigureProfileScan(BYTE white, BYTE pixelWidth, WORD lines) {
  const DWORD m = m_nModel & 3;
  const DWORD t = std::min<DWORD>(m_nTimingMode, 11);
  // Row 0 is the preview and rows 1 to 12 the timing modes. The line-count table holds 13 black
  // entries followed by 13 white ones, hence the 13 + i for white.
  const DWORD i = m_bPreview ? 0 : t + 1;
  ScanParamBlock& p = m_CalParam;
  // Clearing bits 4 to 10 also turns shading and gamma off: a profile has to be measured on
  // uncorrected data.
  p.Features &= ~(kFeatRepeatParams | kFeatStillMode | kFeatBits4To10);
  if (!white) p.Features |= kFeatStillMode;
  p.Features |= kFeatFrontEnd1 | kFeatFrontEnd3;
  p.ScanBeginPixel = 0;
  p.ScanLinePixels = ProfilePixels();
  p.ScanBeginLine = 0;
  p.TotalScanLines = lines;
  p.PixelResolution = static_cast<WORD>(OpticalDpi() / Lump());
  p.MonoFlag = static_cast<BYTE>(m_nColorMode ? 1 : 0);
  p.MonoChannel = static_cast<BYTE>(std::min<DWORD>(m_nGreyChannel, 2));
  p.SepExposure[0] = p.SepExposure[1] = p.SepExposure[2] = 0.0f;
  p.LumpPixels = static_cast<BYTE>(Lump());
  if (white) {
    double span = m_bXpa ? 0.24 : m_fFlatbedMargin;
    // A distance that is not positive cannot be spanned: use the initial margin.
    if (!(span > 0.0) || !std::isfinite(span)) span = 0.24;
    // Chosen so that the white lines spread over the available distance: 48 lines over 0.24 inch
    // give 200. The lower bound of 1 keeps the resolution from becoming 0.
    p.MotorResolution = static_cast<WORD>(cal::TruncClamp(cProfileScanLines[13 + i] / span + 0.5, 1, 0xFFFF));
    p.ExposureTime = m_fProfileExposure;
    p.DummyLines = m_byProfileDummyLines;
  } else {
    p.MotorResolution = static_cast<WORD>(MotorBaseDpi());
    p.ExposureTime = static_cast<float>(cStaticExposureTime[ExposureRow()][m][t]);
    p.DummyLines = 0;
  }
  Pass(pixelWidth, kDataFormatPlanes);
}

namespace {

struct ProfileScan {
  const WORD* data = nullptr;
  DWORD pixels = 0;
  DWORD lines = 0;
  DWORD channels = 0;
  WORD Sample(DWORD channel, DWORD pixel, DWORD line) const {
    return data[(static_cast<size_t>(line) * channels + channel) * pixels + pixel];
  }
};

// max/mean and min/mean of every pixel of the window [p0, p0 + w).
void WindowRatios(const ProfileScan& scan, DWORD channel, DWORD p0, DWORD w, float* hi, float* lo) {
  for (DWORD k = 0; k < w; ++k) {
    const DWORD p = p0 + k;
    uint64_t sum = 0;
    WORD mx = 0, mn = 0xFFFF;
    for (DWORD l = 0; l < scan.lines; ++l) {
      const WORD v = scan.Sample(channel, p, l);
      sum += v;
      mx = std::max(mx, v);
      mn = std::min(mn, v);
    }
    // A mean of 0, also the result for no lines, makes both ratios 0 instead of dividing by it.
    const double mean = scan.lines ? static_cast<double>(sum) / scan.lines : 0.0;
    hi[k] = mean == 0.0 ? 0.0f : static_cast<float>(mx / mean);
    lo[k] = mean == 0.0 ? 0.0f : static_cast<float>(mn / mean);
  }
}

}  // namespace

// Measures how much the samples scatter inside a window known to see the white area, then reduces
// the lines of each pixel to one value using those limits. Pixels outside the window are evaluated
// with the same limits.
void ToolkitCalibration::SampleWhiteProfile() {
  const DWORD m = m_nModel & 3;
  const DWORD t = std::min<DWORD>(m_nTimingMode, 11);
  const DWORD i = m_bPreview ? 0 : t + 1;
  const DWORD L = cProfileScanLines[13 + i];
  const DWORD N = ProfilePixels();
  const DWORD lump = Lump();
  const double optical = OpticalDpi();
  double u = 0;
  double p0 = 0;
  if (m_bXpa) {
    u = std::trunc(cTransKitDimension[m][0] / 25.4 * optical + 0.5);
    // For transparencies the window starts at the origin DetectLightBoxBound found; for the
    // flatbed it is the middle seven inches of the active pixels.
    p0 = std::trunc(m_wXpaOrigin[0] / static_cast<double>(lump));
  } else {
    u = std::trunc(7.0 * optical + 0.5);
    p0 = std::trunc((FirstPixel() + std::trunc((static_cast<double>(ActivePixels()) - u) / 2.0)) / lump);
  }
  const DWORD channels = m_nColorMode == 0 ? 3 : 1;
  BYTE* buffer = WorkBuffer(N * channels * L * 2);
  ConfigureProfileScan(1, kPixelWidth16, static_cast<WORD>(L));
  // The scan is already programmed at this point, so without a buffer it has to be cancelled
  // before leaving.
  if (!buffer) {
    m_Ops.CancelScan();
    return;
  }
  GetScanData(1, static_cast<WORD>(N), static_cast<WORD>(L), buffer);

  // The window may come from the device data record: keep it on the line.
  const DWORD start = static_cast<DWORD>(cal::TruncClamp(p0, 0, N));
  // The width is cut to what remains of the line: a start of 4000 on a line of 5000 pixels leaves
  // 1000, even if the window asks for 2000.
  const DWORD W = static_cast<DWORD>(std::min<int64_t>(cal::TruncClamp(u / lump, 0, N), N - start));
  const ProfileScan scan{reinterpret_cast<const WORD*>(buffer), N, L, channels};
  std::vector<WORD> v(L);
  for (DWORD ci = 0; ci < channels; ++ci) {
    // A mono scan delivers its data as channel 0, but the result belongs in the plane of the
    // selected grey channel; the other two planes keep their contents.
    const DWORD plane = channels == 3 ? ci : std::min<DWORD>(m_nGreyChannel, 2);
    WindowRatios(scan, ci, start, W, m_fHi.data(), m_fLo.data());
    double A = 0;
    for (DWORD k = 0; k < W; ++k) A += m_fLo[k];
    A = W ? A / W : 0.0;
    const double B = AverageMinReal(m_fHi.data(), static_cast<WORD>(W), static_cast<WORD>(W / 4));
    const double C = AverageMaxReal(m_fLo.data(), static_cast<WORD>(W), static_cast<WORD>(W / 4));
    WORD* out = &m_wWhiteProfile[plane * kPlaneWords];
    for (DWORD p = 0; p < N; ++p) {
      for (DWORD l = 0; l < L; ++l) v[l] = scan.Sample(ci, p, l);
      out[p] = cal::WhitePixel(v.data(), L, A, B, C);
    }
  }
}

void ToolkitCalibration::SampleBlackProfile() {
  const DWORD m = m_nModel & 3;
  const DWORD t = std::min<DWORD>(m_nTimingMode, 11);
  const DWORD i = m_bPreview ? 0 : t + 1;
  const DWORD L = cProfileScanLines[i];
  const DWORD N = ProfilePixels();
  const DWORD lump = Lump();
  const double u = std::trunc(cPlatformDimension[m][0] / 25.4 * OpticalDpi() + 0.5);
  const double p0 =
      std::trunc((std::trunc((static_cast<double>(ActivePixels()) - u) / 2.0) + FirstPixelStaggeredFull()) / lump);
  const DWORD channels = m_nColorMode == 0 ? 3 : 1;
  BYTE* buffer = WorkBuffer(N * channels * L * 2);

  // The lamp is off for the whole black scan and comes back on both paths, before the return for a
  // missing buffer.
  LampOff();
  ConfigureProfileScan(0, kPixelWidth16, static_cast<WORD>(L));
  if (buffer) GetScanData(1, static_cast<WORD>(N), static_cast<WORD>(L), buffer);
  else m_Ops.CancelScan();
  LampBack();
  if (!buffer) return;

  const DWORD start = static_cast<DWORD>(cal::TruncClamp(p0, 0, N));
  const DWORD W = static_cast<DWORD>(std::min<int64_t>(cal::TruncClamp(u / lump, 0, N), N - start));
  const ProfileScan scan{reinterpret_cast<const WORD*>(buffer), N, L, channels};
  std::vector<WORD> v(L);
  for (DWORD ci = 0; ci < channels; ++ci) {
    const DWORD plane = channels == 3 ? ci : std::min<DWORD>(m_nGreyChannel, 2);
    WindowRatios(scan, ci, start, W, m_fHi.data(), m_fLo.data());
    // Unlike the white profile, the limits are the plain means of both ratios over the window.
    double A = 0, B = 0;
    for (DWORD k = 0; k < W; ++k) {
      A += m_fHi[k];
      B += m_fLo[k];
    }
    A = W ? A / W : 0.0;
    B = W ? B / W : 0.0;
    WORD* out = &m_wBlackProfile[plane * kPlaneWords];
    for (DWORD p = 0; p < N; ++p) {
      for (DWORD l = 0; l < L; ++l) v[l] = scan.Sample(ci, p, l);
      out[p] = cal::BlackPixel(v.data(), L, A, B);
    }
  }
}

// Replaces each black value by the mean of its neighbourhood. It has to run before
// CorrectShadingData, which combines the black and white words pixel by pixel.
void ToolkitCalibration::SmoothShadingData() {
  const DWORD lump = Lump();
  const bool staggered = Staggered();
  // The window covers 16 sensor pixels, or 32 on a staggered sensor, counted in lumped pixels: 16
  // with a lump of 2 leaves 8 values.
  const DWORD e = (staggered ? 32 : 16) / lump;
  const DWORD h = e / 2;
  const DWORD start = FirstPixel() / lump;
  const DWORD n = ProfilePixels();
  if (e == 0 || n < 2 * h + 1) return;
  const bool sameRow = staggered && lump == 1 && m_wResX == OpticalDpi();
  for (DWORD c = 0; c < 3; ++c) {
    WORD* black = &m_wBlackProfile[c * kPlaneWords];
    // The means are taken from a copy, otherwise values already smoothed would enter those of the
    // following pixels.
    std::copy(black, black + n, m_wScratch.begin());
    // Pixels without a full window keep their measured value. With e = 16 and start = 20, the
    // first one smoothed is 28, from words 20 to 35.
    for (DWORD j = h + start; j + h + 1 <= n; ++j) {
      const WORD* from = &m_wScratch[j - h];
      const double mean = sameRow ? AverageWordX(from, static_cast<WORD>(e / 2)) : AverageWord(from, static_cast<WORD>(e));
      black[j] = static_cast<WORD>(cal::TruncClamp(mean + 0.5, 0, 0xFFFF));
    }
  }
}

// Corrects the profiles in place, so it must run once per measured pair. The base is 256 except
// for negative film, which has its own value per channel.
void ToolkitCalibration::CorrectShadingData() {
  const DWORD m = m_nModel & 3;
  const DWORD k = LumpIndex();
  const DWORD N = ProfilePixels();
  for (DWORD c = 0; c < 3; ++c) {
    const int32_t base = NegativeFilm() ? cNegativeDarkRevise[m][k][c] : 256;
    WORD* black = &m_wBlackProfile[c * kPlaneWords];
    WORD* white = &m_wWhiteProfile[c * kPlaneWords];
    for (DWORD j = 0; j < N; ++j) cal::CorrectPixel(base, &black[j], &white[j]);
    float level = cTemplateWhiteLevel[m][c];
    if (m_bXpa) level = m_bNegative ? cNegativeWhiteLevel[m][k][c] : cPositiveWhiteLevel[m][k][c];
    // The last word of the white plane carries the target level rather than a pixel, so the
    // profile must stay shorter than the plane. It is written after the pixel loop and rounded up.
    white[kPlaneWords - 1] = static_cast<WORD>(cal::TruncClamp(std::ceil(level), 0, 0xFFFF));
  }
}

}  // namespace morx

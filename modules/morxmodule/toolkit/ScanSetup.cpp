#include "ScanSetup.h"

#include <cmath>
#include <cstdint>

#include "ModelTables.h"

namespace morx {

namespace {

constexpr DWORD kRefused = 2;
constexpr DWORD kAbsent = 3;
constexpr int64_t kWordMax = 0xFFFF;

INT ValidModel(INT m) { return (m >= 0 && m < 4) ? m : 3; }

// a * b / c truncated, for host values that may be anything: false when the
// result is negative or does not fit 16 bits.
bool Scale16(int64_t a, int64_t b, int64_t c, WORD* out) {
  if (a < 0 || c <= 0) return false;
  const int64_t v = a * b / c;
  if (v > kWordMax) return false;
  *out = static_cast<WORD>(v);
  return true;
}

// trunc(origin + count * base / res) in single precision, as the window's far
// edge is computed; false beyond 16 bits.
bool FarEdge(WORD origin, WORD count, DWORD base, WORD res, WORD* out) {
  const float v = static_cast<float>(origin) + static_cast<float>(count) * static_cast<float>(base) /
                                                   static_cast<float>(res);
  if (!(v >= 0.0f) || v > static_cast<float>(kWordMax)) return false;
  *out = static_cast<WORD>(v);
  return true;
}

DWORD RoundSize(double mm, DWORD base) { return static_cast<DWORD>(mm / 25.4 * base + 0.5); }

}  // namespace

bool ResolutionAllowed(DWORD mask, WORD dpi) {
  for (DWORD i = 0; i < 24; ++i)
    if ((mask & (1u << i)) && cScalingResolution[i] == dpi) return true;
  return false;
}

DWORD PlanScan(const SCANNER_PARAMETERS& p, const ScanSetupContext& ctx, AccessoryProbe& probe, ScanPlan* plan) {
  ScanPlan s{};
  const INT m = ValidModel(ctx.model);
  const DWORD options = p.dwScanOptions;
  const WORD method = p.wScanMethod;

  s.preview = (options & Q_PREVIEW) ? 1 : 0;
  if (s.preview) s.softGamma = 1;

  s.xpa = (method == Q_SCAN_METHOD_XPA_POSITIVE || method == Q_SCAN_METHOD_XPA_NEGATIVE) ? 1 : 0;
  if (s.xpa && !probe.Present(1)) return kAbsent;
  s.negative = (method == Q_SCAN_METHOD_XPA_NEGATIVE) ? 1 : 0;
  s.adf = (method == Q_SCAN_METHOD_ADF) ? 1 : 0;
  if (s.adf && !probe.Present(2)) return kAbsent;

  DWORD mode;
  switch (p.dwScanMode) {
    case Q_COLOR: mode = 0; break;
    case Q_GREYSCALE: mode = 1; break;
    case Q_BW: mode = 2; break;
    default: return kRefused;
  }
  if (s.preview && mode != 0) return kRefused;
  s.colorOrPreview = (s.preview || mode == 0) ? 1 : 0;

  switch (p.wGreyChannel) {
    case Q_GREY_RED: s.greyChannel = 0; break;
    case Q_GREY_GREEN: s.greyChannel = 1; break;
    case Q_GREY_BLUE: s.greyChannel = 2; break;
    default:
      if (mode != 0) return kRefused;
      s.greyChannel = ctx.greyChannel;
      break;
  }

  const BYTE bits = p.byBitsPerChannel;
  switch (bits) {
    case 1: s.pixelWidth = 1; break;
    case 8: s.pixelWidth = 8; break;
    case 16: s.pixelWidth = 128; break;
    default: return kRefused;
  }
  if (mode == 2) {
    if (bits != 1) return kRefused;
    s.colorMode = 1;
    s.lineArt = 1;
    s.wide = 0;
    s.pixelWidth = 8;
  } else {
    if (bits < 8) return kRefused;
    s.colorMode = mode;
    s.lineArt = 0;
    s.wide = (bits == 16) ? 1 : 0;
    if (s.wide) s.softGamma = 1;
  }
  s.mono = (mode != 0) ? 1 : 0;

  s.resX = p.wXResolution;
  s.resY = p.wYResolution;
  if (!ResolutionAllowed(ctx.resMaskX, s.resX) || !ResolutionAllowed(ctx.resMaskY, s.resY)) return kRefused;

  const DWORD bx = cBasicResolution[m][0], by = cBasicResolution[m][1];
  // The window: each value is checked in wide arithmetic before it becomes
  // 16 bits, so that a large request is refused instead of wrapping into
  // another window.
  if (options & Q_PIXEL_COORDINATES) {
    // Pixels at the scan resolution: the same units the 1/300-inch branch
    // produces.
    if (!Scale16(p.PixelLeft, bx, s.resX, &s.left) || !Scale16(p.PixelTop, by, s.resY, &s.top) ||
        !Scale16(p.PixelWidth, 1, 1, &s.width) || !Scale16(p.PixelLength, 1, 1, &s.length))
      return kRefused;
  } else {
    if (!Scale16(p.PixelLeft, bx, 300, &s.left) || !Scale16(p.PixelTop, by, 300, &s.top) ||
        !Scale16(p.PixelWidth, s.resX, 300, &s.width) || !Scale16(p.PixelLength, s.resY, 300, &s.length))
      return kRefused;
  }
  if (!FarEdge(s.left, s.width, bx, s.resX, &s.right) || !FarEdge(s.top, s.length, by, s.resY, &s.bottom))
    return kRefused;

  const double* glass = cPlatformDimension[m];
  if (s.right > RoundSize(glass[0], bx) || s.bottom > RoundSize(glass[1], by)) return kRefused;
  if (s.xpa) {
    const double* kit = cTransKitDimension[m];
    if (s.right > RoundSize(kit[0], bx) || s.bottom > RoundSize(kit[1], by)) return kRefused;
  }

  s.width = static_cast<WORD>(s.width & ~1u);
  if (s.lineArt) s.width = static_cast<WORD>(s.width & ~7u);
  if (s.width == 0 || s.length == 0) return kRefused;
  // Line art reads one more line above and below for its smoothing; that
  // count must still fit.
  if (s.lineArt && s.length > kWordMax - 2) return kRefused;

  s.rawLineBytes = DWORD(s.width) * (s.wide ? 2 : 1) * (mode == 0 ? 3 : 1);
  s.bytesPerLine = s.lineArt ? s.rawLineBytes / 8 : s.rawLineBytes;
  *plan = s;
  return 0;
}

}  // namespace morx

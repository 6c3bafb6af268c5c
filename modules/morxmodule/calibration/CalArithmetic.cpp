/*
 * Integer results here start as double estimates and go through TruncClamp before the cast, so the
 * callers' registers and 16-bit words get saturated values, not wrapped ones. The two pixel
 * reducers share one pattern: a Search routine moves the accepted samples to the front of the
 * array and returns their count, and the next average covers that prefix. Smooth5 prepares the
 * profile that LargestRise then scans for an edge. No state is kept between calls.
 */
#include "CalArithmetic.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "ModelTables.h"

namespace morx::cal {

// Casting an out-of-range double to an integer is undefined, so the bounds are tested in double
// first. NaN needs its own test because both comparisons are false for it.
int64_t TruncClamp(double v, int64_t lo, int64_t hi) {
  if (std::isnan(v)) return lo;
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return std::clamp<int64_t>(static_cast<int64_t>(v), lo, hi);
}

namespace {
int64_t GainCodeMax(DWORD aspType) {
  return (int64_t{1} << cAspCodingSpec[aspType & 3].gainBits) - 1;
}
}  // namespace

// Type 1 is linear and type 3 reciprocal. Factor 1.0 gives (1.0 - 0.5) * 4 = 2 for type 1 and 283
// - 208 = 75 for type 3.
WORD GainCodeFromFactor(DWORD aspType, double factor) {
  if (aspType != 1 && aspType != 3) return 0;
  if (!std::isfinite(factor) || factor <= 0.0) return 0;
  const int64_t top = GainCodeMax(aspType);
  if (aspType == 1) {
    double v = (factor - 0.5) * 4.0;
    return v > 0.0 ? static_cast<WORD>(TruncClamp(v, 0, top)) : 0;
  }
  return static_cast<WORD>(TruncClamp(283.0 - 208.0 / factor, 0, top));
}

double GainFactorFromCode(DWORD aspType, WORD code) {
  if (aspType != 1 && aspType != 3) return 1.0;
  const WORD c = static_cast<WORD>(std::min<int64_t>(code, GainCodeMax(aspType)));
  if (aspType == 1) return c * 0.25 + 0.5;
  return 208.0 / (283.0 - c);  // c <= 255, so the divisor is at least 28
}

// With d1 = 2000, d2 = 1800, step 10 and target 640, the slope is 20 and the new step is
// trunc(1360 / 20 + 0.5) = 68.
WORD SecantStep(double d1, double d2, WORD step, double target) {
  if (step == 0) return step;
  const double slope = (d1 - d2) / step;
  if (!(slope > 0.0) || !std::isfinite(slope)) return step;
  return static_cast<WORD>(TruncClamp((d1 - target) / slope + 0.5, 0, 0xFFFF));
}

// For 0.01 s and 4 ms, x is 1.5: roundUp 0.45 gives 1 line, 0.5 gives 2.
DWORD UsbDummyLines(double usbSeconds, double exposureMs, double roundUp) {
  if (!(exposureMs > 0.0) || !std::isfinite(exposureMs)) return 0;
  const double x = usbSeconds * 1000.0 / exposureMs - 1.0;
  return x > 0.0 ? static_cast<DWORD>(TruncClamp(x + roundUp, 0, 0xFFFF)) : 0;
}

DWORD MotorDummyLines(double baseDpi, double stepTimeMs, double lineDpi, double exposureMs) {
  const double divisor = lineDpi * exposureMs;
  if (!(divisor > 0.0) || !std::isfinite(divisor)) return 0;
  const double v = std::ceil(baseDpi * stepTimeMs / divisor) - 1.0;
  return static_cast<DWORD>(TruncClamp(v, 0, 0xFFFF));
}

WORD WhitePixel(WORD* v, DWORD count, double a, double b, double c) {
  if (count == 0) return 0;
  DWORD n = count;
  double mean = AverageWord(v, n);
  // Drop the dark outliers until none is left to drop.
  for (DWORD guard = 0; guard <= count; ++guard) {
    mean = AverageWord(v, n);
    DWORD kept = SearchMaxWord(v, n, static_cast<float>(mean * a));
    // An empty selection keeps the previous set, so the later averages still have samples.
    if (kept == n || kept == 0) {
      n = kept == 0 ? n : kept;
      break;
    }
    n = kept;
  }
  // Small sets get a single band cut; larger ones repeat it until the band stops removing samples.
  if (count < 36) {
    DWORD kept = SearchMidWord(v, n, static_cast<float>(mean * b), static_cast<float>(mean * c));
    double w = kept ? AverageWord(v, kept) : mean;
    return static_cast<WORD>(TruncClamp(w + 0.5, 0, 0xFFFF));
  }
  for (DWORD guard = 0; guard <= count; ++guard) {
    mean = AverageWord(v, n);
    DWORD kept = SearchMidWord(v, n, static_cast<float>(mean * b), static_cast<float>(mean * c));
    if (kept == 0 || kept == n) break;
    n = kept;
  }
  return static_cast<WORD>(TruncClamp(mean + 0.5, 0, 0xFFFF));
}

WORD BlackPixel(WORD* v, DWORD count, double hi, double lo) {
  if (count == 0) return 0;
  const double mean = AverageWord(v, count);
  DWORD kept = SearchMidWord(v, count, static_cast<float>(mean * hi), static_cast<float>(mean * lo));
  double d = kept ? AverageWord(v, kept) : mean;
  return static_cast<WORD>(TruncClamp(d + 0.5, 0, 0xFFFF));
}

void CorrectPixel(int32_t base, WORD* black, WORD* white) {
  const int32_t d = std::min<int32_t>(base, *black);
  int32_t b = std::clamp<int32_t>(*black - d, 0, 0xFFFF);
  int32_t w = std::clamp<int32_t>(*white - d, 0, 0xFFFF);
  // White must stay above black to leave a nonzero range: two values of 0xFFFF become 0xFFFE and
  // 0xFFFF.
  if (w <= b) {
    if (b == 0xFFFF) b = 0xFFFE;
    w = b + 1;
  }
  *black = static_cast<WORD>(b);
  *white = static_cast<WORD>(w);
}

DWORD Smooth5(const double* in, DWORD count, double* out) {
  if (count < 5) return 0;
  const DWORD n = count - 4;
  for (DWORD j = 0; j < n; ++j) {
    double sum = in[j] + in[j + 1] + in[j + 2] + in[j + 3] + in[j + 4];
    out[j] = std::trunc(sum / 5.0 + 0.5);
  }
  return n;
}

EdgeResult LargestRise(const double* s, DWORD count, bool downward) {
  EdgeResult best;
  if (count < 6) return best;
  auto consider = [&](DWORD j) {
    double rise = s[j] - s[j - 5];
    if (rise > 0.0 && rise > best.rise) {
      best.rise = rise;
      best.index = j;
    }
  };
  // The comparison is strict, so the first index visited wins a tie.
  if (downward) {
    for (DWORD j = count - 1; j >= 5; --j) consider(j);
  } else {
    for (DWORD j = 5; j < count; ++j) consider(j);
  }
  return best;
}

}  // namespace morx::cal

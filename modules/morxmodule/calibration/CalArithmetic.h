// The pure arithmetic of calibration, lamp and optics: AFE code conversions, the secant step of the dark offsets,
// dummy-line terms, robust per-pixel profile means, the shading correction
// of one pixel and the edge search. No device, no engine state. The
// statistics over sample arrays are the engine's own (ImageRoutines.h).
//
// Every routine is total: empty arrays average to 0, divisions by zero and
// infinities never reach an integer conversion.
#pragma once

#include <cstdint>

#include "ImageRoutines.h"
#include "WinTypes.h"

namespace morx::cal {

// Saturating conversions: NaN gives lo, infinities the bound they point to.
int64_t TruncClamp(double v, int64_t lo, int64_t hi);

// AFE gain code <-> factor. Types 1 and 3 only; others give 0 and 1.0.
// A factor that is not positive and finite gives code 0; codes are held to
// the type's code width.
WORD GainCodeFromFactor(DWORD aspType, double factor);
double GainFactorFromCode(DWORD aspType, WORD code);

// One secant step of the dark-offset search: the new step from the base
// offset, from the first dark level d1 (at the base), the latest d2 (at the
// current step) and the target. A dark level that did not fall with the
// step (d1 - d2 <= 0) gives no slope: the current step is kept.
WORD SecantStep(double d1, double d2, WORD step, double target);

// Dummy lines of a line whose USB transfer takes seconds `usbSeconds` and
// whose exposure is `exposureMs`: trunc(x + round) for x = usb/exposure - 1
// when positive, else 0; exposure not positive gives 0.
DWORD UsbDummyLines(double usbSeconds, double exposureMs, double roundUp);
// Motor term: ceil(baseDpi * stepTime / (lineDpi * exposureMs)) - 1, 0 when
// it cannot be formed.
DWORD MotorDummyLines(double baseDpi, double stepTimeMs, double lineDpi, double exposureMs);

// Robust white level of one pixel from its samples (permuted in place):
// outlier thresholds a (low cut), b (band high), c (band low) learnt over
// the reference window.
WORD WhitePixel(WORD* samples, DWORD count, double a, double b, double c);
// Robust dark level of one pixel: the band between mean * lo and mean * hi.
WORD BlackPixel(WORD* samples, DWORD count, double hi, double lo);

// Shading correction of one pixel by the black base (may be negative):
// both lifted by min(base, black), saturating, white kept above black.
void CorrectPixel(int32_t base, WORD* black, WORD* white);

// Edge search over a smoothed profile (5-sample means, rises between
// samples 5 apart). Smooth: out[j] = trunc(mean(in[j..j+4]) + 0.5) for
// j = 0 .. count - 5; answers the smoothed count (0 when count < 5).
DWORD Smooth5(const double* in, DWORD count, double* out);
struct EdgeResult {
  DWORD index = 0;   // 0 when no sample rises
  double rise = 0;   // the largest rise, 0 when none
};
// Largest rise s[j] - s[j - 5] for j in [5, last]; downward scans let the
// larger j win ties, upward scans the smaller.
EdgeResult LargestRise(const double* s, DWORD count, bool downward);

}  // namespace morx::cal

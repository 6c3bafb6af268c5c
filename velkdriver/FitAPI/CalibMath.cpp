// Buffer arithmetic of the calibration passes.
#include "CalibMath.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace velkdriver::calib {

// --- ADC offsets ---------------------------------------------------------------------

OffsetSet offsetSet(int pass) { return pass == 0 ? OffsetSet{64, 127} : OffsetSet{256, 511}; }

u16 flipDomain(u16 v, u16 base) { return v < base ? u16(base - v) : v; }

// Mirrors one lower than flipDomain: with base 256, 0 gives 255 and 255 gives 0, where flipDomain
// gives 256 and 1. Codes from base upwards pass unchanged in both.
u16 translateDc(u16 reg, u16 base) { return reg < base ? u16(base - reg - 1) : reg; }

u16 inverseDc(u16 code, u16 base) { return code < base ? u16(base - code) : code; }

u16 profileOffset(u16 v, u16 base) { return v <= base ? u16(base - v) : u16(v - base); }

OffsetTargets offsetTargets(const u8 avgTarget[3], double avgRatio, double targetMax, double targetMin,
                            double boundaryRatio, u8 depth) {
  const double s = std::ldexp(1.0, std::min<int>(depth, 8)) / 256.0;
  OffsetTargets t{};
  for (int c = 0; c < 3; ++c) t.avg[c] = std::clamp(avgTarget[c] * avgRatio, 0.0, 255.0) * s;
  t.upper = std::min(targetMax * boundaryRatio, 255.0) * s;
  // A ratio above 1 widens the window on both sides: 1.25 multiplies the upper bound by 1.25 and
  // the lower by 0.75.
  t.lower = std::max(targetMin * (1.0 - (boundaryRatio - 1.0)), 0.0) * s;
  return t;
}

// Draws a line through the averages a0 at code c0 and a1 at code c0 + 50. With c0 200, a0 10 and
// a1 35 the slope is 0.5 per code: target 40 gives 250 + 10 = 260, target 20 gives 220. Equal
// averages have no slope and return predictStart.
u16 predictCode(u16 c0, double a0, double a1, double target, u16 predictStart, u16 predictEnd) {
  if (a1 == a0) return predictStart;
  const double slope = (a1 - a0) / 50.0;
  const double code =
      a1 < target ? (c0 + 50.0) + std::trunc((target - a1) / slope) : std::trunc(c0 + (target - a0) / slope);
  // A negative result would wrap to a large code: it lands on the limit as well.
  if (!(code >= 0.0) || code > predictEnd) return predictEnd;
  return u16(code);
}

// Moves the code by the missing level divided by the level change per code. Gain code 4 amplifies
// by 1.0, so with slope 0.5 an average of 10 against target 13 adds 6 codes. Slope 0 means not
// measured and changes nothing.
u16 slopeCorrect(u16 code, double avg, double target, double slope, u8 gain1, u16 maxCode) {
  if (slope == 0.0) return code;
  const double k = adcAmplification(gain1) * slope;
  double c = code;
  if (avg < target)
    c += std::trunc((target - avg) / k);
  else
    c -= std::trunc((avg - target) / k);
  if (!std::isfinite(c)) return code;
  return u16(std::clamp(c, 0.0, double(maxCode)));
}

// One step of a search that lowers the code while the level is too high and raises it while too
// low, with a tolerance of 1 around the references. Crossing the window ends it: from Rising the
// code is kept, from Falling the last step is undone. Inside the window state and code stay as
// they are, with write and changed false.
SearchStep offsetSearchStep(u16 code, SearchState state, double level, double upperRef, double lowerRef, u16 step,
                            u16 maxCode) {
  SearchStep r{code, state, false, false};
  if (state == SearchState::Finished) return r;
  const auto bounded = [&](int v) { return u16(std::min(std::max(v, 1), int(maxCode))); };
  if (level > upperRef + 1.0) {
    if (state == SearchState::Rising) {
      r.state = SearchState::Finished;
      return r;
    }
    r.code = bounded(int(code) - step);
    r.state = SearchState::Falling;
    r.write = r.changed = true;
  } else if (level < lowerRef - 1.0) {
    if (state == SearchState::Falling) {
      // Undershot while falling: take the step back and stop there.
      r.code = u16(std::min(int(code) + step, int(maxCode)));
      r.state = SearchState::Finished;
      r.write = true;
      return r;
    }
    r.code = bounded(int(code) + step);
    // Reaching the limit ends the search, but the code is still written: 509 plus step 4 is
    // bounded to 511.
    r.state = r.code < maxCode ? SearchState::Rising : SearchState::Finished;
    r.write = r.changed = true;
  }
  return r;
}

void SampleStats::add(u8 v) {
  sum += v;
  ++count;
  ++hist[v];
  min = std::min(min, v);
  max = std::max(max, v);
}

double SampleStats::average() const { return count ? double(sum) / count : 0.0; }

double SampleStats::sigma() const {
  if (!count) return 0.0;
  const double m = average();
  double acc = 0.0;
  for (int b = min; b <= max; ++b) acc += hist[b] * (b - m) * (b - m);
  return std::sqrt(acc / count);
}

// --- Gains ------------------------------------------------------------------------------

double adcAmplification(u8 g) { return 40.0 / ((31.0 - g) + 13.0); }

u8 pgaSetting(double r) {
  const float f = float(r);
  // Single precision on both sides, so a ratio equal to a threshold takes the lower setting.
  if (f > 1.5f) return 3;
  if (f > 1.286f) return 2;
  if (f > 1.125f) return 1;
  return 0;
}

// Inverse of adcAmplification, rounded down so the gain does not exceed the ratio: 1.0 gives 4,
// 2.0 gives 24. Ratios from about 3.08 up, infinity included, give the highest code, 31.
u8 gainCode(double r) {
  if (!(r > 40.0 / 44.0)) return 0;  // also a ratio that is not a number
  const double g = std::trunc(44.0 - 40.0 / r);
  return u8(std::clamp(g, 0.0, 31.0));
}

std::vector<u16> columnAverages(const u8* buf, u32 width, u32 lines, u32 lineBytes, u32 stride, u32 offset) {
  std::vector<u16> out(width, 0);
  if (!lines) return out;
  for (u32 x = 0; x < width; ++x) {
    u64 sum = 0;
    for (u32 y = 0; y < lines; ++y) sum += buf[size_t(y) * lineBytes + size_t(x) * stride + offset];
    out[x] = u16(sum / lines);
  }
  return out;
}

// Averages the brightest tenth of the columns, at least one, taking bins from the top and only
// part of the last. For width 100, 4 columns at 240 and 6 more at 230 give 234.
double brightAverage(const u32 hist[256], u32 width) {
  const u32 k = std::max<u32>(width / 10, 1);
  u32 left = k;
  double sum = 0.0;
  for (int b = 255; b >= 0 && left; --b) {
    const u32 take = std::min(hist[b], left);
    sum += double(take) * b;
    left -= take;
  }
  const u32 taken = k - left;
  return taken ? sum / taken : 0.0;
}

// A single channel reaching its target plus 5 is enough to count the lamp as on; with target 13
// all three peaks must stay below 18.
bool lampJudgedOff(const u16 peak[3], const u8 offsetTarget[3]) {
  for (int c = 0; c < 3; ++c)
    if (peak[c] >= offsetTarget[c] + 5) return false;
  return true;
}

// --- Dark tables -------------------------------------------------------------------------

ShadingFormat shadingFormat(u8 regE9BF, u8 depth) {
  const u8 m = (regE9BF >> 3) & 3;
  ShadingFormat f{};
  f.k = m ? u8(((regE9BF >> 5) & 3) + 4) : 0;
  // Depth 8 with k 5 gives 2^3 = 8, so darkEntry turns 100 into 800 and then applies the cap of
  // the mode.
  f.scale = std::ldexp(1.0, 16 - int(depth) - int(f.k));
  static const u32 kCap[4] = {65535, 65535 - 192, 511, 511 - 192};
  f.cap = kCap[m];
  return f;
}

u16 darkEntry(double v, const ShadingFormat& f) {
  const double e = std::trunc(std::max(v, 0.0) * f.scale);
  return u16(std::min(e, double(f.cap)));
}

double cutOff(int value, u8 depth) { return value * std::ldexp(1.0, depth) / 256.0 / 10.0; }

// Walks averages interleaved by channel, so positions counts pixels times channels. The sums take
// the raw averages, before cut and limit, and are added to without being cleared, so the caller
// must start them at zero.
void darkTableFromAverages(const double* avg, u32 positions, const DarkLine& p, u16* tables[3], double sums[3],
                           double sumsEvenOdd[3][2]) {
  const double full = std::ldexp(1.0, p.depth) - 1.0;
  const bool deep = p.depth > 8;
  double prev[3] = {};
  const u32 ch = p.channels ? p.channels : 1;
  for (u32 i = 0; i < positions; ++i) {
    const u32 c = i % ch;
    const u32 px = i / ch;
    double a = avg[i];
    sums[c] += a;
    sumsEvenOdd[c][px & 1] += a;
    a = std::clamp(a + p.cut[c], 0.0, full);
    // The limit is against the already limited neighbour of the same channel, so a jump spreads
    // over several pixels: with preDiff 2, a step from 10 to 20 gives 12, 14, 16.
    if (!deep && i >= 3) a = prev[c] + std::clamp(a - prev[c], -double(p.preDiff[c]), double(p.preDiff[c]));
    prev[c] = a;
    u16* t = tables[c];
    if (!t) continue;
    if (p.mode == 1) {
      t[px] = (p.preview && !deep) ? u16(u32(std::trunc(a)) << 8) : darkEntry(a, p.format);
    } else if (p.mode == 2) {
      const double b = deep ? double(u32(p.bref[c]) << (p.depth - 8)) : double(p.bref[c] >> (8 - p.depth));
      t[px] = darkEntry(std::max(a - b, 0.0), p.format);
    }
  }
}

// --- White tables ------------------------------------------------------------------------

u16 q14Gain(double target, double mean) {
  const double v = target / mean * 16384.0;
  if (!(v < 65535.0)) return 0xFFFF;  // also infinite or not a number
  return u16(std::max(std::trunc(v), 0.0));
}

// Mean of h - 7 moving averages over four lines each. Heights below 8 return 0, since h - 7 would
// be zero or wrap.
double whiteMeanExchanged(const double* s, u32 h, u8 depth) {
  if (h < 8) return 0.0;
  const u32 n = h - 3;  // moving averages m_0 .. m_(h-4)
  std::vector<double> m(n);
  for (u32 j = 0; j < n; ++j) m[j] = (s[j] + s[j + 1] + s[j + 2] + s[j + 3]) / 4.0;
  double lo[2] = {std::ldexp(1.0, depth) - 1.0, std::ldexp(1.0, depth) - 1.0};
  double hi[2] = {0.0, 0.0};
  double sum = 0.0;
  for (u32 j = 0; j < h - 7; ++j) {
    const double v = m[j];
    sum += v;
    if (v < lo[0]) {
      lo[1] = lo[0];
      lo[0] = v;
    } else if (v < lo[1]) {
      lo[1] = v;
    }
    if (v > hi[0]) {
      hi[1] = hi[0];
      hi[0] = v;
    } else if (v > hi[1]) {
      hi[1] = v;
    }
  }
  // The last four averages enter only by exchange: one above the smaller tracked low replaces it
  // in the sum, otherwise one below the larger tracked high replaces that. The divisor thus stays
  // h - 7.
  for (u32 j = h - 7; j < n; ++j) {
    const double v = m[j];
    const int small = lo[0] <= lo[1] ? 0 : 1;
    if (v > lo[small]) {
      sum += v - lo[small];
      lo[small] = v;
      continue;
    }
    const int large = hi[0] >= hi[1] ? 0 : 1;
    if (v < hi[large]) {
      sum += v - hi[large];
      hi[large] = v;
    }
  }
  return sum / (h - 7);
}

// Drops the two highest and two lowest of the h - 3 moving averages. With h 8 and averages 10,
// 100, 101, 102, 250 only 101 remains.
u16 whiteMeanTrimmed(const u8* s, u32 h) {
  if (h < 8) return 0;
  u32 sum = 0, hi1 = 0, hi2 = 0, lo1 = 255, lo2 = 255;
  for (u32 j = 3; j < h; ++j) {
    const u32 m = (u32(s[j - 3]) + s[j - 2] + s[j - 1] + s[j]) >> 2;
    sum += m;
    if (m > hi1) {
      hi2 = hi1;
      hi1 = m;
    } else if (m > hi2) {
      hi2 = m;
    }
    if (m < lo1) {
      lo2 = lo1;
      lo1 = m;
    } else if (m < lo2) {
      lo2 = m;
    }
  }
  return u16((sum - hi1 - hi2 - lo1 - lo2) / (h - 7));
}

double topMean(const double* s, u32 h, u32 n, u32 q) {
  n = std::min(n, h);
  if (q >= n) return 0.0;
  std::vector<double> v(s, s + h);
  std::partial_sort(v.begin(), v.begin() + n, v.end(), std::greater<double>());
  double sum = 0.0;
  for (u32 i = q; i < n; ++i) sum += v[i];
  return sum / (n - q);
}

void brightestLinesCounts(u32 h, u32* n, u32* q) {
  *n = std::min(h <= 19 ? 12u : 2 * h / 3, h);
  *q = *n < 36 ? *n / 3 : 12;
}

void totalShadingCounts(u32 h, u32* n, u32* q) {
  *n = std::min(h, std::max(h - h / 3, 10u));
  *q = *n < 30 ? *n / 3 : 10;
}

double totalShadingGain(double wref, double b, double w, double dr) {
  const double den = w - dr;
  if (!(den > 0.0)) return 4.0;
  return std::min((wref - b) / den, 4.0);
}

// --- Reference position --------------------------------------------------------------------

u32 edgeSearch(const std::vector<i64>& a, bool falling) {
  const size_t n = a.size();
  if (n < 7) return 0;
  std::vector<i64> d(n - 5);
  d[0] = falling ? a[0] - a[1] : a[1] - a[0];
  size_t best = 1;
  i64 top = d[0];
  for (size_t i = 1; i + 5 < n; ++i) {
    d[i] = falling ? a[i] - a[i + 5] : a[i + 5] - a[i];
    // top follows each new maximum, but best moves only if the difference also changes faster
    // there than at the present best.
    if (d[i] >= 0 && d[i] > top) {
      top = d[i];
      const i64 was = d[best] - d[best - 1];
      const i64 now = d[i] - d[i - 1];
      if ((was < 0 ? -was : was) < (now < 0 ? -now : now)) best = i;
    }
  }
  return u32(best + 5);
}

int referencePosition(const u8* image, u32 width, u32 lines, u32* ser, u32* ler) {
  if (!image || width < 7 || lines < 7) return -1;
  const auto columns = [&](u32 first, u32 last) {
    std::vector<i64> a(width, 0);
    for (u32 y = first; y <= last && y < lines; ++y)
      for (u32 x = 0; x < width; ++x) a[x] += image[size_t(y) * width + x];
    return a;
  };
  // A search without an edge returns 0 or 6, so the limit of 15 rejects both.
  const u32 s1 = edgeSearch(columns(0, 19), false);
  if (s1 < 15) return -1;
  // The band of 40 columns ends at the line's end.
  const u32 bandEnd = std::min(s1 + 40, width);
  std::vector<i64> rows(lines, 0);
  for (u32 y = 0; y < lines; ++y)
    for (u32 x = s1; x < bandEnd; ++x) rows[y] += image[size_t(y) * width + x];
  const u32 l = edgeSearch(rows, true);
  if (l < 150) return -1;
  // Searches the columns again, now from the row edge down; this edge must lie right of the first.
  // ser and ler are written only once all checks have passed.
  const u32 s2 = edgeSearch(columns(l - 1, lines - 1), false);
  if (s2 <= s1) return -1;
  *ser = s2;
  *ler = l;
  return 0;
}

}  // namespace velkdriver::calib

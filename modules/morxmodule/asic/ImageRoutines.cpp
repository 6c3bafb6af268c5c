/*
 * Computes sample statistics, maps samples through gamma tables and converts image lines. The
 * statistics share three templates: an insertion sort, a selection of the n most extreme values,
 * and a partition that moves matching values to the front; thin wrappers choose the sample type,
 * the sum type and the direction. The sorting and searching routines permute the caller's array.
 * GammaTables must have its curves filled before its tables, and a host curve is then folded into
 * the tables in place. The conversions work row by row on tightly packed lines without padding.
 */
#include "ImageRoutines.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace morx {

namespace {

// Sum is the accumulator type. With a 16-bit count a DWORD is wide enough for WORD samples: 65,535
// values of 65,535 add up to 4,294,836,225, just under 2^32.
template <typename T, typename Sum>
double Average(const T* v, WORD count) {
  if (!v || count == 0) return 0;
  Sum s = 0;
  for (WORD i = 0; i < count; ++i) s += static_cast<Sum>(v[i]);
  return static_cast<double>(s) / count;
}

// Insertion sort; `before(a, b)` says a belongs in front of b.
template <typename T, typename Before>
void InsertionSort(T* v, WORD count, Before before) {
  if (!v) return;
  for (WORD i = 1; i < count; ++i) {
    const T x = v[i];
    WORD j = i;
    // The test on j comes first so that v[-1] is not read. With a strict comparison equal values
    // stop the shift and keep their order.
    while (j > 0 && before(x, v[j - 1])) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = x;
  }
}

// Keeps the best k values sorted in v[0..k-1] and scans the rest once, so the whole array need not
// be sorted. For {3, 9, 5, 7}, n = 2, largest first: the front sorts to 9, 3; 5 displaces 3, then
// 7 displaces 5, leaving 9, 7 and a mean of 8.
template <typename T, typename Sum, typename Before>
double AverageExtreme(T* v, WORD count, WORD n, Before before) {
  const WORD k = std::min(count, n);
  if (!v || k == 0) return 0;
  InsertionSort(v, k, before);
  for (WORD i = k; i < count; ++i) {
    // v[k - 1] is the weakest value kept, so a value that does not beat it cannot belong to the
    // front; a tie changes nothing.
    if (!before(v[i], v[k - 1])) continue;
    std::swap(v[i], v[k - 1]);
    // The newcomer sits at the end of the sorted front and moves forward to its place, which keeps
    // v[k - 1] the weakest for the next comparison.
    for (WORD j = k - 1; j > 0 && before(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
  }
  Sum s = 0;
  for (WORD i = 0; i < k; ++i) s += static_cast<Sum>(v[i]);
  return static_cast<double>(s) / k;
}

// found never exceeds i, so a swap only sends an already rejected value backwards and no value is
// skipped or tested twice. The matches keep their order, the rejected values may not.
template <typename Keep>
WORD MoveToFront(WORD* v, WORD count, Keep keep) {
  if (!v) return 0;
  WORD found = 0;
  for (WORD i = 0; i < count; ++i)
    if (keep(v[i])) std::swap(v[found++], v[i]);
  return found;
}

const auto kLarger = [](auto a, auto b) { return a > b; };
const auto kSmaller = [](auto a, auto b) { return a < b; };

}  // namespace

double AverageByte(const BYTE* v, WORD count) { return Average<BYTE, DWORD>(v, count); }
double AverageWord(const WORD* v, WORD count) { return Average<WORD, DWORD>(v, count); }
double AverageReal(const float* v, WORD count) { return Average<float, float>(v, count); }
double AverageTrue(const double* v, WORD count) { return Average<double, double>(v, count); }

double AverageWordX(const WORD* v, WORD count) {
  if (!v || count == 0) return 0;
  DWORD s = 0;
  for (DWORD i = 0; i < count; ++i) s += v[2 * i];
  return static_cast<double>(s) / count;
}

void SortMaxWord(WORD* v, WORD count) { InsertionSort(v, count, kLarger); }
void SortMaxReal(float* v, WORD count) { InsertionSort(v, count, kLarger); }
void SortMinWord(WORD* v, WORD count) { InsertionSort(v, count, kSmaller); }
void SortMinReal(float* v, WORD count) { InsertionSort(v, count, kSmaller); }

// Answers a median, not an arithmetic mean. For an even count it is the lower of the two middle
// values: {1, 2, 3, 4} sorts to 4, 3, 2, 1 and v[2] is 2. The array stays sorted.
WORD GetMeanWord(WORD* v, WORD count) {
  if (!v || count == 0) return 0;
  SortMaxWord(v, count);
  return v[count / 2];
}

WORD FindMaxWord(const WORD* v, WORD count) {
  if (!v || count == 0) return 0;
  WORD m = v[0];
  for (WORD i = 1; i < count; ++i) m = std::max(m, v[i]);
  return m;
}

WORD FindMinWord(const WORD* v, WORD count) {
  if (!v || count == 0) return 0;
  WORD m = v[0];
  for (WORD i = 1; i < count; ++i) m = std::min(m, v[i]);
  return m;
}

// A WORD converts to float exactly, so a fractional threshold works as written: with x = 99.5 the
// value 100 matches and 99 does not.
WORD SearchMaxWord(WORD* v, WORD count, float x) {
  return MoveToFront(v, count, [x](WORD w) { return static_cast<float>(w) >= x; });
}

// The upper limit comes first in the argument list. Swapped limits match nothing and give 0,
// unless both are equal.
WORD SearchMidWord(WORD* v, WORD count, float high, float low) {
  return MoveToFront(v, count, [high, low](WORD w) {
    const float f = static_cast<float>(w);
    return f >= low && f <= high;
  });
}

double AverageMaxWord(WORD* v, WORD count, WORD n) { return AverageExtreme<WORD, DWORD>(v, count, n, kLarger); }
// The extreme means of reals sum in double (only the plain mean is given a
// single-precision sum).
double AverageMaxReal(float* v, WORD count, WORD n) { return AverageExtreme<float, double>(v, count, n, kLarger); }
double AverageMinWord(WORD* v, WORD count, WORD n) { return AverageExtreme<WORD, DWORD>(v, count, n, kSmaller); }
double AverageMinReal(float* v, WORD count, WORD n) { return AverageExtreme<float, double>(v, count, n, kSmaller); }

// Copies upwards in groups of four, then the remainder: 10 bytes are two groups plus bytes 8 and
// 9. memcpy on each group lets either pointer be unaligned.
void CopyQuadMemory(const void* source, void* destination, DWORD bytes) {
  if (!source || !destination) return;
  const BYTE* s = static_cast<const BYTE*>(source);
  BYTE* d = static_cast<BYTE*>(destination);
  const DWORD quads = bytes / 4;
  for (DWORD i = 0; i < quads; ++i) std::memcpy(d + 4 * i, s + 4 * i, 4);
  for (DWORD i = quads * 4; i < bytes; ++i) d[i] = s[i];
}

// ---------------------------------------------------------------------------
// Gamma

GammaTables::GammaTables() {
  // The tables need their full size before the build, which writes by index; the curves come
  // before the tables because the table build reads them.
  for (auto& t : m_Table) t.assign(65536, 0);
  BuildLinearGammaCurve();
  BuildLinearGammaTable();
}

void GammaTables::BuildLinearGammaCurve() {
  for (auto& curve : m_Curve)
    for (int i = 0; i < 256; ++i) curve[i] = static_cast<BYTE>(i);
}

// Also discards any merged host curve, since each entry is computed afresh from m_Curve.
void GammaTables::BuildLinearGammaTable() {
  for (int c = 0; c < 3; ++c) {
    for (DWORD j = 0; j < 65536; ++j) {
      // The 16-bit input rounded to 8 bits; the top half-step stays at 255.
      const DWORD k = std::min<DWORD>((j >> 8) + ((j >> 7) & 1), 255);
      // Rounding examples: 0x127F gives level 0x12, 0x1280 gives 0x13, and 0xFF80 would give 256,
      // one past the curve, without the limit.
      m_Table[c][j] = m_Curve[c][k];
    }
  }
}

// Composes the host curve after the present table: level 128 reads host entry 32,768, and a value
// of 0x9A40 there becomes 0x9A. Only host entries at multiples of 256 are used. A second call maps
// the already merged result, so rebuild the linear table first to start over. A null table leaves
// its channel as it is.
void GammaTables::MergeCustomGammaTable(const WORD* red, const WORD* green, const WORD* blue) {
  const WORD* host[3] = {red, green, blue};
  for (int c = 0; c < 3; ++c) {
    if (!host[c]) continue;
    for (DWORD j = 0; j < 65536; ++j) m_Table[c][j] = static_cast<BYTE>(host[c][256u * m_Table[c][j]] >> 8);
  }
}

void GammaTables::LookUpGammaTable(DWORD width, DWORD lines, BYTE* data, bool wide, bool mono,
                                   INT greyChannel) const {
  if (!data) return;
  const DWORD channels = mono ? 1 : 3;
  // A channel outside 0..2 falls back to table 1, which keeps the table index in range.
  const INT grey = (greyChannel >= 0 && greyChannel < 3) ? greyChannel : 1;
  const size_t samples = static_cast<size_t>(width) * lines * channels;
  if (wide) {
    for (size_t i = 0; i < samples; ++i) {
      const INT c = mono ? grey : static_cast<INT>(i % 3);
      WORD s;
      std::memcpy(&s, data + 2 * i, 2);
      // The 8-bit result goes into the high byte and the low byte becomes 0, so 16-bit output has
      // at most 256 levels. The memcpy calls around it allow data at an odd address.
      s = static_cast<WORD>(m_Table[c][s] * 256u);
      std::memcpy(data + 2 * i, &s, 2);
    }
  } else {
    for (size_t i = 0; i < samples; ++i) {
      const INT c = mono ? grey : static_cast<INT>(i % 3);
      // An 8-bit sample is widened to the table's 16-bit index, so 200 looks up entry 51,200.
      data[i] = m_Table[c][data[i] * 256u];
    }
  }
}

// ---------------------------------------------------------------------------
// Image conversions

void ConvertGrayToLineArt(DWORD width, DWORD lines, const BYTE* src, BYTE* dst) {
  if (!src || !dst) return;
  // Pixels past the last multiple of eight are dropped, though the source still advances by the
  // full width: 20 pixels give 2 bytes and the last 4 are skipped.
  const DWORD bytes = width / 8;
  for (DWORD y = 0; y < lines; ++y) {
    const BYTE* s = src + static_cast<size_t>(y) * width;
    BYTE* d = dst + static_cast<size_t>(y) * bytes;
    for (DWORD b = 0; b < bytes; ++b) {
      BYTE v = 0;
      for (int k = 0; k < 8; ++k)
        if (s[8 * b + k] >= 128) v |= static_cast<BYTE>(0x80 >> k);
      d[b] = v;
    }
  }
}

namespace {
template <typename Sample>
void Smooth(DWORD width, DWORD lines, const BYTE* srcBytes, BYTE* dstBytes, INT channels, bool staggered) {
  // e weighs the centre, f the left and right neighbours, c those above and below, d the four
  // corners. Both sets sum to 1 (0.616 + 2 x 0.056 + 2 x 0.056 + 4 x 0.04), so a flat area keeps
  // its level; new weights must keep that sum.
  const float e = staggered ? 0.364f : 0.616f;
  const float f = staggered ? 0.182f : 0.056f;
  const float c = staggered ? 0.068f : 0.056f;
  const float d = staggered ? 0.034f : 0.04f;
  const size_t row = static_cast<size_t>(width) * channels;
  std::vector<Sample> out(row), a(row), m(row), b(row);
  // The complement is cast back to Sample, giving 255 or 65,535.
  constexpr double kMax = static_cast<double>(static_cast<Sample>(~Sample{0}));
  for (DWORD y = 0; y < lines; ++y) {
    // Copies first: the output row may overwrite source row y.
    std::memcpy(a.data(), srcBytes + (y + 0) * row * sizeof(Sample), row * sizeof(Sample));
    std::memcpy(m.data(), srcBytes + (y + 1) * row * sizeof(Sample), row * sizeof(Sample));
    std::memcpy(b.data(), srcBytes + (y + 2) * row * sizeof(Sample), row * sizeof(Sample));
    // Starting from the centre row supplies the edge pixels the loop leaves out.
    out = m;
    // Written as x + 1 < width so nothing is subtracted from an unsigned width; rows of one or two
    // pixels are simply copied.
    for (DWORD x = 1; x + 1 < width; ++x) {
      for (INT ch = 0; ch < channels; ++ch) {
        const size_t i = static_cast<size_t>(x) * channels + ch, l = i - channels, r = i + channels;
        const double v = e * m[i] + f * (static_cast<double>(m[l]) + m[r]) +
                         c * (static_cast<double>(a[i]) + b[i]) +
                         d * (static_cast<double>(a[l]) + a[r] + b[l] + b[r]);
        // The added 0.5 turns the truncating cast into rounding, and the limits apply before the
        // cast so a value cannot wrap.
        out[i] = static_cast<Sample>(std::min(kMax, std::max(0.0, v + 0.5)));
      }
    }
    // When src equals dst this overwrites source row y, which the next pass no longer needs, as it
    // starts at row y + 1.
    std::memcpy(dstBytes + y * row * sizeof(Sample), out.data(), row * sizeof(Sample));
  }
}
}  // namespace

void FuzzySmoothImage(DWORD width, DWORD lines, const BYTE* src, BYTE* dst, const SmoothSetup& setup) {
  if (!src || !dst || width == 0) return;
  // Any channel count other than 3 is handled as 1.
  const INT channels = setup.channels == 3 ? 3 : 1;
  if (setup.wide)
    Smooth<WORD>(width, lines, src, dst, channels, setup.staggered);
  else
    Smooth<BYTE>(width, lines, src, dst, channels, setup.staggered);
}

namespace {
// Permutes each line through a one-line work buffer, since moving samples directly would overwrite
// ones not yet read. With 4 pixels of 8 bits, pixel 1 of colour 2 is byte 5 interleaved and byte 9
// in planes. A refused call leaves the data untouched.
BOOL Regroup(DWORD pixelWidth, DWORD pixels, DWORD lines, BYTE* data, bool toPlanes) {
  if (!data || pixels > kMaxGroupPixels) return 0;
  const size_t sample = pixelWidth < 9 ? 1 : 2;
  const size_t lineBytes = 3 * pixels * sample;
  std::vector<BYTE> work(lineBytes);
  for (DWORD y = 0; y < lines; ++y) {
    BYTE* line = data + y * lineBytes;
    for (DWORD p = 0; p < pixels; ++p)
      for (int c = 0; c < 3; ++c) {
        const size_t interleaved = (3 * p + c) * sample, planar = (c * pixels + p) * sample;
        if (toPlanes)
          std::memcpy(&work[planar], line + interleaved, sample);
        else
          std::memcpy(&work[interleaved], line + planar, sample);
      }
    std::memcpy(line, work.data(), lineBytes);
  }
  return 1;
}
}  // namespace

BOOL ConvertPixelGroupToLineGroup(DWORD pixelWidth, DWORD pixels, DWORD lines, BYTE* data) {
  return Regroup(pixelWidth, pixels, lines, data, true);
}

BOOL ConvertLineGroupToPixelGroup(DWORD pixelWidth, DWORD pixels, DWORD lines, BYTE* data) {
  return Regroup(pixelWidth, pixels, lines, data, false);
}

}  // namespace morx

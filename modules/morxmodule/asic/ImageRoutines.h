// Small routines of the scan engine: statistics over sample arrays for the
// calibration and optics code, the gamma tables scan data are mapped with,
// and the image conversions of the read path (line-art packing, 3 x 3
// smoothing, colour regrouping). Only the gamma tables hold state.
//
// Counts are 16-bit, as the callers keep them. An empty array averages to 0
// instead of dividing by zero.
#pragma once

#include <vector>

#include "WinTypes.h"

namespace morx {

double AverageByte(const BYTE* values, WORD count);
double AverageWord(const WORD* values, WORD count);
double AverageReal(const float* values, WORD count);
double AverageTrue(const double* values, WORD count);
// Mean of count values taken every second element (0, 2, 4, ...): the array
// holds at least 2 * count - 1 elements.
double AverageWordX(const WORD* values, WORD count);

void SortMaxWord(WORD* values, WORD count);  // largest first
void SortMaxReal(float* values, WORD count);
void SortMinWord(WORD* values, WORD count);  // smallest first
void SortMinReal(float* values, WORD count);

// Sorts largest first and answers the element at count / 2 (0 when empty).
WORD GetMeanWord(WORD* values, WORD count);
// Element 0 when count is below 2 (0 when empty).
WORD FindMaxWord(const WORD* values, WORD count);
WORD FindMinWord(const WORD* values, WORD count);
// Moves every value >= x (low <= value <= high) to the front in order of
// appearance, by swapping, and answers how many there are.
WORD SearchMaxWord(WORD* values, WORD count, float x);
WORD SearchMidWord(WORD* values, WORD count, float high, float low);

// Mean of the n largest (smallest) values; the array is left permuted with
// those values sorted at the front. n above count takes all of them.
double AverageMaxWord(WORD* values, WORD count, WORD n);
double AverageMaxReal(float* values, WORD count, WORD n);
double AverageMinWord(WORD* values, WORD count, WORD n);
double AverageMinReal(float* values, WORD count, WORD n);

void CopyQuadMemory(const void* source, void* destination, DWORD bytes);

// The engine's gamma tables: three linear curves of 256 levels and three
// tables from a 16-bit input to an 8-bit output.
class GammaTables {
 public:
  GammaTables();

  void BuildLinearGammaCurve();
  void BuildLinearGammaTable();
  // Maps each table through the host's tables of 65,536 16-bit entries.
  void MergeCustomGammaTable(const WORD* red, const WORD* green, const WORD* blue);
  // Maps the samples of `lines` lines of `width` pixels in place: colour
  // through tables 0, 1, 2; one channel through the table of greyChannel.
  void LookUpGammaTable(DWORD width, DWORD lines, BYTE* data, bool wide, bool mono, INT greyChannel) const;

  BYTE Curve(INT c, INT i) const { return m_Curve[c][i]; }
  BYTE Table(INT c, DWORD j) const { return m_Table[c][j]; }
  BYTE* TableData(INT c) { return m_Table[c].data(); }
  const BYTE* TableData(INT c) const { return m_Table[c].data(); }

 private:
  BYTE m_Curve[3][256] = {};
  std::vector<BYTE> m_Table[3];
};

// 8-bit grey to 1 bit per pixel, most significant bit first, set for 128 and
// more. width / 8 bytes per line; the source advances width bytes per line.
void ConvertGrayToLineArt(DWORD width, DWORD lines, const BYTE* src, BYTE* dst);

struct SmoothSetup {
  INT channels = 1;     // 1 or 3 (interleaved)
  bool wide = false;    // 16-bit samples
  bool staggered = false;  // staggered sensor at optical resolution, no lumping
};
// 3 x 3 smoothing: src holds lines + 2 rows, output row i is centred on
// source row i + 1. The first and last pixel of a row are copied. src may
// equal dst.
void FuzzySmoothImage(DWORD width, DWORD lines, const BYTE* src, BYTE* dst, const SmoothSetup& setup);

// Longest line the regrouping handles.
inline constexpr DWORD kMaxGroupPixels = 22528;
// Pixel-interleaved colour lines to three planes per line and back, in
// place; samples are 2 bytes when pixelWidth is 9 or more. Lines longer than
// kMaxGroupPixels are refused (answer 0).
BOOL ConvertPixelGroupToLineGroup(DWORD pixelWidth, DWORD pixels, DWORD lines, BYTE* data);
BOOL ConvertLineGroupToPixelGroup(DWORD pixelWidth, DWORD pixels, DWORD lines, BYTE* data);

}  // namespace morx

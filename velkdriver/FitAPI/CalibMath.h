// The arithmetic the calibration passes do on their scan buffers, apart from
// the scans themselves: code domains and the search of the offset passes,
// the gain model, the dark and white tables, and the edge search of the
// reference position. Every function works on plain buffers, so the passes
// stay thin and the rules can be checked on synthetic data.
#pragma once
#include <cstddef>
#include <vector>

#include "VelkTypes.h"

namespace velkdriver::calib {

// --- Channels ---------------------------------------------------------------------
// The colour entry a grey scan is measured against: its kept channel, and
// green for true grey (channel 3) or anything out of range.
inline u8 greyEntry(u8 channel) { return channel < 3 ? channel : 1; }

// --- ADC offsets ---------------------------------------------------------------------
struct OffsetSet {
  u16 base;
  u16 maxCode;
};
// Pass 0 works on the second set, any other pass number on the first.
OffsetSet offsetSet(int pass);
// Register to code and back for the searching passes (the same rule both ways).
u16 flipDomain(u16 v, u16 base);
// Register to code of the step-model pass, and its inverse.
u16 translateDc(u16 reg, u16 base);
u16 inverseDc(u16 code, u16 base);
// The register a profile offset stands for: |base - v|.
u16 profileOffset(u16 v, u16 base);

struct OffsetTargets {
  double avg[3];
  double upper;
  double lower;
};
OffsetTargets offsetTargets(const u8 avgTarget[3], double avgRatio, double targetMax, double targetMin,
                            double boundaryRatio, u8 depth);

// The code the predicted start settles on from (c0, a0) and (c0 + 50, a1).
u16 predictCode(u16 c0, double a0, double a1, double target, u16 predictStart, u16 predictEnd);
// The slope correction of a refining pass; the result is kept inside 0..maxCode.
u16 slopeCorrect(u16 code, double avg, double target, double slope, u8 gain1, u16 maxCode);

enum class SearchState : u8 { Open, Falling, Rising, Finished };
struct SearchStep {
  u16 code;
  SearchState state;
  bool write;    // the register takes the new code
  bool changed;  // the iteration counts as changed
};
// One channel's move in an offset search iteration.
SearchStep offsetSearchStep(u16 code, SearchState state, double level, double upperRef, double lowerRef, u16 step,
                            u16 maxCode);

// Samples of one channel (8 bits): sum, histogram, extremes.
struct SampleStats {
  u64 sum = 0;
  u32 count = 0;
  u32 hist[256] = {};
  u8 min = 255, max = 0;
  void add(u8 v);
  double average() const;
  // Population standard deviation from the histogram bins min..max.
  double sigma() const;
};

// --- Gains ------------------------------------------------------------------------------
// Amplification of an ADC gain code: 40 / (44 - g).
double adcAmplification(u8 g);
// PGA setting for a required amplification; the thresholds are strict.
u8 pgaSetting(double r);
// Gain code for a required amplification, kept inside 0..31.
u8 gainCode(double r);
// Column averages of one channel: the sum of each column over the lines
// divided by the line count. stride: bytes between pixels, offset: channel.
std::vector<u16> columnAverages(const u8* buf, u32 width, u32 lines, u32 lineBytes, u32 stride, u32 offset);
// Mean of the K brightest values of a 256-bin histogram, K = max(width / 10, 1).
double brightAverage(const u32 hist[256], u32 width);
// The lamp is judged off when every channel's peak stays below its offset target + 5.
bool lampJudgedOff(const u16 peak[3], const u8 offsetTarget[3]);

// --- Dark tables -------------------------------------------------------------------------
struct ShadingFormat {
  double scale;  // S = 2^(16 - d) / 2^k
  u32 cap;       // C
  u8 k;          // 0, or bits 5-6 + 4 when bits 3-4 are set
};
ShadingFormat shadingFormat(u8 regE9BF, u8 depth);
// A dark entry for a level: min(trunc(max(v, 0) x S), C).
u16 darkEntry(double v, const ShadingFormat& f);
// The cut-off of a profile value: value x 2^depth / 2560.
double cutOff(int value, u8 depth);

struct DarkLine {
  int mode;                 // BShadingOn: 1 per pixel, 2 minus the black reference, others no entry
  bool preview;             // mode 1 stores the level shifted left by 8, without cap
  u8 depth;                 // above 8: no limit, no preview encoding
  u32 channels;             // 3 colour, 1 grey
  double cut[3];            // the cut-off of each table (grey: already the kept channel's)
  u16 preDiff[3];
  u16 bref[3];
  ShadingFormat format;
};
// Per-position averages of a dark scan into the dark tables; sums[c] gets
// the raw averages of each channel, sumsEvenOdd[c][parity] the same by pixel parity.
void darkTableFromAverages(const double* avg, u32 positions, const DarkLine& p, u16* tables[3], double sums[3],
                           double sumsEvenOdd[3][2]);

// --- White tables ------------------------------------------------------------------------
// Q14 gain of target over mean, 0xFFFF when it does not fit.
u16 q14Gain(double target, double mean);
// Four-line moving averages with the extremes exchanged; h >= 8.
double whiteMeanExchanged(const double* s, u32 h, u8 depth);
// Integer four-line moving averages less the two largest and two smallest; h >= 8.
u16 whiteMeanTrimmed(const u8* s, u32 h);
// Mean of the n largest of h samples less the q largest of those.
double topMean(const double* s, u32 h, u32 n, u32 q);
// Lines the brightest-lines mean keeps (n) and drops (q).
void brightestLinesCounts(u32 h, u32* n, u32* q);
// The same for the total-shading white average.
void totalShadingCounts(u32 h, u32* n, u32* q);
// Total-shading gain (WRef - b) / (W - Dr), at most 4.0; 4.0 when W does not exceed Dr.
double totalShadingGain(double wref, double b, double w, double dr);

// --- Reference position --------------------------------------------------------------------
// The edge of a profile: the position where the brightness steps most
// sharply over five samples. Profiles shorter than 7 have no edge (0).
u32 edgeSearch(const std::vector<i64>& a, bool falling);
// The two distances of the reference corner of a grey 8-bit image:
// 0 found, -1 not found.
int referencePosition(const u8* image, u32 width, u32 lines, u32* ser, u32* ler);

}  // namespace velkdriver::calib

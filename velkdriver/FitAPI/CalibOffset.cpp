// ADC offset calibration: the black level of a scan of the shielded pixels
// brought to its target by searching the offset codes, or by a step model.
#include <algorithm>
#include <cmath>

#include "CalibPass.h"
#include "ChipStatus.h"
#include "IniParser.h"

namespace velkdriver {

using namespace calib;

u16 CFitApi::TranlateDcDomain(u16 value, u16 base) { return translateDc(value, base); }

u16 CFitApi::InverseDcDomain(u16 value, u16 base) { return inverseDc(value, base); }

namespace {

// The searching passes: one code per channel (together), or one per channel
// and pixel parity (evenOdd), parity A driving the even register.
int searchOffsets(CFitApi& f, SCAN_PARAMETER* sp, tagCalibInfo* ci, u16 pass, u8 gainMode, bool evenOdd) {
  // A return of 0 means failure throughout; 1 means the codes were also stored in ci.
  if (!sp || !ci) return 0;
  const OffsetSet set = offsetSet(pass);
  const u8 criterion = u8(pass == 0 ? ci->CalibOffset2On : ci->CalibOffset1On);
  const double br = pass == 0 ? ci->OffsetBoundaryRatio2 : ci->OffsetBoundaryRatio1;
  const double ar = pass == 0 ? ci->OffsetAvgRatio2 : ci->OffsetAvgRatio1;
  u16* even = pass == 0 ? f.afeInfo.EvenOffset2 : f.afeInfo.EvenOffset1;
  u16* odd = pass == 0 ? f.afeInfo.OddOffset2 : f.afeInfo.OddOffset1;

  // The pass changes its own copies of the register image and scan info, so calibRegImage and
  // calibScanInfo stay as they were for the next pass.
  _RTS8822REGISTER reg = f.calibRegImage;
  f.SetCCDByGainMode(&reg, f.calibScanInfo.xDpi, gainMode);
  _SCAN_IMAGE_INFO info = f.calibScanInfo;
  // Samples are read as single bytes and counted in 256-bin histograms, so deeper scans are
  // brought down to 8 bits.
  info.bitDepth = atMost8(info.bitDepth);
  info.left = evenOdd ? ci->OffsetPixelStart : ci->OffsetPixelStart + 1u;
  info.width = 100;
  info.top = 1;
  info.lines = ci->OffsetHeight;
  const u32 ch = channelsOf(info);
  info.lineBytes = (ch == 3 ? 300 : 100) * bytesPerSample(info.bitDepth);
  info.nativeLineBytes = info.lineBytes;  // the internal scan reads this line size
  // At least 3 pixels, or 20 when the parities are split, and at most the 100 scanned: a profile
  // value of 8 gives 20 here, ten pixels per parity.
  const u32 n = std::min<u32>(std::max<u32>(ci->OffsetNPixel, evenOdd ? 20 : 3), info.width);
  auto buf = scanBuffer(size_t(info.lineBytes) * (ci->OffsetHeight + 16u));
  if (!buf) {
    f.lastCalibStatus = kStatusNoMemory;
    return 0;
  }
  const u32 flags = sp->LineDarLampOff ? 0x101 : 0x001;
  const OffsetTargets tg = offsetTargets(ci->OffsetAvgTarget, ar, ci->OffsetTargetMax, ci->OffsetTargetMin, br,
                                         info.bitDepth);
  // Sets info.lines as a side effect, and the statistics loop below relies on it. The buffer holds
  // OffsetHeight lines and more, so a one-line scan can reuse it.
  auto scan = [&](u32 lines) {
    info.lines = lines;
    f.lastCalibStatus = f.ScanData(&reg, &info, &f.afeInfo, buf.get(), nullptr, flags, gainMode);
    return f.lastCalibStatus == kStatusOk;
  };
  // Grey has one sample per pixel, so the three channels read the same data and differ only in
  // their targets and codes.
  auto sample = [&](u32 line, u32 px, u32 c) { return buf[size_t(line) * info.lineBytes + px * ch + (ch == 3 ? c : 0)]; };
  auto lineAverage = [&](u32 c) {
    double s = 0;
    for (u32 x = 0; x < n; ++x) s += sample(0, x, c);
    return s / n;
  };
  // codes[c][0] drives the even register, codes[c][1] the odd one.
  u16 codes[3][2];
  // The search counts in codes, while afeInfo holds register values; flipDomain converts both
  // ways. The joint search starts from the odd register alone.
  for (int c = 0; c < 3; ++c) {
    codes[c][0] = flipDomain(evenOdd ? even[c] : odd[c], set.base);
    codes[c][1] = flipDomain(odd[c], set.base);
  }
  auto writeBoth = [&](int c, u16 code) { even[c] = odd[c] = flipDomain(code, set.base); };

  const bool quickWay = GetInitializeData("CalibReflective", "AdcOffQuickWay", 1, "FitCalibrate.ini") != 0;
  u16 work[3] = {codes[0][0], codes[1][0], codes[2][0]};
  // Predicted start of pass 1: find a code whose black level is measurable, measure again 50 codes
  // higher, and take the code where the line through both points meets the target.
  if (quickWay && pass == 1) {
    for (int c = 0; c < 3; ++c) writeBoth(c, work[c] = ci->AdcOffPredictStart);
    double avg[3];
    for (;;) {
      if (!scan(1)) return 0;
      bool settled = true;
      for (int c = 0; c < 3; ++c) {
        avg[c] = lineAverage(c);
        if (avg[c] < 2.0) settled = false;
      }
      if (settled) break;
      // Channels already at 2.0 keep their code while the others rise by 15, so 100 becomes 115.
      // An unsettled round either raises a code or gives up, so the loop ends.
      for (int c = 0; c < 3; ++c) {
        if (avg[c] >= 2.0) continue;
        // A black level that stays below 2.0 at the set's highest code never settles.
        if (work[c] >= set.maxCode) return 0;
        writeBoth(c, work[c] = u16(std::min<u32>(work[c] + 15u, set.maxCode)));
      }
    }
    // c0 and avg keep the first point of the line; the second scan then supplies a1. Averages of 4
    // and 14 give a slope of 0.2 levels per code.
    u16 c0[3];
    for (int c = 0; c < 3; ++c) {
      c0[c] = work[c];
      writeBoth(c, work[c] = u16(std::min<u32>(work[c] + 50u, set.maxCode)));
    }
    if (!scan(1)) return 0;
    for (int c = 0; c < 3; ++c) {
      const double a1 = lineAverage(c);
      // The slope stays in ci because pass 2 uses it to correct its own start.
      ci->OffsetSlope[c] = (a1 - avg[c]) / 50.0;
      work[c] = std::min(predictCode(c0[c], avg[c], a1, tg.avg[c], ci->AdcOffPredictStart, ci->AdcOffPredictEnd),
                         set.maxCode);
      writeBoth(c, work[c]);
    }
    info.lines = ci->OffsetHeight;
  }
  if (pass == 2) {
    if (!scan(1)) return 0;
    for (int c = 0; c < 3; ++c)
      work[c] = slopeCorrect(work[c], lineAverage(c), tg.avg[c], ci->OffsetSlope[c], ci->Gain1[c], set.maxCode);
  }
  const int parities = evenOdd ? 2 : 1;
  // Both parities begin at the same code, except in a split search without the quick way, which
  // keeps the separate codes read from the registers.
  for (int c = 0; c < 3; ++c) {
    if (!evenOdd || quickWay) codes[c][0] = codes[c][1] = work[c];
  }

  const u16 step = evenOdd ? 3 : pass == 1 ? ci->OffsetTuneStep1 : pass == 2 ? ci->OffsetTuneStep2 : 1;
  // Running out of iterations is not a failure here: the codes reached by then are stored and the
  // pass returns 1.
  const int limit = evenOdd ? 64 : 20;
  SearchState state[3][2] = {};
  for (int it = 0; it < limit; ++it) {
    if (!scan(ci->OffsetHeight)) return 0;
    SampleStats st[3][2];
    for (u32 y = 0; y < info.lines; ++y)
      for (u32 x = 0; x < n; ++x)
        for (u32 c = 0; c < 3; ++c) st[c][evenOdd ? (x & 1) : 0].add(sample(y, x, c));
    bool changed = false;
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < parities; ++p) {
        const SampleStats& s = st[c][p];
        // By default the plain average is held against one bound, target + 1. Criterion 1 uses the
        // average less N sigmas, between two bounds: average 10, sigma 2 and N 3 give a level of
        // 4.
        double level = s.average(), upper = tg.avg[c] + 1.0, lower = upper;
        if (criterion == 1) {
          level = std::max(s.average() - ci->OffsetNSigma * s.sigma(), 0.0);
          upper = tg.upper;
          lower = tg.lower;
        }
        // The state carries a channel's search direction into the next iteration, so it must
        // outlive the statistics, which start afresh with each scan.
        const SearchStep r = offsetSearchStep(codes[c][p], state[c][p], level, upper, lower, step, set.maxCode);
        state[c][p] = r.state;
        codes[c][p] = r.code;
        if (r.write) {
          if (!evenOdd) writeBoth(c, r.code);
          else (p == 0 ? even : odd)[c] = flipDomain(r.code, set.base);
        }
        changed = changed || r.changed;
      }
    // Stops only once a whole round changes no channel or parity; one that is still moving keeps
    // the scans going for the rest.
    if (!changed) break;
  }
  u16* rEven = pass == 0 ? ci->OffsetEven2 : ci->OffsetEven1;
  u16* rOdd = pass == 0 ? ci->OffsetOdd2 : ci->OffsetOdd1;
  for (int c = 0; c < 3; ++c) {
    rEven[c] = flipDomain(even[c], set.base);
    rOdd[c] = flipDomain(odd[c], set.base);
  }
  return 1;
}

}  // namespace

int CFitApi::CalibAdcOffset(SCAN_PARAMETER* sp, tagCalibInfo* ci, u16 pass, u8 gainMode) {
  return searchOffsets(*this, sp, ci, pass, gainMode, false);
}

int CFitApi::CalibAdcOffset2(SCAN_PARAMETER* sp, tagCalibInfo* ci, u16 pass, u8 gainMode) {
  return searchOffsets(*this, sp, ci, pass, gainMode, true);
}

// Step-model pass: computes the needed code move from measured steps instead of searching. It
// scans again only when a gain was lowered or a zero sum moved a register.
int CFitApi::CalibAdcOffset_RT(SCAN_PARAMETER* sp, tagCalibInfo* ci, int pass) {
  if (!sp || !ci) return 0;
  u16* even = pass == 0 ? afeInfo.EvenOffset2 : afeInfo.EvenOffset1;
  u16* odd = pass == 0 ? afeInfo.OddOffset2 : afeInfo.OddOffset1;
  _RTS8822REGISTER reg = calibRegImage;
  _SCAN_IMAGE_INFO info = calibScanInfo;
  info.bitDepth = 8;
  info.left = ci->OffsetPixelStart;
  info.width = roundUpEven(ci->OffsetNPixel);
  info.top = 1;
  info.lines = ci->OffsetHeight;
  const u32 ch = channelsOf(info);
  info.lineBytes = ch * info.width;
  info.nativeLineBytes = info.lineBytes;  // the internal scan reads this line size
  const u32 n = std::min<u32>(ci->OffsetNPixel, info.width);
  // Without pixels each sum would be 0, and the registers would be driven to 511 for no reason.
  if (n == 0) return 0;
  auto buf = scanBuffer(size_t(info.lineBytes) * info.lines);
  if (!buf) return 0;
  const u32 flags = sp->LineDarLampOff ? 0x101 : 0x001;
  u32 t[3];
  // Targets and averages are in 1/256 levels: a target of 5 becomes 1280, and a target of 0 counts
  // as half a level.
  for (int c = 0; c < 3; ++c) t[c] = ci->OffsetAvgTarget[c] ? ci->OffsetAvgTarget[c] * 256u : 128u;
  const bool stagger = IsStaggerStack(info.sensorDpi) != 0;
  auto stepOf = [](u16& entry) -> u16& {
    if (entry == 0) entry = 1;  // a step never measured counts as 1
    return entry;
  };
  // Each iteration that changes a gain or meets a zero sum asks for another;
  // the count of iterations is bounded, and running out fails the pass.
  constexpr int kMaxIterations = 64;
  for (int it = 0; it < kMaxIterations; ++it) {
    const u8 gm = GetGainMode(info.xDpi, source);
    if (ScanData(&reg, &info, &afeInfo, buf.get(), nullptr, flags, gm) != kStatusOk) return 0;
    bool again = false;
    for (u32 c = 0; c < ch; ++c) {
      // Combined amplification of both gain stages: codes 4 and 4 give 40/40 x 40/40 = 1.
      const float g = 40.0f / ((31 - afeInfo.Gain1[c]) + 13) * 40.0f / ((31 - afeInfo.Gain2[c]) + 13);
      auto adjust = [&](u16& regValue, u64 sum, u32 count, u16 step) {
        // A zero sum gives no distance to the target, so the register jumps to 511 and is measured
        // again. If it is already there, it is accepted.
        if (sum == 0) {
          if (regValue != 511) {
            regValue = 511;
            again = true;
          }
          return false;
        }
        const i64 avg = i64(sum * 256 / count);
        const bool below = avg < i64(t[c]);
        const double diff = double(below ? i64(t[c]) - avg : avg - i64(t[c]));
        // With a target of 1280, an average of 1000, a step of 28 and g = 1, the code moves by 10.
        // Truncation leaves a difference of less than one code alone.
        const u32 delta = u32(std::trunc(diff / (double(step) * g)));
        u32 code = translateDc(regValue, 256);
        // A move outside 0..511, such as 500 + 20, is not made; Gain1 drops by one and a new scan
        // decides. At gain 0 the code stays and no rescan is asked for.
        if ((below && code + delta > 511) || (!below && code < delta)) {
          if (afeInfo.Gain1[c] > 0) {
            --afeInfo.Gain1[c];
            again = true;
          }
        } else {
          code = below ? code + delta : code - delta;
        }
        regValue = inverseDc(u16(code), 256);
        return true;
      };
      const u8* line = buf.get();
      if (!stagger) {
        u64 sum = 0;
        for (u32 x = 0; x < n; ++x) sum += line[x * ch + c];
        // Above 600 dpi the larger of the two parity steps is used, which gives the smaller move.
        const u16 step = info.xDpi <= 600 ? stepOf(sp->DCStepDS[c])
                                          : std::max(stepOf(sp->DCStepEven[c]), stepOf(sp->DCStepOdd[c]));
        u16 r = even[c];
        if (adjust(r, sum, n, step) || r != even[c]) even[c] = odd[c] = r;
      } else {
        for (u32 p = 0; p < 2; ++p) {
          u64 sum = 0;
          for (u32 x = p; x < n; x += 2) sum += line[x * ch + c];
          u16& r = p == 0 ? even[c] : odd[c];
          adjust(r, sum, std::max<u32>(n / 2, 1), stepOf(p == 0 ? sp->DCStepEven[c] : sp->DCStepOdd[c]));
        }
      }
    }
    // Results are stored through translateDc, not through the flipDomain rule of the searching
    // passes.
    if (!again) {
      u16* rEven = pass == 0 ? ci->OffsetEven2 : ci->OffsetEven1;
      u16* rOdd = pass == 0 ? ci->OffsetOdd2 : ci->OffsetOdd1;
      for (int c = 0; c < 3; ++c) {
        rEven[c] = translateDc(even[c], 256);
        rOdd[c] = translateDc(odd[c], 256);
      }
      return 1;
    }
  }
  // Gains and offsets already changed in afeInfo are not put back.
  return 0;
}

}  // namespace velkdriver

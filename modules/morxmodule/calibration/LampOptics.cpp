// Lamp lighting, checks, warm-up and PWM code; the light-box check; the
// reference-mark and light-box edge searches; the read of engine scans and
// the write of the device data record.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "CalArithmetic.h"
#include "MacFunctions.h"
#include "ModelTables.h"
#include "ToolkitCalibration.h"

namespace morx {

using namespace cal;

namespace {

// Deadline test on the wrapping 32-bit tick.
bool Passed(DWORD deadline) { return static_cast<int32_t>(GetTickCount() - deadline) >= 0; }

// Pads a step that started at `start` to `ms` milliseconds.
void PadTo(DWORD start, DWORD ms) {
  // The subtraction is unsigned, so the elapsed time stays right when the tick wraps between the
  // two readings.
  const DWORD spent = GetTickCount() - start;
  if (spent < ms) CalBusyWait(ms - spent);
}

// The record keeps luminance in hundredths: 123.45 is stored as 12345 and divided by 100 again in
// CheckLampStatus. Anything above 655.35 saturates at 65535.
WORD ToLuminanceRef(double l) { return static_cast<WORD>(cal::TruncClamp(l * 100.0, 0, 0xFFFF)); }

}  // namespace

void ToolkitCalibration::LightSelected() {
  const BYTE x = m_bXpa ? 1 : 0;
  m_Ops.SwitchLampPower(x, 1);
  // The lamp gets 50 ms at the full code before it drops to the code stored for the selected
  // source.
  m_Ops.SetLampLuminance(255);
  CalBusyWait(50);
  m_Ops.SetLampLuminance(m_byLampPWM[x]);
}

// Both lamp states are read before anything is switched, because m_bLampWasLit must tell how the
// selected lamp was found, not how this method leaves it.
void ToolkitCalibration::TurnOnLamp() {
  const BYTE x = m_bXpa ? 1 : 0;
  const BYTE other = x ? 0 : 1;
  const BYTE otherLit = m_Ops.GetLampStatus(other);
  const BYTE selectedLit = m_Ops.GetLampStatus(x);
  if (otherLit) m_Ops.SwitchLampPower(other, 0);
  // A lamp found unlit gets an explicit off command before LightSelected switches it on.
  if (!selectedLit) m_Ops.SwitchLampPower(x, 0);
  LightSelected();
  m_bLampWasLit = selectedLit ? 1 : 0;
  // Both flags start out as good; CheckLampStatus replaces them with the outcome of a measurement.
  m_bLampStable = 1;
  m_bLampSteady = 1;
}

// Returns 0 for a usable lamp and 1, with kErrLampAbnormal recorded, when the luminance is still
// below 80 after the warm-up. The early exit leaves the record untouched, while the warm-up path
// renews the stable reference.
BYTE ToolkitCalibration::CheckLampStatus() {
  const BYTE x = m_bXpa ? 1 : 0;
  const double S = RecordWord(kRecLampStable + 2 * x) / 100.0;
  const double T = RecordWord(kRecLampSteady + 2 * x) / 100.0;
  const DWORD start = GetTickCount();
  m_Ops.MoveCarriage(static_cast<int16_t>(x ? m_wLightBoxLine : m_wTemplateLine), 0.0f);
  const float e = static_cast<float>(LampExposure());
  double L = 0;
  SampleTruePixel(0, e, nullptr, &L);
  // A reference of 0 (a record from elsewhere) matches no measurement.
  m_bLampStable = S > 0 && std::fabs(L - S) / S * 100.0 < 5.0;
  // The steady flag is informative here: the decision below looks at the stable flag alone. With a
  // reference of 200, a reading of 188 is 6 % off, which is steady but not stable.
  m_bLampSteady = T > 0 && std::fabs(L - T) / T * 100.0 < 7.5;
  if (L >= 80 && (m_bLampStable || m_bInstantWarmup)) {
    m_dwLampCheckMs = GetTickCount() - start;
    return 0;
  }
  // A dim lamp is tried at full code for 200 ms. If it still reads below 120 it counts as weak and
  // stays at 255 through the warm-up; otherwise its stored code comes back first.
  bool weak = false;
  if (L < 80) {
    m_Ops.SetLampLuminance(255);
    CalBusyWait(200);
    SampleTruePixel(1, e, nullptr, &L);
    weak = L < 120;
    if (!weak) m_Ops.SetLampLuminance(m_byLampPWM[x]);
  }
  // The short warm-up is for lamps whose default code is not 255, the same lamps AdjustLampLumen
  // searches a code for, and a weak lamp is excluded from it.
  const bool pwmLamp = cDefaultLampPWMCode[m_nModel & 3][m_bCcdChanged ? 1 : 0][x] != 255;
  L = WarmUpLamp(pwmLamp && !weak ? 1 : 0);
  // A weak lamp was warmed up at 255, so the stored code has to be set again here.
  m_Ops.SetLampLuminance(m_byLampPWM[x]);
  SetRecordWord(kRecLampStable + 2 * x, ToLuminanceRef(L));
  ClearSourceMasks();
  m_dwLampCheckMs = GetTickCount() - start;
  if (L < 80) {
    m_dwInternalError = kErrLampAbnormal;
    return 1;
  }
  return 0;
}

// Compares successive mean luminances until their relative change is small enough, and returns the
// last mean even when the deadline ended the loop. The caller therefore has to judge the value
// itself.
double ToolkitCalibration::WarmUpLamp(BYTE quick) {
  // A resolution that is not in the table leaves i at 0, so the first LumenDelta entry applies.
  DWORD i = 0;
  for (DWORD k = 0; k < 12; ++k)
    if (cShadingResolution[k] == m_wResX) {
      i = k;
      break;
    }
  const double p1 = quick ? 0.5 : 0.2;
  const double p2 = quick ? 0.5 : LumenDelta[i];
  const DWORD limit = quick ? 30000 : 150000;
  const DWORD deadline = GetTickCount() + limit;
  const float e = static_cast<float>(LampExposure());

  auto meanOf = [&](DWORD samples) {
    double values[10] = {};
    for (DWORD n = 0; n < samples; ++n) {
      const DWORD begin = GetTickCount();
      SampleTruePixel(1, e, nullptr, &values[n]);
      PadTo(begin, 200);
    }
    return AverageTrue(values, static_cast<WORD>(samples));
  };

  // Samples are padded to 200 ms, so this baseline of five takes about one second and a later mean
  // of ten about two.
  double previous = meanOf(5);
  double current = previous;
  // Every pass lasts at least a second, so the deadline ends the loop; the
  // pass count bounds it even if the clock were to stand still.
  const DWORD maxPasses = limit / 1000 + 1;
  for (DWORD j = 0; j < maxPasses; ++j) {
    current = meanOf(j == 0 ? 5 : 10);
    // A previous mean of 0 gives no ratio. The change is then set to 0, but measurable keeps that
    // from passing as a settled lamp.
    const bool measurable = previous > 0.0;
    const double change = measurable ? std::fabs(current - previous) / previous * 100.0 : 0.0;
    // The first pass has to meet p1 alone; later passes, averaged over ten samples, may meet p2
    // instead. Going from 200 to 200.8 is a change of 0.4 %, which ends a quick warm-up but misses
    // the 0.2 % limit of the long one.
    if (current >= 80 && measurable && (change < p1 || (j > 0 && change < p2))) break;
    previous = current;
    if (Passed(deadline)) break;
  }
  return current;
}

// Finds the brightest code that does not overexpose, by successive approximation from the high bit
// down. Bits 1 and 0 stay clear, so the flatbed code ends at 124 at most (bits 6 to 2) and the
// transparency code at 252 (bits 7 to 2).
void ToolkitCalibration::AdjustLampLumen() {
  const BYTE x = m_bXpa ? 1 : 0;
  const DWORD m = m_nModel & 3;
  // A default code of 255 means there is no search for this lamp: its code and both references
  // stay as they are.
  if (cDefaultLampPWMCode[m][m_bCcdChanged ? 1 : 0][x] == 255) return;
  m_Ops.MoveCarriage(static_cast<int16_t>(x ? m_wLightBoxLine : m_wTemplateLine),
                     static_cast<float>(SecondStepTime()));
  const float e = static_cast<float>(LampExposure());
  BYTE code = 0;
  // The step number i doubles as the repeat argument of the sampler, so the first measurement is
  // made with 0 and the following ones with a nonzero value.
  for (int b = x ? 7 : 6, i = 0; b >= 2; --b, ++i) {
    code = static_cast<BYTE>(code | (1u << b));
    m_Ops.SetLampLuminance(code);
    CalBusyWait(100);
    bool tooBright = false;
    if (!x) {
      float p[3];
      SamplePeakPixel(static_cast<BYTE>(i), e, nullptr, p);
      for (DWORD c = 0; c < 3; ++c)
        if (p[c] > (cTemplateWhiteLevel[m][c] + 256.0f) * 0.925f) tooBright = true;
    } else {
      double mean = 0;
      SampleTruePixel(static_cast<BYTE>(i), static_cast<float>(cSampleExposureTime[m][1]), nullptr, &mean);
      // The limit corresponds to a mean of 231.25 on the 8-bit scale (59200 / 256).
      tooBright = mean * 256.0 > 59200.0;
    }
    // A bit that makes the picture too bright is taken back before the next lower one is tried: if
    // 64 passes and 96 does not, the next trial is 80.
    if (tooBright) code = static_cast<BYTE>(code & ~(1u << b));
  }
  // The last trial may have been rejected, so the lamp can still be running at a code other than
  // the result.
  m_Ops.SetLampLuminance(code);
  CalBusyWait(100);
  m_byLampPWM[x] = code;
  double L = 0;
  // This uses the lamp exposure, not the search exposure of the transparency lamp, so that the
  // references compare with what CheckLampStatus measures later.
  SampleTruePixel(0, e, nullptr, &L);
  SetRecordWord(kRecLampStable + 2 * x, ToLuminanceRef(L));
  SetRecordWord(kRecLampSteady + 2 * x, ToLuminanceRef(L));
  ClearSourceMasks();
}

// Returns 0 when switching the transparency lamp on raises the reading by at least 10, and 1 when
// it does not, as with something blocking the light. The lamp is left on and the carriage at the
// light-box line.
BYTE ToolkitCalibration::CheckLightBoxObject() {
  m_Ops.MoveCarriage(static_cast<int16_t>(m_wLightBoxLine), 0.0f);
  const float e = static_cast<float>(cSampleExposureTime[m_nModel & 3][1]);
  m_Ops.SwitchLampPower(1, 0);
  // The reading with the lamp off is the baseline, so the test concerns the light the lamp adds: 5
  // dark and 14 lit gives 1, 5 and 15 gives 0.
  double dark = 0;
  SampleTruePixel(0, e, nullptr, &dark);
  m_Ops.SwitchLampPower(1, 1);
  m_Ops.SetLampLuminance(255);
  CalBusyWait(50);
  m_Ops.SetLampLuminance(m_byLampPWM[m_bXpa ? 1 : 0]);
  double lit = 0;
  SampleTruePixel(0, e, nullptr, &lit);
  return lit >= dark + 10.0 ? 0 : 1;
}

// Horizontal edges of `lines` lines from `firstLine` of an 8-bit image w
// pixels wide: the median edge into *x; false when the last evaluated line
// rises less than 40 levels.
bool ToolkitCalibration::TemplateEdges(const BYTE* image, DWORD w, DWORD /*h*/, DWORD firstLine, DWORD lines,
                                       WORD* x) {
  std::vector<double> in(w), smooth(w);
  std::vector<WORD> edges(lines, 0);
  double lastRise = 0;
  for (DWORD l = 0; l < lines; ++l) {
    const BYTE* line = image + static_cast<size_t>(firstLine + l) * w;
    for (DWORD p = 0; p < w; ++p) in[p] = line[p];
    const DWORD n = cal::Smooth5(in.data(), w, smooth.data());
    const cal::EdgeResult edge = cal::LargestRise(smooth.data(), n, true);
    edges[l] = static_cast<WORD>(edge.index);
    lastRise = edge.rise;
  }
  *x = GetMeanWord(edges.data(), static_cast<WORD>(lines));
  // The edge has been written to *x in either case, so callers must look at this result before
  // using it.
  return lastRise >= 40.0;
}

// Scans a patch one inch wide at 300 dpi or less, finds the vertical edge first, then the
// horizontal one beside it, and derives the flatbed origin and the template line from both.
void ToolkitCalibration::DetectReferenceMark() {
  const DWORD m = m_nModel & 3;
  const double* col = cTemplateDimension[m];
  const double optical = OpticalDpi();
  const double base = MotorBaseDpi();
  const double R = std::min(optical, 300.0);
  const DWORD fp = FirstPixelStaggeredFull();
  const DWORD W = static_cast<DWORD>(R + 0.5);
  const DWORD H = static_cast<DWORD>(cal::TruncClamp(col[2] / 25.4 * R + 0.5, 0, 0xFFFF));
  // The evaluated lines are lines of the scan: never more than it has.
  const DWORD n = std::min<DWORD>(static_cast<DWORD>(cal::TruncClamp(R * col[3] / 25.4 + 0.5, 0, 0xFFFF)), H);
  if (H == 0 || n == 0) return;
  BYTE* image = WorkBuffer(W * H);
  if (!image) return;

  // The green gain is raised for this one scan and restored before the image is evaluated, so the
  // early returns below cannot leave it changed.
  const BYTE green = m_byAspGain[1];
  m_byAspGain[1] = static_cast<BYTE>(GetAspGainCode(3.0f));
  m_Ops.SetAspGainCode(m_byAspGain);
  m_Ops.ReturnCarriage(0);
  ConfigureTempletScan(static_cast<WORD>(fp), static_cast<WORD>(W), 10, static_cast<WORD>(H));
  GetScanData(1, static_cast<WORD>(W), static_cast<WORD>(H), image);
  m_Ops.WaitMotorStill();
  // The way home starts before the evaluation, so a failed search also leaves the carriage
  // returning.
  m_Ops.StartAutoGoHome(static_cast<float>(SecondStepTime()));
  m_Ops.SetCarriagePos(0);
  m_byAspGain[1] = green;
  m_Ops.SetAspGainCode(m_byAspGain);

  WORD X = 0;
  if (!TemplateEdges(image, W, H, 0, n, &X)) return;
  // Left of the edge the vertical search needs samples: with an edge this
  // close to the border there are none, and nothing is stored.
  if (X < 8) return;
  // Scan pixels and lines are converted to sensor pixels and motor lines by whole factors: an
  // optical resolution of 1200 scanned at 300 gives rx = 4.
  const DWORD rx = static_cast<DWORD>(optical) / static_cast<DWORD>(R);
  const DWORD ry = static_cast<DWORD>(base) / static_cast<DWORD>(R);
  m_wFlatbedOrigin[0] = static_cast<WORD>(X * rx + fp + static_cast<DWORD>(optical * col[4] / 25.4 + 0.5));

  std::vector<double> v(H), t(H);
  for (DWORD l = 0; l < H; ++l) {
    const BYTE* line = image + static_cast<size_t>(l) * W;
    // Averages columns 6 to X - 2, which keeps clear of the border and the edge. X = 50 gives 43
    // pixels, and X = 8 just one.
    v[l] = std::trunc(AverageByte(line + 6, static_cast<WORD>(X - 7)) + 0.5);
  }
  const DWORD sn = cal::Smooth5(v.data(), H, t.data());
  const cal::EdgeResult edge = cal::LargestRise(t.data(), sn, false);
  const int32_t y = static_cast<int32_t>(edge.index * ry + 10);
  m_wFlatbedOrigin[1] = static_cast<WORD>(static_cast<int32_t>(std::trunc(base * col[5] / 25.4 + 0.5)) + y);
  const int16_t line = static_cast<int16_t>(y + static_cast<int32_t>(std::trunc(col[1] * base / 25.4)));
  // A template line before the start cannot be approached. It becomes 0 and the overshoot, in
  // inches, is taken off the margin that ConfigureProfileScan spreads the white lines over: -60 at
  // a base of 1200 leaves 0.24 - 0.05 = 0.19.
  if (line < 0) {
    m_fFlatbedMargin = static_cast<float>(0.24 - std::abs(line) / base);
    m_wTemplateLine = 0;
  } else {
    m_wTemplateLine = static_cast<WORD>(line);
  }
}

// Needs m_wFlatbedOrigin[1] to be set, since the expected position of the light box is counted
// from there. The steps mirror DetectReferenceMark, with the search window centred on the expected
// edge.
void ToolkitCalibration::DetectLightBoxBound() {
  const DWORD m = m_nModel & 3;
  const double* col = cLightBoxDimension[m];
  const double* kit = cTransKitDimension[m];
  const double optical = OpticalDpi();
  const double base = MotorBaseDpi();
  const double R = std::min(optical, 300.0);
  const DWORD fp = FirstPixelStaggeredFull();
  const DWORD W = static_cast<DWORD>(R + 0.5);
  const DWORD H = static_cast<DWORD>(cal::TruncClamp(col[2] / 25.4 * R + 0.5, 0, 0xFFFF));
  const DWORD n = std::min<DWORD>(static_cast<DWORD>(cal::TruncClamp(R * col[3] / 25.4 + 0.5, 0, 0xFFFF)), H);
  if (H == 0 || n == 0) return;
  BYTE* image = WorkBuffer(W * H);
  if (!image) return;
  const int32_t rx = static_cast<int32_t>(optical) / static_cast<int32_t>(R);
  const int32_t ry = static_cast<int32_t>(base) / static_cast<int32_t>(R);
  // Half the scan height, in motor lines, is subtracted so that the expected position falls in the
  // middle of the image.
  const int32_t y0 = m_wFlatbedOrigin[1] + static_cast<int32_t>(std::trunc(kit[5] / 25.4 * base + 0.5)) -
                     static_cast<int32_t>(H * ry) / 2;

  const BYTE green = m_byAspGain[1];
  m_byAspGain[1] = static_cast<BYTE>(GetAspGainCode(4.0f));
  m_Ops.SetAspGainCode(m_byAspGain);
  m_Ops.ReturnCarriage(1);
  m_Ops.MoveCarriage(static_cast<int16_t>(y0 - 10), 0.0f);
  int32_t spare = static_cast<int32_t>(ActivePixels()) - static_cast<int32_t>(std::trunc(optical * kit[4] / 25.4 + 0.5)) -
                  static_cast<int32_t>(W) * rx;
  // A negative remainder would move the begin pixel left of the first usable one; at 0 the scan
  // starts right there.
  if (spare < 0) spare = 0;
  const int32_t bp = static_cast<int32_t>(fp) + spare / 2;
  ConfigureTempletScan(static_cast<WORD>(bp), static_cast<WORD>(W), 10, static_cast<WORD>(H));
  GetScanData(1, static_cast<WORD>(W), static_cast<WORD>(H), image);
  m_Ops.WaitMotorStill();
  m_Ops.StartAutoGoHome(0.0f);
  m_Ops.SetCarriagePos(0);
  m_byAspGain[1] = green;
  m_Ops.SetAspGainCode(m_byAspGain);

  WORD X = 0;
  // Here the last n lines of the image are evaluated, where the reference mark uses the first n.
  if (!TemplateEdges(image, W, H, H - n, n, &X)) return;
  // The vertical search averages the pixels right of the edge.
  if (static_cast<DWORD>(X) + 3 > W) return;
  m_wXpaOrigin[0] = static_cast<WORD>(X * rx + bp + static_cast<int32_t>(std::trunc(col[4] * optical / 25.4 + 0.5)));

  std::vector<double> v(H), t(H);
  for (DWORD l = 0; l < H; ++l) {
    const BYTE* line = image + static_cast<size_t>(l) * W;
    // Averages columns X + 1 to W - 2: with W = 300 and X = 100 that is 198 pixels.
    v[l] = std::trunc(AverageByte(line + X + 1, static_cast<WORD>(W - X - 2)) + 0.5);
  }
  const DWORD sn = cal::Smooth5(v.data(), H, t.data());
  const cal::EdgeResult edge = cal::LargestRise(t.data(), sn, false);
  const int32_t y = static_cast<int32_t>(edge.index) * ry + y0;
  m_wXpaOrigin[1] = static_cast<WORD>(static_cast<int32_t>(std::trunc(col[5] * base / 25.4 + 0.5)) + y);
  m_wLightBoxLine = static_cast<WORD>(y + static_cast<int32_t>(std::trunc(col[1] * base / 25.4)));
}

// Reads with the width and format of the scan programmed last, so another scan must not be
// programmed in between. With cancel 0 the scan is left running for the caller.
BYTE ToolkitCalibration::GetScanData(BYTE cancel, WORD pixels, WORD lines, void* buffer) {
  const bool wide = m_nProgPixelWidth == kPixelWidth16;
  const INT result = m_Ops.ReadScanData(lines, buffer, wide ? 1 : 0);
  // The internal scans (cancel set) go on after a failed read, as the
  // measurements expect; the start looks at the failure afterwards.
  if (cancel && result != 0) m_bInternalScanFailed = true;
  if (cancel) m_Ops.CancelScan();
  // Colour lines arrive as pixel groups and are rearranged in place into one plane per channel. A
  // mono scan has a single channel and needs no rearranging.
  if (!m_bProgMono && m_nProgDataFormat == kDataFormatPlanes)
    ConvertPixelGroupToLineGroup(wide ? 16 : 8, pixels, lines, static_cast<BYTE*>(buffer));
  return static_cast<BYTE>(result & 0xFF);
}

// The checksum covers bytes 4 to 379 and goes into bytes 0 to 3, low byte first, so it must be
// formed after the last change to the record. A sum of 0x1234 is stored as 34 12 00 00.
BOOL ToolkitCalibration::WriteDataCache() {
  BYTE* record = m_Ops.DataRecord();
  DWORD sum = 0;
  for (DWORD i = 4; i < 380; ++i) sum += record[i];
  for (DWORD i = 0; i < 4; ++i) record[i] = static_cast<BYTE>(sum >> (8 * i));
  return m_Ops.SaveDataCache(record);
}

}  // namespace morx

// Black and white shading: dark tables from a scan with the lamps off, and
// white gains or raw white levels from the white strip.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "CalibPass.h"
#include "ChipStatus.h"
#include "IniParser.h"
#include "Carbon.h"
#include "MacSupport.h"

namespace velkdriver {

using namespace calib;

namespace {

// Any source other than 2 or 3 reads the reflective section.
const char* sectionOf(u16 src) {
  return src == 2 ? "CalibTransparent" : src == 3 ? "CalibNegativeFilm" : "CalibReflective";
}

// Sample at (line, column) of a buffer of 8- or 16-bit samples.
double sampleAt(const u8* buf, u32 lineBytes, u8 depth, u32 line, u32 col) {
  // col counts samples, not pixels: in colour, channel c of pixel p is column 3p + c. Deeper
  // samples are stored low byte first.
  const u8* p = buf + size_t(line) * lineBytes;
  if (depth > 8) return double(p[2 * col] | p[2 * col + 1] << 8);
  return p[col];
}

// The window of a shading scan: the copy's left plus the reference offset,
// an even width, from line 1.
void shadingWindow(_SCAN_IMAGE_INFO& info, u32 ser, u32 lines) {
  // The offset is added to left, so call this once per copy. Depth and colour mode must be final
  // before the call, because the line size is computed from them.
  info.left += ser;
  info.width = roundUpEven(info.width);
  info.top = 1;
  info.lines = lines;
  info.lineBytes = info.width * channelsOf(info) * bytesPerSample(info.bitDepth);
  info.nativeLineBytes = info.lineBytes;  // the internal scan reads this line size
}

// Sample columns the tables can take: never past the table row.
u32 usableColumns(const _SCAN_IMAGE_INFO& info, const _CAL_INFO& cal) {
  // The scan may be wider than the table row, for instance after rounding up to an even width; the
  // smaller of the two keeps the table writes in bounds.
  return std::min(info.width, cal.pixels) * channelsOf(info);
}

}  // namespace

// Builds one profile key per colour from the USB mode, CCD, depth and resolution, and scales the
// value to the sample depth. USB 2, CCD type 1, 8 bits and 600 dpi give U2_T_8B_6D_Cut_R. Either
// output array may be null.
int CFitApi::GetBShadingCutOff(_SCAN_IMAGE_INFO info, tagCalibInfo* ci, double* cut1, double* cut2, u16 src,
                               char* profile) {
  if (!ci) return 0;
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%s%s%s%uD_", usb2 ? "U2_" : "U1_", CCDType == 1 ? "T_" : "S_",
                info.bitDepth < 9 ? "8B_" : "16B_", unsigned(info.xDpi / 100));
  static const char* kSuffix[3] = {"Cut_R", "Cut_G", "Cut_B"};
  for (int c = 0; c < 3; ++c) {
    char key[48];
    std::snprintf(key, sizeof key, "%s%s", prefix, kSuffix[c]);
    const i32 v = GetInitializeData(sectionOf(src), key, ci->BShadingDefCutOff, profile);
    const double cut = cutOff(v, info.bitDepth);
    if (cut1) cut1[c] = cut;
    if (cut2) cut2[c] = cut;
  }
  return 1;
}

namespace {
// Matters only in mode -2: one flat level per table, or one for each pixel parity.
enum class DarkFlat { Together, EvenOdd };
}

// Fills the dark tables as BShadingOn selects: -1 takes the cut-offs without a scan, -2 averages a
// lamp-off scan into flat levels, and other modes leave the entries to darkTableFromAverages.
static int blackShading(CFitApi& f, SCAN_PARAMETER* sp, tagCalibInfo* ci, _CAL_INFO* cal, u8 gainMode,
                        DarkFlat flat) {
  if (!sp || !ci || !cal) return 0;
  f.lastCalibStatus = 0;
  _RTS8822REGISTER reg = f.calibRegImage;
  f.SetCCDByGainMode(&reg, f.calibScanInfo.xDpi, gainMode);
  _SCAN_IMAGE_INFO info = f.calibScanInfo;
  info.left = f.calibScanInfo.left;
  shadingWindow(info, f.refSER, ci->BShadingHeight);
  // Read after SetCCDByGainMode has worked on the copy, so the entry format matches the registers
  // the scan is given.
  const ShadingFormat fmt = shadingFormat(reg.at(0xE9BF), info.bitDepth);
  const double full = std::ldexp(1.0, info.bitDepth) - 1.0;
  char profile[] = "FitCalibrate.ini";
  double cut2[3];
  f.GetBShadingCutOff(info, ci, ci->BShadingCutOff, cut2, f.source, profile);
  const u32 ch = channelsOf(info);
  const u32 px = std::min(info.width, cal->pixels);
  // The field is unsigned, so the cast is what makes the negative modes visible.
  const i32 mode = i32(ci->BShadingOn);

  // This mode returns before the lamps are touched. The level is clamped to the sample range,
  // 0..255 at 8 bits, before it is encoded.
  if (mode == -1) {
    for (int c = 0; c < 3; ++c) {
      const double t = std::clamp(ci->BShadingCutOff[ch == 3 ? c : 0], 0.0, full);
      const u16 e = darkEntry(t, fmt);
      if (cal->DarkShading[c])
        for (u32 i = 0; i < px; ++i) cal->DarkShading[c][i] = e;
    }
    return 1;
  }

  auto buf = scanBuffer(size_t(info.lineBytes) * (info.lines + 16u));
  if (!buf) {
    f.lastCalibStatus = kStatusNoMemory;
    return 0;
  }
  // The lamps must be out before the dark scan starts, hence the short wait after switching.
  f.SetLampStatus(0, 0);
  Delay(12, nullptr);
  cal->whiteShadingDone = 0;
  const u32 st = f.ScanData(&reg, &info, &f.afeInfo, buf.get(), cal, 0x101, gainMode);
  f.lastCalibStatus = st;
  // Only a failed scan hands its register copy back to calibRegImage; a successful pass drops it.
  if (st != kStatusOk) {
    f.calibRegImage = reg;
    return 0;
  }
  // Lights the lamp that belongs to the source again, since the white scan needs it. The
  // transparency lamp also gets a wait.
  if (f.source == 1) {
    f.SetLampStatus(1, 0);
  } else {
    f.SetLampStatus(0, 1);
    Delay(62, nullptr);
  }

  const u32 positions = usableColumns(info, *cal);
  std::vector<double> avg(positions, 0.0);
  for (u32 i = 0; i < positions; ++i) {
    double s = 0;
    for (u32 y = 0; y < info.lines; ++y) s += sampleAt(buf.get(), info.lineBytes, info.bitDepth, y, i);
    // A height of 0 gives a level of 0 instead of a division by zero.
    avg[i] = info.lines ? s / info.lines : 0.0;
  }
  DarkLine p{};
  p.mode = mode;
  p.preview = f.previewFlag != 0;
  p.depth = info.bitDepth;
  p.channels = ch;
  p.format = fmt;
  for (u32 c = 0; c < 3; ++c) {
    // Grey takes the cut-off of its kept channel, true grey the green one.
    p.cut[c] = ch == 3 ? ci->BShadingCutOff[c] : ci->BShadingCutOff[greyEntry(info.channel)];
    p.preDiff[c] = ci->BShadingPreDiff[c];
    p.bref[c] = ci->BRef[c];
  }
  // Grey fills only the first table; the null entries mark the other two as absent.
  u16* tables[3] = {cal->DarkShading[0], ch == 3 ? cal->DarkShading[1] : nullptr,
                    ch == 3 ? cal->DarkShading[2] : nullptr};
  double sums[3] = {}, sumsEO[3][2] = {};
  darkTableFromAverages(avg.data(), positions, p, tables, sums, sumsEO);

  // Replaces the entries with flat levels: a channel sum of 1000 over 100 pixels and a cut-off of
  // 2 encode a level of 12 for the whole row.
  if (mode == -2 && px) {
    for (u32 c = 0; c < ch; ++c) {
      u16* t = tables[c];
      if (!t) continue;
      if (flat == DarkFlat::Together) {
        const u16 e = darkEntry(sums[c] / px + p.cut[c], fmt);
        for (u32 i = 0; i < px; ++i) t[i] = e;
      } else {
        // Each parity has half the pixels; the minimum of 1 keeps the division valid for a
        // one-pixel row.
        const double half = std::max<u32>(px / 2, 1);
        const u16 even = darkEntry(sumsEO[c][0] / half + p.cut[c], fmt);
        const u16 odd = darkEntry(sumsEO[c][1] / half + p.cut[c], fmt);
        for (u32 i = 0; i < px; ++i) t[i] = (i & 1) ? odd : even;
      }
    }
  }
  return 1;
}

int CFitApi::CalibBlackShading(SCAN_PARAMETER* sp, tagCalibInfo* ci, _CAL_INFO* cal, u8 gainMode) {
  return blackShading(*this, sp, ci, cal, gainMode, DarkFlat::Together);
}

int CFitApi::CalibBlackShadingEvenOdd(SCAN_PARAMETER* sp, tagCalibInfo* ci, _CAL_INFO* cal, u8 gainMode) {
  return blackShading(*this, sp, ci, cal, gainMode, DarkFlat::EvenOdd);
}

// Computes finished Q14 gains from the white strip, one per sample column. Depending on the
// register format they go to the white tables or share the entries of the dark tables.
int CFitApi::CalibWhiteShading_ZK(SCAN_PARAMETER* sp, tagCalibInfo* ci, _CAL_INFO* cal, u8 gainMode) {
  if (!sp || !ci || !cal) return 0;
  const u32 h = ci->WShadingHeight;
  if (h < 8) {  // no mean is defined on fewer lines
    lastCalibStatus = kStatusBadRequest;
    return 0;
  }
  _RTS8822REGISTER reg = calibRegImage;
  SetCCDByGainMode(&reg, calibScanInfo.xDpi, gainMode);
  _SCAN_IMAGE_INFO info = calibScanInfo;
  info.yDpi = 200;
  shadingWindow(info, refSER, h);
  const u8 d = info.bitDepth;
  double target[3];
  // WRef is on an 8-bit scale and is brought to the sample depth: 200 stays 200 at 8 bits and
  // becomes 51200 at 16.
  for (int c = 0; c < 3; ++c) target[c] = double((u32(ci->WRef[c]) << d) / 256);
  auto buf = scanBuffer(size_t(info.lineBytes) * (h + 16));
  if (!buf) {
    lastCalibStatus = kStatusNoMemory;
    return 0;
  }
  // The tables will hold ready gains, so the upload must not convert them as raw levels.
  cal->whiteShadingDone = 0;
  const u32 st = ScanData(&reg, &info, &afeInfo, buf.get(), cal, 0x20000080, gainMode);
  lastCalibStatus = st;
  // The same scaling for the upload's target, a factor of 1 at 8 bits and 256 at 16. It is done
  // even when the scan failed.
  for (int c = 0; c < 3; ++c) cal->WhiteTarget[c] = u16(cal->WhiteTarget[c] * ((1u << d) / 256));
  if (st != kStatusOk) return 0;

  // A nonzero k means gain and dark level share one 16-bit entry, and the mask picks the gain
  // bits: k = 2 gives 0xFFC0 and k = 3 gives 0xFF00.
  const u8 k = (reg.at(0xE9BF) >> 3) & 3;
  const u16 mask = u16(0x140 - 0xC0 * k);
  const u32 cols = usableColumns(info, *cal);
  std::vector<double> s(h);
  for (u32 col = 0; col < cols; ++col) {
    for (u32 y = 0; y < h; ++y) s[y] = sampleAt(buf.get(), info.lineBytes, d, y, col);
    const Column at = columnOf(info, col);
    const u16 value = q14Gain(target[at.entry], whiteMeanExchanged(s.data(), h, d));
    if (k == 0) {
      if (cal->WhiteShading[at.table]) cal->WhiteShading[at.table][at.pixel] = value;
    } else if (cal->DarkShading[at.table]) {
      // The gain is ORed into what the entry already holds, so the dark pass has to fill the table
      // first.
      u16& e = cal->DarkShading[at.table][at.pixel];
      e = u16((value & mask) | e);
    }
  }
  if (ci->SaveCalibFile) SaveCalibData(buf.get(), info.lineBytes * h, "Wshadingxx.bmp");
  return 1;
}

// The strip scan of the two variants that read 8-bit raw white levels.
static std::unique_ptr<u8[]> rawWhiteScan(CFitApi& f, tagCalibInfo* ci, _CAL_INFO* cal,
                                          u8 gainMode, u32 flags, _SCAN_IMAGE_INFO* out, _RTS8822REGISTER* reg) {
  *reg = f.calibRegImage;
  _SCAN_IMAGE_INFO info = f.scanInfo;
  info.yDpi = 200;
  info.bitDepth = atMost8(info.bitDepth);  // these means are defined on 8-bit samples
  shadingWindow(info, f.refSER, ci->WShadingHeight);
  auto buf = scanBuffer(size_t(info.lineBytes) * (info.lines + 16u));
  if (!buf) {
    f.lastCalibStatus = kStatusNoMemory;
    return nullptr;
  }
  // The flag is 0 during the scan because the tables hold no raw levels from it yet. It becomes 1
  // afterwards, even if the scan failed.
  cal->whiteShadingDone = 0;
  const u32 st = f.ScanData(reg, &info, &f.afeInfo, buf.get(), cal, flags, gainMode);
  cal->whiteShadingDone = 1;
  f.lastCalibStatus = st;
  *out = info;
  if (st != kStatusOk) return nullptr;
  return buf;
}

// Stores a trimmed integer mean per column as a raw white level and leaves the gain to the upload.
int CFitApi::ZK_CalibWhiteShading(SCAN_PARAMETER* sp, tagCalibInfo* ci, _CAL_INFO* cal, u8 gainMode) {
  if (!sp || !ci || !cal) return 0;
  const u32 h = ci->WShadingHeight;
  if (h < 8) {
    lastCalibStatus = kStatusBadRequest;
    return 0;
  }
  _SCAN_IMAGE_INFO info{};
  _RTS8822REGISTER reg{};
  auto buf = rawWhiteScan(*this, ci, cal, gainMode, 0x20000080, &info, &reg);
  if (!buf) return 0;
  if (ci->SaveCalibFile) SaveCalibData(buf.get(), info.lineBytes * h, "Wshading_zk.bmp");
  const u32 cols = usableColumns(info, *cal);
  std::vector<u8> s(h);
  for (u32 col = 0; col < cols; ++col) {
    for (u32 y = 0; y < h; ++y) s[y] = buf[size_t(y) * info.lineBytes + col];
    const Column at = columnOf(info, col);
    if (cal->WhiteShading[at.table]) cal->WhiteShading[at.table][at.pixel] = whiteMeanTrimmed(s.data(), h);
  }
  if (ci->SaveCalibFile) {
    // A verification scan with the new shading applied.
    lastCalibStatus = ScanData(&reg, &info, &afeInfo, buf.get(), cal, 0x200000A0, gainMode);
    cal->whiteShadingDone = 0;
    SaveCalibData(buf.get(), info.lineBytes * h, "Wshading_OK.bmp");
  }
  // A failed strip scan has already returned above, so only the verification scan can still turn
  // this into 0.
  return lastCalibStatus == 0 ? 1 : 0;
}

// Like the trimmed variant it stores raw levels, but from the brightest lines only.
int CFitApi::CalibWhiteShading(SCAN_PARAMETER* sp, tagCalibInfo* ci, _CAL_INFO* cal, u8 gainMode) {
  if (!sp || !ci || !cal) return 0;
  const u32 h = ci->WShadingHeight;
  u32 n = 0, q = 0;
  brightestLinesCounts(h, &n, &q);
  if (q >= n) {  // no line left to average
    lastCalibStatus = kStatusBadRequest;
    return 0;
  }
  _SCAN_IMAGE_INFO info{};
  _RTS8822REGISTER reg{};
  auto buf = rawWhiteScan(*this, ci, cal, gainMode, 0x200000A0, &info, &reg);
  if (!buf) return 0;
  if (ci->SaveCalibFile) SaveCalibData(buf.get(), info.lineBytes * h, "Wshadingxx.bmp");
  const u32 cols = usableColumns(info, *cal);
  std::vector<double> s(h);
  for (u32 col = 0; col < cols; ++col) {
    for (u32 y = 0; y < h; ++y) s[y] = buf[size_t(y) * info.lineBytes + col];
    const Column at = columnOf(info, col);
    // With n = 6 and q = 2 the mean covers the third to sixth brightest lines, so the two
    // brightest outliers do not count.
    if (cal->WhiteShading[at.table]) cal->WhiteShading[at.table][at.pixel] = u16(std::trunc(topMean(s.data(), h, n, q)));
  }
  return 1;
}

// Measures dark and white in one pass and derives each dark entry from both, so that gain and
// offset together map black to BRef and white to WRef.
int CFitApi::CalibShading(SCAN_PARAMETER* sp, tagCalibInfo* ci, _CAL_INFO* cal, u8 gainMode) {
  if (!sp || !ci || !cal) return 0;
  lastCalibStatus = 0;
  // The slot holds the start time first and is overwritten with the elapsed ticks when the dark
  // part ends; slot 1 does the same for the white part.
  if (sp->Throughput) sp->ThroughputTicks[0] = GetTickCount();
  _RTS8822REGISTER reg = calibRegImage;
  _SCAN_IMAGE_INFO info = calibScanInfo;
  info.bitDepth = atMost8(info.bitDepth);  // the pass evaluates 8-bit samples
  shadingWindow(info, refSER, ci->BShadingHeight);
  const u32 ch = channelsOf(info);
  const u32 positions = usableColumns(info, *cal);
  const u32 px = std::min(info.width, cal->pixels);
  // One buffer serves both scans, so it is sized for the taller one.
  auto buf = scanBuffer(size_t(info.lineBytes) * (std::max(ci->BShadingHeight, ci->WShadingHeight) + 16u));
  if (!buf) {
    lastCalibStatus = kStatusNoMemory;
    return 0;
  }
  // Without black shading the dark levels stay 0 and the white part runs on them unchanged.
  std::vector<double> D(positions, 0.0);
  double Dm[3] = {};
  if (ci->BShadingOn != 0) {
    char profile[] = "FitCalibrate.ini";
    double cut2[3];
    GetBShadingCutOff(info, ci, ci->BShadingCutOff, cut2, source, profile);
    SetLampStatus(0, 0);
    cal->whiteShadingDone = 0;
    lastCalibStatus = ScanData(&reg, &info, &afeInfo, buf.get(), nullptr, 0x101, gainMode);
    if (lastCalibStatus != kStatusOk) return 0;
    if (source == 1)
      SetLampStatus(1, 0);
    else
      SetLampStatus(0, 1);
    for (u32 i = 0; i < positions; ++i) {
      double sum = 0;
      for (u32 y = 0; y < info.lines; ++y) sum += buf[size_t(y) * info.lineBytes + i];
      D[i] = info.lines ? sum / info.lines : 0.0;
      // Columns are interleaved by channel, so the remainder picks the channel; for grey it is
      // always 0.
      Dm[i % ch] += D[i];
    }
    for (u32 c = 0; c < 3; ++c) Dm[c] = px ? Dm[c] / px : 0.0;
  }
  for (u32 c = 0; c < 3; ++c) {
    // TotShading 2 replaces the per-column dark level with one mean per channel, raised by the
    // cut-off.
    if (ci->TotShading == 2) Dm[c] += ci->BShadingCutOff[ch == 3 ? c : greyEntry(info.channel)];
    Dm[c] = std::max(Dm[c], 0.0);
  }
  if (sp->Throughput) {
    sp->ThroughputTicks[0] = GetTickCount() - sp->ThroughputTicks[0];
    sp->ThroughputTicks[1] = GetTickCount();
  }
  // The white scan starts from the unmodified register image, but info keeps the window already
  // shifted by refSER, so shadingWindow must not run again.
  reg = calibRegImage;
  info.yDpi = 200;
  info.lines = ci->WShadingHeight;
  lastCalibStatus = ScanData(&reg, &info, &afeInfo, buf.get(), nullptr, 0x20000000, gainMode);
  cal->whiteShadingDone = 1;
  if (lastCalibStatus != kStatusOk) return 0;

  const u32 h = ci->WShadingHeight;
  u32 n = 0, q = 0;
  totalShadingCounts(h, &n, &q);
  const ShadingFormat fmt = shadingFormat(reg.at(0xE9BF), info.bitDepth);
  std::vector<double> s(h);
  double prevGain[3] = {};
  for (u32 i = 0; i < positions; ++i) {
    for (u32 y = 0; y < h; ++y) s[y] = buf[size_t(y) * info.lineBytes + i];
    const Column at = columnOf(info, i);
    const double w = topMean(s.data(), h, n, q);
    const double b = ci->BRef[at.entry];
    const double dr = ci->TotShading == 2 ? Dm[at.table] : D[i];
    double g = ci->WShadingOn == 0 ? 1.0 : totalShadingGain(ci->WRef[at.entry], b, w, dr);
    const i16 pre = ci->WShadingPreDiff[at.entry];
    // Limits how far the gain may move from the previous pixel of its channel: previous 1.5, limit
    // 1 and new 3.0 give 2.5. A negative limit turns this off. The first three columns are exempt,
    // since in colour they have no predecessor.
    if (pre >= 0 && i >= 3) g = prevGain[at.table] + std::clamp(g - prevGain[at.table], -double(pre), double(pre));
    prevGain[at.table] = g;
    // With WRef 200, b 8, W 106 and Dr 10 the gain is 192 / 96 = 2 and the offset 10 - 8 / 2 = 6.
    // White then gives (106 - 6) x 2 = 200 and dark (10 - 6) x 2 = 8.
    const double o = g > 0.0 ? std::clamp(dr - b / g, 0.0, 256.0) : 0.0;
    if (cal->DarkShading[at.table]) cal->DarkShading[at.table][at.pixel] = darkEntry(o, fmt);
    // The table gets the raw white level, matching whiteShadingDone = 1; the limited gain g
    // affects only the dark entry.
    if (cal->WhiteShading[at.table]) cal->WhiteShading[at.table][at.pixel] = u16(std::trunc(w));
  }
  if (sp->Throughput) sp->ThroughputTicks[1] = GetTickCount() - sp->ThroughputTicks[1];
  return 1;
}

int CFitApi::SaveCalibData(const void*, u32, const char*) { return 1; }

}  // namespace velkdriver

// Calibration before a scan: AFE offsets and gains, exposure and dummy
// lines, the sampler and template scans, and the sequence that decides how
// much of the stored work can be reused.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "CalArithmetic.h"
#include "MacFunctions.h"
#include "ModelTables.h"
#include "ToolkitCalibration.h"

namespace morx {

using namespace cal;

namespace {
// Room for two lines of 8-bit samples in three channels, up to 135168 / 6 = 22528 pixels a line;
// ScanSamplerData checks the fit.
constexpr DWORD kSamplerAreaBytes = 135168;
// Transfer rates that DecideIntegraTime uses to turn a line's byte count into seconds: 900 KiB/s
// here, 10 MiB/s below.
constexpr double kFullSpeedBytesPerSecond = 921600.0;
constexpr double kHighSpeedBytesPerSecond = 10485760.0;
}  // namespace

// The unsigned difference stays right when GetTickCount wraps, and the iteration bound ends the
// wait even if the counter stands still. For 50 ms the bound is 50 / 16 + 2 = 5 sleeps.
void CalBusyWait(DWORD ms) {
  const DWORD start = GetTickCount();
  // One Sleep(1) lasts at least one tick of 1/60 s: this many always cover ms.
  const DWORD bound = ms / 16 + 2;
  for (DWORD i = 0; i < bound && static_cast<DWORD>(GetTickCount() - start) < ms; ++i) Sleep(1);
}

ToolkitCalibration::ToolkitCalibration(CalibrationOps& ops)
    : m_wWhiteProfile(kProfileWords, 0),
      m_wBlackProfile(kProfileWords, 0),
      m_bySampler(3 * kPlaneWords, 0),
      m_wSampler(3 * kPlaneWords, 0),
      m_Ops(ops),
      m_bySamplerArea(kSamplerAreaBytes, 0),
      m_fHi(kPlaneWords, 0.0f),
      m_fLo(kPlaneWords, 0.0f),
      m_wScratch(kPlaneWords, 0) {}

// ---------------------------------------------------------------------------
// Derived values

DWORD ToolkitCalibration::Lump() const {
  // A zero table entry counts as 1, because ProfilePixels divides by this value.
  BYTE l = cLumpingPixels[m_bXpa ? 1 : 0][m_nModel & 3][std::min<DWORD>(m_nTimingMode, 11)];
  return l ? l : 1;
}
bool ToolkitCalibration::Staggered() const { return cSensorPixel[m_nSensorModel & 7].staggered == 1; }
DWORD ToolkitCalibration::FirstPixel() const {
  const SensorPixel& sp = cSensorPixel[m_nSensorModel & 7];
  return (Staggered() && Lump() < 2) ? sp.firstPixelStaggeredFull : sp.firstPixel;
}
DWORD ToolkitCalibration::FirstPixelStaggeredFull() const {
  return cSensorPixel[m_nSensorModel & 7].firstPixelStaggeredFull;
}
DWORD ToolkitCalibration::ActivePixels() const { return cSensorPixel[m_nSensorModel & 7].activePixels; }
WORD ToolkitCalibration::ProfilePixels() const {
  DWORD n = (FirstPixel() + ActivePixels()) / Lump();
  // The profiles hold kPlaneWords words per channel, the last one the target.
  return static_cast<WORD>(std::min<DWORD>(n, kPlaneWords - 1));
}
double ToolkitCalibration::OpticalDpi() const { return cBasicResolution[m_nModel & 3][0]; }
double ToolkitCalibration::MotorBaseDpi() const { return cBasicResolution[m_nModel & 3][1]; }
double ToolkitCalibration::SecondStepTime() const { return cMotorSteppingTime[m_nModel & 3][1]; }
double ToolkitCalibration::ThirdStepTime() const { return cMotorSteppingTime[m_nModel & 3][2]; }
double ToolkitCalibration::LampExposure() const {
  if (m_bXpa) return cSampleExposureTime[m_nModel & 3][1];
  return cStaticExposureTime[ExposureRow()][m_nModel & 3][std::min<DWORD>(m_nTimingMode, 11)];
}
// Scale from optical pixels to sampler pixels: a shading resolution of 300 on a 1200 dpi sensor
// gives 0.25.
double ToolkitCalibration::SamplerRatio() const {
  return cShadingResolution[std::min<DWORD>(m_nTimingMode, 11)] / OpticalDpi();
}

// ---------------------------------------------------------------------------
// Helpers

WORD ToolkitCalibration::RecordWord(DWORD offset) const {
  const BYTE* r = m_Ops.DataRecord();
  // Record words are little-endian and put together byte by byte, so the offset needs no
  // alignment. SetRecordWord must keep the same order.
  return static_cast<WORD>(r[offset] | (r[offset + 1] << 8));
}
void ToolkitCalibration::SetRecordWord(DWORD offset, WORD value) {
  BYTE* r = m_Ops.DataRecord();
  r[offset] = static_cast<BYTE>(value & 0xFF);
  r[offset + 1] = static_cast<BYTE>(value >> 8);
}
// With its mask cleared, Calibration finds no timing-mode bit set and searches the front-end
// coding afresh. The masks of the other source stay as they are.
void ToolkitCalibration::ClearSourceMasks() {
  if (m_bXpa) {
    SetRecordWord(kRecMaskXpa, 0);
  } else {
    SetRecordWord(kRecMaskGrey, 0);
    SetRecordWord(kRecMaskColour, 0);
  }
}

void ToolkitCalibration::LoadAspCoding() {
  m_Ops.SetAspClamping(m_byAspClamp);
  m_Ops.SetAspOffset(m_nAspOffset);
  m_Ops.SetAspGainCode(m_byAspGain);
}

void ToolkitCalibration::LampOff() { m_Ops.SwitchLampPower(m_bXpa ? 1 : 0, 0); }

// Counterpart of LampOff, to be run after the dark scans and before any scan that needs light. The
// luminance is held at 255 for about 50 ms before the stored PWM value is restored.
void ToolkitCalibration::LampBack() {
  m_Ops.SwitchLampPower(m_bXpa ? 1 : 0, 1);
  m_Ops.SetLampLuminance(255);
  CalBusyWait(50);
  m_Ops.SetLampLuminance(m_byLampPWM[m_bXpa ? 1 : 0]);
}

// Returns null when the engine's buffer is absent or too small, so callers must test the result
// before scanning into it.
BYTE* ToolkitCalibration::WorkBuffer(DWORD bytesNeeded) {
  DWORD size = 0;
  BYTE* buffer = m_Ops.ImageWorkBuffer(&size);
  return (buffer && size >= bytesNeeded) ? buffer : nullptr;
}

// The parameters are noted before the scan is programmed. A wrong returned size is recorded in
// m_dwInternalError but does not stop the caller; the size itself is passed back.
BYTE ToolkitCalibration::Pass(BYTE pixelWidth, BYTE dataFormat) {
  NoteProgrammedScan(pixelWidth, dataFormat, m_CalParam.MonoFlag);
  BYTE size = m_Ops.PassScanParameter(&m_CalParam, pixelWidth, dataFormat);
  if (size != kScanParamSize) m_dwInternalError = kErrBadParamSize;
  return size;
}

void ToolkitCalibration::NoteProgrammedScan(BYTE pixelWidth, BYTE dataFormat, BYTE mono) {
  m_nProgPixelWidth = pixelWidth;
  m_nProgDataFormat = dataFormat;
  m_bProgMono = mono;
}

// ---------------------------------------------------------------------------
// Timing mode, resolutions, gain codes

DWORD ToolkitCalibration::DecideTimingMode() {
  // A resolution missing from the table leaves mode 0, so the result is a valid table index in
  // every case.
  m_nTimingMode = 0;
  for (DWORD i = 0; i < 12; ++i)
    if (cShadingResolution[i] == m_wResX) {
      m_nTimingMode = i;
      break;
    }
  return m_nTimingMode;
}

// Returns 0 when the resolution is supported and 1 when it is not. Bit i of the mask enables entry
// i of cScalingResolution, so both the bit and the dpi value must match.
BYTE ToolkitCalibration::CheckScanResolution(BYTE vertical, WORD dpi) const {
  const DWORD mask = vertical ? m_dwResMaskY : m_dwResMaskX;
  for (DWORD i = 0; i < 24; ++i)
    if ((mask & (1u << i)) && cScalingResolution[i] == dpi) return 0;
  return 1;
}

WORD ToolkitCalibration::GetAspGainCode(float factor) const {
  return cal::GainCodeFromFactor(m_nAspChipSet, factor);
}

float ToolkitCalibration::GetAnalogGainValue(WORD code) const {
  return static_cast<float>(cal::GainFactorFromCode(m_nAspChipSet, code));
}

// ---------------------------------------------------------------------------
// Sampler scans

void ToolkitCalibration::ConfigureSamplerScan(BYTE repeat, BYTE mono, BYTE pixelWidth, float exposure, float*) {
  const DWORD t = std::min<DWORD>(m_nTimingMode, 11);
  ScanParamBlock& p = m_CalParam;
  p.Features &= ~(kFeatRepeatParams | kFeatBits4To10);
  if (repeat) p.Features |= kFeatRepeatParams;
  p.Features |= kFeatStillMode;
  p.ScanBeginPixel = static_cast<WORD>(FirstPixel());
  // The active width scaled to the shading resolution, for example 10000 pixels at 300 of 1200 dpi
  // give 2500. The cap keeps a line within one plane of the sample arrays.
  p.ScanLinePixels = static_cast<WORD>(
      std::min<DWORD>(static_cast<DWORD>(ActivePixels() * static_cast<double>(cShadingResolution[t]) / OpticalDpi()),
                      kPlaneWords));
  p.ScanBeginLine = 0;
  p.TotalScanLines = 2;
  p.PixelResolution = cShadingResolution[t];
  p.MotorResolution = static_cast<WORD>(MotorBaseDpi());
  p.MonoFlag = mono;
  p.ExposureTime = exposure;
  // Channel 1 here matches plane 1, where ScanSamplerData stores a mono line and SampleTruePixel
  // reads it.
  p.MonoChannel = 1;
  p.SepExposure[0] = p.SepExposure[1] = p.SepExposure[2] = 0.0f;
  p.LumpPixels = static_cast<BYTE>(Lump());
  p.DummyLines = 0;
  Pass(pixelWidth, kDataFormatPlanes);
}

// Scans two lines and keeps the second, split into one plane per channel. The return value is the
// number of channels stored, or 0 when no buffer fits.
DWORD ToolkitCalibration::ScanSamplerData(BYTE repeat, BYTE mono, BYTE pixelWidth, float exposure, float* unused) {
  ConfigureSamplerScan(repeat, mono, pixelWidth, exposure, unused);
  const DWORD n = m_CalParam.ScanLinePixels;
  const DWORD channels = mono ? 1 : 3;
  const bool wide = pixelWidth == kPixelWidth16;
  const DWORD bps = wide ? 2 : 1;
  const DWORD lineBytes = n * channels * bps;
  BYTE* buffer = wide ? WorkBuffer(2 * lineBytes) : m_bySamplerArea.data();
  // The scan is already programmed at this point, so it has to be cancelled before leaving. The
  // sample planes keep their earlier contents.
  if (!buffer || (!wide && 2 * lineBytes > m_bySamplerArea.size())) {
    m_Ops.CancelScan();
    return 0;
  }
  GetScanData(1, static_cast<WORD>(n), 2, buffer);
  const BYTE* second = buffer + lineBytes;
  for (DWORD ci = 0; ci < channels; ++ci) {
    const DWORD plane = mono ? 1 : ci;
    // Channels follow one another within the line, each n samples long, while the destination
    // planes are kPlaneWords apart whatever the line length.
    const BYTE* src = second + ci * n * bps;
    if (wide)
      std::memcpy(&m_wSampler[plane * kPlaneWords], src, n * 2);
    else
      std::memcpy(&m_bySampler[plane * kPlaneWords], src, n);
  }
  return channels;
}

// Averages an 8-bit mono line over a window in optical pixels. Without m_bXpa it is 7 inches wide
// and centred: at 600 dpi with 5000 active pixels it is 4200 wide and starts 400 after the first
// pixel. At a ratio of 0.5 that becomes start 200 and count 2100.
void ToolkitCalibration::SampleTruePixel(BYTE repeat, float exposure, float* unused, double* mean) {
  ScanSamplerData(repeat, 1, kPixelWidth8, exposure, unused);
  const double optical = OpticalDpi();
  double u = 0;
  double w0 = 0;
  if (m_bXpa) {
    u = std::trunc(cTransKitDimension[m_nModel & 3][0] / 25.4 * optical + 0.5);
    w0 = m_wXpaOrigin[0];
  } else {
    u = std::trunc(7.0 * optical + 0.5);
    w0 = FirstPixel() + std::trunc((static_cast<double>(ActivePixels()) - u) / 2.0);
  }
  const double r = SamplerRatio();
  const int64_t n = m_CalParam.ScanLinePixels;
  // The window comes partly from the device data record: keep it on the line.
  const int64_t start = cal::TruncClamp((w0 - FirstPixel()) * r, 0, n);
  // The count is limited to what remains after start, so the window cannot run past the scanned
  // line.
  const int64_t count = std::min<int64_t>(cal::TruncClamp(u * r, 0, n), n - start);
  if (mean) *mean = AverageByte(&m_bySampler[1 * kPlaneWords + start], static_cast<WORD>(count));
}

void ToolkitCalibration::DarkLevels(BYTE repeat, double exposure, float* d) {
  SampleWeakPixel(repeat, static_cast<float>(exposure), nullptr, d);
}

namespace {
DWORD ExtremeCount(DWORD deviceClass, double r, bool xpa) {
  // The number of extreme pixels to average grows with device class and resolution. Class 1 at
  // ratio 0.5 gives 36 * 2 * 0.5 = 36, or 4 with xpa set; 4 is also the minimum.
  double q = std::ceil((xpa ? 4.0 : 36.0) * std::ldexp(1.0, static_cast<int>(deviceClass)) * r);
  if (q < 5) q = 4;
  return static_cast<DWORD>(cal::TruncClamp(q, 4, 0xFFFF));
}
}  // namespace

// Averages the q lowest samples of each channel, so one stray low pixel has limited weight.
// DarkLevels relies on this for the offset searches, which switch the lamp off first.
void ToolkitCalibration::SampleWeakPixel(BYTE repeat, float exposure, float* unused, float* result) {
  ScanSamplerData(repeat, 0, kPixelWidth16, exposure, unused);
  const double r = SamplerRatio();
  const DWORD q = ExtremeCount(cDeviceClass[m_nModel & 3], r, m_bXpa);
  const DWORD count = std::min<DWORD>(static_cast<DWORD>(ActivePixels() * r), m_CalParam.ScanLinePixels);
  for (DWORD c = 0; c < 3; ++c)
    result[c] = static_cast<float>(AverageMinWord(&m_wSampler[c * kPlaneWords], static_cast<WORD>(count), static_cast<WORD>(q)));
}

// The bright counterpart of SampleWeakPixel: the mean of the q highest samples per channel,
// compared with the white limits in AdjustAnalogGain.
void ToolkitCalibration::SamplePeakPixel(BYTE repeat, float exposure, float* unused, float* result) {
  ScanSamplerData(repeat, 0, kPixelWidth16, exposure, unused);
  const double r = SamplerRatio();
  const DWORD q = ExtremeCount(cDeviceClass[m_nModel & 3], r, m_bXpa);
  const DWORD count = std::min<DWORD>(static_cast<DWORD>(ActivePixels() * r), m_CalParam.ScanLinePixels);
  for (DWORD c = 0; c < 3; ++c)
    result[c] = static_cast<float>(AverageMaxWord(&m_wSampler[c * kPlaneWords], static_cast<WORD>(count), static_cast<WORD>(q)));
}

void ToolkitCalibration::ConfigureTempletScan(WORD beginPixel, WORD pixels, WORD beginLine, WORD lines) {
  ScanParamBlock& p = m_CalParam;
  // The block is shared with the sampler scans, so the still-mode and repeat bits they may have
  // left set are cleared here.
  p.Features &= ~(kFeatRepeatParams | kFeatStillMode | kFeatBits4To10);
  p.Features |= kFeatCoverSmear;
  p.ScanBeginPixel = beginPixel;
  p.ScanLinePixels = pixels;
  p.ScanBeginLine = beginLine;
  p.TotalScanLines = lines;
  // The same resolution is used on both axes, at most 300 dpi and lower if the optics are.
  const WORD res = static_cast<WORD>(std::min(OpticalDpi(), 300.0));
  p.PixelResolution = res;
  p.MotorResolution = res;
  p.MonoFlag = 1;
  p.MonoChannel = 1;
  p.ExposureTime = static_cast<float>(cSampleExposureTime[m_nModel & 3][m_bXpa ? 0 : 2]);
  p.SepExposure[0] = p.SepExposure[1] = p.SepExposure[2] = 0.0f;
  p.LumpPixels = 1;
  p.DummyLines = 0;
  Pass(kPixelWidth8, kDataFormatPlanes);
}

// ---------------------------------------------------------------------------
// Front-end coding

void ToolkitCalibration::CorrectAspCoding() {
  const AspCodingSpec& coding = cAspCodingSpec[m_nAspChipSet & 3];
  const bool isSigned = coding.signedOffset != 0;
  for (DWORD c = 0; c < 3; ++c) {
    m_byAspClamp[c] = cDefaultClamping[m_nModel & 3][c];
    // A signed offset starts at its lowest value, -128 for 8 bits. DecideDarkOffset replaces it
    // with its own base before measuring.
    m_nAspOffset[c] = isSigned ? static_cast<int16_t>(-(1 << (coding.offsetBits - 1))) : 0;
    // The starting gains 2 and 75 both stand for factor 1.0 in the coding of types 1 and 3. With
    // m_bNegativeSeen the table gains are used and stay, since the gain search is skipped below.
    if (m_bNegativeSeen)
      m_byAspGain[c] = cDefaultGainCode[m_nModel & 3][m_bXpa ? 1 : 0][c];
    else
      m_byAspGain[c] = m_nAspChipSet == 1 ? 2 : (m_nAspChipSet == 3 ? 75 : 0);
  }
  LoadAspCoding();
  if (m_bNegativeSeen) {
    DecideDarkOffset(0);
    return;
  }
  const BYTE r = m_bXpa ? 0 : 1;
  // Changing the gain also moves the dark level, so the offsets are found once before the gain
  // search and again after it.
  DecideDarkOffset(0);
  AdjustAnalogGain(r);
  DecideDarkOffset(r);
}

// Secant search for the offset that brings each channel's dark level to its target. The level at
// the base offset is measured once, and every later slope is taken from that point. Unsigned
// coding starts at full scale, 255 for 8 bits, and signed coding at 0.
void ToolkitCalibration::DecideDarkOffset(BYTE repeat) {
  const AspCodingSpec& coding = cAspCodingSpec[m_nAspChipSet & 3];
  const int32_t full = (1 << coding.offsetBits) - 1;
  const int32_t base = coding.signedOffset ? 0 : full;
  const double e = cStaticExposureTime[ExposureRow()][m_nModel & 3][std::min<DWORD>(m_nTimingMode, 11)];
  LampOff();
  for (DWORD c = 0; c < 3; ++c) m_nAspOffset[c] = static_cast<int16_t>(base);
  m_Ops.SetAspOffset(m_nAspOffset);
  float d1[3];
  DarkLevels(repeat, e, d1);
  bool inRange = true;
  // A level near either end of the 16-bit range gives no usable slope. One such channel is enough
  // to leave all three at the base offset.
  for (float d : d1)
    if (d > 65280.0f || d < 256.0f) inRange = false;
  if (inRange) {
    WORD step[3] = {10, 10, 10};
    for (DWORD c = 0; c < 3; ++c) m_nAspOffset[c] = static_cast<int16_t>(base - 10);
    m_Ops.SetAspOffset(m_nAspOffset);
    // Each pass measures with the offsets loaded last, then refines them. With base 255, a first
    // level of 2000, 1800 at the probe step of 10 and target 640, the step becomes 68 and the
    // offset 187.
    for (int pass = 0; pass < 3; ++pass) {
      float d2[3];
      DarkLevels(1, e, d2);
      for (DWORD c = 0; c < 3; ++c) {
        const double target =
            NegativeFilm() ? cNegativeBlackLevel[m_nModel & 3][LumpIndex()][c] : 640.0;
        step[c] = cal::SecantStep(d1[c], d2[c], step[c], target);
        int32_t offset = base - step[c];
        // A nearly flat slope can ask for a step of up to 65535; without this limit the difference
        // would wrap in int16_t.
        if (offset <= -full) offset = -full;
        m_nAspOffset[c] = static_cast<int16_t>(offset);
      }
      m_Ops.SetAspOffset(m_nAspOffset);
    }
  }
  LampBack();
}

// Successive approximation from the highest gain bit down. A bit stays if the channel's peak is no
// more than 256 above its white level: with a level of 50000, a peak of 50200 keeps it and 50300
// drops it. The three channels are decided independently from the same scan, so the number of
// scans equals the number of gain bits.
void ToolkitCalibration::AdjustAnalogGain(BYTE repeat) {
  const DWORD m = m_nModel & 3;
  const DWORD t = std::min<DWORD>(m_nTimingMode, 11);
  const DWORD k = LumpIndex();
  double e = cStaticExposureTime[ExposureRow()][m][t];
  const float* white = cTemplateWhiteLevel[m];
  if (m_bXpa && !m_bNegative) {
    e = cSlideExposureTime[m][t];
    white = cPositiveWhiteLevel[m][k];
  } else if (m_bXpa) {
    e = cBasicShutterTime[m][t];
    white = cNegativeWhiteLevel[m][k];
  }
  const int bits = cAspCodingSpec[m_nAspChipSet & 3].gainBits;
  for (BYTE& g : m_byAspGain) g = 0;
  for (int bit = bits - 1, i = 0; bit >= 0; --bit, ++i) {
    for (BYTE& g : m_byAspGain) g = static_cast<BYTE>(g | (1u << bit));
    m_Ops.SetAspGainCode(m_byAspGain);
    float p[3];
    // Adding i makes the repeat argument nonzero after the first scan, so later scans set the
    // repeat feature even if the caller passed 0.
    SamplePeakPixel(static_cast<BYTE>(repeat + i), static_cast<float>(e), nullptr, p);
    for (DWORD c = 0; c < 3; ++c)
      if (p[c] > white[c] + 256.0f) m_byAspGain[c] = static_cast<BYTE>(m_byAspGain[c] & ~(1u << bit));
  }
  // The last trial may have dropped a bit after the codes were loaded, so the final codes are sent
  // again.
  m_Ops.SetAspGainCode(m_byAspGain);
}

// Bitwise search for the offset magnitude, with a direction fixed per channel beforehand. Signed
// coding searches downwards; otherwise a first scan at offset 0 picks upwards for channels at or
// below the limit.
void ToolkitCalibration::AdjustDarkOffset(BYTE repeat) {
  const AspCodingSpec& coding = cAspCodingSpec[m_nAspChipSet & 3];
  const double e = cStaticExposureTime[ExposureRow()][m_nModel & 3][std::min<DWORD>(m_nTimingMode, 11)];
  LampOff();
  for (int16_t& o : m_nAspOffset) o = 0;
  m_Ops.SetAspOffset(m_nAspOffset);
  int dir[3] = {-1, -1, -1};
  BYTE rep = repeat;
  auto black = [&](DWORD c) {
    return NegativeFilm() ? static_cast<double>(cNegativeBlackLevel[m_nModel & 3][LumpIndex()][c]) : 640.0;
  };
  if (!coding.signedOffset) {
    float d[3];
    DarkLevels(rep, e, d);
    rep = 1;
    for (DWORD c = 0; c < 3; ++c) {
      const double limit = NegativeFilm() ? black(c) : 512.0;
      dir[c] = d[c] <= limit ? 1 : -1;
    }
  }
  int32_t acc[3] = {0, 0, 0};
  for (int bit = coding.offsetBits - 1; bit >= 0; --bit) {
    for (DWORD c = 0; c < 3; ++c) {
      // With 8 bits the first trial is 128. If that overshoots, the bit is cleared and 64 is tried
      // next; if not, the next trial is 192.
      acc[c] |= 1 << bit;
      m_nAspOffset[c] = static_cast<int16_t>(acc[c] * dir[c]);
    }
    m_Ops.SetAspOffset(m_nAspOffset);
    float d[3];
    DarkLevels(rep, e, d);
    rep = 1;
    for (DWORD c = 0; c < 3; ++c) {
      // Going up, a trial overshoots when the level exceeds the black target; going down, when it
      // falls below 512.
      const bool passed = dir[c] > 0 ? d[c] > black(c) : d[c] < 512.0f;
      if (passed) acc[c] &= ~(1 << bit);
      m_nAspOffset[c] = static_cast<int16_t>(acc[c] * dir[c]);
    }
  }
  m_Ops.SetAspOffset(m_nAspOffset);
  LampBack();
}

// ---------------------------------------------------------------------------
// Exposure and dummy lines

void ToolkitCalibration::DecideIntegraTime() {
  const DWORD m = m_nModel & 3;
  const DWORD t = std::min<DWORD>(m_nTimingMode, 11);
  const DWORD k = LumpIndex();
  // The scan and the profile have separate exposures because the negative case uses different
  // tables for them. Each dummy-line count below is built from its own exposure.
  const double fStatic = cStaticExposureTime[ExposureRow()][m][t];
  if (!m_bXpa) {
    m_fExposureTime = static_cast<float>(fStatic);
    m_fProfileExposure = static_cast<float>(fStatic);
  } else if (m_bNegative) {
    m_fExposureTime = static_cast<float>(cFilmExposureTime[m][t]);
    m_fProfileExposure = static_cast<float>(cBasicShutterTime[m][t]);
  } else {
    m_fExposureTime = static_cast<float>(cSlideExposureTime[m][t]);
    m_fProfileExposure = static_cast<float>(cSlideExposureTime[m][t]);
  }
  for (DWORD c = 0; c < 3; ++c)
    m_fSepExposure[c] = NegativeFilm() ? static_cast<float>(cFilmExposureGain[m][k][c] * cBasicShutterTime[m][t]) : 0.0f;

  const bool fullSpeed = m_byConnection == 1;
  const double rate = fullSpeed ? kFullSpeedBytesPerSecond : kHighSpeedBytesPerSecond;
  double usb = m_dwRawLineBytes / rate;
  if (!m_bXpa && m_bWide && fullSpeed && (m_wResX == 100 || m_wResX == 1200))
    usb = m_dwRawLineBytes * 0.5 / kFullSpeedBytesPerSecond;
  const DWORD dA = cal::UsbDummyLines(usb, m_fExposureTime, 0.45);
  const DWORD dB = cal::MotorDummyLines(MotorBaseDpi(), ThirdStepTime(), m_wResY, m_fExposureTime);
  // A line must last long enough for both the USB transfer and the motor, so the larger demand
  // wins. The limit of 255 keeps the count within its byte.
  m_byDummyLines = static_cast<BYTE>(std::min<DWORD>(std::max(dA, dB), 255));

  // Profile lines carry two bytes a sample, with three channels in colour mode 0 and one
  // otherwise.
  const double bytes = static_cast<double>(ProfilePixels()) * (m_nColorMode == 0 ? 3 : 1) * 2;
  const DWORD dA2 = cal::UsbDummyLines(bytes / rate, m_fProfileExposure, 0.5);
  // Preview takes the first entry of this group in cProfileScanLines, and timing mode t the entry
  // after it by t + 1.
  const DWORD i = m_bPreview ? 0 : t + 1;
  double span = m_bXpa ? 0.24 : m_fFlatbedMargin;
  // The margin comes from the device data record: a value that is not a
  // positive distance would divide by zero here.
  if (!(span > 0.0) || !std::isfinite(span)) span = 0.24;
  // Line density of the profile scan: 72 lines over a span of 0.24 give 300. The minimum of 1
  // keeps the divisor in MotorDummyLines from being zero.
  const double rp = std::max(1.0, std::trunc(cProfileScanLines[13 + i] / span + 0.5));
  const DWORD dB2 = cal::MotorDummyLines(MotorBaseDpi(), SecondStepTime(), rp, m_fProfileExposure);
  m_byProfileDummyLines = static_cast<BYTE>(std::min<DWORD>(std::max(dA2, dB2), 255));
}

// ---------------------------------------------------------------------------
// The calibration before a scan

void ToolkitCalibration::Calibration() {
  const DWORD start = GetTickCount();
  const DWORD m = m_nModel & 3;
  const DWORD s = m_nSensorModel & 7;
  const DWORD t = std::min<DWORD>(m_nTimingMode, 11);
  // Each record word holds one bit per timing mode, so mode 3 counts as calibrated when bit 3 is
  // set.
  const DWORD maskOffset = m_bXpa ? kRecMaskXpa : (m_bColorOrPreview ? kRecMaskColour : kRecMaskGrey);
  const bool calibrated = (RecordWord(maskOffset) >> t) & 1;

  // Two separate decisions: full repeats the front-end search, redo scans the profiles again.
  // Reuse needs the mode's bit, a stable lamp and no m_bNegativeSeen. Even then redo turns false
  // only without m_bXpa and when ReadProfileData returns 0.
  bool full = true;
  bool redo = true;
  if (calibrated && m_bLampStable && !m_bNegativeSeen) {
    full = false;
    if (!m_bXpa) redo = m_Ops.ReadProfileData(m_wWhiteProfile.data(), m_wBlackProfile.data()) != 0;
  }

  // The carriage has to be in place before CorrectAspCoding, whose gain search already measures
  // light. When the cached profiles are used, it is not moved.
  if (m_bXpa)
    m_Ops.MoveCarriage(static_cast<int16_t>(m_wLightBoxLine), 0.0f);
  else if (redo)
    m_Ops.MoveCarriage(static_cast<int16_t>(m_wTemplateLine), static_cast<float>(SecondStepTime()));

  if (full) {
    CorrectAspCoding();
    if (cDefaultLampPWMCode[m][m_bCcdChanged ? 1 : 0][m_bXpa ? 1 : 0] == 255 && cLightType[s] == 0 && !m_bPreview)
      CalBusyWait(3000);
  }
  // On the reuse path CorrectAspCoding did not run, so the stored clamps, offsets and gains are
  // loaded here before any profile scan.
  LoadAspCoding();
  DecideIntegraTime();

  if (redo) {
    SampleWhiteProfile();
    SampleBlackProfile();
    if (!m_bXpaShifted) {
      // The motor must be at rest before the homing move starts; the position is then set to 0 to
      // match. With m_bXpaShifted set, the carriage stays where it is.
      m_Ops.WaitMotorStill();
      m_Ops.StartAutoGoHome(static_cast<float>(SecondStepTime()));
      m_Ops.SetCarriagePos(0);
    }
    // The profiles are cached before smoothing and correction. A later run that reads them back
    // goes through both steps below, so saving afterwards would apply them twice.
    if (!m_bXpa) m_Ops.SaveProfileData(m_wWhiteProfile.data(), m_wBlackProfile.data());
  }
  if (cSensorType[s] == 0) SmoothShadingData();
  CorrectShadingData();

  const BYTE* record = m_Ops.DataRecord();
  const DWORD storedMode = record[kRecStoredTimingMode] | (record[kRecStoredTimingMode + 1] << 8) |
                           (record[kRecStoredTimingMode + 2] << 16) |
                           (static_cast<DWORD>(record[kRecStoredTimingMode + 3]) << 24);
  // The download is skipped only if the profiles came from the cache and the record names the same
  // timing mode and source. After a new scan the table is sent again.
  const bool tableHeld = !redo && storedMode == t && record[kRecAdapterSelected] == m_bXpa;
  if (!tableHeld) {
    m_Ops.WaitMotorStill();
    m_Ops.DownLoadShadingData(0, ProfilePixels(), m_wBlackProfile.data());
    m_Ops.DownLoadShadingData(1, ProfilePixels(), m_wWhiteProfile.data());
  }
  m_dwCalibrationMs = GetTickCount() - start;
}

}  // namespace morx

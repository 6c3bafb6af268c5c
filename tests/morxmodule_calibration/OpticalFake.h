// A scripted optical model behind the calibration operations: two lamps
// with PWM and a warm-up curve, an AFE whose dark level falls with the
// offset magnitude and whose gain follows the type-3 code law, a white
// strip with per-pixel non-uniformity, a dark pattern, and programmable
// template images (reference mark, light box). Scans are answered from the
// last programmed block; every call is counted.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "CalibrationOps.h"
#include "MacFunctions.h"
#include "ModelTables.h"
#include "zkclock.h"

namespace morx::test {

using namespace morx::cal;

// Fields of the packed parameter block, read by value (a reference to a
// packed field may be misaligned).
template <typename T>
T Got(T v) {
  return v;
}

struct Optics {
  double dark[3] = {4000, 4200, 3900};  // at offset 0, gain 1
  double darkPerCode = 20;              // dark falls this much per offset code
  double darkCurve = 0;                 // extra fall per code^2 (non-linear AFE)
  bool darkFrozen = false;              // the offset has no effect
  double white[3] = {70000, 72000, 68000};  // light at gain 1, PWM 255, warm
  double warmDepth = 0.0;               // cold lamp gives (1 - depth) of its light
  double warmTauMs = 4000;              // warm-up time constant
  double flickerPct = 0.0;              // slow swing of the light (never settles)
  double pwmLaw = 1.0;                  // light grows with (pwm / 255)^law
  bool deadLamp = false;
  // Fixed pattern of the sensor: optical pixel u, channel c.
  std::function<double(DWORD u, DWORD c)> pattern = [](DWORD u, DWORD) { return 0.9 + 0.1 * ((u * 7919) % 101) / 100.0; };
  std::function<double(DWORD u, DWORD c)> darkPattern = [](DWORD u, DWORD) { return double((u * 31) % 64); };
  // Template scans: 8-bit green at pixel k, line l of the scan.
  std::function<BYTE(DWORD k, DWORD l, bool lit)> templ = [](DWORD, DWORD, bool lit) { return BYTE(lit ? 200 : 10); };
  // Every non-template sample passes here (noise, dust): channel, pixel of
  // the scan, line, clean value -> delivered value.
  std::function<double(DWORD c, DWORD k, DWORD l, double v)> hook = [](DWORD, DWORD, DWORD, double v) { return v; };
};

class OpticalFake : public CalibrationOps {
 public:
  explicit OpticalFake(DWORD model = 3) : m_model(model), m_work(19464192, 0), m_record(kRecordBytes, 0) {}

  Optics optics;

  // --- Operations ---
  void SwitchLampPower(BYTE lamp, BYTE on) override {
    const int x = lamp == 1 ? 1 : 0;
    selected = x;
    if (on && !lampOn[x]) litSince[x] = GetTickCount();
    lampOn[x] = on != 0;
    ++lampSwitches;
  }
  void SetLampLuminance(BYTE p) override {
    pwm = p;
    pwmLog.push_back(p);
  }
  BYTE GetLampStatus(BYTE lamp) override { return (lamp <= 1 && selected == lamp && lampOn[lamp]) ? 1 : 0; }
  void SetAspOffset(const int16_t* o) override {
    std::copy(o, o + 3, offset);
    ++offsetLoads;
  }
  void SetAspGainCode(const BYTE* g) override {
    std::copy(g, g + 3, gain);
    gainLog.push_back({g[0], g[1], g[2]});
  }
  void SetAspClamping(const BYTE* c) override { std::copy(c, c + 3, clamp); }
  void DownLoadShadingData(BYTE white, WORD pixels, const WORD* planes) override {
    downloads.push_back({white, pixels, planes[kPlaneWords - 1]});
  }
  BYTE PassScanParameter(ScanParamBlock* block, BYTE pixelWidth, BYTE dataFormat) override {
    block->Features |= kFeatFrontEnd1 | kFeatFrontEnd3;
    block->DriverWord = 0x8000;
    last = *block;
    lastWidth = pixelWidth;
    lastFormat = dataFormat;
    ++scans;
    if ((block->Features & kFeatStillMode) && block->TotalScanLines == 2) ++samplerScans;
    scanLog.push_back(*block);
    return answerSize;
  }
  INT ReadScanData(WORD lines, void* destination, INT fetchMode) override {
    ++reads;
    fetchModes.push_back(fetchMode);
    Produce(lines, destination);
    return readResult;
  }
  void CancelScan() override { ++cancels; }
  void StartAutoGoHome(float stepTime) override {
    homeStarts.push_back(stepTime);
    position = 0;
  }
  WORD MoveCarriage(int16_t target, float stepTime) override {
    moves.push_back({target, stepTime});
    position = target;
    return static_cast<WORD>(target);
  }
  BYTE WaitMotorStill() override { return 0; }
  void ReturnCarriage(BYTE fast) override {
    returns.push_back(fast);
    position = 0;
  }
  void SetCarriagePos(int16_t p) override { position = p; }
  BYTE* DataRecord() override { return m_record.data(); }
  BOOL SaveDataCache(const BYTE* record) override {
    saved.assign(record, record + kRecordBytes);
    return 1;
  }
  void SaveProfileData(const WORD* white, const WORD* black) override {
    cacheWhite.assign(white, white + kProfileWords);
    cacheBlack.assign(black, black + kProfileWords);
    ++cacheSaves;
  }
  BYTE ReadProfileData(WORD* white, WORD* black) override {
    ++cacheReads;
    if (!cacheWhite.empty()) {
      std::copy(cacheWhite.begin(), cacheWhite.end(), white);
      std::copy(cacheBlack.begin(), cacheBlack.end(), black);
    }
    return cacheOtherRecord;
  }
  BYTE* ImageWorkBuffer(DWORD* size) override {
    *size = static_cast<DWORD>(m_work.size());
    return m_work.data();
  }

  // --- Model ---
  double GainFactor(BYTE code) const { return 208.0 / (283.0 - code); }
  double Warm() const {
    const int x = selected;
    if (!lampOn[x] || optics.deadLamp) return 0.0;
    const double t = static_cast<double>(static_cast<DWORD>(GetTickCount() - litSince[x]));
    double w = 1.0 - optics.warmDepth * std::exp(-t / optics.warmTauMs);
    if (optics.flickerPct > 0) w *= 1.0 + optics.flickerPct / 100.0 * std::sin(6.2831853 * t / 7000.0);
    return w;
  }
  double Light(DWORD c, DWORD u) const {
    const double w = Warm();
    if (w <= 0) return 0;
    return optics.white[c] * std::pow(pwm / 255.0, optics.pwmLaw) * w * optics.pattern(u, c);
  }
  double DarkAt(DWORD c, DWORD u, int16_t off) const {
    const double o = std::abs(static_cast<int>(off));
    const double fall = optics.darkFrozen ? 0.0 : optics.darkPerCode * o + optics.darkCurve * o * o;
    return optics.dark[c] + optics.darkPattern(u, c) - fall;
  }
  double Sample16(DWORD c, DWORD u) const {
    double v = GainFactor(gain[c]) * (DarkAt(c, u, offset[c]) + Light(c, u));
    return std::clamp(std::trunc(v), 0.0, 65535.0);
  }

  // Fills `lines` lines as the controller would deliver them for `last`.
  void Produce(WORD lines, void* destination) {
    const ScanParamBlock& p = last;
    const DWORD pixels = p.ScanLinePixels;
    const bool mono = p.MonoFlag != 0;
    const bool wide = lastWidth == kPixelWidth16;
    const DWORD channels = mono ? 1 : 3;
    const double optical = cBasicResolution[m_model][0];
    const bool templ = (p.Features & kFeatCoverSmear) != 0;
    const bool lit = lampOn[selected] && !optics.deadLamp;
    for (DWORD l = 0; l < lines; ++l) {
      for (DWORD k = 0; k < pixels; ++k) {
        const DWORD u = p.ScanBeginPixel + static_cast<DWORD>(k * optical / std::max<DWORD>(p.PixelResolution, 1));
        for (DWORD ci = 0; ci < channels; ++ci) {
          const DWORD c = mono ? p.MonoChannel : ci;
          double v = 0;
          if (templ) {
            v = optics.templ(k, l, lit) * 256.0;
          } else {
            v = std::clamp(std::trunc(optics.hook(c, k, l, Sample16(c, u))), 0.0, 65535.0);
          }
          const size_t idx = (static_cast<size_t>(l) * pixels + k) * channels + ci;
          if (wide)
            static_cast<WORD*>(destination)[idx] = static_cast<WORD>(v);
          else
            static_cast<BYTE*>(destination)[idx] = static_cast<BYTE>(static_cast<DWORD>(v) >> 8);
        }
      }
    }
  }

  // --- Record helpers ---
  void SetRecordWord(DWORD off, WORD v) {
    m_record[off] = BYTE(v);
    m_record[off + 1] = BYTE(v >> 8);
  }
  WORD RecordWord(DWORD off) const { return WORD(m_record[off] | (m_record[off + 1] << 8)); }

  // --- State and counters ---
  bool lampOn[2] = {false, false};
  DWORD litSince[2] = {0, 0};
  int selected = 0;
  BYTE pwm = 255;
  int16_t offset[3] = {0, 0, 0};
  BYTE gain[3] = {75, 75, 75};
  BYTE clamp[3] = {0, 0, 0};
  ScanParamBlock last;
  BYTE lastWidth = 0, lastFormat = 0;
  BYTE answerSize = kScanParamSize;
  INT readResult = 0;
  int scans = 0, samplerScans = 0, reads = 0, cancels = 0, lampSwitches = 0, offsetLoads = 0;
  int cacheSaves = 0, cacheReads = 0;
  BYTE cacheOtherRecord = 0;
  int16_t position = 0;
  struct Download {
    BYTE white;
    WORD pixels;
    WORD target;
  };
  struct Move {
    int16_t target;
    float stepTime;
  };
  std::vector<Download> downloads;
  std::vector<Move> moves;
  std::vector<float> homeStarts;
  std::vector<BYTE> returns;
  std::vector<BYTE> pwmLog;
  std::vector<std::vector<BYTE>> gainLog;
  std::vector<INT> fetchModes;
  std::vector<ScanParamBlock> scanLog;
  std::vector<BYTE> saved;
  std::vector<WORD> cacheWhite, cacheBlack;

 private:
  DWORD m_model;
  std::vector<BYTE> m_work;
  std::vector<BYTE> m_record;
};

}  // namespace morx::test

/*
 * Programs a scanner controller through its registers, moves the carriage, switches the lamps and
 * reads image lines back. InitiateAsic and LogDeviceProperty supply the clock, resolution and
 * model row that later calculations use. SetScanParameter checks a request, programs and starts
 * the scan and waits for the first data; ReadScanData then delivers lines until the scan is
 * cancelled. These methods share m_ScanParam, m_dwBytesPerLine and m_dwScanLength, where a length
 * of 0 means there is nothing to read. Shading takes two calls, dark before white, because the
 * white call computes gains from the stored dark levels.
 */
#include "Asic.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "MacFunctions.h"
#include "ModelTables.h"
#include "PollWait.h"

namespace morx {

namespace {

void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Debug(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 255 characters and still end in a NUL.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  OutputDebugString(text);
}

// 16-bit value of a non-negative quantity, saturating instead of wrapping.
WORD Saturate16(double v) {
  // Written as a negated comparison so that NaN also gives 0; converting NaN to an integer would
  // be undefined.
  if (!(v > 0)) return 0;
  if (v >= 65535.0) return 0xFFFF;
  return static_cast<WORD>(v);
}

// Drops the fraction and limits the result to 32 bits; negative values and NaN give 0.
DWORD Trunc(double v) { return v > 0 ? (v >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<DWORD>(v)) : 0; }

bool Finite(float v) { return std::isfinite(v); }

}  // namespace

// Both shading buffers start zeroed, so a white download without an earlier dark one subtracts
// zero.
Asic::Asic()
    : m_szAsicName{'G', 'L', '8', '4', '1', 'U', '2', 0},
      m_pShading(new WORD[kShadingWords]()),
      m_pShadingImage(new WORD[kShadingWords]()),
      m_pGLAPI(std::make_unique<GLAPI>()) {}

Asic::~Asic() {
  if (m_hButtonTimer) CloseHandle(m_hButtonTimer);
  m_hButtonTimer = nullptr;
}

// ---------------------------------------------------------------------------
// Bring-up and property records

void Asic::UpdatePixelPeriod() {
  const SharedSettings& sh = Ctrl().Shared();
  // Without a known AFE clock the last value stands: a zero period would
  // divide every exposure below.
  if (sh.afeClock == 0) return;
  // The result is in milliseconds per pixel: 6 mode clocks at an afeClock of 48 give 6 / 48000 =
  // 0.000125.
  m_dPixelPeriod = static_cast<double>(sh.scanModeClocks) / (static_cast<double>(sh.afeClock) * 1000.0);
}

BOOL Asic::InitiateAsic() {
  const BOOL driver = m_pGLAPI->InitializeDriver();
  const BOOL scanner = m_pGLAPI->InitializeScanner();
  // lampSelect counts from 1, so 1 becomes 0 and 2 becomes 1, matching what SwitchLampPower
  // stores.
  m_iLampIsXpa = Ctrl().Shared().lampSelect - 1;
  UpdatePixelPeriod();
  m_iVertResolution = m_pGLAPI->GetVertResolution();
  m_iHalfStep = m_pGLAPI->GetHalfStepScanSetting();
  m_iStaggerDifference = m_pGLAPI->GetStaggerCCDLineDifference();
  Ctrl().SetExtGPIODir(1);
  std::memset(&m_PrevParam, 0, sizeof m_PrevParam);
  m_dwPrevFeatures = 0;
  const DWORD size = Ctrl().Shared().bufferSizeWord;
  // The record sits at the end of the buffer, addressed in units of 16. A buffer smaller than the
  // record gives address 0, since the unsigned subtraction would wrap.
  m_wDataCacheAddress = static_cast<WORD>(size >= kRecordSize ? (size - kRecordSize) / 16 : 0);
  m_FastMove = {};
  m_pGLAPI->GetFastMoveSlope(&m_FastMove);
  const BOOL bus = Ctrl().InitiateBus();
  // A driver or scanner bring-up that failed is not a working device, whatever
  // the bus answers.
  return (bus && driver && scanner) ? 1 : 0;
}

BOOL Asic::ClearOffAsic() {
  m_FastMove = {};
  return m_pGLAPI->TerminateDriver();
}

BOOL Asic::LogDeviceProperty(BYTE* size, DeviceProperty* record) {
  // The size is reported even without a record, so a caller can ask for it first.
  if (size) *size = kDevicePropertySize;
  if (!record) return 0;
  m_DeviceProperty = *record;
  Ctrl().BindDevice(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(record->deviceHandle)));
  const BYTE ccd = GetCCDType();
  DRIVERPARAM param{8, nullptr};
  if (ccd != 0) {
    record->sensorModel = 2;
    param.name = "Mirabex_sony";
    // The row picks this model's entries in the iModel_ and fModel_ tables, and GLAPI is given the
    // same row below.
    m_iModelRow = 1;
  } else {
    record->sensorModel = 3;
    param.name = "Mirabex";
    m_iModelRow = 0;
  }
  // m_DeviceProperty was copied before the sensor model was known, so the field is brought up to
  // date here.
  m_DeviceProperty.sensorModel = record->sensorModel;
  m_pGLAPI->SetModelRow(m_iModelRow);
  m_dwXpaAdapterFlag = 0xFFFFFFFFu;
  // A zero here is allowed: the scan and homing code then falls back on m_iVertResolution.
  m_wMotorBase = record->motorResolution;
  return m_pGLAPI->SetDriverParameters(&param);
}

BOOL Asic::GetAsicProperty(BYTE* size, AsicProperty* record) {
  if (size) *size = sizeof(AsicProperty);
  if (!record) return 0;
  std::memcpy(record->name, m_szAsicName, sizeof record->name);
  record->value = m_wAsicValue;
  WORD vendor = 0, product = 0;
  Ctrl().GetID(&vendor, &product);
  record->vendorId = vendor;
  record->productId = product;
  BYTE connection = 1;
  // The connection type is also kept in m_iConnection, because SetScanParameter chooses motor
  // settings by it. It starts as 1 in case the call leaves it unset.
  const BOOL ok = m_pGLAPI->GetConnectionType(&connection);
  m_iConnection = connection;
  record->connection = connection;
  record->byte15 = 0x89;
  record->word16 = 0x924;
  record->word20 = 0x4924;
  // Bits 0 to 10 get fixed values, with 0, 3 and 7 clear and the others set; higher bits keep what
  // the caller passed in.
  record->capabilities = (record->capabilities & ~0x89u) | 0x776u;
  return ok;
}

// Turns the width code into bits per sample; an unknown code counts as 8.
DWORD Asic::Enum2Color(BYTE pixelWidth) {
  switch (pixelWidth) {
    case PW_1: return 1;
    case PW_2: return 2;
    case PW_4: return 4;
    case PW_10: return 10;
    case PW_12: return 12;
    case PW_14: return 14;
    case PW_16: return 16;
    default: return 8;
  }
}

WORD Asic::LinePeriod(DWORD optical, DWORD lump, DWORD tg, float exposureMs, double periodMs) {
  // Each of these would be a divisor below; 0 is returned instead of dividing by zero.
  if (lump == 0 || tg == 0 || !(periodMs > 0)) return 0;
  const DWORD E = optical == 1200 ? 10800 : optical == 600 ? 5420 : 21600;
  const DWORD lower = (E / lump) / tg;
  // The larger of a fixed minimum and the exposure wins. At optical 1200, lump 2 and tg 1 the
  // minimum is 10800 / 2 = 5400, so an exposure of 8000 pixel periods gives 8000 and one of 4000
  // gives 5400.
  const DWORD fromExposure = Trunc((exposureMs / periodMs + 0.5) / tg);
  return Saturate16(static_cast<double>(std::max(lower, fromExposure)));
}

void Asic::ShowScanParameter(const sKesstoParam* p) {
  if (!p) return;
  Debug("======== Scan Parameters ========\n");
  Debug("ScanBeginPixel : %d\n", p->ScanBeginPixel);
  Debug("ScanLinePixels : %d\n", p->ScanLinePixels);
  Debug("ScanBeginLine : %d\n", p->ScanBeginLine);
  Debug("TotalScanLines : %d\n", p->TotalScanLines);
  Debug("PixelResolution : %d\n", p->PixelResolution);
  Debug("MotorResolution : %d\n", p->MotorResolution);
  Debug("MonoChannel : %d\n", p->MonoChannel);
  Debug("ExposureTime : %2.3f\n", static_cast<double>(p->ExposureTime));
  Debug("LumpPixels : %d\n", p->LumpPixels);
  Debug("DummyLines : %d\n", p->DummyLines);
  Debug("Features.StillMode : %d\n", (p->Features & kFeatStillMode) ? 1 : 0);
  Debug("Features.Acceleration : %d\n", (p->Features & kFeatAcceleration) ? 1 : 0);
  Debug("Features.RepeatParams : %d\n", (p->Features & kFeatRepeatParams) ? 1 : 0);
  Debug("Features.AlignColor : %d\n", (p->Features & kFeatAlignColor) ? 1 : 0);
  Debug("Features.CoverSmear : %d\n", (p->Features & kFeatCoverSmear) ? 1 : 0);
  Debug("======================================= \n");
}

// ---------------------------------------------------------------------------
// Scan programming

INT Asic::ScanStepFactor() const { return 1 << (m_pGLAPI->Ctrl().Image(0x67) >> 6); }
// The top two bits of the register image select 1, 2, 4 or 8: an image of 0x80 gives 1 << 2 = 4.
// ScanStepFactor reads 0x67 in the same way.
INT Asic::FastStepFactor() const { return 1 << (m_pGLAPI->Ctrl().Image(0x68) >> 6); }

bool Asic::ValidScanParameter(const sKesstoParam& p) const {
  if (p.Features & kFeatRepeatParams) return true;  // only the length changes
  // The resolutions are divisors in the set-up, and a lump of 0 would turn LumpPixels - 1 into a
  // huge unsigned value.
  if (p.LumpPixels < 1 || p.PixelResolution == 0 || p.MotorResolution == 0) return false;
  if (!Finite(p.ExposureTime) || p.ExposureTime <= 0) return false;
  for (float e : p.SeparatedExposure)
    if (!Finite(e) || e < 0) return false;
  if (!(m_dPixelPeriod > 0) || !std::isfinite(m_dPixelPeriod)) return false;
  // A moving scan needs at least one source for the motor base resolution; a still scan does
  // without.
  if (!(p.Features & kFeatStillMode) && m_wMotorBase == 0 && m_iVertResolution == 0) return false;
  // The right margin must fit the 16-bit register pair.
  const DWORD optical = m_pGLAPI->Ctrl().GetOpticalResolution();
  // The width is converted to optical pixels: 5100 pixels at 600 on an optical 1200 are 10200, so
  // a start of 100 ends at 10300. Working in double keeps large inputs from wrapping past the
  // check.
  const double end = p.ScanBeginPixel + std::trunc(static_cast<double>(p.ScanLinePixels) * optical / p.PixelResolution);
  if (end > 65535.0) return false;
  if (p.Mono && p.MonoChannel > 2) return false;
  return true;
}

void Asic::ArmButtonTimer() {
  if (!m_hButtonTimer) return;
  LARGE_INTEGER due{};
  // A negative due time is relative and counts in 100 ns units, so this is one second from now.
  // The period of 0 makes the timer fire once per arming.
  due.QuadPart = -10000000LL;
  SetWaitableTimer(m_hButtonTimer, &due, 0, nullptr, nullptr, FALSE);
}

BOOL Asic::WaitForImageData() {
  ScanCtrl& c = Ctrl();
  // The handshake poll sleeps 5 ms (one tick) between reads; both waits
  // share one deadline.
  PollWait wait(kScanStartTimeoutMs);
  for (;;) {
    BYTE s = 0;
    if (!c.ReadRegister(0x41, &s)) return 0;
    // The first wait ends when bit 0x10 is set or bit 0x40 is clear; a failed register read ends
    // it with an error.
    if ((s & 0x10) || !(s & 0x40)) break;
    if (!wait.Again()) {
      Debug("SetScanParameter: controller handshake not seen within %u ms\n", kScanStartTimeoutMs);
      return 0;
    }
  }
  for (;;) {
    DWORD words = 0;
    if (!c.ReadTriRegister(0x42, &words)) return 0;
    // The counter has 19 bits and counts words, hence the halved byte length. For 15300 bytes per
    // line the wait lasts until more than 7650 words are there.
    if ((words & 0x7FFFF) > m_dwBytesPerLine / 2) break;
    if (!wait.Again()) {
      Debug("SetScanParameter: no image data within %u ms\n", kScanStartTimeoutMs);
      return 0;
    }
  }
  return 1;
}

BOOL Asic::SetScanParameter(BYTE* size, void* param) {
  if (size) *size = sizeof(sKesstoParam);
  if (!param) return 0;
  sKesstoParam incoming;
  std::memcpy(&incoming, param, sizeof incoming);
  // The period is refreshed before the check because ValidScanParameter tests it.
  UpdatePixelPeriod();
  // Every value that divides or bounds something is checked before any
  // member or register changes.
  if (!ValidScanParameter(incoming)) {
    Debug("SetScanParameter: invalid scan parameters\n");
    return 0;
  }
  ScanCtrl& c = Ctrl();
  GLAPI& g = *m_pGLAPI;
  const INT row = m_iModelRow;

  // 1.
  const BYTE status[5] = {1, 2, 3, 2, 1};
  c.WriteBuffer(static_cast<WORD>(c.Shared().stateWordAddress + 32), status, sizeof status);
  m_ScanParam = incoming;
  sKesstoParam& p = m_ScanParam;
  // DummyLines goes into the low four bits of register 0x1E, so 15 is the largest value that fits.
  if (p.DummyLines > 15) p.DummyLines = 15;
  const DWORD features = p.Features;
  const bool still = features & kFeatStillMode;
  bool align = features & kFeatAlignColor;

  // 2.
  if (!(features & kFeatRepeatParams)) c.WaitMotorStop();
  // This must come before the timer and the scan length are set up below, because CancelScan
  // clears both.
  if (m_iScanRunning) CancelScan();

  // 3.
  m_PrevParam = p;
  m_dwPrevFeatures = p.Features;
  c.SetIOMode(kIoBuffered);

  // Stays 1 or becomes 2. At 2 the last fast-slope entry is doubled and backtracking is disabled.
  INT a = 1;
  if (!(features & kFeatRepeatParams)) {
    const double period = m_dPixelPeriod;
    const WORD pr = p.PixelResolution, mr = p.MotorResolution;
    const DWORD optical = c.GetOpticalResolution();
    // A double, so that the divisions by mr below keep their fraction.
    const double motorBase = m_wMotorBase ? m_wMotorBase : m_iVertResolution;

    // 5. Exposure mode.
    const bool separated = p.SeparatedExposure[0] != 0 || p.SeparatedExposure[1] != 0 || p.SeparatedExposure[2] != 0;
    DWORD tg;
    DWORD tgMode;
    if (separated) {
      g.SetSeparateExposure(1);
      tg = pr <= 1200 ? 4 : 8;
      const INT idx = g.GetAccelConfigIndex(p.LumpPixels);
      // C is the common end point, and each channel starts earlier the longer it is exposed. With
      // tg 4 and 16000 pixel periods of exposure C is 4000 + 25 = 4025; a channel of 12000 periods
      // gets 4025 - 3000 = 1025.
      const INT C = static_cast<INT>(Trunc(p.ExposureTime / period / tg)) + static_cast<INT>(100 / tg);
      for (int ch = 0; ch < 3; ++ch)
        m_sSeparated[ch] = static_cast<int16_t>(C - static_cast<INT>(Trunc(p.SeparatedExposure[ch] / period / tg)));
      const float dummy = (idx >= 0 && idx < kSpeedsTblLen) ? fModel_DummyExposure[row][idx] : 0.0f;
      // The register takes the high byte of the pixel count: 1000 pixels are written as 3. A lump
      // without a table entry uses a dummy exposure of 0.
      c.SetEXPDMY(static_cast<BYTE>(Trunc(dummy / period) >> 8));
      for (int ch = 0; ch < 3; ++ch) c.SetSeparatedExposure(ch, static_cast<WORD>(m_sSeparated[ch]));
      tgMode = 2;
    } else {
      g.SetSeparateExposure(0);
      tg = pr <= 1200 ? 1 : 8;
      tgMode = 0;
    }

    // 6.
    if (align) {
      // A timer still open is closed first, or its handle would leak. ReadScanData takes the
      // presence of the new one as the sign to poll the buttons.
      if (m_hButtonTimer) CloseHandle(m_hButtonTimer);
      m_hButtonTimer = CreateWaitableTimer(nullptr, TRUE, "HotKeyTimer");
      ArmButtonTimer();
    }

    // 7.
    c.SetTGTime(tg);
    const DWORD bits = Enum2Color(p.PixelWidth);
    const INT depth = static_cast<INT>(p.Mono ? bits : bits * 3);
    // From here on the stored PixelWidth holds bits per sample, no longer the code the caller
    // passed.
    p.PixelWidth = static_cast<BYTE>(bits);

    // 8.
    if (align && (pr > 1200 || (pr == 1200 && m_iConnection == 1 && !separated))) a = 2;

    // 9.
    tagScanParameter sp{};
    sp.wXResolution = pr;
    sp.wYResolution = mr;
    sp.wBeginPixel = p.ScanBeginPixel;
    sp.wBeginLine = p.ScanBeginLine;
    sp.wLinePixels = p.ScanLinePixels;
    sp.wTotalLines = p.TotalScanLines;
    sp.byDepth = static_cast<BYTE>(depth);
    sp.byMonoChannel = p.MonoChannel;
    sp.byDriver = static_cast<BYTE>(p.DriverByte);
    g.SetScanParameter(&sp);

    // 10. Motor speed in pulses per second.
    const double speed = motorBase > 0 ? 1.0 / ((p.DummyLines + 1) * static_cast<double>(p.ExposureTime) / tg / 1000.0) /
                                             (mr / motorBase)
                                       : 0.0;
    // Speed example: 4 ms per line with tg 1 and no dummy lines is 250 lines a second; at mr 600
    // on a base of 1200 each line takes 2 pulses, so 500. Slow aligned scans get 2 here, except at
    // 1200 on connection 2.
    if (!separated && align && tg * speed <= 300) a = (pr == 1200 && m_iConnection == 2) ? 1 : 2;

    // 11.
    const double ratio = (m_DeviceProperty.motorResolution < mr && m_DeviceProperty.motorResolution > 0)
                             ? static_cast<double>(m_DeviceProperty.motorResolution) / mr
                             : 1.0;

    // 12.
    bool fastOn = p.ScanBeginLine >= 261;
    // Provisional: step 17 switches the fast move off again if the slopes turn out longer than the
    // distance to the first line.
    c.EnableFastMoveSlope(fastOn ? 1 : 0);

    // 13. Line period.
    const WORD linePeriod = LinePeriod(optical, p.LumpPixels, tg, p.ExposureTime, period);
    c.SetScanAcceleration(p.LumpPixels);
    c.WriteTwiRegister(0x38, linePeriod);
    g.SetSensorSetting();
    if (separated) c.SetCKSEL(p.LumpPixels - 1u);
    const INT fullStep = iModel_Motor_Full_Step_Go_Home[row];
    const INT fastStyle = fullStep ? 1 : 2;
    c.SetMotorStepStyle(1, fastStyle);

    // 14. Fast slope.
    if (still) {
      // Four equal entries make a flat table without a ramp; a still scan also leaves the motor
      // power bit off further down.
      const WORD four[4] = {linePeriod, linePeriod, linePeriod, linePeriod};
      c.SetFastSlopeTable(four, 4);
      c.SetScanSlopeTable(four, 4);
      c.WriteRegister(0x22, 1);
      c.WriteRegister(0x23, 1);
      c.WriteRegister(0x02, static_cast<BYTE>(c.Image(0x02) & ~0x08));
    } else {
      c.WaitMotorStop();
      const DWORD tgNow = c.GetTGTime();
      if (m_FastMove.count > 0 && m_FastMove.table.size() >= m_FastMove.count) {
        // Works on a copy, because m_FastMove keeps the undivided periods for the next scan with
        // another TG time.
        std::vector<WORD> fast(m_FastMove.table.begin(), m_FastMove.table.begin() + m_FastMove.count);
        for (auto& e : fast) e = static_cast<WORD>(e / tgNow);
        // The doubling saturates: a last entry of 40000 becomes 65535 and not 14464.
        if (a > 1) fast.back() = Saturate16(2.0 * fast.back());
        c.SetFastSlopeTable(fast.data(), static_cast<DWORD>(fast.size()));
      }
      c.SetMotorStepStyle(1, fastStyle);
    }

    // 15.
    c.SetAFEMode(1);
    const INT speedIndex = g.CurrentSpeedIndex();
    // A speed index outside the table gives 0 instead of reading past the row.
    c.SetDummyPixelReparation(static_cast<DWORD>(
        (speedIndex >= 0 && speedIndex < kSpeedsTblLen) ? iModel_DummyPixelReparation[row][speedIndex] : 0));
    c.WriteConfigTable(1);
    c.SetTGTime(tg);
    if (separated) c.SetCKSEL(p.LumpPixels - 1u);
    c.EnableShading((features & (kFeatShadingA | kFeatShadingB)) ? 1 : 0);
    c.SetTGTime(tg);
    c.EnableGamma((features & kFeatGamma) ? 1 : 0);
    c.EnableAutoGoHome((features & kFeatAutoGoHome) ? 1 : 0);
    c.m_byStepMultiplier = static_cast<BYTE>(p.DummyLines + 1);
    // The low half of 0x1E holds the dummy lines and the high half the watchdog value of step 23,
    // so each write keeps the other half.
    c.WriteRegister(0x1E, static_cast<BYTE>((c.Image(0x1E) & 0xF0) | (p.DummyLines & 0x0F)));
    c.DisableBackTrack(0);
    c.SetMotorDirect(1);
    c.SetMotorPowerBit(still ? 0 : 1);
    if (mr < 300) Sleep(100);

    // 16. Scan speed.
    WORD lineValue = linePeriod;
    // Three cases follow: no motion, a short fixed ramp, and a full acceleration slope. Only the
    // last one replaces lineValue, with a period that fits the slope's final speed.
    if (still) {
      g.SetScanAbsSpeed(0);
    } else if (!(features & kFeatAcceleration)) {
      const double f = motorBase / mr;
      c.SetMotorStepStyle(0, 2);
      c.SetMotorStepStyle(1, 2);
      c.WriteRegister(0x02, static_cast<BYTE>(c.Image(0x02) & ~0x08));
      // n is the time of one line in motor units and f the steps per line. With a line period of
      // 8000, step factor 4 and f = 2, n is 2000 and the entries fall from about 1700 over 1450
      // and 1180 to 1000, within LimitPeriod's bounds.
      const DWORD n = (p.DummyLines + 1u) * linePeriod / static_cast<DWORD>(ScanStepFactor());
      const WORD e1 = LimitPeriod(n * 1.45 / f), e2 = LimitPeriod(n * 1.18 / f), e3 = LimitPeriod(n / f),
                 e0 = LimitPeriod(n * 1.7 / f);
      const DWORD three = 3u * linePeriod;
      // If the first three steps together are shorter than three line periods, the first one alone
      // is stretched to three.
      const WORD first = (static_cast<DWORD>(e0) + e1 + e2 < three) ? LimitPeriod(three) : e0;
      const WORD table[4] = {first, e1, e2, e3};
      c.SetScanSlopeTable(table, 4);
      c.SetFastSlopeTable(table, 4);
      const double rounded = std::trunc(speed + 0.5);
      c.WriteRegister(0x80, rounded >= 701 ? 0xFF : rounded < 251 ? 0xAA : 0x55);
      c.DisableBackTrack(0);
      c.WriteRegister(0x22, 1);
      c.WriteRegister(0x23, 1);
    } else {
      c.WriteTwiRegister(0x38, linePeriod);
      INT k = g.GetMotorStepStyleSetting(mr);
      // Some combinations of connection and resolution override the step style chosen by motor
      // resolution.
      if (m_iConnection == 1 && !separated && ((pr == 600 && depth == 48) || pr == 1200)) k = 4;
      else if (m_iConnection == 2 && pr == 1200 && !separated) k = 1;
      c.SetMotorStepStyle(0, k);
      if (iModel_Use_External_Motor_Slope[row] && g.CurveCount() > 0) g.SetActiveSlopeTable(mr);
      Debug("Motor speed = %d PPS\n", static_cast<INT>(speed));
      c.DisableBackTrack(a > 1 ? 1 : 0);
      g.SetScanAbsSpeed(speed);
      if (!separated) {
        if (m_iConnection == 1 && (pr == 200 || pr == 300 || pr == 600 || pr == 1200)) {
          const double v = tg * speed;
          c.WriteRegister(0x80, v >= 5128 ? 0xFF : v >= 1250 ? 0xF5 : v >= 500 ? 0xFA : 0xF0);
        } else if (m_iConnection == 2 && pr == 600) {
          c.WriteRegister(0x80, 0xF5);
        }
      }
      // Reads the last entry of the slope just loaded, so it must follow SetScanAbsSpeed.
      const double last = c.LastScanSlopePeriod();
      const double per = std::trunc(motorBase / mr * last / (p.DummyLines + 1));
      // Derives the line period from the motor's final speed. With a last entry of 2000, 2 steps
      // per line and no dummy lines, per is 4000; step factor 4 then gives 4 * 3999 + 1 = 15997.
      lineValue = Saturate16(ScanStepFactor() * (per - 1) + 1);
      g.SetScanBackTrackStep(mr);
      if (pr > 1200 && m_iConnection == 1) c.WriteRegister(0x20, 0x40);
    }

    // 17. Feed before the first line.
    {
      const INT fastFactor = FastStepFactor(), scanFactor = ScanStepFactor();
      const double L = p.ScanBeginLine;
      // A is the distance the ramps use up. With a fast slope of 500 at factor 4, and 32 + 224 at
      // scan factor 4, it is 250 + 64 = 314; a start no further away than that has no room for a
      // fast move.
      const INT A = 2 * c.m_wFastSlopeLength / fastFactor + (c.Image(0x1F) + c.m_wScanSlopeLength) / scanFactor;
      if (fastOn && L / ratio <= A) fastOn = false;
      if (align && iModel_Single_Slope_Preview[row] &&
          ((pr <= 200 && m_iConnection == 2) || (pr <= 100 && m_iConnection == 1)))
        fastOn = false;
      if (!fastOn) c.EnableFastMoveSlope(0);
      double feed;
      if (fastOn) {
        const INT m = fastFactor <= 4 ? fastFactor : 1;
        // For L = 400 and A = 314 at factor 4, the feed is 4 * 86 = 344.
        feed = (L / ratio <= A) ? 1 : std::trunc(m * (L - A));
      } else {
        // At least 1, because B divides by it and a small ratio would truncate to 0.
        const INT q = std::max(1, static_cast<INT>(ratio * scanFactor));
        const INT B = c.m_wScanSlopeLength / q;
        feed = (L / ratio <= B) ? 1 : std::trunc((L / ratio - B) * q);
      }
      c.SetFeedSteps(Saturate16(feed));
    }

    // 18.
    c.WriteTwiRegister(0x38, lineValue);
    g.SetScanResolution(pr, p.LumpPixels);
    const DWORD width = Trunc(static_cast<double>(p.ScanLinePixels) * optical / pr);
    // The right edge fits 16 bits because ValidScanParameter has already rejected larger ones.
    g.SetScanMargin(p.ScanBeginPixel, static_cast<WORD>(p.ScanBeginPixel + width), p.LumpPixels);

    // 19.
    c.SetColorDepth(depth);
    // 0 stands for colour; a mono scan passes its channel 0 to 2 as 1 to 3.
    c.SetFilterChannel(p.Mono ? p.MonoChannel + 1 : 0);
    m_dwBytesPerLine = c.CalcImageRawDataLen(p.ScanLinePixels, depth);
    // The two cases meet at the limit, as 5000 * 1.5 is 7500.
    c.SetWordPerLine(m_dwBytesPerLine < 5000 ? 7500 : Trunc(m_dwBytesPerLine * 1.5));

    // 20.
    INT d = static_cast<INT>(c.GetLineDifference(mr));
    c.SetColorLineDistance(d);
    const bool atOptical = pr == optical;
    // Alignment goes on only for 24 and 48 bit colour or for mono at the optical resolution. The
    // feature bit in m_ScanParam stays set, so ReadScanData also looks at the ring size.
    if (align && depth != 24 && depth != 48 && !(p.Mono && atOptical)) align = false;

    // 21. Colour-alignment lines.
    INT X = 0;
    if (align) {
      if (!p.Mono && atOptical && g.StaggeredCcd()) {
        // Staggered colour at the optical resolution: every channel row also
        // takes its partner row t lines later, so the ring holds 2d + t + 1
        // lines; with only 2d + 1 the partners of the later rows would wrap
        // onto old lines.
        const INT t = static_cast<INT>(std::trunc(m_iStaggerDifference / (static_cast<double>(pr) / mr)));
        // With d = 8 and t = 4 the ring holds 16 + 4 + 1 = 21 lines.
        X = 2 * d + t + 1;
        c.SetStaggerDistance(t);
      } else if (!p.Mono || !atOptical) {
        X = 2 * d + 1;
      } else {
        // Converts the stagger into scan lines: a difference of 8 at pr 1200 and mr 600 is 8 / 2 =
        // 4 lines.
        const INT t = static_cast<INT>(std::trunc(m_iStaggerDifference / (static_cast<double>(pr) / mr)));
        if (depth == 16 || depth == 8) {
          X = t + 1;
          // A single channel has no colour rows to bring together, so just the stagger counts and
          // t + 1 lines are enough.
          c.SetColorLineDistance(0);
          c.SetStaggerDistance(t);
        } else {
          X = 2 * (t + d) + 1;
        }
      }
    }
    m_dwAlignLines = static_cast<DWORD>(X);
    // The extra X lines are scanned on top of those asked for, to fill the ring.
    const DWORD length = static_cast<DWORD>(X) + p.TotalScanLines;
    m_dwScanLength = length;
    c.SetScanLength(length);

    // 22.
    if (align) {
      BYTE** lines = static_cast<BYTE**>(GlobalAllocPtr(0, static_cast<DWORD>(sizeof(BYTE*) * X)));
      // Computed in 64 bits, so a ring that is too large is refused instead of wrapping to a small
      // block.
      const ULONGLONG blockBytes = static_cast<ULONGLONG>(X) * m_dwBytesPerLine;
      BYTE* block = (blockBytes > 0 && blockBytes <= 0xFFFFFFFFull)
                        ? static_cast<BYTE*>(GlobalAllocPtr(0, static_cast<DWORD>(blockBytes)))
                        : nullptr;
      if (!lines || !block) {
        if (lines) GlobalFreePtr(lines);
        if (block) GlobalFreePtr(block);
        // Marks that there is no scan to read; both allocations are already released if they were
        // made.
        m_dwScanLength = 0;
        Debug("SetScanParameter: no memory for the colour-alignment lines\n");
        return 0;
      }
      std::memset(block, 0, static_cast<size_t>(blockBytes));
      for (INT i = 0; i < X; ++i) lines[i] = block + static_cast<size_t>(i) * m_dwBytesPerLine;
      // The pointer table and the block are handed over together and are not freed in this method
      // afterwards.
      c.SetLineRing(X, lines, block, m_dwBytesPerLine);
    }
    c.SetTGMode(tgMode);
  } else {
    // 4. Only the length of the standing set-up changes.
    const DWORD length = m_dwAlignLines + p.TotalScanLines;
    // A repeat reuses the ring lines and bytes per line of the last full set-up, so one must have
    // gone before.
    m_dwScanLength = length;
    c.SetScanLength(length);
    a = 1;
  }

  // 23. Watchdog and start.
  const INT w = iModel_Scan_Watch_Dog_Timer[row];
  const INT wd = w ? w : 1;
  // For a lump of 2 or more and a table value of 3 the high half becomes 6, written as 0x60. A
  // table value of 0 counts as 1 here, and the next line clears the enable bit for it.
  c.WriteRegister(0x1E, static_cast<BYTE>((c.Image(0x1E) & 0x0F) | ((std::min<INT>(p.LumpPixels, 2) * wd) * 16)));
  c.WriteRegister(0x01, static_cast<BYTE>(w ? (c.Image(0x01) | 0x40) : (c.Image(0x01) & ~0x40)));
  c.SetXPLampOnOff(m_iLampIsXpa > 0 ? 1 : 0);
  // Leaves buffered mode before register 0x38 is read back and the scan is started.
  c.SetIOMode(kIoImmediate);
  Sleep(50);
  WORD tgValue = 0;
  c.ReadTwiRegister(0x38, &tgValue);
  Debug("TG = %04X\n", tgValue);
  c.DisableBackTrack(a > 1 ? 1 : 0);
  c.WriteRegister(0x29, m_byLampLuminance);
  c.EnableScan(1);
  c.SetMotorOnOff(1);
  Sleep(50);
  // Set before the wait, so that a later set-up knows it has a scan to cancel.
  m_iScanRunning = 1;

  // 24. Wait for data, bounded.
  Debug("RestLine data length = 0x%X\n", m_dwBytesPerLine);
  Debug("Image data length = 0x%X\n", m_dwBytesPerLine * m_dwScanLength);
  // The scan is already running at this point, so a failed wait has to stop it and not just
  // return.
  if (!WaitForImageData()) {
    CancelScan();
    return 0;
  }
  return c.CreateBufferHandler(m_dwBytesPerLine, m_dwScanLength);
}

// Returns 0 for success and 1 for failure, the reverse of the BOOL methods around it. With no scan
// set up it returns 0 and leaves the destination untouched.
INT Asic::ReadScanData(WORD lines, void* destination, INT, INT fetchMode) {
  if (m_dwScanLength == 0) return 0;
  if (!destination || m_dwBytesPerLine == 0) return 1;
  ScanCtrl& c = Ctrl();
  Debug("ReadScanData\n");
  BYTE* out = static_cast<BYTE*>(destination);
  // Both tests are needed: the feature bit can be set although SetScanParameter dropped alignment
  // and built no ring.
  const bool align = (m_ScanParam.Features & kFeatAlignColor) && c.LineRingSize() > 0;
  ULONGLONG total = static_cast<ULONGLONG>(lines) * m_dwBytesPerLine;
  DWORD linesLeft = lines;
  while (total != 0 && linesLeft != 0) {
    // A request larger than the raw ring is fetched 40 lines at a time; a smaller one goes in a
    // single fetch.
    const ULONGLONG chunk = total > ScanCtrl::kRawRingBytes ? 40ull * m_dwBytesPerLine : total;
    Debug(" FetchRawImage %u bytes\n", static_cast<DWORD>(chunk));
    // A fetch that failed brought no lines: the read fails here rather than
    // building lines from whatever the rings held before.
    if (!c.FetchRawImage(static_cast<DWORD>(chunk), fetchMode)) return 1;
    const DWORD inChunk = static_cast<DWORD>(chunk / m_dwBytesPerLine);
    for (DWORD i = 0; i < inChunk && linesLeft != 0; ++i) {
      BOOL read;
      if (align) {
        INT first = 0;
        read = (c.DepthCode() == 48 || c.DepthCode() == 16) ? m_pGLAPI->ReadScan16(&first, out, m_dwBytesPerLine)
                                                            : m_pGLAPI->ReadScan(&first, out, m_dwBytesPerLine);
      } else {
        read = c.GetRawImage(out, m_dwBytesPerLine);
      }
      // Any line short of data fails the read, not only the last one.
      if (!read) return 1;
      // Moves 48 bit samples up by two bits when bits 0x30 of register 0x04 are clear: 0x3FFF
      // becomes 0xFFFC. memcpy is used because the destination need not be aligned for words.
      if (c.DepthCode() == 48 && !(c.Image(0x04) & 0x30)) {
        for (DWORD b = 0; b + 1 < m_dwBytesPerLine; b += 2) {
          WORD s;
          std::memcpy(&s, out + b, 2);
          s = static_cast<WORD>(s << 2);
          std::memcpy(out + b, &s, 2);
        }
      }
      if (m_hButtonTimer) {
        BYTE gpio = 0;
        // The two key bits read 1 when idle, so a cleared bit is a pressed key. Bit 0x10 stops the
        // scan and fails the read; with just 0x40 cleared the key is reset and reading goes on.
        if (c.ReadExtGPIO(&gpio) && (gpio & 0x50) != 0x50) {
          ClearKey();
          if (!(gpio & 0x10)) {
            OutputDebugString("Interrupt scan by button\n");
            c.EnableScan(0);
            return 1;
          }
        }
        ArmButtonTimer();
      }
      out += m_dwBytesPerLine;
      --linesLeft;
    }
    // A chunk of 40 lines can exceed what is left, and the unsigned subtraction would then wrap.
    total -= std::min(total, chunk);
  }
  return 0;
}

void Asic::ClearKey() { Ctrl().WriteExtCmd(nFwClearKey, 2); }

// Ends the scan and resets the state ReadScanData relies on. The register reads serve the log
// alone; the result is that of StopScan.
BOOL Asic::CancelScan() {
  ScanCtrl& c = Ctrl();
  DWORD words = 0;
  c.ReadTriRegister(0x42, &words);
  Debug("ValidWord=%u\n", words & 0x7FFFF);
  m_dwScanLength = 0;
  if (m_ScanParam.Features & kFeatStillMode) {
    OutputDebugString("WaitMotorStop\n");
    c.WaitMotorStop();
    OutputDebugString("Motor Stop\n");
  }
  if (m_hButtonTimer) CloseHandle(m_hButtonTimer);
  // The null handle also turns off ArmButtonTimer and the key polling.
  m_hButtonTimer = nullptr;
  BYTE r41 = 0, r02 = 0;
  c.ReadRegister(0x41, &r41);
  c.ReadRegister(0x02, &r02);
  Debug("Reg 0x41 = 0x%02X\n", r41);
  Debug("Reg 0x02 = 0x%02X\n", r02);
  const BOOL ok = m_pGLAPI->StopScan();
  if (m_ScanParam.Features & kFeatAlignColor) Sleep(40);
  m_iScanRunning = 0;
  return ok;
}

// ---------------------------------------------------------------------------
// Carriage

BOOL Asic::GetMotorStatus() {
  BYTE s = 0, busy = 0;
  // A register that cannot be read gives 0, which a caller cannot tell from a stopped motor.
  if (!Ctrl().ReadRegister(0x41, &s)) return 0;
  if (s & 0x01) return 1;
  if (!Ctrl().ReadRegister(0x40, &busy)) return 0;
  return (busy & 0x06) ? 1 : 0;
}

BOOL Asic::SwitchMotorPower(BYTE on) { return Ctrl().SetMotorPowerBit(on ? 1 : 0); }

BOOL Asic::AutoRunMotor(float stepTime, int16_t steps) {
  ScanCtrl& c = Ctrl();
  c.DisableBackTrack(0);
  const DWORD tg = c.GetTGTime();
  c.SetMotorDirect(steps > 0 ? 1 : 0);
  c.SetMotorPowerBit(1);
  c.WriteRegister(0x80, 0xFF);
  // Widened to INT first, because the magnitude of -32768 does not fit 16 bits.
  const DWORD d = static_cast<DWORD>(std::abs(static_cast<INT>(steps)));
  const INT style = iModel_Motor_Full_Step_Go_Home[m_iModelRow] == 1 ? 1 : 2;
  // Bit 0x08 of register 0x02 decides which slope table the move uses, so style, factor and table
  // must go to the same one.
  const bool fastTable = c.Image(0x02) & 0x08;
  const INT which = fastTable ? 1 : 0;
  c.SetMotorStepStyle(which, style);
  const INT factor = std::max(1, c.GetMotorStepStyle(which));
  auto setTable = [&](const WORD* t, DWORD n) {
    return fastTable ? c.SetFastSlopeTable(t, n) : c.SetScanSlopeTable(t, n);
  };
  LONGLONG feed;
  if (stepTime == 0) {
    // The ramp takes up to half the distance, rounded down to even and at most 510. For 100 steps
    // n is 50, lowered to 49 so that the two ramps do not use up the whole move; at factor 2 the
    // feed is 200 - 98 = 102.
    DWORD n = std::min<DWORD>((d / 2) & ~1u, 510);
    if (d == 2 * n && n > 0) n -= 1;
    // A move of a few steps still needs one slope entry.
    if (n == 0) n = 1;
    SlopeTblRec slope;
    if (m_pGLAPI->GetAutoRunMotorSlope(n, style, tg, &slope)) setTable(slope.table.data(), slope.count);
    feed = static_cast<LONGLONG>(d) * factor - 2 * static_cast<LONGLONG>(n);
  } else {
    const double v = stepTime / m_dPixelPeriod / tg;
    const WORD table[4] = {static_cast<WORD>(LimitPeriod(1.75 * v) / factor),
                           static_cast<WORD>(LimitPeriod(1.5 * v) / factor),
                           static_cast<WORD>(LimitPeriod(1.1 * v) / factor), static_cast<WORD>(LimitPeriod(v) / factor)};
    setTable(table, 4);
    // The four table entries are run twice, up and down, hence the 8. Five steps at factor 1 would
    // give -3, which the limit below turns into 0.
    feed = static_cast<LONGLONG>(std::max<DWORD>(d, 5)) * factor - 8;
  }
  c.SetFeedSteps(static_cast<DWORD>(std::max<LONGLONG>(feed, 0)));
  return c.SetMotorOnOff(1);
}

BOOL Asic::StartAutoGoHome(float stepTime) {
  ScanCtrl& c = Ctrl();
  c.DisableBackTrack(0);
  const DWORD tg = c.GetTGTime();
  const bool fastTable = c.Image(0x02) & 0x08;
  const INT which = fastTable ? 1 : 0;
  const INT style = iModel_Motor_Full_Step_Go_Home[m_iModelRow] == 1 ? 1 : 2;
  auto setTable = [&](const WORD* t, DWORD n) {
    return fastTable ? c.SetFastSlopeTable(t, n) : c.SetScanSlopeTable(t, n);
  };
  // These values are not loaded as a slope; without a step time they just supply the period
  // written to 0x38, (10800 - 32) / 2 = 5384.
  WORD table[4] = {10800, 10800, 10800, 10800};
  if (stepTime != 0) {
    c.WaitMotorStop();
    c.SetMotorStepStyle(which, style);
    const INT factor = std::max(1, c.GetMotorStepStyle(which));
    const WORD e3 = LimitPeriod(std::trunc(stepTime / m_dPixelPeriod / tg / factor));
    // Each entry is 1.2 times the next, so the carriage speeds up: 1000 at the end gives about
    // 1200, 1440 and 1728 before it.
    const WORD e2 = LimitPeriod(e3 * 1.2), e1 = LimitPeriod(e2 * 1.2), e0 = LimitPeriod(e1 * 1.2);
    table[0] = e0;
    table[1] = e1;
    table[2] = e2;
    table[3] = e3;
  } else {
    SlopeTblRec slope;
    if (m_pGLAPI->GetAutoRunMotorSlope(510, style, tg, &slope)) setTable(slope.table.data(), slope.count);
  }
  BYTE s = 0;
  const BOOL read = c.ReadRegister(0x41, &s);
  // Bit 0x08 is the home sensor. A carriage that is already home is not moved, and the call still
  // reports success.
  if (read && (s & 0x08)) return read;
  if (stepTime != 0) setTable(table, 4);
  c.WriteTwiRegister(0x38, static_cast<WORD>((table[0] - 32) / 2));
  c.WriteRegister(0x80, 0xFF);
  c.SetMotorDirect(0);
  c.SetMotorPowerBit(1);
  const INT factor = std::max(1, c.GetMotorStepStyle(which));
  const INT base = m_wMotorBase ? m_wMotorBase : m_iVertResolution;
  // The first three cases are the same distance, about 13.3 times the base resolution; any other
  // base uses 58000 steps.
  const DWORD steps = base == 1200 ? 16000 : base == 2400 ? 32000 : base == 600 ? 8000 : 58000;
  c.SetFeedSteps(static_cast<DWORD>(factor) * steps);
  return c.SetMotorOnOff(1);
}

BOOL Asic::GetHomeSensorStatus() {
  BYTE s = 0;
  if (!m_pGLAPI->ReadRegister(0x41, &s)) return 0;
  return (s & 0x08) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Lamps and front end

BOOL Asic::SwitchLampPower(BYTE lamp, BYTE on) {
  ScanCtrl& c = Ctrl();
  m_byLampOn = on;
  const INT select = lamp == 1 ? 2 : 1;
  m_iLampIsXpa = lamp == 1 ? 1 : 0;
  c.Shared().lampSelect = select;
  // The lamp choice is also kept in the last byte of the device's state word, next to the copy in
  // the shared settings.
  const BYTE word[4] = {0, 0, 0, static_cast<BYTE>(select)};
  c.WriteBuffer(c.Shared().stateWordAddress, word, sizeof word);
  BOOL ok = c.SetLampOnOff(m_iLampIsXpa, on ? 1 : 0);
  // When switching on, this result replaces that of SetLampOnOff.
  if (on) ok = c.SetLightPWM(m_byLampLuminance);
  return ok;
}

BOOL Asic::SetLampLuminance(BYTE pwm) {
  m_byLampLuminance = pwm;
  return Ctrl().SetLightPWM(pwm);
}

BOOL Asic::GetLampStatus(BYTE lamp) {
  ScanCtrl& c = Ctrl();
  const INT selected = c.Shared().lampSelect - 1;
  Debug("[GetLampStatus]: LampSelect %d\n", selected);
  // Any lamp number other than 0 or 1 becomes -1. A lamp that is not the selected one reports off
  // without a register read.
  const INT asked = lamp == 0 ? 0 : lamp == 1 ? 1 : -1;
  if (asked != selected) return 0;
  if (asked == 1) {
    const INT state = (c.Image(0x03) & 0x10) ? 1 : 0;
    Debug("[GetLampStatus]: XPA State = %d\n", state);
    return state;
  }
  // The lamp bit is read at full PWM; the stored luminance is put back afterwards even if the read
  // failed.
  c.SetLightPWM(0xFF);
  BYTE s = 0;
  const BOOL ok = c.ReadRegister(0x41, &s);
  c.SetLightPWM(m_byLampLuminance);
  const INT state = (ok && (s & 0x04)) ? 1 : 0;
  Debug("[GetLampStatus]: Flatbed State = %d\n", state);
  return state;
}

BOOL Asic::SetLampTimeout(WORD timeout) {
  ScanCtrl& c = Ctrl();
  if (timeout != 0) {
    // The timer field has four bits: the divisor keeps every quotient in
    // 1..15 and the longest time is 60.
    const DWORD t = std::min<DWORD>(timeout, 60);
    // A timeout of 40 gives divisor 4 and a timer value of 10, and q / 2 encodes the divisor as 2
    // in bits 4 and 5. A timeout of 0 skips this and switches the watchdog off.
    const DWORD q = t <= 15 ? 1 : t <= 31 ? 2 : 4;
    c.SetLampWatchDog(static_cast<BYTE>(t / q));
    c.WriteRegister(0x05, static_cast<BYTE>((c.Image(0x05) & ~0x30) | ((q / 2) << 4)));
  }
  return c.EnableLampWatchDog(timeout != 0 ? 1 : 0);
}

BOOL Asic::SwitchAsicPower(BYTE on) {
  ScanCtrl& c = Ctrl();
  if (on) {
    c.SetLampOnOff(0, 0);
    c.SetLampOnOff(0, 1);
  } else {
    c.SetLampOnOff(0, 1);
  }
  WORD v = 0;
  c.ReadAFERegister(1, &v);
  // Switching on sets bit 0 and clears bit 3; switching off clears both.
  v = static_cast<WORD>(on ? ((v | 0x01) & ~0x08) : (v & ~0x09));
  const BOOL ok = c.WriteAFERegister(1, v);
  if (on) Sleep(2000);
  return ok;
}

BOOL Asic::SetAspOffset(const int16_t* o) {
  if (!o) return 0;
  ScanCtrl& c = Ctrl();
  std::copy(o, o + 3, m_sAspOffset);
  // The registers receive magnitudes, so -20 is written as 20; the signed values stay in
  // m_sAspOffset.
  auto mag = [](int16_t v) { return static_cast<WORD>(std::abs(static_cast<INT>(v)) & 0xFF); };
  c.WriteAFERegister(0x23, mag(o[1]));
  c.WriteAFERegister(0x20, mag(o[0]));
  return c.WriteAFERegister(0x22, mag(o[2]));
}

BOOL Asic::SetAspGainCode(const BYTE* gains) {
  if (!gains) return 0;
  ScanCtrl& c = Ctrl();
  c.WriteAFERegister(0x28, gains[0]);
  c.WriteAFERegister(0x29, gains[1]);
  return c.WriteAFERegister(0x2A, gains[2]);
}

BOOL Asic::SetAspClamping(const BYTE* clamp) {
  if (!clamp) return 0;
  ScanCtrl& c = Ctrl();
  // Replaces the low four bits and keeps the upper ones from the register image.
  return c.WriteAFERegister(0x03, static_cast<WORD>((clamp[0] & 0x0F) | (c.AfeImage(0x03) & 0xF0)));
}

BOOL Asic::DownLoadShadingData(BYTE white, WORD pixels, const void* planes) {
  if (!planes) return 0;
  ScanCtrl& c = Ctrl();
  const DWORD n = std::min<DWORD>(pixels, kShadingPlaneWords);
  const WORD* plane = static_cast<const WORD*>(planes);
  WORD* work = m_pShading.get();
  // The dark call stores levels and sends nothing. The planes are interleaved into dark and gain
  // pairs: pixel 2 of channel 1 has its dark level at 2 * (6 + 1) = 14 and its gain at 15.
  if (white == 0) {
    std::fill(work, work + kShadingWords, 0);
    for (DWORD ch = 0; ch < 3; ++ch)
      for (DWORD j = 0; j < n; ++j) work[2 * (3 * j + ch)] = plane[ch * kShadingPlaneWords + j];
    return 1;
  }
  // Eight-fold gain unless the configuration chose four-fold.
  const bool eightFold = !(c.Image(0x06) & 0x08);
  const float base = eightFold ? 8192.0f : 16384.0f;
  const float limit = eightFold ? 8.0f : 4.0f;
  for (DWORD ch = 0; ch < 3; ++ch) {
    // The last word of each plane is the level its pixels are to be raised to.
    const float target = plane[ch * kShadingPlaneWords + kShadingPlaneWords - 1];
    for (DWORD j = 0; j < n; ++j) {
      const WORD dark = work[2 * (3 * j + ch)];
      const float diff = static_cast<float>(plane[ch * kShadingPlaneWords + j]) - static_cast<float>(dark);
      WORD gain;
      if (diff <= 0) {
        // No light above the dark level: a zero difference is the largest
        // gain, a white below its dark level the smallest.
        gain = diff == 0 ? 0xFFFF : 0;
      } else {
        const float r = target / diff;
        // A gain of 1.0 is stored as base. For target 60000 and difference 30000 at eight-fold the
        // result is 2 * 8192 = 16384; at the limit the product would be 65536, which no longer
        // fits, so it saturates.
        gain = r >= limit ? 0xFFFF : static_cast<WORD>(r * base);
      }
      work[2 * (3 * j + ch) + 1] = gain;
    }
  }
  // Download image: the offset prefix of neutral pairs, then the pixels'
  // pairs; of each 512-word block only the first 510 words carry data.
  WORD* image = m_pShadingImage.get();
  std::fill(image, image + kShadingWords, 0);
  // Six words for each offset pixel: three channels with a pair each.
  const DWORD k0 = std::min<DWORD>(m_pGLAPI->GetShadingOffsetPixels() * 6u, kShadingWords);
  for (DWORD i = 0; i + 1 < k0; i += 2) {
    image[i] = 0;
    image[i + 1] = 0xFFFF;
  }
  DWORD pos = k0, counter = k0;
  for (DWORD j = 0; j < n; ++j)
    for (DWORD ch = 0; ch < 3; ++ch) {
      if (pos + 1 >= kShadingWords) break;
      image[pos] = work[2 * (3 * j + ch)];
      image[pos + 1] = work[2 * (3 * j + ch) + 1];
      pos += 2;
      counter += 2;
      // Skips the last two words of a block, which stay zero from the fill above.
      if (counter >= 510) {
        pos += 2;
        counter = 0;
      }
    }
  // Everything up to the last pair goes out, prefix and skipped words
  // included; pixels x 6 words would cut the tail of a long line.
  const DWORD words = std::min<DWORD>(pos, kShadingWords);
  c.WaitMotorStop();
  Sleep(10);
  BYTE* bytes = CreateByteStreamFromWord(image, words);
  BOOL ok = 0;
  if (bytes) {
    // The length is in bytes, two for each word.
    ok = c.WriteBuffer(0, bytes, 2 * words);
    DisposeByteStream(bytes);
  }
  Sleep(100);
  const BOOL reg = c.WriteRegister(0x01, static_cast<BYTE>(c.Image(0x01) & ~0x02));
  return ok && reg;
}

BOOL Asic::DownLoadGammaTable(const void* tables) {
  if (!tables) return 0;
  ScanCtrl& c = Ctrl();
  const BYTE* src = static_cast<const BYTE*>(tables);
  BYTE reg08 = 0;
  for (INT i = 1; i <= 3; ++i) {
    WORD words[256] = {};
    // Each channel has 65536 bytes of input, reduced here to 256 words plus three flag bits.
    const DWORD flags = GLAPI::ConvertGamma(src + 65536 * (i - 1), words);
    BYTE* bytes = CreateByteStreamFromWord(words, 256);
    if (bytes) {
      WORD ordered[256];
      // Copied as raw bytes, so the order made by CreateByteStreamFromWord is kept.
      std::memcpy(ordered, bytes, sizeof ordered);
      c.SetGammaTable(i, ordered);
      DisposeByteStream(bytes);
    }
    // The channels run downwards in the register: for channel 1 the flags set bits 2 and 5, for
    // channel 3 bits 0 and 3. The third flag shares bit 0x40 among the channels.
    if (flags & 1) reg08 |= static_cast<BYTE>(1 << (3 - i));
    if (flags & 2) reg08 |= static_cast<BYTE>(1 << (6 - i));
    if (flags & 4) reg08 |= 0x40;
  }
  return c.WriteRegister(0x08, reg08);
}

// ---------------------------------------------------------------------------
// NVRAM words and the device data record

BOOL Asic::WriteNvramW(BYTE address, BYTE count, const WORD* words) {
  if (count != 0 && !words) return 0;
  ScanCtrl& c = Ctrl();
  // The results of the single word transfers are not looked at; a failure shows up in this fault
  // flag, so it has to be cleared first.
  c.ClearEepromFault();
  c.SetExtGPIODir(7);
  c.EEPROM_EnableWrite(1);
  for (DWORD i = 0; i < count; ++i) c.EEPROM_WriteData(static_cast<BYTE>(address + i), words[i]);
  c.EEPROM_EnableWrite(0);
  // The direction is put back before the fault is examined, so a failed write restores it too.
  c.SetExtGPIODir(1);
  const BOOL ok = c.ResetIntPipe();
  if (c.EepromFault()) {
    OutputDebugString("WriteNvramW: EEPROM request failed\n");
    return 0;
  }
  return ok;
}

BOOL Asic::ReadNvramW(BYTE address, BYTE count, WORD* words) {
  if (count != 0 && !words) return 0;
  ScanCtrl& c = Ctrl();
  c.ClearEepromFault();
  c.SetExtGPIODir(7);
  // The address is a byte and wraps: a run that passes 255 goes on at 0.
  for (DWORD i = 0; i < count; ++i) c.EEPROM_ReadData(static_cast<BYTE>(address + i), &words[i]);
  const BOOL ok = c.SetExtGPIODir(1);
  if (c.EepromFault()) {
    OutputDebugString("ReadNvramW: EEPROM request failed\n");
    return 0;
  }
  return ok;
}

BOOL Asic::SaveDataCache(const BYTE* record) {
  if (!record) return 0;
  // The address comes from InitiateAsic, which must have run before.
  return Ctrl().WriteBuffer(m_wDataCacheAddress, record, kRecordSize);
}

BOOL Asic::ReadDataCache(BYTE* record) {
  if (!record) return 0;
  // The read delivers two bytes ahead of the record, which are skipped. The buffer is zeroed, so
  // bytes that never arrive come out as 0.
  BYTE raw[kRecordSize + 2] = {};
  const BOOL ok = Ctrl().ReadBuffer(m_wDataCacheAddress, raw, sizeof raw);
  std::memcpy(record, raw + 2, kRecordSize);
  return ok;
}

}  // namespace morx

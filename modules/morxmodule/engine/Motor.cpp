#include <algorithm>
#include <cstdio>

#include "RegisterBlocks.h"

namespace morx {

namespace {
constexpr float kPeriodNudge = 0.0000001f;  // widened to double where it is added
}

// The slope unit is the time of one pixel in scan-mode clocks (register 0x06
// bits 7-5 decoded: 15 for code 5), not the raw code: with 15 clocks at
// 30 MHz it is 0.5 us, the unit the step-time tables of the carriage moves
// share, and the built-in exposures fit 16 bits. The raw code would triple
// every period.
double IMotor::PixelTime() const {
  if (m_Shared.afeClock == 0) return 0;
  // The division runs in single precision; the quotient is then used widened.
  const float t = static_cast<float>(m_Shared.scanModeClocks) / static_cast<float>(m_Shared.afeClock * 1000000.0);
  return static_cast<double>(t);
}

BOOL IMotor::SetBit02(BYTE bit, INT on) {
  const BYTE v = Image(0x02);
  return WriteRegister(0x02, static_cast<BYTE>(on ? v | bit : v & ~bit));
}

BOOL IMotor::SetMotorDirect(INT forward) { return SetBit02(0x04, forward ? 0 : 1); }
BOOL IMotor::EnableFastMoveSlope(INT on) { return SetBit02(0x08, on); }
BOOL IMotor::SetMotorPowerBit(INT on) { return SetBit02(0x10, on); }
BOOL IMotor::DisableBackTrack(INT on) { return SetBit02(0x40, on); }

BOOL IMotor::EnableAutoGoHome(INT on) {
  if (!on) return SetBit02(0x20, 0);
  if (m_iMotorFlags[1]) return SetBit02(0x20, 1);
  return WriteRegister(0x02, Image(0x02));
}

BOOL IMotor::SetMotorOnOff(INT on) {
  if (on) {
    if (!WriteRegister(0x02, Image(0x02))) return 0;
    return WriteRegister(0x0F, 0xFF);
  }
  return WriteRegister(0x02, static_cast<BYTE>(Image(0x02) & ~0x10));
}

BOOL IMotor::SetMotorStepStyle(INT which, INT style) {
  INT divisor = 1;
  if (Image(0x02) & 0x40) {
    style *= 2;
    divisor = 2;
  }
  BYTE code;
  INT steps;
  if (style == 1) {
    code = 0x00;
    steps = 1;
  } else if (style >= 3) {
    code = 0x80;
    steps = 4;
  } else {
    code = 0x40;
    steps = 2;
  }
  if (which == 0) {
    m_iScanStepType = steps / divisor;
    if (!(Image(0x02) & 0x08)) m_iFastStepType = m_iScanStepType;
    return WriteRegister(0x67, static_cast<BYTE>(code | (Image(0x67) & 0x3F)));
  }
  if (which == 1) {
    m_iFastStepType = steps / divisor;
    return WriteRegister(0x68, static_cast<BYTE>(code | (Image(0x68) & 0x3F)));
  }
  return 1;
}

INT IMotor::GetMotorStepStyle(INT which) const {
  if (which != 0 && which != 1) return Image(0x02) & 0x40;
  INT v = 1 << (Image(which == 0 ? 0x67 : 0x68) >> 6);
  if (Image(0x02) & 0x40) v /= 2;
  return v;
}

BOOL IMotor::SetSlopeTable(WORD address, const WORD* table, DWORD n) {
  std::vector<BYTE> bytes(2 * static_cast<size_t>(n));
  for (DWORD i = 0; i < n; ++i) {
    bytes[2 * i] = static_cast<BYTE>(table[i]);
    bytes[2 * i + 1] = static_cast<BYTE>(table[i] >> 8);
  }
  if (!WriteBuffer(address, bytes.data(), 2 * n)) {
    // Answered as success to the caller, as the slope uploads expect; kept
    // visible for the layers that can act on it.
    m_bSlopeWriteFailed = true;
    char text[64];
    std::snprintf(text, sizeof text, "SetSlopeTable: write at 0x%04X failed\n", address);
    OutputDebugString(text);
  }
  return 1;
}

DWORD FitSlopeTable(const WORD* table, DWORD n, WORD* out) {
  if (!table || !out || n == 0 || n > 512) return 0;
  if (n <= kMaxSlopeUpload) {
    std::copy(table, table + n, out);
    return n;
  }
  std::copy(table, table + (kMaxSlopeUpload - 1), out);
  out[kMaxSlopeUpload - 1] = table[n - 1];
  return kMaxSlopeUpload;
}

BOOL IMotor::SetScanSlopeTable(const WORD* table, DWORD n) {
  // A table longer than 512 entries is refused rather than copied past the
  // end; 511 and 512 entries are fitted to the 255 half entries the length
  // registers hold.
  if (!table || n == 0 || n > 512) return 0;
  WORD fitted[kMaxSlopeUpload];
  n = FitSlopeTable(table, n, fitted);
  WORD copy[kMaxSlopeUpload];
  std::copy(fitted, fitted + n, copy);
  if (Image(0x02) & 0x40) copy[n - 1] = LimitPeriod(2.0 * copy[n - 1]);
  SetSlopeTable(m_wSlopeAddress[0], copy, n);
  SetSlopeTable(m_wSlopeAddress[1], fitted, n);
  SetSlopeTable(m_wSlopeAddress[2], fitted, n);
  const DWORD h = (n + 1) / 2;
  const BYTE hb = static_cast<BYTE>(h);
  if (!WriteRegister(0x21, hb) || !WriteRegister(0x24, hb) || !WriteRegister(0x69, hb)) return 0;
  for (BYTE r : {0x63, 0x64, 0x65, 0x60, 0x61, 0x62})
    if (!WriteRegister(r, 0)) return 0;
  m_wScanSlopeLength = static_cast<WORD>(2 * h);
  return 1;
}

BOOL IMotor::SetFastSlopeTable(const WORD* table, DWORD n) {
  if (!table || n == 0 || n > 512) return 0;
  WORD fitted[kMaxSlopeUpload];
  n = FitSlopeTable(table, n, fitted);
  SetSlopeTable(m_wSlopeAddress[4], fitted, n);
  SetSlopeTable(m_wSlopeAddress[3], fitted, n);
  const DWORD h = (n + 1) / 2;
  const BYTE hb = static_cast<BYTE>(h);
  if (!WriteRegister(0x6A, hb) || !WriteRegister(0x5F, hb)) return 0;
  for (BYTE r : {0x60, 0x61, 0x62})
    if (!WriteRegister(r, 0)) return 0;
  m_wFastSlopeLength = static_cast<WORD>(2 * h);
  return 1;
}

BOOL IMotor::SetFeedSteps(DWORD n) { return WriteTriRegister(0x3D, n & 0x3FFFF); }

BOOL IMotor::SetForewordSteps(BYTE n) {
  m_byForwardSteps = n;
  return WriteRegister(0x22, n);
}

BOOL IMotor::SetBackwordSteps(BYTE n) {
  // Kept only: no register for it is known.
  m_byBackwardSteps = n;
  return 1;
}

DWORD IMotor::ConvertPPSTable(SlopeTblRec* table, double top, const double* speeds, DWORD n, DWORD divisor) const {
  if (!table || top <= 0) return 0;
  const double T = PixelTime();
  auto period = [&](double v) -> WORD {
    if (v <= 0 || divisor == 0 || T <= 0) return 0xFFFF;
    return LimitPeriod(1.0 / v / divisor / T);
  };
  const DWORD m = std::min<DWORD>(n, 510);
  INT k = -1;
  if (speeds)
    for (INT i = static_cast<INT>(m) - 1; i >= 1; --i)
      if (speeds[i] < top) {
        k = i;
        break;
      }
  if (k < 0 || top < 500) {
    const WORD t = period(top);
    table->table = {LimitPeriod(1.7 * t), LimitPeriod(1.45 * t), LimitPeriod(1.18 * t), t};
    table->count = 4;
    return 4;
  }
  const DWORD c = std::min<DWORD>(static_cast<DWORD>(k + 3) & ~1u, 512);
  table->table.assign(c, 0);
  for (INT i = 0; i < k; ++i) table->table[i] = period(speeds[i]);
  const WORD flat =
      (T > 0 && divisor != 0) ? LimitPeriod(1.0 / top / T / divisor + static_cast<double>(kPeriodNudge)) : 0xFFFF;
  for (DWORD i = static_cast<DWORD>(k); i < c; ++i) table->table[i] = flat;
  table->count = c;
  return c;
}

BOOL IMotor::CreateFixedSlopeTable(SlopeTblRec* table, const double* speeds, DWORD n, DWORD divisor,
                                   DWORD factor) const {
  if (!table || !speeds || n == 0 || divisor == 0) return 0;
  const DWORD count = n + (n & 1);
  table->table.assign(count, 0);
  for (DWORD i = 0; i < n; ++i) table->table[i] = LimitPeriod(static_cast<double>(factor) * speeds[i] / divisor);
  if (n & 1) table->table[n] = table->table[n - 1];
  table->count = count;
  return 1;
}

}  // namespace morx

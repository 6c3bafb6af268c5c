#include <cstdlib>
#include <vector>

#include "RegisterBlocks.h"

namespace morx {

// ---------------------------------------------------------------------------
// ILamp

BOOL ILamp::SetLampOnOff(INT xpa, INT on) {
  BYTE v = static_cast<BYTE>(Image(0x03) & ~0x30);
  if (xpa) v |= 0x20;
  if (on) v |= 0x10;
  return WriteRegister(0x03, v);
}

BOOL ILamp::SetXPLampOnOff(INT xpa) {
  return WriteRegister(0x03, static_cast<BYTE>(xpa ? Image(0x03) | 0x20 : Image(0x03) & ~0x20));
}

BOOL ILamp::SetLampOnOff(INT on) {
  return WriteRegister(0x03, static_cast<BYTE>(on ? Image(0x03) | 0x10 : Image(0x03) & ~0x10));
}

BOOL ILamp::SetLightPWM(WORD pwm) { return WriteRegister(0x29, static_cast<BYTE>(pwm)); }

INT ILamp::ProbeLamp() {
  // Full PWM for the moment of the read keeps the status bit reliable while
  // the lamp runs dimmed.
  const BYTE pwm = Image(0x29);
  WriteRegisterEx(0x29, 0xFF, kIoImmediate);
  BYTE status = 0;
  const BOOL ok = ReadRegister(0x41, &status);
  WriteRegisterEx(0x29, pwm, kIoImmediate);
  if (!ok) return -1;
  return (status & 0x04) ? 1 : 0;
}

BOOL ILamp::LampState() { return ProbeLamp() == 1 ? 1 : 0; }

BOOL ILamp::SetLampWatchDog(BYTE time) {
  BYTE chip = 0;
  if (ReadRegister(0x03, &chip)) SetImage(0x03, chip);
  BYTE v = Image(0x03);
  if (!(v & 0x20)) {
    const INT lit = ProbeLamp();
    // A failed probe says nothing about the lamp: keep its power bit.
    const BYTE power = lit < 0 ? (v & 0x10) : (lit ? 0x10 : 0);
    v = static_cast<BYTE>((v & ~0x90) | power);
  }
  v = static_cast<BYTE>((v & 0xF0) | (time == 0 ? 1 : (time & 0x0F)));
  SetImage(0x03, v);
  return WriteRegister(0x03, v);
}

BOOL ILamp::EnableLampWatchDog(INT on) {
  BYTE v = Image(0x03);
  if (v & 0x20) {
    v &= static_cast<BYTE>(~0x80);
  } else {
    ProbeLamp();
    const INT lit = ProbeLamp();
    const BYTE power = lit < 0 ? (v & 0x10) : (lit ? 0x10 : 0);
    v = static_cast<BYTE>((Image(0x03) & ~0x90) | power);
  }
  const BYTE w = on ? static_cast<BYTE>(v | 0x80) : v;
  SetImage(0x03, w);
  WriteRegister(0x03, v);  // watchdog off first: re-enabling restarts its count
  return WriteRegister(0x03, w);
}

// ---------------------------------------------------------------------------
// IAFE

namespace {
void AppendAfe(std::vector<BYTE>& out, BYTE reg, WORD value) {
  const BYTE g[6] = {0x51, reg, 0x3A, static_cast<BYTE>(value >> 8), 0x3B, static_cast<BYTE>(value)};
  out.insert(out.end(), g, g + 6);
}
}  // namespace

BOOL IAFE::SetAFEScanConfig(RegTable* tables, INT count) {
  m_pAfeTables = tables;
  m_iAfeTableCount = count < 0 ? 0 : count;
  return 1;
}

BOOL IAFE::SetAFEMode(INT index) {
  if (!m_pAfeTables || index < 0 || index >= m_iAfeTableCount) return 0;
  const RegTable& t = m_pAfeTables[index];
  if (!t.pairs && t.count) return 0;
  std::vector<BYTE> groups;
  groups.reserve(6u * t.count);
  for (WORD i = 0; i < t.count; ++i) {
    AppendAfe(groups, t.pairs[2 * i], t.pairs[2 * i + 1]);
    StoreAfe(t.pairs[2 * i], t.pairs[2 * i + 1]);
  }
  if (groups.empty()) return 1;
  return WriteMultiRegister(groups.data(), static_cast<DWORD>(groups.size()));
}

BOOL IAFE::WriteAFERegister(WORD reg, WORD value) {
  std::vector<BYTE> g;
  AppendAfe(g, static_cast<BYTE>(reg), value);
  StoreAfe(reg, value);
  return WriteMultiRegister(g.data(), static_cast<DWORD>(g.size()));
}

BOOL IAFE::WriteAFEMultiRegister(const AFE_Reg* pairs, INT count) {
  if (!pairs || count <= 0) return 1;
  std::vector<BYTE> groups;
  groups.reserve(6u * static_cast<size_t>(count));
  for (INT i = 0; i < count; ++i) {
    AppendAfe(groups, pairs[i].reg, pairs[i].value);
    StoreAfe(pairs[i].reg, pairs[i].value);
  }
  // The bring-up relies on this result, so a failed request is reported.
  return WriteMultiRegister(groups.data(), static_cast<DWORD>(groups.size()));
}

BOOL IAFE::SetAFEMode(BYTE m0, BYTE m1, BYTE m2, BYTE m3) {
  const BYTE v[4] = {m0, m1, m2, m3};
  for (WORD a = 0; a < 4; ++a)
    if (!WriteAFERegister(a, v[a])) return 0;
  return 1;
}

// No engine path calls this block's offset write; it keeps its own layout
// (green at 0x21, signs in 0x24-0x26). The offsets the engine really sends
// come from the Asic layer, which writes green to 0x23 and magnitudes only;
// 0x23 is where the front end takes the green offset from.
BOOL IAFE::SetAFEOffset(INT r, INT g, INT b) {
  const INT v[3] = {r, g, b};
  for (int c = 0; c < 3; ++c) m_iOffsets[c] = v[c];
  for (int c = 0; c < 3; ++c)
    if (!WriteAFERegister(static_cast<WORD>(0x20 + c), static_cast<BYTE>(std::abs(v[c])))) return 0;
  for (int c = 0; c < 3; ++c)
    if (!WriteAFERegister(static_cast<WORD>(0x24 + c), v[c] < 0 ? 1 : 0)) return 0;
  return 1;
}

BOOL IAFE::SetAFEGain(BYTE r, BYTE g, BYTE b) {
  const BYTE v[3] = {r, g, b};
  for (int c = 0; c < 3; ++c) m_byGains[c] = v[c];
  for (int c = 0; c < 3; ++c)
    if (!WriteAFERegister(static_cast<WORD>(0x24 + c), 0)) return 0;
  for (int c = 0; c < 3; ++c)
    if (!WriteAFERegister(static_cast<WORD>(0x28 + c), v[c])) return 0;
  return 1;
}

// Both window bytes are read and the low one (0x47) is the value; the Asic
// layer's own AFE read takes 0x47 alone, which yields the same value.
BOOL IAFE::ReadAFERegister(WORD reg, WORD* value) {
  if (!WriteRegister(0x50, static_cast<BYTE>(reg))) return 0;
  BYTE hi = 0, lo = 0;
  if (!ReadRegister(0x46, &hi) || !ReadRegister(0x47, &lo)) return 0;
  if (value) *value = lo;
  return 1;
}

}  // namespace morx

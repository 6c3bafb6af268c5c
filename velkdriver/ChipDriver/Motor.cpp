// The motor of the RTS8822: step tables built from the motor curves and
// uploaded to chip RAM, the motor registers of a scan, free carriage moves
// and the wait for the end of a run.
#include <cstring>
#include <memory>

#include "ChipDriver.h"
#include "MacSupport.h"
#include "zkclock.h"

namespace velkdriver {
namespace {

// Works out how the carriage is driven and puts the result in a register image, with the step
// tables going to chip RAM behind the gamma memory. For a scan, CdMotorSetControl derives the
// steps per line and the step period from the scan mode, then calls CdMotorSetAcceleration, which
// reads that period back from the image. CdMotorMove uses the same table builder on a copy of the
// image, writes the copy to the chip, starts it and waits through CdWaitScanEnd. gammaRamUnits
// must be up to date before tables are built, because their addresses start there.
constexpr u32 kTableBytes = 13824;  // 4,608 entries of 3 bytes
constexpr u32 kMotorAreaLimit = 0x4000;
constexpr u64 kTickMicros = 1'000'000 / 60;

// Indexed by table number, 1 to 7; entry 0 is a filler. kPointer[n] and kSpeed[n] must describe
// the same table.
constexpr u16 kPointer[8] = {0, 0xE8F6, 0xE8F8, 0xE8FA, 0xE8FC, 0xE8FE, 0xE900, 0xE902};
constexpr u16 kSpeed[8] = {0, 0xE8E1, 0xE8EA, 0xE8E4, 0xE8F0, 0xE8ED, 0xE8E7, 0xE8F3};

u32 get24(const _RTS8822REGISTER* r, u16 reg) {
  return r->at(reg) | u32(r->at(u16(reg + 1))) << 8 | u32(r->at(u16(reg + 2))) << 16;
}
void put24(_RTS8822REGISTER* r, u16 reg, u32 v) {
  for (int i = 0; i < 3; ++i) r->at(u16(reg + i)) = u8(v >> (8 * i));
}
void putBits(u8& r, int shift, int width, u32 v) {
  // The field is cleared first and v is cut to its width, so neighbouring bits survive: v 0x13 at
  // shift 4, width 4 turns 0xA5 into 0x35.
  const u8 mask = u8(((1u << width) - 1u) << shift);
  r = u8((r & ~mask) | ((v << shift) & mask));
}
void setBit(u8& r, int bit, bool on) { r = on ? u8(r | (1u << bit)) : u8(r & ~(1u << bit)); }

void putPointer(_RTS8822REGISTER* r, int table, u32 byteAddress) {
  r->at(kPointer[table]) = u8(byteAddress);
  putBits(r->at(u16(kPointer[table] + 1)), 0, 6, byteAddress >> 8);
}

// Three 10-bit counts into 0xE8DA..0xE8DC, their bits 8-9 into 0xE8DD.
void putCount(_RTS8822REGISTER* r, int i, u32 v) {
  r->at(u16(0xE8DA + i)) = u8(v);
  putBits(r->at(0xE8DD), 2 * i, 2, (v >> 8) & 3);
}

// Step tables gathered in one buffer, 3 bytes per entry, high byte first.
struct TableBuffer {
  u8 bytes[kTableBytes];
  u32 used = 0;
  bool overflow = false;
  void append(u32 v) {
    // An entry that does not fit whole is dropped and the flag stays set, so callers append freely
    // and test overflow once at the end.
    if (used + 3 > kTableBytes) {
      overflow = true;
      return;
    }
    bytes[used++] = u8(v >> 16);
    bytes[used++] = u8(v >> 8);
    bytes[used++] = u8(v);
  }
  // Rewrites an entry already appended; there is no range check and used does not move.
  void replace(u32 entry, u32 v) {
    bytes[3 * entry] = u8(v >> 16);
    bytes[3 * entry + 1] = u8(v >> 8);
    bytes[3 * entry + 2] = u8(v);
  }
};

// Clock frequency of a system clock code in Hz; 0 for codes without one.
u32 clockFrequency(u8 code) {
  switch (code & 0x0F) {
    case 0: return 9'000'000;
    case 1: case 8: return 12'000'000;
    case 2: return 18'000'000;
    case 3: case 10: return 24'000'000;
    case 4: return 36'000'000;
    case 5: return 72'000'000;
    case 9: return 16'000'000;
    case 11: return 32'000'000;
    case 12: return 48'000'000;
    case 13: return 96'000'000;
    default: return 0;
  }
}

}  // namespace

// Builds tables 1 to 7 in one buffer, sets their pointers and speeds in the image and uploads
// them. Returns the length of table 1, or 0 when curves are missing or the tables do not fit; in
// the second case the image has already been changed. The image must hold the scan step period at
// 0xE8E1, the line period at 0xE830 and the steps per line, less one, at 0xE8E0 beforehand.
u16 CChipDriver::CdMotorSetAcceleration(_RTS8822REGISTER* image, _MOTOR_PARAM* p) {
  if (!p || p->AccCurveCount == 0 || !p->AccCurves || !p->DecCurves) return 0;
  auto buf = std::make_unique<TableBuffer>();
  // gammaRamUnits counts 16-byte units; the pointers take bytes, while the upload command below
  // takes the units.
  const u32 start = u32(gammaRamUnits) * 16;
  const u32 v = get24(image, 0xE8E1);
  const MotorCurveSteps& A = p->AccCurves[p->AccNormalScan];
  const MotorCurveSteps& D = p->DecCurves[p->DecScanBufferFull];

  // Table 1: the scan acceleration down to the scan speed.
  putPointer(image, 1, start);
  u32 n1 = 0;
  u64 sum = 0;
  // A smaller value is a faster step. The curve is cut at the first step no slower than needed and
  // v closes the ramp: with v 100, the curve 400, 200, 100, 50 gives 400, 200, 100. Each entry
  // lasts its value plus one, so sum is 401 + 201 + 101 = 703.
  for (u16 i = 0; i < A.Count && A.Steps[i] > v; ++i, ++n1) {
    buf->append(A.Steps[i]);
    sum += u64(A.Steps[i]) + 1;
  }
  // A curve that starts at or below v gives no ramp; one step slightly slower than v stands in, so
  // the table has at least two entries.
  if (n1 == 0) {
    buf->append(v + 1);
    sum += u64(v) + 2;
    ++n1;
  }
  buf->append(v);
  sum += u64(v) + 1;
  ++n1;
  scanAccSteps = u16(n1);
  // Pad the acceleration to whole line periods through its first entry.
  const u64 period = u64(get24(image, 0xE830)) + 1;
  // With 100 in 0xE830 the period is 101, so a sum of 703 rounds up to 707 and the first entry
  // becomes 400 + 4 - 13 = 391.
  const u64 rounded = (sum + period - 1) / period * period;
  const u32 g0 = u32(u64(A.Steps[0]) + (rounded - sum) - 13) & 0xFFFFFF;
  buf->replace(0, g0);

  // Table 2: buffer-full deceleration.
  putPointer(image, 2, start + buf->used);
  const u32 dLast = D.Steps[D.Count - 1];
  put24(image, 0xE8EA, dLast);
  buf->append(v);
  u32 k = 0;
  // The last step is left out here; it has gone to the speed register and serves below as the
  // closing entry. Steps no slower than v are skipped, as the carriage already runs at v.
  for (u16 i = 0; i + 1 < D.Count; ++i)
    if (D.Steps[i] > v) {
      buf->append(D.Steps[i]);
      ++k;
    }
  u32 x = 0, e = g0;
  if (p->MotorBackStep != 0) {
    // Filler entries make what is left of the back step, after both ramps, a multiple of the steps
    // per line. With a back step of 100, 3 acceleration steps, k = 4 and 8 steps per line, 93 % 8
    // = 5 fillers are added, and 88 steps remain.
    x = (u32(p->MotorBackStep - scanAccSteps - k) & 0xFFFF) % (u32(image->at(0xE8E0)) + 1);
    e = dLast > v ? dLast : v + 1;
    for (u32 i = 0; i < x; ++i) buf->append(e - 1);
  }
  buf->append(e);
  // The 2 are the leading v and the closing e. CdMotorSetControl adds 2 back when it works out the
  // remaining steps.
  scanDecSteps = u16(k + x + 2);

  // Tables 3 to 7: share an earlier table on the same curve, else written.
  struct Later {
    int table;
    bool acc;
    u8 curve;
    // Earlier tables to try, in order; 0 marks an unused place. Acceleration tables list
    // acceleration tables and deceleration tables list deceleration ones, because a curve number
    // has meaning only within its own set. The numbers must be lower than the table's own, so that
    // the pointer copied is already set.
    int shares[3];
  } later[5] = {
      {3, true, p->AccSmearing, {1, 0, 0}},     {4, false, p->DecSmearing, {2, 0, 0}},
      {5, false, p->DecNormalScan, {2, 4, 0}},  {6, true, p->AccParkHome, {1, 3, 0}},
      {7, false, p->DecParkHome, {2, 4, 5}},
  };
  u8 curveOf[8] = {0, p->AccNormalScan, p->DecScanBufferFull, p->AccSmearing, p->DecSmearing, p->DecNormalScan,
                   p->AccParkHome, p->DecParkHome};
  for (const Later& t : later) {
    int shared = 0;
    for (int s : t.shares)
      if (s && curveOf[s] == t.curve) {
        shared = s;
        break;
      }
    if (shared) {
      // Pointer and speed are copied together, so a table sharing table 1 also takes its cut at
      // the scan speed and its padded first entry.
      image->at(kPointer[t.table]) = image->at(kPointer[shared]);
      image->at(u16(kPointer[t.table] + 1)) = image->at(u16(kPointer[shared] + 1));
      put24(image, kSpeed[t.table], get24(image, kSpeed[shared]));
      continue;
    }
    const MotorCurveSteps& c = t.acc ? p->AccCurves[t.curve] : p->DecCurves[t.curve];
    putPointer(image, t.table, start + buf->used);
    put24(image, kSpeed[t.table], c.Steps[c.Count - 1]);
    for (u16 i = 0; i < c.Count; ++i) buf->append(c.Steps[i]);
    if (t.table == 3) smearAccSteps = c.Count;
    if (t.table == 4) smearDecSteps = c.Count;
  }
  // The upload goes in 16-byte units. The buffer size is itself a multiple of 16, so rounding up
  // cannot read past its end.
  const u32 bytes = (buf->used + 15) / 16 * 16;
  // Tables beyond the buffer or the 14-bit motor area are not uploaded.
  if (buf->overflow || start + bytes > kMotorAreaLimit) return 0;

  CdRegWarmReset();
  // Bit 2 of 0xEE00 is set on the chip just for the upload and cleared again after it.
  setBit(image->at(0xEE00), 2, true);
  CdRegWrite(image, 0xEE00, 1);
  USBExecCommand(0x09, gammaRamUnits, bytes, buf->bytes);
  setBit(image->at(0xEE00), 2, false);
  CdRegWrite(image, 0xEE00, 1);
  return scanAccSteps;
}

// Sets the motor registers for a scan and moves info->top back by the lines the acceleration
// covers. Returns the acceleration steps, 0 without a curve or on failure. 0xE830 must already
// hold the line period.
u16 CChipDriver::CdMotorSetControl(_RTS8822REGISTER* image, _SCAN_IMAGE_INFO* info, u8 flags) {
  const u16 mode = (info->colorMode != 0 && info->channel == 3) ? 3 : info->colorMode;
  const u8 slot = GetResolutionIndex(mode, info->xDpi);
  if (slot == 255 || info->yDpi == 0) return 0;  // no mode, or no line rate to divide by
  _SCAN_MODE& m = scanModes[slot];
  auto& R = *image;
  // The mode's step type and the caller's flags form a 5-bit value: four bits in 0xE8D9, the fifth
  // in 0xE8DD.
  const u32 stepFlags = flags | m.ScanMotorStepType;
  putBits(R.at(0xE8D9), 4, 4, stepFlags & 0xF);
  setBit(R.at(0xE8DD), 7, stepFlags & 0x10);
  putBits(R.at(0xE8D9), 0, 4, flags & 0xF);
  setBit(R.at(0xE8DD), 6, flags & 0x10);
  const u32 t = 1u << (m.ScanMotorStepType & 3);
  putBits(R.at(0xE8D6), 4, 4, m.DummyLine ? m.DummyLine : 1);
  setBit(R.at(0xE8DF), 4, m.MotorCurveSet);
  const u32 lineMult = R.at(0xE8D6) >> 4;
  // Motor steps per line, less one. With t = 4, a motor resolution of 1200, 600 dpi and a
  // multiplier of 1, the register gets 7 and div is 8.
  R.at(0xE8E0) = u8(t * MotorResolution / (u32(info->yDpi) * lineMult) - 1);
  const u32 div = u32(R.at(0xE8E0)) + 1;
  u32 L = get24(image, 0xE830);
  L += (L + 1) % div;  // as the chip wants it: not a rounding to whole steps
  put24(image, 0xE830, L);
  // Step period in the chip's less-one form. L = 1002 with div 8 first grows by 1003 % 8 = 3 to
  // 1005, then v = 1006 / 8 - 1 = 124. It must be in 0xE8E1 before CdMotorSetAcceleration runs.
  const u32 v = (L + 1) / div - 1;
  put24(image, 0xE8E1, v);
  // Starting speeds for the four deceleration tables 2, 5, 4 and 7; building the tables replaces
  // them.
  for (u16 reg : {u16(0xE8EA), u16(0xE8ED), u16(0xE8F0), u16(0xE8F3)}) put24(image, reg, 16);
  u32 r = 0;
  const u32 B = m.MotorBackStep;
  if (m.MotorCurveSet) {
    if (m.MotorCurve >= motorCount) return 0;
    if (!pMotorCurves || pMotorCurves[m.MotorCurve].AccCurveCount == 0)
      if (GetMotorParamFromINIEx(u8(m.MotorCurve)) != kStatusOk) return 0;
    _MOTOR_PARAM& P = pMotorCurves[m.MotorCurve];
    // Stored in the shared curve entry, so it stays there for later users of the same curve,
    // CdMotorMove among them.
    P.MotorBackStep = u16(B);
    r = CdMotorSetAcceleration(image, &P);
    const u32 smear = u32(smearAccSteps) + smearDecSteps;
    const u32 scan = u32(scanAccSteps) + scanDecSteps;
    // Back steps left between the ramps, or 0 when the ramps are longer than the back step.
    const u32 A = B >= smear ? B - smear + 2 : 0;
    const u32 C = B >= scan ? B - scan + 2 : 0;
    putCount(image, 0, m.MSI);
    putCount(image, 1, A);
    putCount(image, 2, C - m.SkipLineCount);
  } else {
    put24(image, 0xE8E4, v);
    put24(image, 0xE8E7, v);
    putCount(image, 0, m.MSI);
    putCount(image, 1, B);
    putCount(image, 2, B);
  }
  const u32 q = div * lineMult;
  // q is motor steps per scan line. With top 100, q 8 and r 50, the ramp covers 6 lines and top
  // becomes 93. The result can be 0, which CdRegConfigInfo raises to 1.
  if (r < u64(info->top) * q) info->top = info->top - r / q - 1;
  else info->top = 1;
  return u16(r);
}

// Polls bit 7 of 0xE800 until it clears. A failed read ends the wait with its status. The register
// is read at least once, even with a limit of 0, and the unsigned subtraction holds when the tick
// count wraps.
u32 CChipDriver::CdWaitScanEnd(u32 limitMs) {
  const u32 start = GetTickCount();
  for (;;) {
    u8 v = 0;
    const u32 st = USBExecCommand(0x20, 0xE800, 1, &v);
    if (st != kStatusOk) return st;
    if (!(v & 0x80)) return kStatusOk;
    // Parking and internal scans rely on 0 when the time ran out.
    if (GetTickCount() - start >= limitMs) return kStatusOk;
    zk::clock::sleepMicros(kTickMicros);
  }
}

u32 CChipDriver::CdMotorMove(_RTS8822REGISTER* image, _MOVE_MOTOR* move) {
  if (!move) return kStatusBadRequest;
  const u32 frequency = clockFrequency(move->SystemClock);
  // Without a curve the step period comes from a division by CTPC, so a zero there or an unknown
  // clock is refused.
  if (!move->MotorCurveSet && (frequency == 0 || move->CTPC == 0)) return kStatusBadRequest;
  _MOTOR_PARAM* P = nullptr;
  if (move->MotorCurveSet) {
    if (move->MotorCurve < 0 || move->MotorCurve >= motorCount) return kStatusBadRequest;
    if (!pMotorCurves || pMotorCurves[move->MotorCurve].AccCurveCount == 0)
      if (GetMotorParamFromINIEx(u8(move->MotorCurve)) != kStatusOk) return kStatusNoMemory;
    P = &pMotorCurves[move->MotorCurve];
  }
  // The move works on a copy, so the caller's scan registers stay as they were.
  auto copy = std::make_unique<_RTS8822REGISTER>(*image);
  auto& R = *copy;
  R.at(0xE8B0) = 0x64;
  R.at(0xE8B1) = 0x00;
  R.at(0xE8B2) = 0x84;
  R.at(0xE8B3) = 0x03;
  putBits(R.at(0xE8C0), 0, 5, 1);
  putBits(R.at(0xE8D9), 0, 4, 0);
  setBit(R.at(0xE8DD), 6, true);
  const u32 dirStep = u32(move->MoveDirection) | move->ScanMotorStepType;
  putBits(R.at(0xE8D9), 4, 4, dirStep & 0xF);
  setBit(R.at(0xE8DD), 7, dirStep & 0x10);
  // MoveSteps is scaled by the step type, so type 2 turns 100 into 400, and kept to 16 bits. At
  // least 2 is needed, since N - 1 is the start of the window below.
  u32 N = ((1u << (move->ScanMotorStepType & 3)) * move->MoveSteps) & 0xFFFF;
  if (N < 2) N = 2;
  putBits(R.at(0xE8D6), 4, 4, 1);
  setBit(R.at(0xE801), 4, true);
  setBit(R.at(0xE801), 1, false);
  setBit(R.at(0xE801), 2, move->StopAtHome);
  setBit(R.at(0xE812), 6, true);
  setBit(R.at(0xE812), 7, false);
  putBits(R.at(0xE812), 0, 2, sensorChannelGray[0]);
  setBit(R.at(0xE9CF), 7, true);
  setBit(R.at(0xE9CF), 6, false);
  // Makes the divisor in CdMotorSetAcceleration 1, so no filler steps are added whatever back step
  // the curve still holds.
  R.at(0xE8E0) = 0;
  putBits(R.at(0xE896), 0, 6, 0x0B);
  putBits(R.at(0xE800), 0, 4, move->SystemClock);
  for (u16 reg : {u16(0xE8EA), u16(0xE8ED), u16(0xE8F0), u16(0xE8F3)}) put24(copy.get(), reg, 16);
  put24(copy.get(), 0xE8E4, 2);
  R.at(0xE8DA) = 2;
  putBits(R.at(0xE8DD), 0, 2, 0);
  setBit(R.at(0xE8DF), 4, move->MotorCurveSet);
  if (P) {
    const MotorCurveSteps& acc = P->AccCurves[P->AccNormalScan];
    // The curve's own last step is the target speed, which CdMotorSetAcceleration reads from here
    // to decide where its ramp ends.
    put24(copy.get(), 0xE8E1, acc.Steps[acc.Count - 1]);
    const u32 r = CdMotorSetAcceleration(copy.get(), P);
    // The ramps are part of the distance: 400 steps with ramps of 60 and 40 leave 300.
    const u32 ramps = r + P->DecCurves[P->DecNormalScan].Count;
    // A move shorter than its ramps runs the shortest move.
    N = N > ramps + 2 ? N - ramps : 2;
    R.at(0xE8E0) = 0;
    put24(copy.get(), 0xE830, move->CTPC);
    put24(copy.get(), 0xE8E4, 0);
  } else {
    // 0xE896 was set to 0x0B above, so the clock is divided by 12: 24 MHz with CTPC 1000 gives
    // 2000. Here CTPC acts as a rate, while in the curve branch it is written directly as the
    // period.
    const u32 g = frequency / ((u32(R.at(0xE896)) & 0x3F) + 1) / move->CTPC;
    put24(copy.get(), 0xE830, g);
    put24(copy.get(), 0xE8E1, g);
  }
  // The line window is a single line at the end of the move, from N - 1 to N.
  const u32 first = N - 1;
  R.at(0xE8D0) = u8(first);
  R.at(0xE8D1) = u8(first >> 8);
  putBits(R.at(0xE8D4), 0, 4, first >> 16);
  R.at(0xE8D2) = u8(N);
  R.at(0xE8D3) = u8(N >> 8);
  putBits(R.at(0xE8D4), 4, 4, N >> 16);
  setBit(R.at(0xE8D8), 7, true);

  // The motor is released and the chip reset before the whole register range is written; the start
  // comes last and is skipped if that write failed.
  CdRegReleaseMotor();
  CdRegWarmReset();
  u32 st = CdRegWrite(copy.get(), kRegFirst, u16(kRegCount));
  if (st == kStatusOk) st = CdRegSetStartScan();
  // Waits up to 10 seconds even when WaitForEnd is not set, and its status is dropped. WaitForEnd
  // adds a second wait of up to 20 seconds, whose status is returned.
  CdWaitScanEnd(10000);
  if (st == kStatusOk && move->WaitForEnd == 1) return CdWaitScanEnd(20000);
  return st;
}

}  // namespace velkdriver

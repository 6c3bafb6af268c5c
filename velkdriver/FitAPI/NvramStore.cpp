// The 128-byte NVRAM of the scanner: byte access through the transport, the
// check bytes that guard each group of the driver's area, and the field
// accessors (preview values and counts, auto reference, lamp bytes, the
// need-warm-up marker, the per-resolution PWM tables and the format).
#include <cstring>

#include "FitApi.h"

namespace velkdriver {

namespace {
// Keeps calibration results and counters in the scanner between sessions. Accessors go through
// NvByte, NvPut or ReadWriteNVRam, and most return 1 or 0 in place of a chip status. Grouped
// values carry a check byte chosen so that the bytes it covers add up to a fixed sum modulo 256,
// which lets a reader reject erased or stale data. InitPreviewScan and the auto reference counter
// use small counts to decide when stored results must be measured again.
constexpr u8 kNvAutoRef = 106, kNvPreviewPwm = 111, kNvPreview = 112, kNvPreviewCount = 119,
             kNvAutoRefCount = 120, kNvNeedWarmup = 121, kNvOverDrive = 122, kNvPwm = 123, kNvSignature = 124;
constexpr u8 kSignature[4] = {0x00, 0x55, 0xAA, 0x02};
constexpr u8 kNvramSelect[2] = {0x07, 0x08};  // to 0xF902-0xF903 before a test or a format
constexpr u8 kPwmFallback = 58;

// The first byte of a source's PWM table (its check byte follows the six).
u8 pwmTableStart(u8 source) { return source == 2 ? 92 : source == 3 ? 99 : 85; }

// The table byte of a resolution: 100, 200, 300, 600, 1200, 2400 dpi; the
// negative table keeps 600 dpi in the 300 dpi byte.
int pwmTableSlot(u8 source, u16 dpi) {
  switch (dpi) {
    case 100: return 0;
    case 200: return 1;
    case 300: return 2;
    case 600: return source == 3 ? 2 : 3;
    case 1200: return 4;
    case 2400: return 5;
    default: return -1;
  }
}
}  // namespace

u32 CFitApi::ReadWriteNVRam(u8 write, u8 address, u8 length, u8* data) {
  // Direction 1 reads; anything else writes, as the callers pass it.
  return chip.CdExecCommand(write == 1 ? 0x40 : 0x41, address, length, data);
}

int CFitApi::NvByte(u8 address, u8* out) { return ReadWriteNVRam(1, address, 1, out) == kStatusOk; }
int CFitApi::NvPut(u8 address, u8 value) { return ReadWriteNVRam(0, address, 1, &value) == kStatusOk; }

int CFitApi::EnablePwmInNvram(u8 on) {
  u8 b = 0;
  if (!NvByte(kNvPwm, &b)) return 0;
  // Bit 7 is the enable flag; the read before the write keeps the duty in the lower bits.
  b = on ? u8(b | 0x80) : u8(b & 0x7F);
  return NvPut(kNvPwm, b);
}

// The duty is stored times 4 below the enable bit: 20 becomes 80, stored as 0xD0, and
// GetPwmFromNvram returns 20 again. Duties from 0 to 31 survive this round trip.
int CFitApi::WritePwmToNvram(u8 duty) { return NvPut(kNvPwm, u8(duty * 4) | 0x80); }

int CFitApi::GetPwmFromNvram(u8* out) {
  u8 b = 0;
  if (!out || !NvByte(kNvPwm, &b)) return 0;
  *out = u8((b & 0x7F) >> 2);
  return 1;
}

int CFitApi::SetAutoRefToNvram(u16 x, u16 y) {
  u8 bytes[4] = {u8(x), u8(x >> 8), u8(y), u8(y >> 8)};
  if (ReadWriteNVRam(0, kNvAutoRef, 4, bytes) != kStatusOk) return 0;
  // The low bytes and the check add up to 0x5A: x = 300 and y = 200 have low bytes 44 and 200, so
  // the check is 102 and the sum 346, which is 0x5A modulo 256.
  return NvPut(kNvAutoRef + 4, u8(0x5A - u8(x) - u8(y)));
}

int CFitApi::GetAutoRefFromNvram(u16* x, u16* y) {
  u8 bytes[5] = {};
  if (!x || !y || ReadWriteNVRam(1, kNvAutoRef, 5, bytes) != kStatusOk) return 0;
  *x = u16(bytes[0] | bytes[1] << 8);
  *y = u16(bytes[2] | bytes[3] << 8);
  // x and y are already filled when the check fails, so callers must go by the result.
  return u8(bytes[0] + bytes[2] + bytes[4]) == 0x5A;
}

int CFitApi::WritePreviewOffsetGain(const u16* offsets, const u8* gains) {
  if (!offsets || !gains) return 0;
  u8 check = 0x5B;
  u32 st = kStatusOk;
  for (int c = 0; c < 3; ++c) {
    // The gain takes bits 9 to 13 and the offset bits 0 to 8: gain 4 with offset 260 gives 0x0904.
    const u16 word = u16((gains[c] & 0x1F) << 9 | (offsets[c] & 0x1FF));
    u8 bytes[2] = {u8(word), u8(word >> 8)};
    check = u8(check - bytes[0]);
    st = ReadWriteNVRam(0, u8(kNvPreview + 2 * c), 2, bytes);
  }
  if (st != kStatusOk) return 0;
  return NvPut(kNvPreview + 6, check);
}

int CFitApi::ReadPreviewOffsetGain() {
  u8 bytes[7] = {};
  bool ok = true;
  for (int c = 0; c < 3 && ok; ++c) ok = ReadWriteNVRam(1, u8(kNvPreview + 2 * c), 2, bytes + 2 * c) == kStatusOk;
  ok = ok && NvByte(kNvPreview + 6, bytes + 6);
  if (ok) ok = u8(bytes[0] + bytes[2] + bytes[4] + bytes[6]) == 0x5B;
  // A failed read or check leaves zeros in all offsets and gains, so no half-read group stays in
  // the members.
  for (int c = 0; c < 3; ++c) {
    const u16 word = ok ? u16(bytes[2 * c] | bytes[2 * c + 1] << 8) : 0;
    previewOffset[c] = word & 0x1FF;
    previewGain[c] = u8((word >> 9) & 0x1F);
  }
  return ok ? 1 : 0;
}

int CFitApi::ErasePreviewOffsetGain() {
  for (u16& o : previewOffset) o = 0;
  // Seven zeros add up to 0, not 0x5B, so ReadPreviewOffsetGain rejects the erased group.
  u8 zeros[7] = {};
  return ReadWriteNVRam(0, kNvPreview, 7, zeros) == kStatusOk;
}

int CFitApi::WritePreviewCount(u8 n) { return NvPut(kNvPreviewCount, n > 15 ? 15 : n); }

u8 CFitApi::ReadPreviewCount() {
  u8 b = 0;
  // A failed read gives 15, which InitPreviewScan treats as used up.
  return NvByte(kNvPreviewCount, &b) ? b : 15;
}

int CFitApi::InitPreviewScan(u8* need) {
  const u8 count = ReadPreviewCount();
  // Counts 0 to 14 allow reuse, fifteen previews in all; the last one stores 15, and the next
  // preview asks for calibration and restarts at 0.
  if (count <= 14 && ReadPreviewOffsetGain()) {
    WritePreviewCount(u8(count + 1));
    if (need) *need = 0;
    return 1;
  }
  for (int c = 0; c < 3; ++c) previewOffset[c] = previewGain[c] = 0;
  WritePreviewCount(0);
  if (need) *need = 1;
  return 1;
}

int CFitApi::WritePreviewPwm(u8 duty) { return NvPut(kNvPreviewPwm, duty); }
int CFitApi::GetPreviewPwm(u8* out) { return out && NvByte(kNvPreviewPwm, out); }

int CFitApi::WriteAutoRefCount(u8 n) { return NvPut(kNvAutoRefCount, n > 15 ? 15 : n); }

u8 CFitApi::ReadAutoRefCount() {
  u8 b = 0;
  return NvByte(kNvAutoRefCount, &b) ? b : 15;
}

int CFitApi::IncreaseAutoRefCount() {
  const u32 next = ReadAutoRefCount() + 1u;
  // The count runs from 0 to 14 and returns to 0, the value at which SetStartScan searches for the
  // reference again. A failed read (15) also leads to 0.
  WriteAutoRefCount(next > 14 ? 0 : u8(next));
  return 1;
}

int CFitApi::WriteNeedWarmup() { return NvPut(kNvNeedWarmup, 0x5A); }
int CFitApi::EraseNeedWarmup() { return NvPut(kNvNeedWarmup, 0); }

int CFitApi::NeedWarmup() {
  u8 b = 0;
  return NvByte(kNvNeedWarmup, &b) && b == 0x5A;
}

int CFitApi::IsNVRamFormated() {
  u8 select[2] = {kNvramSelect[0], kNvramSelect[1]};
  if (chip.CdExecCommand(0x21, 0xF902, 2, select) != kStatusOk) return 0;
  u8 sig[4] = {};
  if (ReadWriteNVRam(1, kNvSignature, 4, sig) != kStatusOk) return 0;
  return std::memcmp(sig, kSignature, 4) == 0;
}

u32 CFitApi::FormatNVRam() {
  u8 select[2] = {kNvramSelect[0], kNvramSelect[1]};
  if (chip.CdExecCommand(0x21, 0xF902, 2, select) != kStatusOk) return 0;
  u8 probe = 0;
  // The probe value shows that the byte takes writes before the real signature is written and read
  // back.
  if (!NvPut(kNvSignature, 0x5A) || !NvByte(kNvSignature, &probe) || probe != 0x5A) return 0;
  u8 sig[4] = {kSignature[0], kSignature[1], kSignature[2], kSignature[3]};
  u8 back[4] = {};
  if (ReadWriteNVRam(0, kNvSignature, 4, sig) != kStatusOk || ReadWriteNVRam(1, kNvSignature, 4, back) != kStatusOk ||
      std::memcmp(back, kSignature, 4) != 0)
    return 0;
  // A format that loses any of its erases leaves stale groups that may still
  // pass their checks, so each write is counted (the erase itself goes on).
  bool erased = true;
  // Groups filled with 0xFF fail their sums: seven such bytes of a PWM table give 0xF9, not 0x5A.
  // The loop passes over the overdrive byte too, so that one is set afterwards.
  for (u8 a = 83; a <= kNvPwm; ++a) erased = NvPut(a, 0xFF) && erased;
  return NvPut(kNvOverDrive, 0x8A) && erased ? 1 : 0;
}

u8 CFitApi::ReadPwmTable(u8 source, u16 dpi) {
  const int slot = pwmTableSlot(source, dpi);
  u8 table[7] = {};
  u8 pwm = 0;
  if (slot < 0 || ReadWriteNVRam(1, pwmTableStart(source), 7, table) != kStatusOk) return kPwmFallback;
  u8 sum = 0;
  for (u8 b : table) sum = u8(sum + b);
  const bool eightBit = PwmLampLevel == 1;
  // Table entries hold the duty in 6-bit units; in the eight-bit lamp mode an entry of 20 is
  // returned as 80.
  if (sum == 0x5A) return eightBit ? u8(table[slot] << 2) : table[slot];
  if (!NvByte(kNvPwm, &pwm)) return kPwmFallback;
  pwm &= 0x7F;
  // The common PWM byte stands in for a bad table, with 17 as its lowest value, or 4 once shifted
  // to 6-bit units.
  if (pwm <= 16) pwm = 17;
  return eightBit ? pwm : u8(pwm >> 2);
}

int CFitApi::WritePwmTable(u8 source, u16 dpi, u8 duty) {
  const int slot = pwmTableSlot(source, dpi);
  if (slot < 0) return 0;
  const bool eightBit = PwmLampLevel == 1;
  u32 pwm = eightBit ? duty : duty * 4u;
  // The common byte accepts 17 to 127 and otherwise gets the fallback; the table entry below is
  // made from the duty itself.
  if (pwm >= 128 || pwm <= 16) pwm = kPwmFallback;
  if (!NvPut(kNvPwm, u8(pwm | 0x80))) return 0;
  u8 table[6] = {};
  if (ReadWriteNVRam(1, pwmTableStart(source), 6, table) != kStatusOk) return 0;
  u8 six = eightBit ? u8(duty >> 2) : duty;
  if (six > 63) six = 63;
  table[slot] = six;
  u8 check = 0x5A;
  for (u8 b : table) check = u8(check - b);
  if (ReadWriteNVRam(0, pwmTableStart(source), 6, table) != kStatusOk) return 0;
  // The check goes last, after the five other entries were read and kept, so an interrupted update
  // is likely to fail the sum.
  return NvPut(u8(pwmTableStart(source) + 6), check);
}

}  // namespace velkdriver

// Register control of the RTS8822: slices of the host register copy, the
// reset, start and status bits, power save, the defaults after power-on, the
// chip-RAM checks, and the gamma and shading upload with its read-back check.
#include <cstring>
#include <memory>
#include <new>

#include "Carbon.h"
#include "ChipDriver.h"
#include "MacSupport.h"

namespace velkdriver {
namespace {

// Integer division makes this 16,666 microseconds, just under a sixtieth of a second.
constexpr u64 kTickMicros = 1'000'000 / 60;
constexpr int kShadingAttempts = 11;

void setBit(u8& r, int bit, bool on) { r = on ? u8(r | (1u << bit)) : u8(r & ~(1u << bit)); }
// The value is masked to the field's width, so an oversized one loses its high bits instead of
// spilling into neighbouring fields.
void putBits(u8& r, int shift, int width, u32 v) {
  const u8 mask = u8(((1u << width) - 1u) << shift);
  r = u8((r & ~mask) | ((v << shift) & mask));
}

// The bytes start at zero and a request for 0 still yields one byte, so a null pointer means only
// that memory ran out; callers test for it.
std::unique_ptr<u8[]> allocate(size_t n) { return std::unique_ptr<u8[]>(new (std::nothrow) u8[n ? n : 1]()); }

}  // namespace

u32 CChipDriver::OneByteRead(u16 reg, u8* out) { return USBExecCommand(0x20, reg, 1, out); }
u32 CChipDriver::OneByteWrite(u16 reg, u8 value) { return USBExecCommand(0x21, reg, 1, &value); }

// The sum is formed in 32 bits, so a large address and count cannot wrap past the test. One byte
// at 0xEF18 is accepted, two are refused. Data lands at the same offset in the host copy.
u32 CChipDriver::CdRegRead(_RTS8822REGISTER* image, u16 address, u16 count) {
  if (address < kRegFirst || u32(address) + count > u32(kRegFirst) + kRegCount) return kStatusBadRequest;
  return USBExecCommand(0x20, address, count, &image->at(address));
}

// No accepted slice can start below 0xE800, so testing the start address catches every slice that
// holds that register. Bits 5 to 7 are cleared in the caller's image too, not just in the bytes
// sent.
u32 CChipDriver::CdRegWrite(_RTS8822REGISTER* image, u16 address, u16 count) {
  if (address < kRegFirst || u32(address) + count > u32(kRegFirst) + kRegCount) return kStatusBadRequest;
  // A slice write never resets or starts the chip.
  if (address == kRegFirst) image->at(0xE800) &= 0x1F;
  return USBExecCommand(0x21, address, count, &image->at(address));
}

// A failed read also gives 0, so 0 alone does not prove that bit 7 is clear.
u32 CChipDriver::CdRegGetStartScan(_RTS8822REGISTER* image) {
  if (CdRegRead(image, 0xE800, 1) != kStatusOk) return 0;
  return (image->at(0xE800) & 0x80) ? 1 : 0;
}

// As with the start bit, a failed read is reported as 0, the same as "not home".
u32 CChipDriver::CdRegCheckFLBInHome(_RTS8822REGISTER* image) {
  if (CdRegRead(image, 0xE96F, 1) != kStatusOk) return 0;
  return (image->at(0xE96F) & 0x40) ? 1 : 0;
}

// 0xFE3E lies beyond the host register copy, so CdRegRead would refuse it and the single-byte read
// is used. The member is overwritten whatever the status; callers that need certainty must look at
// the return value.
u32 CChipDriver::CdRegReadRevisionID(u8* out) {
  u8 v = 0;
  u32 st = OneByteRead(0xFE3E, &v);
  if (out) *out = v;
  revisionID = v;
  return st;
}

u32 CChipDriver::CdRegReleaseMotor() {
  u8 v = 0;
  u32 st = OneByteRead(0xE8D9, &v);
  if (st != kStatusOk) return st;
  return OneByteWrite(0xE8D9, u8(v | 0x04));
}

// Pulses bit 6 with bit 7 held clear, so the reset does not write a start bit back. A value of
// 0x85 is sent as 0x45, then 0x05.
u32 CChipDriver::CdRegWarmReset() {
  u8 v = 0;
  if (OneByteRead(0xE800, &v) != kStatusOk) return kStatusWarmResetFailed;
  v = u8((v & 0x7F) | 0x40);
  if (OneByteWrite(0xE800, v) != kStatusOk) return kStatusWarmResetFailed;
  return OneByteWrite(0xE800, u8(v & ~0x40));
}

// Pulses bit 5 only; unlike the warm reset, bit 7 goes back as it was read.
u32 CChipDriver::CdRegScannerReset() {
  u8 v = 0;
  if (OneByteRead(0xE800, &v) != kStatusOk) return kStatusScannerResetFailed;
  if (OneByteWrite(0xE800, u8(v | 0x20)) != kStatusOk) return kStatusScannerResetFailed;
  if (OneByteWrite(0xE800, u8(v & ~0x20)) != kStatusOk) return kStatusScannerResetFailed;
  return kStatusOk;
}

// Works from the chip's own values, not the host image. Bit 6 of 0xE800 is raised while bit 6 of
// 0xE813 is low, and dropped once that is high again. Each step runs only if the one before
// succeeded, so a failure returns before the final write that sets the start bit.
u32 CChipDriver::CdRegSetStartScan() {
  u8 e800 = 0, e813 = 0;
  u32 st = OneByteRead(0xE800, &e800);
  if (st == kStatusOk) st = OneByteRead(0xE813, &e813);
  if (st == kStatusOk) st = OneByteWrite(0xE813, u8(e813 & ~0x40));
  if (st == kStatusOk) st = OneByteWrite(0xE800, u8(e800 | 0x40));
  if (st == kStatusOk) st = OneByteWrite(0xE813, u8(e813 | 0x40));
  if (st == kStatusOk) st = OneByteWrite(0xE800, u8(e800 & ~0x40));
  if (st != kStatusOk) return st;
  // Carbon's Delay counts sixtieths of a second, so the chip gets about 0.1 s between the pulse
  // and the start bit.
  Delay(6, nullptr);
  return OneByteWrite(0xE800, u8((e800 & ~0x40) | 0x80));
}

// The mode is split over two registers: its low three bits go to 0xE810 bits 5 to 7 and its bit 3
// to 0xE813 bit 7. Mode 9 therefore writes 1 in the field and sets the flag. The two registers
// between are sent back as read, and the host image takes over only the power bits, keeping its
// other pending values.
u32 CChipDriver::CdRegPowerSaveMode(_RTS8822REGISTER* image, u8 mode) {
  u8 r[4] = {};
  u32 st = USBExecCommand(0x20, 0xE810, 4, r);
  if (st != kStatusOk) return st;
  putBits(r[0], 5, 3, mode & 7);
  setBit(r[3], 7, mode & 8);
  putBits(image->at(0xE810), 5, 3, mode & 7);
  setBit(image->at(0xE813), 7, mode & 8);
  return USBExecCommand(0x21, 0xE810, 4, r);
}

// Three separate writes keep bit 3 low while the type field changes, then raise it. Merging them
// would change the type and the bit at once. Only the low three bits of the type are used.
u32 CChipDriver::SetRAMType(_RTS8822REGISTER* image, u8 type) {
  u8& r = image->at(0xEF08);
  setBit(r, 3, false);
  u32 st = CdRegWrite(image, 0xEF08, 1);
  if (st != kStatusOk) return st;
  putBits(r, 5, 3, type);
  st = CdRegWrite(image, 0xEF08, 1);
  if (st != kStatusOk) return st;
  setBit(r, 3, true);
  return CdRegWrite(image, 0xEF08, 1);
}

namespace {
// Polls 0xEF09 bit 0 (RAM ready) a tick apart for up to 1.5 s; the last read's status.
template <typename Read>
u32 waitRamReady(Read read, bool* ready) {
  // The unsigned difference stays right when the tick counter wraps. The limit is tested after a
  // read, so the register is read at least once. A timeout can still return kStatusOk, so the
  // ready flag, not the status, tells whether the RAM came up.
  const u32 start = GetTickCount();
  u32 st = kStatusOk;
  *ready = false;
  for (;;) {
    u8 v = 0;
    st = read(&v);
    if (st == kStatusOk && (v & 1)) {
      *ready = true;
      return st;
    }
    if (GetTickCount() - start >= 1500) return st;
    zk::clock::sleepMicros(kTickMicros);
  }
}
}  // namespace

// Starts from the chip's current values so that bits not touched below survive. The defaults are
// set in the host image alone; apart from 0xEF08, sent by SetRAMType, they reach the chip only
// through a later register write.
u32 CChipDriver::CdRegInitialize(_RTS8822REGISTER* image) {
  std::memset(image, 0, sizeof *image);
  u32 st = CdRegRead(image, kRegFirst, static_cast<u16>(kRegCount));
  if (st != kStatusOk) return st;
  CdRegReadRevisionID(nullptr);
  auto& R = *image;
  if (SensorType == 1) {
    R.at(0xE946) |= 0xC0;
    R.at(0xE811) &= 0x3F;
  } else {
    R.at(0xE946) &= 0x3F;
    putBits(R.at(0xE811), 6, 2, 2);
    putBits(R.at(0xE8AE), 0, 6, 0x14);
    putBits(R.at(0xE8AF), 0, 3, 1);
    // Three adjoining six-byte groups each receive 01 00 00 00 00 80, filling 0xE89C to 0xE8AD.
    for (u16 base : {u16(0xE89C), u16(0xE8A2), u16(0xE8A8)}) {
      R.at(base) = 1;
      for (int i = 1; i <= 4; ++i) R.at(u16(base + i)) = 0;
      R.at(u16(base + 5)) = 0x80;
    }
  }
  R.at(0xE8BC) = R.at(0xE8BD) = R.at(0xE8BE) = 0;
  putBits(R.at(0xE8BF), 0, 6, 0x20);
  R.at(0xE8D5) = 0;
  putBits(R.at(0xE8D6), 0, 4, 8);
  setBit(R.at(0xE801), 3, false);
  setBit(R.at(0xE946), 4, true);
  R.at(0xE947) = 0xFF;
  putBits(R.at(0xE810), 5, 3, 0);
  setBit(R.at(0xE813), 7, false);
  R.at(0xE8DE) = 0xFF;
  putBits(R.at(0xE8DF), 0, 5, 0);
  setBit(R.at(0xE96F), 6, false);
  setBit(R.at(0xE963), 7, false);
  setBit(R.at(0xE963), 6, true);
  setBit(R.at(0xE964), 7, false);
  setBit(R.at(0xE965), 7, true);
  setBit(R.at(0xE965), 6, false);
  R.at(0xE8E1) = 0xF8;
  R.at(0xE8E2) = 0x2A;
  R.at(0xE8E3) = 0;
  R.at(0xE8DA) = 2;
  putBits(R.at(0xE8DD), 0, 2, 0);
  R.at(0xE8ED) = 16;
  R.at(0xE8EE) = R.at(0xE8EF) = 0;
  setBit(R.at(0xE8D7), 7, MotorType & 1);
  // The frequency field is six bits wide, so a profile value above 63 would lose its high bits.
  if (MotorType & 1) {
    putBits(R.at(0xE8D7), 0, 6, MotorPWMFrequency);
    setBit(R.at(0xE94E), 4, true);
    motorPwm = 1;
  }
  R.at(0xE9A0) = BinaryThresholdH;
  R.at(0xE9A1) = 0;
  R.at(0xE99E) = BinaryThresholdL;
  R.at(0xE99F) = 0;
  setBit(R.at(0xE9D8), 3, true);
  setBit(R.at(0xEE00), 2, false);
  // The RAM starts from type 0 with four banks and 512 KB; CdCheckRAMType can replace these values
  // after probing.
  SetRAMType(image, 0);
  ramBanks = 4;
  ramSize = 0x80000;
  bool ready = false;
  return waitRamReady([&](u8* v) { return OneByteRead(0xEF09, v); }, &ready);
}

namespace {

// The read-back check of one shading row: the chip deals a row over its
// banks in 16-byte blocks, round-robin.
struct ShadingCheck {
  u32 banks = 4;
  u32 blockSize = 64;  // bytes per read-back part unit
  // Doubles as the write position in each bank's expected data and as the length to read back.
  u32 bankBytes[4] = {};
  std::unique_ptr<u8[]> expected[4];
  std::unique_ptr<u8[]> readBack;
};

// Deals bytes [offset, offset + length) of the row over the banks.
bool dealPart(ShadingCheck& c, const u8* row, u32 offset, u32 length, bool firstBankOnly) {
  // Each buffer is sized for the whole part, an upper bound for any bank's share.
  for (u32 b = 0; b < c.banks; ++b) {
    c.bankBytes[b] = 0;
    c.expected[b] = allocate(length);
    if (!c.expected[b]) return false;
  }
  c.readBack = allocate(length);
  if (!c.readBack) return false;
  // With four banks, 80 bytes make five blocks: bank 0 gets the first and fifth, 32 bytes, and the
  // others 16 each. With firstBankOnly the other banks keep a count of 0, which ends the caller's
  // loop after bank 0.
  for (u32 pos = 0, block = 0; pos < length; pos += 16, ++block) {
    const u32 bank = block % c.banks;
    const u32 n = length - pos < 16 ? length - pos : 16;
    if (firstBankOnly && bank != 0) continue;
    std::memcpy(c.expected[bank].get() + c.bankBytes[bank], row + offset + pos, n);
    c.bankBytes[bank] += n;
  }
  return true;
}

}  // namespace

u32 CChipDriver::CdRegSetGammaShadingData(_RTS8822REGISTER* image, _SCAN_IMAGE_INFO* info,
                                          _SCAN_PLATFORM_INFO* platform, _GAMMA_TABLE* gamma, _CAL_INFO* cal) {
  // These are the bulk packet sizes of high-speed and full-speed USB; they set how the read-back
  // check cuts up a row.
  const u32 blockSize = usb2 ? 512 : 64;
  auto& R = *image;
  // Bits 4 and 6 are held clear on the chip during the uploads and put back at the end. An early
  // error return leaves them clear in both image and chip.
  const u8 savedEE0B = R.at(0xEE0B) & 0x50;
  R.at(0xEE0B) &= u8(~0x50);
  u32 st = CdRegWrite(image, 0xEE0B, 1);
  if (st != kStatusOk) return st;

  // Mode 3 is true grey: a non-colour scan that uses all three channels and so needs three tables
  // and rows, like colour. Other grey and line-art scans need one, or two when sampleRate is 0.
  const u8 mode = (info->colorMode != 0 && info->channel == 3) ? 3 : info->colorMode;
  const u32 channels = (mode == 0 || mode == 3) ? 3 : (info->sampleRate != 0 ? 1 : 2);

  if (platform->gammaOn && gamma) {
    const u32 code = (gamma->format >> 2) & 3;
    if (code == 3) return kStatusBadRequest;  // no table size of that code
    // Codes 0, 1 and 2 give 256, 1,024 and 4,096 entries, and bit 0 adds one. Format 5 thus means
    // 1,025 entries; three channels take 3,075 bytes, rounded up to an even 3,076 with a zero
    // byte.
    const u32 entries = (256u << (2 * code)) + (gamma->format & 1);
    const u32 bytes = (entries * channels + 1) & ~1u;
    auto buffer = allocate(bytes);
    if (!buffer) return kStatusNoMemory;
    for (u32 c = 0; c < channels; ++c) {
      if (!gamma->table[c]) return kStatusBadRequest;
      std::memcpy(buffer.get() + c * entries, gamma->table[c], entries);
      // The member borrows the caller's table rather than copying it, so the table must outlive
      // any use through gammaTable.
      gammaTable[c] = gamma->table[c];
    }
    gammaOn = 1;
    // Bit 2 is raised only around the table transfer and dropped before the status is examined, so
    // a failed transfer does not skip the drop.
    setBit(R.at(0xEE00), 2, true);
    CdRegWrite(image, 0xEE00, 1);
    // The start is a 14-bit value divided by 16: 0x00 in 0xE9B4 and 0x01 in 0xE9B5 give 256, sent
    // as address 16.
    const u32 address = (R.at(0xE9B4) | u32(R.at(0xE9B5) & 0x3F) << 8) / 16;
    st = USBExecCommand(0x09, address, bytes, buffer.get());
    setBit(R.at(0xEE00), 2, false);
    CdRegWrite(image, 0xEE00, 1);
    if (st != kStatusOk) return st;
  } else {
    gammaOn = 0;
    gammaTable[0] = gammaTable[1] = gammaTable[2] = nullptr;
  }

  const u32 pixels = cal ? cal->pixels : 0;
  // White rows are converted into buffers of this upload, so the caller's
  // tables keep their contents and a second upload sends the same bytes.
  std::unique_ptr<u16[]> white[3];
  const u16* whiteRow[3] = {};
  for (u32 c = 0; c < 3 && cal; ++c) whiteRow[c] = cal->WhiteShading[c];
  // Without this, the caller's white rows are sent unchanged.
  const bool convert = cal && (cal->whiteShadingDone || mode == 3);
  if (convert) {
    // Unity is the stored number that stands for a gain of one; bit 1 of 0xE9CF picks its scale,
    // so gains must be computed after that register is set in the image.
    const u32 unity = (R.at(0xE9CF) & 0x02) ? 0x2000 : 0x4000;
    for (u32 c = 0; c < channels; ++c) {
      if (!cal->WhiteShading[c]) continue;
      white[c].reset(new (std::nothrow) u16[pixels ? pixels : 1]);
      if (!white[c]) return kStatusNoMemory;
      for (u32 k = 0; k < pixels; ++k) {
        const u64 v = cal->WhiteShading[c][k];
        u64 g;
        if (cal->whiteShadingDone) {
          const u64 f = mode == 3 ? shadingFact[c] : shadingBase;
          // A white reading at half its target doubles the gain: target 40,000 over 20,000 gives
          // 0x8000 when unity is 0x4000. A zero reading gets unity instead of dividing by zero. In
          // true grey with the default weight of 1 over 3 this becomes 10,922; in other modes the
          // weight cancels out. shadingBase must not be zero.
          g = v ? u64(cal->WhiteTarget[c]) * unity / v : unity;
          g = g * f / shadingBase;
        } else {
          g = v * shadingFact[c] / shadingBase;  // true-grey weights only
        }
        // The arithmetic is done in 64 bits and clamped, so a large gain saturates at 0xFFFF
        // instead of wrapping to a small one.
        white[c][k] = static_cast<u16>(g > 0xFFFF ? 0xFFFF : g);
      }
      whiteRow[c] = white[c].get();
    }
  }

  bool lastPassed = true;
  auto uploadRows = [&](bool dark) -> u32 {
    for (u32 c = 0; c < channels; ++c) {
      const u16* row = dark ? cal->DarkShading[c] : whiteRow[c];
      if (!row) return kStatusBadRequest;
      // Rows are indexed by colour, but the chip is addressed by sensor channel, so the profile's
      // channel order is applied here.
      const u8 sensor = sensorChannelColor[c];
      u32 result = kStatusWriteFailed;
      // Set-up, transfer and read-back count as one attempt, and a failure in any of them aborts
      // the DMA before the next try. Running out of memory ends the loop at once, since it says
      // nothing about the data sent.
      for (int attempt = 0; attempt < kShadingAttempts; ++attempt) {
        result = RamDmaSetup(u16(sensor | (dark ? 0x10 : 0x14)), 1, 0, pixels * 2);
        u32 done = 0;
        if (result == kStatusOk)
          result = USBReadWriteData(0, pixels * 2, &done, reinterpret_cast<u8*>(const_cast<u16*>(row)));
        if (result == kStatusOk) result = CheckShadingRow(image, reinterpret_cast<const u8*>(row), pixels, sensor,
                                                          dark, blockSize);
        if (result == kStatusOk || result == kStatusNoMemory) break;
        SendDmaAbort();
      }
      lastPassed = result == kStatusOk;
      if (!lastPassed) return result;
    }
    return kStatusOk;
  };
  // The image's 0xE9CF decides what is sent, not the platform switches: bit 3 for dark rows, bit 2
  // for white. Without calibration data neither is sent.
  if ((R.at(0xE9CF) & 0x08) && cal) {
    st = uploadRows(true);
    if (st != kStatusOk) return st;
  }
  if ((R.at(0xE9CF) & 0x04) && cal) {
    st = uploadRows(false);
    if (st != kStatusOk) return st;
  }
  if (lastPassed) {
    R.at(0xEE0B) |= savedEE0B;
    st = CdRegWrite(image, 0xEE0B, 1);
  }
  return st;
}

u32 CChipDriver::CheckShadingRow(_RTS8822REGISTER* image, const u8* row, u32 pixels, u8 sensor, bool dark,
                                 u32 blockSize) {
  auto& R = *image;
  ShadingCheck c;
  // Two banks are used only when dark and white shading are both on and bits 3 and 4 of 0xE9BF are
  // zero; the two kinds then share the four slots.
  c.banks = ((R.at(0xE9BF) & 0x18) != 0 || (R.at(0xE9CF) & 0x0C) != 0x0C) ? 4 : 2;
  const u32 bytes = 2 * pixels;
  const u32 d = blockSize;
  struct Part {
    u32 offset, length;
    bool firstBankOnly;
  } parts[2];
  int partCount = 1;
  // A row shorter than two blocks is compared whole. Otherwise the tail is compared on every bank
  // and the stretch before it on bank 0 only, which saves reads. With 64-byte blocks, 1,000 bytes
  // split into 104 from offset 896 and 896 from offset 0. Offsets are multiples of 64, so each
  // part begins on bank 0.
  if (bytes < 2 * d) {
    parts[0] = {0, bytes, false};
  } else {
    parts[0] = {(bytes / d - 1) * d, d + bytes % d, false};
    parts[1] = {0, d * (bytes / d - 1), true};
    partCount = 2;
  }
  u32 base;
  switch (sensor) {
    case 0: base = R.at(0xE9BA); break;
    case 1: base = R.at(0xE9BB) | u32(R.at(0xE9BC)) << 8 | u32(R.at(0xE9BF) & 1) << 16; break;
    default: base = R.at(0xE9BD) | u32(R.at(0xE9BE)) << 8 | u32((R.at(0xE9BF) >> 1) & 3) << 16; break;
  }
  // With four banks, consecutive blocks go to slots 0, 2, 1, 3. With two, dark rows use slots 0
  // and 1 and white rows 2 and 3.
  static const u32 kFourBankSlots[4] = {0, 2, 1, 3};
  for (int pi = 0; pi < partCount; ++pi) {
    const Part& part = parts[pi];
    if (!dealPart(c, row, part.offset, part.length, part.firstBankOnly)) return kStatusNoMemory;
    for (u32 b = 0; b < c.banks; ++b) {
      // Dealing starts at bank 0, so the first empty bank means the later ones are empty too.
      if (c.bankBytes[b] == 0) break;  // the last bank that received bytes was checked
      const u32 slot = c.banks == 4 ? kFourBankSlots[b] : (dark ? b : b + 2);
      // Sensor channel 1 counts the slots backwards: bank 1 of four has slot 2, which becomes 1
      // and selects 0x100000.
      const u32 select = 0x100000u * (sensor == 1 ? 3 - slot : slot);
      // Addresses count 16-byte blocks within a bank, so offset 896 over four banks adds 14 to the
      // base.
      const u32 address = (base + part.offset / 16 / c.banks) | select;
      // A failed read gives the same status as a mismatch, so the upload loop retries both.
      if (USBExecCommand(0x10, address, c.bankBytes[b], c.readBack.get()) != kStatusOk) return kStatusWriteFailed;
      if (std::memcmp(c.readBack.get(), c.expected[b].get(), c.bankBytes[b]) != 0) return kStatusWriteFailed;
    }
  }
  return kStatusOk;
}

u32 CChipDriver::ReadWriteRAM(u8 writeCommand, u8 readCommand, u32 count) {
  auto pattern = allocate(count);
  auto back = allocate(count);
  if (!pattern || !back) return kStatusNoMemory;
  // A period of 97 is not a power of two, so data displaced by a power-of-two distance does not
  // match.
  for (u32 i = 0; i < count; ++i) pattern[i] = u8(i % 97);
  if (USBExecCommand(writeCommand, 258, count, pattern.get()) != kStatusOk) return kStatusWriteFailed;
  if (USBExecCommand(readCommand, 258, count, back.get()) != kStatusOk) return kStatusReadFailed;
  return std::memcmp(pattern.get(), back.get(), count) == 0 ? kStatusOk : kStatusSramDiffers;
}

u32 CChipDriver::CdCheckSRAM() {
  constexpr u32 kBytes = 0x3600;
  auto pattern = allocate(kBytes);
  auto back = allocate(kBytes);
  if (!pattern || !back) return kStatusNoMemory;
  u8 ef08 = 0;
  if (OneByteRead(0xEF08, &ef08) == kStatusOk) OneByteWrite(0xEF08, u8(ef08 | 0x08));
  // Each 16-bit word holds its own index, low byte first, so no two of the 6,912 words are alike.
  for (u32 i = 0; i < kBytes / 2; ++i) {
    pattern[2 * i] = u8(i);
    pattern[2 * i + 1] = u8(i >> 8);
  }
  // Only a real difference is reported: a failed transfer returns kStatusOk, so that result does
  // not prove the memory was compared.
  if (USBExecCommand(0x09, 0, kBytes, pattern.get()) != kStatusOk) return kStatusOk;
  if (USBExecCommand(0x08, 0, kBytes, back.get()) != kStatusOk) return kStatusOk;
  return std::memcmp(pattern.get(), back.get(), kBytes) == 0 ? kStatusOk : kStatusSramDiffers;
}

// Finds the size by address wrap-around. Each round writes a pattern tagged with n at n * 8192 and
// looks for it at address 0, where it appears once the address wraps. The tag in the odd bytes
// keeps older patterns from matching. A wrap at n = 8 gives 1,024, in KB. 0 means a failed
// transfer or no wrap found.
u32 CChipDriver::CheckRAMSize() {
  u8 pattern[32] = {}, back[32] = {};
  for (int i = 0; i < 16; ++i) pattern[2 * i] = u8(2 * i);
  if (USBExecCommand(0x11, 0, 32, pattern) != kStatusOk) return 0;
  for (u32 n = 1; n <= 127; ++n) {
    u8 p[32];
    for (int i = 0; i < 16; ++i) {
      p[2 * i] = u8(2 * i);
      p[2 * i + 1] = u8(n);
    }
    if (USBExecCommand(0x11, n * 8192, 32, p) != kStatusOk) return 0;
    if (USBExecCommand(0x10, 0, 32, back) != kStatusOk) return 0;
    if (std::memcmp(back, p, 32) == 0) return n * 128;
  }
  return 0;
}

u32 CChipDriver::CdCheckRAMType(_RTS8822REGISTER* image, u32* size) {
  int found = -1;
  // Types are tried from 4 down, and the first that becomes ready and returns the test pattern
  // wins. It only makes the RAM usable for sizing; the final type code comes from the measured
  // size.
  for (int type = 4; type >= 0 && found < 0; --type) {
    SetRAMType(image, u8(type));
    bool ready = false;
    waitRamReady([&](u8* v) { return OneByteRead(0xEF09, v); }, &ready);
    if (!ready) continue;
    if (ReadWriteRAM(0x11, 0x10, 2072) == kStatusOk) found = type;
  }
  if (found < 0) return kStatusNoRamType;
  ramBanks = 4;
  u32 kb = CheckRAMSize();
  u8 code = 0;
  switch (kb) {
    // A measured 1,024 is recorded as 512, with the same code as the default.
    case 1024: kb = 512; code = 0; break;
    case 2048: code = 1; break;
    case 4096: code = 2; break;
    case 8192: code = 3; break;
    case 16384: code = 4; break;
    default: code = 0; break;
  }
  putBits(image->at(0xEF08), 5, 3, code);
  // The caller receives the total over four banks, while ramSize holds one bank: 2,048 KB gives 8
  // MB here and 2 MB there.
  if (size) *size = kb * 4 * 1024;
  ramSize = kb * 1024;
  return SetRAMType(image, code);
}

// Clears per-scan state only; RAM, gamma, profile tables and working buffers stay. scanSource and
// arrangeMode become 0 here, although a new object starts them at 1, so set-up must assign them
// again.
void CChipDriver::CdRegResetCDStruct() {
  sampleMode = 0;
  nativeLeft = nativeTop = nativeWidth = nativeLines = 0;
  scanImage = {};
  effectiveMode = scanSource = 0;
  lineBytes = linePixels = padPixels = nativeLineBytes = channelLineBytes = nativeLinePixels = nativeLineCount = 0;
  linesDone = 0;
  scanTotalBytes = bytesLeft = 0;
  scaleMode = pixelFormat = 0;
  reqXDpi = reqYDpi = 0;
  reqLeft = reqTop = reqWidth = reqLines = outLines = outPixels = outLineBytes = 0;
  arrangeMode = staggerOn = staggerDistance = 0;
  scanAccSteps = scanDecSteps = smearAccSteps = smearDecSteps = 0;
}

}  // namespace velkdriver

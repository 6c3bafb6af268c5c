/*
 * Bit-bangs two slow serial links through a few registers: a word-wide EEPROM on the GPIO byte,
 * and a microcontroller that takes and gives data four bits at a time. The EEPROM calls frame each
 * command with chip select and report failures only through a shared fault flag. The bus calls
 * turn the data lines around, poll a handshake bit and strobe each nibble; the byte-string calls
 * send the high nibble first.
 */
#include "RegisterBlocks.h"

namespace morx {

// ---------------------------------------------------------------------------
// IEEPROM: a 93C46 on the GPIO byte (CS bit 0, SK bit 1, DI bit 2, DO bit 3)

void IEEPROM::Gpio(BYTE v) {
  // The flag is only ever raised in these methods. The EEPROM_ calls return 1 even after a failed
  // transfer, so a caller has to look at the flag.
  if (!WriteExtGPIO(v)) m_bEepromFault = true;
}

// Most significant bit first; DI is set up while SK is low and held through the pulse. WriteDI(6,
// 3) sends 1, 1, 0 as the bytes 5 7 5, 5 7 5, 1 3 1.
BOOL IEEPROM::WriteDI(WORD value, INT count) {
  for (INT i = count - 1; i >= 0; --i) {
    const BYTE d = ((value >> i) & 1) ? 4 : 0;
    Gpio(static_cast<BYTE>(1 | d));
    Gpio(static_cast<BYTE>(3 | d));
    Gpio(static_cast<BYTE>(1 | d));
  }
  return 1;
}

// Samples DO while SK is high and shifts it in from the right, so the first bit read ends up
// highest.
WORD IEEPROM::ReadDO(INT count) {
  WORD v = 0;
  for (INT i = 0; i < count; ++i) {
    Gpio(3);
    BYTE b = 0;
    if (!ReadExtGPIO(&b)) {
      b = 0;  // a failed read counts as DO low
      m_bEepromFault = true;
    }
    Gpio(1);
    v = static_cast<WORD>((v << 1) | ((b >> 3) & 1));
  }
  return v;
}

BOOL IEEPROM::ToggleCLK(INT count) {
  Gpio(1);
  for (INT i = 0; i < count; ++i) {
    Gpio(3);
    Gpio(1);
  }
  return 1;
}

BOOL IEEPROM::EEPROM_ReadData(BYTE address, WORD* word) {
  Gpio(0);
  Gpio(1);
  // Start bit 1 and opcode 10, the 93C46 read; a write uses opcode 01, hence 5.
  WriteDI(6, 3);
  WriteDI(address & 0x3F, 6);
  const WORD v = ReadDO(16);
  if (word) *word = v;
  Gpio(0);
  Gpio(0);
  return 1;
}

BOOL IEEPROM::EEPROM_WriteData(BYTE address, WORD word) {
  Gpio(0);
  Gpio(1);
  WriteDI(5, 3);
  WriteDI(address & 0x3F, 6);
  WriteDI(word, 16);
  Gpio(0);
  Gpio(0);
  return 1;
}

BOOL IEEPROM::EEPROM_EnableWrite(INT on) {
  Gpio(0);
  Gpio(1);
  // 19 is 10011 (write enable) and 16 is 10000 (write disable). The ten clocks that follow cover
  // the rest of the frame with DI low.
  WriteDI(on ? 19 : 16, 5);
  ToggleCLK(10);
  Gpio(0);
  Gpio(0);
  return 1;
}

// ---------------------------------------------------------------------------
// IBus: the microcontroller's nibble bus on registers 0x6C (data) and 0x6E
// (direction; a 1 bit is a host output)

BOOL IBus::SetIODir(BYTE dir) { return WriteRegister(0x6E, dir); }

BOOL IBus::WriteSingalEx(BYTE v) {
  BOOL ok = 1;
  for (int i = 0; i < 10; ++i) ok = WriteRegister(0x6C, v);
  return ok;
}

BOOL IBus::InitiateBus() {
  BOOL ok = SetIOMode(kIoQueued);
  ok = SetIODir(0xFD) && ok;
  ok = WriteRegister(0x6C, 0xF1) && ok;
  ok = SetIOMode(kIoImmediate) && ok;
  return ok;
}

INT IBus::WriteExtCmd(const BYTE* data, INT length) {
  if (!data && length > 0) return -1;
  if (!SetIODir(0x0D)) return -1;
  // The ready poll is bounded by count: a micro that never signals ready
  // costs the polls and the command goes out regardless.
  for (int i = 0; i < kReadyPolls; ++i) {
    BYTE v = 0;
    if (!ReadRegister(0x6C, &v)) return -1;
    if (v & 0x02) break;
  }
  if (!SetIODir(0xFD)) return -1;
  SetIOMode(kIoImmediate);
  for (INT i = 0; i < length; ++i) {
    for (int half = 0; half < 2; ++half) {
      // Data travels on bits 4 to 7, so 0xA5 goes out as 0xA0, then 0x50, each strobed by bit 0
      // going high, low, high.
      const BYTE n = half == 0 ? static_cast<BYTE>(data[i] & 0xF0) : static_cast<BYTE>((data[i] & 0x0F) << 4);
      if (!SetIODir(0xFD)) return -1;
      if (!WriteRegister(0x6C, n | 1)) return -1;
      Sleep(5);
      if (!WriteRegister(0x6C, n)) return -1;
      Sleep(5);
      if (!WriteRegister(0x6C, n | 1)) return -1;
      Sleep(5);
    }
  }
  return 0;
}

BOOL IBus::ReadExtData(BYTE* data, INT length) {
  if (!data && length > 0) return 0;
  SetIOMode(kIoImmediate);
  const BOOL result = SetIODir(0x0D);
  if (!result) return 0;
  for (INT i = 0; i < length; ++i) {
    data[i] = 0;
    for (int half = 0; half < 2; ++half) {
      data[i] = static_cast<BYTE>(data[i] << 4);
      BYTE v = 0;
      bool presented = false;
      for (int p = 0; p < kNibblePolls; ++p) {
        if (ReadRegister(0x6C, &v) && !(v & 0x02)) {
          presented = true;
          break;
        }
      }
      // A nibble that never arrives ends the read; bytes already stored stay in data.
      if (!presented) return 0;
      SetIODir(0xFD);
      WriteSingalEx(static_cast<BYTE>(v & ~1));
      data[i] = static_cast<BYTE>(data[i] | (v >> 4));
      WriteRegister(0x6C, static_cast<BYTE>(v | 1));
      SetIODir(0x0D);
    }
  }
  return result;
}

BOOL IBus::WriteData(BYTE v) {
  SetIOMode(kIoQueued);
  SetIODir(0xFD);
  // Only the low nibble of v is sent; the shift drops the rest.
  const BYTE n = static_cast<BYTE>(v << 4);
  WriteRegister(0x6C, n | 1);
  for (int i = 0; i < 3; ++i) WriteSingalEx(n);
  WriteRegister(0x6C, n | 1);
  return SetIOMode(kIoImmediate);
}

BOOL IBus::WriteCmd(BYTE a, BYTE b) {
  BOOL ok = WriteData(a);
  // b is sent even when a failed.
  return WriteData(b) && ok;
}

BOOL IBus::ReadData(BYTE* out) {
  SetIODir(0x0D);
  BYTE v = 0;
  bool presented = false;
  for (int i = 0; i < 10; ++i)
    if (ReadRegister(0x6C, &v) && !(v & 0x02)) {
      presented = true;
      break;
    }
  if (!presented) return 0;
  if (out) *out = static_cast<BYTE>(v >> 4);
  for (int i = 0; i < 10; ++i)
    if (ReadRegister(0x6C, &v) && (v & 0x02)) return 1;
  return 1;
}

}  // namespace morx

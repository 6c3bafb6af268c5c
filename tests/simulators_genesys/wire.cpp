/*
 * Turns register, memory, image, GPIO and serial operations into the control and bulk transfers
 * that the simulated device takes. A register access selects the register and then moves its
 * value; a bulk access selects a port, sends an eight-byte header and then moves the data in
 * chunks. Memory access writes the address registers before that, while an image read leaves them
 * alone, and this decides what port 0x45 delivers. The EEPROM and command helpers build their
 * protocols bit by bit or nibble by nibble from the same register and GPIO writes.
 */
#include "wire.h"

#include <algorithm>

namespace simtest {

namespace {
// A multiple of both 64 and 512, so full chunks end on a packet boundary and need no padding.
constexpr uint32_t kChunk = 61440;
}

int Wire::control(uint8_t type, uint16_t value, uint16_t index, uint16_t length, uint8_t* data) {
  // The request code follows from the length: 0x0C for a single byte, 0x04 for longer blocks.
  zksim::SetupPacket s{type, uint8_t(length < 2 ? 0x0C : 0x04), value, index, length};
  return dev.control(s, data);
}

// Takes register and value alternately. The piece size of 64 is even, so a pair is never split: 70
// bytes go out as 64 and 6. After a failure the earlier pieces remain written.
bool Wire::writeRegs(const std::vector<uint8_t>& pairs) {
  for (size_t at = 0; at < pairs.size(); at += 64) {
    size_t n = std::min<size_t>(64, pairs.size() - at);
    std::vector<uint8_t> piece(pairs.begin() + long(at), pairs.begin() + long(at + n));
    if (control(0x40, 0x83, 0, uint16_t(n), piece.data()) != 0) return false;
  }
  return true;
}

bool Wire::select(uint8_t r) { return control(0x40, 0x83, 0, 1, &r) == 0; }

bool Wire::readReg(uint8_t r, uint8_t* v) {
  if (!select(r)) return false;
  return control(0xC0, 0x84, 0, 1, v) == 0;
}

// A failed read marks the test as failed but does not stop it.
uint8_t Wire::reg(uint8_t r) {
  uint8_t v = 0;
  EXPECT_TRUE(readReg(r, &v)) << "read of register " << int(r);
  return v;
}

// The register at r holds the high byte. A count of 1500 is 0x0005DC, so r gives 0x00, r + 1 gives
// 0x05 and r + 2 gives 0xDC.
uint32_t Wire::readTri(uint8_t r) {
  uint8_t lo = reg(uint8_t(r + 2)), mid = reg(uint8_t(r + 1)), hi = reg(r);
  return (uint32_t(hi) << 16) | (uint32_t(mid) << 8) | lo;
}

// Direction 1 writes and 0 reads. The length goes low byte first, so 61440 is sent as 00 F0 00 00.
bool Wire::header(uint8_t dir, uint8_t kind, uint32_t n) {
  uint8_t h[8] = {dir, 0, kind, 0, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
  return control(0x40, 0x82, 0, 8, h) == 0;
}

bool Wire::gpioDir(uint8_t v) { return control(0x40, 0x89, 0, 1, &v) == 0; }
bool Wire::gpioWrite(uint8_t v) { return control(0x40, 0x8B, 0, 1, &v) == 0; }
bool Wire::gpioRead(uint8_t* v) { return control(0xC0, 0x8A, 0, 1, v) == 0; }
// The register number travels in the index field, so no select is needed.
bool Wire::usbWrite(uint8_t r, uint8_t v) { return control(0x40, 0x8C, r, 1, &v) == 0; }
bool Wire::usbRead(uint8_t r, uint8_t* v) { return control(0xC0, 0x8E, r, 1, v) == 0; }

// out always ends up n bytes long and filled with zeros where nothing arrived, so callers must go
// by received.
bool Wire::bulkReadPieces(std::vector<uint8_t>& out, uint32_t n, uint32_t* received) {
  // Whole chunks straight, then the tail with its pad through a bounce buffer.
  out.assign(n, 0);
  // With 512-byte packets, n = 300 gives a pad of 212, and the device is asked for one full
  // packet.
  uint32_t pad = n % packet() ? packet() - n % packet() : 0;
  uint32_t at = 0;
  *received = 0;
  while (n - at > kChunk) {
    uint32_t c = kChunk;
    if (dev.bulkIn(out.data() + at, &c) != 0) return false;
    at += std::min(c, kChunk);
    *received += std::min(c, kChunk);
    // An empty transfer ends the read without an error; the shortfall shows only in received.
    if (c == 0) return true;
  }
  std::vector<uint8_t> bounce(kChunk + 512, 0);
  uint32_t c = n - at + pad;
  if (dev.bulkIn(bounce.data(), &c) != 0) return false;
  // Bytes that fall into the pad are neither copied nor counted.
  uint32_t take = std::min(c, n - at);
  std::copy_n(bounce.begin(), take, out.begin() + at);
  *received += take;
  return true;
}

bool Wire::bulkWritePieces(const std::vector<uint8_t>& bytes, uint8_t kind) {
  size_t at = 0;
  while (bytes.size() - at > kChunk) {
    // Each written chunk gets its own header, whereas a read is announced once for its whole
    // length.
    if (!header(1, kind, kChunk)) return false;
    uint32_t c = kChunk;
    if (dev.bulkOut(bytes.data() + at, &c) != 0) return false;
    at += kChunk;
  }
  uint32_t tail = uint32_t(bytes.size() - at);
  // The loop leaves at least one byte unless the input was empty, so this covers only the empty
  // case.
  if (tail == 0) return true;
  if (!header(1, kind, tail)) return false;
  uint32_t pad = tail % packet() ? packet() - tail % packet() : 0;
  std::vector<uint8_t> piece(bytes.begin() + long(at), bytes.end());
  // The header announces only the tail, and the zeros added here fill the last packet.
  piece.resize(tail + pad, 0);
  uint32_t c = tail + pad;
  return dev.bulkOut(piece.data(), &c) == 0;
}

bool Wire::writeBuffer(uint16_t address, const std::vector<uint8_t>& bytes) {
  if (!writeRegs({0x2A, uint8_t(address >> 8)}) || !writeRegs({0x2B, uint8_t(address)})) return false;
  if (!select(0x3C)) return false;
  return bulkWritePieces(bytes, 0x82);
}

bool Wire::readBuffer(uint16_t address, std::vector<uint8_t>& out, uint32_t n) {
  if (!writeRegs({0x2A, uint8_t(address >> 8)}) || !writeRegs({0x2B, uint8_t(address)})) return false;
  // The address must be written first, since without it port 0x45 delivers image data.
  if (!select(0x45) || !header(0, 0x82, n)) return false;
  uint32_t got = 0;
  return bulkReadPieces(out, n, &got) && got == n;
}

bool Wire::writeSram(uint16_t wordAddress, const std::vector<uint8_t>& bytes) {
  if (!writeRegs({0x5B, uint8_t(wordAddress >> 8)}) || !writeRegs({0x5C, uint8_t(wordAddress)})) return false;
  if (!select(0x28)) return false;
  return bulkWritePieces(bytes, 0x00);
}

bool Wire::readSram(uint16_t wordAddress, std::vector<uint8_t>& out, uint32_t n) {
  if (!writeRegs({0x5B, uint8_t(wordAddress >> 8)}) || !writeRegs({0x5C, uint8_t(wordAddress)})) return false;
  if (!select(0x4E) || !header(0, 0x82, n)) return false;
  uint32_t got = 0;
  return bulkReadPieces(out, n, &got) && got == n;
}

uint32_t Wire::readImage(std::vector<uint8_t>& out, uint32_t n) {
  if (!select(0x45) || !header(0, 0x82, n)) return 0;
  uint32_t got = 0;
  // The result is ignored on purpose of the return value: a short or failed transfer still reports
  // the bytes that came.
  bulkReadPieces(out, n, &got);
  return got;
}

void Wire::writeAfe(uint8_t a, uint16_t v) {
  writeRegs({0x51, a, 0x3A, uint8_t(v >> 8), 0x3B, uint8_t(v)});
}

uint16_t Wire::readAfe(uint8_t a) {
  writeReg(0x50, a);
  uint8_t hi = reg(0x46), lo = reg(0x47);
  return uint16_t((hi << 8) | lo);
}

void Wire::initiateBus() {
  writeRegs({0x6E, 0xFD, 0x6C, 0xF1});
}

// Each byte goes out as two nibbles, high one first, carried in the upper four bits while bit 0
// goes high, low, high. So 0x54 writes 51 50 51 and then 41 40 41 to register 0x6C. readyPolls
// receives 10000 if the ready bit never appeared.
int Wire::sendCommand(const std::vector<uint8_t>& bytes, int* readyPolls) {
  writeReg(0x6E, 0x0D);
  int polls = 0;
  for (; polls < 10000; ++polls) {
    uint8_t v = 0;
    if (!readReg(0x6C, &v)) return -1;
    if (v & 0x02) break;
  }
  if (readyPolls) *readyPolls = polls;
  writeReg(0x6E, 0xFD);
  for (uint8_t b : bytes) {
    for (uint8_t n : {uint8_t(b & 0xF0), uint8_t((b << 4) & 0xF0)}) {
      writeReg(0x6E, 0xFD);
      if (!writeReg(0x6C, n | 1) || !writeReg(0x6C, n) || !writeReg(0x6C, n | 1)) return -1;
      zk::clock::sleepMicros(3 * 16667);
    }
  }
  return 0;
}

// Waits for bit 1 to go low before each nibble, then holds bit 0 low for ten writes and raises it
// to acknowledge. The high nibble comes first, so 5 and then A make 0x5A.
bool Wire::readReply(std::vector<uint8_t>& out, size_t n) {
  writeReg(0x6E, 0x0D);
  out.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    uint8_t byte = 0;
    for (int half = 0; half < 2; ++half) {
      byte = uint8_t(byte << 4);
      uint8_t v = 0;
      int polls = 0;
      for (; polls < 3001; ++polls) {
        if (!readReg(0x6C, &v)) return false;
        if (!(v & 0x02)) break;
      }
      if (polls == 3001) return false;
      writeReg(0x6E, 0xFD);
      for (int k = 0; k < 10; ++k) writeReg(0x6C, uint8_t(v & ~1));
      byte = uint8_t(byte | (v >> 4));
      writeReg(0x6C, uint8_t(v | 1));
      writeReg(0x6E, 0x0D);
    }
    out[i] = byte;
  }
  return true;
}

// Sends the highest bit first. Data sits in bit 2 and is set before the clock in bit 1 rises, and
// bit 0 stays high throughout. The value 6 in three bits writes 5 7 5, 5 7 5, 1 3 1.
void Wire::writeDI(uint32_t value, int bits) {
  for (int i = bits - 1; i >= 0; --i) {
    uint8_t d = (value >> i & 1) ? 4 : 0;
    gpioWrite(1 | d);
    gpioWrite(3 | d);
    gpioWrite(1 | d);
  }
}

uint16_t Wire::eepromRead(uint8_t address) {
  gpioWrite(0);
  gpioWrite(1);
  writeDI(6, 3);
  writeDI(address & 0x3F, 6);
  uint16_t v = 0;
  for (int i = 0; i < 16; ++i) {
    gpioWrite(3);
    uint8_t g = 0;
    // The data bit is sampled from bit 3 while the clock is high; a failed read counts as 0.
    if (!gpioRead(&g)) g = 0;
    gpioWrite(1);
    v = uint16_t((v << 1) | ((g >> 3) & 1));
  }
  gpioWrite(0);
  gpioWrite(0);
  return v;
}

void Wire::eepromWrite(uint8_t address, uint16_t value) {
  gpioWrite(0);
  gpioWrite(1);
  writeDI(5, 3);
  writeDI(address & 0x3F, 6);
  writeDI(value, 16);
  gpioWrite(0);
  gpioWrite(0);
}

void Wire::eepromEnable(bool on) {
  gpioWrite(0);
  gpioWrite(1);
  // The five bits are 10011 to enable and 10000 to disable, followed by ten clocks with the data
  // bit low.
  writeDI(on ? 19 : 16, 5);
  gpioWrite(1);
  for (int i = 0; i < 10; ++i) {
    gpioWrite(3);
    gpioWrite(1);
  }
  gpioWrite(0);
  gpioWrite(0);
}

std::string SimTest::dumpViolations() const {
  std::string s;
  for (const auto& e : dev->events(EventKind::Violation)) s += zksim::genesys::describe(e) + "\n";
  return s;
}

// All settings fit in one 34-byte transfer, and the enable follows separately so that the scan
// starts with complete geometry. The write to 0x0D must come before it, because enabling again
// without it continues the old stream.
void programScan(Wire& w, const ScanSetup& s) {
  std::vector<uint8_t> pairs = {
      0x05, s.optical, 0x06, 0xB0,  // 15 clocks, chip power
      0x04, s.reg04,
      0x25, uint8_t(s.lines >> 16), 0x26, uint8_t(s.lines >> 8), 0x27, uint8_t(s.lines),
      0x2C, uint8_t(s.dpi >> 8), 0x2D, uint8_t(s.dpi),
      0x30, uint8_t(s.start >> 8), 0x31, uint8_t(s.start),
      0x32, uint8_t(s.end >> 8), 0x33, uint8_t(s.end),
      0x34, s.dummyPixels,
      0x38, 0x55, 0x39, 0xF0,
      0x02, uint8_t(s.motor ? 0x10 : 0x00),
      0x0D, 0x01,
  };
  w.writeRegs(pairs);
  w.writeReg(0x01, 0x01);
}

}  // namespace simtest

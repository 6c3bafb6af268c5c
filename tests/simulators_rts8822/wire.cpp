/*
 * Turns register, NVRAM, RAM and FIFO operations into control and bulk requests handed straight to
 * the device, and builds whole scans from them. Vendor requests all pass through vendor(), while
 * bulk data goes to the device directly. A bulk transfer is announced first by dmaSetup(), which
 * counts in 16-bit words where the bulk calls count in bytes. A full scan keeps a fixed order:
 * program the window, set the lamp, run to the end, set up the FIFO, then read.
 */
#include "wire.h"

namespace simrts {

int Wire::vendor(bool in, uint8_t command, uint16_t value, uint8_t index, uint16_t length, uint8_t* data) {
  // The command travels in the high byte of wIndex and the index in the low byte: command 4 with
  // index 1 becomes 0x0401.
  zksim::SetupPacket s{uint8_t(in ? 0xC0 : 0x40), 0, value, uint16_t(command << 8 | index), length};
  return dev.control(s, data);
}

bool Wire::writeRegs(uint16_t address, const std::vector<uint8_t>& bytes) {
  // 150 bytes go as 64, 64 and 22, each piece at its own advanced address. An empty list sends
  // nothing and succeeds; a refused piece ends the loop with the earlier ones already written.
  for (size_t at = 0; at < bytes.size(); at += 64) {
    const uint16_t n = uint16_t(std::min<size_t>(64, bytes.size() - at));
    std::vector<uint8_t> piece(bytes.begin() + at, bytes.begin() + at + n);
    if (vendor(false, 0, uint16_t(address + at), 0, n, piece.data()) != zksim::kOk) return false;
  }
  return true;
}

bool Wire::readRegs(uint16_t address, std::vector<uint8_t>& out, uint16_t n) {
  // The buffer has at least two bytes because a one-byte read asks the device for two; the second
  // is dropped. On failure `out` is left as it was.
  std::vector<uint8_t> buf(std::max<uint16_t>(n, 2));
  if (vendor(true, 1, address, 0, n == 1 ? 2 : n, buf.data()) != zksim::kOk) return false;
  out.assign(buf.begin(), buf.begin() + n);
  return true;
}

uint8_t Wire::reg(uint16_t address) {
  std::vector<uint8_t> v;
  EXPECT_TRUE(readRegs(address, v, 1)) << std::hex << address;
  return v.empty() ? 0 : v[0];
}

bool Wire::setBits(uint16_t address, uint8_t mask, uint8_t bits) {
  return writeReg(address, uint8_t((reg(address) & ~mask) | (bits & mask)));
}

bool Wire::nvramWrite(uint16_t address, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> b = bytes;
  return vendor(false, 2, address, 0, uint16_t(b.size()), b.data()) == zksim::kOk;
}

bool Wire::nvramRead(uint16_t address, std::vector<uint8_t>& out, uint16_t n) {
  std::vector<uint8_t> buf(std::max<uint16_t>(n, 2));
  if (vendor(true, 2, address, 0, n == 1 ? 2 : n, buf.data()) != zksim::kOk) return false;
  out.assign(buf.begin(), buf.begin() + n);
  return true;
}

std::vector<uint8_t> Wire::block(uint32_t address, uint32_t words) {
  // Address 0x012345 with 16 words gives 01 23 45 10 00 00.
  return {uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address), uint8_t(words), uint8_t(words >> 8),
          uint8_t(words >> 16)};
}

int Wire::dmaSetup(uint16_t value, uint8_t index, uint32_t address, uint32_t words) {
  auto b = block(address, words);
  return vendor(false, 4, value, index, 6, b.data());
}

bool Wire::ramWrite(uint32_t unit, const std::vector<uint8_t>& bytes) {
  uint8_t zero = 0;
  if (vendor(false, 8, 0, 0, 1, &zero) != zksim::kOk) return false;
  // Two bytes make a word, so callers pass an even number of bytes.
  if (dmaSetup(0, 1, unit, uint32_t(bytes.size() / 2)) != zksim::kOk) return false;
  uint32_t n = uint32_t(bytes.size());
  return dev.bulkOut(bytes.data(), &n) == zksim::kOk && n == bytes.size();
}

bool Wire::ramRead(uint32_t unit, std::vector<uint8_t>& out, uint32_t n, uint16_t value) {
  uint8_t zero = 0;
  if (vendor(false, 8, 0, 0, 1, &zero) != zksim::kOk) return false;
  if (dmaSetup(value, 0, unit, n / 2) != zksim::kOk) return false;
  uint32_t done = 0;
  return bulkIn(out, n, &done) == zksim::kOk && done == n;
}

bool Wire::shadingRow(uint8_t channel, bool white, const std::vector<uint8_t>& row) {
  // The channel sits in the low bits beside the row kind: channel 1 gives 0x15 for white and 0x11
  // for black.
  if (dmaSetup(uint16_t(channel | (white ? 0x14 : 0x10)), 1, 0, uint32_t(row.size() / 2)) != zksim::kOk) return false;
  uint32_t n = uint32_t(row.size());
  return dev.bulkOut(row.data(), &n) == zksim::kOk;
}

int Wire::bulkIn(std::vector<uint8_t>& out, uint32_t n, uint32_t* done) {
  // The filler makes bytes the device claims to have sent but never wrote stand out from black
  // image data, which is 0.
  out.assign(n, 0xEE);
  *done = n;
  int rc = dev.bulkIn(out.data(), done);
  out.resize(*done);
  return rc;
}

uint32_t Wire::fifoUnits() {
  std::vector<uint8_t> v;
  EXPECT_TRUE(readRegs(0xEF16, v, 3));
  return v.size() == 3 ? uint32_t(v[0] | v[1] << 8 | v[2] << 16) : 0;
}

bool Wire::setConfiguration() {
  // The standard SET_CONFIGURATION request, choosing configuration 1. It has no data stage, hence
  // the null buffer.
  zksim::SetupPacket s{0x00, 9, 1, 0, 0};
  return dev.control(s, nullptr) == zksim::kOk;
}

void program(Wire& w, const ScanSetup& s) {
  // The window includes the delay lines: 95 lines with a delay of 5 run from 1 to 101. Bits 16 to
  // 19 of both ends share the fifth byte, first in the low half and last in the high half.
  const uint32_t first = 1, last = first + (s.lines + s.delay);  // m = 1
  const uint32_t start = 1, end = start + s.pixels * s.ratio;
  ASSERT_TRUE(w.writeRegs(0xE8B0, {uint8_t(start), uint8_t(start >> 8), uint8_t(end), uint8_t(end >> 8)}));
  ASSERT_TRUE(w.writeReg(0xE8C0, s.ratio));
  ASSERT_TRUE(w.writeRegs(0xE8D0, {uint8_t(first), uint8_t(first >> 8), uint8_t(last), uint8_t(last >> 8),
                                   uint8_t((first >> 16) | (last >> 16) << 4)}));
  ASSERT_TRUE(w.writeReg(0xE8D6, 0x10));
  ASSERT_TRUE(w.writeReg(0xE8E0, s.stepDivider));
  ASSERT_TRUE(w.writeRegs(0xE949, {s.delay, s.delay, s.delay, s.delay, s.delay}));
  ASSERT_TRUE(w.writeReg(0xE812, uint8_t(s.channelsCode << 6 | s.order)));
  ASSERT_TRUE(w.writeReg(0xE9CF, uint8_t(s.depthCode << 4)));
  ASSERT_TRUE(w.writeReg(0xEE0B, s.chipData));
  ASSERT_TRUE(w.writeReg(0xE9A1, s.threshold));
  // Clears the stop-at-home and return-home flags that an earlier run may have left.
  ASSERT_TRUE(w.writeReg(0xE801, 0x00));
}

std::vector<uint8_t> SimTest::scanAll(const ScanSetup& s, bool lit) {
  std::vector<uint8_t> data;
  program(*wire, s);
  if (lit) {
    lampOn(*wire);
  } else {
    // Registers keep their values between scans, so the lamp is switched off explicitly.
    EXPECT_TRUE(wire->setBits(0xE946, 0x40, 0x00));
  }
  runToEnd();
  const uint32_t total = uint32_t(dev->currentRun().totalBytes);
  // Modes in which the chip keeps the data owe nothing, so there is no transfer to set up.
  if (total == 0) return data;
  EXPECT_EQ(wire->fifoSetup(total / 2), zksim::kOk);
  uint32_t done = 0;
  EXPECT_EQ(wire->bulkIn(data, total, &done), zksim::kOk);
  EXPECT_EQ(done, total);
  return data;
}

void lampOn(Wire& w) {
  ASSERT_TRUE(w.setBits(0xE955, 0x10, 0x00));
  ASSERT_TRUE(w.setBits(0xE946, 0x40, 0x40));
}

}  // namespace simrts

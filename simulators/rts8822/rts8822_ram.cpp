// Chip RAM of the simulated RTS8822: the DMA set-ups, RAM transfers, the
// shading rows dealt over the banks, and the spy that reads the motor tables
// back out of RAM.
#include <algorithm>
#include <cstring>

#include "rts8822_impl.h"

namespace zksim::rts8822 {

namespace {

constexpr uint16_t kDmaRam = 0;
constexpr uint16_t kDmaRamTest = 4;
constexpr uint16_t kDmaFifo = 8;
constexpr uint16_t kDmaDark = 0x10;
constexpr uint16_t kDmaWhite = 0x14;
constexpr uint32_t kSelectUnit = 0x100000;  // bank select bits 20-21 of a unit address

// Pointer register and speed triple of each motor table.
constexpr uint16_t kMotorPointer[8] = {0, 0xE8F6, 0xE8F8, 0xE8FA, 0xE8FC, 0xE8FE, 0xE900, 0xE902};
// Entry 0 is a filler: tables are numbered 1 to 7, so motorTables() starts at 1.
constexpr uint16_t kMotorSpeed[8] = {0, 0xE8E1, 0xE8EA, 0xE8E4, 0xE8F0, 0xE8ED, 0xE8E7, 0xE8F3};

uint32_t u24(const std::vector<uint8_t>& r, uint16_t at) { return r[at] | r[at + 1] << 8 | r[at + 2] << 16; }

}  // namespace

// The block must hold 6 bytes: the unit address high byte first, then the length in 16-bit words
// low byte first. For example 00 01 00 08 00 00 gives unit 0x100, which is byte address 0x1000,
// and 16 bytes.
int Impl::dmaSetup(uint16_t value, uint16_t index, const uint8_t* block) {
  const uint32_t address = uint32_t(block[0]) << 16 | uint32_t(block[1]) << 8 | block[2];
  const uint64_t bytes = 2ull * (uint32_t(block[3]) | uint32_t(block[4]) << 8 | uint32_t(block[5]) << 16);
  const bool write = index == 1;
  const char* what = nullptr;
  if (value == kDmaRam || value == kDmaRamTest) {
    dma = write ? Dma::RamWrite : Dma::RamRead;
    dmaShadingRam = value == kDmaRamTest;
    what = value == kDmaRam ? "ram" : "test";
  } else if (value == kDmaFifo) {
    if (write || address != 0) return violation("FIFO set-up with index 1 or an address");
    dma = Dma::Fifo;
    what = "fifo";
  } else if ((value & ~0x03) == kDmaDark || (value & ~0x03) == kDmaWhite) {
    // The low two bits of wValue carry the channel, so 0x10-0x12 are dark rows and 0x14-0x16 white
    // ones; 0x16 is white, channel 2.
    if (!write || (value & 0x03) == 3) return violation("shading set-up for reading or channel 3");
    dma = Dma::Shading;
    shadingWhite = (value & ~0x03) == kDmaWhite;
    shadingChannel = uint8_t(value & 0x03);
    shadingRow.clear();
    what = shadingWhite ? "white" : "dark";
  } else {
    return violation("DMA set-up with wValue " + std::to_string(value));
  }
  // The branches above have already changed dma, so a length of 0 has to cancel it here, or later
  // bulk transfers would run against the previous address and length.
  if (bytes == 0) {
    dma = Dma::None;
    return violation("DMA set-up of 0 words");
  }
  dmaUnit = address;
  dmaBytesLeft = bytes;
  dmaOffset = 0;
  event(EventKind::DmaSetup, address, uint32_t(bytes), std::string(what) + (write ? " write" : " read"), block, 6);
  return kOk;
}

// A unit touched for the first time starts zero-filled, so a write that covers part of it leaves
// its other bytes at 0.
void Impl::ramStore(uint32_t byteAddress, const uint8_t* data, size_t n, bool shading) {
  auto& memory = shading ? shadingRam : ram;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = byteAddress + uint32_t(i);
    memory[a >> 4][a & 15] = data[i];
  }
  // Only table RAM writes are recorded, because motorTables() takes the extent of a table from
  // these ranges; shading rows must not appear among them.
  if (n && !shading) ramWrites.emplace_back(byteAddress, byteAddress + uint32_t(n));
}

// A unit that was never written reads as 0 and is not created by the read.
void Impl::ramLoad(uint32_t byteAddress, uint8_t* data, size_t n, bool shading) const {
  const auto& memory = shading ? shadingRam : ram;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = byteAddress + uint32_t(i);
    auto it = memory.find(a >> 4);
    data[i] = it == memory.end() ? 0 : it->second[a & 15];
  }
}

// A shading row is cut into 16-byte blocks dealt round-robin over the banks:
// block j goes to bank j mod n, at the channel's base + j / n, with the
// select bits of the bank's slot.
void Impl::storeShadingRow() {
  const uint8_t banksReg = regs[kRegShadingBanks];
  const uint8_t depth = regs[kRegDepth];
  const bool bothOn = (depth & 0x0C) == 0x0C;
  // Two banks are used only when the arrangement bits are 0 and both dark and white correction are
  // on; the two kinds of row then share the four slots, dark in 0-1 and white in 2-3.
  const uint32_t n = ((banksReg >> 3) & 3) != 0 || !bothOn ? 4 : 2;
  uint32_t base = 0;
  switch (shadingChannel) {
    case 0: base = regs[kRegShadingBase0]; break;
    case 1: base = regs[kRegShadingBase1] | regs[kRegShadingBase1 + 1] << 8 | (banksReg & 1) << 16; break;
    default: base = regs[kRegShadingBase2] | regs[kRegShadingBase2 + 1] << 8 | ((banksReg >> 1) & 3) << 16; break;
  }
  static constexpr uint32_t kFourBankSlots[4] = {0, 2, 1, 3};
  // The bit is flipped before the row is stored, so the shading RAM and the table used for
  // rendering both hold the altered byte.
  if (take(faults.shadingReadBackDiffers) && !shadingRow.empty()) shadingRow[0] ^= 0x01;
  const size_t blocks = (shadingRow.size() + 15) / 16;
  for (size_t j = 0; j < blocks; ++j) {
    const uint32_t bank = uint32_t(j % n);
    const uint32_t slot = n == 4 ? kFourBankSlots[bank] : bank + (shadingWhite ? 2 : 0);
    // Channel 1 takes the slots in reverse. With 4 banks, its block 5 falls in bank 1, slot 2,
    // which becomes select 1, so it lands at unit base + 1 with bit 20 set.
    const uint32_t select = kSelectUnit * (shadingChannel == 1 ? 3 - slot : slot);
    const uint32_t unit = (base + uint32_t(j / n)) | select;
    // The last block may be short: a 40-byte row makes 3 blocks, of 16, 16 and 8 bytes.
    const size_t len = std::min<size_t>(16, shadingRow.size() - 16 * j);
    ramStore(unit * 16, shadingRow.data() + 16 * j, len, true);
  }
  // The chip corrects host scans with the row as it holds it.
  auto& table = shadingTables[shadingWhite ? 1 : 0][std::min<uint8_t>(shadingChannel, 2)];
  table.assign(shadingRow.size() / 2, 0);
  for (size_t i = 0; i < table.size(); ++i) table[i] = uint16_t(shadingRow[2 * i] | shadingRow[2 * i + 1] << 8);
  event(EventKind::ShadingRow, shadingChannel, uint32_t(shadingRow.size()),
        std::string(shadingWhite ? "white" : "dark") + " over " + std::to_string(n) + " banks");
}

// No register read here gives a table's length, so it is inferred from the recorded writes and the
// other pointers. That is why all pointers are read in a first pass.
std::array<MotorTable, 8> Impl::motorTables() const {
  std::array<MotorTable, 8> t{};
  for (int i = 1; i <= 7; ++i) {
    t[i].pointer = regs[kMotorPointer[i]] | (regs[kMotorPointer[i] + 1] & 0x3F) << 8;
    t[i].speed = u24(regs, kMotorSpeed[i]);
  }
  for (int i = 1; i <= 7; ++i) {
    const uint32_t p = t[i].pointer;
    uint32_t end = p;
    // The end is the furthest one among the writes that contain the pointer. If none does, end
    // stays at p and the table comes out empty.
    for (const auto& [from, to] : ramWrites)
      if (p >= from && p < to) end = std::max(end, to);
    // One upload may hold several tables, so each is cut at the next higher pointer. With a write
    // of 0x100-0x160 and pointers 0x100 and 0x130, the first table gets 48 bytes, or 16 entries.
    // Tables with equal pointers do not cut each other.
    for (int j = 1; j <= 7; ++j)
      if (t[j].pointer > p && t[j].pointer < end) end = t[j].pointer;
    // Entries are 3 bytes, high byte first, unlike the register triples u24() reads; an incomplete
    // one at the end is dropped.
    for (uint32_t a = p; a + 3 <= end; a += 3) {
      uint8_t b[3];
      ramLoad(a, b, 3);
      t[i].entries.push_back(uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2]);
    }
    // The upload pads to 16 bytes; no step period is 0.
    while (!t[i].entries.empty() && t[i].entries.back() == 0) t[i].entries.pop_back();
  }
  return t;
}

// --- bulk ---------------------------------------------------------------------

int Rts8822Device::bulkOut(const uint8_t* data, uint32_t* count) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> hold(d.lock);
  d.update();
  const uint32_t asked = count ? *count : 0;
  // Cleared before the checks, so a refused transfer reports 0 bytes moved.
  if (count) *count = 0;
  if (d.dma != Dma::RamWrite && d.dma != Dma::Shading) return d.violation("bulk write without a write set-up");
  // A write that is too long is refused whole, whereas bulkIn() shortens a RAM read to what is
  // left.
  if (asked > d.dmaBytesLeft) return d.violation("bulk write beyond its set-up");
  if (asked && !data) return d.violation("bulk write without data");
  if (d.dma == Dma::RamWrite) {
    const uint32_t at = d.dmaUnit * 16 + d.dmaOffset;
    d.ramStore(at, data, asked, d.dmaShadingRam);
    d.event(EventKind::RamWrite, at, asked, {}, data, asked);
  } else {
    // A row may arrive in several transfers; it is collected here and dealt over the banks only
    // once the set-up's full length has come in.
    d.shadingRow.insert(d.shadingRow.end(), data, data + asked);
  }
  d.dmaOffset += asked;
  d.dmaBytesLeft -= asked;
  if (d.dmaBytesLeft == 0) {
    if (d.dma == Dma::Shading) d.storeShadingRow();
    d.dma = Dma::None;
  }
  *count = asked;
  return kOk;
}

int Rts8822Device::bulkIn(uint8_t* data, uint32_t* count) {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> hold(d.lock);
  d.update();
  if (!count) return kErrBadArgument;
  const uint32_t asked = *count;
  *count = 0;
  // A stall persists across calls, and this test comes before the fault counters so that calls
  // refused by it do not use them up.
  if (d.stallIn) return kErrPipe;
  if (Impl::take(d.faults.bulkStall)) {
    d.stallIn = true;
    ++d.refused;
    d.event(EventKind::Failed, 0, asked, "bulk in stalled");
    return kErrPipe;
  }
  if (Impl::take(d.faults.bulkNotResponding)) {
    ++d.refused;
    d.event(EventKind::Failed, 0, asked, "bulk in not responding");
    // This fault can deliver part of the image and still return an error, so the caller has to
    // look at the count even on failure.
    if (d.dma == Dma::Fifo && d.faults.notRespondingBytes && data) {
      *count = std::min(asked, d.faults.notRespondingBytes);
      const int rc = d.readImage(data, count);
      return rc == kOk ? kErrNotResponding : rc;
    }
    return kErrNotResponding;
  }
  if (Impl::take(d.faults.bulkError)) {
    ++d.refused;
    d.event(EventKind::Failed, 0, asked, "bulk in error");
    return kErrOverrun;
  }
  if (asked && !data) return d.violation("bulk read without a buffer");
  if (d.dma == Dma::RamRead) {
    // A set-up can be read in pieces: dmaOffset carries the address forward, and the set-up ends
    // when its last byte is read.
    const uint32_t n = uint32_t(std::min<uint64_t>(asked, d.dmaBytesLeft));
    const uint32_t at = d.dmaUnit * 16 + d.dmaOffset;
    d.ramLoad(at, data, n, d.dmaShadingRam);
    d.event(EventKind::RamRead, at, n, {}, data, n);
    d.dmaOffset += n;
    d.dmaBytesLeft -= n;
    if (d.dmaBytesLeft == 0) d.dma = Dma::None;
    *count = n;
    return kOk;
  }
  if (d.dma == Dma::Fifo) {
    *count = asked;
    return d.readImage(data, count);
  }
  return d.violation("bulk read without a read set-up");
}

}  // namespace zksim::rts8822

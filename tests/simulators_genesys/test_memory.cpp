// Buffer memory and gamma memory at the wire: the read lead, multi-piece
// writes that continue a region, zeros past a region, state across power,
// and the memory and bulk fault switches.
#include "wire.h"

namespace simtest {
namespace {

// Drives buffer and gamma memory through the wire helper and checks the outcome twice: by reading
// back over bulk transfers and by asking the simulated device directly. A transfer needs its
// address in registers 0x2A and 0x2B, then a port selection, then a header with direction and
// length, and after that the bulk data; the wire helpers normally do this, and some tests do it by
// hand to break one step. Buffer reads put two zero bytes ahead of the data, so requested lengths
// are the data size plus two. Faults stay set on the device until the next setFaults call, which
// replaces them all.
class SimGenesysMemory : public SimTest {
 protected:
  // Multiplying by 7 alone would repeat after 256 bytes, so the i >> 8 term shifts every following
  // block by one. With seed 3, byte 0 is 3 and byte 256 is 4, and a block stored at the wrong
  // offset fails the comparison.
  static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + seed + (i >> 8));
    return v;
  }
};

TEST_F(SimGenesysMemory, RecordReadComesBehindATwoByteLead) {
  auto record = pattern(384, 3);
  ASSERT_TRUE(wire->writeBuffer(0x1F68, record));
  std::vector<uint8_t> got;
  // 384 record bytes plus the two lead bytes make 386; asking for 384 would cut off the end of the
  // record.
  ASSERT_TRUE(wire->readBuffer(0x1F68, got, 386));
  EXPECT_EQ(0, got[0]);
  EXPECT_EQ(0, got[1]);
  EXPECT_EQ(record, std::vector<uint8_t>(got.begin() + 2, got.end()));
  EXPECT_EQ(0u, violations()) << dumpViolations();
}

TEST_F(SimGenesysMemory, MultiPieceWriteContinuesOneRegion) {
  // A shading download of 21,424 pixels × 12 bytes goes out as five pieces
  // behind one address write.
  auto table = pattern(21424 * 12, 9);
  // The table is 257,088 bytes: four pieces of 61,440 make 245,760, and the fifth carries the
  // remaining 11,328.
  ASSERT_TRUE(wire->writeBuffer(0x0000, table));
  auto writes = of(EventKind::MemWrite);
  ASSERT_EQ(5u, writes.size());
  EXPECT_EQ(61440u, writes[0].b);
  EXPECT_EQ(table.size() - 4 * 61440, writes[4].b);
  // A single region starting at 0 shows that later pieces were appended; had they restarted at the
  // address, the table comparison below would fail too.
  EXPECT_EQ(std::vector<uint32_t>{0}, dev->memoryRegions());
  EXPECT_EQ(table, dev->memory(0, table.size()));
  std::vector<uint8_t> got;
  ASSERT_TRUE(wire->readBuffer(0x0000, got, uint32_t(table.size() + 2)));
  EXPECT_EQ(table, std::vector<uint8_t>(got.begin() + 2, got.end()));
  EXPECT_EQ(0u, violations()) << dumpViolations();
}

TEST_F(SimGenesysMemory, ReadsPastARegionAndOfUnknownAddressesGiveZeros) {
  ASSERT_TRUE(wire->writeBuffer(0x20C0, {0, 0, 0, 2}));
  std::vector<uint8_t> got;
  ASSERT_TRUE(wire->readBuffer(0x20C0, got, 8));
  // The eight bytes are two of lead, the four stored, and two past the region's end, which puts
  // the stored 2 at index 5.
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0, 2, 0, 0}), got);
  ASSERT_TRUE(wire->readBuffer(0x3000, got, 6));
  EXPECT_EQ(std::vector<uint8_t>(6, 0), got);
}

TEST_F(SimGenesysMemory, NewAddressReplacesTheRegion) {
  ASSERT_TRUE(wire->writeBuffer(0x2000, pattern(40, 1)));
  ASSERT_TRUE(wire->writeBuffer(0x2000, {1, 2, 3, 4}));
  // Bytes 4 and 5 held 29 and 36 from the longer first write. Zeros there show that a new address
  // write discards the old region instead of overlaying it.
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 0, 0}), dev->memory(0x2000, 6));
}

TEST_F(SimGenesysMemory, MemorySurvivesSessionsUntilPowerCycle) {
  ASSERT_TRUE(wire->writeBuffer(0x1F68, pattern(384, 5)));
  // Powers the chip before the session ends, so that the check after init can tell surviving power
  // from power that was never on.
  wire->writeReg(0x06, 0x10);
  dev->finalize();
  dev->resetDevice();
  uint16_t a, b;
  dev->init(&a, &b);
  EXPECT_EQ(pattern(384, 5), dev->memory(0x1F68, 384));
  EXPECT_TRUE(dev->chipPowered());
  dev->powerCycle();
  EXPECT_TRUE(dev->memoryRegions().empty());
  EXPECT_FALSE(dev->chipPowered());
  EXPECT_EQ(0, wire->reg(0x41) & 0x80);
}

TEST_F(SimGenesysMemory, FaultsLoseWritesOrTheLead) {
  auto record = pattern(384, 7);
  zksim::genesys::Faults f;
  f.memoryDropsWrites = true;
  dev->setFaults(f);
  // The transfer itself succeeds under this fault, so a caller learns of the loss by reading back.
  ASSERT_TRUE(wire->writeBuffer(0x1F68, record)) << "the loss is silent";
  std::vector<uint8_t> got;
  ASSERT_TRUE(wire->readBuffer(0x1F68, got, 386));
  EXPECT_EQ(std::vector<uint8_t>(386, 0), got);

  // Clearing the struct first drops memoryDropsWrites; otherwise the record written next would be
  // lost as well.
  f = {};
  f.noReadLead = true;
  dev->setFaults(f);
  ASSERT_TRUE(wire->writeBuffer(0x1F68, record));
  ASSERT_TRUE(wire->readBuffer(0x1F68, got, 386));
  // The request is still 386 bytes long, but the record now starts at index 0. The two bytes after
  // it are left unchecked.
  EXPECT_EQ(record, std::vector<uint8_t>(got.begin(), got.begin() + 384));
}

// A failing bulk out stores nothing of its data and is logged; it ends the
// transfer, so the next write behind its own header is no protocol breach.
TEST_F(SimGenesysMemory, FailedBulkOutStoresNothingAndEndsTheTransfer) {
  // Different seeds keep old and new contents apart, so leftovers of the first write cannot pass
  // for the second.
  auto first = pattern(100, 1), second = pattern(100, 2);
  ASSERT_TRUE(wire->writeBuffer(0x0400, first));
  zksim::genesys::Faults f;
  f.failBulkOut = true;
  dev->setFaults(f);
  EXPECT_FALSE(wire->writeBuffer(0x0400, second));
  // The header for the address already replaced the region; none of the
  // failed piece arrived.
  EXPECT_EQ(std::vector<uint8_t>(100, 0), dev->memory(0x0400, 100));
  EXPECT_EQ(1u, dev->count(EventKind::Failed));
  dev->setFaults({});
  ASSERT_TRUE(wire->writeBuffer(0x0400, second));
  EXPECT_EQ(second, dev->memory(0x0400, 100));
  EXPECT_EQ(0u, violations()) << dumpViolations();
}

TEST_F(SimGenesysMemory, GammaMemoryIsLinearWordsWithoutLead) {
  std::vector<uint8_t> table(512);
  for (int i = 0; i < 256; ++i) {
    // The low byte of i * 256 is always 0 and the high byte is i, so entry 255 is stored as 00 FF
    // and reads as the word 0xFF00.
    table[2 * i] = uint8_t(i * 256);
    table[2 * i + 1] = uint8_t(i);
  }
  ASSERT_TRUE(wire->writeSram(0x100, table));
  auto words = dev->sram(0x100, 256);
  EXPECT_EQ(0x0000, words[0]);
  EXPECT_EQ(0x0100, words[1]);
  EXPECT_EQ(0xFF00, words[255]);
  std::vector<uint8_t> back;
  // Exactly 512 bytes are requested, with no allowance for a lead as buffer memory needs.
  ASSERT_TRUE(wire->readSram(0x100, back, 512));
  EXPECT_EQ(table, back);
  EXPECT_EQ(0u, violations()) << dumpViolations();
}

TEST_F(SimGenesysMemory, WrongPortsAndHeadlessBulkAreRefused) {
  // Buffer header behind the gamma port, gamma header behind the buffer port.
  ASSERT_TRUE(wire->select(0x28));
  EXPECT_FALSE(wire->header(1, 0x82, 16));
  ASSERT_TRUE(wire->select(0x3C));
  EXPECT_FALSE(wire->header(1, 0x00, 16));
  ASSERT_TRUE(wire->select(0x41));
  EXPECT_FALSE(wire->header(0, 0x82, 16)) << "0x41 is no read port";
  uint8_t buf[64] = {};
  uint32_t n = 64;
  EXPECT_EQ(zksim::kErrPipe, dev->bulkOut(buf, &n));
  n = 64;
  EXPECT_EQ(zksim::kErrPipe, dev->bulkIn(buf, &n));
  EXPECT_EQ(0u, n);
  // Three refused headers and two bulk calls without a header account for the five.
  EXPECT_GE(violations(), 5u);
}

TEST_F(SimGenesysMemory, PartialPacketInsideATransferIsAViolation) {
  ASSERT_TRUE(wire->writeBuffer(0x1000, pattern(4000, 1)));
  wire->writeRegs({0x2A, 0x10, 0x2B, 0x00});
  wire->select(0x45);
  wire->header(0, 0x82, 4000);
  std::vector<uint8_t> buf(4000);
  // 100 is neither a multiple of 64 or 512 nor the end of the 4000-byte transfer. The call still
  // succeeds; the breach shows up in the violation count alone.
  uint32_t n = 100;
  ASSERT_EQ(0, dev->bulkIn(buf.data(), &n));
  EXPECT_EQ(1u, violations());
}

// Keeps the count the device reports apart from the bytes it really delivers, because the oversize
// fault makes them differ: 4,482 reported, 386 moved.
struct BulkFault {
  const char* what;
  zksim::genesys::Faults faults;
  int result;
  uint32_t reported;
  uint32_t moved;
};

TEST_F(SimGenesysMemory, BulkInFaultSwitches) {
  auto record = pattern(384, 2);
  zksim::genesys::Faults shortRead, zero, over, failed;
  shortRead.shortBulkIn = 100;
  zero.zeroLengthBulkIn = true;
  over.oversizeBulkIn = 4096;
  failed.failBulkIn = true;
  const BulkFault cases[] = {
      {"short", shortRead, 0, 100, 100},
      {"zero length", zero, 0, 0, 0},
      {"oversize count", over, 0, 386 + 4096, 386},
      {"failed", failed, zksim::kErrPipe, 0, 0},
  };
  ASSERT_TRUE(wire->writeBuffer(0x1F68, record));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dev->setFaults(c.faults);
    wire->writeRegs({0x2A, 0x1F, 0x2B, 0x68});
    wire->select(0x45);
    ASSERT_TRUE(wire->header(0, 0x82, 386));
    // The request is rounded up from 386 to 512 bytes, and eight guard bytes follow. The 0xEE fill
    // makes a stray write visible.
    std::vector<uint8_t> buf(386 + 126 + 8, 0xEE);
    uint32_t n = 386 + 126;
    EXPECT_EQ(c.result, dev->bulkIn(buf.data(), &n));
    EXPECT_EQ(c.reported, n);
    // Index 2 is the first record byte behind the lead, so it can be checked once more than two
    // bytes arrived.
    if (c.moved > 2) {
      EXPECT_EQ(record[0], buf[2]);
    }
    EXPECT_EQ(0xEE, buf[386 + 126]) << "never writes past the buffer";
    if (c.moved < 386) {
      EXPECT_EQ(0xEE, buf[c.moved]) << "moves no more than it says";
    }
  }
}

TEST_F(SimGenesysMemory, FullSpeedPadsToSixtyFourBytePackets) {
  auto c = dev->config();
  c.highSpeed = false;
  dev->setConfig(c);
  // One byte more than a 61,440-byte piece, and one more than a multiple of 64, so the tail is a
  // lone byte. Padding must reach neither the stored data nor the read result.
  auto data = pattern(61441, 4);
  ASSERT_TRUE(wire->writeBuffer(0x0800, data));
  EXPECT_EQ(data, dev->memory(0x0800, data.size()));
  std::vector<uint8_t> got;
  ASSERT_TRUE(wire->readBuffer(0x0800, got, 61443));
  EXPECT_EQ(data, std::vector<uint8_t>(got.begin() + 2, got.end()));
  EXPECT_EQ(0u, violations()) << dumpViolations();
}

}  // namespace
}  // namespace simtest

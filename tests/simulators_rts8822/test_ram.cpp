// Chip RAM: transfers after the DMA set-up, the motor-table spy and the
// shading rows dealt over the banks.
#include "wire.h"

namespace simrts {
namespace {

TEST_F(SimTest, ARamWriteOf0x3600BytesAtZeroReadsBack) {
  std::vector<uint8_t> pattern(0x3600);
  for (size_t i = 0; i < pattern.size(); i += 2) {
    pattern[i] = uint8_t(i / 2);
    pattern[i + 1] = uint8_t(i / 2 >> 8);
  }
  ASSERT_TRUE(wire->ramWrite(0, pattern));
  auto setup = dev->events(EventKind::DmaSetup);
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(setup[0].data, (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0x1B, 0x00}));
  std::vector<uint8_t> back;
  ASSERT_TRUE(wire->ramRead(0, back, 0x3600, 0));
  EXPECT_EQ(back, pattern);
  // RAM addresses count 16-byte units.
  ASSERT_TRUE(wire->ramRead(0x10, back, 4, 0));
  EXPECT_EQ(back, (std::vector<uint8_t>{0x80, 0x00, 0x81, 0x00}));
  // The test set-up reaches the shading RAM, which the write did not touch.
  ASSERT_TRUE(wire->ramRead(0x10, back, 4));
  EXPECT_EQ(back, (std::vector<uint8_t>(4, 0)));
  EXPECT_EQ(violations(), 0u) << dump();
}

TEST_F(SimTest, BulkTransfersNeedTheirSetUpAndStayWithinIt) {
  std::vector<uint8_t> bytes(32, 1);
  uint32_t n = 32;
  EXPECT_EQ(dev->bulkOut(bytes.data(), &n), zksim::kErrPipe);  // no set-up
  ASSERT_EQ(wire->dmaSetup(0, 1, 0, 8), zksim::kOk);           // 16 bytes
  n = 32;
  EXPECT_EQ(dev->bulkOut(bytes.data(), &n), zksim::kErrPipe);  // beyond it
  std::vector<uint8_t> in;
  uint32_t done = 0;
  EXPECT_EQ(wire->bulkIn(in, 16, &done), zksim::kErrPipe);     // a write set-up does not read
  EXPECT_EQ(violations(), 3u);
}

// Three tables as the driver's table build lays them out: scan acceleration
// at the motor-area start, buffer-full deceleration behind it, the smearing
// acceleration sharing table 1, the rest sharing table 2.
TEST_F(SimTest, TheSpyDecodesTheMotorTablesFromRam) {
  const uint32_t base = 0x30 * 16;  // behind 48 units of gamma
  const std::vector<uint32_t> acc = {0x012345, 0x001000, 0x000800};
  const std::vector<uint32_t> dec = {0x000800, 0x000C00, 0x002000};
  std::vector<uint8_t> buf;
  for (auto table : {acc, dec})
    for (uint32_t v : table) buf.insert(buf.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
  buf.resize(32, 0);  // padded to 16 bytes
  ASSERT_TRUE(wire->ramWrite(0x30, buf));
  auto ptr = [](uint32_t a) { return std::vector<uint8_t>{uint8_t(a), uint8_t(a >> 8 & 0x3F)}; };
  const uint32_t p1 = base, p2 = base + 9;
  ASSERT_TRUE(wire->writeRegs(0xE8F6, ptr(p1)));
  ASSERT_TRUE(wire->writeRegs(0xE8F8, ptr(p2)));
  ASSERT_TRUE(wire->writeRegs(0xE8FA, ptr(p1)));
  for (uint16_t r : {0xE8FC, 0xE8FE, 0xE900, 0xE902}) ASSERT_TRUE(wire->writeRegs(r, ptr(p2)));
  ASSERT_TRUE(wire->writeRegs(0xE8E1, {0x00, 0x08, 0x00}));
  auto t = dev->motorTables();
  EXPECT_EQ(t[1].pointer, p1);
  EXPECT_EQ(t[1].entries, acc);
  EXPECT_EQ(t[1].speed, 0x000800u);
  EXPECT_EQ(t[2].entries, dec);
  EXPECT_EQ(t[3].entries, acc);
  EXPECT_EQ(t[7].entries, dec);
}

// A row of 50 pixels (100 bytes: six blocks and 4 bytes) for channel 1 over
// four banks, base unit 0x40: block j lands in bank j mod 4 at 0x40 + j / 4;
// banks 0..3 take slots 0, 2, 1, 3, and channel 1 selects 0x100000 × (3 − slot).
TEST_F(SimTest, AShadingRowIsDealtOverFourBanksAsComputedByHand) {
  ASSERT_TRUE(wire->writeRegs(0xE9BB, {0x40, 0x00}));
  ASSERT_TRUE(wire->writeReg(0xE9BF, 0x08));  // arrangement bits 3-4 not 0: four banks
  std::vector<uint8_t> row(100);
  for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(i);
  ASSERT_TRUE(wire->shadingRow(1, false, row));
  struct Bank {
    uint32_t unit;
    std::vector<int> blocks;  // 16-byte blocks of the row, in order
  } banks[] = {
      {0x300040, {0, 4}},  // bank 0, slot 0
      {0x100040, {1, 5}},  // bank 1, slot 2
      {0x200040, {2, 6}},  // bank 2, slot 1 (block 6 is the 4-byte tail)
      {0x000040, {3}},     // bank 3, slot 3
  };
  for (const auto& b : banks) {
    std::vector<uint8_t> expect;
    for (int j : b.blocks)
      for (int i = 16 * j; i < std::min(16 * j + 16, 100); ++i) expect.push_back(uint8_t(i));
    std::vector<uint8_t> back;
    ASSERT_TRUE(wire->ramRead(b.unit, back, uint32_t(expect.size())));
    EXPECT_EQ(back, expect) << std::hex << b.unit;
  }
  EXPECT_EQ(violations(), 0u) << dump();
}

// Two banks when the arrangement bits are 0 and both shadings are on: dark
// rows use slots 0 and 1, white rows 2 and 3; channel 0 selects 0x100000 × slot.
TEST_F(SimTest, TwoBanksPutDarkAndWhiteRowsIntoTheirOwnSlots) {
  ASSERT_TRUE(wire->writeReg(0xE9BA, 0x10));
  ASSERT_TRUE(wire->writeReg(0xE9BF, 0x00));
  ASSERT_TRUE(wire->writeReg(0xE9CF, 0x0C));
  std::vector<uint8_t> dark(64, 0xD0), white(64, 0xA0);
  for (size_t i = 0; i < 64; ++i) {
    dark[i] = uint8_t(0x40 + i);
    white[i] = uint8_t(0x80 + i);
  }
  ASSERT_TRUE(wire->shadingRow(0, false, dark));
  ASSERT_TRUE(wire->shadingRow(0, true, white));
  struct Case {
    uint32_t unit;
    uint8_t first;  // first byte of the bank's first block
  } cases[] = {{0x000010, 0x40}, {0x100010, 0x50}, {0x200010, 0x80}, {0x300010, 0x90}};
  for (const auto& c : cases) {
    std::vector<uint8_t> back;
    ASSERT_TRUE(wire->ramRead(c.unit, back, 32));
    EXPECT_EQ(back[0], c.first) << std::hex << c.unit;
    EXPECT_EQ(back[16], uint8_t(c.first + 32)) << std::hex << c.unit;  // the bank's second block
  }
  auto rows = dev->events(EventKind::ShadingRow);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].text.find("2 banks"), std::string::npos);
}

// The gamma tables (at table RAM 0) and the shading rows (channel 0's first
// bank at shading unit 0) live in memories of their own: neither overwrites
// the other, whichever comes first.
TEST_F(SimTest, ShadingRowsAndTheTableRamAtTheSameAddressKeepApart) {
  std::vector<uint8_t> table(256);
  for (size_t i = 0; i < table.size(); ++i) table[i] = uint8_t(255 - i);
  ASSERT_TRUE(wire->writeReg(0xE9BA, 0x00));
  ASSERT_TRUE(wire->ramWrite(0, table));
  ASSERT_TRUE(wire->shadingRow(0, true, std::vector<uint8_t>(128, 0x5A)));
  std::vector<uint8_t> back;
  ASSERT_TRUE(wire->ramRead(0, back, 256, 0));
  EXPECT_EQ(back, table);
  ASSERT_TRUE(wire->ramRead(0, back, 16));
  EXPECT_EQ(back, std::vector<uint8_t>(16, 0x5A));
  ASSERT_TRUE(wire->ramWrite(0, table));
  ASSERT_TRUE(wire->ramRead(0, back, 16));
  EXPECT_EQ(back, std::vector<uint8_t>(16, 0x5A));
  EXPECT_EQ(violations(), 0u) << dump();
}

TEST_F(SimTest, TheReadBackSwitchChangesTheNextRowsOnly) {
  zksim::rts8822::Faults f;
  f.shadingReadBackDiffers = 1;
  dev->setFaults(f);
  std::vector<uint8_t> row(32, 0x11);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(wire->shadingRow(2, false, row));
    std::vector<uint8_t> back;
    ASSERT_TRUE(wire->ramRead(0, back, 16));  // base 0, bank 0 slot 0
    EXPECT_EQ(back[0] != 0x11, attempt == 0) << attempt;
  }
}

TEST_F(SimTest, RamReadyFollowsItsSwitch) {
  EXPECT_EQ(wire->reg(0xEF09) & 1, 1);
  zksim::rts8822::Faults f;
  f.ramNeverReady = true;
  dev->setFaults(f);
  ASSERT_TRUE(wire->writeReg(0xEF09, 0xFF));
  EXPECT_EQ(wire->reg(0xEF09) & 1, 0);
}

}  // namespace
}  // namespace simrts

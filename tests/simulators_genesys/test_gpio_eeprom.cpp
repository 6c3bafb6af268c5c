// The GPIO byte and the 93C46 behind it: Microwire frames as the engine
// clocks them, write protection, address wrap, the absent and stuck
// EEPROM, and the button lines.
#include "wire.h"

namespace simtest {
namespace {

// Microwire frames are clocked through GPIO bits and checked against the simulated EEPROM's words
// and its event log. SetUp fills the words with distinct values and makes the three EEPROM lines
// outputs, without which no frame starts. The second fixture leaves out that preparation to test
// the directions themselves.
class SimGenesysEeprom : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    std::vector<uint16_t> words(64);
    // Each word shows its own address: word 5 is 0x1505, so a read from a wrong address cannot
    // pass by chance.
    for (int i = 0; i < 64; ++i) words[i] = uint16_t(0x1000 + i * 0x0101);
    dev->setEepromWords(words);
    wire->gpioDir(7);
  }
};

TEST_F(SimGenesysEeprom, WordReadIsSixtyThreeWritesAndSixteenReads) {
  dev->clearEvents();
  EXPECT_EQ(0x1000 + 5 * 0x0101, wire->eepromRead(5));
  EXPECT_EQ(63u, dev->count(EventKind::GpioWrite));
  EXPECT_EQ(16u, dev->count(EventKind::GpioRead));
  auto frames = of(EventKind::EepromFrame);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ("READ", frames[0].text);
  EXPECT_EQ(5u, frames[0].a);
}

TEST_F(SimGenesysEeprom, ReadSendsStartOpcodeAndAddressOnRisingClocks) {
  // DI bits of a read of address 5: 1 1 0, then 0 0 0 1 0 1.
  dev->clearEvents();
  wire->eepromRead(5);
  std::vector<int> di;
  uint8_t prev = 0;
  for (const auto& e : of(EventKind::GpioWrite)) {
    uint8_t v = uint8_t(e.b);
    // Bit 0 is chip select, bit 1 the clock and bit 2 the data in. A bit counts only where the
    // clock rises with the chip selected, and the limit of nine stops before the data clocks.
    if ((v & 1) && !(prev & 2) && (v & 2) && di.size() < 9) di.push_back((v >> 2) & 1);
    prev = v;
  }
  EXPECT_EQ((std::vector<int>{1, 1, 0, 0, 0, 0, 1, 0, 1}), di);
}

TEST_F(SimGenesysEeprom, WritesNeedEnableAndCommitOnChipSelectFall) {
  wire->eepromWrite(0, 0xA55A);
  EXPECT_EQ(0x1000, dev->eepromWords()[0]) << "write-disabled at power-on";
  wire->eepromEnable(true);
  EXPECT_TRUE(dev->eepromWriteEnabled());
  wire->eepromWrite(0, 0xA55A);
  // 0x45 masked to six bits is 0x05, so the write wraps to word 5, and the read of 0x45 below
  // wraps the same way.
  wire->eepromWrite(0x45, 0x0BAD);  // only six address bits: word 5
  wire->eepromEnable(false);
  wire->eepromWrite(1, 0x7777);
  auto words = dev->eepromWords();
  EXPECT_EQ(0xA55A, words[0]);
  EXPECT_EQ(0x0BAD, words[5]);
  EXPECT_EQ(0x1101, words[1]);
  EXPECT_EQ(0xA55A, wire->eepromRead(0));
  EXPECT_EQ(0x0BAD, wire->eepromRead(0x45));
  std::vector<std::string> texts;
  for (const auto& e : of(EventKind::EepromFrame)) texts.push_back(e.text);
  // The first frame is the write tried before the enable: it is logged, but changes nothing.
  EXPECT_EQ("WRITE ignored (write-disabled)", texts.front());
  EXPECT_EQ(0u, violations()) << dumpViolations();
}

TEST_F(SimGenesysEeprom, ContentsSurvivePowerCycleButWriteEnableDoesNot) {
  wire->eepromEnable(true);
  wire->eepromWrite(9, 0x4242);
  dev->powerCycle();
  EXPECT_FALSE(dev->eepromWriteEnabled());
  // The directions are set again after the power cycle, before the EEPROM is clocked.
  wire->gpioDir(7);
  EXPECT_EQ(0x4242, wire->eepromRead(9));
}

TEST_F(SimGenesysEeprom, AbsentOrStuckDataLine) {
  zksim::genesys::Faults f;
  f.eepromAbsent = true;
  dev->setFaults(f);
  EXPECT_EQ(0x0000, wire->eepromRead(3));
  // Resetting the struct removes the absent fault, so the ones read next come from the stuck line
  // alone.
  f = {};
  f.eepromDoStuckHigh = true;
  dev->setFaults(f);
  EXPECT_EQ(0xFFFF, wire->eepromRead(3));
}

TEST_F(SimGenesysEeprom, ShortWriteFrameIsAViolationAndNotCommitted) {
  wire->eepromEnable(true);
  wire->gpioWrite(0);
  wire->gpioWrite(1);
  // Binary 101 is the start bit and the write opcode, followed by address 2 and only 8 of the 16
  // data bits. Chip select then falls early, so word 2 keeps 0x1202.
  wire->writeDI(5, 3);
  wire->writeDI(2, 6);
  wire->writeDI(0xAB, 8);
  wire->gpioWrite(0);
  EXPECT_EQ(0x1202, dev->eepromWords()[2]);
  EXPECT_EQ(1u, violations());
}

class SimGenesysGpio : public SimTest {};

TEST_F(SimGenesysGpio, OutputsCountOnlyWhereDirectionIsSet) {
  wire->gpioDir(0x01);
  wire->gpioWrite(0x00);
  uint8_t v = 0;
  ASSERT_TRUE(wire->gpioRead(&v));
  EXPECT_EQ(0xFE, v) << "bit 0 driven low, undriven inputs and button lines high";
  dev->setGpioLine(4, false);
  ASSERT_TRUE(wire->gpioRead(&v));
  EXPECT_EQ(0xEE, v);
  // With direction 1 the EEPROM sees no clock: no frame starts.
  wire->gpioWrite(0x07);
  wire->gpioWrite(0x05);
  EXPECT_EQ(0u, dev->count(EventKind::EepromFrame));
}

}  // namespace
}  // namespace simtest

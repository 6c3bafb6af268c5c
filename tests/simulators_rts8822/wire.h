// A minimal host for the simulated RTS8822: the vendor requests and bulk
// transfers as the chip driver's transport sends them (register pieces of
// 64 bytes, one-byte reads at wLength 2, RAM and shading DMA set-ups, the
// FIFO set-up), straight to the device, so the self-tests check the wire
// without the driver.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "zkclock.h"
#include "zksim_rts8822.h"

namespace simrts {

using zksim::rts8822::Event;
using zksim::rts8822::EventKind;
using zksim::rts8822::Rts8822Device;

struct Wire {
  Rts8822Device& dev;

  int vendor(bool in, uint8_t command, uint16_t value, uint8_t index, uint16_t length, uint8_t* data);
  bool writeRegs(uint16_t address, const std::vector<uint8_t>& bytes);  // in 64-byte pieces
  bool writeReg(uint16_t address, uint8_t v) { return writeRegs(address, {v}); }
  bool readRegs(uint16_t address, std::vector<uint8_t>& out, uint16_t n);  // n = 1 goes as wLength 2
  uint8_t reg(uint16_t address);  // fails the test when the read fails
  bool setBits(uint16_t address, uint8_t mask, uint8_t bits);
  bool nvramWrite(uint16_t address, const std::vector<uint8_t>& bytes);
  bool nvramRead(uint16_t address, std::vector<uint8_t>& out, uint16_t n);
  // DMA set-up block: address high first, then words low first.
  static std::vector<uint8_t> block(uint32_t address, uint32_t words);
  int dmaSetup(uint16_t value, uint8_t index, uint32_t address, uint32_t words);
  bool ramWrite(uint32_t unit, const std::vector<uint8_t>& bytes);
  bool ramRead(uint32_t unit, std::vector<uint8_t>& out, uint32_t n, uint16_t value = 4);
  bool shadingRow(uint8_t channel, bool white, const std::vector<uint8_t>& row);
  int fifoSetup(uint32_t words) { return dmaSetup(8, 0, 0, words); }
  int bulkIn(std::vector<uint8_t>& out, uint32_t n, uint32_t* done);
  uint32_t fifoUnits();
  bool setConfiguration();
};

// The registers of a scan window: pixels × lines at ratio k, m = 1, the
// channel count and row order, depth code (0xE9CF bits 4-5), line delays.
struct ScanSetup {
  uint32_t pixels = 16;
  uint32_t lines = 4;
  uint8_t ratio = 1;
  uint8_t channelsCode = 3;       // 0xE812 bits 6-7
  uint8_t order = 0b100100;       // rows 0, 1, 2
  uint8_t depthCode = 0;          // 0xE9CF bits 4-5
  uint8_t chipData = 0;           // 0xEE0B
  uint8_t delay = 1;              // 0xE949-4D (non-zero: aligned rows)
  uint8_t stepDivider = 0;        // 0xE8E0; with type 0 and m 1: 2400 dpi
  uint8_t threshold = 0x80;       // 0xE9A1
};
void program(Wire& w, const ScanSetup& s);
// Lights the flatbed lamp.
void lampOn(Wire& w);

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    zk::clock::setStartMicros(10'000'000);
    dev = std::make_unique<Rts8822Device>();
    wire = std::make_unique<Wire>(Wire{*dev});
  }
  size_t violations() const { return dev->count(EventKind::Violation); }
  std::string dump() const { return dev->eventText(40); }
  // Starts the run the registers program and lets its time pass.
  void runToEnd() {
    ASSERT_TRUE(wire->setBits(0xE800, 0x80, 0x80));
    zk::clock::advance(dev->currentRun().durationMicros + 1);
    ASSERT_FALSE(dev->running());
  }

  // Programs the scan, lights the lamp (or not), runs it to its end and
  // reads the whole stream through one FIFO set-up.
  std::vector<uint8_t> scanAll(const ScanSetup& s, bool lit = true);

  std::unique_ptr<Rts8822Device> dev;
  std::unique_ptr<Wire> wire;
};

}  // namespace simrts

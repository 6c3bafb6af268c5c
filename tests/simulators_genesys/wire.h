// A minimal host for the simulated controller: it speaks the vendor requests
// the way the engine's transport does (register pairs, selects, bulk headers
// with 61,440-byte pieces and pads, GPIO, USB-side registers), plus the bus
// and EEPROM bit sequences, so that the self-tests exercise the device at
// the wire without the engine.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "zkclock.h"
#include "zksim_genesys.h"

namespace simtest {

using zksim::genesys::Event;
using zksim::genesys::EventKind;
using zksim::genesys::GenesysDevice;

struct Wire {
  GenesysDevice& dev;
  uint32_t packet() const { return dev.config().highSpeed ? 512 : 64; }

  int control(uint8_t type, uint16_t value, uint16_t index, uint16_t length, uint8_t* data);
  bool writeRegs(const std::vector<uint8_t>& pairs);
  bool writeReg(uint8_t r, uint8_t v) { return writeRegs({r, v}); }
  bool select(uint8_t r);
  bool readReg(uint8_t r, uint8_t* v);
  uint8_t reg(uint8_t r);  // reads, failing the test when the read fails
  uint32_t readTri(uint8_t r);  // r+2, r+1, r
  bool header(uint8_t dir, uint8_t kind, uint32_t n);
  bool gpioDir(uint8_t v);
  bool gpioWrite(uint8_t v);
  bool gpioRead(uint8_t* v);
  bool usbWrite(uint8_t r, uint8_t v);
  bool usbRead(uint8_t r, uint8_t* v);

  // Memory: address, port, header, pieces (as the transport moves them).
  bool writeBuffer(uint16_t address, const std::vector<uint8_t>& bytes);
  bool readBuffer(uint16_t address, std::vector<uint8_t>& out, uint32_t n);
  bool writeSram(uint16_t wordAddress, const std::vector<uint8_t>& bytes);
  bool readSram(uint16_t wordAddress, std::vector<uint8_t>& out, uint32_t n);
  // Image data: select 0x45, header, pieces; returns bytes received.
  uint32_t readImage(std::vector<uint8_t>& out, uint32_t n);
  bool bulkReadPieces(std::vector<uint8_t>& out, uint32_t n, uint32_t* received);
  bool bulkWritePieces(const std::vector<uint8_t>& bytes, uint8_t kind);

  void writeAfe(uint8_t a, uint16_t v);
  uint16_t readAfe(uint8_t a);

  // Microcontroller bus, as the engine's bus block does it.
  int sendCommand(const std::vector<uint8_t>& bytes, int* readyPolls = nullptr);
  bool readReply(std::vector<uint8_t>& out, size_t n);
  void initiateBus();

  // Serial EEPROM words through the GPIO byte.
  uint16_t eepromRead(uint8_t address);
  void eepromWrite(uint8_t address, uint16_t value);
  void eepromEnable(bool on);
  void writeDI(uint32_t value, int bits);
};

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    zk::clock::setStartMicros(10'000'000);
    dev = std::make_unique<GenesysDevice>();
    wire = std::make_unique<Wire>(Wire{*dev});
  }
  std::vector<Event> of(EventKind k) const { return dev->events(k); }
  size_t violations() const { return dev->count(EventKind::Violation); }
  std::string dumpViolations() const;

  std::unique_ptr<GenesysDevice> dev;
  std::unique_ptr<Wire> wire;
};

// Programs a plain scan: geometry registers, depth, then scan enable.
struct ScanSetup {
  uint32_t lines = 4;
  uint16_t dpi = 300;
  uint16_t start = 1000, end = 1000 + 8 * 100;  // margin units, dummy included
  uint8_t dummyPixels = 0;
  uint8_t reg04 = 0x00;  // colour 8-bit
  uint8_t optical = 0x80;  // 0x05: 2400 dpi
  bool motor = false;
};
void programScan(Wire& w, const ScanSetup& s);

}  // namespace simtest

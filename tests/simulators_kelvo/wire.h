// A hand-built host for the simulated Kelvo scanner: it speaks the bridge's
// vendor requests the way the protocol describes them (8-byte command frames,
// parameter and answer pieces of at most 8 bytes, acknowledgements, GET
// RESPONSE and REQUEST SENSE, the EPP address before every bulk transfer and
// a setup header before every chunk), through the simulated bus, so the
// self-tests exercise the device at the wire without the engine.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "zkclock.h"
#include "zksim_kelvo.h"

namespace simtest {

using zksim::kelvo::Config;
using zksim::kelvo::Event;
using zksim::kelvo::EventKind;
using zksim::kelvo::Faults;
using zksim::kelvo::KelvoDevice;

using Bytes = std::vector<uint8_t>;

// Sense as REQUEST SENSE handed it out; all zero when GET RESPONSE said none.
struct SenseBytes {
  uint8_t key = 0, asc = 0, ascq = 0;
  bool ok = true;  // every transfer of the exchange went through
  bool none() const { return ok && !key && !asc && !ascq; }
};

struct Wire {
  std::shared_ptr<zksim::Device> dev;  // the device the bus matches for 0x1805
  bool bulkHeaderZero = false;         // INQUIRY byte 0 bit 7: byte 2 of every bulk setup is 0

  int control(uint8_t type, uint16_t value, uint16_t length, uint8_t* data, uint16_t index = 0);
  int bypassWrite(const Bytes& b);
  int bypassRead(uint8_t* out, uint16_t n);
  int eppAddress(uint8_t a = 0x24);
  int bulkSetup(uint8_t dir, uint32_t n);
  static Bytes frame(bool write, uint8_t opcode, uint8_t ext, uint32_t length);

  // One command without its response: frame, pieces, acknowledgement.
  bool writeCommand(uint8_t opcode, uint8_t ext, const Bytes& params);
  bool readCommand(uint8_t opcode, uint8_t ext, uint32_t n, Bytes* answer);
  // GET RESPONSE, then REQUEST SENSE when it says 2.
  SenseBytes response();
  // A command with its response.
  SenseBytes write(uint8_t opcode, uint8_t ext, const Bytes& params);
  SenseBytes read(uint8_t opcode, uint8_t ext, uint32_t n, Bytes* answer);
  // DOWNLOAD GAMMA or DIVIDER TABLE: parameters = the length, then the data
  // in chunks of at most 61440 bytes, then the response.
  SenseBytes table(uint8_t opcode, uint8_t ext, const Bytes& data);
  // Image data: the EPP address, then chunks of at most 2097152 bytes, each
  // after its own setup. Returns false when a transfer failed; got receives
  // the counts the device reported, summed.
  bool image(uint32_t n, Bytes* out, uint32_t* got = nullptr);
};

// Window fields the tests set, encoded the way the packer lays them out.
struct WindowSpec {
  uint8_t method = 4;  // 1 negative, 2 positive, 3 feeder, 4 flatbed
  bool duplex = false, singlePage = false;
  uint16_t resX = 300, resY = 300, left = 0, top = 0, width = 80, length = 6;
  uint8_t threshold = 128, channel = 3, bpp = 24;
  bool packing = true, ycc = false, preview = false;
  uint32_t bytesPerLine = 240;
  Bytes encode() const;
};

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A fresh device on the bus with this configuration.
  void plug(const Config& c);
  std::vector<Event> of(EventKind k) const { return dev->events(k); }
  size_t violations() const { return dev->violations(); }
  std::string log() const { return dev->eventText(60); }
  // Lamp on and warm, mode select, window set; returns the sense of the window.
  SenseBytes prepare(const WindowSpec& w, uint16_t base = 300);
  SenseBytes start() { return wire.write(0x1B, 5, {0x40}); }
  SenseBytes stop(uint8_t ext = 1) { return wire.write(0x1B, ext, {0x40}); }
  // GET DATA STATUS bytes 6-9.
  uint32_t deviceLine();

  std::shared_ptr<KelvoDevice> dev;
  Wire wire;
};

uint32_t be32(const uint8_t* p);

}  // namespace simtest

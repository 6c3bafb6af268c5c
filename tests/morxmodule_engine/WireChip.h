// A small Genesys-style chip on the simulated bus, for tests of the engine's
// lower layers: register file with a select register, USB-side registers,
// GPIO, buffer/gamma memory keyed by start address, a bulk-in source, the
// panel micro on the nibble bus with scripted replies, and fault knobs. It
// decodes every request into an event list the tests assert on.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "zksim_usb.h"

namespace morxtest {

enum class Ev { RegWrite, Select, RegRead, UsbWrite, UsbRead, GpioDir, GpioWrite, GpioRead, BulkHeader, BulkOut,
                BulkIn, Descriptor, Interrupt, Bad };

struct Event {
  Ev kind;
  uint32_t a = 0;  // register / count requested
  uint32_t b = 0;  // value / count done
  std::vector<uint8_t> data;
  uint64_t request = 0;  // control-request number
};

class WireChip : public zksim::Device {
 public:
  uint16_t vendor = 0x2F1D;
  uint16_t product = 0x1605;
  uint16_t release = 0x0107;

  uint8_t reg[256] = {};
  uint8_t usb[256] = {};
  uint8_t gpioDir = 0, gpioOut = 0;
  // Status registers: a hook may answer a register read (e.g. 0x41 motor bits).
  std::function<std::optional<uint8_t>(uint8_t)> readHook;
  std::function<std::optional<uint8_t>()> gpioReadHook;
  // USB register reads (0x18 DMA status, 0x00 speed).
  std::function<std::optional<uint8_t>(uint8_t)> usbReadHook;

  // Bulk in: bytes served from here; empty = zeros.
  std::deque<uint8_t> inData;
  uint32_t maxBulkIn = 0;         // at most this many per transfer (0: no limit)
  bool zeroBulkIn = false;         // succeed with 0 bytes
  bool failBulkIn = false;
  bool failBulkOut = false;
  uint32_t bulkOutShort = 0;       // report at most this many bytes sent (0: all)
  uint64_t failControlAt = 0;      // the n-th control request fails (1-based)
  bool failControlFrom = false;    // ...and every later one
  bool failInterrupt = false;
  std::set<uint8_t> failReads;  // chip registers whose reads fail
  bool failGpioRead = false;
  uint8_t interruptByte = 0;
  uint8_t buttonId = 0;

  // Memory written through ports 0x3C (buffer) and 0x28 (SRAM), by start address.
  std::map<uint32_t, std::vector<uint8_t>> buffer, sram;

  // Panel micro: replies by command bytes; a command not here gets none.
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> microReplies;
  std::vector<std::vector<uint8_t>> microCommands;
  bool microNeverReady = false;

  std::vector<Event> events;
  uint64_t requests = 0;

  uint16_t vendorId() const override { return vendor; }
  uint16_t productId() const override { return product; }
  int control(const zksim::SetupPacket& setup, uint8_t* data) override;
  int bulkOut(const uint8_t* data, uint32_t* count) override;
  int bulkIn(uint8_t* data, uint32_t* count) override;
  int checkButton(uint16_t* id) override;

  // Helpers for assertions.
  std::vector<Event> Of(Ev kind) const;
  std::vector<std::pair<uint8_t, uint8_t>> RegWrites() const;
  std::vector<uint8_t> WritesTo(uint8_t r) const;
  void Clear() { events.clear(); }

 private:
  void Push(Ev k, uint32_t a, uint32_t b, std::vector<uint8_t> d = {}) {
    events.push_back(Event{k, a, b, std::move(d), requests});
  }
  void MicroWrite(uint8_t v);
  uint8_t MicroRead();
  uint8_t selected_ = 0;
  bool addressWritten_ = false;
  uint8_t header_[8] = {};
  uint32_t writeRegion_ = 0;
  bool writeIsSram_ = false;
  // micro state
  uint8_t strobe_ = 1;
  std::vector<uint8_t> nibbles_;
  std::vector<uint8_t> reply_;
  size_t replyNibble_ = 0;
  bool presenting_ = false;
  bool replyArmed_ = false;
};

// Process set-up for engine tests: the build's file-system root with the
// access bundle, the manual clock, a fresh chip on the bus.
std::shared_ptr<WireChip> AttachChip();

}  // namespace morxtest

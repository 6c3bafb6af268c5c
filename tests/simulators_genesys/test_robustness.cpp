// Any traffic, however wrong, leaves the device answering: random setup
// packets, data and bulk transfers never crash it, never write past a
// buffer, and a clean register round trip works afterwards.
#include <random>

#include "wire.h"

namespace simtest {
namespace {

class SimGenesysRobustness : public SimTest {};

// The generator has a fixed seed and is reduced with plain modulo, so each run replays the same
// traffic and a failure can be repeated.
TEST_F(SimGenesysRobustness, RandomTrafficLeavesTheDeviceAnswering) {
  std::mt19937 rng(1234);
  auto byte = [&] { return uint8_t(rng() & 0xFF); };
  const uint16_t values[] = {0x82, 0x83, 0x84, 0x89, 0x8A, 0x8B, 0x8C, 0x8E, 0x85, 0x100};
  dev->setEventLimit(1000);
  dev->setCarriagePosition(1000);
  // Bulk requests below stay under 66000 bytes, so the marker written at index req still lies
  // inside this 70000-byte buffer.
  std::vector<uint8_t> data(200), bulk(70000);
  int bulkDone = 0;
  for (int i = 0; i < 20000; ++i) {
    int what = int(rng() % 10);
    if (what < 7) {
      zksim::SetupPacket s{};
      s.requestType = (rng() & 1) ? 0x40 : 0xC0;
      if (rng() % 16 == 0) s.requestType = byte();
      s.value = values[rng() % 10];
      s.index = (rng() % 8 == 0) ? byte() : 0;
      s.length = uint16_t(rng() % 9 == 0 ? rng() % 130 : 1 + rng() % 8);
      s.request = (rng() % 8 == 0) ? byte() : (s.length < 2 ? 0x0C : 0x04);
      for (auto& d : data) d = byte();
      // data[0] is the register and data[1] its value, so forcing bit 0 turns a random write to
      // register 0x01 into an enable.
      if (s.value == 0x83 && s.length == 2 && data[0] == 0x01) data[1] |= 0x01;  // scans start too
      if (s.value == 0x82 && rng() % 2) {
        // A well-formed header now and then, so bulk transfers get going.
        s.requestType = 0x40;
        s.length = 8;
        s.request = 0x04;
        s.index = 0;
        // Counts above 65535 are included so that the third length byte of the header is used too.
        uint32_t count = 1 + rng() % 70000;
        const uint8_t ports[] = {0x45, 0x3C, 0x28, 0x4E};
        uint8_t port = ports[rng() % 4];
        if (rng() % 2) wire->writeRegs({0x2A, byte(), 0x2B, byte()});
        wire->select(port);
        bool write = port == 0x3C || port == 0x28;
        uint8_t h[8] = {uint8_t(write ? 1 : 0), 0, uint8_t(port == 0x28 ? 0 : 0x82), 0,
                        uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), 0};
        std::copy(h, h + 8, data.begin());
      }
      // s.length is at most 129, so a transfer that keeps to it never reaches the 16 marker bytes
      // behind the 200 data bytes.
      uint8_t guard[200 + 16];
      std::copy(data.begin(), data.end(), guard);
      std::fill(guard + 200, guard + 216, 0xEE);
      dev->control(s, guard);
      for (int g = 200; g < 216; ++g) ASSERT_EQ(0xEE, guard[g]);
    } else if (what < 9) {
      uint32_t req = uint32_t(rng() % 66000), n = req;
      // The marker is set again for each request, because earlier transfers may have filled this
      // place with data.
      bulk[req] = 0xEE;
      if (dev->bulkIn(bulk.data(), &n) == 0 && n) ++bulkDone;
      ASSERT_EQ(0xEE, bulk[req]) << "wrote past the requested count";
    } else {
      uint32_t n = uint32_t(rng() % 66000);
      if (dev->bulkOut(bulk.data(), &n) == 0 && n) ++bulkDone;
    }
    if (i % 1000 == 0) zk::clock::advance(rng() % 5'000'000);
  }
  // Without this floor the test could pass although every bulk transfer had been refused.
  EXPECT_GT(bulkDone, 100) << "the traffic reached the bulk paths";
  dev->resetDevice();
  zksim::genesys::Faults none;
  dev->setFaults(none);
  ASSERT_TRUE(wire->writeReg(0x2E, 0x42));
  EXPECT_EQ(0x42, wire->reg(0x2E));
  std::vector<uint8_t> rec(384, 0x33), back;
  ASSERT_TRUE(wire->writeBuffer(0x1F68, rec));
  // The read asks for 386 bytes because two lead bytes come before the 384 written; the comparison
  // skips them.
  ASSERT_TRUE(wire->readBuffer(0x1F68, back, 386));
  EXPECT_EQ(rec, std::vector<uint8_t>(back.begin() + 2, back.end()));
}

}  // namespace
}  // namespace simtest

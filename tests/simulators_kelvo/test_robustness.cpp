// Arbitrary host traffic: the device refuses what it cannot take, counts
// it, and stays usable.
#include <random>

#include "wire.h"

namespace simtest {
namespace {

class KelvoRobustness : public SimTest {};

TEST_F(KelvoRobustness, ArbitraryRequestsAreRefusedWithoutHarmAndTheDeviceRecovers) {
  std::mt19937 rng(1234);
  static const uint16_t kValues[] = {0x82, 0x83, 0x8F, 0x90, 0x84, 0x00};
  static const uint8_t kTypes[] = {0x40, 0xC0, 0x80, 0x21};
  for (int i = 0; i < 20000; ++i) {
    uint8_t type = kTypes[rng() % 4];
    uint16_t value = kValues[rng() % 6];
    uint16_t length = uint16_t(rng() % 12);
    Bytes data(length);
    for (auto& b : data) b = uint8_t(rng());
    // Frames are made plausible now and then, so commands get executed.
    if (value == 0x8F && length == 8 && rng() % 2) {
      data[0] = rng() % 2 ? 0x40 : 0xC0;
      data[1] = 0x04;
      data[4] = data[5] = 0;
      data[7] = 0;
      data[6] = uint8_t(rng() % 64);
    }
    wire.control(type, value, length, data.empty() ? nullptr : data.data());
    if (rng() % 16 == 0) {
      Bytes b(rng() % 4096);
      uint32_t n = uint32_t(b.size());
      if (rng() % 2) {
        dev->bulkIn(b.data(), &n);
      } else {
        dev->bulkOut(b.data(), &n);
      }
    }
  }
  EXPECT_GT(violations(), 0u);
  // A clean exchange afterwards goes through: the bridge starts over after
  // every refusal. (A random frame may still be open: one reset first.)
  dev->resetDevice();
  size_t before = violations();
  Bytes a;
  EXPECT_TRUE(wire.read(0x12, 0, 50, &a).none()) << log();
  EXPECT_EQ(violations(), before);
}

TEST_F(KelvoRobustness, FeederCommandsAnswerBySenseWithoutAFeederOrPaper) {
  Bytes a;
  Config c;
  c.stack = {zksim::kelvo::Sheet{3300, 0}};
  c.feederPresent = true;
  plug(c);
  ASSERT_TRUE(wire.read(0x44, 0, 1, &a).none());
  EXPECT_EQ(a[0], 110);  // 11 inches in tenths
  EXPECT_TRUE(wire.write(0x45, 0, {1}).none());
  c.stack.clear();
  plug(c);
  EXPECT_EQ(wire.read(0x44, 0, 1, &a).ascq, 2);
  c.feederPresent = false;
  plug(c);
  EXPECT_EQ(wire.read(0x44, 0, 1, &a).ascq, 5);
  EXPECT_EQ(wire.read(0x43, 2, 1, &a).key, 5);  // no such state
  EXPECT_EQ(wire.read(0x34, 0, 16, &a).asc, 0x2C);  // no window yet
  EXPECT_EQ(violations(), 0u) << log();
}

}  // namespace
}  // namespace simtest

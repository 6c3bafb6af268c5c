// Whole sessions in the order the module drives them, hand-built at the
// wire: a clean run shows no violation, and the image arrives as the window
// asked for it across 1 MiB refills.
#include "wire.h"

namespace simtest {
namespace {

class KelvoSession : public SimTest {
 protected:
  // Open, capabilities, lamp, mode, window, data status, ready wait,
  // divider and tone tables, start: as a first page is set up.
  void setUp(const WindowSpec& w, uint16_t base) {
    Bytes a;
    ASSERT_TRUE(wire.read(0x12, 0, 50, &a).none());
    ASSERT_TRUE(wire.write(0xD6, 0, {w.method}).none());
    ASSERT_TRUE(wire.read(0x24, 0, 3, &a).none());
    if (!(a[0] & 0x03)) {
      ASSERT_TRUE(wire.write(0xC0, 0, {2, 1, 10, 10}).none());
    }
    for (int polls = 0; !wire.write(0x00, 0, {1}).none(); ++polls) {
      ASSERT_LT(polls, 180);
      zk::clock::sleepMicros(1'000'000);
    }
    ASSERT_TRUE(wire.write(0x15, 0, {uint8_t(base >> 8), uint8_t(base)}).none());
    ASSERT_TRUE(wire.write(0x25, 0, w.encode()).none());
    ASSERT_TRUE(wire.read(0x34, 0, 16, &a).none());
    ASSERT_LE(be32(&a[6]), w.bytesPerLine);
    ASSERT_TRUE(wire.write(0x00, 0, {1}).none());
    ASSERT_TRUE(wire.table(0x2B, 0, Bytes(131072, 0xFF)).none());
    for (uint8_t ext = 1; ext <= 3; ++ext) ASSERT_TRUE(wire.table(0x2A, ext, Bytes(131072, ext)).none());
    ASSERT_TRUE(start().none());
  }
  // Scan counter at NVRAM 1024, read and written back raised by one.
  void countScan() {
    Bytes c;
    ASSERT_TRUE(wire.write(0xF2, 0, {0}).none());
    ASSERT_TRUE(wire.read(0xF0, 11, 4, &c).none());
    c[0]++;
    ASSERT_TRUE(wire.write(0xF2, 0, {0}).none());
    ASSERT_TRUE(wire.write(0xF1, 11, c).none());
  }
};

TEST_F(KelvoSession, AFlatbedColourScanRunsCleanAcrossRefills) {
  WindowSpec w;
  w.width = 2550;
  w.length = 700;
  w.bytesPerLine = 7650;
  setUp(w, 300);
  auto g = dev->geometry();
  ASSERT_EQ(g.lineBytes, 7653u);
  Bytes all;
  while (all.size() < dev->streamBytes()) {
    Bytes refill;
    ASSERT_TRUE(wire.image(1048576, &refill)) << log();
    all.insert(all.end(), refill.begin(), refill.end());
  }
  // Line 137 straddles the first refill's end.
  ASSERT_LT(137u * 7653, 1048576u);
  ASSERT_GT(138u * 7653, 1048576u);
  for (uint32_t x = 0; x < 2550; x += 509) {
    EXPECT_EQ(all[137 * 7653 + 2 * 2551 + x], zksim::kelvo::scene8(0, 3, 137, x));
  }
  ASSERT_TRUE(stop().none());
  countScan();
  EXPECT_EQ(dev->nvram(1024, 1)[0], 1);
  EXPECT_EQ(violations(), 0u) << log();
  EXPECT_EQ(of(EventKind::ScanStart).size(), 1u);
}

TEST_F(KelvoSession, AThreePageFeederScanRunsCleanInOneStream) {
  Config c = dev->config();
  c.stack = {zksim::kelvo::Sheet{1100, 0}, zksim::kelvo::Sheet{1100, 0}, zksim::kelvo::Sheet{900, 0}};
  plug(c);
  WindowSpec w;
  w.method = 3;
  w.bpp = 24;
  w.width = 2550;
  w.length = 3300;
  w.bytesPerLine = 7650;
  setUp(w, 300);
  Bytes all;
  while (all.size() < dev->streamBytes() + 1) {
    Bytes refill;
    ASSERT_TRUE(wire.image(1048576, &refill)) << log();
    all.insert(all.end(), refill.begin(), refill.end());
  }
  std::vector<std::pair<uint32_t, uint8_t>> ends;
  for (uint32_t i = 0; i < 3100; ++i) {
    uint8_t st = all[(i + 1) * 7653 - 1];
    if (st) ends.push_back({i, st});
  }
  using E = std::vector<std::pair<uint32_t, uint8_t>>;
  EXPECT_EQ(ends, (E{{1099, 0xAA}, {2199, 0xAA}, {3099, 0xFF}}));
  EXPECT_EQ(all[3100 * 7653], 0);  // padding only after the last page
  ASSERT_TRUE(stop().none());
  Bytes sensor;
  ASSERT_TRUE(wire.read(0x01, 0, 1, &sensor).none());
  EXPECT_EQ(sensor[0], 0);
  EXPECT_EQ(violations(), 0u) << log();
}

}  // namespace
}  // namespace simtest

// Random traffic at the wire: whatever the host sends, the device answers
// without overrunning a buffer, and every refusal is counted.
#include <random>

#include "wire.h"

namespace simrts {
namespace {

TEST_F(SimTest, RandomTrafficIsAnsweredAndEveryRefusalCounted) {
  // The fixed seed repeats the same traffic on every run of a build, so a failure can be
  // reproduced.
  std::mt19937 rng(8822);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  static constexpr uint16_t kValues[] = {0xE800, 0xE8D0, 0xEF16, 0xEF18, 0xF910, 0xFE11, 0x0000, 0xFFFF, 4, 8, 0x11, 0x16};
  // 70000 bytes hold the longest control transfer a 16-bit length can ask for, 65535, and the
  // longest bulk transfer drawn below, 69999.
  std::vector<uint8_t> buf(70000);
  uint64_t failed = 0;
  for (int i = 0; i < 4000; ++i) {
    buf.assign(buf.size(), uint8_t(rng()));
    const uint32_t kind = pick(6);
    if (kind < 4) {
      zksim::SetupPacket s{};
      s.requestType = pick(8) == 0 ? uint8_t(rng()) : (pick(2) ? 0x40 : 0xC0);
      s.request = pick(10) == 0 ? uint8_t(rng()) : 0;
      s.value = pick(3) ? kValues[pick(std::size(kValues))] : uint16_t(rng());
      s.index = uint16_t(pick(10) << 8 | pick(3));
      s.length = pick(5) == 0 ? uint16_t(rng()) : uint16_t(pick(70));
      if (dev->control(s, buf.data()) != zksim::kOk) ++failed;
    } else {
      uint32_t n = pick(70000);
      const int rc = kind == 4 ? dev->bulkIn(buf.data(), &n) : dev->bulkOut(buf.data(), &n);
      EXPECT_LE(n, 70000u);
      // A would-block answer only means no data is ready yet, so it is not a refusal. Counting it
      // here would break the exact match with refusedRequests() at the end.
      if (rc != zksim::kOk && rc != zksim::kErrWouldBlock) ++failed;
    }
    if (pick(50) == 0) zk::clock::advance(pick(5000));
  }
  EXPECT_GT(dev->violations(), 0u);
  EXPECT_EQ(dev->refusedRequests(), failed);
}

}  // namespace
}  // namespace simrts

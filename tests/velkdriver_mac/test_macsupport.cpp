// The chip driver's clock, temporary-memory table and Pascal strings.
#include <gtest/gtest.h>

#include <string>

#include "Dialogs.h"
#include "MacMemory.h"
#include "MacSupport.h"
#include "zkclock.h"

using namespace velkdriver;

namespace {

// The memory table and its search hint outlive a single test, so they are reset on both sides of
// each one.
class VelkMemoryTable : public ::testing::Test {
 protected:
  void SetUp() override { memory_test::reset(); }
  void TearDown() override { memory_test::reset(); }
  // Fills slots 0..n-1.
  void fill(int n) {
    // A failed assertion leaves this helper but not the test that called it.
    for (int i = 0; i < n; ++i) ASSERT_NE(MemoryAlloc(16), nullptr);
  }
};

TEST_F(VelkMemoryTable, AFullTableFromTheHintUpAlertsAndAnswersNullAlthoughLowerSlotsAreFree) {
  fill(kMemorySlots);
  // Releasing a slot pulls the hint down to it, which is why the next allocation lands in slot 10.
  MemoryFree(memory_test::slot(10));
  EXPECT_EQ(memory_test::firstEmpty(), 10);
  fill(1);  // slot 10 again; the hint moves to 11
  EXPECT_EQ(memory_test::firstEmpty(), 11);
  const int alerts = zkAlertsShown();
  // With the hint at 11 and the slots from there up still taken, the search finds nothing and
  // raises one alert.
  EXPECT_EQ(MemoryAlloc(16), nullptr);
  EXPECT_EQ(zkAlertsShown(), alerts + 1);
}

TEST_F(VelkMemoryTable, TheLastReleaseSetsWhereTheNextSearchStarts) {
  struct Case {
    // The hint follows the latest release, not the lowest free slot: 5 then 3 gives 3, but 3 then
    // 5 gives 5.
    int first, second, next;
  } cases[] = {{5, 3, 3}, {3, 5, 5}};
  for (const Case& c : cases) {
    memory_test::reset();
    fill(8);
    void* a = memory_test::slot(c.first);
    void* b = memory_test::slot(c.second);
    MemoryFree(a);
    MemoryFree(b);
    void* p = MemoryAlloc(16);
    EXPECT_EQ(p, memory_test::slot(c.next)) << c.first << " then " << c.second;
    // Releasing 3 then 5 leaves slot 3 free but behind the hint.
    if (c.next == 5) {
      EXPECT_EQ(memory_test::slot(3), nullptr);
    }
  }
}

TEST_F(VelkMemoryTable, AFailedRequestAnswersNullWithoutAlertButStillMovesTheHint) {
  // One request is made to fail. Slot 0 stays empty, yet the hint has moved to 1, so the next
  // request lands in slot 1.
  zkSetTempMemoryFailure(1);
  const int alerts = zkAlertsShown();
  EXPECT_EQ(MemoryAlloc(16), nullptr);
  EXPECT_EQ(zkAlertsShown(), alerts);
  EXPECT_EQ(memory_test::firstEmpty(), 1);
  EXPECT_EQ(memory_test::slot(0), nullptr);
  void* p = MemoryAlloc(16);
  EXPECT_EQ(p, memory_test::slot(1));
}

TEST_F(VelkMemoryTable, ReallocatingAnUnknownPointerAllocatesAndReleasingOneChangesNothing) {
  fill(2);
  int local = 0;
  // The address of a local is not in the table, so the hint must stay at 2, where the reallocation
  // then allocates.
  MemoryFree(&local);
  EXPECT_EQ(memory_test::firstEmpty(), 2);
  void* p = MemoryReAlloc(&local, 32);
  EXPECT_EQ(p, memory_test::slot(2));
  void* q = MemoryReAlloc(memory_test::slot(0), 8);  // frees slot 0, allocates there
  EXPECT_EQ(q, memory_test::slot(0));
}

TEST(VelkMillisecondClock, CountsOnPastTheThirtyTwoBitMicrosecondMark) {
  // Manual mode keeps time from running between setting the clock and reading it.
  zk::clock::setMode(zk::clock::Mode::Manual);
  // 2^32 + 7000 microseconds must read as 4294974 ms; a 32-bit microsecond count would have
  // wrapped and given 7.
  struct Case {
    uint64_t micros;
    uint32_t ms;
  } cases[] = {
      {5'000'000, 5'000},
      {(1ull << 32) - 1'000, uint32_t(((1ull << 32) - 1'000) / 1000)},
      {(1ull << 32) + 7'000, uint32_t(((1ull << 32) + 7'000) / 1000)},
      // The millisecond count itself wraps after about 49.7 days.
      {(1ull << 32) * 1000 + 3'000, 3},
  };
  for (const Case& c : cases) {
    zk::clock::setStartMicros(c.micros);
    EXPECT_EQ(GetTickCount(), c.ms) << c.micros;
  }
}

TEST(VelkPascalStrings, CopyTheCountAndCutAtTheLengthByte) {
  struct Case {
    // One length byte can count to 255, so 300 characters are cut to 255 and fill the 256-byte
    // buffer together with it.
    std::string in;
    size_t length;
  } cases[] = {{"", 0}, {"Error", 5}, {std::string(255, 'a'), 255}, {std::string(300, 'b'), 255}};
  for (const Case& c : cases) {
    u8 p[256] = {};
    // A non-zero start value proves that the length byte is written even for the empty string.
    p[0] = 0xEE;
    CtoPString(c.in.c_str(), p);
    EXPECT_EQ(p[0], c.length);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p + 1), p[0]), c.in.substr(0, c.length));
  }
}

TEST(VelkAlert, AnswersOkAtOnce) { EXPECT_EQ(MacMessageBox("text", "Error", 0), 1); }

}  // namespace

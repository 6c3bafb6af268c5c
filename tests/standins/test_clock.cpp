// The process clock: modes, tick maths and the environment switches.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <ctime>

#include "Carbon.h"
#include "scratch.h"
#include "zkclock.h"

namespace {

// Integer division drops the fraction, so a tick is 16'666'666 ns.
constexpr uint64_t kTickNs = 1'000'000'000ull / 60ull;

// Multiplying before dividing keeps the nanoseconds until the end: 60 ticks are 999'999'960 ns,
// hence 999'999 µs and not a full second.
uint64_t ticksToMicros(uint64_t ticks) { return ticks * kTickNs / 1000ull; }

// With a read quantum of 0, reading the clock does not move it, so differences between reads are
// exact. The quantum is cleared again afterwards because it would otherwise carry over into later
// tests.
class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    zk::clock::setReadQuantum(0);
    zk::clock::setStartMicros(1'000'000);
  }
  void TearDown() override { zk::clock::setReadQuantum(0); }
};

struct TickCase {
  uint64_t micros;
  uint32_t ticks;
};

class TickCountOf : public ManualClock, public ::testing::WithParamInterface<TickCase> {};

TEST_P(TickCountOf, IsSixtiethsOfASecondRoundedDown) {
  zk::clock::setStartMicros(GetParam().micros);
  EXPECT_EQ(TickCount(), GetParam().ticks);
}

INSTANTIATE_TEST_SUITE_P(Clock, TickCountOf,
                         ::testing::Values(TickCase{0, 0}, TickCase{16'666, 0}, TickCase{16'667, 1},
                                           TickCase{33'333, 1}, TickCase{33'334, 2}, TickCase{1'000'000, 60},
                                           TickCase{3'600'000'000ull, 216'000}));

class DelayTicks : public ManualClock, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DelayTicks, SleepsWholeTicksAndReportsTheFinalCount) {
  const uint32_t n = GetParam();
  const uint64_t slept0 = zk::clock::sleptMicros();
  const uint64_t t0 = zk::clock::nowMicros();
  // Filled with ones so that a Delay that never writes the result shows up, even for 0 ticks.
  uint32_t final = 0xFFFFFFFFu;
  Delay(n, &final);
  EXPECT_EQ(zk::clock::sleptMicros() - slept0, ticksToMicros(n));
  EXPECT_EQ(zk::clock::nowMicros() - t0, ticksToMicros(n));
  // Compared with TickCount() and not with the start count plus n: one tick from 1'000'000 µs ends
  // at 1'016'666 µs, which still rounds down to tick 60.
  EXPECT_EQ(final, TickCount());
}

INSTANTIATE_TEST_SUITE_P(Clock, DelayTicks, ::testing::Values(0u, 1u, 6u, 60u, 3600u));

TEST_F(ManualClock, DelayWithoutFinalTicksStillSleeps) {
  const uint64_t t0 = zk::clock::nowMicros();
  // The final count is optional; the sleep is still 33'333 µs.
  Delay(2, nullptr);
  EXPECT_EQ(zk::clock::nowMicros() - t0, ticksToMicros(2));
}

TEST_F(ManualClock, MicrosecondsSplitsAtThe32BitBoundary) {
  // One below 2^32 fills the low word. Advancing by 2 gives 2^32 + 1, so the carry lands in hi and
  // 1 stays in lo.
  zk::clock::setStartMicros((uint64_t(1) << 32) - 1);
  UnsignedWide w{};
  Microseconds(&w);
  EXPECT_EQ(w.hi, 0u);
  EXPECT_EQ(w.lo, 0xFFFFFFFFu);
  zk::clock::advance(2);
  Microseconds(&w);
  EXPECT_EQ(w.hi, 1u);
  EXPECT_EQ(w.lo, 1u);
  Microseconds(nullptr);  // ignored
}

// The three amounts use different decimal digits, so the sum shows which one went missing: without
// the charge it would be 110.
TEST_F(ManualClock, TimeMovesOnlyThroughSleepsAdvanceAndCharges) {
  const uint64_t t0 = zk::clock::nowMicros();
  EXPECT_EQ(zk::clock::nowMicros(), t0);
  zk::clock::sleepMicros(10);
  zk::clock::advance(100);
  zk::clock::charge(1000);
  EXPECT_EQ(zk::clock::nowMicros(), t0 + 1110);
}

TEST_F(ManualClock, ReadQuantumAdvancesEveryRead) {
  zk::clock::setReadQuantum(250);
  const uint64_t a = zk::clock::nowMicros();
  const uint64_t b = zk::clock::nowMicros();
  const uint64_t c = zk::clock::nowMicros();
  EXPECT_EQ(b - a, 250u);
  EXPECT_EQ(c - b, 250u);
}

// Real mode goes on from the manual time of 50 s, with up to a second allowed for a slow machine.
// Going back freezes the clock no earlier than the last real reading, so time never jumps
// backwards.
TEST_F(ManualClock, SwitchingModesKeepsTimeContinuous) {
  zk::clock::setStartMicros(50'000'000);
  zk::clock::setMode(zk::clock::Mode::Real);
  const uint64_t real = zk::clock::nowMicros();
  EXPECT_GE(real, 50'000'000u);
  EXPECT_LT(real, 51'000'000u);
  zk::clock::setMode(zk::clock::Mode::Manual);
  const uint64_t frozen = zk::clock::nowMicros();
  EXPECT_GE(frozen, real);
  EXPECT_EQ(zk::clock::nowMicros(), frozen);
}

TEST(RealClock, IgnoresAdvanceAndChargeAndReallySleeps) {
  zk::clock::setMode(zk::clock::Mode::Real);
  EXPECT_EQ(zk::clock::mode(), zk::clock::Mode::Real);
  const uint64_t t0 = zk::clock::nowMicros();
  zk::clock::advance(1'000'000'000);
  zk::clock::charge(1'000'000'000);
  // Had either call counted, at least 1'000'000'000 µs would have passed.
  EXPECT_LT(zk::clock::nowMicros() - t0, 1'000'000'000u);

  // Measured with steady_clock, since the clock under test cannot prove its own sleep.
  auto r0 = std::chrono::steady_clock::now();
  zk::clock::sleepMicros(20'000);
  auto real = std::chrono::steady_clock::now() - r0;
  EXPECT_GE(real, std::chrono::milliseconds(20));
  EXPECT_GE(zk::clock::nowMicros() - t0, 20'000u);
}

TEST(ScaledClock, RunsFasterByItsFactor) {
  zk::clock::setMode(zk::clock::Mode::Scaled, 50.0);
  EXPECT_EQ(zk::clock::mode(), zk::clock::Mode::Scaled);
  const uint64_t t0 = zk::clock::nowMicros();
  auto r0 = std::chrono::steady_clock::now();
  zk::clock::sleepMicros(1'000'000);  // one virtual second, 20 ms for real
  auto real = std::chrono::steady_clock::now() - r0;
  EXPECT_GE(zk::clock::nowMicros() - t0, 990'000u);
  // 500 ms leaves room for a loaded machine yet stays well below the full second that an unscaled
  // sleep would take.
  EXPECT_LT(real, std::chrono::milliseconds(500));
  EXPECT_GE(real, std::chrono::milliseconds(19));
}

// A zero, negative, NaN or infinite factor gives no usable sleep length; an infinite one would
// shrink every sleep to nothing. The 20 ms must therefore pass in full.
class ScaledClockBadFactor : public ::testing::TestWithParam<double> {};

TEST_P(ScaledClockBadFactor, FallsBackToRealSpeed) {
  zk::clock::setMode(zk::clock::Mode::Scaled, GetParam());
  auto r0 = std::chrono::steady_clock::now();
  zk::clock::sleepMicros(20'000);
  EXPECT_GE(std::chrono::steady_clock::now() - r0, std::chrono::milliseconds(20));
}

INSTANTIATE_TEST_SUITE_P(Clock, ScaledClockBadFactor, ::testing::Values(0.0, -4.0, std::nan(""), INFINITY));

// A stepped clock holds sleeping threads until the test moves it past their
// end, so background timers run step by step without real waits.
class SteppedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Stepped);
    zk::clock::setStartMicros(1'000'000);
  }
  // Leaving Stepped mode keeps a sleep in a later test from blocking with nobody to advance the
  // clock.
  void TearDown() override { zk::clock::setMode(zk::clock::Mode::Manual); }
};

TEST_F(SteppedClock, SleepersWakeOnlyWhenTheClockPassesTheirEnd) {
  // Each sleeper sets its own bit, so the value tells who woke: 1 the short one, 2 the long one, 3
  // both.
  std::atomic<int> woke{0};
  std::thread shortSleeper([&] {
    zk::clock::sleepMicros(1'000'000);
    woke |= 1;
  });
  std::thread longSleeper([&] {
    zk::clock::sleepMicros(5'000'000);
    woke |= 2;
  });
  // Both threads must be asleep before the clock moves. One that began its sleep after the advance
  // would count from the later time and miss the steps below.
  ASSERT_TRUE(zk::clock::waitForSleepers(2, 10'000));
  EXPECT_EQ(zk::clock::nowMicros(), 1'000'000u) << "time stands while they sleep";
  // One microsecond short of the first end, 2'000'000. The real pause that follows gives a thread
  // woken too early time to show itself.
  zk::clock::advance(999'999);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(woke.load(), 0);
  zk::clock::advance(1);
  shortSleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(zk::clock::sleepers(), 1u);
  // The long sleep ends at 6'000'000 and the clock stands at 2'000'000, so this charge reaches it
  // exactly.
  zk::clock::charge(4'000'000);  // a simulated transfer moves the clock as well
  longSleeper.join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(zk::clock::sleepers(), 0u);
}

TEST_F(SteppedClock, ASleepOfNothingAndLeavingTheModeNeverBlock) {
  zk::clock::sleepMicros(0);
  std::thread sleeper([] { zk::clock::sleepMicros(60'000'000); });
  ASSERT_TRUE(zk::clock::waitForSleepers(1, 10'000));
  // Changing the mode has to release the sleeper, or the join below would hang.
  zk::clock::setMode(zk::clock::Mode::Manual);
  sleeper.join();
  EXPECT_FALSE(zk::clock::waitForSleepers(1, 10)) << "nobody left waiting";
}

TEST(WallClock, IsTheEpochTime) {
  // std::time gives whole seconds, so up to one second of difference is normal.
  EXPECT_NEAR(zk::clock::wallSeconds(), double(std::time(nullptr)), 2.0);
}

// A fresh process picks its mode from ZK_CLOCK and its start from
// ZK_CLOCK_ORIGIN_US.
TEST(ClockEnvironment, ManualModeStartsUpAWhileAndSleepsAdvance) {
  // The origin variable is removed from the probe's environment so that the default start is what
  // gets tested.
  auto r = zktest::probe("clock", {{"ZK_CLOCK", "manual"}}, {"ZK_CLOCK_ORIGIN_US"});
  ASSERT_EQ(r["exit"], "0");
  EXPECT_EQ(r["mode"], "manual");
  EXPECT_EQ(r["first"], r["second"]);
  EXPECT_GT(std::stoull(r["first"]), 5'000'000u);
  EXPECT_EQ(std::stoull(r["afterSleep"]) - std::stoull(r["second"]), 100'000u);
}

TEST(ClockEnvironment, ManualModeWithQuantumAndOrigin) {
  auto r = zktest::probe("clock", {{"ZK_CLOCK", "manual:250"}, {"ZK_CLOCK_ORIGIN_US", "4294967000000"}});
  ASSERT_EQ(r["exit"], "0");
  EXPECT_EQ(r["mode"], "manual");
  // The quantum is added before a read returns, so even the first value is 250 past the origin.
  // The last difference is the 100'000 µs sleep plus one more read.
  EXPECT_EQ(std::stoull(r["first"]), 4'294'967'000'000ull + 250);
  EXPECT_EQ(std::stoull(r["second"]) - std::stoull(r["first"]), 250u);
  EXPECT_EQ(std::stoull(r["afterSleep"]) - std::stoull(r["second"]), 100'250u);
}

struct EnvMode {
  const char* value;
  const char* mode;
};

class ClockEnvironmentMode : public ::testing::TestWithParam<EnvMode> {};

TEST_P(ClockEnvironmentMode, SelectsTheMode) {
  auto r = zktest::probe("clock", {{"ZK_CLOCK", GetParam().value}});
  ASSERT_EQ(r["exit"], "0");
  EXPECT_EQ(r["mode"], GetParam().mode);
}

// A bad factor does not change the mode: "scaled:-2" still reports scaled. A word that names no
// mode gives real.
INSTANTIATE_TEST_SUITE_P(Clock, ClockEnvironmentMode,
                         ::testing::Values(EnvMode{"real", "real"}, EnvMode{"scaled:1000", "scaled"},
                                           EnvMode{"scaled:-2", "scaled"}, EnvMode{"stepped", "stepped"},
                                           EnvMode{"bogus", "real"},
                                           EnvMode{"", "real"}));

TEST(ClockEnvironment, ScaledModeFromTheEnvironmentSleepsShort) {
  auto r = zktest::probe("clock", {{"ZK_CLOCK", "scaled:1000"}});
  ASSERT_EQ(r["exit"], "0");
  // 100 ms virtual took 0.1 ms real; reading the clock again shows the full 100 ms.
  EXPECT_GE(std::stoull(r["afterSleep"]) - std::stoull(r["second"]), 99'000u);
}

}  // namespace

namespace {

TEST(ClockProduction, IgnoresTheEnvironmentSwitches) {
  auto r = zktest::probe("clock", {{"ZK_CLOCK", "manual"}, {"ZK_CLOCK_ORIGIN_US", "1"}}, {}, ZK_PROBE_PRODUCTION);
  ASSERT_EQ(r["exit"], "0");
  EXPECT_EQ(r["mode"], "real");
  // An origin of 1 on a manual clock would give a first reading far below this bound, so it shows
  // that the origin was ignored as well as the mode.
  EXPECT_GT(std::stoull(r["first"]), 5'000'000u);
}

}  // namespace

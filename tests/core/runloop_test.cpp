/*
 * Pins down how a run loop waits and what runMode returns: Finished when the mode has no sources,
 * TimedOut at the limit, HandledSource after one timer has fired, and Stopped after stop().
 * Sources belong to a mode, and a port that does nothing serves to keep a mode from finishing.
 * Each thread has its own loop, and tests on one thread share it, so a test must invalidate its
 * ports and use up or invalidate its timers before it ends.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "zkclock.h"
#include "zkrunloop.h"

using zk::ns::Port;
using zk::ns::RunLoop;
using zk::ns::Timer;
using Result = RunLoop::Result;

namespace {
// A mode of its own, so that sources in the default mode do not count here.
const std::string kMode = "DMDiscoveryMode";
double seconds() { return static_cast<double>(zk::clock::nowMicros()) / 1e6; }
}  // namespace

TEST(CoreRunLoop, EmptyModeFinishesAtOnce) {
  auto rl = RunLoop::current();
  double t0 = seconds();
  EXPECT_EQ(rl->runMode(kMode, 10.0), Result::Finished);
  EXPECT_LT(seconds() - t0, 1.0);
}

TEST(CoreRunLoop, StubPortWaitsUntilTheLimit) {
  auto rl = RunLoop::current();
  auto port = Port::make();
  rl->addPort(port, kMode);
  double t0 = seconds();
  EXPECT_EQ(rl->runMode(kMode, 0.05), Result::TimedOut);
  // Slightly under the 0.05 asked for, to allow for rounding of the clock.
  EXPECT_GE(seconds() - t0, 0.045);
  // The port belongs to this mode only.
  EXPECT_EQ(rl->runMode(RunLoop::defaultMode(), 1.0), Result::Finished);
  port->invalidate();
  EXPECT_EQ(rl->runMode(kMode, 1.0), Result::Finished);
}

TEST(CoreRunLoop, TimerAddedFromAnotherThreadWakesTheLoop) {
  auto rl = RunLoop::current();
  auto port = Port::make();
  // Without the port the mode would be empty and runMode would return Finished before the other
  // thread adds its timer.
  rl->addPort(port, kMode);
  bool fired = false;
  std::thread other([&] {
    // The delay lets the loop enter its wait first, so that the added timer has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    rl->addTimer(Timer::withDelay(0, 0, [&](Timer&) { fired = true; }), kMode);
  });
  double t0 = seconds();
  EXPECT_EQ(rl->runMode(kMode, 10.0), Result::HandledSource);
  other.join();
  EXPECT_TRUE(fired);
  EXPECT_LT(seconds() - t0, 5.0);
  port->invalidate();
}

TEST(CoreRunLoop, DueTimersFireOneperRunInInsertionOrder) {
  auto rl = RunLoop::current();
  std::vector<int> order;
  rl->addTimer(Timer::withDelay(1e-06, 0, [&](Timer&) { order.push_back(1); }), kMode);
  rl->addTimer(Timer::withDelay(1e-06, 0, [&](Timer&) { order.push_back(2); }), kMode);
  // Both timers are due after 1 microsecond, so after 2 ms the order of firing rests on insertion
  // alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // A limit already past still fires one due timer per call.
  EXPECT_EQ(rl->runMode(kMode, 0), Result::HandledSource);
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_EQ(rl->runMode(kMode, 0), Result::HandledSource);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // A timer with interval 0 is used up once fired, so the mode is now empty.
  EXPECT_EQ(rl->runMode(kMode, 0), Result::Finished);
}

TEST(CoreRunLoop, TimerInTwoModesFiresOnce) {
  auto rl = RunLoop::current();
  int calls = 0;
  auto t = Timer::withDelay(0, 0, [&](Timer&) { ++calls; });
  rl->addTimer(t, kMode);
  rl->addTimer(t, RunLoop::defaultMode());
  EXPECT_EQ(rl->runMode(kMode, 0.1), Result::HandledSource);
  // Firing in the first mode invalidated the timer, which also took it out of this one.
  EXPECT_EQ(rl->runMode(RunLoop::defaultMode(), 0.1), Result::Finished);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(t->isValid());
}

TEST(CoreRunLoop, RepeatingTimerAndPastAbsoluteTime) {
  auto rl = RunLoop::current();
  int ticks = 0;
  auto rep = Timer::withDelay(0.001, 0.001, [&](Timer& self) {
    // The timer invalidates itself on its third tick. That empties the mode, so the next runMode
    // returns Finished and ends the loop below.
    if (++ticks == 3) self.invalidate();
  });
  rl->addTimer(rep, kMode);
  while (rl->runMode(kMode, 1.0) == Result::HandledSource) {
  }
  EXPECT_EQ(ticks, 3);
  bool fired = false;
  // A keep-alive style timer at absolute 1000 s lies in the past: it fires at once.
  rl->addTimer(Timer::atAbsoluteTime(1000.0, 0, [&](Timer&) { fired = true; }), kMode);
  EXPECT_EQ(rl->runMode(kMode, 0), Result::HandledSource);
  EXPECT_TRUE(fired);
}

TEST(CoreRunLoop, NestedRunsAndStopFromAnotherThread) {
  auto rl = RunLoop::current();
  auto port = Port::make();
  rl->addPort(port, kMode);
  // Starts as Finished so that HandledSource can only come from the nested run.
  Result inner = Result::Finished;
  rl->addTimer(Timer::withDelay(0, 0, [&](Timer&) {
    // Added inside the callback to give the nested run something to fire; the outer timer is
    // already being handled and does not fire again.
    rl->addTimer(Timer::withDelay(0, 0, [](Timer&) {}), kMode);
    inner = rl->runMode(kMode, 1.0);
  }), kMode);
  EXPECT_EQ(rl->runMode(kMode, 1.0), Result::HandledSource);
  EXPECT_EQ(inner, Result::HandledSource);

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    rl->stop();
  });
  // The timers are spent and only the port is left, so nothing but stop() can end this wait before
  // 10 seconds.
  EXPECT_EQ(rl->runMode(kMode, 10.0), Result::Stopped);
  stopper.join();
  port->invalidate();
}

TEST(CoreRunLoop, LoopOutlivesItsThreadAndTimersKeepTheirTarget) {
  std::shared_ptr<RunLoop> orphan;
  std::thread([&] { orphan = RunLoop::current(); }).join();
  auto target = std::make_shared<int>(7);
  std::weak_ptr<int> watch = target;
  // Captures the shared pointer by value, so the timer's callback is the only owner once target is
  // reset.
  auto t = Timer::withDelay(0, 0, [target](Timer&) {});
  target.reset();
  orphan->addTimer(t, kMode);
  EXPECT_TRUE(orphan->modeHasSources(kMode));
  EXPECT_FALSE(watch.expired());  // the timer holds its target
  t->invalidate();
  // Drops the test's own reference. The target can then expire only if the loop has let go of the
  // invalid timer as well.
  t.reset();
  EXPECT_FALSE(orphan->modeHasSources(kMode));
  EXPECT_TRUE(watch.expired());
}

TEST(CoreRunLoop, DistantAndInfiniteTimesWaitInsteadOfOverflowing) {
  auto rl = RunLoop::current();
  int fired = 0;
  // 1e300 seconds is far beyond what a 64-bit count of microseconds can hold. Such times must
  // count as never due, not wrap round to a moment in the past.
  auto distant = Timer::withDelay(1e300, 0, [&](Timer&) { ++fired; });
  auto infinite = Timer::withDelay(HUGE_VAL, HUGE_VAL, [&](Timer&) { ++fired; });
  auto absolute = Timer::atAbsoluteTime(1e300, 0, [&](Timer&) { ++fired; });
  for (auto& t : {distant, infinite, absolute}) rl->addTimer(t, kMode);
  EXPECT_EQ(rl->runMode(kMode, 0.02), Result::TimedOut);
  EXPECT_EQ(fired, 0);
  for (auto& t : {distant, infinite, absolute}) t->invalidate();
  // An endless limit does not block here, because the mode is empty again.
  EXPECT_EQ(rl->runMode(kMode, HUGE_VAL), Result::Finished);
}

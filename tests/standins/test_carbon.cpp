// Critical regions, task ids, Gestalt and the pointer calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "Gestalt.h"
#include "MacMemory.h"
#include "Multiprocessing.h"
#include "scratch.h"
#include "zkclock.h"

namespace {

// Each test gets its own region. The clock mode belongs to the process and outlives a test, so it
// is set to Real here, before threads start to block on each other.
class Region : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Real);
    ASSERT_EQ(MPCreateCriticalRegion(&region_), noErr);
  }
  // A test that deletes the region itself must null region_, or the dead id is deleted again here.
  void TearDown() override {
    if (region_) MPDeleteCriticalRegion(region_);
  }
  // Tries the region from another thread without waiting.
  OSStatus tryFromOtherThread() {
    // The async policy matters: a deferred call would run inside get() on the calling thread, and
    // a holder would simply re-enter its own region. A successful enter is undone on the same
    // thread, because an exit from another one is refused.
    return std::async(std::launch::async, [this] {
      OSStatus s = MPEnterCriticalRegion(region_, kDurationImmediate);
      if (s == noErr) MPExitCriticalRegion(region_);
      return s;
    }).get();
  }
  MPCriticalRegionID region_ = nullptr;
};

TEST_F(Region, IsRecursiveForItsHolderAndClosedToOthers) {
  // Three enters need three exits. After two exits the count is 1, so others still time out, and
  // the third lets them in.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(MPEnterCriticalRegion(region_, kDurationForever), noErr);
  EXPECT_EQ(tryFromOtherThread(), kMPTimeoutErr);
  ASSERT_EQ(MPExitCriticalRegion(region_), noErr);
  ASSERT_EQ(MPExitCriticalRegion(region_), noErr);
  EXPECT_EQ(tryFromOtherThread(), kMPTimeoutErr);  // still held once
  ASSERT_EQ(MPExitCriticalRegion(region_), noErr);
  EXPECT_EQ(tryFromOtherThread(), noErr);
}

TEST_F(Region, ExitWithoutHoldingIsRefused) {
  EXPECT_EQ(MPExitCriticalRegion(region_), paramErr);
  ASSERT_EQ(MPEnterCriticalRegion(region_, kDurationForever), noErr);
  OSStatus other = std::async(std::launch::async, [this] { return MPExitCriticalRegion(region_); }).get();
  EXPECT_EQ(other, paramErr);
  EXPECT_EQ(tryFromOtherThread(), kMPTimeoutErr);  // the refused exit changed nothing
  EXPECT_EQ(MPExitCriticalRegion(region_), noErr);
}

TEST_F(Region, ForeverWaitEndsWhenTheHolderExits) {
  ASSERT_EQ(MPEnterCriticalRegion(region_, kDurationForever), noErr);
  // Atomic because the test thread reads it while the waiter may be writing it.
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    if (MPEnterCriticalRegion(region_, kDurationForever) == noErr) {
      entered = true;
      MPExitCriticalRegion(region_);
    }
  });
  // Gives the waiter time to block. A slow start only weakens the next check and cannot make it
  // fail; the result that counts is read after join().
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered.load());
  MPExitCriticalRegion(region_);
  waiter.join();
  EXPECT_TRUE(entered.load());
}

TEST_F(Region, DeletingWakesWaitersWithDeleted) {
  ASSERT_EQ(MPEnterCriticalRegion(region_, kDurationForever), noErr);
  auto waiter = std::async(std::launch::async, [this] { return MPEnterCriticalRegion(region_, kDurationForever); });
  // The waiter must already be blocked when the region goes. If it arrived later it would get
  // kMPInvalidIDErr, as the enter below does, and not kMPDeletedErr.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(MPDeleteCriticalRegion(region_), noErr);
  EXPECT_EQ(waiter.get(), kMPDeletedErr);
  EXPECT_EQ(MPEnterCriticalRegion(region_, kDurationImmediate), kMPInvalidIDErr);
  // Keeps TearDown from deleting the id a second time.
  region_ = nullptr;
}

TEST_F(Region, TimedWaitEndsOnTheManualClock) {
  ASSERT_EQ(MPEnterCriticalRegion(region_, kDurationForever), noErr);
  // On the manual clock a wait moves time itself, so the timeouts pass without real delay.
  zk::clock::setMode(zk::clock::Mode::Manual);
  struct Wait {
    Duration timeout;
    uint64_t micros;
  };
  // A positive Duration counts milliseconds and a negative one microseconds: 50 is 50'000 µs, -500
  // is 500 µs.
  for (Wait w : {Wait{50, 50'000}, Wait{-500, 500}}) {
    OSStatus s = kMPTimeoutErr;
    uint64_t waited = 0;
    // The wait needs a second thread, since the holder would get in at once. The plain variables s
    // and waited are read only after join().
    std::thread other([&] {
      uint64_t t0 = zk::clock::nowMicros();
      s = MPEnterCriticalRegion(region_, w.timeout);
      waited = zk::clock::nowMicros() - t0;
    });
    other.join();
    EXPECT_EQ(s, kMPTimeoutErr) << w.timeout;
    EXPECT_GE(waited, w.micros) << w.timeout;
    // A wait may overshoot by less than 2000 µs, so the 500 µs case has to end between 500 and
    // 2499.
    EXPECT_LT(waited, w.micros + 2000) << w.timeout;
  }
  zk::clock::setMode(zk::clock::Mode::Real);
  MPExitCriticalRegion(region_);
}

TEST_F(Region, KeepsThreadsApart) {
  long counter = 0;  // deliberately not atomic
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        MPEnterCriticalRegion(region_, kDurationForever);
        // The nested enter puts the recursion count under contention too.
        MPEnterCriticalRegion(region_, kDurationForever);
        // Reading and writing in separate steps lets an overlap lose an update, which would leave
        // the total below 4 * 5000 = 20000.
        long v = counter;
        counter = v + 1;
        MPExitCriticalRegion(region_);
        MPExitCriticalRegion(region_);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 20000);
}

TEST(RegionIds, UnknownOrNullIdsAreRefused) {
  // An id that no create call returned.
  MPCriticalRegionID made = reinterpret_cast<MPCriticalRegionID>(uintptr_t(0x7777777));
  for (MPCriticalRegionID id : {MPCriticalRegionID(nullptr), made}) {
    // Even a forever wait has to return at once when the id names no region.
    EXPECT_EQ(MPEnterCriticalRegion(id, kDurationForever), kMPInvalidIDErr);
    EXPECT_EQ(MPExitCriticalRegion(id), kMPInvalidIDErr);
    EXPECT_EQ(MPDeleteCriticalRegion(id), kMPInvalidIDErr);
  }
  EXPECT_EQ(MPCreateCriticalRegion(nullptr), paramErr);
  MPCriticalRegionID r = nullptr;
  ASSERT_EQ(MPCreateCriticalRegion(&r), noErr);
  ASSERT_EQ(MPDeleteCriticalRegion(r), noErr);
  // A deleted id gets the same answer as one that never existed.
  EXPECT_EQ(MPDeleteCriticalRegion(r), kMPInvalidIDErr);
}

TEST(TaskId, IsTheThreadIdAndDiffersPerThread) {
  MPTaskID mine = MPCurrentTaskID();
  // The id is the kernel's thread id carried in a pointer type, so it is compared as a number and
  // never dereferenced.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mine), uintptr_t(::gettid()));
  EXPECT_EQ(MPCurrentTaskID(), mine);
  MPTaskID other = std::async(std::launch::async, [] { return MPCurrentTaskID(); }).get();
  EXPECT_NE(other, mine);
}

TEST(GestaltVersion, AnswersTheSettableSystemVersion) {
  SInt32 v = 0;
  // The version is shared by the whole process, so the old value is put back for later tests.
  const SInt32 before = zkSystemVersion();
  zkSetSystemVersion(0x1049);
  EXPECT_EQ(Gestalt(gestaltSystemVersion, &v), noErr);
  EXPECT_EQ(v, 0x1049);
  zkSetSystemVersion(before);
  EXPECT_EQ(gestaltSystemVersion, 0x73797376u);  // 'sysv'
}

TEST(GestaltVersion, RefusesOtherSelectorsAndNullAnswers) {
  // 123 is a marker: a refused selector must leave the caller's variable untouched.
  SInt32 v = 123;
  EXPECT_EQ(Gestalt(zkFourCC("cpuf"), &v), gestaltUndefSelectorErr);
  EXPECT_EQ(v, 123);
  EXPECT_EQ(Gestalt(gestaltSystemVersion, nullptr), paramErr);
}

struct VersionEnv {
  const char* value;  // nullptr: unset
  const char* answer;
};

class GestaltEnvironment : public ::testing::TestWithParam<VersionEnv> {};

// The probe runs as a separate process, so the variable reaches only the probe. In the unset case
// its name goes into the list of variables to remove, so that a value inherited from the test run
// cannot decide the result.
TEST_P(GestaltEnvironment, FreshProcessReadsTheVersion) {
  std::map<std::string, std::string> set;
  if (GetParam().value) set["ZK_SYSTEM_VERSION"] = GetParam().value;
  auto r = zktest::probe("gestalt", set, GetParam().value ? std::vector<std::string>{}
                                                           : std::vector<std::string>{"ZK_SYSTEM_VERSION"});
  ASSERT_EQ(r["exit"], "0");
  EXPECT_EQ(r["err"], "0");
  EXPECT_EQ(r["version"], GetParam().answer);
}

// Decimal text is accepted as well as hex: 4176 is 4096 + 80, which is 0x1050. Text that is no
// number, and negative numbers, give the same 0x1060 as an unset variable.
INSTANTIATE_TEST_SUITE_P(Carbon, GestaltEnvironment,
                         ::testing::Values(VersionEnv{nullptr, "0x1060"}, VersionEnv{"0x1058", "0x1058"},
                                           VersionEnv{"4176", "0x1050"}, VersionEnv{"junk", "0x1060"},
                                           VersionEnv{"-5", "0x1060"}));

// The same 0x1058 that the table above sees accepted has no effect on the production probe.
TEST(GestaltProduction, IgnoresTheEnvironment) {
  auto r = zktest::probe("gestalt", {{"ZK_SYSTEM_VERSION", "0x1058"}}, {}, ZK_PROBE_PRODUCTION);
  ASSERT_EQ(r["exit"], "0");
  EXPECT_EQ(r["version"], "0x1060");
}

TEST(Pointers, NewPtrIsMallocAndDisposePtrFrees) {
  Ptr p = NewPtr(64);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 64);
  DisposePtr(p);
  // A block of size zero still has a pointer of its own to dispose of, while a negative size
  // yields null.
  Ptr empty = NewPtr(0);
  EXPECT_NE(empty, nullptr);
  DisposePtr(empty);
  EXPECT_EQ(NewPtr(-1), nullptr);
  DisposePtr(nullptr);
}

}  // namespace

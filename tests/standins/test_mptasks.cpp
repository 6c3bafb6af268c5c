// Multiprocessing tasks, queues and events, temporary memory and the alert.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Dialogs.h"
#include "MacMemory.h"
#include "Multiprocessing.h"
#include "zkclock.h"

namespace {

// Fixture for the task and queue tests: it supplies a fresh queue that serves both as the
// end-message queue of tasks and as the subject of the queue test.
class Tasks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock mode is process-wide and another test may have left it on manual; these tests
    // sleep and wait in real time.
    zk::clock::setMode(zk::clock::Mode::Real);
    ASSERT_EQ(MPCreateQueue(&queue_), noErr);
  }
  void TearDown() override {
    // The refusal counts belong to no object and would carry over into later tests, so they are
    // cleared here even when a test stopped at a failed assertion.
    for (auto kind : {zkMPTaskObject, zkMPQueueObject, zkMPEventObject, zkMPCriticalRegionObject})
      zkMPSetCreateFailure(kind, 0);
    // Null when a test has deleted the queue itself, so that it is not deleted a second time.
    if (queue_) MPDeleteQueue(queue_);
  }
  // The termination message of a task: (p1, p2, status).
  void awaitEnd(void** p1, void** p2, intptr_t* status) {
    void* st = nullptr;
    // The 5000 is in milliseconds and bounds a lost message. A failed assertion leaves only this
    // helper, so callers go on with the values they set beforehand.
    ASSERT_EQ(MPWaitOnQueue(queue_, p1, p2, &st, 5000), noErr);
    *status = reinterpret_cast<intptr_t>(st);
  }
  MPQueueID queue_ = nullptr;
};

// Shared between a test and its task without a lock, hence the atomics. It lives on the test's
// stack and must outlast the task.
struct Flags {
  std::atomic<bool> keepRunning{true};
  std::atomic<int> loops{0};
  std::atomic<uintptr_t> seenId{0};
};

// Publishes its id before the first count, so a reader that has seen loops above zero also sees
// the id. It ends only when keepRunning is cleared.
OSStatus spinUntilStopped(void* p) {
  auto* f = static_cast<Flags*>(p);
  f->seenId = reinterpret_cast<uintptr_t>(MPCurrentTaskID());
  while (f->keepRunning) {
    ++f->loops;
    zk::clock::sleepMicros(500);
  }
  // Differs from the -9 given to terminate, which shows whose status the end message carries.
  return 77;
}

OSStatus returnAtOnce(void*) { return 5; }

TEST_F(Tasks, AReturningTaskPostsItsTerminationMessageWithItsResult) {
  MPTaskID task = nullptr;
  // Only the addresses matter: they are two distinct tokens that must come back unchanged as the
  // first two words of the message.
  int a = 0, b = 0;
  ASSERT_EQ(MPCreateTask(returnAtOnce, nullptr, 0, queue_, &a, &b, 0, &task), noErr);
  ASSERT_NE(task, nullptr);
  void *p1 = nullptr, *p2 = nullptr;
  intptr_t status = 0;
  // Waiting for the message first means the task has returned by the time its id is tried again
  // below.
  awaitEnd(&p1, &p2, &status);
  EXPECT_EQ(p1, &a);
  EXPECT_EQ(p2, &b);
  EXPECT_EQ(status, 5);
  // Once returned the id is no longer a task.
  EXPECT_EQ(MPTerminateTask(task, 0), kMPInvalidIDErr);
}

TEST_F(Tasks, TerminateWaitsForTheTaskToReturnAndReportsTheGivenStatus) {
  Flags flags;
  MPTaskID task = nullptr;
  ASSERT_EQ(MPCreateTask(spinUntilStopped, &flags, 0, queue_, nullptr, nullptr, 0, &task), noErr);
  EXPECT_EQ(MPSetTaskWeight(task, 10000), noErr);
  while (flags.loops < 3) std::this_thread::yield();
  // Three loops have been counted by now, so the task has stored its id.
  EXPECT_EQ(uintptr_t(task), flags.seenId.load());  // the task knows its own id
  // Terminate blocks this thread until the task returns, so another thread has to clear the flag.
  // The 20 ms delay makes it likely that terminate is already waiting by then.
  std::thread stopper([&] {
    zk::clock::sleepMicros(20'000);
    flags.keepRunning = false;
  });
  EXPECT_EQ(MPTerminateTask(task, -9), noErr);
  // Terminate returned only after the task did: nothing of it runs now.
  EXPECT_FALSE(flags.keepRunning);
  // Taken right after terminate and compared after the join: a task still running could raise the
  // count in between.
  const int loops = flags.loops;
  stopper.join();
  EXPECT_EQ(flags.loops, loops);
  void *p1, *p2;
  intptr_t status = 0;
  awaitEnd(&p1, &p2, &status);
  // The task itself returned 77; the status passed to terminate replaces it.
  EXPECT_EQ(status, -9);
  EXPECT_EQ(zkMPLiveTasks(), 0);
}

// The store tells the test that the task is about to return, which opens the short window the next
// test aims at.
OSStatus markAndReturn(void* p) {
  static_cast<std::atomic<bool>*>(p)->store(true);  // the task's last act
  return 5;
}

// A stop that comes just as the task returns: whatever terminate answers,
// the task no longer counts as live once it has, and the end message carries
// the status that answer implies.
TEST_F(Tasks, ATaskStoppedWhileItReturnsIsNoLongerLiveOnceTerminateAnswers) {
  // Which side wins is a matter of timing, so many rounds are run to meet both outcomes.
  for (int i = 0; i < 300; ++i) {
    std::atomic<bool> last{false};
    MPTaskID task = nullptr;
    ASSERT_EQ(MPCreateTask(markAndReturn, &last, 0, queue_, nullptr, nullptr, 0, &task), noErr);
    while (!last) std::this_thread::yield();
    // noErr means the stop was accepted and the message carries -9; kMPInvalidIDErr means the task
    // had already ended and its own 5 stands.
    const OSStatus answer = MPTerminateTask(task, -9);
    ASSERT_TRUE(answer == noErr || answer == kMPInvalidIDErr) << answer;
    ASSERT_EQ(zkMPLiveTasks(), 0) << "round " << i;
    void *p1, *p2;
    intptr_t status = 0;
    // Takes this round's message off the shared queue, or the next round would read it as its own.
    awaitEnd(&p1, &p2, &status);
    ASSERT_EQ(status, answer == noErr ? -9 : 5) << "round " << i;
  }
}

TEST_F(Tasks, FailureSwitchesRefuseEachKindOfObject) {
  // The lambdas capture nothing, so they convert to plain function pointers. Each one deletes what
  // it made, except the task, which ends by itself.
  struct Case {
    ZKMPObjectKind kind;
    OSStatus (*create)();
  } cases[] = {
      {zkMPTaskObject,
       [] {
         // With no queue there is no end message to wait for, so the test finishes by polling the
         // live count down to zero.
         MPTaskID t;
         return MPCreateTask(returnAtOnce, nullptr, 0, nullptr, nullptr, nullptr, 0, &t);
       }},
      {zkMPQueueObject,
       [] {
         MPQueueID q = nullptr;
         OSStatus s = MPCreateQueue(&q);
         if (q) MPDeleteQueue(q);
         return s;
       }},
      {zkMPEventObject,
       [] {
         MPEventID e = nullptr;
         OSStatus s = MPCreateEvent(&e);
         if (e) MPDeleteEvent(e);
         return s;
       }},
      {zkMPCriticalRegionObject,
       [] {
         MPCriticalRegionID r = nullptr;
         OSStatus s = MPCreateCriticalRegion(&r);
         if (s == noErr) MPDeleteCriticalRegion(r);
         return s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.kind));
    zkMPSetCreateFailure(c.kind, 2);  // the next two fail, then creation works again
    EXPECT_EQ(c.create(), kMPInsufficientResourcesErr);
    EXPECT_EQ(c.create(), kMPInsufficientResourcesErr);
    EXPECT_EQ(c.create(), noErr);
    // A count of -1 refuses creation as well, and the 0 below lifts it before the next kind is
    // tried.
    zkMPSetCreateFailure(c.kind, -1);
    EXPECT_EQ(c.create(), kMPInsufficientResourcesErr);
    zkMPSetCreateFailure(c.kind, 0);
  }
  while (zkMPLiveTasks() > 0) std::this_thread::yield();
}

TEST_F(Tasks, QueueKeepsOrderTimesOutAndWakesWaitersWhenDeleted) {
  int x = 0, y = 0;
  ASSERT_EQ(MPNotifyQueue(queue_, &x, nullptr, nullptr), noErr);
  ASSERT_EQ(MPNotifyQueue(queue_, &y, nullptr, nullptr), noErr);
  void* p = nullptr;
  // Both messages are already queued, so a wait of no duration succeeds, and x must come out
  // before y.
  ASSERT_EQ(MPWaitOnQueue(queue_, &p, nullptr, nullptr, kDurationImmediate), noErr);
  EXPECT_EQ(p, &x);
  ASSERT_EQ(MPWaitOnQueue(queue_, &p, nullptr, nullptr, kDurationImmediate), noErr);
  EXPECT_EQ(p, &y);
  EXPECT_EQ(MPWaitOnQueue(queue_, &p, nullptr, nullptr, kDurationImmediate), kMPTimeoutErr);
  EXPECT_EQ(MPWaitOnQueue(queue_, &p, nullptr, nullptr, 20), kMPTimeoutErr);

  // Copies the id, so the thread does not read the fixture's member while the test uses it.
  std::thread deleter([q = queue_] {
    zk::clock::sleepMicros(20'000);
    MPDeleteQueue(q);
  });
  // Nothing is posted any more, so only the deletion can end this endless wait.
  EXPECT_EQ(MPWaitOnQueue(queue_, &p, nullptr, nullptr, kDurationForever), kMPDeletedErr);
  deleter.join();
  EXPECT_EQ(MPNotifyQueue(queue_, nullptr, nullptr, nullptr), kMPInvalidIDErr);
  // The queue is gone; null keeps TearDown from deleting it again.
  queue_ = nullptr;
}

TEST(Events, FlagsAccumulateAndAreTakenByTheWaiter) {
  zk::clock::setMode(zk::clock::Mode::Real);
  MPEventID e = nullptr;
  ASSERT_EQ(MPCreateEvent(&e), noErr);
  MPEventFlags got = 0;
  EXPECT_EQ(MPWaitForEvent(e, &got, kDurationImmediate), kMPTimeoutErr);
  std::thread setter([e] {
    MPSetEvent(e, 0x1);
    MPSetEvent(e, 0x4);
  });
  // Joining first makes sure both flags are set before the wait, so one wait takes 0x1 | 0x4 =
  // 0x5.
  setter.join();
  ASSERT_EQ(MPWaitForEvent(e, &got, kDurationForever), noErr);
  EXPECT_EQ(got, 0x5u);
  // The successful wait took the flags with it, so the event is empty again and a 10 ms wait runs
  // out.
  EXPECT_EQ(MPWaitForEvent(e, &got, 10), kMPTimeoutErr);
  EXPECT_EQ(MPDeleteEvent(e), noErr);
  EXPECT_EQ(MPSetEvent(e, 1), kMPInvalidIDErr);
}

TEST(Events, ATimedWaitEndsOnTheManualClock) {
  zk::clock::setMode(zk::clock::Mode::Manual);
  MPEventID e = nullptr;
  ASSERT_EQ(MPCreateEvent(&e), noErr);
  // Nothing else in the test moves the manual clock, so the wait must account for its full 250 ms,
  // or 250,000 microseconds.
  const uint64_t before = zk::clock::nowMicros();
  EXPECT_EQ(MPWaitForEvent(e, nullptr, 250), kMPTimeoutErr);
  EXPECT_GE(zk::clock::nowMicros() - before, 250'000u);
  MPDeleteEvent(e);
  zk::clock::setMode(zk::clock::Mode::Real);
}

TEST(TempMemory, HandlesLockAndDisposeAndTheSwitchFailsRequests) {
  // Counts are compared with this starting value, so handles left by other tests do not matter.
  const int live = zkTempHandlesLive();
  // Starts at a value other than noErr to show that success is written too.
  OSErr err = 1;
  Handle h = TempNewHandle(100, &err);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(err, noErr);
  TempHLock(h, &err);
  EXPECT_EQ(err, noErr);
  (*h)[99] = 'x';  // the block has the size asked
  EXPECT_EQ(zkTempHandlesLive(), live + 1);
  TempDisposeHandle(h, &err);
  EXPECT_EQ(err, noErr);
  // The handle is already released; a second disposal must report an error and leave the live
  // count alone.
  TempDisposeHandle(h, &err);
  EXPECT_EQ(err, nilHandleErr);
  TempHLock(nullptr, &err);
  EXPECT_EQ(err, nilHandleErr);

  zkSetTempMemoryFailure(1);
  EXPECT_EQ(TempNewHandle(10, &err), nullptr);
  EXPECT_EQ(err, memFullErr);
  Handle again = TempNewHandle(10, &err);  // only one request failed
  ASSERT_NE(again, nullptr);
  TempDisposeHandle(again, nullptr);
  EXPECT_EQ(TempNewHandle(-1, &err), nullptr);
  EXPECT_EQ(zkTempHandlesLive(), live);
}

TEST(Alert, AnswersTheDefaultButtonAtOnceAndWritesBothTexts) {
  // Pascal strings: the first byte is the length, 5 for "Error" and 7 for "Full!!!".
  const unsigned char title[] = "\005Error";
  const unsigned char message[] = "\007Full!!!";
  testing::internal::CaptureStderr();
  SInt16 hit = 0;
  const int shown = zkAlertsShown();
  EXPECT_EQ(StandardAlert(kAlertStopAlert, title, message, nullptr, &hit), noErr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(hit, kAlertStdAlertOKButton);
  EXPECT_NE(err.find("Error: Full!!!"), std::string::npos) << err;
  EXPECT_EQ(zkAlertsShown(), shown + 1);

  AlertStdAlertParamRec param{};
  param.defaultButton = kAlertStdAlertOKButton;
  param.defaultText = reinterpret_cast<ConstStr255Param>(kAlertDefaultOKText);
  // The second alert writes to stderr as well; capturing it keeps the test output clear.
  testing::internal::CaptureStderr();
  EXPECT_EQ(StandardAlert(kAlertStopAlert, title, nullptr, &param, &hit), noErr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(hit, kAlertStdAlertOKButton);
}

}  // namespace

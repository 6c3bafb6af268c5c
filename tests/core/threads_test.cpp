/*
 * Runs the mutexes, worker threads, timer invalidation and named file locks of ADMThreads.h
 * against real threads and, in one test, a forked child. Threads hand over through atomics: one
 * side finishes its setup, sets a flag, and the other polls it with short sleeps, so a flag must
 * be set after the data it announces. Lock entries are files below zk::zkpath("/tmp"), and the
 * tests redate them to make a lock young or stale instead of waiting. Tests that read the log
 * write the REZLogLevel file first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ADMLogger.h"
#include "ADMThreads.h"
#include "core_support.h"
#include "zkclock.h"
#include "zkpath.h"

// A plain mutex keeps no owner. Unlocking a free one gives EPERM, its own holder gets EBUSY from
// trylock() instead of a second hold, and another thread may release it.
TEST(CorePOSIXMutex, PlainIsASemaphoreAnyThreadMayGiveBack) {
  auto m = ADMPOSIXMutex::newMutex();
  EXPECT_EQ(m->unlock(), EPERM);
  EXPECT_EQ(m->lock(), 0);
  EXPECT_EQ(m->trylock(), EBUSY);
  // Joined at once, so the release is complete before the trylock() below expects a free mutex.
  std::thread([&] { EXPECT_EQ(m->unlock(), 0); }).join();
  EXPECT_EQ(m->trylock(), 0);
  EXPECT_EQ(m->unlock(), 0);
}

TEST(CorePOSIXMutex, RecursiveCountsItsOwner) {
  auto m = ADMPOSIXMutex::newRecursiveMutex();
  EXPECT_EQ(m->lock(), 0);
  EXPECT_EQ(m->lock(), 0);
  // The depth is that of the calling thread: two locks give 2, and two unlocks are needed before
  // it is back to 0. While it is above 0, the other thread gets EBUSY from trylock() and EPERM
  // from unlock().
  EXPECT_EQ(m->depthHeldByMe(), 2);
  std::thread([&] {
    EXPECT_EQ(m->trylock(), EBUSY);
    EXPECT_EQ(m->unlock(), EPERM);
  }).join();
  EXPECT_EQ(m->unlock(), 0);
  EXPECT_EQ(m->unlock(), 0);
  EXPECT_EQ(m->depthHeldByMe(), 0);
}

namespace {
// The body spins until stop() is asked for or release is set, so a test decides whether the thread
// is still running when it calls stop().
struct Worker : ADMWorkerThread {
  // Counts entries into the body. It rises before the throw, so a body that fails is counted too.
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  // Not atomic, so it must be set before start(), while no thread can read it.
  bool raise = false;
  void* run() override {
    ++runs;
    if (raise) throw std::runtime_error("body failed");
    while (!shouldStop() && !release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A marker that is compared but never dereferenced. Being non-null, it tells a body that
    // returned from a failed or never started one.
    return reinterpret_cast<void*>(0x42);
  }
};
}  // namespace

TEST(CoreWorkerThread, DetachedStartWaitsForTheBodyAndStopForItsEnd) {
  auto w = std::make_shared<Worker>();
  w->setRunDetached();
  EXPECT_EQ(w->stop(), nullptr);  // never started: the initial result at once
  EXPECT_EQ(w->start(), 0);
  EXPECT_TRUE(w->isRunning());  // start returned only once the thread began
  // A start while running is refused with -1 and leaves the running body alone: the stop() below
  // still collects its 0x42.
  EXPECT_EQ(w->start(), -1);
  EXPECT_EQ(w->stop(), reinterpret_cast<void*>(0x42));
  EXPECT_FALSE(w->isRunning());
  EXPECT_EQ(w->start(), 0);  // idle again: may start once more
  EXPECT_EQ(w->stop(), reinterpret_cast<void*>(0x42));
}

TEST(CoreWorkerThread, JoinableStopJoinsAndAnEndedBodyGivesNull) {
  auto w = std::make_shared<Worker>();
  // Set before the start, so the body falls through its loop and ends without any stop().
  w->release = true;
  EXPECT_EQ(w->start(), 0);
  while (w->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(w->stop(), nullptr);  // the body had ended and cleared the thread
  // The exit value outlives the thread: stop() had no thread left to join and gave null, yet
  // result() still holds 0x42.
  EXPECT_EQ(w->result(), reinterpret_cast<void*>(0x42));
  EXPECT_EQ(w->stop(), nullptr);
  // A running body is joined and gives its exit value.
  w->release = false;
  ASSERT_EQ(w->start(), 0);
  EXPECT_EQ(w->stop(), reinterpret_cast<void*>(0x42));
}

#ifdef ZK_TEST_BUILD  // the creation seam exists only in test builds
TEST(CoreWorkerThread, AFailedCreationReportsItsErrorAndLeavesTheWorkerIdle) {
  for (bool detached : {true, false}) {
    SCOPED_TRACE(detached ? "detached" : "joinable");
    // A weak pointer does not own the worker, so it shows whether a failed start left a reference
    // behind.
    std::weak_ptr<Worker> watch;
    {
      auto w = std::make_shared<Worker>();
      watch = w;
      if (detached) w->setRunDetached();
      DMSetThreadCreationFailure(EAGAIN);
      EXPECT_EQ(w->start(), EAGAIN);
      // The forced error must be cleared before the second start() below, which has to create a
      // real thread.
      DMSetThreadCreationFailure(0);
      EXPECT_FALSE(w->isRunning());
      // 0 here and 1 after the second start prove that the failed creation never entered the body.
      EXPECT_EQ(w->runs.load(), 0);
      EXPECT_EQ(w->stop(), nullptr);  // the handshake lock was given back: no wait
      // Idle, not stuck: the next start runs the body.
      ASSERT_EQ(w->start(), 0);
      EXPECT_EQ(w->stop(), reinterpret_cast<void*>(0x42));
      EXPECT_EQ(w->runs.load(), 1);
    }
    // Polls for at least 2 seconds (2000 rounds of 1 ms) before giving up, since the thread may
    // drop its own reference shortly after stop() returns.
    for (int i = 0; i < 2000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(watch.expired());  // nothing kept the worker alive after the failure
  }
}
#endif

TEST(CoreWorkerThread, TheThreadKeepsItsTargetAlive) {
  std::weak_ptr<Worker> watch;
  {
    auto w = std::make_shared<Worker>();
    w->setRunDetached();
    watch = w;
    // The body still loops when the scope ends and the last reference of the test goes. What keeps
    // the worker from being destroyed under its running thread is a reference held on the thread's
    // behalf.
    ASSERT_EQ(w->start(), 0);
  }
  EXPECT_FALSE(watch.expired());
  // The locked pointer lives just for this statement. Kept longer, it would hold the worker alive
  // itself and the wait below could never succeed.
  if (auto w = watch.lock()) w->release.store(true);
  for (int i = 0; i < 2000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(watch.expired());
}

TEST(CoreWorkerThread, ExceptionInTheBodyEndsTheThreadWithOneLogLine) {
  std::string dir = zk::zkpath("/var/log/zkio");
  coretest::mkdirs(dir);
  coretest::writeFile(dir + "/REZLogLevel", "debug");
  for (bool detached : {true, false}) {
    auto w = std::make_shared<Worker>();
    // The throw comes before the return, so there is no exit value and stop() gives null in both
    // modes. The text of the exception, "body failed", becomes part of the log line.
    w->raise = true;
    if (detached) w->setRunDetached();
    ASSERT_EQ(w->start(), 0);
    EXPECT_EQ(w->stop(), nullptr);  // does not wait for ever
    EXPECT_FALSE(w->isRunning());
  }
  std::string log = coretest::readFile(ADMLogger::defaultLogFilePath());
  EXPECT_NE(log.find("E  ["), std::string::npos);
  EXPECT_NE(log.find("ADMWorkerThread: NSException thrown. body failed..."), std::string::npos);
}

TEST(CoreInvalidateHelper, InvalidatesOnTheLoopsThread) {
  auto helper = std::make_shared<ADMInvalidateHelper>();
  auto timer = zk::ns::Timer::withDelay(100, 0, [](zk::ns::Timer&) {});
  // A missing loop, timer or mode is refused with false, and the timer stays usable for the real
  // call further down.
  EXPECT_FALSE(helper->invalidateTimer(timer, nullptr, std::string("m")));
  EXPECT_FALSE(helper->invalidateTimer(nullptr, zk::ns::RunLoop::current(), std::string("m")));
  EXPECT_FALSE(helper->invalidateTimer(timer, zk::ns::RunLoop::current(), std::nullopt));

  std::shared_ptr<zk::ns::RunLoop> loop;
  std::atomic<bool> done{false};
  std::atomic<bool> ready{false};
  std::thread runner([&] {
    loop = zk::ns::RunLoop::current();
    auto port = zk::ns::Port::make();
    // Gives mode "m" a source besides the timer, which is taken away while this thread is still
    // running the loop.
    loop->addPort(port, "m");
    loop->addTimer(timer, "m");
    // Set last: once the main thread sees it, loop is assigned and the timer is in place.
    ready = true;
    while (!done) loop->runMode("m", 0.01);
    port->invalidate();
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(helper->invalidateTimer(timer, loop, std::string("m")));
  // Checked without a wait, so a true result means the invalidation has already happened on the
  // other thread.
  EXPECT_FALSE(timer->isValid());
  done = true;
  runner.join();

  // On the loop's own thread it invalidates in place instead of waiting for ever.
  auto own = zk::ns::Timer::withDelay(100, 0, [](zk::ns::Timer&) {});
  zk::ns::RunLoop::current()->addTimer(own, "m");
  EXPECT_TRUE(helper->invalidateTimer(own, zk::ns::RunLoop::current(), std::string("m")));
  EXPECT_FALSE(own->isValid());
}

namespace {
class CoreDistributedLock : public ::testing::Test {
 protected:
  void SetUp() override { coretest::mkdirs(zk::zkpath("/tmp")); }
  // Redates an entry relative to now. A negative value dates it ahead: -10 puts it 10 seconds into
  // the future, 60 makes it a minute old.
  static void age(const std::string& path, time_t secondsAgo) {
    struct timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    ts[0].tv_sec -= secondsAgo;
    ts[1] = ts[0];
    // Without the no-follow flag a symbolic link would pass the new times on to its target, and
    // the planted link test could not make the link itself stale.
    utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
};
}  // namespace

TEST_F(CoreDistributedLock, NamesThatLeaveTheFolderAreRefused) {
  // The name becomes part of a path, so an empty one, one with a slash, ".." or a line end gives
  // no lock object. A plain "scan" becomes /tmp/scan.rez below the test root.
  for (const char* bad : {"", "a/b", "..", "../x", "x\n"})
    EXPECT_EQ(ADMDistributedLock::lockWithName(std::string(bad)), nullptr) << bad;
  EXPECT_EQ(ADMDistributedLock::lockWithName(std::nullopt), nullptr);
  auto l = ADMDistributedLock::lockWithName(std::string("scan"));
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->path(), zk::zkpath("/tmp/scan.rez"));
}

TEST_F(CoreDistributedLock, AMissingLockFolderFailsCreationWithOneLogLine) {
  std::string logs = zk::zkpath("/var/log/zkio");
  coretest::mkdirs(logs);
  coretest::writeFile(logs + "/REZLogLevel", "debug");
  std::string folder = zk::zkpath("/tmp"), away = zk::zkpath("/tmp-away");
  // Moving the folder away makes file creation fail. The log folder lies outside it, so the
  // message can still be written.
  ASSERT_EQ(rename(folder.c_str(), away.c_str()), 0);
  EXPECT_EQ(ADMDistributedLock::lockWithName(std::string("nofolder")), nullptr);
  // Put back before the log is checked, so a failed expectation does not leave later tests without
  // their folder. The same name then works, so the failure is not remembered.
  ASSERT_EQ(rename(away.c_str(), folder.c_str()), 0);
  EXPECT_NE(coretest::readFile(ADMLogger::defaultLogFilePath())
                .find("[ADMDistributedLock initWithName]: cannot create file for distributed lock with path " +
                      zk::zkpath("/tmp/nofolder.rez")),
            std::string::npos);
  EXPECT_NE(ADMDistributedLock::lockWithName(std::string("nofolder")), nullptr);
}

TEST_F(CoreDistributedLock, TakesTimesOutAndBreaksStaleLocks) {
  auto a = ADMDistributedLock::lockWithName(std::string("t1"));
  // Two objects with one name share a path and compete like two processes.
  auto b = ADMDistributedLock::lockWithName(std::string("t1"));
  EXPECT_TRUE(b->unlock());  // never took it: true, nothing touched
  ASSERT_TRUE(a->lock());
  EXPECT_TRUE(b->unlock());
  EXPECT_TRUE(coretest::readFile(a->path()).empty());
  EXPECT_EQ(access(a->path().c_str(), F_OK), 0);
  b->setLockTimeout(0);
  EXPECT_FALSE(b->lock());
  // The stale age is the time-out itself, so a young entry is dated ahead
  // to stay live for the whole short wait.
  age(a->path(), -10);
  b->setLockTimeout(0.2);
  b->setLockPollingTimeInterval(0.01);
  EXPECT_FALSE(b->lock());
  // Older than the time-out: broken and taken within the same call.
  age(a->path(), 60);
  b->setLockTimeout(30);
  EXPECT_TRUE(b->lock());
  // a finds its lock broken and retaken: true, and the entry stays.
  EXPECT_TRUE(a->unlock());
  EXPECT_EQ(access(b->path().c_str(), F_OK), 0);
  EXPECT_TRUE(b->unlock());
  EXPECT_NE(access(b->path().c_str(), F_OK), 0);
}

TEST_F(CoreDistributedLock, ExcludesAnotherProcess) {
  auto mine = ADMDistributedLock::lockWithName(std::string("proc"));
  ASSERT_TRUE(mine->lock());
  struct stat taken;
  // Keeps the modification time the entry had when it was taken, since the next step overwrites
  // it.
  ASSERT_EQ(lstat(mine->path().c_str(), &taken), 0);
  age(mine->path(), -10);  // live for the child's whole short wait
  // One pipe for each direction: the child reports its two results to the parent, and the parent
  // tells it when to try again.
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  pid_t pid = fork();
  if (pid == 0) {
    auto theirs = ADMDistributedLock::lockWithName(std::string("proc"));
    theirs->setLockTimeout(0.1);
    theirs->setLockPollingTimeInterval(0.01);
    char r = theirs->lock() ? 'y' : 'n';
    (void)!write(toParent[1], &r, 1);
    // Blocks the child until the parent has released the lock. The first try must fail within 0.1
    // seconds, the second must succeed within 5.
    char go;
    (void)!read(toChild[0], &go, 1);
    theirs->setLockTimeout(5);
    r = theirs->lock() ? 'y' : 'n';
    if (r == 'y') theirs->unlock();
    (void)!write(toParent[1], &r, 1);
    // Leaves without the exit handlers and test framework state the child inherited from its
    // parent.
    _exit(0);
  }
  char r = 0;
  ASSERT_EQ(read(toParent[0], &r, 1), 1);
  EXPECT_EQ(r, 'n');
  // Restores the recorded time, so the entry looks as it did when it was taken before unlock() has
  // to recognise and remove it.
  struct timespec back[2] = {taken.st_mtim, taken.st_mtim};
  utimensat(AT_FDCWD, mine->path().c_str(), back, AT_SYMLINK_NOFOLLOW);
  EXPECT_TRUE(mine->unlock());
  EXPECT_NE(access(mine->path().c_str(), F_OK), 0);
  (void)!write(toChild[1], "g", 1);
  ASSERT_EQ(read(toParent[0], &r, 1), 1);
  EXPECT_EQ(r, 'y');
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(CoreDistributedLock, APlantedLinkIsNeverFollowed) {
  std::string victim = zk::zkpath("/tmp/victim");
  coretest::writeFile(victim, "keep");
  auto l = ADMDistributedLock::lockWithName(std::string("linked"));
  // The link sits where the lock file belongs. While young it counts as a held lock, so lock()
  // times out instead of opening the target.
  symlink(victim.c_str(), l->path().c_str());
  age(l->path(), -10);
  l->setLockTimeout(0.1);
  l->setLockPollingTimeInterval(0.01);
  EXPECT_FALSE(l->lock());
  EXPECT_EQ(coretest::readFile(victim), "keep");
  // Once stale, the link itself is removed, never its target.
  age(l->path(), 60);
  l->setLockTimeout(5);
  EXPECT_TRUE(l->lock());
  EXPECT_EQ(coretest::readFile(victim), "keep");
  EXPECT_TRUE(l->unlock());
}

TEST(CoreInvalidateHelper, ASecondCallWhileBusyIsRefused) {
  auto helper = std::make_shared<ADMInvalidateHelper>();
  std::shared_ptr<zk::ns::RunLoop> loop;
  std::atomic<bool> ready{false}, go{false}, done{false};
  std::thread runner([&] {
    loop = zk::ns::RunLoop::current();
    auto port = zk::ns::Port::make();
    loop->addPort(port, "m");
    ready = true;
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (!done) loop->runMode("m", 0.01);
    port->invalidate();
  });
  while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto first = zk::ns::Timer::withDelay(100, 0, [](zk::ns::Timer&) {});
  auto second = zk::ns::Timer::withDelay(100, 0, [](zk::ns::Timer&) {});
  std::atomic<bool> firstResult{false};
  // The loop does not run yet, so the first call waits.
  std::thread caller([&] { firstResult = helper->invalidateTimer(first, loop, std::string("m")); });
  // Gives the caller thread time to enter the helper and occupy it before the second call arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Must return at once: go is set further down, so a call that waited for the loop here would
  // hang the test.
  EXPECT_FALSE(helper->invalidateTimer(second, loop, std::string("m")));
  EXPECT_TRUE(second->isValid());
  go = true;
  caller.join();
  EXPECT_TRUE(firstResult.load());
  EXPECT_FALSE(first->isValid());
  done = true;
  runner.join();
}

/*
 * Exercises the discovery base class: starting and stopping through a provider, passing
 * announcements to a delegate, and the one background thread that providers share. Making the
 * first provider starts that thread and letting go of the last one ends it, so the tests steer its
 * lifetime by creating and dropping back-ends. Work is posted as a function and an argument, runs
 * under the thread's lock, and is awaited through a completion lock. Several tests expect no
 * shared thread at their start or end, so a provider left alive would disturb the ones that
 * follow.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ADMServiceDiscovery.h"
#include "core_support.h"

namespace {

// A provider whose start answers a chosen status and which counts its calls.
class ProviderDouble : public ADMDiscoveryProvider {
 public:
  // The parent is attached after construction because initParent() can refuse, in which case no
  // provider is returned.
  static Ref<ProviderDouble> make(ADMServiceDiscoveryBase* parent, int status = 0) {
    auto p = std::make_shared<ProviderDouble>();
    if (!p->initParent(parent)) return nullptr;
    p->status = status;
    return p;
  }
  int startDiscovery(const OptString& name, const Ref<Object>&) override {
    // Recorded before the status is returned, so a failed start still shows which name it was
    // given.
    started = name;
    return status;
  }
  int stopDiscovery() override {
    ++stops;
    return 0;
  }
  int status = 0;
  OptString started;
  int stops = 0;
};

class BackEnd : public ADMServiceDiscoveryBase {
 public:
  static Ref<BackEnd> make(int status = 0, bool withProvider = true) {
    auto b = std::make_shared<BackEnd>();
    b->initNames(std::string("Scan"), std::string("ZKTest"));
    // Without this the back-end has no provider, which is the case the first test needs. The
    // provider gets a raw pointer to the back-end that owns it.
    if (withProvider) b->_discovery = ProviderDouble::make(b.get(), status);
    return b;
  }
  // The cast holds because make() stores nothing but a ProviderDouble here. The result is null
  // once the provider is dropped.
  ProviderDouble* provider() { return static_cast<ProviderDouble*>(_discovery.get()); }
  // Releases the provider while the back-end lives on, since the shared thread follows the
  // providers and not the back-ends.
  void dropProvider() { _discovery.reset(); }
};

// Records announcements with the thread they came on, and calls after stop.
class DelegateDouble : public ADMServiceDiscoveryDelegate {
 public:
  void serviceDiscoveryDidFindService(const Ref<IDMServiceDiscovery>&, const Ref<ADMServiceInfo>& s) override {
    std::lock_guard<std::mutex> g(m);
    heard.push_back({"found", s, std::this_thread::get_id()});
  }
  void serviceDiscoveryDidDisappearService(const Ref<IDMServiceDiscovery>&, const Ref<ADMServiceInfo>& s) override {
    std::lock_guard<std::mutex> g(m);
    heard.push_back({"gone", s, std::this_thread::get_id()});
  }
  struct Note {
    std::string what;
    Ref<ADMServiceInfo> service;
    std::thread::id thread;
  };
  std::mutex m;
  std::vector<Note> heard;
};

struct ActionProbe {
  std::atomic<bool> ran{false};
  std::thread::id thread;
  // Starts at -1 so that an action that never ran is not mistaken for one that ran with the lock
  // free.
  int lockDepth = -1;
  Ref<ADMPOSIXMutex> lock;
};

void probeAction(void* arg) {
  auto* p = static_cast<ActionProbe*>(arg);
  p->thread = std::this_thread::get_id();
  // The depth is that of the calling thread, so it has to be read here, inside the action.
  p->lockDepth = p->lock->depthHeldByMe();
  // Set last: whoever sees this atomic flag true may read the other fields without a lock.
  p->ran = true;
}

}  // namespace

TEST(CoreDiscoveryBase, StartingReportsAMissingProviderOrAFailedStart) {
  struct Case {
    bool provider;
    int status;
    bool ok;
    Value error;
  } cases[] = {
      {false, 0, false, DMErrorDictionary(-1, "Invalid discovery implementor (nil).")},
      {true, 5, false, DMErrorDictionary(5, "Failed to start service discovery.")},
      {true, 0, true, Value()},
  };
  for (const Case& c : cases) {
    auto b = BackEnd::make(c.status, c.provider);
    Value error;
    EXPECT_EQ(b->startServiceDiscovery(&error), c.ok);
    EXPECT_EQ(error, c.error);
    // Checks that the failing paths also cope with having nowhere to write the error.
    EXPECT_EQ(b->startServiceDiscovery(nullptr), c.ok);  // no out-parameter: only the answer
    if (c.provider) {
      // The name reaches the provider even when its start then fails with 5.
      EXPECT_EQ(b->provider()->started, "Scan");
    }
  }
  EXPECT_EQ(ADMServiceDiscoveryBase::initWithServiceName(std::nullopt, std::string("USB")), nullptr);
  EXPECT_EQ(ADMServiceDiscoveryBase::initWithServiceName(std::string("Scan"), std::nullopt), nullptr);
  auto plain = ADMServiceDiscoveryBase::initWithServiceName(std::string("Scan"), std::string("USB"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->connectionType(), "USB");
}

TEST(CoreDiscoveryBase, AnnouncementsReachTheDelegateUntilStop) {
  auto b = BackEnd::make();
  auto d = std::make_shared<DelegateDouble>();
  b->setDelegate(d);
  auto s = ADMServiceInfoImp::init();
  // The flag tells a disappearance from a find: false is logged as "found", true as "gone".
  b->announceService(s, false);
  b->announceService(s, true);
  b->stop();
  EXPECT_EQ(b->provider()->stops, 1);
  b->announceService(s, false);  // after stop: nobody
  // The delegate is still alive and set, so a count of 2 shows that the announcement after stop()
  // was dropped.
  ASSERT_EQ(d->heard.size(), 2u);
  EXPECT_EQ(d->heard[0].what, "found");
  EXPECT_EQ(d->heard[1].what, "gone");
  // The delegate is called directly on the announcing thread, which is also why the log can be
  // read here without its mutex.
  EXPECT_EQ(d->heard[0].thread, std::this_thread::get_id());
  EXPECT_EQ(d->heard[0].service, s);
}

TEST(CoreDiscoveryBase, ProviderParametersAndServiceNames) {
  auto b = BackEnd::make();
  // ProviderDouble overrides just start and stop, so the calls below reach the base class
  // defaults.
  ADMDiscoveryProvider* p = b->provider();
  uint64_t len = 0;
  void* value = nullptr;
  int x = 1;
  struct Case {
    // Well-formed calls answer 6; a missing name, value or length, or a size of 0, answers 4. The
    // calls run while the table is being filled, before the loop.
    int got, want;
  } cases[] = {
      {p->parameter("k", &value, &len), 6},
      {p->parameter("k", &value, nullptr), 4},
      {p->parameter(nullptr, &value, &len), 4},
      {p->setParameter("k", &x, sizeof x), 6},
      {p->setParameter("k", &x, 0), 4},
      {p->setParameter("k", nullptr, 4), 4},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(p->initDiscovery(std::string("Scan"), nullptr), 0);
  EXPECT_EQ(p->initDiscovery(std::nullopt, nullptr), 1);
  EXPECT_EQ(p->service(), "Scan");  // left alone
  p->resetDiscovery();
  EXPECT_EQ(p->service(), std::nullopt);
  EXPECT_EQ(ADMDiscoveryProvider::initWithParent(nullptr), nullptr);
  // A provider of the base type itself: starting and stopping throw until a subclass supplies
  // them.
  auto abstract = ADMDiscoveryProvider::initWithParent(b.get());
  EXPECT_THROW(abstract->startDiscovery(std::string("Scan"), nullptr), zk::ns::NotImplemented);
  EXPECT_THROW(abstract->stopDiscovery(), zk::ns::NotImplemented);
}

TEST(CoreDiscoveryBase, OneSharedThreadWhileAnyProviderLives) {
  // Needs every earlier provider to be gone. Without a shared thread there is no loop, locking
  // answers -1 and an action is not accepted.
  EXPECT_EQ(ADMServiceDiscoveryBase::runloop(), nullptr);
  EXPECT_EQ(ADMServiceDiscoveryBase::lock(), -1);
  EXPECT_EQ(ADMServiceDiscoveryBase::performAction(probeAction, nullptr), nullptr);
  // The counter covers the whole process, so later checks compare against this value and not
  // against zero.
  int before = ADMServiceDiscoveryBase::threadsCreated();
  auto a = BackEnd::make();
  auto b = BackEnd::make();
  auto loop = ADMServiceDiscoveryBase::runloop();
  ASSERT_TRUE(loop);
  EXPECT_NE(loop, zk::ns::RunLoop::current());
  EXPECT_EQ(ADMServiceDiscoveryBase::threadsCreated(), before + 1);
  // Weak, so that watching the thread does not keep it alive.
  WeakRef<ADMDiscoveryThread> first = ADMServiceDiscoveryBase::sharedThread();
  a->dropProvider();
  EXPECT_EQ(ADMServiceDiscoveryBase::runloop(), loop);
  b->dropProvider();
  EXPECT_EQ(ADMServiceDiscoveryBase::runloop(), nullptr);
  // The thread ends on its own time after the last release, so its disappearance is polled for up
  // to 2000 rounds of 1 ms.
  for (int i = 0; i < 2000 && !first.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(first.expired());  // ended and gone
  auto c = BackEnd::make();
  EXPECT_EQ(ADMServiceDiscoveryBase::threadsCreated(), before + 2);
  ASSERT_TRUE(ADMServiceDiscoveryBase::runloop());
  // The old loop is still held by this test, so its address cannot be reused and the comparison
  // really tells two loops apart.
  EXPECT_NE(ADMServiceDiscoveryBase::runloop(), loop);
}

TEST(CoreDiscoveryBase, ActionsRunOnTheSharedThreadUnderItsLock) {
  auto b = BackEnd::make();
  ActionProbe probe;
  probe.lock = std::static_pointer_cast<ADMPOSIXMutex>(ADMServiceDiscoveryBase::lockObject());
  ASSERT_TRUE(probe.lock);
  // Holding the thread's lock keeps the action from running.
  EXPECT_EQ(ADMServiceDiscoveryBase::lock(), 0);
  // Posting must return at once even though the caller holds the lock the action needs.
  Ref<ADMPOSIXMutex> done = ADMServiceDiscoveryBase::performAction(probeAction, &probe);
  ASSERT_TRUE(done);
  // Gives a wrongly unguarded action time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(probe.ran.load());
  // Must come before waiting on the completion lock: the action cannot finish while this thread
  // holds the lock, so the reverse order would deadlock.
  EXPECT_EQ(ADMServiceDiscoveryBase::unlock(), 0);
  done->lock();  // waits for the action
  done->unlock();
  EXPECT_TRUE(probe.ran.load());
  EXPECT_NE(probe.thread, std::this_thread::get_id());
  // Exactly 1: the shared thread takes the lock once around the action.
  EXPECT_EQ(probe.lockDepth, 1);
  EXPECT_EQ(ADMServiceDiscoveryBase::performAction(nullptr, &probe), nullptr);
  // A caller may let go of the completion lock before its action runs.
  ActionProbe later;
  later.lock = probe.lock;
  // The returned reference dies at once, so the pending action has to keep the completion lock
  // alive itself.
  ADMServiceDiscoveryBase::performAction(probeAction, &later).reset();
  for (int i = 0; i < 2000 && !later.ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(later.ran.load());
}

namespace {
// Destroys the back-end it is given from inside an action, on the shared
// thread: the last provider goes there.
void dropOnThread(void* arg) { static_cast<Ref<BackEnd>*>(arg)->reset(); }
}  // namespace

TEST(CoreDiscoveryBase, TheLastProviderDestroyedOnTheSharedThreadEndsIt) {
  // The heap slot holds the sole reference to the back-end, so resetting it inside the action
  // destroys the last provider on the shared thread.
  auto holder = std::make_unique<Ref<BackEnd>>(BackEnd::make());
  WeakRef<ADMDiscoveryThread> thread = ADMServiceDiscoveryBase::sharedThread();
  ASSERT_FALSE(thread.expired());
  Ref<ADMPOSIXMutex> done = ADMServiceDiscoveryBase::performAction(dropOnThread, holder.get());
  ASSERT_TRUE(done);
  // Getting this lock means the action is over, so reading the slot afterwards does not race with
  // it.
  done->lock();
  done->unlock();
  EXPECT_EQ(*holder, nullptr);
  for (int i = 0; i < 5000 && !thread.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(thread.expired());  // the reaper stopped it
  EXPECT_EQ(ADMServiceDiscoveryBase::runloop(), nullptr);
}

TEST(CoreDiscoveryBase, WithoutAReaperTheLastProviderDestroyedOnTheSharedThreadStillEndsIt) {
  auto holder = std::make_unique<Ref<BackEnd>>(BackEnd::make());
  WeakRef<ADMDiscoveryThread> thread = ADMServiceDiscoveryBase::sharedThread();
  ASSERT_FALSE(thread.expired());
  // Set after the back-end exists, because the shared thread itself had to be created first.
  // EAGAIN is what pthread_create returns when resources run out.
  DMSetThreadCreationFailure(EAGAIN);  // no reaper can be made
  Ref<ADMPOSIXMutex> done = ADMServiceDiscoveryBase::performAction(dropOnThread, holder.get());
  ASSERT_TRUE(done);
  done->lock();
  done->unlock();
  // Restored once the action is over, so that later tests can create threads again.
  DMSetThreadCreationFailure(0);
  EXPECT_EQ(*holder, nullptr);
  for (int i = 0; i < 5000 && !thread.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(thread.expired());  // its loop was told to end
  EXPECT_EQ(ADMServiceDiscoveryBase::runloop(), nullptr);
}

TEST(CoreDiscoveryBase, StoppingLeavesTheThreadLockAsTheCallerHeldIt) {
  // Each depth gets a thread object of its own, apart from the class-wide one. With depth 2, for
  // example, stop() must return with both holds still in place.
  for (int depth : {0, 1, 2}) {
    auto t = ADMDiscoveryThread::init();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->runLoop());
    // Kept separately so that the depth can still be asked after the thread has stopped.
    auto lock = std::static_pointer_cast<ADMPOSIXMutex>(t->lockObject());
    for (int i = 0; i < depth; ++i) t->lock();
    t->stop();
    EXPECT_FALSE(t->isRunning());
    EXPECT_EQ(lock->depthHeldByMe(), depth);
    for (int i = 0; i < depth; ++i) t->unlock();
    EXPECT_EQ(t->runLoop(), nullptr);
    EXPECT_EQ(t->performAction(probeAction, nullptr), nullptr);  // no run loop: nothing scheduled
  }
}

namespace {
// On the shared thread, while the last provider is being let go elsewhere:
// makes and drops a provider of its own, which needs the class-wide lock.
struct Churn {
  std::atomic<bool> started{false}, done{false};
};
void churnAction(void* arg) {
  auto* c = static_cast<Churn*>(arg);
  c->started = true;
  // Holds the action open long enough for the other thread's release to arrive while it is still
  // running.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    // If the releasing thread kept the class-wide lock while waiting for this action, this line
    // would wait for that lock and neither side could go on.
    auto other = BackEnd::make();  // retains a shared thread
  }                                // and releases it
  c->done = true;
}
}  // namespace

TEST(CoreDiscoveryBase, TheLastReleaseStopsTheThreadOutsideTheClassWideLock) {
  auto b = BackEnd::make();
  Churn churn;
  Ref<ADMPOSIXMutex> posted = ADMServiceDiscoveryBase::performAction(churnAction, &churn);
  ASSERT_TRUE(posted);
  for (int i = 0; i < 2000 && !churn.started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(churn.started);
  std::atomic<bool> released{false};
  // The release gets its own thread because it may block until the action ends, and the test wants
  // to bound its wait for it.
  std::thread releaser([&] {
    b->dropProvider();  // the last release, while the action runs
    released = true;
  });
  for (int i = 0; i < 5000 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(released.load());
  // The release returned only after the running action had finished, so stopping does not cut an
  // action short.
  EXPECT_TRUE(churn.done.load());
  releaser.join();
  EXPECT_EQ(ADMServiceDiscoveryBase::runloop(), nullptr);
}

// The shared thread is detached, so a process may end while it still runs
// its loop: what the loop reads must outlive the static destructors. The
// child ends that way; a sanitizer build fails its exit status otherwise.
TEST(CoreDiscoveryBase, AProcessMayEndWhileTheSharedThreadRunsItsLoop) {
  // The exit under test ends a whole process, so it happens in a child, which makes a shared
  // thread of its own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the pointer is static and nothing deletes what it points to, so no destructor releases
    // the provider at exit.
    static auto* kept = new Ref<BackEnd>(BackEnd::make());  // never released: the thread runs on
    ActionProbe probe;
    probe.lock = std::static_pointer_cast<ADMPOSIXMutex>(ADMServiceDiscoveryBase::lockObject());
    Ref<ADMPOSIXMutex> done = ADMServiceDiscoveryBase::performAction(probeAction, &probe);
    // Leaves without running static destructors; 3 marks a failed setup, as opposed to 4 for an
    // action that did not run.
    if (!*kept || !done) _exit(3);
    done->lock();
    done->unlock();
    // Must be std::exit and not _exit, since running the static destructors beside the live thread
    // is the point of the test.
    std::exit(probe.ran ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // False if a signal ended the child, for example after a crash during its exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

/*
 * Runs service resolving from registry lookup to the delegate's last notice, against a device
 * plug-in whose behaviour each service's params script. A resolve works on its own thread, retries
 * about once a second while attempts give an error, and reports on the run loop it was scheduled
 * on, so tests must pump that loop to hear the outcome. CoreResolver tests use a manual clock that
 * pumpUntil advances; the CoreResolverRealTime tests switch to the real one. DeviceWorld::count
 * reads how often the plug-in reached a given step for one key, which is why keys differ between
 * services.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "ADMServiceResolver.h"
#include "ADMThreads.h"
#include "service_doubles.h"

using coretest::DeviceWorld;
using coretest::RecordingDelegate;

namespace {

class CoreResolver : public ::testing::Test {
 protected:
  void SetUp() override { zk::clock::setMode(zk::clock::Mode::Manual); }
  // The clock counts microseconds: a difference of 2000000 gives 2.0 seconds.
  double elapsedSince(uint64_t start) { return static_cast<double>(zk::clock::nowMicros() - start) / 1e6; }
  DeviceWorld world;
};

// A resolver that is not the generic one, for the registry tests.
class OtherResolver : public ADMBaseServiceResolver {};
// The given name is only the registry entry's; the connection type ZKOther is what lookups match.
ADMServiceResolverClass otherClass(const std::string& name) {
  return {name, "ZKOther", [] { return Ref<ADMServiceResolver>(std::make_shared<OtherResolver>()); }};
}

}  // namespace

TEST_F(CoreResolver, RegistryFallsBackToTheGenericResolver) {
  auto reg = ADMServiceResolver::sharedFactory();
  EXPECT_EQ(reg, ADMServiceResolver::sharedFactory());
  // An unknown type, an empty one and a missing one all get the generic resolver rather than null.
  for (OptString type : {OptString("Unregistered"), OptString(""), OptString()})
    EXPECT_EQ(reg->newServiceResolverWithConnectionType(type)->className(), "ADMGenericServiceResolver");
  auto first = otherClass("First");
  auto second = otherClass("Second");
  reg->addResolverClass(&first);
  // A null entry is ignored: the lookup that follows still finds the first class.
  reg->addResolverClass(nullptr);
  EXPECT_EQ(reg->newServiceResolverWithConnectionType(std::string("ZKOther"))->className(), "ADMBaseServiceResolver");
  int made = 0;
  // Counts its calls, so that made == 1 shows that the later entry for the same type is the one
  // used.
  second.make = [&made] {
    ++made;
    return Ref<ADMServiceResolver>(std::make_shared<OtherResolver>());
  };
  reg->addResolverClass(&second);  // replaces the first
  reg->newServiceResolverWithConnectionType(std::string("ZKOther"));
  EXPECT_EQ(made, 1);
}

TEST_F(CoreResolver, SucceedsOnTheThirdAttemptAboutTwoSecondsAfterTheStart) {
  // The first two attempts fail, so attempts fall at about 0, 1 and 2 seconds. That gives the
  // three inits and the lower bound of 2.0 seconds below.
  auto s = coretest::testService("third", Value::dict({{"FailLocations", 2}, {"Vendor", "ZK"}, {"Model", "Brevix"}}));
  auto d = std::make_shared<RecordingDelegate>();
  s->setDelegate(d);
  uint64_t start = zk::clock::nowMicros();
  s->resolveWithTimeout(10);
  ASSERT_TRUE(coretest::pumpUntil([&] { return d->finished() == 1; }));
  double took = elapsedSince(start);
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 2.5);
  EXPECT_EQ(DeviceWorld::count("third", "init"), 3);
  auto heard = d->heard();
  // The first entry is "will", told when the resolve starts; the outcome is the second.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].what, "did");
  EXPECT_EQ(heard[1].thread, std::this_thread::get_id());  // on the scheduled loop
  EXPECT_EQ(s->serviceState(), 1);
  EXPECT_EQ(s->modelName(), "Brevix");
  // resolveWithTimeout on a type without defaults asks with no list
  EXPECT_EQ(s->connectionParams().get("AskedFor"), Value("none"));
  ASSERT_TRUE(s->device());
  EXPECT_EQ(s->device()->className(), "CoreTestDeviceClass");
  EXPECT_FALSE(s->isResolving());
}

TEST_F(CoreResolver, ATimeOutIsToldOnce) {
  auto s = coretest::testService("never", Value::dict({{"FailLocations", 1000}, {"Vendor", "ZK"}}));
  auto d = std::make_shared<RecordingDelegate>();
  s->setDelegate(d);
  uint64_t start = zk::clock::nowMicros();
  // A retry each second within a 3-second limit leaves room for attempts at about 0, 1 and 2
  // seconds, hence at least three below.
  s->resolveServiceWithParameters(Value(), 3);
  ASSERT_TRUE(coretest::pumpUntil([&] { return d->finished() == 1; }));
  EXPECT_GE(elapsedSince(start), 3.0);
  auto heard = d->heard();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].what, "didNot");
  EXPECT_EQ(heard[1].error, DMErrorDictionary(-1, "Resolving timed out."));
  EXPECT_EQ(s->serviceState(), 2);
  int attempts = DeviceWorld::count("never", "init");
  EXPECT_GE(attempts, 3);
  // Time goes on: nobody is told again and the thread has ended its retries.
  zk::clock::advance(5'000'000);
  // The condition never holds, so this simply pumps for 0.2 real seconds to let a wrong second
  // notice arrive.
  coretest::pumpUntil([] { return false; }, 0.2);
  EXPECT_EQ(d->finished(), 1u);
  // One more is allowed for an attempt that was just starting when the time-out was told.
  EXPECT_LE(DeviceWorld::count("never", "init"), attempts + 1);
  EXPECT_NE(DeviceWorld::log().find("ServiceInfo: cannot resolve service info for device '(null)' (error"),
            std::string::npos);
}

TEST_F(CoreResolver, StopDuringAnAttemptTellsNobodyAndKeepsNothing) {
  // With PollCancel the attempt stays inside the plug-in until it sees the cancellation, so stop()
  // is sure to meet an attempt under way.
  auto s = coretest::testService("stopped", Value::dict({{"PollCancel", true}, {"Vendor", "ZK"}, {"Model", "Kept?"}}));
  auto d = std::make_shared<RecordingDelegate>();
  s->setDelegate(d);
  s->resolveWithTimeout(30);
  ASSERT_TRUE(coretest::pumpUntil([&] { return DeviceWorld::count("stopped", "retrieve") == 1; }));
  s->stop();
  // Waits for the plug-in to notice the stop. Only after that could a late result be stored or
  // reported, which the checks below rule out.
  ASSERT_TRUE(coretest::pumpUntil([&] { return DeviceWorld::count("stopped", "canceledSeen") == 1; }));
  coretest::pumpUntil([] { return false; }, 0.2);
  EXPECT_EQ(d->finished(), 0u);
  EXPECT_EQ(s->serviceState(), 0);
  EXPECT_FALSE(s->container().get("modelName"));
}

// Drives the resolver without going through the service info's own resolve calls. Both ways of
// ending must turn isCanceledForDevice true, but only stop() is shown to make the resolver
// invalid.
TEST_F(CoreResolver, CancellationTurnsTrueAtTheTimeOutOrStop) {
  for (bool byStop : {false, true}) {
    auto s = coretest::testService(byStop ? "c2" : "c1", Value::dict({{"FailLocations", 1000}}));
    auto r = std::dynamic_pointer_cast<ADMGenericServiceResolver>(
        ADMServiceResolver::sharedFactory()->newServiceResolverWithConnectionType(std::string("ZKTest")));
    ASSERT_TRUE(r);
    // The resolver holds the service weakly, so s has to stay in scope for the attempts to go on.
    r->resolveService(s, 2, Value(), zk::ns::RunLoop::current(), {zk::ns::RunLoop::defaultMode()});
    EXPECT_FALSE(r->isCanceledForDevice(nullptr));
    EXPECT_TRUE(r->isValid());
    if (byStop) {
      r->stop();
      EXPECT_FALSE(r->isValid());
    } else {
      ASSERT_TRUE(coretest::pumpUntil([&] { return !r->isResolving(); }));
      EXPECT_EQ(r->lastError().get("DMErrorDescription"), Value("Resolving timed out."));
    }
    EXPECT_TRUE(r->isCanceledForDevice(nullptr));
    // Called in both rounds: a second time after an earlier stop, which must do no harm, and for
    // the first time after a time-out.
    r->stop();
    // The thread gives its reference back once its attempt and wait end.
    ASSERT_TRUE(coretest::pumpUntil([&] { return r.use_count() == 1; }));
  }
}

// Without a thread there is nothing to wait for, so the delegate hears the failure inside
// resolveWithTimeout and the test never pumps.
TEST_F(CoreResolver, AThreadCreationFailureIsToldBeforeTheCallReturns) {
  auto s = coretest::testService("nothread", Value::dict({{"Vendor", "ZK"}}));
  auto d = std::make_shared<RecordingDelegate>();
  s->setDelegate(d);
  DMSetThreadCreationFailure(EAGAIN);
  s->resolveWithTimeout(5);
  // Reset before the checks, so that a failed assertion cannot leave the setting on for later
  // tests.
  DMSetThreadCreationFailure(0);
  auto heard = d->heard();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].what, "didNot");
  EXPECT_EQ(heard[1].error, DMErrorDictionary(EAGAIN, "System error, cannot create work thread."));
  EXPECT_EQ(s->serviceState(), 2);
  EXPECT_FALSE(s->isResolving());
  EXPECT_NE(DeviceWorld::log().find("ServiceResolver: system error, cannot create work thread."), std::string::npos);
  EXPECT_EQ(DeviceWorld::count("nothread", "init"), 0);
}

// Each script makes the single attempt end without an error, and such an end is final: no retry
// follows even when the outcome is state 2. The delegate then hears "didNot" with an empty error.
TEST_F(CoreResolver, OutcomesOfTheGenericAttempt) {
  struct Case {
    const char* key;
    Value script;
    int state;
    bool errorIsNone;
  } cases[] = {
      {"foreign", Value::dict({{"Vendor", "Acme"}, {"Model", "M"}}), 2, true},
      // found, but no parameters: a success without a result (state 2, no error)
      {"silent", Value::dict({{"NoParameters", true}}), 2, true},
      {"vendorless", Value::dict({{"Model", "M"}}), 2, true},
      {"modelless", Value::dict({{"Vendor", "ZK"}}), 1, true},  // the maker's, without a model name
  };
  for (const Case& c : cases) {
    auto s = coretest::testService(c.key, c.script);
    auto d = std::make_shared<RecordingDelegate>();
    s->setDelegate(d);
    s->resolveWithTimeout(10);
    ASSERT_TRUE(coretest::pumpUntil([&] { return d->finished() == 1; })) << c.key;
    auto heard = d->heard();
    EXPECT_EQ(heard.back().what, c.state == 1 ? "did" : "didNot") << c.key;
    EXPECT_EQ(heard.back().error.isNone(), c.errorIsNone) << c.key;
    EXPECT_EQ(s->serviceState(), c.state) << c.key;
    EXPECT_EQ(DeviceWorld::count(c.key, "init"), 1) << c.key;  // one attempt: it had no error
  }
}

// Uses TEST, not the fixture, whose SetUp would put the clock back to manual.
TEST(CoreResolverRealTime, OneRetryInRealTime) {
  zk::clock::setMode(zk::clock::Mode::Real);
  DeviceWorld world;
  auto s = coretest::testService("real", Value::dict({{"FailLocations", 1}, {"Vendor", "zorvan-keltor"}, {"Model", "R"}}));
  auto d = std::make_shared<RecordingDelegate>();
  s->setDelegate(d);
  auto t0 = std::chrono::steady_clock::now();
  s->resolveWithTimeout(10);
  ASSERT_TRUE(coretest::pumpUntil([&] { return d->finished() == 1; }));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // One failed attempt means one wait of about a second; 0.9 leaves some slack below it and 5.0
  // allows for a slow machine.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(s->serviceState(), 1);
  EXPECT_EQ(d->heard().back().what, "did");
}

TEST(CoreResolverRealTime, StopCutsTheWaitShortAndAGoneServiceInfoEndsTheThread) {
  zk::clock::setMode(zk::clock::Mode::Real);
  DeviceWorld world;
  for (bool dropService : {false, true}) {
    auto s = coretest::testService(dropService ? "gone" : "cut", Value::dict({{"FailLocations", 1000}}));
    auto r = std::dynamic_pointer_cast<ADMThreadedServiceResolver>(
        ADMServiceResolver::sharedFactory()->newServiceResolverWithConnectionType(std::string("ZKTest")));
    ASSERT_TRUE(r);
    // No run loop: no time-out, the thread would retry for ever.
    r->resolveService(s, 1, Value(), nullptr, {});
    // Makes sure the thread has begun its attempts before it is interrupted.
    ASSERT_TRUE(coretest::pumpUntil([&] { return DeviceWorld::count(dropService ? "gone" : "cut", "init") >= 1; }));
    auto t0 = std::chrono::steady_clock::now();
    if (dropService)
      s.reset();  // held weakly: the next attempt finds it gone and stops
    else
      r->stop();  // wakes the thread out of its one-second wait
    // The thread holds a reference of its own while it runs, so a count of 1 means it has ended.
    ASSERT_TRUE(coretest::pumpUntil([&] { return r.use_count() == 1; }, 5));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Only stop() cuts the wait short. With the service gone the thread notices at its next
    // attempt, up to a second later, so that round has no tight limit.
    if (!dropService) {
      EXPECT_LT(took, 0.5);
    }
    EXPECT_FALSE(r->isResolving());
  }
}

/*
 * Runs ADMBaseDiscovery against scripted back-ends and checks which services come out, after how
 * long and on which thread. A test writes timed announcements into book(), creates a discovery for
 * some channel names, then either blocks in performDiscoveryForConnectionTypes or schedules it in
 * a run loop and listens through a delegate. The book also counts back-ends made, started and
 * stopped, which shows whether a stop reached them. It is one static object for the whole process,
 * so it is reset between tests and between the cases of a table.
 */
#include <gtest/gtest.h>

#include "ADMDiscovery.h"
#include "discovery_doubles.h"

using namespace coretest;

namespace {

// At 5, one virtual second takes 200 ms of real time. The upper bounds below depend on it: a slack
// of 0.35 virtual seconds leaves 70 ms for real scheduling delays, so a higher scale makes them
// tighter.
constexpr double kScale = 5;  // virtual seconds per real second

// The world member is built before SetUp runs, so the plug-in folder already links to the scripted
// back-end when SetUp looks it up.
class CoreDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Scaled, kScale);
    // Loads the plug-in once, so that no wait below includes the first look-up.
    ADMPlugInManager::sharedManager()->implementorForProtocol("IDMServiceDiscovery",
                                                              Value::dict({{"DMServiceConnectionType", "IP"}}));
  }
  void TearDown() override { book().reset(); }
  static std::vector<std::string> uris(const DMServiceList& list) {
    std::vector<std::string> out;
    for (auto& s : list) out.push_back(s->uri().value_or(""));
    std::sort(out.begin(), out.end());
    return out;
  }
  DiscoveryWorld world;
};

const std::vector<std::string> kIP{"IP"};

}  // namespace

TEST_F(CoreDiscovery, ASynchronousDiscoveryAnswersWhatWasAnnouncedOnceSSecondsPassWithoutNews) {
  auto a = ipService("socket://10.0.0.1:9100");
  auto a2 = ipService("SOCKET://10.0.0.1:9100");  // the same service, written in capitals
  auto b = ipService("socket://10.0.0.2:9100");
  struct Case {
    const char* name;
    std::vector<Step> scan;
    std::vector<std::string> types;
    Ref<ADMDiscoveryFilter> filter;
    std::vector<std::string> want;
    double minWait, maxWait;  // virtual seconds from the call
  } cases[] = {
      {"no back-end serves the type", {}, {"Bluetooth"}, nullptr, {}, 1.0, 1.6},
      {"one announcement", {{0.2, a}}, kIP, nullptr, {"socket://10.0.0.1:9100"}, 1.2, 1.9},
      {"a repeat is kept once and extends the wait", {{0.2, a}, {0.8, a2}}, kIP, nullptr, {"socket://10.0.0.1:9100"},
       1.8, 2.6},
      {"a withdrawal drops the service and does not extend the wait", {{0.2, a}, {0.9, a, true}}, kIP, nullptr, {},
       1.2, 1.75},
      {"a refused service is ignored and does not extend the wait",
       {{0.2, a}, {0.9, b}}, kIP, std::make_shared<RefusingFilter>("10.0.0.2"), {"socket://10.0.0.1:9100"}, 1.2, 1.75},
  };
  for (const Case& c : cases) {
    book().reset();
    book().steps["Scan"] = c.scan;
    // The cases share these service objects, so the state left by an earlier case has to be
    // cleared before the check that a refused b stays at 0.
    for (auto& s : {a, b}) std::static_pointer_cast<ADMServiceInfoImp>(s)->setServiceState(0);
    auto d = ADMBaseDiscovery::initWithChannelNames(std::vector<std::string>{"Scan"});
    d->setFilter(c.filter);
    double t0 = virtualSeconds();
    auto found = d->performDiscoveryForConnectionTypes(c.types, 1.0);
    double waited = virtualSeconds() - t0;
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(uris(*found), c.want) << c.name;
    EXPECT_GE(waited, c.minWait) << c.name;
    EXPECT_LE(waited, c.maxWait) << c.name;
    EXPECT_FALSE(d->isStarted()) << c.name;
    EXPECT_FALSE(d->runLoop()) << c.name;  // the run loop it had (none) is back
    EXPECT_EQ(book().count(&ScriptBook::stopped), book().count(&ScriptBook::started)) << c.name;
    if (c.filter) {
      EXPECT_EQ(b->serviceState(), 0) << c.name;  // untouched
    }
  }
  EXPECT_EQ(a->serviceState(), 1);
}

// The field made counts the back-ends created, want lists those left running. A refused name is
// not created, so Scan and Print with Print refused give 1. One whose start fails was created and
// then dropped, so 2 are made and one name is left. When no name survives, the type has no entry
// at all.
TEST_F(CoreDiscovery, BackEndsStartPerServedTypeAndDistinctNameUnlessRefusedOrFailing) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::set<std::string> refused, failStart;
    std::map<std::string, std::vector<std::string>> want;
    int made;
  } cases[] = {
      {"duplicates are dropped", {"Scan", "Scan", "Print"}, {}, {}, {{"IP", {"Print", "Scan"}}}, 2},
      {"a refused name is skipped", {"Scan", "Print"}, {"Print"}, {}, {{"IP", {"Scan"}}}, 1},
      {"a failed start is dropped", {"Scan", "Print"}, {}, {"Scan"}, {{"IP", {"Print"}}}, 2},
      {"no back-end at all still runs", {"Scan"}, {}, {"Scan"}, {}, 1},
  };
  for (const Case& c : cases) {
    book().reset();
    book().refused = c.refused;
    book().failStart = c.failStart;
    auto d = ADMBaseDiscovery::initWithChannelNames(c.names);
    auto loop = zk::ns::RunLoop::current();
    d->scheduleInRunLoop(loop, zk::ns::RunLoop::defaultMode());
    d->scheduleDiscovery();  // the default types: only "IP" has a back-end here
    EXPECT_TRUE(d->isStarted());
    // The second half compares two truth values: the map must be empty exactly when nothing is
    // wanted, which lets the case without a surviving back-end pass.
    ASSERT_TRUE(pumpUntil([&] { return book().count(&ScriptBook::made) == c.made && !d->sessionNames().empty() ==
                                                                                      !c.want.empty(); }))
        << c.name;
    // The wait above can end with one of two names listed, as the map is then already non-empty.
    // This grants up to 20 real pauses of 5 ms for the other.
    for (int i = 0; i < 20 && d->sessionNames() != c.want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(d->sessionNames(), c.want) << c.name;
    d->stop();
    EXPECT_TRUE(d->sessionNames().empty()) << c.name;
    EXPECT_EQ(book().count(&ScriptBook::stopped), book().count(&ScriptBook::started)) << c.name;
  }
}

// A setting becomes visible once a discovery has started after it, hence the two short runs. They
// record one entry each: the IPAddress list, then an empty value after the list for IP was set to
// none.
TEST_F(CoreDiscovery, TheParametersToResolveReachTheBackEndsAtTheNextStart) {
  auto d = ADMBaseDiscovery::initWithChannelNames(std::vector<std::string>{"Scan"});
  EXPECT_EQ(d->connectionsParametersToResolve(), ADMBaseDiscovery::connectionTypeToParametersMap());
  d->setParametersToResolve(std::vector<std::string>{"IPAddress"}, std::string("IP"));
  d->setParametersToResolve(std::vector<std::string>{"X"}, std::nullopt);  // no type: nothing
  d->performDiscoveryForConnectionTypes(kIP, 0.1);
  d->setParametersToResolve(std::nullopt, std::string("IP"));
  d->performDiscoveryForConnectionTypes(kIP, 0.1);
  std::lock_guard<std::mutex> g(book().m);
  ASSERT_EQ(book().parameters.size(), 2u);
  EXPECT_EQ(book().parameters[0], Value::array({"IPAddress"}).description());
  EXPECT_EQ(book().parameters[1], Value().description());
}

// The repeat of a at 0.2 moves the end to 0.2 + 0.5 = 0.7. Print's service comes at 0.15 and is
// withdrawn at 0.25, well before that, so a alone remains.
TEST_F(CoreDiscovery, BackEndsAnnouncingOnTheSharedThreadAreHeardAndTheirStopThereEndsIt) {
  auto a = ipService("socket://10.0.0.1:9100");
  auto p = ipService("socket://10.0.0.9:9100", "Print");
  // The thread the back-ends announced on has run its last: its run loop
  // is over, not only forgotten.
  auto ended = [] {
    return pumpUntil([] {
      std::lock_guard<std::mutex> g(book().m);
      return book().sharedThread && !book().sharedThread->isRunning();
    });
  };
  book().onSharedThread = true;
  book().steps["Scan"] = {{0.1, a}, {0.2, a}};
  book().steps["Print"] = {{0.15, p}, {0.25, p, true}};
  auto d = ADMBaseDiscovery::initWithChannelNames(std::vector<std::string>{"Scan", "Print"});
  auto found = d->performDiscoveryForConnectionTypes(kIP, 0.5);
  ASSERT_TRUE(found);
  EXPECT_EQ(uris(*found), std::vector<std::string>{"socket://10.0.0.1:9100"});
  {
    std::lock_guard<std::mutex> g(book().m);
    // Two steps for each of two channels make four entries; withdrawals are recorded too.
    EXPECT_EQ(book().announcedOnSharedThread, std::vector<bool>(4, true));
  }
  EXPECT_EQ(book().count(&ScriptBook::stopped), 2);
  // Each stop destroyed its provider on the shared thread; the last one
  // there left the thread to end.
  EXPECT_TRUE(ended());
  EXPECT_EQ(ADMServiceDiscoveryBase::sharedThread(), nullptr);
  // A later discovery starts a thread of its own.
  int made = ADMServiceDiscoveryBase::threadsCreated();
  found = d->performDiscoveryForConnectionTypes(kIP, 0.3);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  EXPECT_EQ(ADMServiceDiscoveryBase::threadsCreated(), made + 1);
  EXPECT_TRUE(ended());
}

// Delegate calls must arrive on the thread whose run loop was given, not on the one that schedules
// and stops. The client therefore turns its loop in short runs while the test thread controls the
// discovery from outside.
TEST_F(CoreDiscovery, AScheduledDiscoveryReportsOnTheClientsRunLoopThread) {
  auto a = ipService("socket://10.0.0.1:9100");
  book().steps["Scan"] = {{0.1, a}, {0.3, a, true}};
  auto d = ADMBaseDiscovery::initWithChannelNames(std::vector<std::string>{"Scan"});
  auto rec = std::make_shared<RecordingDiscoveryDelegate>();
  d->setDelegate(rec);
  std::atomic<bool> done{false};
  Ref<zk::ns::RunLoop> clientLoop;
  std::thread::id clientThread;
  std::mutex m;
  std::condition_variable cv;
  std::thread client([&] {
    {
      std::lock_guard<std::mutex> g(m);
      clientLoop = zk::ns::RunLoop::current();
      clientThread = std::this_thread::get_id();
    }
    cv.notify_all();
    while (!done) clientLoop->runMode("ClientMode", 0.05);
  });
  {
    std::unique_lock<std::mutex> g(m);
    // The predicate covers a client that stored its loop and notified before this wait began.
    cv.wait(g, [&] { return clientLoop != nullptr; });
  }
  d->scheduleInRunLoop(clientLoop, std::string("ClientMode"));
  d->scheduleDiscoveryForConnectionTypes(kIP);
  ASSERT_TRUE(pumpUntil([&] { return rec->count("remove") == 1; }));
  d->stop();
  // The last call comes through the client's loop, so the client has to keep turning until it is
  // heard; setting done earlier could lose it.
  ASSERT_TRUE(pumpUntil([&] { return rec->count("didStop") == 1; }));
  done = true;
  client.join();
  EXPECT_EQ(rec->whats(), (std::vector<std::string>{"willStart", "find", "remove", "didStop"}));
  for (const DiscoveryNote& h : rec->heard()) {
    EXPECT_EQ(h.thread, clientThread) << h.what;
    EXPECT_EQ(h.discovery, d) << h.what;
  }
  EXPECT_EQ(a->serviceState(), 2);
  d->invalidate();
}

// A refusal takes one of two routes. Without a run loop or a mode it is reported directly from the
// call; with both it goes through the run loop, which is why the later check has to pump.
TEST_F(CoreDiscovery, RefusalsReachTheDelegateAndChangeNothing) {
  auto d = ADMBaseDiscovery::initWithChannelNames(std::vector<std::string>{"Scan"});
  auto rec = std::make_shared<RecordingDiscoveryDelegate>();
  d->setDelegate(rec);
  auto notScheduled = Value::dict({{"DMErrorDescription", "Discovery is not scheduled in any run loop or mode"}});
  auto running = Value::dict({{"DMErrorDescription", "Discovery running allready"}});
  // No run loop: at once, on this thread.
  d->scheduleDiscovery();
  ASSERT_EQ(rec->count("didNot"), 1u);
  EXPECT_EQ(rec->heard()[0].error, notScheduled);
  EXPECT_EQ(rec->heard()[0].thread, std::this_thread::get_id());
  EXPECT_FALSE(d->isStarted());
  // The last mode removed: the run loop stays recorded, and the refusal
  // still arrives here rather than waiting in a loop with no mode.
  auto loop = zk::ns::RunLoop::current();
  d->scheduleInRunLoop(loop, std::string("A"));
  d->removeFromRunLoop(loop, std::string("A"));
  EXPECT_EQ(d->runLoop(), loop);
  EXPECT_TRUE(d->runLoopModes().empty());
  d->scheduleDiscovery();
  ASSERT_EQ(rec->count("didNot"), 2u);
  EXPECT_EQ(rec->heard()[1].thread, std::this_thread::get_id());
  EXPECT_FALSE(loop->modeHasSources("A"));
  // Running: a second start and a synchronous one are refused.
  d->scheduleInRunLoop(loop, zk::ns::RunLoop::defaultMode());
  d->scheduleDiscoveryForConnectionTypes(kIP);
  d->scheduleDiscoveryForConnectionTypes(kIP);
  // The second start and this call bring the refusals to 4. The result is unset rather than an
  // empty list, which would mean that a search found nothing.
  EXPECT_EQ(d->performDiscoveryForConnectionTypes(kIP, 1.0), std::nullopt);
  ASSERT_TRUE(pumpUntil([&] { return rec->count("didNot") == 4; }));
  EXPECT_EQ(rec->heard().back().error, running);
  d->stop();
  // A null mode is only logged.
  d->scheduleInRunLoop(loop, std::nullopt);
  EXPECT_EQ(d->runLoopModes(), std::set<std::string>{zk::ns::RunLoop::defaultMode()});
  d->invalidate();
  EXPECT_FALSE(d->runLoop());
}

// Here stop() arrives while the starter is still working through three names. A back-end already
// started must be stopped before stop() returns, and names not yet reached must not be started, so
// one or two starts are expected, with as many stops.
TEST_F(CoreDiscovery, StopDuringStartUpWaitsForTheStartedBackEndsAndStopsThem) {
  book().blockStart = 0.5;
  auto d = ADMBaseDiscovery::initWithChannelNames(std::vector<std::string>{"Scan", "Print", "Copy"});
  d->scheduleInRunLoop(zk::ns::RunLoop::current(), zk::ns::RunLoop::defaultMode());
  d->scheduleDiscoveryForConnectionTypes(kIP);
  ASSERT_TRUE(pumpUntil([&] { return book().count(&ScriptBook::made) >= 1; }));
  d->stop();
  int started = book().count(&ScriptBook::started);
  EXPECT_GE(started, 1);
  EXPECT_LT(started, 3);  // the starter stopped making more
  EXPECT_EQ(book().count(&ScriptBook::stopped), started);
  EXPECT_TRUE(d->sessionNames().empty());
  // And it starts again.
  book().blockStart = 0;
  d->scheduleDiscoveryForConnectionTypes(kIP);
  ASSERT_TRUE(pumpUntil([&] { return d->sessionNames()["IP"].size() == 3; }));
  d->stop();
  EXPECT_EQ(book().count(&ScriptBook::stopped), book().count(&ScriptBook::started));
}

TEST_F(CoreDiscovery, AFailedStarterThreadLeavesADiscoveryThatStillStops) {
  auto d = ADMBaseDiscovery::initWithChannelNames(std::vector<std::string>{"Scan"});
  DMSetThreadCreationFailure(EAGAIN);
  auto found = d->performDiscoveryForConnectionTypes(kIP, 0.2);
  // Set back before the first assertion, because a failed ASSERT leaves the function and the
  // failure would then stay in force for later tests.
  DMSetThreadCreationFailure(0);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  EXPECT_FALSE(d->isStarted());
  EXPECT_EQ(book().count(&ScriptBook::made), 0);
}

TEST_F(CoreDiscovery, TheClassTablesAndTheChannelMap) {
  EXPECT_EQ(ADMBaseDiscovery::availableConnectionTypesToDiscover(),
            (std::vector<std::string>{"USB", "Rendezvous", "IP", "Bluetooth"}));
  EXPECT_EQ(ADMBaseDiscovery::allConnectionTypes(),
            (std::vector<std::string>{"USB", "Rendezvous", "ZKIP", "IP", "Bluetooth"}));
  EXPECT_EQ(ADMBaseDiscovery::initWithChannelNames(std::nullopt), nullptr);
  EXPECT_EQ(ADMBaseDiscovery::channelNameForProtocol("PJL"), "PJL");  // no map yet
  writeFile(world.resources + "/SpecificInfo.plist",
            plistModel("<key>REZProvider</key><dict><key>Protocol2ChannelMap</key><dict>"
                       "<key>PJL</key><string>Print</string></dict></dict>"));
  // The missing map was not remembered, so the file written since is found. PJL now maps to Print,
  // while ESCL has no entry and comes back unchanged.
  EXPECT_EQ(ADMBaseDiscovery::channelNameForProtocol("PJL"), "Print");  // looked for again
  EXPECT_EQ(ADMBaseDiscovery::channelNameForProtocol("ESCL"), "ESCL");
}

/*
 * Drives keeplive::run against an in-memory workspace and a manual clock, so whole days of 5 s
 * passes finish without real waiting. A test scripts the workspace, the loop lists, launches and
 * terminates through it, and the test then compares the recorded pass numbers and captured log
 * lines. Pass numbers are taken from reapChildren, so it has to be the first workspace call of a
 * pass.
 */
#include <gtest/gtest.h>

#include <map>

#include "BrevixLog.h"
#include "Keeplive.h"
#include "zkclock.h"

namespace {

using zk::appkit::RunningApplication;

// A workspace whose running list is scripted: launches add an instance (or
// fail), terminates remove it unless the instances ignore them. Every call
// is recorded with the pass it came in.
class ScriptedWorkspace : public zk::appkit::Workspace {
 public:
  bool package = true;
  std::optional<std::string> identifier = "com.zk.ZKShortcutManager";
  int failLaunches = 0;         // the first n launches fail
  bool ignoreTerminate = false;
  int instancesPerLaunch = 1;
  std::map<uint64_t, int> quitAtPass;  // pass -> instances that quit by themselves then

  std::vector<std::string> calls;
  std::vector<uint64_t> launchPasses, terminatePasses;
  uint64_t pass = 0;
  std::vector<RunningApplication> running;

  bool isFilePackage(const std::string&) override {
    calls.push_back("isFilePackage");
    return package;
  }
  void registerURL(const std::string& path) override { calls.push_back("registerURL " + path); }
  std::optional<std::string> bundleIdentifier(const std::string&) override {
    calls.push_back("bundleIdentifier");
    return identifier;
  }
  std::vector<RunningApplication> runningApplications(const std::string&, const std::string&) override {
    // The entry stays in the map, so each listing during that pass drops the same number again;
    // dropping more than are running leaves an empty list.
    if (auto q = quitAtPass.find(pass); q != quitAtPass.end())
      running.resize(running.size() > size_t(q->second) ? running.size() - size_t(q->second) : 0);
    return running;
  }
  bool launchApplication(const std::string&) override {
    launchPasses.push_back(pass);
    if (failLaunches > 0) {
      --failLaunches;
      return false;
    }
    // Pids follow the list's length: two instances launched into an empty list get 100 and 101, so
    // terminate can tell them apart.
    for (int i = 0; i < instancesPerLaunch; ++i) running.push_back({pid_t(100 + running.size()), "/x"});
    return true;
  }
  void terminate(const RunningApplication& app) override {
    terminatePasses.push_back(pass);
    if (!ignoreTerminate) std::erase_if(running, [&](const RunningApplication& r) { return r.pid == app.pid; });
  }
  void reapChildren() override { ++reaps; }
  int reaps = 0;
};

// Counts passes through the workspace: each pass starts with one reap.
class PassCounter : public ScriptedWorkspace {
 public:
  void reapChildren() override {
    ScriptedWorkspace::reapChildren();
    // The first reap makes reaps 1 and pass 0, so recorded passes count from zero.
    pass = uint64_t(reaps - 1);
  }
};

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    brevix::setLogCapture([this](const std::string& l) { logged.push_back(l); });
  }
  // The capture holds this fixture's address, so it is removed before the fixture goes away.
  void TearDown() override { brevix::setLogCapture(nullptr); }
  int run(uint64_t passes, std::optional<std::string> path = std::string("/Apps/ZKShortcutManager.app")) {
    return keeplive::run(ws, path, keeplive::Options{5.0, 86400.0, passes}, false);
  }
  PassCounter ws;
  std::vector<std::string> logged;
};

TEST_F(LoopTest, WithoutKeyPackageOrIdentifierTheProgramEndsQuietly) {
  struct Row {
    const char* name;
    bool hasPath, package, identifier;
    std::vector<std::string> calls;
  } rows[] = {
      {"no key", false, true, true, {}},
      {"not a package", true, false, true, {"isFilePackage"}},
      {"no identifier", true, true, false, {"isFilePackage", "registerURL /Apps/ZKShortcutManager.app", "bundleIdentifier"}},
  };
  for (const Row& r : rows) {
    // A fresh workspace drops the calls of the row before; logged is kept, so the check after the
    // loop covers every row.
    ws = PassCounter();
    ws.package = r.package;
    if (!r.identifier) ws.identifier.reset();
    EXPECT_EQ(run(10, r.hasPath ? std::optional<std::string>("/Apps/ZKShortcutManager.app") : std::nullopt), 0) << r.name;
    EXPECT_EQ(ws.calls, r.calls) << r.name;
    EXPECT_TRUE(ws.launchPasses.empty()) << r.name;
  }
  EXPECT_TRUE(logged.empty());
}

// Passes 0 to 2 use up the three failures and pass 3 succeeds, so pass 4 finds the application
// running and launches nothing.
TEST_F(LoopTest, AFailedLaunchLogsLaunchFirstAndRelaunchOnEveryLaterPass) {
  ws.failLaunches = 3;
  run(5);
  EXPECT_EQ(ws.launchPasses, (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(logged, (std::vector<std::string>{"unable to launch:/Apps/ZKShortcutManager.app",
                                              "unable to relaunch:/Apps/ZKShortcutManager.app",
                                              "unable to relaunch:/Apps/ZKShortcutManager.app"}));
  EXPECT_EQ(zk::clock::sleptMicros(), 5u * 5'000'000u);  // one 5 s sleep per pass
}

TEST_F(LoopTest, AnApplicationThatQuitsIsStartedAgainOnTheNextPass) {
  // The instance vanishes as pass 4 takes its listing, so that same pass launches the next one.
  ws.quitAtPass[4] = 1;
  run(6);
  EXPECT_EQ(ws.launchPasses, (std::vector<uint64_t>{0, 4}));
  EXPECT_TRUE(logged.empty());
}

TEST_F(LoopTest, EveryInstanceIsTerminatedOnceTheCounterPassesADayAndRelaunchedAfter) {
  ws.instancesPerLaunch = 2;
  // Passes 0 to 17283: the relaunch comes one pass after the terminates, and the last pass shows
  // that no further launch follows.
  run(17284);
  // The counter reads 5 * pass at the check; 86400 is not enough, 86405 is.
  EXPECT_EQ(ws.terminatePasses, (std::vector<uint64_t>{17281, 17281}));
  EXPECT_EQ(ws.launchPasses, (std::vector<uint64_t>{0, 17282}));
}

// The counter starts over at pass 17281 although the instance survives, so the next terminate
// falls 17281 passes later, at 34562. Without that restart, every later pass would terminate
// again. The list never empties, so nothing is relaunched.
TEST_F(LoopTest, AnIgnoredTerminateStillStartsANewDay) {
  ws.ignoreTerminate = true;
  run(2 * 17281 + 2);
  EXPECT_EQ(ws.terminatePasses, (std::vector<uint64_t>{17281, 2 * 17281}));
  EXPECT_EQ(ws.launchPasses, (std::vector<uint64_t>{0}));
}

}  // namespace

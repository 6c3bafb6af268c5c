/*
 * Checks how a data channel factory discovers services and how it builds channels from registered
 * classes or plug-ins. Tests script back ends by channel name through book(), then run a
 * synchronous discovery or inspect the object behind discoveryModel(). Results are compared along
 * three paths: the returned list, the delegate's calls and the notifications that observe()
 * stores. The script book and the default notification centre are not fixture members, so TearDown
 * has to clear what a test left in them.
 */
#include <gtest/gtest.h>

#include "ADMDiscoveringFactory.h"
#include "discovery_doubles.h"

using namespace coretest;

namespace {

class CoreFactory : public ::testing::Test {
 protected:
  void SetUp() override { zk::clock::setMode(zk::clock::Mode::Scaled, 20); }
  // The blocks registered by observe() capture this fixture, so they must leave the default centre
  // before it is destroyed; a later post would write into a dead object. Resetting the book keeps
  // scripted steps and counts out of the next test.
  void TearDown() override {
    for (auto t : tokens) zk::ns::NotificationCenter::defaultCenter().removeObserver(t);
    book().reset();
  }
  // Records the six notifications with the thread they arrive on.
  void observe() {
    for (const std::string* n :
         {&kDMDiscoveryWillStartNotification, &kDMDiscoveryDidStopNotification, &kDMDiscoveryDidFindServiceNotification,
          &kDMDiscoveryDidRemoveServiceNotification, &kDMDiscoveryDidNotDiscoverNotification,
          &kDMDiscoveryFilterDidChangeNotification}) {
      // With an empty observer and a null sender there is no lifetime tie and no sender filter, so
      // the block hears every post of that name until its token is removed.
      tokens.push_back(zk::ns::NotificationCenter::defaultCenter().addObserver(
          {}, *n, nullptr, [this](const zk::ns::Notification& note) {
            std::lock_guard<std::mutex> g(m);
            posted.push_back({note.name, note.object, note.userInfo, std::this_thread::get_id()});
          }));
    }
  }
  struct Posted {
    std::string name;
    Ref<Object> object;
    Value info;
    std::thread::id thread;
  };
  // Returns a copy made under the lock, so a test can walk it even if another notification arrives
  // meanwhile.
  std::vector<Posted> notes() {
    std::lock_guard<std::mutex> g(m);
    return posted;
  }
  DiscoveryWorld world;
  std::vector<zk::ns::NotificationCenter::Token> tokens;
  std::mutex m;
  std::vector<Posted> posted;
};

const std::vector<std::string> kIP{"IP"};

class FakeDuplexChannel : public ADMDuplexDataChannelBase {};

}  // namespace

TEST_F(CoreFactory, ADelegateAnsweringOnlyFindIsCalledForThatAndEveryNotificationIsPosted) {
  auto a = ipService("socket://10.0.0.1:9100");
  // The service appears at 0.05 and the step marked true withdraws it at 0.1. Both fall inside the
  // 0.5 run below, so the find is reported although the returned list ends empty.
  book().steps["Scan"] = {{0.05, a}, {0.1, a, true}};
  auto f = ADMDataChannelFactory::init();
  auto rec = std::make_shared<RecordingDiscoveryDelegate>();
  rec->answers = {kDMDiscoveryDidFindSelector};
  f->setDelegate(rec);
  // Setting a delegate asks it once about each of six selectors and the answers are kept as flags.
  // This one says yes to the find selector alone, so no other call reaches it later.
  EXPECT_EQ(rec->asked.load(), 6);
  f->setDelegate(rec);  // the same one: not asked anew
  EXPECT_EQ(rec->asked.load(), 6);
  // Observing must start before the filter is set, or the filter change would be missing from the
  // front of the recorded names.
  observe();
  f->setFilter(std::make_shared<RefusingFilter>("nothing"));
  f->scheduleDiscovery();  // no run loop: refused, here
  auto list = f->performDiscoveryForConnectionTypes(kIP, 0.5, {"Scan"});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());  // withdrawn before the end
  EXPECT_EQ(rec->whats(), std::vector<std::string>{"find"});
  EXPECT_EQ(rec->heard()[0].discovery, f);  // the factory, not its discovery
  std::vector<std::string> names;
  for (const Posted& p : notes()) {
    names.push_back(p.name);
    EXPECT_EQ(p.object, f) << p.name;
    EXPECT_EQ(p.thread, std::this_thread::get_id()) << p.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"DMDiscoveryFilterDidChangeNotification",
                                             "DMDiscoveryDidNotDiscoverNotification",
                                             "DMDiscoveryWillStartNotification", "DMDiscoveryDidFindServiceNotification",
                                             "DMDiscoveryDidRemoveServiceNotification",
                                             "DMDiscoveryDidStopNotification"}));
  auto all = notes();
  // The indexes follow the order just checked: 0 filter change, 1 refusal, 2 start, 3 find, 4
  // removal, 5 stop.
  EXPECT_EQ(all[1].info,
            Value::dict({{"DMErrorDescription", "Discovery is not scheduled in any run loop or mode"}}));
  EXPECT_EQ(all[3].info.get("DMServiceInfoKey").obj(), a);
  auto other = std::make_shared<RecordingDiscoveryDelegate>();
  // A different object is asked afresh, and its own counter starts at zero, so 6 means one full
  // round.
  f->setDelegate(other);
  EXPECT_EQ(other->asked.load(), 6);
  // Removing the delegate must clear the flags too, or a kept flag would still announce a method
  // with nobody to call.
  f->setDelegate(nullptr);
  EXPECT_EQ(f->flags().delegateDidFindSelector, 0u);
}

TEST_F(CoreFactory, NewServiceNamesReplaceTheDiscoveryKeepingItsSettings) {
  auto f = ADMDataChannelFactory::init();
  EXPECT_EQ(ADMChannelFactoryImp::supportedChannelNames(),
            (std::vector<std::string>{"Print", "ZK-CONFIGURATION-UPLOAD", "ZK-CONFIGURATION-DOWNLOAD", "Scan", "Echo",
                                      "Embedded Web Server"}));
  // Holding a reference keeps the first discovery alive, so the pointer comparisons below cannot
  // be fooled by a new object at the same address.
  auto first = f->discoveryModel();
  EXPECT_EQ(first->channelNames().size(), 6u);
  f->resetChannelNamesToDiscover(ADMChannelFactoryImp::supportedChannelNames());
  EXPECT_EQ(f->discoveryModel(), first);  // the same names: kept
  auto filter = std::make_shared<RefusingFilter>("x");
  auto loop = zk::ns::RunLoop::current();
  // Filter, run loop, mode and parameters are all set before the names change, because the test is
  // about carrying them over to the replacement.
  f->setFilter(filter);
  f->scheduleInRunLoop(loop, std::string("M"));
  f->setParametersToResolve(std::vector<std::string>{"P"}, std::string("IP"));
  // Six names become one, so the factory builds a second discovery instead of changing the first.
  f->setServiceNamesToDiscover({"Scan"});
  auto second = f->discoveryModel();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->channelNames(), std::vector<std::string>{"Scan"});
  EXPECT_EQ(second->filter(), filter);
  EXPECT_EQ(second->runLoop(), loop);
  EXPECT_EQ(second->runLoopModes(), std::set<std::string>{"M"});
  // Parameters are stored per connection type, so resolving P for IP reads back as a dictionary
  // with the key IP and the list ["P"].
  EXPECT_EQ(second->connectionsParametersToResolve().get("IP"), Value::array({"P"}));
  EXPECT_FALSE(first->runLoop());  // invalidated
  EXPECT_EQ(f->runLoop(), loop);
  EXPECT_EQ(f->runLoopModes(), std::set<std::string>{"M"});
  // An empty list clears the stored names: the supported ones apply again.
  f->setServiceNamesToDiscover({});
  EXPECT_EQ(f->channelNames().size(), 6u);
  EXPECT_EQ(f->discoveryModel()->channelNames().size(), 6u);
  f->removeFromRunLoop(loop, std::string("M"));
  EXPECT_TRUE(f->runLoopModes().empty());
}

TEST_F(CoreFactory, ASynchronousDiscoveryForScanAloneStartsOnlyScanBackEnds) {
  auto a = ipService("socket://10.0.0.1:9100");
  auto p = ipService("socket://10.0.0.9:9100", "Print");
  // Both names have a service ready at 0.05, so a Print service in the list would show that the
  // name filter was ignored.
  book().steps["Scan"] = {{0.05, a}};
  book().steps["Print"] = {{0.05, p}};
  auto f = ADMDataChannelFactory::init();
  auto list = f->performDiscoveryForConnectionTypes(kIP, 0.3, {"Scan"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], a);
  // One connection type and one channel name make one back end; the scripted Print step is never
  // given a back end to run on.
  EXPECT_EQ(book().count(&ScriptBook::made), 1);
}

TEST_F(CoreFactory, ChannelsComeFromTheLastRegisteredClassOrAPlugIn) {
  auto f = ADMDataChannelFactory::init();
  EXPECT_EQ(ADMDataChannelFactory::interfaceID(), "DATA_CHANNEL");
  auto service = ipService("socket://10.0.0.1:9100");
  std::vector<std::string> asked;
  // Other classes may be registered already, so the test compares with the count before instead of
  // a fixed number.
  size_t before = ADMChannelFactoryImp::channelsClasses().size();
  auto made = std::make_shared<Object>();
  ADMDataChannelFactory::registerChannelClass({"FakeOld", [&](const Ref<ADMServiceInfo>&, const OptString& n) {
                                                  asked.push_back("old " + n.value_or(""));
                                                  return std::make_shared<Object>();
                                                }});
  ADMDataChannelFactory::registerChannelClass({"FakeNew", [&](const Ref<ADMServiceInfo>&, const OptString& n) {
                                                  asked.push_back("new " + n.value_or(""));
                                                  return made;
                                                }});
  EXPECT_EQ(ADMChannelFactoryImp::channelsClasses().size(), before + 2);
  // Every class registered here is asked, in order of registration, and the answer of the last one
  // is returned. That is why the result is the object from FakeNew although FakeOld made one as
  // well.
  EXPECT_EQ(f->dataChannelWithServiceInfo(service, std::string("Scan")), made);
  EXPECT_EQ(asked, (std::vector<std::string>{"old Scan", "new Scan"}));
  // A missing name or service must be refused before any plug-in is looked up, which an unchanged
  // count of opened bundles shows.
  size_t opened = ADMPlugInManager::bundlesOpened();
  EXPECT_EQ(f->newDuplexDataChannelWithServiceInfo(service, std::nullopt), nullptr);
  EXPECT_EQ(f->newDuplexDataChannelWithServiceInfo(nullptr, std::string("Echo")), nullptr);
  EXPECT_EQ(ADMPlugInManager::bundlesOpened(), opened);  // the plug-in manager was not asked
  EXPECT_EQ(f->newDuplexDataChannelWithServiceInfo(service, std::string("Echo")), nullptr);  // not registered yet
  zk::ns::ClassInfo c{"CoreTestDuplexChannel", "ADMDuplexDataChannelBase", nullptr, {}, {}, {},
                      {"ADMDuplexDataChannel"}, ""};
  std::vector<std::string> duplexMade;
  // The class is described by data: the factory finds the initializer under its selector and calls
  // it. The block notes connection type and name, so the final check can tell which requests got
  // this far.
  c.initializers[kDMDuplexChannelInitSelector] =
      DMDuplexChannelInitializer([&](const Ref<ADMServiceInfo>& s, const OptString& n) -> Ref<ADMDuplexDataChannel> {
        duplexMade.push_back(s->connectionType().value_or("") + " " + n.value_or(""));
        return std::make_shared<FakeDuplexChannel>();
      });
  zk::ns::ClassRegistry::registerClass(c);
  auto usb = ADMServiceInfoImp::initWithSpec(Value::dict({{"connectionType", "USB"}, {"serviceName", "Scan"}}));
  // The registered class serves IP only. The USB request returns null without running the
  // initializer, since duplexMade ends with just "IP Echo".
  EXPECT_EQ(f->newDuplexDataChannelWithServiceInfo(usb, std::string("Scan")), nullptr);  // no plug-in for USB
  EXPECT_TRUE(f->newDuplexDataChannelWithServiceInfo(ipService("socket://10.0.0.3:7"), std::string("Echo")));
  EXPECT_EQ(duplexMade, std::vector<std::string>{"IP Echo"});
}

TEST_F(CoreFactory, TheDiscoveringBaseHasNoNamesOfItsOwn) {
  // The base leaves the channel names to its subclasses. Scheduling throws the same NotImplemented
  // on a plain base object, so it cannot be used for discovery by itself.
  auto base = std::make_shared<ADMDiscoveringFactory>();
  EXPECT_THROW(base->channelNamesToDiscover(), zk::ns::NotImplemented);
  EXPECT_THROW(base->scheduleDiscovery(), zk::ns::NotImplemented);
  EXPECT_EQ(ADMDiscoveringFactory::channelNameForProtocol("PJL"), "PJL");
}

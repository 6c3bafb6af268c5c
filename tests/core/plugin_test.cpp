/*
 * Checks how plug-in bundles are chosen, loaded and turned into classes, how the plug-in manager
 * lives and dies, and how runtime queries vary with the system version. Matching is tested first
 * on plain dictionaries, since the later searches select bundles by the same kind of criteria. The
 * fixture then fills a plug-in folder with links to built bundles, and the tests go through the
 * shared manager to the class registry. That registry is process-wide, so registered classes
 * outlive a single test. The manager's lifetime needs a process of its own, because one call to
 * sharedManager keeps the object alive.
 */
#include <gtest/gtest.h>

#include "ADMPlugInManager.h"
#include "core_fixture.h"
#include "zksystem.h"

// Every criterion must be met by the info, while extra info is ignored, so empty criteria match. A
// list in the info satisfies a single text it contains; a list in the criteria needs all its
// elements there. Thus USB and BT against USB and IP fails on BT. Numbers compare by value: 1
// equals 1.0.
TEST(CorePlugInMatching, CriteriaAgainstInfoDictionaries) {
  Value listInfo = Value::dict({{"DMServiceConnectionType", Value::array({"USB", "IP"})}});
  Value textInfo = Value::dict({{"DMServiceConnectionType", "USB"}});
  Value nested = Value::dict({{"Outer", Value::dict({{"Outer", "x"}, {"k", "v"}})}});
  // Order matters: info comes first and criteria second. Both are Values, so swapped arguments
  // would still compile but test a different relation.
  struct Case {
    Value info, criteria;
    bool match;
  } cases[] = {
      {listInfo, Value::dict({{"DMServiceConnectionType", "USB"}}), true},
      {textInfo, Value::dict({{"DMServiceConnectionType", "USB"}}), true},
      {textInfo, Value::dict({{"DMServiceConnectionType", "IP"}}), false},
      {Value::dict(), Value::dict({{"DMServiceConnectionType", "USB"}}), false},
      {listInfo, Value::dict({{"DMServiceConnectionType", Value::array({"USB", "IP"})}}), true},
      {listInfo, Value::dict({{"DMServiceConnectionType", Value::array({"USB", "BT"})}}), false},
      {nested, Value::dict({{"Outer", Value::dict({{"k", "v"}})}}), true},
      {nested, Value::dict({{"Outer", Value::dict({{"k", "w"}})}}), false},
      {nested, Value::dict({{"Outer", "x"}}), true},  // a text against a nested dictionary
      {nested, Value::dict({{"Outer", "y"}}), false},
      {textInfo, Value::dict(), true},
      {Value::dict({{"n", 1}}), Value::dict({{"n", 1.0}}), true},
  };
  for (auto& c : cases)
    EXPECT_EQ(containsObjectsFromDictionary(c.info, c.criteria), c.match)
        << c.info.description() << " / " << c.criteria.description();
}

namespace {
class CorePlugIns : public ::testing::Test {
 protected:
  // Entries are listed by name: "1-" sorts before "2-", so A answers first.
  void SetUp() override {
    std::string dir = std::string(ZK_BINARY_DIR) + "/core_test_plugins";
    symlink((dir + "/CoreTestBroken.bundle").c_str(), (world.plugIns + "/0-Broken.bundle").c_str());
    // A plain file sorted ahead of A, so the search has to pass over an entry that is no bundle
    // before it reaches a usable one.
    coretest::writeFile(world.plugIns + "/0-NotABundle", "x");
    symlink((dir + "/CoreTestPlugA.bundle").c_str(), (world.plugIns + "/1-A.bundle").c_str());
    symlink((dir + "/CoreTestPlugB.bundle").c_str(), (world.plugIns + "/2-B.bundle").c_str());
  }
  // Built before SetUp runs, which needs its folder path for the links.
  coretest::CoreWorld world;
};
}  // namespace

TEST_F(CorePlugIns, ImplementorSearchTakesTheFirstMatchingBundleAndCaches) {
  auto pm = ADMPlugInManager::sharedManager();
  const zk::ns::ClassInfo* dev = pm->implementorForProtocol("IDMDevice", Value::dict({{"DMServiceConnectionType", "USB"}}));
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->name, "CoreTestPlugAClass");
  EXPECT_NE(dev->bundlePath.find("1-A.bundle"), std::string::npos);  // the class knows its bundle
  // Taken after the first search, which may itself open bundles; only the difference across the
  // repeated search matters.
  size_t opened = ADMPlugInManager::bundlesOpened();
  EXPECT_EQ(pm->implementorForProtocol("IDMDevice", Value::dict({{"DMServiceConnectionType", "USB"}})), dev);
  EXPECT_EQ(ADMPlugInManager::bundlesOpened(), opened);  // answered from the cache
  // A matches by its list but lacks the interface: the next matching bundle answers.
  const zk::ns::ClassInfo* disc =
      pm->implementorForProtocol("IDMServiceDiscovery", Value::dict({{"DMServiceConnectionType", "USB"}}));
  ASSERT_NE(disc, nullptr);
  EXPECT_EQ(disc->name, "CoreTestPlugBClass");
  EXPECT_EQ(pm->implementorForProtocol("IDMDevice", Value::dict({{"DMServiceConnectionType", "BT"}})), nullptr);
  // Matching but unloadable code: no class.
  EXPECT_EQ(pm->implementorForProtocol("IDMDevice", Value::dict({{"DMServiceConnectionType", "Broken"}})), nullptr);
}

TEST_F(CorePlugIns, LoadingIsConfinedToCoresPlugInFolder) {
  auto pm = ADMPlugInManager::sharedManager();
  EXPECT_TRUE(pm->loadPlugInMatching(Value::dict({{"Nested", Value::dict({{"Level", "b"}})}})));
  // The bundle registers its class from a namespace-scope registrar, so loading its code is what
  // makes this lookup succeed.
  EXPECT_NE(zk::ns::ClassRegistry::lookup("CoreTestPlugBClass"), nullptr);
  // A matching bundle whose code does not load still answers true.
  EXPECT_TRUE(pm->loadPlugInFromBaseDir(world.plugIns, Value::dict()));
  EXPECT_FALSE(pm->loadPlugInMatching(Value::dict({{"DMServiceConnectionType", "Nothing"}})));
  // The real bundles lie here and empty criteria match anything, so the refusal comes from the
  // location alone.
  EXPECT_FALSE(pm->loadPlugInFromBaseDir(std::string(ZK_BINARY_DIR) + "/core_test_plugins", Value::dict()));
  // The text starts with the permitted folder but resolves to its parent, so comparing path
  // prefixes would not be enough.
  EXPECT_FALSE(pm->loadPlugInFromBaseDir(world.plugIns + "/../PlugIns/../", Value::dict()));
  EXPECT_FALSE(pm->loadPlugInFromBaseDir(world.resources + "/Missing", Value::dict()));
}

// Runs in a fresh process (the "threadsafe" style re-runs only this test), so
// that no earlier sharedManager() has pinned a manager yet.
TEST(CorePlugInManagerDeathTest, InitAnswersTheSharedManagerAndDestructionClearsTheSlot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through exit codes, 1 to 5 naming the step that failed. A use count of 1 for
  // c shows that init's slot holds no strong reference; after sharedManager, dropping both c and s
  // must leave the object alive.
  EXPECT_EXIT(
      {
        std::weak_ptr<ADMPlugInManager> first;
        {
          auto a = ADMPlugInManager::init();
          auto b = ADMPlugInManager::init();
          if (!a || a != b) _exit(1);  // one shared manager, one more reference
          first = a;
        }
        if (!first.expired()) _exit(2);  // nobody holds it: destroyed
        auto c = ADMPlugInManager::init();  // the cleared slot takes a new one
        if (!c || c.use_count() != 1) _exit(3);
        // sharedManager answers that same object and keeps it from then on.
        auto s = ADMPlugInManager::sharedManager();
        if (s != c) _exit(4);
        std::weak_ptr<ADMPlugInManager> kept = s;
        c.reset();
        s.reset();
        if (kept.expired() || ADMPlugInManager::init() != kept.lock()) _exit(5);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CoreRuntimeQueries, AnswersDependOnTheSystemVersion) {
  zk::ns::ClassRegistry::registerClass(zk::ns::ClassInfo{"CoreRTBase", "", nullptr, {}, {"baseOp"}, {"make"}, {}, ""});
  // Lists only its own operation, so the queries for baseOp and make must follow the superclass
  // name.
  zk::ns::ClassRegistry::registerClass(zk::ns::ClassInfo{"CoreRTChild", "CoreRTBase", nullptr, {}, {"childOp"}, {}, {}, ""});
  // The first list holds the required selectors and the second all of them, so "optional" is found
  // only when the second is consulted.
  zk::ns::ClassRegistry::registerProtocol(zk::ns::ProtocolInfo{"CoreRTDelegate", {"required"}, {"required", "optional"}});
  zk::ns::ClassRegistry::registerProtocol(zk::ns::ProtocolInfo{"", {}, {}});
  const auto* child = zk::ns::ClassRegistry::lookup("CoreRTChild");
  const auto* proto = zk::ns::ClassRegistry::protocol("CoreRTDelegate");
  zk::ns::sys::setVersion(0x1060);
  EXPECT_EQ(DMObjCClassRespondsToSelector(child, "baseOp"), 1);  // inherited
  EXPECT_EQ(DMObjCClassRespondsToSelector(child, "make"), 0);
  EXPECT_EQ(DMObjCProtocolHasSelector(proto, "required"), 1);
  EXPECT_EQ(DMObjCProtocolHasSelector(proto, "optional"), 0);
  // Same class and protocol as before, so the changed answers come from the version alone: class
  // operations and optional selectors now count too.
  zk::ns::sys::setVersion(0x1049);
  EXPECT_EQ(DMObjCClassRespondsToSelector(child, "make"), 1);
  EXPECT_EQ(DMObjCProtocolHasSelector(proto, "optional"), 1);
  EXPECT_EQ(DMGetObjCProtocolName(proto), "CoreRTDelegate");
  EXPECT_EQ(DMGetObjCProtocolName(zk::ns::ClassRegistry::protocol("")), "");
  EXPECT_EQ(DMGetObjCProtocolName(nullptr), "");
}

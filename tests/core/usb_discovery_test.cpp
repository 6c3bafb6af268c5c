/*
 * Puts simulated USB scanners on a simulated bus and checks what a timed scan discovery returns
 * for them. The fixture links the built USB device and discovery plug-ins into a scratch world, so
 * a factory's discovery call goes through the plug-ins to the simulated devices and comes back as
 * service records. Devices are attached before the call; one test detaches a device while the call
 * is still running. The bus is shared by the tests, so each teardown empties it and then waits for
 * the discovery thread to end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ADMCoreFactory.h"
#include "ZKCoreScanDiscovery.h"
#include "zkpath.h"
#include "ScriptedDevice.h"
#include "model_fixture_data.h"
#include "service_doubles.h"
#include "zksim_genesys.h"

using zksim::ScriptedDevice;

namespace {

class CoreUSBDiscovery : public ::testing::Test {
 protected:
  // The plug-ins must be linked into the world's plug-in directory before a test asks for a
  // factory, since discovery finds its USB back-end there.
  void SetUp() override {
    world.installParsers();
    coretest::mkdirs(zk::zkpath("/var/log/zkio"));
    coretest::writeFile(zk::zkpath("/var/log/zkio") + "/REZLogLevel", "debug");
    std::string dir = std::string(ZK_BINARY_DIR) + "/REZCore.bundle/Resources/PlugIns";
    for (const char* p : {"ZKUSBDevice", "ZKUSBDiscovery"})
      symlink((dir + "/" + p + ".bundle").c_str(), (world.plugIns + "/" + p + ".bundle").c_str());
  }
  void TearDown() override {
    zksim::detachAll();
    // The shared discovery thread is detached: wait until it has really
    // ended, so that its thread-local state (the XML parser's, from the
    // model look-ups of the services it announced) is freed before exit.
    for (int i = 0; i < 2000 && threads() > baseline; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Counts the entries of /proc/self/task, one for each thread of the process. An unreadable
  // directory counts as 0, which is never above the baseline, so the wait in TearDown then ends at
  // once.
  static size_t threads() {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
    return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
  }
  // Taken before `world` is built, since members are initialised in declaration order. Threads
  // that start later therefore count as extra ones in TearDown.
  size_t baseline = threads();
  static std::shared_ptr<ScriptedDevice> scanner(uint16_t product, const std::u16string& serial) {
    auto d = std::make_shared<ScriptedDevice>(product);
    d->answerStrings(u"ZK", u"Brevix 9", serial);
    return d;
  }
  coretest::CoreWorld world;
};

int64_t productOf(const Ref<ADMServiceInfo>& s) { return s->connectionParams().get(kUSBProductIDParam).toInt(); }

}  // namespace

// The scanner support framework's one-second USB discovery, as it makes it.
TEST_F(CoreUSBDiscovery, TheScanFactoryFindsThePresentScannersInOneSecond) {
  auto genesys = std::make_shared<zksim::genesys::GenesysDevice>();
  auto kept = scanner(0x1607, u"AB12");
  auto leaving = scanner(0x1608, u"CD34");
  for (auto d : std::vector<std::shared_ptr<zksim::Device>>{genesys, kept, leaving}) zksim::attach(d);
  Ref<ADMChannelFactoryImp> factory = ADMCoreFactory::newScanFactory();
  ASSERT_TRUE(factory);
  factory->setParametersToResolve(std::vector<std::string>{kUSBProductIDParam}, kUSBConnectionType);
  // The device leaves 300 ms into the one-second window, so the result must reflect the bus at the
  // end of the call: 0x1608 is missing from the products expected below.
  std::thread detacher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    zksim::detach(leaving);
  });
  auto start = std::chrono::steady_clock::now();
  std::optional<DMServiceList> found =
      factory->performDiscoveryForConnectionTypes(std::vector<std::string>{kUSBConnectionType}, 1.0);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Joined before the next ASSERT, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the process.
  detacher.join();
  ASSERT_TRUE(found);
  std::vector<int64_t> products;
  for (auto& s : *found) products.push_back(productOf(s));
  // Devices may be announced in either order, so the ids are sorted. The expected list is
  // ascending too, which needs the genesys product id to be below 0x1607.
  std::sort(products.begin(), products.end());
  EXPECT_EQ(products, (std::vector<int64_t>{genesys->productId(), 0x1607}));
  auto hit = std::find_if(found->begin(), found->end(),
                          [&](const Ref<ADMServiceInfo>& s) { return productOf(s) == genesys->productId(); });
  ASSERT_NE(hit, found->end());
  EXPECT_EQ((*hit)->connectionType(), "USB");
  EXPECT_EQ((*hit)->serviceName(), "Scan");
  EXPECT_EQ((*hit)->serviceState(), 1);
  // The call uses its whole window and does not return at the first hit. The upper bound is loose
  // to allow for a slow machine.
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(factory->discoveryModel()->channelNames(), std::vector<std::string>{"Scan"});
  EXPECT_TRUE(kept->unexpected().empty());
}

TEST_F(CoreUSBDiscovery, ServicesWithoutAURIMerge) {
  // Two devices without serial numbers and one service name compare equal.
  auto one = std::make_shared<ScriptedDevice>(0x1605);
  // The product ids differ, yet one service is expected: the product id takes no part in the
  // comparison.
  auto two = std::make_shared<ScriptedDevice>(0x1606);
  zksim::attach(one);
  zksim::attach(two);
  auto found = ADMCoreFactory::newScanFactory()->performDiscoveryForConnectionTypes(
      std::vector<std::string>{kUSBConnectionType}, 0.3);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
}

// The scanner support framework's scan discovery, answered by Core: the
// service records it gets carry the scanner's product id.
TEST_F(CoreUSBDiscovery, TheSupportFrameworksScanDiscoveryIsAnsweredByCore) {
  auto genesys = std::make_shared<zksim::genesys::GenesysDevice>();
  zksim::attach(genesys);
  zk::devicemodel::ADMCoreFactory::setScanFactoryMaker(
      [] { return std::make_shared<zk::devicemodel::CoreScanDiscovery>(); });
  auto discovery = zk::devicemodel::ADMCoreFactory::newScanFactory();
  ASSERT_TRUE(discovery);
  discovery->setParametersToResolve({kUSBProductIDParam}, kUSBConnectionType);
  auto found = discovery->performDiscoveryForConnectionTypes({kUSBConnectionType}, 1.0);
  // Reset before the results are checked, so that a failed check on them cannot leave this maker
  // installed for later tests.
  zk::devicemodel::ADMCoreFactory::setScanFactoryMaker(nullptr);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->connectionType, "USB");
  EXPECT_EQ(found[0]->serviceName, "Scan");
  const zk::plist::Value product = found[0]->connectionParams.asDict()->get(kUSBProductIDParam);
  // asInteger gives a pointer that is null for a value of another type, so it is checked before it
  // is read.
  ASSERT_NE(product.asInteger(), nullptr);
  EXPECT_EQ(*product.asInteger(), genesys->productId());
}

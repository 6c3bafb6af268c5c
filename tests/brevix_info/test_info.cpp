/*
 * Checks the selected scanner's state, its notices, its status fetching and the icon lookup. Most
 * tests run on a stepped clock: the watcher and status threads sleep on it, and time moves only
 * when a test advances it, after making sure the threads it cares about are asleep. Local notices,
 * distributed notices and log lines go into one ordered record, which shows what was sent and in
 * which order. The last fixture uses a scaled clock and runs the real discovery over the simulated
 * bus.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "BrevixBundle.h"
#include "BrevixLog.h"
#include "BrevixRoot.h"
#include "ConnectedScannerInfo.h"
#include "DistributedCenter.h"
#include "ScannerAccess.h"
#include "ScanSessionClient.h"
#include "ZKScanProfilePreferences.h"
#include "ZKVendor.h"
#include "zkclock.h"
#include "zksim_usb.h"

namespace {

using brevix::ConnectedScannerInfo;
using brevix::ScannerPrefsManager;
using zk::plist::Value;
using zk::scancontrol::ScanSessionClient;
using zk::scancontrol::ZKQuillonBundle;
using zktest::BrevixRoot;

// The simulated clock counts microseconds.
constexpr uint64_t kSecond = 1'000'000;

// One ordered record of what went out, local and distributed.
struct Events {
  // Background threads add entries while the test reads, so each access takes the lock and
  // snapshot hands out a copy.
  std::mutex lock;
  std::vector<std::string> list;
  void add(std::string e) {
    std::lock_guard<std::mutex> g(lock);
    list.push_back(std::move(e));
  }
  size_t count(const std::string& e) {
    std::lock_guard<std::mutex> g(lock);
    return size_t(std::count(list.begin(), list.end(), e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(lock);
    return list;
  }
};

// Puts posts into the record at once and on the caller's thread, without a bus. Flush and ready
// always succeed, so code that waits for them goes straight on.
class RecordingCenter : public brevix::DistributedCenter {
 public:
  explicit RecordingCenter(Events& e) : events_(e) {}
  Token addObserver(std::optional<std::string>, Callback) override { return 1; }
  void removeObserver(Token) override {}
  void post(const std::string& name) override { events_.add("distributed:" + name); }
  bool flush(unsigned) override { return true; }
  bool ready(unsigned) override { return true; }

 private:
  Events& events_;
};

class AnyDevice : public zksim::Device {
 public:
  explicit AnyDevice(uint16_t p) : p_(p) {}
  uint16_t vendorId() const override { return kZKUsbVendorId; }
  uint16_t productId() const override { return p_; }
  int control(const zksim::SetupPacket&, uint8_t*) override { return zksim::kErrPipe; }

 private:
  uint16_t p_;
};

// Waits in real time, because the simulated clock may be standing still. The default of 3000 ms is
// 1500 tries 2 ms apart, with one last look at the end.
template <typename Pred>
bool eventually(Pred pred, int ms = 3000) {
  for (int i = 0; i < ms / 2; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class InfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is switched before info() first asks for the shared object, so the watcher is
    // measured against simulated time.
    zk::clock::setMode(zk::clock::Mode::Stepped);
    ::setenv("ZK_SIM_DEVICE", "scripted", 1);
    zksim::detachAll();
    zksim::attach(std::make_shared<AnyDevice>(0x1605));  // Alpha is on the bus
    // Only Alpha's product id is on the bus; Beta is known but absent. Alpha has a marker in front
    // of its two direct buttons, so its direct indexes and positions differ by one.
    ZKQuillonBundle::setModels(std::vector<zk::scancontrol::ModelDescription>{
        BrevixRoot::model("Alpha", "A1", 0x1605, std::vector<std::string>{"__CONFIGURE__", "Direct1", "Direct2"}),
        BrevixRoot::model("Beta", "B1", 0x1805, std::vector<std::string>{"Direct1"})});
    root.standardWorkflows();
    ScanSessionClient::resetForTesting();
    brevix::DistributedCenter::setDefaultCenterForTesting(&center);
    Events* record = &events;  // outlives the test: background threads may still post
    brevix::setLogCapture([record](const std::string& line) { record->add("log:" + line); });
    for (const char* name : {brevix::kScannerPropertyChanged, brevix::kScannerSelectionChanged}) {
      zk::ns::NotificationCenter::defaultCenter().addObserver(
          {}, std::string(name), nullptr, [record](const zk::ns::Notification& n) { record->add("local:" + n.name); });
    }
  }
  void TearDown() override { brevix::setLogCapture(nullptr); }
  ConnectedScannerInfo& info() {
    ConnectedScannerInfo& i = ConnectedScannerInfo::shared();
    // One finished pass and one sleeper mean the watcher has settled. Moving the clock earlier
    // could happen before it sleeps, and that second would be lost to it.
    EXPECT_TRUE(eventually([&] { return i.watcherPasses() > 0 && zk::clock::sleepers() >= 1; }));
    return i;
  }
  // Moves the clock one second and waits for the watcher's next pass.
  void stepSecond() {
    ConnectedScannerInfo& i = ConnectedScannerInfo::shared();
    ASSERT_TRUE(zk::clock::waitForSleepers(1, 3000));
    // The count is taken before the clock moves. Read afterwards, it could already include the new
    // pass, and the wait would then look for one that never comes.
    const uint64_t passes = i.watcherPasses();
    zk::clock::advance(kSecond);
    ASSERT_TRUE(eventually([&] { return i.watcherPasses() > passes; }));
  }

  BrevixRoot root;
  // Never destroyed: the watcher and status threads run on after the test.
  Events& events = *new Events;
  // Declared after events, because it keeps a reference to them.
  RecordingCenter& center = *new RecordingCenter(events);
};

const std::string kDistributed = "distributed:ScannerPropertyChanged";
const std::string kLocalChange = "local:ScannerPropertyChanged";

TEST_F(InfoTest, ThreeChangesASecondApartGiveThreeLocalNoticesAndOneDistributedFiveToSixSecondsLater) {
  ConnectedScannerInfo& i = info();
  ASSERT_TRUE(i.connected());
  for (int n = 0; n < 3; ++n) {
    i.setScannerButtonsEnabled(n % 2 == 0);
    // No step follows the third change, so the time taken below is the moment of that change.
    if (n < 2) stepSecond();
  }
  EXPECT_EQ(events.count(kLocalChange), 3u);
  const uint64_t third = zk::clock::nowMicros();
  while (events.count(kDistributed) == 0 && zk::clock::nowMicros() - third < 10 * kSecond) stepSecond();
  const uint64_t after = zk::clock::nowMicros() - third;
  EXPECT_EQ(events.count(kDistributed), 1u);
  // The delay counts from the last change. Counted from the first, two seconds earlier, the notice
  // would come 3 to 4 s after the third and fail here. The upper bound leaves one more second
  // because the watcher looks once a second.
  EXPECT_GE(after, 5 * kSecond);
  EXPECT_LE(after, 6 * kSecond);
  // Seven more seconds are longer than the whole delay, so a repeated notice would have shown up.
  for (int n = 0; n < 7; ++n) stepSecond();
  EXPECT_EQ(events.count(kDistributed), 1u);
}

TEST_F(InfoTest, AChangeWhileNotConnectedIsOnlyLocal) {
  zksim::detachAll();
  ::setenv("ZK_SIM_DEVICE", "no-such-simulator", 1);  // the bus stays empty
  ConnectedScannerInfo& i = info();
  ASSERT_FALSE(i.connected());
  i.setMenuItemEnabledForMenuItemIndex(false, 0);
  // Eight seconds go past the latest time at which a connected scanner's notice would be sent.
  for (int n = 0; n < 8; ++n) stepSecond();
  EXPECT_EQ(events.count(kLocalChange), 1u);
  EXPECT_EQ(events.count(kDistributed), 0u);
}

TEST_F(InfoTest, APendingNoticeGoesOutBeforeTheSelectionChanges) {
  ConnectedScannerInfo& i = info();
  // Earlier entries are cut off below, so that only what these two calls caused is compared, log
  // lines included.
  const size_t before = events.snapshot().size();
  i.setDisplayNameForButtonIndex("Mine", 1);
  // The clock has not moved since the change, so the distributed notice can only come from the
  // selection flushing it.
  i.selectDeviceWithModelName("Beta");
  auto list = events.snapshot();
  list.erase(list.begin(), list.begin() + long(before));
  EXPECT_EQ(list, (std::vector<std::string>{kLocalChange, kDistributed, "local:ScannerSelectionChanged"}));
  for (int n = 0; n < 7; ++n) stepSecond();
  EXPECT_EQ(events.count(kDistributed), 1u);  // flushed, not sent again
}

TEST_F(InfoTest, SelectionByProductIdKeepsThePreferencesCurrentScanner) {
  ConnectedScannerInfo& i = info();
  EXPECT_EQ(i.selectedDeviceModelName(), "Alpha");
  // Selecting by product id moves the selection but leaves the current scanner in the preferences
  // alone; selecting by name, further down, changes both.
  i.selectDeviceWithPID(0x1805);
  EXPECT_EQ(i.selectedDeviceModelName(), "Beta");
  EXPECT_EQ(ScannerPrefsManager::shared().currentScanner(), "Alpha");
  i.selectDeviceWithModelName("Beta");
  EXPECT_EQ(ScannerPrefsManager::shared().currentScanner(), "Beta");
  const size_t selections = events.count("local:ScannerSelectionChanged");
  // An unknown name or product id is ignored: the selection stays with Beta and no notice is sent.
  i.selectDeviceWithModelName("Nobody");
  i.selectDeviceWithPID(0x4444);
  EXPECT_EQ(events.count("local:ScannerSelectionChanged"), selections);
  EXPECT_EQ(i.selectedDeviceModelName(), "Beta");
}

TEST_F(InfoTest, DirectButtonIndexesAndButtonPositionsAreTwoIndexSpaces) {
  ConnectedScannerInfo& i = info();
  EXPECT_EQ(i.buttonCount(), 2u);
  // Workflow calls take the direct index. Alpha's list is marker, Direct1, Direct2, so direct
  // index 1 is position 2. The display name is turned into the workflow's bundle name before it is
  // stored.
  i.setWorkflowNameForButtonIndex("Scan to PDF (display)", 1);  // the second direct button: position 2
  EXPECT_EQ(ScannerPrefsManager::shared().button(2, "Workflow ID"), Value("Scan to PDF"));  // its bundle name
  // The display name call takes the list position, so the same argument 1 means Direct1 here, not
  // Direct2.
  i.setDisplayNameForButtonIndex("Named", 1);  // position 1
  EXPECT_EQ(ScannerPrefsManager::shared().button(1, "Display Name"), Value("Named"));
  EXPECT_EQ(i.workflowNameForButtonIndex(0), "Scan to File");  // stored value when no workflow has that name
  // A name that fits no workflow is stored as it was given, at position 1 for direct index 0.
  i.setWorkflowNameForButtonIndex("Unknown", 0);
  EXPECT_EQ(ScannerPrefsManager::shared().button(1, "Workflow ID"), Value("Unknown"));
}

TEST_F(InfoTest, MenuItemsReadThroughThePreferences) {
  ConnectedScannerInfo& i = info();
  EXPECT_EQ(i.menuItemCount(), 3u);
  EXPECT_EQ(i.lcdMenuNameForMenuItemIndex(0), "File");  // localised
  // An item without its Enabled entry must read as disabled. The third item loses it here and the
  // first keeps its own.
  ScannerPrefsManager::shared().currentScannerDictionary()->menuItems().asDict()->get("wf.Plain").asDict()->remove("Enabled");
  EXPECT_EQ(i.menuItemEnabledForMenuItemIndex(2), Value::boolean(false));
  EXPECT_EQ(i.menuItemEnabledForMenuItemIndex(0), Value::boolean(true));
  EXPECT_EQ(i.allShortcutNames(), (std::vector<std::string>{"Scan to File (display)", "Scan to PDF (display)", "Plain"}));
  // No workflow icon: the framework's "AutomatorApplet" image.
  EXPECT_EQ(i.shortcutIconForButtonIndex(0), std::string(BREVIX_BUNDLE_PATH) + "/Contents/Resources/AutomatorApplet.png");
}

TEST_F(InfoTest, ObserversAreCalledAtOnceAndHardwareInfoReachesEveryObserver) {
  ConnectedScannerInfo& i = info();
  int selectionCalls = 0, nulls = 0;
  // The observer is called during registration, with a null notification because nothing has
  // happened yet. An observer has to allow for that.
  i.addScannerSelectionChangedObserver([&](const zk::ns::Notification* n) {
    ++selectionCalls;
    nulls += n == nullptr;
  });
  EXPECT_EQ(selectionCalls, 1);
  EXPECT_EQ(nulls, 1);

  Value status = Value::dict();
  status.asDict()->set("ScannerIOType", Value::integer(3));
  status.asDict()->set("SerialNumber", Value("SN-1"));
  // The numbers are how many contacts fail and how many status requests give nil before the status
  // is handed out. Here the first try succeeds.
  ScanSessionClient::setScript({0, 0, status});
  std::atomic<int> first{0}, second{0};
  i.addScannerHardwareInfoObserver([&](const zk::ns::Notification*) { ++first; });
  EXPECT_EQ(first.load(), 0);  // nothing held yet
  (void)i.scannerInfo();
  // Waiting for the thread to finish as well keeps its own notice from mixing with the calls
  // counted below.
  ASSERT_TRUE(eventually([&] { return first.load() == 1 && !i.waitingForScannerInfo(); }));
  // The status is now held, so adding an observer notifies everyone: the first goes from 1 to 2
  // and the new one gets its first call.
  i.addScannerHardwareInfoObserver([&](const zk::ns::Notification* n) {
    ++second;
    EXPECT_EQ(n->userInfo.get("SerialNumber").str(), "SN-1");
  });
  EXPECT_EQ(first.load(), 2);
  EXPECT_EQ(second.load(), 1);
  EXPECT_EQ(i.scannerConnectionType(), 3u);
}

TEST_F(InfoTest, NotAvailableStartsTheStatusThreadWhichRetriesEveryTwoSeconds) {
  ConnectedScannerInfo& i = info();
  Value status = Value::dict();
  status.asDict()->set("SerialNumber", Value("SN-2"));
  ScanSessionClient::setScript({2, 1, status});  // two failed contacts, one nil status
  // Asking for the serial number is enough to start the fetch. The caller does not wait for it and
  // gets the placeholder text.
  EXPECT_EQ(i.connectedScannerSerialNumber(), "Not available");
  EXPECT_TRUE(i.waitingForScannerInfo());
  EXPECT_EQ(i.scannerConnectionType(), 0u);
  ASSERT_TRUE(eventually([&] { return events.count("log:unable to contact ZKShortcutManager") == 1; }));
  // Contacts fail at 0 s and 2 s, the one at 4 s succeeds but the status is nil, and the status
  // comes at 6 s.
  for (int n = 0; n < 20 && i.waitingForScannerInfo(); ++n) {  // 6 s of retries, a step more when one is missed
    // The status thread asleep in its retry, or done.
    ASSERT_TRUE(eventually([&] { return zk::clock::sleepers() >= 2 || !i.waitingForScannerInfo(); }));
    stepSecond();
  }
  ASSERT_TRUE(eventually([&] { return !i.waitingForScannerInfo(); }));
  EXPECT_EQ(events.count("log:unable to contact ZKShortcutManager"), 2u);
  // Two failures and one success. After the nil status only the status is asked for again, so
  // there are three contacts and two status requests.
  EXPECT_EQ(ScanSessionClient::contactCount(), 3);
  EXPECT_EQ(ScanSessionClient::statusCount(), 2);
  EXPECT_EQ(ScanSessionClient::lastClientPID(), 0x1605);
  EXPECT_EQ(i.connectedScannerSerialNumber(), "SN-2");
  EXPECT_EQ(i.statusThreadsStarted(), 1);
}

TEST_F(InfoTest, RacingCallersStartOneStatusThread) {
  ConnectedScannerInfo& i = info();
  // The clock is not moved in this test, so the first thread cannot finish. All eight calls meet
  // it still waiting, and a second start would be counted.
  ScanSessionClient::setScript({1, 0, Value()});  // stays asleep in its retry
  std::vector<std::thread> callers;
  for (int n = 0; n < 8; ++n) callers.emplace_back([&] { (void)i.scannerInfo(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(i.statusThreadsStarted(), 1);
}

TEST_F(InfoTest, AStatusFetchedForAnEarlierSelectionIsDroppedAndItsThreadEnds) {
  ConnectedScannerInfo& i = info();
  Value status = Value::dict();
  status.asDict()->set("SerialNumber", Value("old"));
  ScanSessionClient::setScript({0, 1, status});  // the first answer is nil: the thread sleeps
  (void)i.scannerInfo();
  // Only when the status thread sleeps beside the watcher is it certain that the nil answer has
  // been taken and the retry lies ahead. The selection then changes in the middle of the fetch.
  ASSERT_TRUE(zk::clock::waitForSleepers(2, 3000));
  i.selectDeviceWithModelName("Beta");
  for (int n = 0; n < 20 && i.waitingForScannerInfo(); ++n) stepSecond();  // its 2 s retry, and its end
  ASSERT_TRUE(eventually([&] { return !i.waitingForScannerInfo(); }));
  // This call finds nothing held and starts the second thread, so it has to come before the count.
  EXPECT_TRUE(i.scannerInfo().isNone());  // not held for Beta; a new fetch starts
  EXPECT_EQ(i.statusThreadsStarted(), 2);
}

TEST_F(InfoTest, RecordingAReplacementWaitsASecondAndDropsTheStatus) {
  ConnectedScannerInfo& i = info();
  Value status = Value::dict();
  status.asDict()->set("SerialNumber", Value("SN-3"));
  ScanSessionClient::setScript({0, 0, status});
  (void)i.scannerInfo();
  ASSERT_TRUE(eventually([&] { return !i.scannerInfo().isNone(); }));
  // The call sleeps on the stepped clock and would never return on this thread, which is the one
  // that moves the clock.
  std::thread caller([&] { i.recordReplacement(); });
  ASSERT_TRUE(zk::clock::waitForSleepers(2, 3000));
  // The count is already 1 while the caller still sleeps, so the replacement is passed on before
  // the wait and not after it.
  EXPECT_EQ(ScanSessionClient::replacementCount(), 1);
  zk::clock::advance(kSecond);
  caller.join();
  EXPECT_TRUE(i.scannerInfo().isNone());
}

TEST_F(InfoTest, ReloadKeepsNameAndIdButDropsTheModel) {
  ConnectedScannerInfo& i = info();
  i.reloadScannerInfo();
  EXPECT_EQ(i.selectedDeviceModelName(), "Alpha");
  // Alpha is still attached to the bus. Not connected and id 0 come from the dropped model,
  // although the name is kept.
  EXPECT_FALSE(i.connected());
  EXPECT_EQ(i.deviceID(), 0);
  EXPECT_FALSE(i.energySaverSupport());
  i.setScannerButtonsEnabled(false);
  for (int n = 0; n < 7; ++n) stepSecond();
  EXPECT_EQ(events.count(kDistributed), 0u);  // without the model nothing goes out
}

TEST(ImageLookup, ExtensionsAreTriedInOrderAndOnlyRealImagesCount) {
  BrevixRoot root;
  const std::string copy = root.bundleCopyWithout({});
  brevix::setFrameworkPathForTesting(copy);
  const std::string res = copy + "/Contents/Resources/";
  BrevixRoot::writeText(res + "Icon.icns", "not an icon");  // does not load
  // The text contains zero bytes, so its length is given; taken as a C string it would end after
  // "MM". The PNG below is a candidate too, so the expected result shows that tiff is tried before
  // png.
  BrevixRoot::writeText(res + "Icon.tiff", std::string("MM\0*\0\0\0\x08", 8));
  BrevixRoot::writeText(res + "Icon.png", std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(ConnectedScannerInfo::imageForName("Icon"), res + "Icon.tiff");
  EXPECT_FALSE(ConnectedScannerInfo::imageForName("Missing"));
  EXPECT_FALSE(ConnectedScannerInfo::imageForName(std::nullopt));
  brevix::setFrameworkPathForTesting("");
}

// Every icon the button templates name, and the fallback, is an image in
// the framework's resources (written there by the build); a bundle without
// one answers nil for it.
TEST(ImageLookup, TheIconsTheButtonTemplatesNameAreInTheResources) {
  const std::string resources = std::string(BREVIX_BUNDLE_PATH) + "/Contents/Resources/";
  zk::plist::ParseResult defaults = zk::plist::parseFile(resources + "ButtonDefaults.plist");
  ASSERT_TRUE(defaults.ok());
  // The fallback is put in by hand, so it is checked whether or not a template names it.
  std::set<std::string> names{"AutomatorApplet"};
  // Walks dictionaries and arrays to any depth and picks up the strings under the two icon keys.
  // It is a std::function so that the lambda can call itself by name.
  std::function<void(const Value&)> collect = [&](const Value& v) {
    if (zk::plist::DictRef d = v.asDict()) {
      for (const auto& [key, value] : *d) {
        if (const std::string* s = value.asString(); s && (key == "Button Icon Name" || key == "Action Icon Name"))
          names.insert(*s);
        collect(value);
      }
    } else if (zk::plist::ArrayRef a = v.asArray()) {
      for (const Value& e : *a) collect(e);
    }
  };
  collect(defaults.value);
  // Guards against a walk that finds nothing: the set would then hold the fallback alone and the
  // loop below would prove little.
  EXPECT_GE(names.size(), 7u);
  for (const std::string& name : names) EXPECT_EQ(ConnectedScannerInfo::imageForName(name), resources + name + ".png");

  BrevixRoot root;
  const std::string copy = root.bundleCopyWithout({"AutomatorApplet.png"});
  brevix::setFrameworkPathForTesting(copy);
  EXPECT_FALSE(ConnectedScannerInfo::imageForName("AutomatorApplet"));
  // Another icon is still found in the same copy, so the nil above comes from the removed file and
  // not from a wrong path.
  EXPECT_EQ(ConnectedScannerInfo::imageForName("ButtonScan"), copy + "/Contents/Resources/ButtonScan.png");
  brevix::setFrameworkPathForTesting("");
}

// The service of a scanner comes from Core's one-second discovery: the
// discovering factory with the USB plug-ins of Core's bundle (beside Core's
// library), over the simulated bus that ZK_SIM_DEVICE fills. The scaled
// clock keeps the second short.
class CoreServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A quarter of a real second: time enough for the plug-in to announce on a
    // loaded machine (its announcements come on Core's discovery thread).
    zk::clock::setMode(zk::clock::Mode::Scaled, 4);
    // The bus starts empty, so a simulator found on it later was attached during the test.
    zksim::detachAll();
    ZKQuillonBundle::setModels(std::vector<zk::scancontrol::ModelDescription>{
        BrevixRoot::model("Alpha", "A1", 0x1605, std::vector<std::string>{"Direct1"}),
        BrevixRoot::model("Beta", "B1", 0x1805, std::vector<std::string>{"Direct1"})});
  }
  void TearDown() override {
    ::unsetenv("ZK_SIM_DEVICE");
    // A simulator attached by name stays on the bus after the setting is gone, so it is removed
    // separately.
    zksim::detachAll();
    // Core's discovery thread is detached: let it end before the process does.
    for (int i = 0; i < 2000 && threads() > baseline; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Linux keeps one entry per thread in this directory. If it cannot be read the answer is 0,
  // which ends the wait in TearDown instead of holding it up.
  static size_t threads() {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
    return ec ? 0 : size_t(std::distance(it, std::filesystem::directory_iterator()));
  }
  static zk::devicemodel::ServiceInfoRef serviceOf(const std::string& model) {
    // The bundle is looked up in the registered models. An unknown name fails the expectation and
    // gives a null service, so the caller does not crash.
    auto bundle = ZKQuillonBundle::quillonBundleForModelName(model);
    EXPECT_TRUE(bundle) << model;
    return bundle ? brevix::bundle_ext::serviceInfo(*bundle) : nullptr;
  }
  BrevixRoot root;
  // Taken when the fixture is constructed, before SetUp and the test body, so a discovery thread
  // started by the test is counted above it.
  size_t baseline = threads();
};

TEST_F(CoreServiceTest, TheScannersServiceIsFoundOnTheGenesysSimulatorAfterTheDiscoverysSecond) {
  ::setenv("ZK_SIM_DEVICE", "genesys", 1);
  const uint64_t start = zk::clock::nowMicros();
  zk::devicemodel::ServiceInfoRef info = serviceOf("Alpha");
  // Measured on the scaled clock: the lookup uses up the whole simulated second even when the
  // scanner is announced early.
  EXPECT_GE(zk::clock::nowMicros() - start, kSecond);
  ASSERT_EQ(zksim::attached().size(), 1u);  // the simulator the setting names
  EXPECT_EQ(zksim::attached()[0]->productId(), 0x1605);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->connectionType, "USB");
  EXPECT_EQ(info->serviceName, "Scan");
  EXPECT_EQ(info->connectionParams.asDict()->get("USBProductID"), Value::integer(0x1605));
  EXPECT_EQ(info->connectionParams.asDict()->get("USBVendorID"), Value::integer(kZKUsbVendorId));

  // The sticky selection carries what Core found. Core names no device for
  // a model its database does not hold, so the pairs end after the URI and
  // capabilities; the connection parameters follow all the same.
  zk::scanprofiles::ZKScanProfilePreferences::resetForTesting();
  auto alpha = ZKQuillonBundle::quillonBundleForModelName("Alpha");
  brevix::bundle_ext::makeStickyScanner(*alpha);
  Value sel = zk::scanprofiles::ZKScanProfilePreferences::stickyScannerSelection();
  ASSERT_TRUE(sel.asDict());
  EXPECT_EQ(sel.asDict()->get("USBProductID"), Value::integer(0x1605));
  EXPECT_TRUE(sel.asDict()->get("DiscoveredDeviceURI").asString());
  // The product id pair belongs after the device name, where the pairs have already ended. The id
  // is still present as USBProductID, which comes from the connection parameters.
  EXPECT_TRUE(sel.asDict()->get("DiscoveredDevicePID").isNone());
}

TEST_F(CoreServiceTest, NoServiceForAnAbsentScannerOrOnAnEmptyBus) {
  ::setenv("ZK_SIM_DEVICE", "genesys", 1);
  // Beta has product id 0x1805 and the simulator 0x1605, so discovery finds a device but no match.
  EXPECT_EQ(serviceOf("Beta"), nullptr);  // the simulator is another model
  ::unsetenv("ZK_SIM_DEVICE");
  // The lookup above has filled the bus. Unsetting the variable would not remove that simulator,
  // and Alpha would still be found.
  zksim::detachAll();
  EXPECT_EQ(serviceOf("Alpha"), nullptr);
}

}  // namespace

/*
 * Builds bundles from hand-made model descriptions and checks what the extension functions, the
 * model list, the presence checks, the service lookup and the access bundle manager answer for
 * them. Models, presence test, discovery factory, service answers, environment and simulated bus
 * are set through process-wide calls, so a test puts in place what it depends on before it asks.
 * Presence is checked twice from one table, once over the simulated bus and once over a device
 * tree written below the root. The service tests replace discovery with a scripted answer, except
 * the one that runs the default factory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "BrevixRoot.h"
#include "ScannerAccess.h"
#include "UsbRegistry.h"
#include "ZKScanProfilePreferences.h"
#include "ZKVendor.h"
#include "zkclock.h"
#include "zksim_usb.h"

namespace {

using namespace brevix::bundle_ext;
using zk::devicemodel::ADMCoreFactory;
using zk::devicemodel::ADMServiceInfo;
using zk::devicemodel::ScriptedDiscovery;
using zk::plist::Value;
using zk::scancontrol::ModelDescription;
using zk::scancontrol::ZKQuillonBundle;
using zktest::BrevixRoot;

// Makes the bundle straight from the description, so it is not in the list that setModels
// registers. No value for buttons means the model has no button list at all.
ZKQuillonBundle bundleWith(std::optional<std::vector<std::string>> buttons, Value item = {}, uint16_t pid = 0x1605) {
  ModelDescription m = BrevixRoot::model("Alpha", "A1", pid, std::move(buttons));
  m.usbDeviceItem = item;
  return ZKQuillonBundle(m);
}

// Keys are set in the order given. The elements of an initializer list are const, so each value is
// copied into the dictionary.
Value deviceItem(std::initializer_list<std::pair<const char*, Value>> entries) {
  Value v = Value::dict();
  for (const auto& [k, x] : entries) v.asDict()->set(k, x);
  return v;
}

// The direct buttons sit at positions 1 and 3, between two marker entries, so a direct index and a
// list position never coincide in these tests.
const std::vector<std::string> kButtons = {"__CONFIGURE__", "Direct1", "__SCAN_TO_COPY__", "Direct2"};

TEST(BundleExtensions, DirectButtonsMapToTheirPositionsAndPastTheEndToTheListLength) {
  ZKQuillonBundle b = bundleWith(kButtons);
  EXPECT_EQ(directButtons(b), (std::vector<std::string>{"Direct1", "Direct2"}));
  // Index 1 is the second direct button, at position 3. Indexes 2 and 7 have no button and give 4,
  // the length of the whole list and not the number of direct buttons.
  const std::pair<unsigned, unsigned> rows[] = {{0, 1}, {1, 3}, {2, 4}, {7, 4}};
  for (auto [index, position] : rows) EXPECT_EQ(indexForDirectButtonIndex(b, index), position) << index;
  ZKQuillonBundle none = bundleWith(std::nullopt);
  EXPECT_FALSE(directButtons(none));
  // Without a list the answer past the end is 0, the same as for a list of length zero.
  EXPECT_EQ(indexForDirectButtonIndex(none, 0), 0u);
}

TEST(BundleExtensions, ButtonKindsAnswerOnlyInsideTheListAndTheMenuButtonOnlyWithTheLcdMenu) {
  const std::vector<std::string> buttons = {"__CONFIGURE__", "__SCAN_TO_COPY__", "__SCAN_TO_DESTINATION__"};
  // The two bundles differ only in the LCD text, so a different answer for position 2 can come
  // from nothing else.
  ZKQuillonBundle lcd = bundleWith(buttons, deviceItem({{"LCD", Value("destinations")}}));
  ZKQuillonBundle plain = bundleWith(buttons, deviceItem({{"LCD", Value("none")}}));
  EXPECT_TRUE(isPrefsButton(lcd, 0));
  EXPECT_TRUE(isCopyButton(lcd, 1));
  EXPECT_TRUE(isMenuButton(lcd, 2));
  EXPECT_FALSE(isMenuButton(plain, 2));
  // The list has three entries, so these are the nearest positions beyond each end.
  for (int outside : {-1, 3}) {
    EXPECT_FALSE(isPrefsButton(lcd, outside));
    EXPECT_FALSE(isCopyButton(lcd, outside));
    EXPECT_FALSE(isMenuButton(lcd, outside));
  }
}

TEST(BundleExtensions, DeviceItemTraitsAndTheStartupDelay) {
  // The LCD text is compared with its case, so "Destinations" does not count, and of the two ADF
  // texts only "maintainable" does. The delay may be a real, an integer or a text that starts with
  // a number: "3.25 s" gives 3.25. Without a device item the answers are false, false and 0.
  struct Row {
    Value item;
    bool lcd, adf;
    float delay;
  } rows[] = {
      {deviceItem({{"LCD", Value("destinations")}, {"ADF", Value("maintainable")}, {"ConnectDelay", Value::real(2.5)}}), true, true, 2.5f},
      {deviceItem({{"LCD", Value("Destinations")}, {"ADF", Value("simplex")}, {"ConnectDelay", Value("3.25 s")}}), false, false, 3.25f},
      {deviceItem({{"ConnectDelay", Value::integer(4)}}), false, false, 4.0f},
      {Value(), false, false, 0.0f},  // no device item
  };
  for (const Row& r : rows) {
    ZKQuillonBundle b = bundleWith(kButtons, r.item);
    EXPECT_EQ(usesLCDMenu(b), r.lcd);
    EXPECT_EQ(maintainableADF(b), r.adf);
    EXPECT_FLOAT_EQ(deviceStartupDelay(b), r.delay);
  }
}

TEST(BundleExtensions, ProductIdTextsDescriptionAndTestPath) {
  EXPECT_EQ(deviceIDAsFormattedHexString(bundleWith(kButtons, {}, 0x1605)), "0x1605");
  // The plain form is padded to four lower-case digits, so 0xAB becomes 00ab; the formatted form
  // above adds the 0x prefix.
  EXPECT_EQ(deviceIDAsHexString(bundleWith(kButtons, {}, 0xAB)), "00ab");
  EXPECT_EQ(deviceIDAsHexString(bundleWith(kButtons, {}, 0x8822)), "8822");
  BrevixRoot root;
  EXPECT_EQ(description(bundleWith(kButtons, {}, 0xAB)), "<ZKQuillonBundle  PID:00ab  Not Connected>");
  // The presence test answers for the bus. The same product id now reads as connected, so the text
  // follows the current answer.
  ZKQuillonBundle::setPresenceTest([](uint16_t) { return true; });
  EXPECT_EQ(description(bundleWith(kButtons, {}, 0xAB)), "<ZKQuillonBundle  PID:00ab  Connected>");
  EXPECT_EQ(testPath(), "none");
}

TEST(ProductLine, TheFirstModelOfEachNumberIsListedAndOtherTypesNever) {
  BrevixRoot root;
  // "One Again" repeats the number N1, and "Other" is given a different type by its last argument.
  // That leaves "One" and "Two" in the full list.
  ZKQuillonBundle::setModels(std::vector<ModelDescription>{
      BrevixRoot::model("One", "N1", 1), BrevixRoot::model("Other", "X9", 2, {}, 1),
      BrevixRoot::model("One Again", "N1", 3), BrevixRoot::model("Two", "N2", 4)});
  EXPECT_EQ(ZKQuillonBundle::allZintarModelNames(), (std::vector<std::string>{"One", "Two"}));
  // Product 1 is absent and 3 is present, so "One Again" is now listed for N1. Presence is
  // therefore applied before repeated numbers are dropped; the other way round, N1 would vanish
  // with "One".
  ZKQuillonBundle::setPresenceTest([](uint16_t pid) { return pid == 4 || pid == 3; });
  EXPECT_EQ(ZKQuillonBundle::allConnectedZintarModelNames(), (std::vector<std::string>{"One Again", "Two"}));
  // An empty model list gives no result at all, not an empty one, and callers have to test for
  // that before they use it.
  ZKQuillonBundle::setModels(std::vector<ModelDescription>{});
  EXPECT_FALSE(ZKQuillonBundle::allZintarBundles());
  ZKQuillonBundle::setModels(std::nullopt);
  EXPECT_FALSE(ZKQuillonBundle::allZintarModelNames());
}

TEST(ProductLine, TheResourceListNamesTheSimulatedScanners) {
  BrevixRoot root;
  auto names = ZKQuillonBundle::allZintarModelNames();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 3u);
  EXPECT_EQ(ZKQuillonBundle::quillonBundleForPID(kZKRts8822ProductId)->modelName(), "Zintar 8822");
}

// A device of any ids on the simulated bus.
class AnyDevice : public zksim::Device {
 public:
  AnyDevice(uint16_t v, uint16_t p) : v_(v), p_(p) {}
  uint16_t vendorId() const override { return v_; }
  uint16_t productId() const override { return p_; }
  // Control transfers always fail here; the presence and discovery tests need the ids and no
  // working scanner.
  int control(const zksim::SetupPacket&, uint8_t*) override { return zksim::kErrPipe; }

 private:
  uint16_t v_, p_;
};

// Vendor and product describe the device that is there, and asked is the product id looked for.
// Both presence tests run the same rows, so the two sources must agree.
struct PresenceRow {
  uint16_t vendor, product, asked;
  bool present;
};
const PresenceRow kPresence[] = {
    {kZKUsbVendorId, 0x9001, 0x9001, true},   // above 0x8000: compared unsigned
    {kZKUsbVendorId, 0x1605, 0x1605, true},
    {kZKUsbVendorId, 0x1605, 0x1606, false},
    {0x1234, 0x9001, 0x9001, false},          // another maker's device
};

TEST(Presence, TheSimulatedBusIsAskedWhenASimulatorIsNamed) {
  BrevixRoot root;
  ::setenv("ZK_SIM_DEVICE", "scripted", 1);
  for (const PresenceRow& r : kPresence) {
    // The device of the row before has to go first. If the 0x9001 device of the first row stayed
    // attached, the last row would find it and not notice that its own device has another vendor.
    zksim::detachAll();
    zksim::attach(std::make_shared<AnyDevice>(r.vendor, r.product));
    EXPECT_EQ(brevix::FindScanner::IsScannerOnBus(r.asked), r.present) << std::hex << r.product;
    brevix::ZKQuillonConnection c(root.path);
    // The connection answers with the product id itself when the scanner is there and with 0 when
    // it is not.
    EXPECT_EQ(c.findScannerOnBus(r.asked), r.present ? r.asked : 0);
  }
}

TEST(Presence, TheKernelDeviceListIsReadUnderTheRoot) {
  BrevixRoot root;
  for (const PresenceRow& r : kPresence) {
    const std::string dev = root.path + "/sys/bus/usb/devices/1-1";
    // Each row starts without a device tree, so no id file of an earlier row can answer for it.
    std::filesystem::remove_all(root.path + "/sys");
    char text[8];
    // Four hex digits and a line end, the form in which Linux shows these ids in sysfs. With the
    // closing zero this takes 6 of the 8 bytes.
    std::snprintf(text, sizeof text, "%04x\n", r.vendor);
    BrevixRoot::writeText(dev + "/idVendor", text);
    std::snprintf(text, sizeof text, "%04x\n", r.product);
    BrevixRoot::writeText(dev + "/idProduct", text);
    std::filesystem::create_directories(root.path + "/sys/bus/usb/devices/usb1");  // a hub entry without ids
    EXPECT_EQ(brevix::FindScanner::IsScannerOnBus(r.asked), r.present) << std::hex << r.product;
  }
  std::filesystem::remove_all(root.path + "/sys");
  EXPECT_FALSE(brevix::FindScanner::IsScannerOnBus(0x1605));  // no device list at all
}

// A pid of none leaves USBProductID out altogether, which gives a service that cannot match. The
// Bus parameter is always set, so the connection parameters are never empty.
std::shared_ptr<ADMServiceInfo> service(Value pid, std::string deviceName = "Scanner One") {
  auto s = std::make_shared<ADMServiceInfo>();
  s->deviceName = std::move(deviceName);
  s->deviceClass = "Scanner";
  s->modelName = "Hardware Alpha";
  s->connectionType = "USB";
  s->serviceName = "scan";
  if (!pid.isNone()) s->connectionParams.asDict()->set("USBProductID", pid);
  s->connectionParams.asDict()->set("Bus", Value("1-1"));
  return s;
}

class ServiceInfoTest : public ::testing::Test {
 protected:
  void use(std::vector<zk::devicemodel::ServiceInfoRef> answer) {
    discovery = std::make_shared<ScriptedDiscovery>(std::move(answer));
    // The maker holds its own reference to the scripted discovery. The test keeps another in the
    // member, through which it can read back what was asked.
    ADMCoreFactory::setScanFactoryMaker([d = discovery] { return d; });
  }
  // The maker is process-wide. Without this the test of the default factory, which never calls
  // use, could be served by an earlier script.
  void TearDown() override { ADMCoreFactory::setScanFactoryMaker(nullptr); }
  BrevixRoot root;
  std::shared_ptr<ScriptedDiscovery> discovery;
};

TEST_F(ServiceInfoTest, TheFirstServiceWithTheProductIdAsNumberOrDecimalTextIsFound) {
  auto other = service(Value::integer(0x1606));
  auto text = service(Value("34850"));  // 0x8822 as decimal text
  auto number = service(Value::integer(0x8822));
  // The first service has no product id and the second a different one. Text and number both
  // match, and the earlier of them wins.
  use({service(Value()), other, text, number});
  ZKQuillonBundle b = bundleWith(kButtons, {}, 0x8822);
  EXPECT_EQ(serviceInfo(b), text);
  // The script also recorded the question: USB services by product id, with a one-second limit.
  auto rec = discovery->record();
  EXPECT_EQ(rec.params, std::vector<std::string>{"USBProductID"});
  EXPECT_EQ(rec.paramsType, "USB");
  EXPECT_EQ(rec.types, std::vector<std::string>{"USB"});
  EXPECT_DOUBLE_EQ(rec.timeout, 1.0);
  // None of these equals 34850: 0x1606 is another id, hex text is not read as decimal, and 0x8822
  // - 0x10000 is -30686.
  use({other, service(Value("0x8822")), service(Value::integer(0x8822 - 0x10000))});  // hex text, signed form
  EXPECT_EQ(serviceInfo(b), nullptr);
}

TEST_F(ServiceInfoTest, TheStickySelectionHoldsThePairsInOrderAndTheConnectionParameters) {
  // The preferences are shared by the process, so a selection left by an earlier test would
  // otherwise be read here.
  zk::scanprofiles::ZKScanProfilePreferences::resetForTesting();
  use({service(Value::integer(0x1605))});
  ZKQuillonBundle b = bundleWith(kButtons);
  makeStickyScanner(b);
  Value sel = zk::scanprofiles::ZKScanProfilePreferences::stickyScannerSelection();
  ASSERT_TRUE(sel.asDict());
  EXPECT_EQ(sel.asDict()->keys(),
            (std::vector<std::string>{"DiscoveredDeviceURI", "DiscoveredDeviceCapabilities", "DiscoveredDeviceName",
                                      "DiscoveredDeviceClass", "DiscoveredDeviceModelName", "DiscoveredDevicePID",
                                      "DiscoveredDeviceConnectionType", "DiscoveredDeviceConnectionString",
                                      "USBProductID", "Bus"}));
  EXPECT_EQ(sel.asDict()->get("DiscoveredDevicePID"), Value::integer(0x1605));
  // makeStickyScanner also leaves its mark on the bundle, which now reports the model name of the
  // service found.
  EXPECT_EQ(b.trueHardwareModelName(), "Hardware Alpha");
}

TEST_F(ServiceInfoTest, WithoutADeviceNameThePairsEndButTheParametersAreStillAdded) {
  zk::scanprofiles::ZKScanProfilePreferences::resetForTesting();
  // The device name would be the third pair. Since it is empty, the pairs after it are lost too,
  // although this service has a class, a model name and a product id.
  use({service(Value::integer(0x1605), "")});
  ZKQuillonBundle b = bundleWith(kButtons);
  makeStickyScanner(b);
  EXPECT_EQ(zk::scanprofiles::ZKScanProfilePreferences::stickyScannerSelection().asDict()->keys(),
            (std::vector<std::string>{"DiscoveredDeviceURI", "DiscoveredDeviceCapabilities", "USBProductID", "Bus"}));
}

TEST_F(ServiceInfoTest, NothingIsHandedOverWithoutServiceUriOrCapabilities) {
  zk::scanprofiles::ZKScanProfilePreferences::resetForTesting();
  ZKQuillonBundle b = bundleWith(kButtons);
  // Three failures in turn: no service, then a service with the one answer switched off, then with
  // the other. The count at the end covers all three calls.
  use({});
  makeStickyScanner(b);
  use({service(Value::integer(0x1605))});
  ZKQuillonBundle::setServiceAnswers(false, true);
  makeStickyScanner(b);
  ZKQuillonBundle::setServiceAnswers(true, false);
  makeStickyScanner(b);
  EXPECT_EQ(zk::scanprofiles::ZKScanProfilePreferences::selectionCount(), 0);
}

// The default is Core's one-second discovery over the simulated bus; the
// scaled clock keeps its second short.
TEST_F(ServiceInfoTest, TheDefaultFactoryServesTheSimulatedBusDevices) {
  zk::clock::setMode(zk::clock::Mode::Scaled, 4);
  zksim::detachAll();
  zksim::attach(std::make_shared<AnyDevice>(kZKUsbVendorId, 0x8822));
  ZKQuillonBundle b = bundleWith(kButtons, {}, 0x8822);
  auto info = serviceInfo(b);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->connectionParams.asDict()->get("USBProductID"), Value::integer(0x8822));
  // The same bundle is asked again on an empty bus. A service kept from the first call would show
  // up here.
  zksim::detachAll();
  EXPECT_FALSE(serviceInfo(b));
}

TEST(AccessBundle, TheManagerMakesTheBundleFromItsPlaceOnceAndUnloadDropsIt) {
  BrevixRoot root;
  auto& m = brevix::ScannerAccessManager::sharedScannerAccessManager();
  EXPECT_EQ(brevix::zkAccessPath(), root.path + "/Library/Image Capture/Support/Zorvan-Keltor/zkAccess.bundle");
  EXPECT_FALSE(m.scannerAccessBundle());  // nothing there
  // The recursive copy does not create missing parent directories, so they are made first.
  std::filesystem::create_directories(std::filesystem::path(brevix::zkAccessPath()).parent_path());
  std::filesystem::copy(ZKACCESS_BUNDLE_PATH, brevix::zkAccessPath(), std::filesystem::copy_options::recursive);
  // The failed attempt above is not remembered: the manager looks again and now finds the copy.
  auto first = m.scannerAccessBundle();
  ASSERT_TRUE(first);
  EXPECT_EQ(m.scannerAccessBundle(), first);
  m.unload();
  brevix::ZKQuillonConnection c(brevix::zkAccessPath());
  // A new connection has no bundle until reloadDriver loads it. Even then, opening a scanner is a
  // separate step that can fail.
  EXPECT_FALSE(c.cfBundle());
  c.reloadDriver();
  EXPECT_TRUE(c.cfBundle());
  EXPECT_FALSE(c.openConnectionForPID(0x1605));
}

TEST(EntryForwarding, AModelWithoutAnEntryAnswersFalseAndNil) {
  BrevixRoot root;
  ZKQuillonBundle::setModels(std::vector<ModelDescription>{BrevixRoot::model("Alpha", "A1", 0x1605, kButtons)});
  // Built directly and never registered with setModels, so there is no entry its calls could be
  // forwarded to.
  ZKQuillonBundle unknown(BrevixRoot::model("Nobody", "N0", 0x1, kButtons));
  EXPECT_FALSE(devicePrefsDictionary(unknown));
  EXPECT_FALSE(scannerEnergySaveOn(unknown));
  EXPECT_FALSE(frontPanelButtonsEnabled(unknown));
  setScannerEnergySaveOn(unknown, false);  // nothing happens
  auto alpha = ZKQuillonBundle::quillonBundleForModelName("Alpha");
  EXPECT_TRUE(scannerEnergySaveOn(*alpha));
  setScannerEnergySaveOn(*alpha, false);
  EXPECT_FALSE(scannerEnergySaveOn(*alpha));
  EXPECT_FALSE(settingsChanged(*alpha));  // our own write is not a change on disk
}

}  // namespace

#include <gtest/gtest.h>

#include "ADMModelInfo.h"
#include "ADMServiceDiscovery.h"
#include "ScriptedDevice.h"
#include "ZKUSBReplies.h"
#include "model_fixture_data.h"
#include "service_doubles.h"
#include "zksim_genesys.h"

using coretest::RecordingDelegate;
using zksim::ScriptedDevice;

namespace {

class CoreUSB : public ::testing::Test {
 protected:
  void SetUp() override {
    world.installParsers();
    std::string dir = std::string(ZK_BINARY_DIR) + "/REZCore.bundle/Resources/PlugIns";
    for (const char* p : {"ZKUSBDevice", "ZKUSBDiscovery"})
      symlink((dir + "/" + p + ".bundle").c_str(), (world.plugIns + "/" + p + ".bundle").c_str());
    std::string logs = zk::zkpath("/var/log/zkio");
    coretest::mkdirs(logs);
    coretest::writeFile(logs + "/REZLogLevel", "debug");
    // The model record for the product name that the scripted scanners report. The URI test reads
    // its vendor and family names through it.
    world.writeReserved("ModelName/Brevix 9", coretest::xmlModel(coretest::kScannerModelBody));
  }
  void TearDown() override { zksim::detachAll(); }
  // The serial number goes into the string descriptors and the device ID is answered separately,
  // so a test can make the two disagree.
  static std::shared_ptr<ScriptedDevice> scanner(uint16_t product, const std::u16string& serial,
                                                 const std::string& deviceID) {
    auto d = std::make_shared<ScriptedDevice>(product);
    d->answerStrings(u"ZK", u"Brevix 9", serial);
    d->answerDeviceID(deviceID);
    return d;
  }
  std::string log() { return coretest::readFile(ADMLogger::defaultLogFilePath()); }
  coretest::CoreWorld world;
};

// Records what a back-end announces.
class DiscoveryDelegate : public ADMServiceDiscoveryDelegate {
 public:
  // The flag in each pair is true for a service found and false for one withdrawn, which keeps
  // both kinds in one list in the order they came.
  void serviceDiscoveryDidFindService(const Ref<IDMServiceDiscovery>&, const Ref<ADMServiceInfo>& s) override {
    std::lock_guard<std::mutex> g(m);
    heard.push_back({true, s});
  }
  void serviceDiscoveryDidDisappearService(const Ref<IDMServiceDiscovery>&, const Ref<ADMServiceInfo>& s) override {
    std::lock_guard<std::mutex> g(m);
    heard.push_back({false, s});
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return heard.size();
  }
  // Returns a copy, so the caller can read it without the lock while more announcements arrive. A
  // copy taken earlier does not grow.
  std::vector<std::pair<bool, Ref<ADMServiceInfo>>> all() {
    std::lock_guard<std::mutex> g(m);
    return heard;
  }
  std::mutex m;
  // Guarded by `m`: the discovery thread appends while the test thread counts and copies.
  std::vector<std::pair<bool, Ref<ADMServiceInfo>>> heard;
};

// Polls about once a millisecond for at least five seconds, then tries one last time. It only
// sleeps between polls, so the condition has to be made true by another thread.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace

// A descriptor starts with its total length and the type 3, followed by UTF-16 text, low byte
// first. In the first case 8 is the two header bytes plus three units of two bytes, which gives
// "ZK!".
TEST(CoreUSBReplies, StringDescriptorsAreCheckedBeforeTheyAreRead) {
  auto desc = [](std::vector<uint8_t> b) { return zkusb::decodeStringDescriptor(b.data(), b.size()); };
  // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, the four UTF-8 bytes
  // expected. The 'a' after them is a separate literal because "\x80a" would be read as one
  // escape. Length 2 is a valid empty string, while length 1 cannot cover its own header.
  struct Case {
    std::vector<uint8_t> bytes;
    std::optional<std::string> want;
  } cases[] = {
      {{8, 3, 'Z', 0, 'K', 0, '!', 0}, "ZK!"},
      {{6, 3, 0xE9, 0, 0x3D, 0xD8}, std::nullopt},                      // a lone high surrogate at the end
      {{8, 3, 0x3D, 0xD8, 0x00, 0xDE, 'a', 0}, "\xF0\x9F\x98\x80" "a"},  // a pair
      {{4, 3, 0x00, 0xDC}, std::nullopt},                               // a lone low surrogate
      {{4, 3, 0, 0}, std::nullopt},                                     // NUL
      {{5, 3, 'a', 0, 'b'}, std::nullopt},                              // odd length
      {{10, 3, 'a', 0}, std::nullopt},                                  // beyond the bytes received
      {{1, 3}, std::nullopt}, {{2, 3}, ""}, {{4, 2, 'a', 0}, std::nullopt}, {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(desc(c.bytes), c.want) << c.bytes.size();
}

// The reply starts with a two-byte length, high byte first, that includes itself. For "MFG:Z" it
// is 2 + 5 = 7, so a length of 2 means an empty ID.
TEST(CoreUSBReplies, DeviceIDRepliesCountTheirOwnLength) {
  auto id = [](std::vector<uint8_t> b, size_t cap = zkusb::kDeviceIDCap) {
    return zkusb::decodeDeviceID(b.data(), b.size(), cap);
  };
  EXPECT_EQ(id({0, 7, 'M', 'F', 'G', ':', 'Z'}), "MFG:Z");
  EXPECT_EQ(id({0, 7, 'M', 'F', 'G', ':', 'Z', 'x', 'x'}), "MFG:Z");  // the rest of the phase is not text
  EXPECT_EQ(id({0, 2}), "");
  EXPECT_EQ(id({0, 1, 'a'}), std::nullopt);                 // below 2
  EXPECT_EQ(id({0, 9, 'a', 'b'}), std::nullopt);            // beyond the bytes
  // 0x0401 is 1025, one above the cap of 1024.
  EXPECT_EQ(id({0x04, 0x01, 'a'}, 1024), std::nullopt);     // beyond the bytes and the cap
  EXPECT_EQ(id(std::vector<uint8_t>(2000, 'a'), 1024), std::nullopt);  // 0x6161 beyond the cap
  EXPECT_EQ(id({0, 5, 'a', 0, 'b'}), std::nullopt);         // NUL
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte.
  EXPECT_EQ(id({0, 4, 0xC3, 0x28}), std::nullopt);          // invalid UTF-8
  // One byte cannot hold the length field.
  EXPECT_EQ(id({0}), std::nullopt);
}

TEST_F(CoreUSB, AURIResolvesThroughTheDevicePlugInToTheModelsInformation) {
  zk::clock::setMode(zk::clock::Mode::Manual);
  auto dev = scanner(0x1605, u"AB12", "MFG:ZK;MDL:Brevix 9;DES:Desk scanner;SN:AB12;");
  // Attached first and with another serial number, so taking the first device on the bus would
  // give the wrong one.
  zksim::attach(scanner(0x1606, u"CD34", "MFG:ZK;MDL:Other;"));
  zksim::attach(dev);
  // The %20 stands for the space in the product string "Brevix 9"; the serial number has to match
  // as well.
  auto s = ADMServiceInfoImp::initWithURI(std::string("usb://ZK/Brevix%209?serial=AB12"), kScannerDeviceClass);
  ASSERT_TRUE(s);
  auto d = std::make_shared<RecordingDelegate>();
  s->setDelegate(d);
  s->resolveWithTimeout(5);
  ASSERT_TRUE(coretest::pumpUntil([&] { return d->finished() == 1; }));
  EXPECT_EQ(d->heard().back().what, "did");
  EXPECT_EQ(s->serviceState(), 1);
  // The name comes from the DES field of the device ID, not from the product string.
  EXPECT_EQ(s->deviceName(), "Desk scanner");
  ASSERT_TRUE(s->device());
  EXPECT_EQ(s->device()->className(), "ZKUSBDevice");
  auto info = s->modelInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->vendorName(), "ZK");  // from the model table
  EXPECT_EQ(info->familyName(), "Photo");
  EXPECT_EQ(dev->calls("control") > 0, true);
  EXPECT_TRUE(dev->unexpected().empty());
}

TEST_F(CoreUSB, AForeignDeviceIDOrAStalledRequestLeavesTheServiceUnavailable) {
  zk::clock::setMode(zk::clock::Mode::Manual);
  // The string descriptors still say ZK and match the URI, so it is the MFG field of the device ID
  // that rules this device out.
  auto foreign = scanner(0x1605, u"F1", "MFG:Acme;MDL:Brevix 9;");
  auto stalled = scanner(0x1606, u"S1", "MFG:ZK;MDL:Brevix 9;");
  // An empty reply with a pipe error, the way a USB device refuses a control request.
  stalled->setControl(ScriptedDevice::deviceIDRequest(), zksim::ControlReply{{}, zksim::kErrPipe});
  auto garbled = scanner(0x1607, u"G1", "");
  // The length bytes 0x7F 0xFF claim 32767 bytes where three were sent. This is the number looked
  // for in the log at the end.
  garbled->setControl(ScriptedDevice::deviceIDRequest(), zksim::ControlReply{{0x7F, 0xFF, 'M'}, zksim::kOk});
  for (auto& d : {foreign, stalled, garbled}) zksim::attach(d);
  for (const char* serial : {"F1", "S1", "G1"}) {
    auto s = ADMServiceInfoImp::initWithURI("usb://ZK/Brevix%209?serial=" + std::string(serial), kScannerDeviceClass);
    auto d = std::make_shared<RecordingDelegate>();
    s->setDelegate(d);
    s->resolveWithTimeout(5);
    ASSERT_TRUE(coretest::pumpUntil([&] { return d->finished() == 1; })) << serial;
    EXPECT_EQ(d->heard().back().what, "didNot") << serial;
    EXPECT_TRUE(d->heard().back().error.isNone()) << serial;  // found, but not the maker's or silent
    // State 2 is the failed outcome; a resolved service has state 1.
    EXPECT_EQ(s->serviceState(), 2) << serial;
  }
  EXPECT_NE(log().find("ZKUSB: device ID length 32767 refused"), std::string::npos);
}

TEST_F(CoreUSB, ADeviceNotOnTheBusTimesOut) {
  zk::clock::setMode(zk::clock::Mode::Manual);
  // Same maker and model as in the URI, so only the serial number keeps it from matching.
  zksim::attach(scanner(0x1605, u"AB12", "MFG:ZK;MDL:Brevix 9;"));
  auto s = ADMServiceInfoImp::initWithURI(std::string("usb://ZK/Brevix%209?serial=NOPE"), kScannerDeviceClass);
  auto d = std::make_shared<RecordingDelegate>();
  s->setDelegate(d);
  s->resolveWithTimeout(3);
  ASSERT_TRUE(coretest::pumpUntil([&] { return d->finished() == 1; }));
  // The error tells this case from a device that was found but turned down: both end in state 2,
  // but that one carries no error.
  EXPECT_EQ(d->heard().back().error, DMErrorDictionary(-1, "Resolving timed out."));
  EXPECT_EQ(s->serviceState(), 2);
}

TEST_F(CoreUSB, TheDiscoveryAnnouncesTheMakersDevicesAsTheyComeAndGo) {
  auto pm = ADMPlugInManager::sharedManager();
  const zk::ns::ClassInfo* cls =
      pm->implementorForProtocol("IDMServiceDiscovery", Value::dict({{"DMServiceConnectionType", "USB"}}));
  ASSERT_TRUE(cls);
  EXPECT_EQ(cls->name, "ZKUSBDiscovery");
  // The initializer is stored type-erased, and the cast throws unless the stored type is exactly
  // this one.
  auto make = std::any_cast<DMDiscoveryInitializer>(cls->initializers.at(kDMDiscoveryInitSelector));
  EXPECT_EQ(make(std::string("Print"), std::string("USB")), nullptr);  // it serves "Scan" only
  auto scripted = scanner(0x1605, u"AB12", "MFG:ZK;MDL:Brevix 9;");
  auto genesys = std::make_shared<zksim::genesys::GenesysDevice>();
  auto stranger = std::make_shared<ScriptedDevice>(0x0001, 0x1234);  // another maker's: never asked
  // These two are on the bus before discovery starts and the genesys device joins later, so both
  // present and arriving devices are covered.
  zksim::attach(scripted);
  zksim::attach(stranger);
  auto backEnd = make(std::string("Scan"), std::string("USB"));
  ASSERT_TRUE(backEnd);
  auto delegate = std::make_shared<DiscoveryDelegate>();
  backEnd->setDelegate(delegate);
  Value error;
  ASSERT_TRUE(backEnd->startServiceDiscovery(&error)) << error.description();
  // A count of one also shows that the stranger was not announced in place of the scripted
  // scanner.
  ASSERT_TRUE(waitFor([&] { return delegate->count() == 1; }));
  zksim::attach(genesys);
  ASSERT_TRUE(waitFor([&] { return delegate->count() == 2; }));
  auto heard = delegate->all();
  auto first = std::static_pointer_cast<ADMServiceInfoImp>(heard[0].second);
  EXPECT_TRUE(heard[0].first);
  // With no DES field in the device ID, the device name is the same as the model name.
  EXPECT_EQ(first->container(),
            Value::dict({{"connectionType", "USB"}, {"serviceName", "Scan"}, {"vendorName", "ZK"},
                         {"modelName", "Brevix 9"}, {"deviceName", "Brevix 9"},
                         {"params", Value::dict({{"USBVendorID", ScriptedDevice::kVendor}, {"USBProductID", 0x1605},
                                                 {"USBLocationID", zksim::locationId(scripted.get())},
                                                 {"SerialNumber", "AB12"}})},
                         {"deviceClass", "com.zk.scanner"}}));
  EXPECT_EQ(first->uri(), "usb://ZK/Brevix%209?serial=AB12");
  auto second = std::static_pointer_cast<ADMServiceInfoImp>(heard[1].second);
  EXPECT_EQ(second->container().get("params"),
            Value::dict({{"USBVendorID", genesys->vendorId()}, {"USBProductID", genesys->productId()},
                         {"USBLocationID", zksim::locationId(genesys.get())}}));  // ids only
  EXPECT_FALSE(second->container().get("modelName"));
  EXPECT_EQ(stranger->calls("control"), 0u);
  zksim::detach(scripted);
  ASSERT_TRUE(waitFor([&] { return delegate->count() == 3; }));
  // Fetched again because the earlier list was a copy made before the withdrawal.
  heard = delegate->all();
  EXPECT_FALSE(heard[2].first);
  EXPECT_EQ(heard[2].second, heard[0].second);  // the same service withdrawn
  backEnd->stop();
  zksim::detach(genesys);
  // A missing announcement cannot be waited for, so a late one is given 50 ms to show up before
  // the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(delegate->count(), 3u);  // nothing after stop
  EXPECT_TRUE(scripted->unexpected().empty());
}

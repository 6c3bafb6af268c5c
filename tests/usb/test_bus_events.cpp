// Bus events and location ids, and the scripted device's string descriptors
// and printer-class device ID.
#include <gtest/gtest.h>

#include "ScriptedDevice.h"
#include "zksim_usb.h"

namespace {

struct Seen {
  std::string what;
  uint32_t location;
  size_t onBus;
};

class UsbBusEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    zksim::detachAll();
    token = zksim::addBusListener([this](const std::shared_ptr<zksim::Device>& d, bool attached) {
      seen.push_back({attached ? "attach" : "detach", zksim::locationId(d.get()), zksim::attached().size()});
    });
  }
  void TearDown() override {
    zksim::removeBusListener(token);
    zksim::detachAll();
  }
  int token = 0;
  std::vector<Seen> seen;
};

std::vector<uint8_t> ask(zksim::Device& d, const zksim::SetupPacket& s, int* rc) {
  std::vector<uint8_t> buf(s.length, 0xEE);
  *rc = d.control(s, buf.data());
  return buf;
}

}  // namespace

TEST_F(UsbBusEvents, ListenersHearAttachAndDetachAfterTheBusChanged) {
  auto a = std::make_shared<zksim::ScriptedDevice>(0x1605);
  auto b = std::make_shared<zksim::ScriptedDevice>(0x1606);
  EXPECT_NE(token, 0);
  zksim::attach(a);
  zksim::attach(a);  // already there: nothing
  zksim::attach(b);
  uint32_t la = zksim::locationId(a.get()), lb = zksim::locationId(b.get());
  EXPECT_NE(la, 0u);
  EXPECT_NE(la, lb);
  EXPECT_TRUE(zksim::detach(a));
  EXPECT_FALSE(zksim::detach(a));
  EXPECT_EQ(zksim::locationId(a.get()), 0u);
  zksim::detachAll();
  ASSERT_EQ(seen.size(), 4u);
  struct Want {
    const char* what;
    uint32_t location;
    size_t onBus;
  } want[] = {{"attach", la, 1}, {"attach", lb, 2}, {"detach", la, 1}, {"detach", lb, 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].what, want[i].what) << i;
    EXPECT_EQ(seen[i].location, want[i].location) << i;  // detach listeners still see the id
    EXPECT_EQ(seen[i].onBus, want[i].onBus) << i;         // the bus has already changed
  }
  zksim::removeBusListener(token);
  zksim::attach(a);
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_NE(zksim::locationId(a.get()), la);  // a new attach, a new id
}

TEST(ScriptedDeviceStrings, AnswersLanguagesStringsAndTheDeviceID) {
  zksim::ScriptedDevice d;
  d.answerDescriptor(0x0210);
  d.answerStrings(u"ZK", u"Brevix 9", std::nullopt);
  d.answerDeviceID("MFG:ZK;MDL:Brevix 9;");
  int rc = -1;
  auto desc = ask(d, zksim::ScriptedDevice::descriptorRequest(), &rc);
  EXPECT_EQ(rc, zksim::kOk);
  EXPECT_EQ(desc[12], 0x10);  // the release survives
  EXPECT_EQ(desc[14], 1);     // iManufacturer
  EXPECT_EQ(desc[15], 2);     // iProduct
  EXPECT_EQ(desc[16], 0);     // no serial
  auto langs = ask(d, zksim::ScriptedDevice::stringRequest(0, 0), &rc);
  EXPECT_EQ(std::vector<uint8_t>(langs.begin(), langs.begin() + 4), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
  auto product = ask(d, zksim::ScriptedDevice::stringRequest(2), &rc);
  EXPECT_EQ(product[0], 2 + 2 * 8);
  EXPECT_EQ(product[1], 3);
  EXPECT_EQ(product[2], 'B');
  EXPECT_EQ(product[3], 0);
  EXPECT_EQ(product[product[0]], 0);  // the rest of the phase is zero
  auto id = ask(d, zksim::ScriptedDevice::deviceIDRequest(), &rc);
  EXPECT_EQ(rc, zksim::kOk);
  EXPECT_EQ(id[0], 0);
  EXPECT_EQ(id[1], 22);  // counts its own two bytes
  EXPECT_EQ(std::string(id.begin() + 2, id.begin() + 22), "MFG:ZK;MDL:Brevix 9;");
  EXPECT_TRUE(d.unexpected().empty());
  // The serial was not given: asking for it is a violation.
  ask(d, zksim::ScriptedDevice::stringRequest(3), &rc);
  EXPECT_EQ(rc, zksim::kErrPipe);
  EXPECT_EQ(d.unexpected().size(), 1u);
}

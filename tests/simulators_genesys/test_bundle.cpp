// Through the access-bundle stand-in: with ZK_SIM_DEVICE=genesys the bundle
// attaches this process's simulated controller, and the nine functions reach
// it the way the engine's binding calls them.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "wire.h"

namespace simtest {
namespace {

// Loads the access bundle with dlopen and calls it through plain function pointers, then compares
// the results with the simulated controller in the same process. SetUp resolves the functions,
// clears attached devices and selects the simulator, so the first find call is what attaches the
// controller. The test then sends control requests, bulk transfers and a button press through the
// bundle.
struct Bundle {
  void* handle = nullptr;
  uint8_t (*find)(uint16_t) = nullptr;
  int32_t (*init)(uint32_t, uint16_t*, uint16_t*) = nullptr;
  int32_t (*command)(void*, uint8_t*) = nullptr;
  int32_t (*sendTo)(uint8_t*, uint32_t*) = nullptr;
  int32_t (*receiveFrom)(uint8_t*, uint32_t*) = nullptr;
  int32_t (*arm)() = nullptr;
  int32_t (*check)(uint16_t*) = nullptr;
  int32_t (*finalize)() = nullptr;
  // The pointer type is deduced from the member, so its declaration must match the exported
  // signature. A symbol that is not found leaves null, which SetUp asserts against after the last
  // bind.
  template <class F>
  void bind(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
  }
};

class SimGenesysBundle : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(ZK_BINARY_DIR)
    zk::clock::setMode(zk::clock::Mode::Manual);
    std::string path = std::string(ZK_BINARY_DIR) +
                       "/root/Library/Image Capture/Support/Zorvan-Keltor/zkAccess.bundle/Contents/Linux/zkAccess.so";
    b.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!b.handle) GTEST_SKIP() << "no access bundle built: " << dlerror();
    b.bind(b.find, "zkUSBFindScanner");
    b.bind(b.init, "zkUSBInit");
    b.bind(b.command, "zkUSBCommand");
    b.bind(b.sendTo, "zkUSBSendTo");
    b.bind(b.receiveFrom, "zkUSBReceiveFrom");
    b.bind(b.arm, "zkUSBSetButtonInterrupt");
    b.bind(b.check, "zkUSBCheckButton");
    b.bind(b.finalize, "zkUSBFinalize");
    ASSERT_TRUE(b.find && b.init && b.command && b.sendTo && b.receiveFrom && b.arm && b.check && b.finalize);
    zksim::detachAll();
    setenv("ZK_SIM_DEVICE", "genesys", 1);
#else
    GTEST_SKIP() << "built outside the project tree";
#endif
  }
  void TearDown() override {
    zksim::detachAll();
    // TearDown also runs after a skipped SetUp, when no handle was opened.
    if (b.handle) dlclose(b.handle);
  }
  Bundle b;
};

TEST_F(SimGenesysBundle, SettingAttachesTheSharedControllerAndRequestsReachIt) {
  ASSERT_EQ(1, b.find(0x1605));
  uint16_t first = 0, second = 0;
  ASSERT_EQ(0, b.init(0x1605, &first, &second));
  auto dev = zksim::genesys::shared();
  EXPECT_EQ(dev, zksim::match(0x1605));

  uint8_t pairs[4] = {0x2E, 0x80, 0x2F, 0x7F};
  // Request type 0x40 sends to the device and 0xC0 reads from it. Packet w carries register/value
  // pairs, s selects a register and r reads the selected one; w and s are reused below with other
  // data.
  zksim::SetupPacket w{0x40, 0x04, 0x83, 0, 4};
  ASSERT_EQ(0, b.command(&w, pairs));
  uint8_t sel = 0x2F;
  zksim::SetupPacket s{0x40, 0x0C, 0x83, 0, 1};
  ASSERT_EQ(0, b.command(&s, &sel));
  uint8_t v = 0;
  zksim::SetupPacket r{0xC0, 0x0C, 0x84, 0, 1};
  ASSERT_EQ(0, b.command(&r, &v));
  // 0x2F is the second pair in the request, so this also shows that parsing went on past the
  // first.
  EXPECT_EQ(0x7F, v);

  // A buffer write and its read-back through the bulk functions.
  uint8_t addr[4] = {0x2A, 0x1F, 0x2B, 0x68};
  ASSERT_EQ(0, b.command(&w, addr));
  uint8_t port = 0x3C;
  ASSERT_EQ(0, b.command(&s, &port));
  // The first byte is 1 for a write and 0 for the read further down; the fifth is the byte count,
  // here 4.
  uint8_t head[8] = {1, 0, 0x82, 0, 4, 0, 0, 0};
  zksim::SetupPacket h{0x40, 0x04, 0x82, 0, 8};
  ASSERT_EQ(0, b.command(&h, head));
  uint8_t out[512] = {9, 8, 7, 6};
  uint32_t n = 512;
  ASSERT_EQ(0, b.sendTo(out, &n));
  // Setting the same address again makes the read start where the write did.
  ASSERT_EQ(0, b.command(&w, addr));
  port = 0x45;
  ASSERT_EQ(0, b.command(&s, &port));
  // Six bytes are asked for because two zero bytes precede the four data bytes. The count n comes
  // back as 6 although 512 were offered.
  uint8_t readHead[8] = {0, 0, 0x82, 0, 6, 0, 0, 0};
  ASSERT_EQ(0, b.command(&h, readHead));
  uint8_t in[512] = {};
  n = 512;
  ASSERT_EQ(0, b.receiveFrom(in, &n));
  EXPECT_EQ(6u, n);
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 9, 8, 7, 6}), std::vector<uint8_t>(in, in + 6));

  dev->pressButton(1);
  ASSERT_EQ(0, b.arm());
  uint16_t id = 0;
  ASSERT_EQ(0, b.check(&id));
  EXPECT_EQ(4, id);
  EXPECT_EQ(0, b.finalize());
  EXPECT_EQ(0u, dev->count(EventKind::Violation));
}

}  // namespace
}  // namespace simtest

// Through the access-bundle stand-in: with ZK_SIM_DEVICE=kelvo the bundle
// attaches this process's simulated scanner, set up by ZK_SIM_KELVO, and the
// bundle's functions reach it the way the module's binding calls them.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "wire.h"

namespace simtest {
namespace {

using zksim::kelvo::Model;

// Loads the access bundle as a shared object, looks up its five functions by name and uses them to
// reach the simulated scanner living in the same process. The tests act on both ends: they send
// transfers through the bundle and read the result from the device object. Settings come from the
// environment, so a test sets the text first, then rebuilds the shared device, and only then lets
// the bundle find and open it. The last test needs no bundle and checks the settings parser alone.
struct Bundle {
  void* handle = nullptr;
  uint8_t (*find)(uint16_t) = nullptr;
  int32_t (*init)(uint32_t, uint16_t*, uint16_t*) = nullptr;
  int32_t (*command)(void*, uint8_t*) = nullptr;
  int32_t (*check)(uint16_t*) = nullptr;
  int32_t (*finalize)() = nullptr;
  template <class F>
  void bind(F& f, const char* name) {
    // dlsym gives null for a missing name, and the assertion in SetUp catches that before a test
    // calls through the pointer.
    f = reinterpret_cast<F>(dlsym(handle, name));
  }
  int control(uint8_t type, uint16_t value, std::vector<uint8_t>& data) {
    // Packs a USB setup packet: value low byte first, index 0, length in the last two bytes. Only
    // the low byte of the size is stored, so data must stay under 256 bytes; the callers here pass
    // at most 8.
    uint8_t setup[8] = {type, 0x0C, uint8_t(value), uint8_t(value >> 8), 0, 0, uint8_t(data.size()), 0};
    return command(setup, data.data());
  }
};

class KelvoBundle : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(ZK_BINARY_DIR)
    zk::clock::setMode(zk::clock::Mode::Manual);
    std::string path = std::string(ZK_BINARY_DIR) +
                       "/root/Library/Image Capture/Support/Zorvan-Keltor/zkAccess.bundle/Contents/Linux/zkAccess.so";
    b.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A skip in SetUp still runs TearDown, which is why the handle is tested there before it is
    // closed.
    if (!b.handle) GTEST_SKIP() << "no access bundle built: " << dlerror();
    b.bind(b.find, "zkUSBFindScanner");
    b.bind(b.init, "zkUSBInit");
    b.bind(b.command, "zkUSBCommand");
    b.bind(b.check, "zkUSBCheckButton");
    b.bind(b.finalize, "zkUSBFinalize");
    ASSERT_TRUE(b.find && b.init && b.command && b.check && b.finalize);
    zksim::detachAll();
    setenv("ZK_SIM_DEVICE", "kelvo", 1);
#else
    GTEST_SKIP() << "built outside the project tree";
#endif
  }
  void TearDown() override {
    zksim::detachAll();
    // The variable must go before the device is rebuilt, or the next test would inherit this one's
    // settings.
    unsetenv("ZK_SIM_KELVO");
    zksim::kelvo::replaceSharedFromEnvironment();
    if (b.handle) dlclose(b.handle);
  }
  // INQUIRY through the bundle, without a response check.
  std::string product() {
    std::vector<uint8_t> f = {0xC0, 0x04, 0, 0x12, 0, 0, 50, 0};
    EXPECT_EQ(b.control(0x40, 0x8F, f), 0);
    std::vector<uint8_t> answer;
    for (int at = 0; at < 50; at += 8) {
      // Offsets 0 to 40 take 8 bytes each and offset 48 takes the last 2.
      std::vector<uint8_t> piece(std::min(8, 50 - at));
      EXPECT_EQ(b.control(0xC0, 0x90, piece), 0);
      answer.insert(answer.end(), piece.begin(), piece.end());
    }
    // A read command ends with one zero byte from the host; a nonzero one is a violation.
    std::vector<uint8_t> zero = {0};
    EXPECT_EQ(b.control(0x40, 0x8F, zero), 0);
    return std::string(reinterpret_cast<const char*>(&answer[9]));
  }
  Bundle b;
};

TEST_F(KelvoBundle, TheSettingsTextChoosesTheModelAndTheBundleReachesIt) {
  // The stack text holds two sheets joined by a plus sign; the second also gives a back length,
  // 2900, after the slash.
  setenv("ZK_SIM_KELVO", "model=Quist,feederPresent=1,stack=3300+3300/2900", 1);
  auto dev = zksim::kelvo::replaceSharedFromEnvironment();
  ASSERT_EQ(b.find(0x1805), 1);
  uint16_t first = 0, second = 0;
  ASSERT_EQ(b.init(0x1805, &first, &second), 0);
  EXPECT_EQ(second, 4096);
  // product() leaves its response unfetched, so no further bridge command may follow here without
  // adding a violation.
  EXPECT_EQ(product(), "Xandor");
  EXPECT_EQ(dev->sheetsLeft(), 2u);
  dev->pressButton(4);
  uint16_t id = 0;
  ASSERT_EQ(b.check(&id), 0);
  // Ids are the button number plus one, since 0 means that no button was pressed.
  EXPECT_EQ(id, 5);
  EXPECT_EQ(b.finalize(), 0);
  EXPECT_EQ(dev->violations(), 0u) << dev->eventText();
}

TEST_F(KelvoBundle, TheDeviceOutlivesSessionsUntilAPowerCycle) {
  auto dev = zksim::kelvo::shared();
  ASSERT_EQ(b.find(0x1805), 1);
  dev->setNvram(1024, {9, 0, 0, 0});
  std::vector<uint8_t> f = {0x40, 0x04, 0, 0xC0, 0, 0, 4, 0};  // TEST SCANNER: flatbed lamp on
  ASSERT_EQ(b.control(0x40, 0x8F, f), 0);
  std::vector<uint8_t> p = {2, 1, 10, 10};
  ASSERT_EQ(b.control(0x40, 0x8F, p), 0);
  std::vector<uint8_t> ack(1);
  ASSERT_EQ(b.control(0xC0, 0x90, ack), 0);
  b.finalize();
  zksim::detachAll();
  ASSERT_EQ(b.find(0x1805), 1);  // attaches the same device again
  EXPECT_EQ(zksim::kelvo::shared(), dev);
  // The lamp lit in the first session is still on, so closing and detaching did not reset the
  // device. The power cycle below puts it out but keeps the NVRAM.
  EXPECT_EQ(dev->lampBits(), 0x02);
  dev->powerCycle();
  EXPECT_EQ(dev->lampBits(), 0x00);
  EXPECT_EQ(dev->nvram(1024, 1), std::vector<uint8_t>{9});
}

TEST_F(KelvoBundle, AnAbsentScannerIsNeverFound) {
  setenv("ZK_SIM_KELVO", "fault.absent=1", 1);
  zksim::kelvo::replaceSharedFromEnvironment();
  EXPECT_EQ(b.find(0x1805), 0);
}

TEST(KelvoSettings, TheSettingsTextSetsConfigurationAndSwitches) {
  Config c;
  Faults f;
  // The text mixes comma and semicolon separators, spaces after them, and decimal, hexadecimal and
  // negative numbers: 0x10 must arrive as 16.
  ASSERT_TRUE(zksim::kelvo::applySettings(
      c, f,
      "model=Vessum; adapterPresent=0, feederPresent=1, stack=3300+3000/2000, bulkHeaderZero=1,"
      "lampWarmupMillis=0x10, fault.sense=3/0x80/2, fault.senseOpcode=0x1B, fault.senseTimes=-1,"
      "fault.cancelAtLine=7, fault.cancelChannel3Only=1, fault.dOffset=-3, fault.nvramReadBackWrong=-1"));
  EXPECT_EQ(c.model, Model::Vessum);
  EXPECT_FALSE(c.adapterPresent);
  EXPECT_TRUE(c.feederPresent && c.bulkHeaderZero);
  ASSERT_EQ(c.stack.size(), 2u);
  EXPECT_EQ(c.stack[1].front, 3000u);
  EXPECT_EQ(c.stack[1].back, 2000u);
  EXPECT_EQ(c.lampWarmupMillis, 16u);
  EXPECT_EQ(f.sense.key, 3);
  EXPECT_EQ(f.sense.ascq, 2);
  EXPECT_EQ(f.sense.opcode, 0x1B);
  EXPECT_EQ(f.sense.times, -1);
  EXPECT_EQ(f.cancelAtLine, 7);
  EXPECT_TRUE(f.cancelChannel3Only);
  EXPECT_EQ(f.dOffset, -3);
  EXPECT_EQ(f.nvramReadBackWrong, -1);
  // These include an unknown model, a back length left empty, a sense with two of its three parts,
  // an unknown key and a key with no value.
  for (const char* bad : {"model=Other", "stack=0", "stack=3300/", "fault.sense=3/80", "lineStatus=300",
                          "nosuch=1", "feederPresent"}) {
    Config c2;
    Faults f2;
    EXPECT_FALSE(zksim::kelvo::applySettings(c2, f2, bad)) << bad;
    // Ulbrin is the model a fresh Config starts with, so a refused text must leave it in place.
    EXPECT_EQ(c2.model, Model::Ulbrin) << bad;
  }
}

}  // namespace
}  // namespace simtest

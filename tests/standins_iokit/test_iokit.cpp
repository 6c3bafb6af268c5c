// The IOKit USB stand-in: matching, the plug-in path to device and interface
// objects, exclusive open, configurations, pipes, stall, abort and the bus
// transcript, against a small device of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "IOKitChannel.h"
#include "IOUSBLib.h"
#include "zkclock.h"
#include "zksim_usb.h"

namespace {

// Drives the IOKit-style calls against a TestDevice attached to the simulated bus. matchServices
// finds the service, a Channel opens the device and then its interface, and transfers on these end
// in TestDevice's control, bulkIn and bulkOut, whose zksim results come back as IOReturn codes.
// The bus, transcript, clock mode and read timeout are shared by the whole process, so the fixture
// resets them around each test. Tests steer the device through its script, held and controlResult,
// and check its counters or the transcript afterwards.
constexpr uint16_t kVendor = 0x2F1D;
constexpr uint16_t kProduct = 0x8822;

// Answers control requests by echoing wValue, and bulk reads from a script
// of results; refuses opens while `held` counts down.
class TestDevice : public zksim::Device {
 public:
  explicit TestDevice(uint16_t product = kProduct) : product_(product) {}
  uint16_t vendorId() const override { return kVendor; }
  uint16_t productId() const override { return product_; }
  int control(const zksim::SetupPacket& s, uint8_t* data) override {
    last = s;
    // Bit 7 of the request type marks a device-to-host transfer, and only then is data written;
    // host-to-device requests here pass a null buffer. Value 0xFE11 with length 2 gives the bytes
    // 0x11 and 0x12.
    for (uint16_t i = 0; i < s.length && (s.requestType & 0x80); ++i) data[i] = uint8_t(s.value + i);
    return controlResult;
  }
  int bulkIn(uint8_t* data, uint32_t* count) override {
    // The abort test reads on a second thread while the first one aborts, so the script is touched
    // only under this lock.
    std::lock_guard<std::mutex> hold(m);
    int rc = script.empty() ? zksim::kOk : script.front();
    // Other results are used up by one read, but kErrWouldBlock stays in front, so a retried read
    // keeps waiting until the script is cleared or replaced. An empty script means success.
    if (!script.empty() && rc != zksim::kErrWouldBlock) script.pop_front();
    if (rc != zksim::kOk) {
      *count = 0;
      return rc;
    }
    for (uint32_t i = 0; i < *count; ++i) data[i] = uint8_t(i);
    return zksim::kOk;
  }
  int bulkOut(const uint8_t*, uint32_t*) override { return zksim::kOk; }
  void resetDevice() override { ++resets; }
  int openDevice() override {
    // Each refusal uses up one count, so a device with held at 29 refuses 29 opens and accepts the
    // 30th.
    if (held > 0) {
      --held;
      return zksim::kErrExclusive;
    }
    return zksim::kOk;
  }
  // Never reports a stall, so a pipe that stays stalled in these tests does so because the IOKit
  // layer remembers an earlier kErrPipe.
  bool stalled(uint8_t) const override { return false; }
  int clearStall(uint8_t) override {
    ++clears;
    return zksim::kOk;
  }
  void abortPipe(uint8_t) override {
    std::lock_guard<std::mutex> hold(m);
    // Drops a waiting kErrWouldBlock. Later reads find an empty script and succeed, so the aborted
    // code a pending read returns has to come from the layer above.
    script.clear();
  }
  void setScript(std::deque<int> s) {
    std::lock_guard<std::mutex> hold(m);
    script = std::move(s);
  }

  zksim::SetupPacket last{};
  int controlResult = zksim::kOk;
  int held = 0;
  int resets = 0;
  int clears = 0;

 private:
  uint16_t product_;
  std::mutex m;
  std::deque<int> script;
};

using zktest::matchServices;
using Channel = zktest::IOKitChannel;

class IOKit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Undoes the manual clock in case an earlier test stopped before restoring it.
    zk::clock::setMode(zk::clock::Mode::Real);
    ::unsetenv("ZK_SIM_DEVICE");
    zksim::detachAll();
    zksim::clearTranscript();
    // Taken with the bus emptied and before the test opens anything, so a test can show that it
    // released every object by returning to this count.
    baseline_ = zkIOLiveObjects();
    device = std::make_shared<TestDevice>();
    zksim::attach(device);
  }
  void TearDown() override {
    zksim::detachAll();
    // Five seconds in microseconds, put back because one test shortens it.
    zkIOSetReadTimeout(5'000'000);
    // The test body's Channel objects are already destroyed here, so a device still open was left
    // behind by the test.
    EXPECT_EQ(zkIOOpenDevices(), 0);
  }
  // Finds and opens the test device with its interface.
  void openChannel(Channel& ch) {
    auto found = matchServices(kIOUSBDeviceClassName, kVendor, kProduct);
    // ASSERT macros return from this helper only; the calling test carries on after a failure.
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(ch.openDevice(found[0]), kIOReturnSuccess);
    // The service handle is needed only to open the device; the channel keeps working after its
    // release.
    IOObjectRelease(found[0]);
    ASSERT_EQ(ch.openInterface(), kIOReturnSuccess);
  }
  std::shared_ptr<TestDevice> device;
  int baseline_ = 0;
};

TEST_F(IOKit, MatchingSelectsByClassVendorAndProduct) {
  // A second product of the same vendor, so that a match without a product id has two devices to
  // find.
  zksim::attach(std::make_shared<TestDevice>(0x1605));
  struct Case {
    const char* cls;
    int64_t vendor, product;
    size_t found;
  } cases[] = {
      {kIOUSBDeviceClassName, kVendor, kProduct, 1},
      {kIOUSBDeviceClassName, kVendor, 0x1605, 1},
      {kIOUSBDeviceClassName, kVendor, -1, 2},  // no product id: every device of the vendor
      {kIOUSBDeviceClassName, kVendor, 0x1234, 0},
      {kIOUSBDeviceClassName, 0x1111, kProduct, 0},
      {"IOUSBInterface", kVendor, kProduct, 0},
  };
  for (const auto& c : cases) {
    auto found = matchServices(c.cls, c.vendor, c.product);
    EXPECT_EQ(found.size(), c.found) << c.cls << " " << c.vendor << " " << c.product;
    // The caller owns each matched handle, and one left unreleased would keep the live count above
    // the baseline.
    for (auto s : found) EXPECT_EQ(IOObjectRelease(s), KERN_SUCCESS);
  }
  EXPECT_EQ(zkIOLiveObjects(), baseline_);
  EXPECT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, nullptr, nullptr), kIOReturnBadArgument);
  EXPECT_EQ(IOObjectRelease(0xDEAD), kIOReturnBadArgument);
}

TEST_F(IOKit, TheOpenedChannelReachesTheDeviceAndTheTranscript) {
  Channel ch;
  openChannel(ch);
  uint16_t v = 0, p = 0;
  uint8_t configs = 0, config = 0, endpoints = 0;
  EXPECT_EQ((*ch.dev)->GetDeviceVendor(ch.dev, &v), kIOReturnSuccess);
  EXPECT_EQ((*ch.dev)->GetDeviceProduct(ch.dev, &p), kIOReturnSuccess);
  EXPECT_EQ(v, kVendor);
  EXPECT_EQ(p, kProduct);
  EXPECT_EQ((*ch.dev)->GetNumberOfConfigurations(ch.dev, &configs), kIOReturnSuccess);
  EXPECT_EQ(configs, 1);
  EXPECT_EQ((*ch.dev)->GetConfiguration(ch.dev, &config), kIOReturnSuccess);
  EXPECT_EQ(config, 1);
  EXPECT_EQ((*ch.intf)->GetNumEndpoints(ch.intf, &endpoints), kIOReturnSuccess);
  ASSERT_EQ(endpoints, 3);
  struct Pipe {
    uint8_t direction, type;
  } expected[] = {{kUSBIn, kUSBBulk}, {kUSBOut, kUSBBulk}, {kUSBIn, kUSBInterrupt}};
  // Pipe numbers start at 1 because pipe 0 is the default control pipe, hence the pipe - 1 index
  // into expected.
  for (uint8_t pipe = 1; pipe <= 3; ++pipe) {
    // The 9s match no expected direction or type, so an output left unwritten fails the checks.
    uint8_t dir = 9, num = 0, type = 9, interval = 0;
    uint16_t maxPacket = 0;
    ASSERT_EQ((*ch.intf)->GetPipeProperties(ch.intf, pipe, &dir, &num, &type, &maxPacket, &interval), kIOReturnSuccess);
    EXPECT_EQ(dir, expected[pipe - 1].direction);
    EXPECT_EQ(type, expected[pipe - 1].type);
  }

  // Leaves out whatever opening the channel recorded, so the exact call list below starts with the
  // control request.
  zksim::clearTranscript();
  uint8_t buf[2] = {};
  IOUSBDevRequest req{0xC0, 0, 0xFE11, 0x0100, 2, buf, 0};
  ASSERT_EQ((*ch.intf)->ControlRequest(ch.intf, 0, &req), kIOReturnSuccess);
  EXPECT_EQ(req.wLenDone, 2u);
  EXPECT_EQ(buf[0], 0x11);
  EXPECT_EQ(device->last.index, 0x0100);
  // Reaches the device as a standard control request, which is why the transcript shows two
  // control entries.
  ASSERT_EQ((*ch.dev)->SetConfiguration(ch.dev, 1), kIOReturnSuccess);
  EXPECT_EQ(device->last.request, kUSBRqSetConfig);
  uint8_t data[64];
  // On entry the buffer size, on return the number of bytes read.
  uint32_t n = sizeof data;
  ASSERT_EQ((*ch.intf)->ReadPipe(ch.intf, 1, data, &n), kIOReturnSuccess);
  EXPECT_EQ(n, 64u);
  ASSERT_EQ((*ch.intf)->WritePipe(ch.intf, 2, data, 10), kIOReturnSuccess);
  ASSERT_EQ((*ch.dev)->ResetDevice(ch.dev), kIOReturnSuccess);
  EXPECT_EQ(device->resets, 1);
  EXPECT_EQ((*ch.dev)->GetConfiguration(ch.dev, &config), kIOReturnSuccess);
  EXPECT_EQ(config, 0);  // a reset leaves the device unconfigured

  auto t = zksim::transcript();
  std::vector<std::string> calls;
  for (const auto& e : t) calls.push_back(e.call);
  // The list is exact, so the GetConfiguration after the reset was answered without a bus call.
  EXPECT_EQ(calls, (std::vector<std::string>{"control", "control", "bulkIn", "bulkOut", "reset"}));
  EXPECT_EQ(t[0].data, (std::vector<uint8_t>{0x11, 0x12}));
  EXPECT_EQ(t[2].done, 64u);

  // Wrong pipes and directions are refused without reaching the device.
  EXPECT_EQ((*ch.intf)->ReadPipe(ch.intf, 2, data, &n), kIOReturnBadArgument);
  EXPECT_EQ((*ch.intf)->WritePipe(ch.intf, 1, data, 1), kIOReturnBadArgument);
  // The interface has three pipes, so 4 is the first number out of range.
  EXPECT_EQ((*ch.intf)->GetPipeStatus(ch.intf, 4), kIOReturnBadArgument);
  EXPECT_EQ((*ch.intf)->ControlRequest(ch.intf, 1, &req), kIOReturnBadArgument);
}

TEST_F(IOKit, TheDeviceIsExclusiveAndAHeldDeviceAnswersExclusiveAccess) {
  Channel first, second;
  openChannel(first);
  auto found = matchServices(kIOUSBDeviceClassName, kVendor, kProduct);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(second.openDevice(found[0]), kIOReturnExclusiveAccess);
  first.close();
  // The refused open still left second.dev filled in, so the same object can try again once the
  // first client has closed.
  EXPECT_EQ((*second.dev)->USBDeviceOpen(second.dev), kIOReturnSuccess);
  second.close();

  // Held by another client: the driver's 30 attempts see 30 refusals, or
  // the device on the 30th when it is held for 29.
  for (int heldFor : {30, 29}) {
    device->held = heldFor;
    Channel ch;
    IOReturn r = ch.openDevice(found[0]);
    // openDevice already made the first attempt. Held for 30, it and the 29 retries are all
    // refused; held for 29, the last retry succeeds.
    int attempts = 1;
    while (r == kIOReturnExclusiveAccess && attempts < 30) {
      r = (*ch.dev)->USBDeviceOpen(ch.dev);
      ++attempts;
    }
    EXPECT_EQ(attempts, 30);
    EXPECT_EQ(r, heldFor == 30 ? kIOReturnExclusiveAccess : kIOReturnSuccess);
  }
  IOObjectRelease(found[0]);
}

TEST_F(IOKit, TransfersNeedTheObjectsOpen) {
  Channel ch;
  openChannel(ch);
  uint8_t buf[4];
  uint32_t n = 4;
  IOUSBDevRequest req{0x40, 0, 0, 0, 0, nullptr, 0};
  (*ch.intf)->USBInterfaceClose(ch.intf);
  // The device itself is still open here; closing the interface alone is enough to refuse its pipe
  // and control calls.
  EXPECT_EQ((*ch.intf)->ReadPipe(ch.intf, 1, buf, &n), kIOReturnNotOpen);
  EXPECT_EQ((*ch.intf)->ControlRequest(ch.intf, 0, &req), kIOReturnNotOpen);
  (*ch.dev)->USBDeviceClose(ch.dev);
  EXPECT_EQ((*ch.dev)->DeviceRequest(ch.dev, &req), kIOReturnNotOpen);
  EXPECT_EQ((*ch.dev)->ResetDevice(ch.dev), kIOReturnNotOpen);
  // An interface cannot be opened on a device nobody opened.
  EXPECT_EQ((*ch.intf)->USBInterfaceOpen(ch.intf), kIOReturnNotOpen);
}

TEST_F(IOKit, DeviceAnswersBecomeTheirIOKitCodes) {
  Channel ch;
  openChannel(ch);
  struct Case {
    int device;
    IOReturn read;
  } cases[] = {
      {zksim::kErrNotResponding, kIOReturnNotResponding},
      {zksim::kErrTimeout, kIOUSBTransactionTimeout},
      {zksim::kErrOverrun, kIOReturnOverrun},
      {zksim::kErrNoDevice, kIOReturnNoDevice},
  };
  for (const auto& c : cases) {
    // One result per case, used up by the read below, so nothing carries over to the next case.
    device->setScript({c.device});
    uint8_t buf[8];
    uint32_t n = 8;
    EXPECT_EQ((*ch.intf)->ReadPipe(ch.intf, 1, buf, &n), c.read) << c.device;
    // A failed read must overwrite the requested 8 with 0, so callers do not take the buffer as
    // filled.
    EXPECT_EQ(n, 0u);
  }
  device->controlResult = zksim::kErrPipe;
  uint8_t b[2];
  IOUSBDevRequest req{0xC0, 0, 0, 0x0100, 2, b, 0};
  EXPECT_EQ((*ch.intf)->ControlRequest(ch.intf, 0, &req), kIOUSBPipeStalled);
  EXPECT_EQ(req.wLenDone, 0u);
}

TEST_F(IOKit, AStalledPipeStaysStalledUntilCleared) {
  Channel ch;
  openChannel(ch);
  // Holds a single stall, so the device would answer a second read with success; the second
  // refusal below comes from the remembered stall.
  device->setScript({zksim::kErrPipe});
  uint8_t buf[16];
  uint32_t n = 16;
  EXPECT_EQ((*ch.intf)->ReadPipe(ch.intf, 1, buf, &n), kIOUSBPipeStalled);
  EXPECT_EQ((*ch.intf)->GetPipeStatus(ch.intf, 1), kIOUSBPipeStalled);
  n = 16;
  EXPECT_EQ((*ch.intf)->ReadPipe(ch.intf, 1, buf, &n), kIOUSBPipeStalled);  // the device is not asked
  // A stall belongs to one pipe; pipe 2 is unaffected.
  EXPECT_EQ((*ch.intf)->GetPipeStatus(ch.intf, 2), kIOReturnSuccess);
  EXPECT_EQ((*ch.intf)->ClearPipeStall(ch.intf, 1), kIOReturnSuccess);
  EXPECT_EQ(device->clears, 1);
  EXPECT_EQ((*ch.intf)->GetPipeStatus(ch.intf, 1), kIOReturnSuccess);
  n = 16;
  EXPECT_EQ((*ch.intf)->ReadPipe(ch.intf, 1, buf, &n), kIOReturnSuccess);
  EXPECT_EQ(n, 16u);
}

TEST_F(IOKit, AbortEndsAPendingReadFromAnotherThread) {
  Channel ch;
  openChannel(ch);
  device->setScript({zksim::kErrWouldBlock});
  std::atomic<bool> started{false};
  auto pending = std::async(std::launch::async, [&] {
    uint8_t buf[32];
    uint32_t n = 32;
    // Set just before the call, so it shows only that the thread got this far; the sleep below
    // gives the read time to start waiting.
    started = true;
    IOReturn r = (*ch.intf)->ReadPipe(ch.intf, 1, buf, &n);
    return std::make_pair(r, n);
  });
  while (!started) std::this_thread::yield();
  zk::clock::sleepMicros(20'000);
  // A zero wait asks whether the read has finished. It must still be pending, or the abort would
  // have nothing to end.
  ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ((*ch.intf)->AbortPipe(ch.intf, 1), kIOReturnSuccess);
  auto [r, n] = pending.get();
  EXPECT_EQ(r, kIOReturnAborted);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(zksim::transcriptCount("abort"), 1u);
}

TEST_F(IOKit, APendingReadTimesOutOnTheClock) {
  // Nothing in this test moves the manual clock, so the waiting read has to advance it, and 50 ms
  // pass without a real delay.
  zk::clock::setMode(zk::clock::Mode::Manual);
  Channel ch;
  openChannel(ch);
  zkIOSetReadTimeout(50'000);
  device->setScript({zksim::kErrWouldBlock});
  uint8_t buf[8];
  uint32_t n = 8;
  const uint64_t before = zk::clock::nowMicros();
  EXPECT_EQ((*ch.intf)->ReadPipe(ch.intf, 1, buf, &n), kIOUSBTransactionTimeout);
  EXPECT_GE(zk::clock::nowMicros() - before, 50'000u);
  zk::clock::setMode(zk::clock::Mode::Real);
}

TEST_F(IOKit, AnUnpluggedDeviceAnswersNoDevice) {
  Channel ch;
  openChannel(ch);
  // The channel stays open across the unplugging, so its calls must notice that the device has
  // gone.
  zksim::detach(device);
  uint8_t buf[8];
  uint32_t n = 8;
  EXPECT_EQ((*ch.intf)->ReadPipe(ch.intf, 1, buf, &n), kIOReturnNoDevice);
  IOUSBDevRequest req{0x40, 0, 0, 0, 0, nullptr, 0};
  EXPECT_EQ((*ch.intf)->ControlRequest(ch.intf, 0, &req), kIOReturnNoDevice);
  // Relies on SetUp having unset ZK_SIM_DEVICE, since an empty bus would otherwise bring in a
  // simulator.
  EXPECT_TRUE(matchServices(kIOUSBDeviceClassName, kVendor, kProduct).empty());
}

TEST_F(IOKit, ReleasingTheLastReferenceClosesTheDevice) {
  {
    Channel ch;
    openChannel(ch);
    EXPECT_EQ(zkIOOpenDevices(), 1);
    (*ch.intf)->Release(ch.intf);
    (*ch.dev)->Release(ch.dev);  // without USBDeviceClose
    // Both references are already given up, so the channel must not hold the old pointers when it
    // goes out of scope.
    ch.intf = nullptr;
    ch.dev = nullptr;
  }
  EXPECT_EQ(zkIOOpenDevices(), 0);
  EXPECT_EQ(zkIOLiveObjects(), baseline_);
  // Exactly one close is recorded although USBDeviceClose was never called.
  EXPECT_EQ(zksim::transcriptCount("close"), 1u);
}

TEST_F(IOKit, AnEmptyBusTakesTheSimulatorNamedInTheSetting) {
  // The fixture's own device has the same ids and would be found first, so the bus has to be
  // emptied.
  zksim::detachAll();
  ::setenv("ZK_SIM_DEVICE", "rts8822", 1);
  // The setting matters only during this lookup; the simulator stays usable after it is unset.
  auto found = matchServices(kIOUSBDeviceClassName, kVendor, kProduct);
  ::unsetenv("ZK_SIM_DEVICE");
  ASSERT_EQ(found.size(), 1u);
  Channel ch;
  ASSERT_EQ(ch.openDevice(found[0]), kIOReturnSuccess);
  ASSERT_EQ(ch.openInterface(), kIOReturnSuccess);
  uint8_t b[2] = {};
  IOUSBDevRequest req{0xC0, 0, 0xFE11, 0x0100, 2, b, 0};  // USB speed register
  ASSERT_EQ((*ch.intf)->ControlRequest(ch.intf, 0, &req), kIOReturnSuccess);
  EXPECT_EQ(b[0] & 1, 1);
  IOObjectRelease(found[0]);
}

}  // namespace

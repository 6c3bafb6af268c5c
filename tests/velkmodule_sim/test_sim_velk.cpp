// velkmodule as the host loads it, over the real velkdriver and the
// simulated RTS8822 with its optical model: clean scans leave no violation
// and no refused request at the wire, the scan counter in NVRAM survives a
// reopen, a bulk error in the middle of a scan fails the read, and lamps,
// the lamp timer, buttons, NVRAM and a serial number reach the device.
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "VelkHost.h"
#include "zkclock.h"
#include "zksim_rts8822.h"

namespace {

using namespace velkhost;

const zktest::SimDriverRoot& RealRoot() {
  static zktest::SimDriverRoot root = [] {
    ::setenv("ZK_SIM_DEVICE", "rts8822", 1);
    ::setenv("ZK_SIM_RTS8822", "optical=1", 1);
    return zktest::SimDriverRoot("velkmod-sim", VELKDRIVER_BUNDLE_PATH, false);
  }();
  ::setenv("ZK_CLOCK", "scaled:20", 1);
  return root;
}

struct RootFirst {
  RootFirst() { RealRoot(); }
};
__attribute__((init_priority(101))) RootFirst g_rootFirst;

class VelkSim : public VelkHost {
 protected:
  const zktest::SimDriverRoot& Root() const override { return RealRoot(); }
  void SetUp() override {
    VelkHost::SetUp();
    device = zksim::rts8822::shared();
    ASSERT_NE(device, nullptr);
    // The process's device on the bus before the driver looks for it.
    if (zksim::attached().empty()) zksim::attach(device);
  }
  // Sets up and starts a scan; the buffer info comes back in info.
  void StartOk(const SCANNER_PARAMETERS& p, BUFFER_INFO& info) {
    DWORD err = 0;
    ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK) << err;
    ASSERT_EQ(scanner->GetBufferInfo(id, &p, &info, &err), S_OK) << err;
    ASSERT_EQ(scanner->StartScan(id, &err), S_OK) << "device error " << err << "\n" << device->eventText(100000);
  }
  // Reads n lines one at a time; the device error of the first failed read.
  DWORD ReadLines(const BUFFER_INFO& info, DWORD n) {
    std::vector<BYTE> line(info.dwBytesPerLine);
    for (DWORD i = 0; i < n; ++i) {
      DWORD err = 0;
      if (scanner->ReadScan(id, line.data(), info.dwBytesPerLine, &err) != S_OK) return err ? err : ~0u;
    }
    return 0;
  }
  void ExpectCleanWire() const {
    EXPECT_EQ(device->violations(), 0u) << device->eventText(40);
    EXPECT_EQ(device->refusedRequests(), 0u) << device->eventText(40);
  }
  uint32_t Counter() const {
    const std::vector<uint8_t> n = device->nvram();
    const size_t b = RT_NVRAM_WINDOW_BASE;
    return uint32_t(n[b]) << 24 | uint32_t(n[b + 1]) << 16 | uint32_t(n[b + 2]) << 8 | n[b + 3];
  }

  std::shared_ptr<zksim::rts8822::Rts8822Device> device;
};

TEST_F(VelkSim, ColourGreyAndPreviewScansAreCleanAtTheWire) {
  const struct {
    const char* name;
    SCANNER_PARAMETERS params;
  } rows[] = {
      {"grey at 16 bits", Params(Q_GREYSCALE, 16, 150, 20, 30, 80, 40)},
      {"colour at 8 bits", Params(Q_COLOR, 8, 150, 0, 0, 100, 40)},
      {"a grey preview", Params(Q_GREYSCALE, 8, 150, 0, 0, 100, 40, 0, Q_PREVIEW)},
      // The lowest native resolution, and one below it that the driver
      // scales from it (the host's capability record starts at 100 dpi, the
      // driver's check at 1).
      {"grey at 100 dpi", Params(Q_GREYSCALE, 8, 100, 0, 0, 100, 40)},
      {"a grey preview at 75 dpi", Params(Q_GREYSCALE, 8, 75, 0, 0, 100, 40, 0, Q_PREVIEW)},
      {"a colour preview at 75 dpi", Params(Q_COLOR, 8, 75, 0, 0, 100, 40, 0, Q_PREVIEW)},
  };
  OpenOk();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    BUFFER_INFO info{};
    StartOk(r.params, info);
    ASSERT_GT(info.dwPixelHeight, 0u);
    EXPECT_EQ(ReadLines(info, info.dwPixelHeight), 0u);
    DWORD err = 0;
    EXPECT_EQ(scanner->StopScan(id, &err), S_OK) << err;
    ExpectCleanWire();
  }
  Close();
}

TEST_F(VelkSim, TheScanCounterInNvramCountsEveryStartAcrossAReopen) {
  OpenOk();
  const uint32_t before = Counter();
  BUFFER_INFO info{};
  StartOk(Params(Q_COLOR, 8, 150, 0, 0, 50, 20), info);
  EXPECT_EQ(ReadLines(info, info.dwPixelHeight), 0u);
  DWORD err = 0;
  scanner->StopScan(id, &err);
  Close();
  EXPECT_EQ(Counter(), before + 1);
  OpenOk();
  StartOk(Params(Q_COLOR, 8, 150, 0, 0, 50, 20), info);
  EXPECT_EQ(ReadLines(info, info.dwPixelHeight), 0u);
  scanner->StopScan(id, &err);
  Close();
  EXPECT_EQ(Counter(), before + 2);
  ExpectCleanWire();
}

TEST_F(VelkSim, ABulkErrorInTheMiddleOfAScanFailsTheRead) {
  OpenOk();
  BUFFER_INFO info{};
  // Far more image than the driver's ring holds, so most of it is still in
  // the device when the error comes.
  StartOk(Params(Q_COLOR, 8, 600, 0, 0, 4000, 3000), info);
  ASSERT_GT(uint64_t{info.dwPixelHeight} * info.dwBytesPerLine, 16u << 20);
  ASSERT_EQ(ReadLines(info, 5), 0u);
  zksim::rts8822::Faults f = device->faults();
  f.bulkError = -1;
  device->setFaults(f);
  EXPECT_NE(ReadLines(info, info.dwPixelHeight - 5), 0u) << "a read after the error fails";
  f.bulkError = 0;
  device->setFaults(f);
  DWORD err = 0;
  scanner->StopScan(id, &err);
  Close();
}

TEST_F(VelkSim, LampRequestsLightAndPutOutTheDevicesLamps) {
  OpenOk();
  IXPA* xpa = Get<IXPA>(SLOT_IXPA);
  ASSERT_NE(xpa, nullptr);
  const struct {
    const char* name;
    HRESULT (*request)(IScanner*, IXPA*, DWORD, DWORD*);
    bool flatbed, transparency;
  } rows[] = {
      {"flatbed on", [](IScanner* s, IXPA*, DWORD id, DWORD* e) { return s->LampOn(id, e); }, true, false},
      {"flatbed off", [](IScanner* s, IXPA*, DWORD id, DWORD* e) { return s->LampOff(id, e); }, false, false},
      {"adapter on", [](IScanner*, IXPA* x, DWORD id, DWORD* e) { return x->XPALampOn(id, e); }, false, true},
      {"adapter off", [](IScanner*, IXPA* x, DWORD id, DWORD* e) { return x->XPALampOff(id, e); }, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    DWORD err = 0;
    ASSERT_EQ(r.request(scanner, xpa, id, &err), S_OK) << err;
    EXPECT_EQ(device->lampOn(0), r.flatbed);
    EXPECT_EQ(device->lampOn(1), r.transparency);
  }
  ExpectCleanWire();
  Close();
}

TEST_F(VelkSim, APressedButtonIsReportedAtItsIndex) {
  OpenOk();
  IButton* buttons = Get<IButton>(SLOT_IBUTTON);
  ASSERT_NE(buttons, nullptr);
  device->pressButton(3);
  BYTE states[4] = {9, 9, 9, 9};
  DWORD err = 0;
  ASSERT_EQ(buttons->GetButtonStateEx(id, 4, states, &err), S_OK) << err;
  EXPECT_EQ(std::vector<BYTE>(states, states + 4), (std::vector<BYTE>{0, 0, 1, 0}));
  ExpectCleanWire();
  Close();
}

TEST_F(VelkSim, NvramWritesAreReadBackAndReachTheDevice) {
  OpenOk();
  INVRAM* nvram = Get<INVRAM>(SLOT_INVRAM);
  ASSERT_NE(nvram, nullptr);
  BYTE bytes[5] = {1, 2, 3, 4, 5};
  DWORD done = 0, err = 0;
  ASSERT_EQ(nvram->WriteNVRAM(id, 10, 5, bytes, &done, &err), S_OK) << err;
  BYTE back[5] = {};
  ASSERT_EQ(nvram->ReadNVRAM(id, 10, 5, back, &done, &err), S_OK) << err;
  EXPECT_EQ(std::vector<BYTE>(back, back + 5), std::vector<BYTE>(bytes, bytes + 5));
  const std::vector<uint8_t> n = device->nvram();
  EXPECT_EQ(std::vector<uint8_t>(n.begin() + RT_NVRAM_WINDOW_BASE + 10, n.begin() + RT_NVRAM_WINDOW_BASE + 15),
            std::vector<uint8_t>(bytes, bytes + 5));
  ExpectCleanWire();
  Close();
}

// The lamp timer reaches the device (0xE946 bit 4 on, 0xE947 the count of
// 22.37 s periods); a scan runs with it off and gives it back at its stop,
// and so does a start that fails.
TEST_F(VelkSim, TheLampTimerReachesTheDeviceAndIsOffWhileAScanRuns) {
  OpenOk();
  auto* timer = Get<ILampTimer>(SLOT_ILAMPTIMER);
  ASSERT_NE(timer, nullptr);
  const auto armed = [&] { return (device->reg(0xE946) & 0x10) != 0; };
  const struct {
    WORD minutes;
    bool on;
    uint8_t count;  // when on
  } rows[] = {{30, true, 80}, {200, true, 255}, {0, false, 0}, {30, true, 80}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.minutes);
    DWORD err = 0;
    ASSERT_EQ(timer->SetLampTimer(id, r.minutes, &err), S_OK) << err;
    EXPECT_EQ(armed(), r.on);
    if (r.on) {
      EXPECT_EQ(device->reg(0xE947), r.count);
    }
  }
  BUFFER_INFO info{};
  StartOk(Params(Q_COLOR, 8, 150, 0, 0, 50, 20), info);
  EXPECT_FALSE(armed()) << "no timer while scanning";
  EXPECT_EQ(ReadLines(info, info.dwPixelHeight), 0u);
  DWORD err = 0;
  EXPECT_EQ(scanner->StopScan(id, &err), S_OK) << err;
  EXPECT_TRUE(armed()) << "the stop gives the timer back";
  EXPECT_EQ(device->reg(0xE947), 80);
  ExpectCleanWire();

  // A start that fails (no light for the calibration) gives it back too.
  zksim::rts8822::Faults f = device->faults();
  f.darkLamp = true;
  device->setFaults(f);
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 0, 0, 50, 20);
  ASSERT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK) << err;
  ASSERT_EQ(scanner->GetBufferInfo(id, &p, &info, &err), S_OK) << err;
  EXPECT_EQ(scanner->StartScan(id, &err), E_FAIL);
  EXPECT_EQ(err, DWORD{QERR_CALIBRATION_FAILED});
  EXPECT_TRUE(armed()) << "a failed start gives the timer back";
  EXPECT_EQ(device->reg(0xE947), 80);
  f.darkLamp = false;
  device->setFaults(f);
  Close();
}

// With the timer armed the lit lamp goes out once the device has been idle
// for the timer's count, not before (the clock is scaled, so this takes a
// couple of seconds).
TEST_F(VelkSim, TheLampTimerPutsTheLampOutAfterItsTime) {
  OpenOk();
  auto* timer = Get<ILampTimer>(SLOT_ILAMPTIMER);
  ASSERT_NE(timer, nullptr);
  DWORD err = 0;
  ASSERT_EQ(scanner->LampOn(id, &err), S_OK) << err;
  ASSERT_EQ(timer->SetLampTimer(id, 1, &err), S_OK) << err;  // 2 counts of 22.37 s
  const uint64_t armed = zk::clock::nowMicros(), due = 2 * zksim::rts8822::kLampTimerUnitMicros;
  uint64_t out = 0;
  for (uint64_t t = armed; t - armed < 3 * due; t = zk::clock::nowMicros()) {
    const bool lit = device->lampOn(0);
    if (!lit) {
      out = t - armed;
      break;
    }
    zk::clock::sleepMicros(500'000);
  }
  EXPECT_GE(out, due - 1'000'000) << "not before its time";
  EXPECT_LT(out, due + 5'000'000) << "soon after it";
  BYTE lit = 1;
  EXPECT_EQ(scanner->GetLampStatus(id, &lit, &err), S_OK) << err;
  EXPECT_EQ(lit, 0) << "the module reads the lamp out";
  ExpectCleanWire();
  Close();
}

// A serial number written through the NVRAM wrapper lands in the window at
// offset 25 and as the USB string descriptor at NVRAM 0 (its check byte
// makes the descriptor's bytes sum to 0x5A), and reads back after a reopen.
TEST_F(VelkSim, ASerialNumberWrittenThroughTheWrapperReachesTheDeviceAndSurvivesAReopen) {
  OpenOk();
  auto* wrapper = Get<INVRAMWrapper>(SLOT_INVRAMWRAPPER);
  ASSERT_NE(wrapper, nullptr);
  DWORD err = 0;
  ASSERT_EQ(wrapper->SetNVRAMString(id, 1, L"ZK4711", &err), S_OK) << err;
  const std::vector<uint8_t> n = device->nvram();
  const size_t at = RT_NVRAM_WINDOW_BASE + RT_NVRAM_SERIAL_OFFSET;
  EXPECT_EQ(std::string(n.begin() + at, n.begin() + at + 6), "ZK4711");
  EXPECT_EQ(n[at + 6], 0) << "the rest of the field is cleared";
  EXPECT_EQ(n[0], 2 + 2 * 6);
  EXPECT_EQ(n[1], 3);
  std::string descriptor;
  for (size_t i = 2; i < 14; i += 2) {
    descriptor += char(n[i]);
    EXPECT_EQ(n[i + 1], 0);
  }
  EXPECT_EQ(descriptor, "ZK4711");
  unsigned sum = 0;
  for (size_t i = 0; i <= 32; ++i) sum += n[i];
  EXPECT_EQ(sum & 0xFF, 0x5Au);
  Close();
  OpenOk();
  wrapper = Get<INVRAMWrapper>(SLOT_INVRAMWRAPPER);
  wchar_t* text = nullptr;
  ASSERT_EQ(wrapper->GetNVRAMString(id, 1, &text, &err), S_OK) << err;
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::wcscmp(text, L"ZK4711"), 0);
  std::free(text);
  ExpectCleanWire();
  Close();
}

}  // namespace

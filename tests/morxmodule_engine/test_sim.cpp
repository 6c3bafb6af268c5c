// The engine's lower layers against the simulated Genesys controller, through
// the real device-I/O functions and the access-bundle stand-in: each layer's
// main path and its failures, asserted on the controller's decoded log.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Asic.h"
#include "GLAPI.h"
#include "WireChip.h"
#include "zkclock.h"
#include "zksim_genesys.h"

using namespace morx;
namespace gs = zksim::genesys;
using Bytes = std::vector<uint8_t>;

namespace {

// Runs the engine's real layers against a simulated controller that each test gets new. The tests
// act through ScanCtrl, Asic or GLAPI, then check the controller's own registers, memory and event
// log through dev, so a value counts as sent only when it arrived there.
class MorxSim : public ::testing::Test {
 protected:
  // Fresh replaces this pointer, so a test that changes the configuration must call Fresh before
  // it sets faults or reads counts; otherwise these would belong to the former device.
  std::shared_ptr<gs::GenesysDevice> dev;

  // The clock start is set after AttachChip, which sets up the clock as well. The last step puts a
  // device with the default configuration on the bus, so a test calls Fresh itself only when it
  // needs another one.
  void SetUp() override {
    morxtest::AttachChip();  // root, clock, empty bus
    zksim::detachAll();
    zk::clock::setStartMicros(20'000'000);
    Fresh({});
  }
  void TearDown() override { zksim::detachAll(); }
  // Detaches before attaching, so the bus does not carry the former device next to the new one.
  void Fresh(gs::Config config) {
    zksim::detachAll();
    dev = gs::replaceShared(config);
    zksim::attach(dev);
  }
  // Edits a copy of the current faults and writes it back, so fields the callback leaves alone
  // stay in force. A test that moves from one fault to another therefore resets with f = {} or
  // clears the old field by hand.
  void Faults(const std::function<void(gs::Faults&)>& f) {
    gs::Faults x = dev->faults();
    f(x);
    dev->setFaults(x);
  }
  std::string Log() const { return dev->eventText(60); }
  // Protocol violations and requests the controller refused.
  size_t Violations() const {
    // Adds both kinds, which suits tests that expect no trouble at all. Tests that inject failing
    // requests count Violation alone, because Failed entries are then expected.
    return dev->count(gs::EventKind::Violation) + dev->count(gs::EventKind::Failed);
  }
  // Gives 1, 14, 27 and so on. As 13 is odd, the values repeat only after 256 bytes, so data
  // displaced by any distance that is not a multiple of 256 fails the comparison.
  Bytes Pattern(size_t n) const {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + 1);
    return v;
  }
};

}  // namespace

TEST_F(MorxSim, DescriptorAndConnectionType) {
  for (bool high : {true, false}) {
    gs::Config c;
    c.highSpeed = high;
    Fresh(c);
    ScanCtrl sc;
    WORD vendor = 0, product = 0;
    ASSERT_TRUE(sc.GetID(&vendor, &product));
    EXPECT_EQ(vendor, gs::kVendorId);
    EXPECT_EQ(product, gs::kProductModel3);
    sc.BindDevice(nullptr);
    EXPECT_EQ(sc.PacketSize(), high ? 512u : 64u);
    EXPECT_EQ(Violations(), 0u) << Log();
  }
}

// Buffer memory: a multi-piece write continues its region; every read starts
// with the 2-byte lead.
TEST_F(MorxSim, BufferMemoryRoundTrip) {
  ScanCtrl sc;
  sc.BindDevice(nullptr);
  const Bytes big = Pattern(130000);
  ASSERT_TRUE(sc.WriteBuffer(0x0000, big.data(), static_cast<DWORD>(big.size()))) << Log();
  EXPECT_EQ(dev->memory(0, big.size()), big);
  // The 130000 bytes go out under three headers, and the comparison of the whole region from
  // address 0 shows that the later pieces continue where the one before ended.
  EXPECT_EQ(dev->count(gs::EventKind::BulkHeader), 3u);
  const Bytes rec = Pattern(384);
  ASSERT_TRUE(sc.WriteBuffer(0x1F68, rec.data(), 384));
  // Two bytes more than the 384 written, to make room for the lead; the data is compared from
  // offset 2.
  Bytes back(386);
  ASSERT_TRUE(sc.ReadBuffer(0x1F68, back.data(), 386)) << Log();
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(back[1], 0);
  EXPECT_TRUE(std::equal(rec.begin(), rec.end(), back.begin() + 2));
  EXPECT_EQ(Violations(), 0u) << Log();
}

TEST_F(MorxSim, BulkFaultsFailCleanly) {
  ScanCtrl sc;
  sc.BindDevice(nullptr);
  const Bytes rec = Pattern(1000);
  ASSERT_TRUE(sc.WriteBuffer(0x0100, rec.data(), 1000));
  Bytes back(1002);
  // Short pieces: the transport keeps reading behind what arrived.
  Faults([](gs::Faults& f) { f.shortBulkIn = 100; });
  // If 100 bytes arrive at a time, the 1002 bytes need eleven reads: ten full ones and one of 2
  // bytes.
  ASSERT_TRUE(sc.ReadBuffer(0x0100, back.data(), 1002)) << Log();
  EXPECT_TRUE(std::equal(rec.begin(), rec.end(), back.begin() + 2));
  // Zero-length answers, failed and oversize reads: failure, no endless loop.
  for (int variant = 0; variant < 3; ++variant) {
    // The reset also removes the short pieces set above, so each variant runs with exactly one
    // fault: 0 empty answers, 1 failed reads, 2 answers that are 64 bytes too long.
    Faults([&](gs::Faults& f) {
      f = {};
      f.zeroLengthBulkIn = variant == 0;
      f.failBulkIn = variant == 1;
      f.oversizeBulkIn = variant == 2 ? 64 : 0;
    });
    EXPECT_FALSE(sc.ReadBuffer(0x0100, back.data(), 1002)) << variant;
  }
  // The transport gave up on each transfer and began the next afresh.
  EXPECT_EQ(dev->count(gs::EventKind::Violation), 0u) << Log();
  Faults([](gs::Faults& f) {
    f = {};
    f.failBulkOut = true;
  });
  EXPECT_FALSE(sc.WriteBuffer(0x0100, rec.data(), 1000));
  Faults([](gs::Faults& f) { f = {}; });
  // With the fault removed the same controller object must write again, so a failed transfer may
  // not leave it in a state that blocks the next one.
  EXPECT_TRUE(sc.WriteBuffer(0x0100, rec.data(), 1000));
  EXPECT_EQ(dev->memory(0x0100, 1000), rec);
  EXPECT_EQ(dev->count(gs::EventKind::Violation), 0u) << Log();
  // A failing control request fails the write that needs it.
  Faults([&](gs::Faults& f) {
    f = {};
    // The count starts at the next request and hits that one alone: the first register write fails
    // and the same write right after it succeeds.
    f.failRequestAt = 1;
  });
  EXPECT_FALSE(sc.WriteRegister(0x29, 0x80));
  EXPECT_TRUE(sc.WriteRegister(0x29, 0x80));
}

// A buffer write polls the busy state and sleeps between polls. Three busy answers only delay it,
// which shows in the growing slept time; 1 << 30 of them outlast its wait limit, so the write has
// to give up and return failure instead of polling on.
TEST_F(MorxSim, DmaBusyDelaysTheBufferWrite) {
  ScanCtrl sc;
  Faults([](gs::Faults& f) { f.dmaBusyPolls = 3; });
  const Bytes rec = Pattern(16);
  const uint64_t slept = zk::clock::sleptMicros();
  ASSERT_TRUE(sc.WriteBuffer(0x20C0, rec.data(), 16)) << Log();
  EXPECT_GT(zk::clock::sleptMicros(), slept);
  EXPECT_EQ(dev->memory(0x20C0, 16), rec);
  Faults([](gs::Faults& f) { f.dmaBusyPolls = 1 << 30; });
  EXPECT_FALSE(sc.WriteBuffer(0x20C0, rec.data(), 16));
}

TEST_F(MorxSim, BufferedSetupGoesOutInOneRequestInRegisterOrder) {
  ScanCtrl sc;
  sc.SetIOMode(kIoBuffered);
  sc.WriteRegister(0x38, 0x2A);
  sc.WriteRegister(0x2C, 0x01);
  sc.WriteRegister(0x2D, 0x2C);
  sc.WriteRegister(0x38, 0x2B);
  sc.WriteRegister(0x39, 0xF0);
  // Cleared just before the flush, so the log holds only what the mode change sends.
  dev->clearEvents();
  ASSERT_TRUE(sc.SetIOMode(kIoImmediate));
  const auto w = dev->events(gs::EventKind::RegWrite);
  // Five writes give four entries, as 0x38 was written twice and only its last value, 0x2B, goes
  // out. Sorted by register the order is 0x2C, 0x2D, 0x38, 0x39, which puts 0x38 at index 2.
  ASSERT_EQ(w.size(), 4u) << Log();
  EXPECT_EQ(w[0].a, 0x2Cu);
  EXPECT_EQ(w[2].a, 0x38u);
  EXPECT_EQ(w[2].b, 0x2Bu);
  // The same request number on the first and last entry proves that all four travelled together.
  EXPECT_EQ(w[0].request, w[3].request);
  EXPECT_EQ(dev->reg(0x38), 0x2B);
}

// Bring-up on a cold chip, then a second session on the warm chip, then a
// power cycle.
TEST_F(MorxSim, DriverStartColdWarmAndAfterPowerCycle) {
  {
    // The inner scope destroys each GLAPI before the next session starts, so what the second one
    // finds can come only from the chip and not from leftover driver state.
    GLAPI api;
    ASSERT_TRUE(api.InitializeDriver());
    // Already set after InitializeDriver, before the scanner is initialised: the clock register
    // does not wait for the register upload.
    EXPECT_EQ(dev->usbReg(0x10), 0xA4);
    ASSERT_TRUE(api.InitializeScanner()) << Log();
    EXPECT_TRUE(dev->chipPowered());
    // The state word is written on the cold start with the lamp select, here 1, in its last byte.
    // Later sessions read the select back from there.
    EXPECT_EQ(dev->memory(0x20C0, 4), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(dev->afe(0x01), 0x23);
    EXPECT_EQ(dev->afe(0x03), 0x1F);
    EXPECT_EQ(dev->reg(0x05), 0x80);
    EXPECT_EQ(dev->reg(0x00), 0x09);  // the Toshiba table's record for register 0x00
    EXPECT_EQ(api.Ctrl().Shared().lampSelect, 1);
    api.TerminateDriver();
  }
  dev->clearEvents();
  {
    GLAPI api;
    ASSERT_TRUE(api.InitializeDriver());
    ASSERT_TRUE(api.InitializeScanner()) << Log();
    // One memory read and no write mark the warm path: the chip still has power, so the stored
    // state word is fetched and not replaced.
    EXPECT_EQ(dev->count(gs::EventKind::MemRead), 1u) << Log();
    EXPECT_EQ(dev->count(gs::EventKind::MemWrite), 0u);
    EXPECT_EQ(dev->reg(0x06) & 0x10, 0x10);  // the upload kept the power bit
    EXPECT_EQ(api.Ctrl().Shared().lampSelect, 1);
  }
  dev->powerCycle();
  dev->clearEvents();
  {
    GLAPI api;
    ASSERT_TRUE(api.InitializeDriver());
    ASSERT_TRUE(api.InitializeScanner());
    // Losing power brings back the cold path, which writes the state word once more.
    EXPECT_EQ(dev->count(gs::EventKind::MemWrite), 1u) << Log();
    EXPECT_TRUE(dev->chipPowered());
  }
  EXPECT_EQ(Violations(), 0u) << Log();
}

TEST_F(MorxSim, DriverStartFailsWhenTheUploadFails) {
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  Faults([](gs::Faults& f) {
    // Set after InitializeDriver has succeeded, so the failure falls into InitializeScanner.
    // Together the two fields make every request from the next one on fail.
    f.failRequestAt = 1;
    f.failAllFrom = true;
  });
  EXPECT_FALSE(api.InitializeScanner());
  EXPECT_EQ(api.ErrorByte(), GLAPI::kInitError);
}

TEST_F(MorxSim, GammaAndSlopeTablesLandInMemory) {
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  ASSERT_TRUE(api.InitializeScanner());
  ScanCtrl& sc = api.Ctrl();
  WORD table[256];
  // Falls from 65535 at index 0 to 0 at index 255, since 255 * 257 = 65535. All entries differ, so
  // an entry in the wrong place is noticed.
  for (int i = 0; i < 256; ++i) table[i] = static_cast<WORD>(65535 - i * 257);
  ASSERT_TRUE(sc.SetGammaTable(3, table)) << Log();
  const auto words = dev->sram(0x200, 256);
  ASSERT_EQ(words.size(), 256u);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(words[i], table[i]) << i;
  auto p = tagScanParameter{};
  p.wXResolution = 600;
  p.wYResolution = 600;
  // The resolution has to be known before the speed is set; the speed call then builds the slope
  // table and writes it to the chip.
  ASSERT_TRUE(api.SetScanParameter(&p));
  ASSERT_TRUE(api.SetScanAbsSpeed(1000)) << Log();
  EXPECT_FALSE(sc.SlopeWriteFailed());
  const Bytes slope = dev->memory(0x2020, 8);
  SlopeTblRec t;
  const DWORD n = api.GetAbsoluteSlope(1000, &t);
  // Computes the same slope again without the chip, as the reference for the memory contents. At
  // least four entries are needed for the comparison below.
  ASSERT_GE(n, 4u);
  // Table words lie in memory low byte first, so entry i is rebuilt from bytes 2i and 2i + 1.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(slope[2 * i] | slope[2 * i + 1] << 8, t.table[i]) << i;
  // The register counts steps in pairs, rounded up: 5 or 6 table entries both give 3.
  EXPECT_EQ(dev->reg(0x21), static_cast<uint8_t>((n + 1) / 2));
  EXPECT_EQ(Violations(), 0u) << Log();
}

TEST_F(MorxSim, LampAndFrontEnd) {
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  ASSERT_TRUE(api.InitializeScanner());
  ScanCtrl& sc = api.Ctrl();
  ASSERT_TRUE(sc.SetLampOnOff(0, 1));
  EXPECT_TRUE(dev->lampOn(0));
  // LampState probes the lamp by changing the PWM register for a moment, so the next check
  // compares register 0x29 with the image to make sure the old value is back.
  EXPECT_TRUE(sc.LampState()) << Log();
  EXPECT_EQ(dev->reg(0x29), sc.Image(0x29));  // PWM restored after the probe
  ASSERT_TRUE(sc.SetLampWatchDog(0x1E));
  EXPECT_EQ(dev->reg(0x03) & 0x1F, 0x1E);
  ASSERT_TRUE(sc.EnableLampWatchDog(1));
  EXPECT_EQ(dev->reg(0x03) & 0x90, 0x90);
  ASSERT_TRUE(sc.SetLampOnOff(0, 0));
  EXPECT_FALSE(dev->lampOn(0));
  ASSERT_TRUE(sc.WriteAFERegister(0x28, 0x1A5));
  EXPECT_EQ(dev->afe(0x28), 0x1A5);
  WORD v = 0;
  ASSERT_TRUE(sc.ReadAFERegister(0x28, &v));
  // The write carries nine bits, 0x1A5, but the read returns only the low eight, 0xA5. A caller
  // that needs the ninth bit cannot get it from ReadAFERegister.
  EXPECT_EQ(v, 0xA5);
  // Twelve groups cross a 64-byte piece boundary; the window state carries over.
  std::vector<AFE_Reg> pairs;
  // Registers 0x20 to 0x22 take turns, so the last write to each wins: 0x20 ends with the value of
  // i = 9, which is 19, and 0x22 with that of i = 11, which is 21.
  for (int i = 0; i < 12; ++i) pairs.push_back({static_cast<BYTE>(0x20 + i % 3), static_cast<BYTE>(10 + i)});
  ASSERT_TRUE(sc.WriteAFEMultiRegister(pairs.data(), 12));
  EXPECT_EQ(dev->afe(0x20), 19);
  EXPECT_EQ(dev->afe(0x22), 21);
  Faults([](gs::Faults& f) { f.lampDead = true; });
  sc.SetLampOnOff(0, 1);
  EXPECT_FALSE(sc.LampState());
  EXPECT_EQ(Violations(), 0u) << Log();
}

TEST_F(MorxSim, EepromWordsThroughTheGpio) {
  ScanCtrl sc;
  // The direction must be set before the words are clocked through the GPIO pins; the test puts it
  // back to 1 at the end.
  sc.SetExtGPIODir(7);
  sc.EEPROM_EnableWrite(1);
  sc.EEPROM_WriteData(5, 0xA55A);
  // 0x46 is 0x40 + 6, and the 0x40 does not take part in the word address.
  sc.EEPROM_WriteData(0x46, 0x1234);  // reaches word 6
  sc.EEPROM_EnableWrite(0);
  EXPECT_FALSE(dev->eepromWriteEnabled());
  WORD w = 0;
  sc.EEPROM_ReadData(5, &w);
  EXPECT_EQ(w, 0xA55A) << Log();
  sc.EEPROM_ReadData(6, &w);
  EXPECT_EQ(w, 0x1234);
  // Looks into the device's own store, so the read path cannot hide an error that the write path
  // makes in the same way.
  EXPECT_EQ(dev->eepromWords()[5], 0xA55A);
  // Disabled: a write frame changes nothing.
  sc.EEPROM_WriteData(5, 0x0001);
  sc.EEPROM_ReadData(5, &w);
  EXPECT_EQ(w, 0xA55A);
  EXPECT_FALSE(sc.EepromFault());
  Faults([](gs::Faults& f) { f.eepromAbsent = true; });
  sc.EEPROM_ReadData(5, &w);
  // A missing part gives sixteen zero bits and, further down, a data line stuck high gives sixteen
  // ones. Both look like ordinary words in the value itself.
  EXPECT_EQ(w, 0x0000);
  Faults([](gs::Faults& f) {
    // Faults keeps earlier fields, so the absent part has to be put back before the stuck line can
    // be tested.
    f.eepromAbsent = false;
    f.eepromDoStuckHigh = true;
  });
  sc.EEPROM_ReadData(5, &w);
  EXPECT_EQ(w, 0xFFFF);
  sc.SetExtGPIODir(1);
  EXPECT_EQ(Violations(), 0u) << Log();
}

TEST_F(MorxSim, MicroCommandsAndReplies) {
  gs::Config c;
  c.ccdType = 1;
  c.firmwareVersion = 45;
  c.adapterPresent = true;
  c.feederPresent = true;
  Fresh(c);
  Asic bus;
  ScanCtrl& sc = bus.Ctrl();
  ASSERT_TRUE(sc.InitiateBus());
  EXPECT_EQ(bus.GetCCDType(), 1) << Log();
  char text[8] = {};
  bus.GetFirmwareVersion(text);
  // The version number 45 is turned into text with two decimals.
  EXPECT_STREQ(text, "0.45");
  bus.m_dwXpaAdapterFlag = 0xFFFFFFFF;
  EXPECT_TRUE(bus.GetDeviceStatus(1)) << Log();
  EXPECT_TRUE(bus.GetDeviceStatus(2));
  sc.Shared().lampSelect = 1;
  bus.SetErrorCode(3);
  EXPECT_EQ(dev->microErrorCode(), 3);
  EXPECT_EQ(dev->microLed(), 0xB0);
  EXPECT_EQ(bus.SwitchButtonResponse(1), 0);
  EXPECT_TRUE(dev->microButtonResponse());
  bus.SetLampInstantWarmupState(1);
  BYTE state = 0;
  bus.GetLampInstantWarmupState(&state);
  EXPECT_EQ(state, dev->microInstantWarmup());
  BYTE hatch = 0, paper = 0;
  bus.CheckADFState(&hatch, &paper);
  EXPECT_EQ(hatch, 1);
  EXPECT_EQ(paper, 1);
  float length = 0;
  EXPECT_EQ(bus.FeedADFPaper(&length), 0) << Log();
  // The micro reports the length in tenths, so 117 becomes 11.7.
  EXPECT_FLOAT_EQ(length, 11.7f);
  // The micro is ready again only when the whole reply has been taken; a nibble left behind would
  // shift the answer to the next command.
  EXPECT_TRUE(dev->microReady());
  EXPECT_EQ(Violations(), 0u) << Log();
}

TEST_F(MorxSim, SilentAndNeverReadyMicro) {
  gs::Config c;
  c.adapterPresent = true;
  c.feederPresent = true;
  Fresh(c);
  Asic bus;
  ScanCtrl& sc = bus.Ctrl();
  sc.InitiateBus();
  bus.m_dwXpaAdapterFlag = 0xFFFFFFFF;
  Faults([](gs::Faults& f) { f.micro = gs::MicroMode::Silent; });
  // A micro that takes commands but sends no reply counts as adapter and feeder absent, although
  // both are configured as present.
  EXPECT_FALSE(bus.GetDeviceStatus(1));
  EXPECT_FALSE(bus.GetDeviceStatus(2));
  Faults([](gs::Faults& f) { f.micro = gs::MicroMode::NeverReady; });
  const uint64_t before = dev->controlRequests();
  const BYTE cmd[2] = {0x54, 0x00};
  // The wait for readiness is limited by a number of polls: the call returns after at least 10000
  // control requests. The 0 here differs from the non-zero result that failing requests give.
  EXPECT_EQ(sc.WriteExtCmd(cmd, 2), 0);
  EXPECT_GE(dev->controlRequests() - before, 10000u);
}

TEST_F(MorxSim, ButtonsThroughTheInterruptPipe) {
  Asic bus;
  ScanCtrl& sc = bus.Ctrl();
  dev->pressButton(1);
  // Button n is reported as bit n, so button 1 gives 0x0002. Reading takes the press off the pipe,
  // which is why the second call returns 0.
  EXPECT_EQ(bus.GetButtonStatus(), 0x0002);
  EXPECT_EQ(bus.GetButtonStatus(), 0);
  dev->pressButton(0);
  EXPECT_TRUE(sc.ResetIntPipe());  // consumes the press
  EXPECT_EQ(bus.GetButtonStatus(), 0);
}

// A small colour scan programmed at the register level: the controller
// streams exactly the programmed lines, the ring cuts them into lines.
TEST_F(MorxSim, ScanStreamsTheProgrammedLines) {
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  ASSERT_TRUE(api.InitializeScanner());
  ScanCtrl& sc = api.Ctrl();
  sc.BindDevice(nullptr);
  // Buffered from here on, so the whole scan set-up stays in the driver until the return to
  // immediate mode. The scan may be enabled only after that flush, or it would start with the old
  // geometry.
  sc.SetIOMode(kIoBuffered);
  sc.SetColorDepth(24);
  sc.SetFilterChannel(0);
  api.SetScanResolution(300, 1);
  // Margins count in units of 1/2400 inch. At 300 dpi one pixel spans 2400 / 300 = 8 of them, so
  // 1000 to 2600 covers 1600 / 8 = 200 pixels.
  api.SetScanMargin(1000, 1000 + 8 * 200, 1);  // 200 pixels at 300 dpi
  sc.SetScanLength(4);
  const DWORD lineBytes = sc.CalcImageRawDataLen(200, 24);
  // The same length has to be used for the registers, the buffer handler and each line read, or
  // the lines would be cut at the wrong places.
  sc.SetWordPerLine(lineBytes);
  sc.SetIOMode(kIoImmediate);
  ASSERT_TRUE(sc.EnableScan(1));
  ASSERT_TRUE(dev->scanning()) << Log();
  const gs::ScanGeometry g = dev->currentScan();
  EXPECT_EQ(g.lines, 4u);
  EXPECT_EQ(g.pixels, 200u) << Log();
  EXPECT_EQ(g.bytesPerLine, lineBytes);
  ASSERT_TRUE(sc.CreateBufferHandler(lineBytes, 4));
  // Takes the complete scan in one fetch. The four line reads that follow are served from the raw
  // ring, and the fifth fails because nothing was fetched for it.
  ASSERT_TRUE(sc.FetchRawImage(4 * lineBytes, 0)) << Log();
  std::vector<BYTE> line(lineBytes);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sc.GetImageData(line.data(), lineBytes)) << i;
  EXPECT_FALSE(sc.GetImageData(line.data(), lineBytes));  // nothing left in the ring
  ASSERT_TRUE(sc.StopScan());
  EXPECT_FALSE(dev->scanning());
  EXPECT_EQ(dev->count(gs::EventKind::ScanStop), 1u);
  EXPECT_EQ(Violations(), 0u) << Log();
}

TEST_F(MorxSim, MotorWaitEndsWithTheMoveAndGivesUpOnAMotorThatNeverStops) {
  {
    ScanCtrl sc;
    // Only changes the image; SetMotorOnOff builds the register value it sends from there.
    sc.SetImage(0x02, 0x10);
    sc.SetFeedSteps(2000);
    ASSERT_TRUE(sc.SetMotorOnOff(1));
    ASSERT_TRUE(dev->motorMoving()) << Log();
    EXPECT_TRUE(sc.WaitMotorStop());
    EXPECT_FALSE(dev->motorMoving());
  }
  Faults([](gs::Faults& f) { f.motorNeverStops = true; });
  // A new controller, on which no wait has run out yet, so the full 5000 ms apply and not the
  // shortened wait for a motor known to be stuck.
  ScanCtrl sc;
  sc.SetImage(0x02, 0x10);
  sc.SetFeedSteps(2000);
  ASSERT_TRUE(sc.SetMotorOnOff(1));
  const uint64_t t0 = zk::clock::nowMicros();
  EXPECT_FALSE(sc.WaitMotorStop(5000));
  EXPECT_GE(zk::clock::nowMicros() - t0, 5'000'000u);
  // Allows 100 ms for the last poll: the wait may end late by one polling step but never early.
  EXPECT_LT(zk::clock::nowMicros() - t0, 5'100'000u);
}

TEST_F(MorxSim, HeldButtonDoesNotHangTheReset) {
  Asic bus;
  Faults([](gs::Faults& f) { f.buttonHeld = true; });
  dev->pressButton(2);
  // The reset must come back although the button keeps reporting. It cannot clear a held button,
  // so the next status still shows bit 2, which is 0x0004.
  EXPECT_EQ(bus.ResetButtonStatus(), 0);
  EXPECT_EQ(bus.GetButtonStatus(), 0x0004);  // still held
}

TEST_F(MorxSim, WarmStartWithoutTheReadLeadTakesTheStoredSelect) {
  {
    // This first session only powers the chip, so that the second one takes the warm path and
    // reads the state word.
    GLAPI api;
    ASSERT_TRUE(api.InitializeDriver());
    ASSERT_TRUE(api.InitializeScanner());
  }
  // Replaces the stored select after the first session. A result of 2 can then come only from
  // memory, as the cold start stores 1.
  dev->setMemory(0x20C0, {0, 0, 0, 2});
  Faults([](gs::Faults& f) { f.noReadLead = true; });
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  ASSERT_TRUE(api.InitializeScanner());
  EXPECT_EQ(api.Ctrl().Shared().lampSelect, 2);
  // Bit 0x20 of register 0x03 follows the lamp select: set for 2, clear for 1.
  EXPECT_EQ(dev->reg(0x03) & 0x20, 0x20);
}

// The microcontroller answers late: the engine waits for each nibble and
// reads the same answers as from a prompt one; a silent one leaves zeros.
TEST_F(MorxSim, MicroRepliesPromptSlowOrNever) {
  struct Case {
    gs::MicroMode mode;
    BYTE ccd;
    const char* version;
  } cases[] = {{gs::MicroMode::Normal, 1, "0.45"}, {gs::MicroMode::Slow, 1, "0.45"}, {gs::MicroMode::Silent, 0, "0.00"}};
  for (const auto& c : cases) {
    gs::Config config;
    config.ccdType = 1;
    config.firmwareVersion = 45;
    Fresh(config);
    // Has to follow Fresh, because the faults belong to the device and would be lost with the old
    // one.
    Faults([&](gs::Faults& f) { f.micro = c.mode; });
    Asic bus;
    ScanCtrl& sc = bus.Ctrl();
    ASSERT_TRUE(sc.InitiateBus());
    EXPECT_EQ(bus.GetCCDType(), c.ccd) << static_cast<int>(c.mode) << Log();
    char text[8] = {};
    bus.GetFirmwareVersion(text);
    EXPECT_STREQ(text, c.version) << static_cast<int>(c.mode);
    // Every command went out whole, and nothing is left half read.
    const auto commands = dev->events(gs::EventKind::BusCommand);
    // Each query sends one command of two bytes, the type first and then the version, so two
    // entries mean that no command was repeated, not even for the slow or silent micro.
    ASSERT_EQ(commands.size(), 2u) << Log();
    EXPECT_EQ(commands[0].data, (Bytes{0x5B, 0x00}));
    EXPECT_EQ(commands[1].data, (Bytes{0x56, 0x00}));
    EXPECT_TRUE(dev->microReady());
    EXPECT_EQ(Violations(), 0u) << Log();
  }
}

TEST_F(MorxSim, CcdTypeIsTheMicrosReply) {
  // The reply is passed on unchanged, from 0 up to 0x7F. Type 0 is also the result when the micro
  // stays silent.
  for (BYTE ccd : {0, 1, 0x7F}) {
    gs::Config config;
    config.ccdType = ccd;
    Fresh(config);
    Asic bus;
    ScanCtrl& sc = bus.Ctrl();
    sc.InitiateBus();
    EXPECT_EQ(bus.GetCCDType(), ccd);
  }
}

// Adapter and feeder states as the micro reports them, decoded by the
// engine's feeder commands; every exchange reads the whole reply.
TEST_F(MorxSim, AdapterAndFeederStates) {
  struct Case {
    const char* name;
    std::function<void(gs::Config&)> set;
    bool adapter, feeder;
    // hatchClosed is 1 for a closed hatch. status is the micro's status byte, which CheckADFState
    // returns as it came, as 0x21 in the open-hatch row shows.
    BYTE hatchClosed, paper, status;
    // 0 means fed, 4 no paper and 8 an open hatch, which is reported even with paper in the tray.
    // Other values are the micro's own error, such as 5 in the jam row.
    BYTE feed;       // FeedADFPaper's result
    float length;    // its length when fed
    BYTE eject;      // EjectADFPaper's result
    BOOL cleared;    // ClearADFError's result
  } cases[] = {
      {"nothing attached", [](gs::Config& c) { c.feederPages = 0; }, false, false, 1, 0, 0, 4, -1, 0, 1},
      {"both, paper in", [](gs::Config& c) {
         c.adapterPresent = c.feederPresent = true;
         // 297 tenths come back as a length of 29.7.
         c.pageLengthTenths = 297;
       }, true, true, 1, 1, 0, 0, 29.7f, 0, 1},
      {"hatch open", [](gs::Config& c) {
         c.feederPresent = true;
         c.feederHatchOpen = true;
         c.feederStatus = 0x21;
       }, false, true, 0, 1, 0x21, 8, -1, 0, 1},
      {"tray empty", [](gs::Config& c) {
         c.feederPresent = true;
         c.feederPages = 0;
       }, false, true, 1, 0, 0, 4, -1, 0, 1},
      {"jam", [](gs::Config& c) {
         c.feederPresent = true;
         c.feedError = 5;
         c.ejectError = 7;
         c.feederClearWorks = false;
       }, false, true, 1, 1, 0, 5, -1, 7, 0},
  };
  for (const auto& c : cases) {
    gs::Config config;
    c.set(config);
    Fresh(config);
    Asic bus;
    ScanCtrl& sc = bus.Ctrl();
    ASSERT_TRUE(sc.InitiateBus());
    bus.m_dwXpaAdapterFlag = 0xFFFFFFFF;
    EXPECT_EQ(bus.GetDeviceStatus(1), c.adapter ? 1 : 0) << c.name;
    EXPECT_EQ(bus.GetDeviceStatus(2), c.feeder ? 1 : 0) << c.name;
    // Starts at 9, a value that neither flag can have, so an output that CheckADFState leaves
    // unwritten is noticed. The -1 for the length below has the same purpose.
    BYTE hatch = 9, paper = 9;
    EXPECT_EQ(bus.CheckADFState(&hatch, &paper), c.status) << c.name;
    EXPECT_EQ(hatch, c.hatchClosed) << c.name;
    EXPECT_EQ(paper, c.paper) << c.name;
    float length = -1;
    EXPECT_EQ(bus.FeedADFPaper(&length), c.feed) << c.name;
    EXPECT_FLOAT_EQ(length, c.length) << c.name;  // untouched on an error
    EXPECT_EQ(bus.EjectADFPaper(), c.eject) << c.name;
    EXPECT_EQ(bus.ClearADFError(), c.cleared) << c.name;
    EXPECT_TRUE(dev->microReady()) << c.name;
    EXPECT_EQ(Violations(), 0u) << c.name << Log();
  }
}

// Buffer memory that loses its writes: the state word reads back as zeros on
// the warm start, which the driver takes as the flatbed lamp.
TEST_F(MorxSim, LostStateWordFallsBackToTheFlatbedLamp) {
  Faults([](gs::Faults& f) { f.memoryDropsWrites = true; });
  {
    GLAPI api;
    ASSERT_TRUE(api.InitializeDriver());
    ASSERT_TRUE(api.InitializeScanner());
    // The controller logs the write but does not keep it, so the driver's first start still
    // succeeds.
    EXPECT_EQ(dev->count(gs::EventKind::MemWrite), 1u) << Log();
    EXPECT_EQ(dev->memory(0x20C0, 4), (Bytes{0, 0, 0, 0}));
  }
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  // Preset to 2, so the 1 expected below must have been set by InitializeScanner and cannot be
  // left over. Zeros in memory hold no valid select, and the driver then falls back to 1.
  api.Ctrl().Shared().lampSelect = 2;
  ASSERT_TRUE(api.InitializeScanner());
  EXPECT_EQ(api.Ctrl().Shared().lampSelect, 1);
  EXPECT_EQ(dev->reg(0x03) & 0x20, 0);
}

// Without a home sensor a backward run goes its whole length: the motor wait
// still ends (with the run or at its deadline), and the status never claims
// home.
TEST_F(MorxSim, BackwardRunWithoutHomeSensorEndsAndNeverReportsHome) {
  GLAPI api;
  ASSERT_TRUE(api.InitializeDriver());
  ASSERT_TRUE(api.InitializeScanner());
  ScanCtrl& sc = api.Ctrl();
  // The carriage starts away from home, and the feed of 32000 steps is far longer than the 3000 it
  // is away. With a working sensor the run would end at home.
  dev->setCarriagePosition(3000);
  Faults([](gs::Faults& f) { f.homeNeverFound = true; });
  const WORD four[4] = {2000, 2000, 2000, 2000};
  ASSERT_TRUE(sc.SetScanSlopeTable(four, 4));
  ASSERT_TRUE(sc.SetMotorDirect(0));
  ASSERT_TRUE(sc.SetMotorPowerBit(1));
  ASSERT_TRUE(sc.SetFeedSteps(32000));
  ASSERT_TRUE(sc.SetMotorOnOff(1));
  const uint64_t t0 = zk::clock::nowMicros();
  const DWORD deadline = 20000;
  // The result is ignored on purpose, since both endings are allowed; only the time limit matters,
  // with 200 ms to spare for the last poll.
  sc.WaitMotorStop(deadline);
  EXPECT_LE(zk::clock::nowMicros() - t0, (deadline + 200) * 1000ull);
  BYTE status = 0;
  ASSERT_TRUE(sc.ReadRegister(0x41, &status));
  EXPECT_EQ(status & 0x08, 0) << Log();
  EXPECT_FALSE(dev->atHome());
}

// A weak lamp still reads as lit (the status bit follows the PWM); it shows
// only in the data, darker in proportion, which is what calibration sees.
TEST_F(MorxSim, WeakLampShowsOnlyInTheData) {
  // Scans two lines on a new device with the given lamp strength and returns the mean green value
  // of the first. It uses EXPECT throughout because gtest's ASSERT macros return without a value
  // and do not compile in a lambda that returns a double.
  auto greenMean = [this](double strength) {
    Fresh({});
    Faults([&](gs::Faults& f) { f.lampStrength = strength; });
    GLAPI api;
    EXPECT_TRUE(api.InitializeDriver());
    EXPECT_TRUE(api.InitializeScanner());
    ScanCtrl& sc = api.Ctrl();
    sc.BindDevice(nullptr);
    EXPECT_TRUE(sc.SetLampOnOff(0, 1));
    Sleep(15000);
    EXPECT_TRUE(sc.LampState());
    sc.SetIOMode(kIoBuffered);
    sc.SetColorDepth(24);
    api.SetScanResolution(300, 1);
    api.SetScanMargin(8000, 8000 + 8 * 200, 1);
    sc.SetScanLength(2);
    const DWORD lineBytes = sc.CalcImageRawDataLen(200, 24);
    sc.SetWordPerLine(lineBytes);
    sc.SetIOMode(kIoImmediate);
    EXPECT_TRUE(sc.EnableScan(1));
    EXPECT_TRUE(sc.CreateBufferHandler(lineBytes, 2));
    EXPECT_TRUE(sc.FetchRawImage(2 * lineBytes, 0));
    std::vector<BYTE> line(lineBytes);
    double sum = 0;
    EXPECT_TRUE(sc.GetImageData(line.data(), lineBytes));
    // Samples lie as three bytes per pixel, so green is at 1, 4, 7 and so on; the sum is divided
    // by the number of pixels, lineBytes / 3.
    for (DWORD i = 1; i < lineBytes; i += 3) sum += line[i];
    sc.StopScan();
    return sum / (lineBytes / 3);
  };
  const double normal = greenMean(1.0);
  const double weak = greenMean(0.3);
  // Makes sure there is a real signal; otherwise two almost black lines could decide the
  // comparison below.
  EXPECT_GT(normal, 40);
  // Strength 0.3 should give about a third of the signal. The limit of 0.6 leaves room for an
  // offset: with a normal mean of 100 the weak one must stay below 60.
  EXPECT_LT(weak, normal * 0.6) << normal << " " << weak;
  EXPECT_GT(weak, 0);
}

// Full-speed connection: 64-byte packets, the same data through the pieces.
TEST_F(MorxSim, FullSpeedMovesTheSameData) {
  gs::Config config;
  config.highSpeed = false;
  Fresh(config);
  ScanCtrl sc;
  sc.BindDevice(nullptr);
  ASSERT_EQ(sc.PacketSize(), 64u);
  // The sizes lie around the packet limits: one byte, one less than a packet, exactly one packet,
  // 15 packets and 40 bytes, and 960 packets and one byte. With the lead added, the reads for 63
  // and 64 bytes become 65 and 66 and spill into a second packet.
  for (DWORD n : {1u, 63u, 64u, 1000u, 61441u}) {
    const Bytes data = Pattern(n);
    ASSERT_TRUE(sc.WriteBuffer(0x0400, data.data(), n)) << n;
    EXPECT_EQ(dev->memory(0x0400, n), data) << n;
    Bytes back(n + 2);
    ASSERT_TRUE(sc.ReadBuffer(0x0400, back.data(), n + 2)) << n;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + 2)) << n;
  }
  EXPECT_EQ(Violations(), 0u) << Log();
}

// A buffered set-up whose flush fails part-way: the pieces before the failed
// request are on the chip, the rest is not; the mode still changes, and what
// stayed pending is dropped when buffered mode is entered again.
TEST_F(MorxSim, FailedBufferedFlushLeavesTheEarlierPiecesAndChangesTheMode) {
  ScanCtrl sc;
  ASSERT_TRUE(sc.SetIOMode(kIoBuffered));
  for (int i = 0; i < 40; ++i) sc.WriteRegister(static_cast<BYTE>(0x80 + i), static_cast<BYTE>(i + 1));
  dev->clearEvents();
  Faults([](gs::Faults& f) { f.failRequestAt = 2; });  // the second 64-byte piece
  EXPECT_FALSE(sc.SetIOMode(kIoImmediate));
  EXPECT_EQ(sc.GetIOMode(), kIoImmediate);
  const auto w = dev->events(gs::EventKind::RegWrite);
  // Each register takes two bytes, address and value, so a 64-byte piece holds 32 of them: 0x80 to
  // 0x9F arrive, while the eight from 0xA0 on were in the failed request.
  ASSERT_EQ(w.size(), 32u) << Log();
  EXPECT_EQ(w.front().a, 0x80u);
  EXPECT_EQ(w.back().a, 0x9Fu);
  EXPECT_EQ(dev->reg(0x9F), 32);
  EXPECT_EQ(dev->reg(0xA0), 0);
  EXPECT_EQ(dev->count(gs::EventKind::Failed), 1u);
  // Entering buffered mode discards the eight registers still pending, so the next flush sends
  // nothing. A caller that needs them must write them again after a failed flush.
  ASSERT_TRUE(sc.SetIOMode(kIoBuffered));
  dev->clearEvents();
  ASSERT_TRUE(sc.SetIOMode(kIoImmediate));
  EXPECT_EQ(dev->count(gs::EventKind::RegWrite), 0u) << Log();
  EXPECT_EQ(sc.Image(0xA7), 40);  // the image kept every write
}

// Each layer's operations report a device that stops answering: no wait
// outlives the failure, and the result reaches the caller.
TEST_F(MorxSim, OperationsReportADeviceThatStopsAnswering) {
  WORD linear[256];
  for (int i = 0; i < 256; ++i) linear[i] = static_cast<WORD>(i * 256);
  const auto dead = [](gs::Faults& f) {
    f.failRequestAt = 1;
    f.failAllFrom = true;
  };
  struct Case {
    const char* name;
    std::function<void(gs::Faults&)> fault;
    // Has to return 0 when the fault is noticed. Calls that report failure in another way are
    // converted inside their case.
    std::function<BOOL(GLAPI&)> op;
  } cases[] = {
      {"gamma download", [](gs::Faults& f) { f.failBulkOut = true; },
       [&](GLAPI& g) { return g.Ctrl().SetGammaTable(1, linear); }},
      {"gamma read-back", [](gs::Faults& f) { f.failBulkIn = true; },
       [&](GLAPI& g) { return g.Ctrl().SetGammaTable(2, linear); }},
      {"motor wait", dead,
       [](GLAPI& g) { return g.Ctrl().WaitMotorStop(); }},
      {"scan speed", dead,
       [](GLAPI& g) { return g.SetScanAbsSpeed(1000); }},
      {"AFE read", dead,
       [](GLAPI& g) {
         WORD v = 0;
         return g.Ctrl().ReadAFERegister(0x28, &v);
       }},
      {"power status", dead,
       [](GLAPI& g) {
         // Starts at 7 to show that the failing call overwrites it: the case passes only if the
         // call fails and also sets the power value to 0.
         INT power = 7;
         const BOOL ok = g.Ctrl().GetASICPowerStatus(&power);
         return ok || power != 0;
       }},
      {"scan enable", dead,
       [](GLAPI& g) { return g.Ctrl().EnableScan(1); }},
      {"lamp watchdog", dead,
       [](GLAPI& g) { return g.Ctrl().EnableLampWatchDog(1); }},
      {"bus command", dead,
       [](GLAPI& g) {
         const BYTE cmd[2] = {0x54, 0x00};
         // WriteExtCmd returns non-zero when its requests fail, so the result is turned round: a 0
         // from it becomes 1 and fails the check.
         return g.Ctrl().WriteExtCmd(cmd, 2) == 0 ? 1 : 0;
       }},
  };
  for (const auto& c : cases) {
    Fresh({});
    GLAPI api;
    ASSERT_TRUE(api.InitializeDriver());
    ASSERT_TRUE(api.InitializeScanner());
    auto p = tagScanParameter{};
    p.wXResolution = 600;
    p.wYResolution = 600;
    ASSERT_TRUE(api.SetScanParameter(&p));
    // Set last, so bring-up and scan parameters succeed on a healthy device and the fault meets
    // only the operation under test.
    Faults(c.fault);
    const uint64_t t0 = zk::clock::nowMicros();
    EXPECT_FALSE(c.op(api)) << c.name;
    // Simulated time, not real time: a wait that kept polling a dead device until its deadline
    // would use up these two seconds.
    EXPECT_LT(zk::clock::nowMicros() - t0, 2'000'000u) << c.name;
    // Confirms that the operation reached the device and was refused there, and did not fail
    // earlier for some other reason.
    EXPECT_GE(dev->count(gs::EventKind::Failed), 1u) << c.name;
  }
}

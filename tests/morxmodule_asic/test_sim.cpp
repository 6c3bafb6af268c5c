// The Asic layer against the simulated Genesys controller, through the
// device-I/O layer and the access-bundle stand-in.
#include <cstring>
#include <vector>

#include "DeviceIdentity.h"
#include "SimFixture.h"

using namespace morx;
using namespace morxtest;
using zksim::genesys::EventKind;

namespace {
__attribute__((init_priority(101))) SimRoot g_root;
}  // namespace

TEST_F(MorxAsicSim, BringUpIdentifiesTheModel) {
  ASSERT_TRUE(BringUp());
  EXPECT_EQ(prop.sensorModel, 3);  // Toshiba CCD reported
  EXPECT_STREQ(asic->Driver().DriverName(), "Mirabex");
  EXPECT_EQ(asicProp.vendorId, zksim::genesys::kVendorId);
  EXPECT_EQ(asicProp.vendorId, kMakerVendorId);
  EXPECT_EQ(FindHardwareModel(asicProp.vendorId, asicProp.productId), 3);
  EXPECT_STREQ(asicProp.name, "GL841U2");
  EXPECT_EQ(asicProp.connection, 2);
  EXPECT_EQ(asicProp.capabilities, 0x776u);
  EXPECT_EQ(asic->DataCacheAddress(), (0x1F800 - 384) / 16);
  EXPECT_GT(asic->PixelPeriod(), 0);
  EXPECT_EQ(asic->LampIsXpa(), 0);
  EXPECT_EQ(asic->Ctrl().GpioDirection(), 1);
}

class MorxAsicSimSony : public MorxAsicSim {
  zksim::genesys::Config DeviceConfig() override {
    zksim::genesys::Config c;
    c.ccdType = 1;
    c.highSpeed = false;
    return c;
  }
};

TEST_F(MorxAsicSimSony, SonyCcdSelectsTheSonyRow) {
  ASSERT_TRUE(BringUp());
  EXPECT_EQ(prop.sensorModel, 2);
  EXPECT_STREQ(asic->Driver().DriverName(), "Mirabex_sony");
  EXPECT_EQ(asicProp.connection, 1);
}

TEST_F(MorxAsicSim, DeviceRecordColdThenWarm) {
  ASSERT_TRUE(BringUp());
  NvramView nvram(*ops);
  Carriage carriage(*ops, 3);
  {
    DeviceRecordStore store(*ops, nvram, carriage);
    ASSERT_EQ(store.CheckUniqueData(3, false, 0, 6188), 0);
    EXPECT_TRUE(store.Rebuilt());
    // The record stands in the controller's buffer memory as written.
    const auto mem = dev->memory(asic->DataCacheAddress(), kRecordSize);
    EXPECT_EQ(std::memcmp(mem.data(), &store.Record(), kRecordSize), 0);
  }
  DeviceDataRecord first;
  std::memcpy(&first, dev->memory(asic->DataCacheAddress(), kRecordSize).data(), kRecordSize);

  // A later session on the powered scanner reuses the stored record.
  zk::clock::advance(3'000'000);
  ASSERT_TRUE(BringUp());
  NvramView nvram2(*ops);
  Carriage carriage2(*ops, 3);
  DeviceRecordStore store2(*ops, nvram2, carriage2);
  ASSERT_EQ(store2.CheckUniqueData(3, false, 0, 6188), 0);
  EXPECT_FALSE(store2.Rebuilt());
  EXPECT_STREQ(store2.Signature(), first.signature);

  // A power cycle loses it: the next session builds a new one.
  dev->powerCycle();
  zk::clock::advance(3'000'000);
  ASSERT_TRUE(BringUp());
  NvramView nvram3(*ops);
  Carriage carriage3(*ops, 3);
  DeviceRecordStore store3(*ops, nvram3, carriage3);
  ASSERT_EQ(store3.CheckUniqueData(3, false, 0, 6188), 0);
  EXPECT_TRUE(store3.Rebuilt());
}

// Buffer memory that drops writes, or reads without their lead, cannot keep
// the record: the check answers 1, which the session reports as error 9.
TEST_F(MorxAsicSim, LostBufferMemoryFailsTheRecordCheck) {
  for (int variant = 0; variant < 2; ++variant) {
    zksim::genesys::Faults f;
    f.memoryDropsWrites = variant == 0;
    f.noReadLead = variant == 1;
    dev->setFaults(f);
    ASSERT_TRUE(BringUp());
    NvramView nvram(*ops);
    Carriage carriage(*ops, 3);
    DeviceRecordStore store(*ops, nvram, carriage);
    EXPECT_EQ(store.CheckUniqueData(3, false, 0, 0), 1) << variant;
  }
}

TEST_F(MorxAsicSim, NvramWordsAndBytes) {
  ASSERT_TRUE(BringUp());
  const WORD words[3] = {0x1234, 0xBEEF, 0x0001};
  EXPECT_TRUE(asic->WriteNvramW(10, 3, words));
  auto stored = dev->eepromWords();
  EXPECT_EQ(stored[10], 0x1234);
  EXPECT_EQ(stored[12], 0x0001);
  WORD back[3] = {};
  EXPECT_TRUE(asic->ReadNvramW(10, 3, back));
  EXPECT_EQ(std::vector<WORD>(back, back + 3), std::vector<WORD>(words, words + 3));
  EXPECT_FALSE(dev->eepromWriteEnabled());
  EXPECT_EQ(asic->Ctrl().GpioDirection(), 1);

  // Address 255 (63 on the 64-word chip) continues at 0.
  const WORD wrap[2] = {0xAAAA, 0x5555};
  EXPECT_TRUE(asic->WriteNvramW(255, 2, wrap));
  stored = dev->eepromWords();
  EXPECT_EQ(stored[63], 0xAAAA);
  EXPECT_EQ(stored[0], 0x5555);

  // The byte view: the scan count in both words, byte 113 cleared by the
  // instant warm-up store.
  NvramView nvram(*ops);
  nvram.SetScanCount(70000);
  nvram.LogScanCount(false);
  nvram.SetScanCount(0);
  nvram.GetScanCount();
  EXPECT_EQ(nvram.ScanCount(), 70000u);
  const BYTE both[2] = {0x00, 0x44};
  EXPECT_EQ(nvram.WriteNvram(112, 2, both), 2u);
  const BYTE on = 1;
  EXPECT_EQ(nvram.SaveNvram(112, 1, &on), 2u);
  EXPECT_EQ(dev->eepromWords()[56], 0x0001);
  BYTE state = 0;
  nvram.GetLampInstantWarmupState(&state);
  EXPECT_EQ(state, 1);
}

TEST_F(MorxAsicSim, CountZeroTouchesNoWord) {
  ASSERT_TRUE(BringUp());
  dev->clearEvents();
  EXPECT_TRUE(asic->WriteNvramW(5, 0, nullptr));
  EXPECT_TRUE(asic->ReadNvramW(5, 0, nullptr));
  for (const auto& e : dev->events(EventKind::EepromFrame)) EXPECT_NE(e.text, "WRITE") << e.text;
  for (const auto& e : dev->events(EventKind::EepromFrame)) EXPECT_NE(e.text, "READ") << e.text;
}

TEST_F(MorxAsicSim, CarriageGoesHomeAndMoves) {
  ASSERT_TRUE(BringUp());
  Carriage carriage(*ops, 3);
  dev->setCarriagePosition(8000);
  EXPECT_EQ(carriage.MoveCarriageGoHome(0), 0);
  EXPECT_TRUE(dev->atHome());
  EXPECT_EQ(carriage.MoveCarriage(1000, 0), 1000);
  EXPECT_NEAR(dev->carriagePosition(), 1000, 16);
  EXPECT_FALSE(dev->motorMoving());
  EXPECT_EQ(carriage.MoveCarriage(400, 0), 400);
  EXPECT_NEAR(dev->carriagePosition(), 400, 16);
  // Already home and still: no motion at all.
  EXPECT_EQ(carriage.MoveCarriageGoHome(1.2f), 0);
  dev->clearEvents();
  EXPECT_EQ(carriage.MoveCarriageGoHome(1.2f), 0);
  EXPECT_EQ(dev->count(EventKind::MotorRun), 0u);
}

TEST_F(MorxAsicSim, MotorThatNeverStopsIsSwitchedOff) {
  ASSERT_TRUE(BringUp());
  Carriage carriage(*ops, 3);
  auto f = dev->faults();
  f.motorNeverStops = true;
  dev->setFaults(f);
  asic->AutoRunMotor(1.2f, 500);
  const uint64_t t0 = NowMs();
  EXPECT_EQ(carriage.WaitMotorStill(), 1);
  EXPECT_GE(NowMs() - t0, 58298u);
  EXPECT_LT(NowMs() - t0, 60000u);
  EXPECT_FALSE(dev->reg(0x02) & 0x10);  // motor power off
}

TEST_F(MorxAsicSim, HomeNeverFoundEndsWithinItsDeadline) {
  ASSERT_TRUE(BringUp());
  Carriage carriage(*ops, 3);
  auto f = dev->faults();
  f.homeNeverFound = true;
  dev->setFaults(f);
  dev->setCarriagePosition(8000);
  const uint64_t t0 = NowMs();
  // The search runs past its 5 s deadline: motor power off, answer 1.
  EXPECT_EQ(carriage.MoveCarriageGoHome(0), 1);
  EXPECT_GE(NowMs() - t0, carriage.HomeDeadlineMs(0));
  EXPECT_LE(NowMs() - t0, carriage.HomeDeadlineMs(0) + 100);
  EXPECT_FALSE(dev->reg(0x02) & 0x10);
  EXPECT_FALSE(asic->GetHomeSensorStatus());
  // On the step time the allowance follows the travel; the search feed
  // ends inside it, and the sensor still reports nothing.
  dev->setCarriagePosition(8000);
  const uint64_t t1 = NowMs();
  carriage.MoveCarriageGoHome(1.2f);
  EXPECT_LE(NowMs() - t1, carriage.HomeDeadlineMs(1.2f) + 100);
  EXPECT_FALSE(asic->GetHomeSensorStatus());
}

TEST_F(MorxAsicSim, LampsAndTheirProbe) {
  ASSERT_TRUE(BringUp());
  asic->SetLampLuminance(72);
  EXPECT_TRUE(asic->SwitchLampPower(0, 1));
  EXPECT_TRUE(dev->lampOn(0));
  EXPECT_EQ(dev->reg(0x29), 72);
  EXPECT_EQ(asic->GetLampStatus(0), 1);
  EXPECT_EQ(dev->reg(0x29), 72);  // luminance back after the probe
  EXPECT_EQ(asic->GetLampStatus(1), 0);  // not the selected lamp
  EXPECT_EQ(asic->GetLampStatus(2), 0);
  // The lamp select stands big-endian in the state word.
  const auto word = dev->memory(asic->Ctrl().Shared().stateWordAddress, 4);
  EXPECT_EQ(word, (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_TRUE(asic->SwitchLampPower(1, 1));
  EXPECT_EQ(asic->LampIsXpa(), 1);
  EXPECT_TRUE(dev->reg(0x03) & 0x20);
  EXPECT_EQ(asic->GetLampStatus(1), 1);
  EXPECT_EQ(asic->GetLampStatus(0), 0);
  EXPECT_EQ(dev->memory(asic->Ctrl().Shared().stateWordAddress, 4), (std::vector<uint8_t>{0, 0, 0, 2}));
}

TEST_F(MorxAsicSim, LampTimeoutFitsTheFourBitTimer) {
  ASSERT_TRUE(BringUp());
  struct Case {
    WORD t;
    BYTE timer, multiplier;
  } cases[] = {{14, 14, 0}, {15, 15, 0}, {16, 8, 1}, {17, 8, 1}, {31, 15, 1}, {32, 8, 2}, {60, 15, 2}, {200, 15, 2}};
  for (const auto& c : cases) {
    asic->SetLampTimeout(c.t);
    EXPECT_EQ(dev->reg(0x03) & 0x0F, c.timer) << c.t;
    EXPECT_EQ((dev->reg(0x05) >> 4) & 3, c.multiplier) << c.t;
    EXPECT_TRUE(dev->reg(0x03) & 0x80) << c.t;
  }
  const BYTE r05 = dev->reg(0x05);
  asic->SetLampTimeout(0);
  EXPECT_FALSE(dev->reg(0x03) & 0x80);
  EXPECT_EQ(dev->reg(0x05), r05);
}

TEST_F(MorxAsicSim, FrontEndOffsetsGainsAndClamp) {
  ASSERT_TRUE(BringUp());
  const int16_t offsets[3] = {-5, 300, 7};
  asic->SetAspOffset(offsets);
  EXPECT_EQ(dev->afe(0x20), 5);
  EXPECT_EQ(dev->afe(0x23), 300 & 0xFF);
  EXPECT_EQ(dev->afe(0x22), 7);
  EXPECT_EQ(asic->AspOffsets()[0], -5);
  const BYTE gains[3] = {160, 154, 144};
  asic->SetAspGainCode(gains);
  EXPECT_EQ(dev->afe(0x28), 160);
  EXPECT_EQ(dev->afe(0x29), 154);
  EXPECT_EQ(dev->afe(0x2A), 144);
  const uint16_t high = dev->afe(0x03) & 0xF0;
  const BYTE clamp = 0x3F;
  asic->SetAspClamping(&clamp);
  EXPECT_EQ(dev->afe(0x03), high | 0x0F);
}

TEST_F(MorxAsicSim, IdentificationPicksModelThree) {
  asic = std::make_unique<Asic>();
  DeviceIdentity id;
  ASSERT_EQ(IdentifyDevice(*asic, scratch, &id), 0);
  EXPECT_EQ(id.model, 3);
  EXPECT_STREQ(id.hardwareId, "MIRABEX-/GL/TOSHIBA");
  EXPECT_EQ(id.config.buttonCount, 6);
  EXPECT_EQ(id.sensorModel, 3);
  EXPECT_FALSE(id.ccdChanged);  // the Toshiba CCD is the model's own
  EXPECT_EQ(id.config.lampPwm[0], 72);
  EXPECT_EQ(id.property.model, 3);
  EXPECT_EQ(id.property.motorResolution, 2400);
  EXPECT_TRUE(asic->InitiateAsic());
}

class MorxAsicSimUnknown : public MorxAsicSim {
  zksim::genesys::Config DeviceConfig() override {
    zksim::genesys::Config c;
    c.productId = 0x1234;
    return c;
  }
};

TEST_F(MorxAsicSimUnknown, UnknownProductLeavesModelThreeAndFails) {
  asic = std::make_unique<Asic>();
  DeviceIdentity id;
  EXPECT_EQ(IdentifyDevice(*asic, scratch, &id), 1);
  EXPECT_EQ(id.productId, 0x1234);
  EXPECT_EQ(id.model, 3);
  EXPECT_STREQ(id.hardwareId, "MIRABEX-/GL/TOSHIBA");
}

class MorxAsicSimSonyModel : public MorxAsicSim {
  zksim::genesys::Config DeviceConfig() override {
    zksim::genesys::Config c;
    c.ccdType = 1;
    return c;
  }
};

// Model 3 with the Sony CCD: the CCD-changed flag picks the second lamp pair.
TEST_F(MorxAsicSimSonyModel, ChangedCcdTakesTheSecondLampPair) {
  asic = std::make_unique<Asic>();
  DeviceIdentity id;
  ASSERT_EQ(IdentifyDevice(*asic, scratch, &id), 0);
  EXPECT_EQ(id.sensorModel, 2);
  EXPECT_TRUE(id.ccdChanged);
  EXPECT_EQ(id.config.lampPwm[0], 120);
  EXPECT_EQ(id.config.lampPwm[1], 248);
}

// A GPIO request of an EEPROM frame that fails makes the word access fail,
// instead of answering success for a word that never arrived.
TEST_F(MorxAsicSim, FailedEepromRequestFailsTheWordAccess) {
  ASSERT_TRUE(BringUp());
  const WORD w = 0x1234;
  for (bool write : {true, false}) {
    zksim::genesys::Faults f;
    f.failRequestAt = 12;
    dev->setFaults(f);
    WORD back = 0;
    EXPECT_FALSE(write ? asic->WriteNvramW(3, 1, &w) : asic->ReadNvramW(3, 1, &back)) << write;
    dev->setFaults({});
    EXPECT_TRUE(write ? asic->WriteNvramW(3, 1, &w) : asic->ReadNvramW(3, 1, &back)) << write;
  }
}

class MorxAsicSimFeeder : public MorxAsicSim {
  zksim::genesys::Config DeviceConfig() override {
    zksim::genesys::Config c;
    c.feederPresent = true;
    return c;
  }
};

// A microcontroller that gives no reply leaves the feeder operations without
// an answer: they fail cleanly instead of decoding what the buffers held.
TEST_F(MorxAsicSimFeeder, FeederOperationsFailWithoutAReply) {
  ASSERT_TRUE(BringUp());
  zksim::genesys::Faults f;
  f.micro = zksim::genesys::MicroMode::Silent;
  dev->setFaults(f);
  float length = 12.5f;
  EXPECT_EQ(asic->FeedADFPaper(&length), Asic::kFeederNoAnswer);
  EXPECT_EQ(length, 12.5f);
  EXPECT_EQ(asic->EjectADFPaper(), Asic::kFeederNoAnswer);
  EXPECT_FALSE(asic->ClearADFError());
  BYTE hatch = 7, paper = 7;
  EXPECT_EQ(asic->CheckADFState(&hatch, &paper), Asic::kFeederNoAnswer);
  EXPECT_EQ(hatch, 1);  // the zeroed reply: bit 6 clear
  EXPECT_EQ(paper, 0);

  // With the micro answering again the same operations report the feeder.
  dev->setFaults(zksim::genesys::Faults{});
  EXPECT_EQ(asic->CheckADFState(&hatch, &paper), 0);
}

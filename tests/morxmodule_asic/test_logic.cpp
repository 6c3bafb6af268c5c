// The NVRAM byte view, the carriage moves and the device record store,
// against a scripted fake of the Asic operations on the manual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "DeviceRecordStore.h"
#include "FakeAsicOps.h"
#include "zkclock.h"

using namespace morx;
using morxtest::FakeAsicOps;

namespace {
// Integer division drops the part below a millisecond. On the manual clock a difference of two
// readings is simulated time, so long deadlines can be checked without waiting for them.
uint64_t NowMs() { return zk::clock::nowMicros() / 1000; }
}  // namespace

// The view, the carriage and the store all work on the one fake, so a test can set its fields,
// call through one object and read the effect from the fake or through another. The members are
// built in declaration order: ops must stay first, and the store last because its initialiser uses
// the two before it.
class MorxAsicLogic : public ::testing::Test {
 protected:
  FakeAsicOps ops;
  NvramView nvram{ops};
  // Model index 3 has a travel of 29149 steps, on which the deadlines expected below rest.
  Carriage carriage{ops, 3};
  DeviceRecordStore store{ops, nvram, carriage};

  void SetUp() override {
    // The fixture's members are already built when this runs, so the clock turns manual only after
    // their constructors.
    zk::clock::setMode(zk::clock::Mode::Manual);
    zk::clock::setStartMicros(50'000'000);
  }
  // An even byte is the low half of its word and an odd byte the high half: byte 5 is word 2
  // shifted right by 8, so 0xBBAA gives 0xBB.
  BYTE NvramByte(int i) const { return static_cast<BYTE>(ops.nvram[i / 2] >> (8 * (i % 2))); }
};

// ---------------------------------------------------------------------------
// NVRAM byte view

TEST_F(MorxAsicLogic, WordRangesOfByteAccesses) {
  // The first word is offset / 2, and the word count covers the half word before an odd offset
  // too: {1, 2} needs (1 + 2 + 1) / 2 = 2 words. With count 0 an even offset gives no word, while
  // the odd offset 5 still gives one.
  struct Case {
    BYTE offset, count;
    DWORD first, words;
  } cases[] = {{1, 1, 0, 1}, {1, 2, 0, 2}, {0, 2, 0, 1}, {112, 1, 56, 1}, {127, 1, 63, 1},
               {0, 128, 0, 64}, {0, 0, 0, 0}, {4, 0, 2, 0}, {5, 0, 2, 1}};
  for (const auto& c : cases) {
    // Neither 99 is an expected answer, so an output left unwritten shows up as a failure, even in
    // the rows that expect 0.
    DWORD f = 99, n = 99;
    NvramView::WordRange(c.offset, c.count, &f, &n);
    EXPECT_EQ(f, c.first) << int(c.offset) << "+" << int(c.count);
    EXPECT_EQ(n, c.words) << int(c.offset) << "+" << int(c.count);
  }
}

TEST_F(MorxAsicLogic, ByteReadsReportTheWordsTouched) {
  ops.nvram[0] = 0x2211;
  ops.nvram[1] = 0x4433;
  BYTE b[2] = {};
  // The answer counts bytes of whole words, not bytes asked for: byte 1 alone costs word 0, so 2,
  // while bytes 1 and 2 straddle words 0 and 1, so 4.
  EXPECT_EQ(nvram.ReadNvram(1, 1, b), 2u);
  EXPECT_EQ(b[0], 0x22);
  EXPECT_EQ(nvram.ReadNvram(1, 2, b), 4u);
  EXPECT_EQ(b[0], 0x22);
  EXPECT_EQ(b[1], 0x33);
  // The frame: power save left, buttons off, access, buttons on, power save.
  ops.calls.clear();
  nvram.ReadNvram(0, 1, b);
  EXPECT_EQ(ops.calls, (std::vector<std::string>{"PowerSave 0", "Buttons 0", "ReadNvramW 0 1", "Buttons 1",
                                                 "PowerSave 1"}));
  // The view's own flag has to agree with the last power save call it sent.
  EXPECT_TRUE(nvram.PowerSave());
}

TEST_F(MorxAsicLogic, WritesKeepNeighboursAndSavesClearThem) {
  ops.nvram[2] = 0xBBAA;  // bytes 4 and 5
  const BYTE v = 0x77;
  // A single byte can't be written alone: word 2 is read, its high byte replaced, and 0x77AA
  // written back. The answer 2 again counts the whole word.
  EXPECT_EQ(nvram.WriteNvram(5, 1, &v), 2u);
  EXPECT_EQ(NvramByte(4), 0xAA);
  EXPECT_EQ(NvramByte(5), 0x77);

  ops.nvram[56] = 0x9999;  // bytes 112 and 113
  const BYTE on = 1;
  // Saving byte 112 writes its whole word without a read, so 0x9999 becomes 0x0001 and the
  // neighbour is lost. Use this only where the other half of the word may be cleared.
  EXPECT_EQ(nvram.SaveNvram(112, 1, &on), 2u);
  EXPECT_EQ(NvramByte(112), 1);
  EXPECT_EQ(NvramByte(113), 0);
  // Calls are counted from the start of the test, so the one read belongs to WriteNvram above.
  EXPECT_EQ(ops.Count("ReadNvramW"), 1u);  // the save reads nothing
}

// Ranges are checked at full width before anything reaches the device: a
// wrapped byte range would read 128 words into a 64-word buffer.
TEST_F(MorxAsicLogic, RangesPastTheEndAreRefusedUntouched) {
  BYTE buf[256] = {};
  // Valid bytes are 0 to 127. {127, 2} and {100, 40} overrun the end by 1 and 12 bytes, {128, 1}
  // starts behind it, and {0, 129} is too long by its count alone.
  struct Case {
    BYTE offset, count;
  } cases[] = {{127, 2}, {128, 1}, {255, 255}, {0, 129}, {100, 40}};
  for (const auto& c : cases) {
    ops.calls.clear();
    EXPECT_EQ(nvram.ReadNvram(c.offset, c.count, buf), 0u) << int(c.offset);
    EXPECT_EQ(nvram.WriteNvram(c.offset, c.count, buf), 0u) << int(c.offset);
    // Not even the power save and button calls of the frame may go out for a refused range.
    EXPECT_TRUE(ops.calls.empty()) << int(c.offset);
  }
  ops.calls.clear();
  // A count of 0 answers 0 just as a refusal does, so a caller can't tell the two apart by the
  // result.
  EXPECT_EQ(nvram.ReadNvram(0, 0, buf), 0u);
  EXPECT_EQ(ops.Count("ReadNvramW"), 0u);
  EXPECT_EQ(nvram.ReadNvram(0, 128, buf), 128u);
}

TEST_F(MorxAsicLogic, FailedWordAccessIsNotASuccess) {
  ops.nvramFails = true;
  BYTE b = 0;
  // Byte 3 lies in word 1, so a successful access would answer 2.
  EXPECT_EQ(nvram.ReadNvram(3, 1, &b), 0u);
  EXPECT_EQ(nvram.WriteNvram(3, 1, &b), 0u);
  EXPECT_EQ(ops.calls.back(), "PowerSave 1");  // the frame still closes
}

TEST_F(MorxAsicLogic, ScanCountUsesBothWords) {
  // The low half goes to word 0 and the high half to word 1, so 0x00012345 is stored as 0x2345 and
  // 0x0001. A count above 65535 is needed to show that the second word is used.
  nvram.SetScanCount(0x00012345);
  nvram.LogScanCount(false);
  EXPECT_EQ(ops.nvram[0], 0x2345);
  EXPECT_EQ(ops.nvram[1], 0x0001);
  EXPECT_TRUE(nvram.PowerSave());
  EXPECT_EQ(ops.calls.back(), "Cancel 0");
  // Clearing the count held in memory makes sure that the value read below comes from NVRAM.
  nvram.SetScanCount(0);
  nvram.GetScanCount();
  EXPECT_EQ(nvram.ScanCount(), 0x12345u);
  // After a transparency scan the controller stays out of power save.
  ops.calls.clear();
  nvram.LogScanCount(true);
  EXPECT_FALSE(nvram.PowerSave());
  EXPECT_EQ(ops.Count("PowerSave 1"), 0u);
}

// ---------------------------------------------------------------------------
// Carriage

TEST_F(MorxAsicLogic, MovesAndTheirStepTimes) {
  EXPECT_EQ(carriage.MoveCarriage(0, 0), 0);
  EXPECT_TRUE(ops.runs.empty());  // nothing sent for no move

  // The rows depend on their order, since each move starts where the last one ended: 600 to 2000
  // is 1400 steps, and 2000 to 1000 is -1000. A distance of one step is sent as two, in either
  // direction. A step time of 0 lets the carriage choose: 1.2 for the short moves here, 0 for the
  // 1400 steps; a given time such as 2.5 is passed on.
  struct Case {
    int16_t target;
    float stepTime;
    int16_t steps;
    float usedTime;
  } cases[] = {{1, 0, 2, 1.2f}, {0, 0, -2, 1.2f}, {600, 0, 600, 1.2f}, {2000, 0, 1400, 0.0f}, {1000, 2.5f, -1000, 2.5f}};
  for (const auto& c : cases) {
    ops.runs.clear();
    ops.runTimes.clear();
    EXPECT_EQ(carriage.MoveCarriage(c.target, c.stepTime), c.target);
    ASSERT_EQ(ops.runs.size(), 1u);
    EXPECT_EQ(ops.runs[0], c.steps) << c.target;
    EXPECT_FLOAT_EQ(ops.runTimes[0], c.usedTime) << c.target;
    // The position follows the target and not the steps sent: after the first row it is 1,
    // although 2 steps went out.
    EXPECT_EQ(carriage.Position(), c.target);
  }
}

TEST_F(MorxAsicLogic, WaitMotorStillDeadlineFollowsTheTravel) {
  EXPECT_EQ(carriage.Travel(), 29149u);
  // The deadline allows 2 ms for each step of travel: 29149 x 2 = 58298.
  EXPECT_EQ(carriage.StillDeadlineMs(), 58298u);
  ops.movingPolls = 5;
  EXPECT_EQ(carriage.WaitMotorStill(), 0);
  ops.neverStops = true;
  ops.calls.clear();
  const uint64_t t0 = NowMs();
  EXPECT_EQ(carriage.WaitMotorStill(), 1);
  const uint64_t waited = NowMs() - t0;
  EXPECT_GE(waited, 58298u);
  // The margin of 100 ms leaves room for the last poll to run past the deadline.
  EXPECT_LT(waited, 58298u + 100);
  EXPECT_EQ(ops.calls.back(), "MotorPower 0");
}

// After a wait ran out, a motor still moving gets a second per wait (moves
// and the home search alike) until one wait sees it stand; then the
// travel's deadline holds again.
TEST_F(MorxAsicLogic, AStuckMotorCostsOneFullDeadline) {
  // This first wait uses up the full deadline, and with that the short limit applies to the waits
  // in the table.
  ops.neverStops = true;
  EXPECT_EQ(carriage.WaitMotorStill(), 1);
  struct Case {
    const char* what;
    INT (*wait)(Carriage&);
  };
  const Case cases[] = {
      {"still", [](Carriage& c) { return c.WaitMotorStill(); }},
      {"home", [](Carriage& c) { return c.MoveCarriageGoHome(1.2f); }},
  };
  // No wait succeeds between the two cases, so the second also shows that a short wait running out
  // keeps the short limit in force.
  for (const Case& c : cases) {
    const uint64_t t0 = NowMs();
    EXPECT_EQ(c.wait(carriage), 1) << c.what;
    EXPECT_GE(NowMs() - t0, Carriage::kStuckWaitMs) << c.what;
    EXPECT_LT(NowMs() - t0, Carriage::kStuckWaitMs + 100) << c.what;
  }
  ops.neverStops = false;
  ops.movingPolls = 2;
  EXPECT_EQ(carriage.WaitMotorStill(), 0);
  ops.neverStops = true;
  const uint64_t t0 = NowMs();
  EXPECT_EQ(carriage.WaitMotorStill(), 1);
  EXPECT_GE(NowMs() - t0, 58298u);
}

// A move whose motor never stops is bounded like WaitMotorStill.
TEST_F(MorxAsicLogic, AMoveThatNeverEndsIsCutOff) {
  ops.movePolls = 1 << 30;
  ops.neverStops = true;
  const uint64_t t0 = NowMs();
  // The answer is the target even when the move was cut off, so only the motor power call at the
  // end tells that it failed.
  EXPECT_EQ(carriage.MoveCarriage(300, 0), 300);
  EXPECT_LT(NowMs() - t0, 58298u + 100);
  EXPECT_EQ(ops.calls.back(), "MotorPower 0");
}

TEST_F(MorxAsicLogic, GoHome) {
  // At home with the motor still: at once, without the settle.
  ops.home = true;
  const uint64_t t0 = NowMs();
  EXPECT_EQ(carriage.MoveCarriageGoHome(1.2f), 0);
  EXPECT_LT(NowMs() - t0, Carriage::kSettleMs);
  EXPECT_EQ(ops.Count("StartAutoGoHome"), 0u);

  ops.home = false;
  // A position other than 0 is set so that the check after the search proves it was reset.
  carriage.SetPosition(4000);
  EXPECT_EQ(carriage.MoveCarriageGoHome(1.2f), 0);
  EXPECT_EQ(ops.Count("StartAutoGoHome"), 1u);
  EXPECT_EQ(carriage.Position(), 0);

  // Home never reached: the deadline is travel x step time + 5 s.
  ops.home = false;
  ops.neverStops = true;
  EXPECT_EQ(carriage.HomeDeadlineMs(0), 5000u);
  const uint64_t t1 = NowMs();
  // No earlier wait in this test ran out, so the full 5 s apply here and not the short limit for a
  // stuck motor.
  EXPECT_EQ(carriage.MoveCarriageGoHome(0), 1);
  EXPECT_GE(NowMs() - t1, 5000u);
  EXPECT_LT(NowMs() - t1, 5100u);
  EXPECT_EQ(ops.calls.back(), "MotorPower 0");
  // 29149 x 1.2 + 5000 is 39978.8, which the cast cuts to 39978 ms.
  EXPECT_EQ(carriage.HomeDeadlineMs(1.2f), static_cast<DWORD>(29149 * 1.2f + 5000));
}

TEST_F(MorxAsicLogic, ReturnCarriageBacksOffFromHome) {
  carriage.SetPosition(5000);
  carriage.ReturnCarriage(1);
  // Home on the model slope, out by 4 mm, home again on the step time.
  EXPECT_EQ(carriage.LockOffsetSteps(), 378);
  ASSERT_EQ(ops.runs.size(), 1u);
  EXPECT_EQ(ops.runs[0], 378);
  // Home searches leave a step time but no entry in runs, which is why three times stand against a
  // single run.
  ASSERT_EQ(ops.runTimes.size(), 3u);
  EXPECT_FLOAT_EQ(ops.runTimes[0], 0.0f);
  EXPECT_FLOAT_EQ(ops.runTimes[1], 1.2f);
  EXPECT_FLOAT_EQ(ops.runTimes[2], 1.2f);
  EXPECT_EQ(carriage.Position(), 0);
}

// ---------------------------------------------------------------------------
// Device record store

TEST_F(MorxAsicLogic, ColdRecordIsRebuiltWarmRecordIsReused) {
  ops.nvram[56] = 0x0001;  // instant warm-up byte 112 = 1
  EXPECT_EQ(store.CheckUniqueData(3, false, 0, 6188), 0);
  EXPECT_TRUE(store.Rebuilt());
  DeviceDataRecord stored;
  // The record is checked as it lies in the fake's memory, not through the store's own copy, so a
  // record that was never written would fail.
  std::memcpy(&stored, ops.cache, sizeof stored);
  EXPECT_TRUE(RecordValid(stored));
  EXPECT_EQ(stored.instantWarmup, 1);
  EXPECT_EQ(ops.Count("InstantWarmup 1"), 1u);
  EXPECT_EQ(NvramByte(113), 0);
  const std::string signature = store.Signature();

  // The signature holds the time to the second. After 5 s a rebuilt record would carry another
  // one, so an equal signature proves reuse.
  zk::clock::advance(5'000'000);
  DeviceRecordStore again(ops, nvram, carriage);
  EXPECT_EQ(again.CheckUniqueData(3, false, 0, 6188), 0);
  EXPECT_FALSE(again.Rebuilt());
  EXPECT_EQ(std::string(again.Signature()), signature);
}

TEST_F(MorxAsicLogic, InstantWarmupOtherThanOneCountsAsOff) {
  ops.nvram[56] = 0x0007;
  EXPECT_EQ(store.CheckUniqueData(3, false, 0, 0), 0);
  EXPECT_EQ(store.Record().instantWarmup, 0);
  EXPECT_EQ(ops.Count("InstantWarmup 0"), 1u);
}

// A memory that drops the record reads back zeros, whose check sum is right.
TEST_F(MorxAsicLogic, LostMemoryFailsTheCheck) {
  ops.cacheDropsWrites = true;
  // RecordValid compares the version text as well as the sum, and zeros can't match it, so the
  // lost record is noticed and answered with 1.
  EXPECT_EQ(store.CheckUniqueData(3, false, 0, 0), 1);
}

TEST_F(MorxAsicLogic, StoreCountsScansAndKeepsCalibrationSlots) {
  ops.nvram[0] = 41;  // scan count 41 in NVRAM
  ops.nvram[1] = 0;
  ASSERT_EQ(store.CheckUniqueData(3, false, 0, 0), 0);
  RecordUpdate u;
  u.timingMode = 5;
  u.source = CalSource::FlatbedColour;
  // The three groups are clamp, offset and gain, each in channel order.
  u.coding = {{15, 15, 15}, {100, 110, 120}, {160, 154, 144}};
  EXPECT_EQ(store.SaveUniqueData(u), 42u);  // unknown count taken from NVRAM
  EXPECT_EQ(store.SaveUniqueData(u), 43u);
  DeviceDataRecord stored;
  std::memcpy(&stored, ops.cache, sizeof stored);
  EXPECT_TRUE(RecordValid(stored));
  EXPECT_EQ(stored.scanCount, 43u);
  // Each timing mode has one bit in the mask of its source, so mode 5 sets 1 << 5 = 32. The bit
  // tells whether the slot holds values: mode 4 is refused below because its bit is clear.
  EXPECT_EQ(stored.calibratedModes[kModesColour], 1u << 5);
  EXPECT_EQ(stored.offsetColour[5][2], 120);

  AspCoding back;
  EXPECT_TRUE(store.ReadUniqueData(CalSource::FlatbedColour, 5, false, &back));
  EXPECT_EQ(back.gain[0], 160);
  EXPECT_EQ(back.offset[1], 110);
  EXPECT_FALSE(store.ReadUniqueData(CalSource::FlatbedColour, 4, false, &back));
  EXPECT_FALSE(store.ReadUniqueData(CalSource::Transparency, 5, false, &back));

  // Grey keeps the grey channel's values; negatives store no slot.
  u.source = CalSource::FlatbedGrey;
  u.greyChannel = 2;
  store.SaveUniqueData(u);
  EXPECT_TRUE(store.ReadUniqueData(CalSource::FlatbedGrey, 5, false, &back));
  // Reading a grey slot gives the stored channel's values in the other channels too: channel 0 has
  // offset 120 and channel 1 gain 144, both from channel 2 of the coding.
  EXPECT_EQ(back.offset[0], 120);
  EXPECT_EQ(back.gain[1], 144);
  u.source = CalSource::Transparency;
  u.negative = true;
  store.SaveUniqueData(u);
  EXPECT_EQ(store.Record().calibratedModes[kModesXpa], 0);
  // A timing mode outside the table stores no slot either.
  u.negative = false;
  u.timingMode = 12;
  store.SaveUniqueData(u);
  EXPECT_EQ(store.Record().calibratedModes[kModesXpa], 0);
}

TEST_F(MorxAsicLogic, DefaultCodingAndDecidedOffsets) {
  ASSERT_EQ(store.CheckUniqueData(3, false, 0, 0), 0);
  EXPECT_TRUE(store.DefaultOffsetsUndecided());
  AspCoding c = store.DefaultAspCoding(3, false);
  EXPECT_EQ(c.clamp[0], 15);
  EXPECT_EQ(c.gain[0], 160);
  EXPECT_EQ(c.gain[2], 144);
  EXPECT_EQ(c.offset[0], 4095);
  EXPECT_EQ(store.DefaultAspCoding(3, true).gain[1], 144);
  const int16_t decided[3] = {40, 42, 44};
  EXPECT_TRUE(store.StoreDefaultOffsets(decided));
  EXPECT_FALSE(store.DefaultOffsetsUndecided());
  DeviceDataRecord stored;
  std::memcpy(&stored, ops.cache, sizeof stored);
  // The sum can only be right if it was renewed and written together with the offsets.
  EXPECT_TRUE(RecordValid(stored));
  EXPECT_EQ(stored.defaultOffset[2], 44);
}

TEST(MorxAsicProfileCache, SignaturesDecideReuse) {
  // The cache is over 4 MB, so it is put on the heap and not on the test's stack.
  auto cache = std::make_unique<ProfileCache>();
  EXPECT_EQ(ProfileCache::kBytes, 4325856u);
  std::vector<BYTE> white(ProfileCache::kColourProfileBytes, 0xAB), black(ProfileCache::kColourProfileBytes, 0x12);
  // Slot 11 is the last one accepted; slot 12 is refused at the end of the test.
  ASSERT_TRUE(cache->SaveProfileData(true, 11, "[12/21/26-11:00:00]", white.data(), black.data()));
  std::vector<BYTE> w2(white.size()), b2(black.size());
  // Reading answers 0 for a match and 1 for a different signature, the opposite sense of the bool
  // that saving returns.
  EXPECT_EQ(cache->ReadProfileData(true, 11, "[12/21/26-11:00:00]", w2.data(), b2.data()), 0);
  EXPECT_EQ(w2, white);
  EXPECT_EQ(b2, black);
  EXPECT_EQ(cache->ReadProfileData(true, 11, "[12/21/26-11:00:01]", w2.data(), b2.data()), 1);
  // Grey profiles and slots are apart from colour.
  std::vector<BYTE> g(ProfileCache::kGreyProfileBytes, 0x33);
  ASSERT_TRUE(cache->SaveProfileData(false, 11, "[x]", g.data(), g.data()));
  EXPECT_EQ(cache->ReadProfileData(true, 11, "[12/21/26-11:00:00]", w2.data(), b2.data()), 0);
  EXPECT_EQ(w2, white);
  EXPECT_FALSE(cache->SaveProfileData(true, 12, "[x]", white.data(), black.data()));
}

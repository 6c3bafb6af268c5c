// Register control and the table upload, against the simulated RTS8822.
#include <cstring>

#include "ChipFixture.h"

using namespace velkdriver;
using velktest::ChipFixture;
using zksim::rts8822::EventKind;

namespace {

// Every test starts with a chip opened on the simulator and a zeroed register image of its own.
// The tests edit the image, call the chip layer and then compare three things: the image, the
// simulator's registers and its recorded events. The base SetUp has to run first, and a failed
// open ends the set-up before the image exists.
class VelkRegisters : public ChipFixture {
 protected:
  void SetUp() override {
    ChipFixture::SetUp();
    ASSERT_EQ(open(), 0u);
    image = zeroImage();
  }
  std::unique_ptr<_RTS8822REGISTER> image;
};

TEST_F(VelkRegisters, ASliceWriteFromTheFirstRegisterNeverResetsOrStartsTheChip) {
  // 0xE3 has bits 5 to 7 set as well as bits 0 and 1. A slice that begins at 0xE800 drops the top
  // three, so 0x03 is left in the image and on the chip, while 0x11 in the next register goes out
  // unchanged.
  image->at(0xE800) = 0xE3;
  image->at(0xE801) = 0x11;
  ASSERT_EQ(chip->CdRegWrite(image.get(), 0xE800, 2), 0u);
  EXPECT_EQ(image->at(0xE800), 0x03);
  EXPECT_EQ(sim->reg(0xE800) & 0xE0, 0);
  EXPECT_FALSE(sim->running());
  EXPECT_EQ(sim->reg(0xE801), 0x11);
  // A slice elsewhere is written as it stands.
  image->at(0xE9A0) = 0xE3;
  ASSERT_EQ(chip->CdRegWrite(image.get(), 0xE9A0, 1), 0u);
  EXPECT_EQ(sim->reg(0xE9A0), 0xE3);
  EXPECT_EQ(chip->CdRegWrite(image.get(), 0xEF18, 2), 124u);  // past the copy
}

TEST_F(VelkRegisters, TheStartSequencePulsesTheStrobesThenSetsTheRunBit) {
  // Opening the chip may have left events behind; they are dropped so that the count of five and
  // the indices below belong to the start sequence alone.
  sim->clearEvents();
  ASSERT_EQ(chip->CdRegSetStartScan(), 0u);
  std::vector<std::pair<uint32_t, uint8_t>> writes;
  for (auto& e : sim->events(EventKind::RegWrite))
    if (!e.data.empty()) writes.emplace_back(e.a, e.data[0]);
  ASSERT_EQ(writes.size(), 5u);
  // With both registers at 0 the five writes are 0x00 to 0xE813, 0x40 to 0xE800, 0x40 to 0xE813,
  // 0x00 to 0xE800 and last 0x80 to 0xE800. The order matters as much as the values, so each write
  // is compared by position.
  const uint8_t e800 = 0, e813 = 0;  // both read as 0 after power-on here
  EXPECT_EQ(writes[0], std::make_pair(0xE813u, uint8_t(e813 & ~0x40)));
  EXPECT_EQ(writes[1], std::make_pair(0xE800u, uint8_t(e800 | 0x40)));
  EXPECT_EQ(writes[2], std::make_pair(0xE813u, uint8_t(e813 | 0x40)));
  EXPECT_EQ(writes[3], std::make_pair(0xE800u, uint8_t(e800 & ~0x40)));
  EXPECT_EQ(writes[4], std::make_pair(0xE800u, uint8_t(0x80)));
  EXPECT_EQ(sim->count(EventKind::RunStart), 1u);
}

TEST_F(VelkRegisters, WarmResetAndPowerSaveKeepTheOtherBits) {
  // All bits below the mode fields are set beforehand, so a write that lost one would show. Mode
  // 0x0D is binary 1101: 101 moved up to bits 5-7 gives 0xA0, and with 0x1F that makes 0xBF; bit 3
  // gives 0x80, and with 0x3F again 0xBF.
  sim->setReg(0xE810, 0x1F);
  sim->setReg(0xE813, 0x3F);
  ASSERT_EQ(chip->CdRegPowerSaveMode(image.get(), 0x0D), 0u);
  EXPECT_EQ(sim->reg(0xE810), 0xBF);  // mode bits 0-2 (101) in bits 5-7
  EXPECT_EQ(sim->reg(0xE813), 0xBF);  // mode bit 3 in bit 7
  EXPECT_EQ(image->at(0xE810) >> 5, 5);
  ASSERT_EQ(chip->CdRegWarmReset(), 0u);
  EXPECT_EQ(sim->count(EventKind::WarmReset), 1u);
  auto f = sim->faults();
  // The fault is set only after one reset has succeeded, so the 114 comes from the failed
  // transfer.
  f.failControl = -1;
  sim->setFaults(f);
  EXPECT_EQ(chip->CdRegWarmReset(), 114u);
}

TEST_F(VelkRegisters, InitialisingWaitsForTheRamAndAnswersZeroWhenItNeverComes) {
  chip->SensorType = 1;
  // The threshold must be set before the call, which carries it into the image at 0xE9A0.
  chip->BinaryThresholdH = 130;
  struct Case {
    bool never;
    uint64_t minMicros;
  } cases[] = {{false, 0}, {true, 1'500'000}};
  for (const Case& c : cases) {
    auto f = sim->faults();
    f.ramNeverReady = c.never;
    sim->setFaults(f);
    const uint64_t t0 = zk::clock::nowMicros();
    EXPECT_EQ(chip->CdRegInitialize(image.get()), 0u);
    // Only a lower bound is checked: with RAM that never gets ready the call must wait at least
    // 1.5 seconds on the library's clock, yet it still returns 0 and leaves the same register
    // values and RAM size as the normal case.
    EXPECT_GE(zk::clock::nowMicros() - t0, c.minMicros);
    EXPECT_EQ(image->at(0xE9A0), 130);
    EXPECT_EQ(image->at(0xE946) & 0xD0, 0xD0);
    EXPECT_EQ(chip->ramSize, 0x80000u);
  }
}

// Shading rows of `pixels` entries for one colour scan, and the registers
// that place them (dark and white on, the bank count by 0xE9BF / 0xE9CF).
struct Upload {
  std::vector<u16> dark[3], white[3];
  // This holds raw pointers into the vectors above. The Upload must outlive the chip call, its
  // vectors must not be resized afterwards, and a copied Upload would still point at the rows of
  // the first.
  _CAL_INFO cal{};
  _SCAN_IMAGE_INFO info{};
  _SCAN_PLATFORM_INFO platform{};
  Upload(u32 pixels, bool rawWhite) {
    for (int c = 0; c < 3; ++c) {
      dark[c].resize(pixels + 20);
      white[c].resize(pixels + 20);
      for (u32 k = 0; k < pixels; ++k) {
        dark[c][k] = u16(k * 3 + c);
        // Raw rows hold a 0 at every seventh pixel and otherwise 200 to 249, to be turned into
        // gains; the other kind holds values from 0x4000 upwards. Both depend on k, so a shifted
        // row shows.
        white[c][k] = rawWhite ? u16(k % 7 == 0 ? 0 : 200 + k % 50) : u16(0x4000 + k);
      }
      cal.DarkShading[c] = dark[c].data();
      cal.WhiteShading[c] = white[c].data();
      cal.WhiteTarget[c] = 240;
    }
    cal.pixels = pixels;
    cal.whiteShadingDone = rawWhite;
    info.colorMode = 0;
    info.bitDepth = 8;
  }
};

// Also writes them to the chip, as the scan set-up's caller does.
void placeShading(CChipDriver& chip, _RTS8822REGISTER& r, u32 pixels, u8 bankBits, u8 e9cf = 0x0C) {
  // An entry takes two bytes, and a quarter of the row is rounded up. For 100 pixels that is 203 /
  // 4 = 50, and the unit becomes 65 / 16 + 16 = 20; for 5101 pixels it is 2551 and 176.
  const u32 perBank = (2 * pixels + 3) / 4;
  const u32 unit = (perBank + 15) / 16 + 16;
  r.at(0xE9CF) = e9cf;
  // The bits of both addresses that do not fit their two byte registers are gathered here: bit 16
  // of the unit in bit 0, bits 16 and 17 of its double in bits 1-2, and the bank bits from bit 3
  // up.
  r.at(0xE9BF) = u8(bankBits << 3 | ((2 * unit >> 16) & 3) << 1 | ((unit >> 16) & 1));
  r.at(0xE9BA) = 0;
  r.at(0xE9BB) = u8(unit);
  r.at(0xE9BC) = u8(unit >> 8);
  r.at(0xE9BD) = u8(2 * unit);
  r.at(0xE9BE) = u8(2 * unit >> 8);
  // A failed assertion here leaves only this helper; the calling test goes on.
  ASSERT_EQ(chip.CdRegWrite(&r, 0xE9B0, 0x20), 0u);
}

TEST_F(VelkRegisters, ShadingRowsReadBackInEveryBankLayout) {
  struct Case {
    u32 pixels;
    u8 bankBits;  // 0: two banks, else four
  } cases[] = {{100, 0}, {100, 1}, {700, 0}, {5100, 2}, {5101, 0}};
  for (const Case& c : cases) {
    Upload u(c.pixels, false);
    placeShading(*chip, *image, c.pixels, c.bankBits);
    sim->clearEvents();
    EXPECT_EQ(chip->CdRegSetGammaShadingData(image.get(), &u.info, &u.platform, nullptr, &u.cal), 0u)
        << c.pixels << " px, bank bits " << int(c.bankBits) << "\n" << sim->eventText(20);
    // Six rows are a dark and a white one for each of three colours; no abort means that none had
    // to be sent again.
    EXPECT_EQ(sim->count(EventKind::ShadingRow), 6u) << c.pixels;
    EXPECT_EQ(sim->count(EventKind::DmaAbort), 0u) << c.pixels;
  }
}

TEST_F(VelkRegisters, ARowThatReadsBackWrongIsSentElevenTimesThenTheUploadFails) {
  Upload u(300, false);
  placeShading(*chip, *image, 300, 0);
  image->at(0xEE0B) = 0x50;
  auto f = sim->faults();
  f.shadingReadBackDiffers = -1;
  sim->setFaults(f);
  sim->clearEvents();
  EXPECT_EQ(chip->CdRegSetGammaShadingData(image.get(), &u.info, &u.platform, nullptr, &u.cal), 100u);
  // The first row is sent once and repeated ten times, with an abort for each bad read-back. The
  // upload then ends, so the other five rows are never sent.
  EXPECT_EQ(sim->count(EventKind::ShadingRow), 11u);
  EXPECT_EQ(sim->count(EventKind::DmaAbort), 11u);
  EXPECT_EQ(image->at(0xEE0B) & 0x50, 0);  // bits 4 and 6 stay cleared
  // Ten bad rows, then a good one: the upload goes on.
  image->at(0xEE0B) = 0x50;
  f.shadingReadBackDiffers = 10;
  sim->setFaults(f);
  sim->clearEvents();
  EXPECT_EQ(chip->CdRegSetGammaShadingData(image.get(), &u.info, &u.platform, nullptr, &u.cal), 0u);
  // Eleven sends of the first row, the last one good, plus one for each of the five remaining rows
  // make 16.
  EXPECT_EQ(sim->count(EventKind::ShadingRow), 16u);
  EXPECT_EQ(image->at(0xEE0B) & 0x50, 0x50);
}

TEST_F(VelkRegisters, WhiteGainsAreFormedInABufferOfTheirOwnSoASecondUploadSendsTheSameBytes) {
  Upload u(64, true);
  placeShading(*chip, *image, 64, 0, 0x04);  // white only
  u.white[1][2] = 1;  // a gain far above 0xFFFF
  const std::vector<u16> before = u.white[1];
  std::vector<std::vector<uint8_t>> sent;
  for (int pass = 0; pass < 2; ++pass) {
    // The transcript is emptied before each pass, so the bytes gathered below are those of one
    // upload only.
    zksim::clearTranscript();
    ASSERT_EQ(chip->CdRegSetGammaShadingData(image.get(), &u.info, &u.platform, nullptr, &u.cal), 0u);
    std::vector<uint8_t> bytes;
    for (auto& e : calls("bulkOut")) bytes.insert(bytes.end(), e.data.begin(), e.data.end());
    sent.push_back(bytes);
  }
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(u.white[1], before);
  // Gains: target x unity / v, unity for v = 0, capped at 0xFFFF.
  ASSERT_GE(sent[0].size(), 6u * 64);
  // Rows go out in channel order with two bytes an entry, low byte first, so the row of channel 1
  // starts at byte 128. Its entry 1 has v = 201 and gives 3,932,160 / 201 = 19,562.
  const uint8_t* green = sent[0].data() + 2 * 64;
  auto gain = [&](int k) { return uint16_t(green[2 * k] | green[2 * k + 1] << 8); };
  EXPECT_EQ(gain(0), 0x4000);                         // v = 0
  EXPECT_EQ(gain(1), 240u * 0x4000 / (200 + 1));
  EXPECT_EQ(gain(2), 0xFFFF);                         // capped
  placeShading(*chip, *image, 64, 0, 0x06);  // bit 1: unity 0x2000
  zksim::clearTranscript();
  ASSERT_EQ(chip->CdRegSetGammaShadingData(image.get(), &u.info, &u.platform, nullptr, &u.cal), 0u);
  std::vector<uint8_t> half;
  for (auto& e : calls("bulkOut")) half.insert(half.end(), e.data.begin(), e.data.end());
  // Entry 0 of channel 1 is a zero sample, so it shows the unity value itself.
  EXPECT_EQ(uint16_t(half[2 * 64] | half[2 * 64 + 1] << 8), 0x2000);
}

TEST_F(VelkRegisters, TrueGreyWeighsTheWhiteRowsOfTheChannelsWhenNoWhitePassRan) {
  Upload u(32, false);
  placeShading(*chip, *image, 32, 0, 0x04);
  u.info.colorMode = 1;
  u.info.channel = 3;
  chip->shadingBase = 100;
  chip->shadingFact[0] = 30;
  chip->shadingFact[1] = 59;
  chip->shadingFact[2] = 11;
  zksim::clearTranscript();
  ASSERT_EQ(chip->CdRegSetGammaShadingData(image.get(), &u.info, &u.platform, nullptr, &u.cal), 0u);
  std::vector<uint8_t> sent;
  for (auto& e : calls("bulkOut")) sent.insert(sent.end(), e.data.begin(), e.data.end());
  ASSERT_EQ(sent.size(), 3u * 2 * 32);
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 32; k += 7) {
      const uint16_t v = uint16_t(sent[(c * 32 + k) * 2] | sent[(c * 32 + k) * 2 + 1] << 8);
      // The weight is applied to the 16-bit white value and the division truncates: for channel 1
      // at k = 7, 16,391 x 59 / 100 = 9,670. The product needs 32 bits.
      EXPECT_EQ(v, u32(0x4000 + k) * chip->shadingFact[c] / 100) << c << "/" << k;
    }
}

TEST_F(VelkRegisters, GreyWithOneChannelUploadsOneGammaTableAndOneRowOfEach) {
  Upload u(64, false);
  placeShading(*chip, *image, 64, 0);
  u.info.colorMode = 1;
  u.info.sampleRate = 1;
  u.platform.gammaOn = 1;
  std::vector<u8> g(256);
  // A falling table makes both the start and the direction of the upload visible in its first four
  // bytes.
  for (int i = 0; i < 256; ++i) g[i] = u8(255 - i);
  _GAMMA_TABLE table{0, {g.data(), g.data(), g.data()}};
  sim->clearEvents();
  ASSERT_EQ(chip->CdRegSetGammaShadingData(image.get(), &u.info, &u.platform, &table, &u.cal), 0u);
  EXPECT_EQ(sim->count(EventKind::ShadingRow), 2u);
  EXPECT_EQ(chip->gammaOn, 1);
  // The chip keeps the caller's pointer and not a copy, so the table has to live as long as the
  // chip may read it.
  EXPECT_EQ(chip->gammaTable[0], g.data());
  auto ram = sim->events(EventKind::RamWrite);
  ASSERT_EQ(ram.size(), 1u);
  EXPECT_EQ(ram[0].b, 256u);  // one table
  EXPECT_EQ(std::vector<uint8_t>(ram[0].data.begin(), ram[0].data.begin() + 4),
            (std::vector<uint8_t>{255, 254, 253, 252}));
}

}  // namespace

// The NVRAM store on the simulated RTS8822: byte layout, check bytes,
// preview bookkeeping, the PWM tables and the format.
#include "FitFixture.h"

using namespace velktest;
using velkdriver::u8;
using velkdriver::u16;

namespace {

// Each test opens the scanner and then works on the 128 NVRAM bytes from both ends: the core
// writes and reads through fit, while put and nv reach the simulator's store directly. This allows
// a test to check the exact bytes, spoil one of them, and see how the core reads the result.
class VelkNvram : public FitFixture {
 protected:
  void SetUp() override {
    FitFixture::SetUp();
    ASSERT_EQ(openFit(), 0u);
  }
  // Rewrites the whole store with a few bytes changed and leaves check bytes alone, which is how a
  // test makes a group invalid. The address plus the number of bytes must stay within the store,
  // as nothing here checks it.
  void put(int address, std::vector<uint8_t> bytes) {
    auto all = nv();
    for (size_t i = 0; i < bytes.size(); ++i) all[address + i] = bytes[i];
    sim->setNvram(all);
  }
  // A failed transfer latches the channel's error until the next open, so a
  // cleared fault reopens.
  void failAt(int address) {
    auto f = sim->faults();
    f.nvramFailAddress = address;
    sim->setFaults(f);
    if (address < 0) {
      ASSERT_EQ(openFit(), 0u);
    }
  }
};

TEST_F(VelkNvram, AutoReferenceIsStoredLittleEndianWithItsLowByteCheck) {
  // The check byte covers the low bytes only: 2 + 4 = 6, and 0x5A - 6 = 0x54. The high bytes 1 and
  // 3 are not in the sum.
  ASSERT_EQ(fit->SetAutoRefToNvram(0x0102, 0x0304), 1);
  const auto b = nv();
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 106, b.begin() + 111), (std::vector<uint8_t>{2, 1, 4, 3, 0x54}));
  u16 x = 0, y = 0;
  EXPECT_EQ(fit->GetAutoRefFromNvram(&x, &y), 1);
  EXPECT_EQ(x, 0x0102);
  EXPECT_EQ(y, 0x0304);
  put(110, {0x55});
  EXPECT_EQ(fit->GetAutoRefFromNvram(&x, &y), 0) << "a wrong check byte makes the group absent";
}

TEST_F(VelkNvram, PreviewWordsCarryGainAndOffsetAndACheckOverTheirLowBytes) {
  // Words 0x0345, 0x0210, 0x0001: gain 1 offset 0x145, gain 1 offset 0x010, gain 0 offset 1.
  const u16 offsets[3] = {0x145, 0x010, 0x001};
  const u8 gains[3] = {1, 1, 0};
  ASSERT_EQ(fit->WritePreviewOffsetGain(offsets, gains), 1);
  const auto b = nv();
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 112, b.begin() + 119),
            (std::vector<uint8_t>{0x45, 0x03, 0x10, 0x02, 0x01, 0x00, 0x05}));
  // Cleared so that the value checked below must come from the NVRAM and not from an earlier use
  // of the same field.
  fit->previewOffset[0] = 0;
  ASSERT_EQ(fit->ReadPreviewOffsetGain(), 1);
  EXPECT_EQ(fit->previewOffset[0], 0x145);
  EXPECT_EQ(fit->previewGain[1], 1);
  EXPECT_EQ(fit->previewOffset[2], 1);
  EXPECT_EQ(fit->WritePreviewOffsetGain(nullptr, gains), 0);

  ASSERT_EQ(fit->ErasePreviewOffsetGain(), 1);
  EXPECT_EQ(fit->ReadPreviewOffsetGain(), 0);
  EXPECT_EQ(fit->previewOffset[0], 0);
  EXPECT_EQ(fit->previewGain[1], 0);
}

TEST_F(VelkNvram, StoredPreviewValuesServeFifteenPreviewsThenTheNextOneCalibrates) {
  const u16 offsets[3] = {10, 11, 12};
  const u8 gains[3] = {3, 4, 5};
  ASSERT_EQ(fit->WritePreviewOffsetGain(offsets, gains), 1);
  struct Case {
    int count;          // byte 119 before
    bool failRead;      // the count cannot be read
    u8 need;            // calibration needed
    uint8_t countAfter;
  };
  // Counts 0 to 14 each serve one more preview, the last of them leaving 15. From 15 up, including
  // an erased 0xFF, calibration is asked for and the count restarts at 0. An unreadable count is
  // treated the same way, but the failing byte keeps its 3.
  const Case cases[] = {{0, false, 0, 1}, {13, false, 0, 14}, {14, false, 0, 15},
                        {15, false, 1, 0}, {0xFF, false, 1, 0}, {3, true, 1, 3}};
  for (const Case& c : cases) {
    // Stored again for each case, because one that asks for calibration ends with the preview
    // offsets at 0.
    ASSERT_EQ(fit->WritePreviewOffsetGain(offsets, gains), 1);
    put(119, {uint8_t(c.count)});
    if (c.failRead) failAt(119);
    u8 need = 9;
    EXPECT_EQ(fit->InitPreviewScan(&need), 1);
    failAt(-1);
    EXPECT_EQ(need, c.need) << "count " << c.count;
    EXPECT_EQ(nv()[119], c.countAfter) << "count " << c.count;
    EXPECT_EQ(fit->previewOffset[1], c.need ? 0 : 11);
  }
}

TEST_F(VelkNvram, CountsFallBackTo15AndTheAutoReferenceCountWrapsAfter14) {
  put(120, {13});
  EXPECT_EQ(fit->IncreaseAutoRefCount(), 1);
  EXPECT_EQ(nv()[120], 14);
  EXPECT_EQ(fit->IncreaseAutoRefCount(), 1);
  EXPECT_EQ(nv()[120], 0);
  // Values above 15 are stored as 15, and a failed read also gives 15. For the preview count that
  // is the value that forces a calibration, so a fault leads to a fresh measurement and not to old
  // values.
  EXPECT_EQ(fit->WriteAutoRefCount(40), 1);
  EXPECT_EQ(nv()[120], 15);
  EXPECT_EQ(fit->WritePreviewCount(16), 1);
  EXPECT_EQ(nv()[119], 15);
  failAt(120);
  EXPECT_EQ(fit->ReadAutoRefCount(), 15);
  failAt(-1);
  failAt(119);
  EXPECT_EQ(fit->ReadPreviewCount(), 15);
}

TEST_F(VelkNvram, NeedWarmupMarkerIsSetOnlyBy0x5A) {
  EXPECT_EQ(fit->WriteNeedWarmup(), 1);
  EXPECT_EQ(nv()[121], 0x5A);
  EXPECT_EQ(fit->NeedWarmup(), 1);
  failAt(121);
  EXPECT_EQ(fit->NeedWarmup(), 0) << "an unreadable marker means no warm-up";
  failAt(-1);
  EXPECT_EQ(fit->EraseNeedWarmup(), 1);
  EXPECT_EQ(fit->NeedWarmup(), 0);
  put(121, {0x5B});
  EXPECT_EQ(fit->NeedWarmup(), 0);
}

TEST_F(VelkNvram, PwmByteKeepsTheValidBitAndFourTimesTheDuty) {
  // The duty is stored times four under the valid bit: 30 x 4 = 120, with 0x80 on top. Enabling
  // and disabling change that top bit alone, so the duty survives.
  ASSERT_EQ(fit->WritePwmToNvram(30), 1);
  EXPECT_EQ(nv()[123], 0x80 | 120);
  u8 duty = 0;
  ASSERT_EQ(fit->GetPwmFromNvram(&duty), 1);
  EXPECT_EQ(duty, 30);
  ASSERT_EQ(fit->EnablePwmInNvram(0), 1);
  EXPECT_EQ(nv()[123], 120);
  ASSERT_EQ(fit->EnablePwmInNvram(1), 1);
  EXPECT_EQ(nv()[123], 0x80 | 120);
}

TEST_F(VelkNvram, PwmTablesSitPerSourceAndNegativeFilmSharesOneByteFor300And600Dpi) {
  ASSERT_EQ(fit->FormatNVRam(), 1u);
  // After a format every table's check fails and the PWM byte (0xFF) stands in: 0x7F >> 2.
  EXPECT_EQ(fit->ReadPwmTable(1, 300), 31);
  struct Case {
    u8 source;
    u16 dpi;
    int byte, check;
  };
  // Each source owns seven bytes, six for duties and a final check: 85 to 91, 92 to 98 and 99 to
  // 105. For source 3, both 300 and 600 dpi lead to byte 101, so writing one changes the other.
  const Case cases[] = {{1, 100, 85, 91}, {1, 2400, 90, 91}, {2, 600, 95, 98}, {3, 300, 101, 105},
                        {3, 600, 101, 105}, {3, 1200, 103, 105}};
  for (const Case& c : cases) {
    ASSERT_EQ(fit->WritePwmTable(c.source, c.dpi, 40), 1);
    const auto b = nv();
    EXPECT_EQ(b[c.byte], 40) << int(c.source) << "/" << c.dpi;
    EXPECT_EQ(b[123], 0x80 | 58) << "160 does not fit 7 bits: 58";
    uint8_t sum = 0;
    // The check byte is part of the sum, so a valid table adds up to 0x5A modulo 256 as it stands.
    for (int a = c.check - 6; a <= c.check; ++a) sum = uint8_t(sum + b[a]);
    EXPECT_EQ(sum, 0x5A);
    EXPECT_EQ(fit->ReadPwmTable(c.source, c.dpi), 40);
  }
  // Although unused, this byte lies inside the third table and counts in its check sum, so
  // changing it would make that table invalid.
  EXPECT_EQ(nv()[102], 0xFF) << "byte 102 belongs to no field";
  ASSERT_EQ(fit->WritePwmTable(1, 200, 10), 1);
  EXPECT_EQ(nv()[123], 0x80 | 40);
  failAt(85);
  // A table that cannot be read answers 58, not the 10 that byte 123 holds at this point (40 / 4).
  // This differs from a table whose check is wrong, where byte 123 stands in.
  EXPECT_EQ(fit->ReadPwmTable(1, 200), 58);
}

TEST_F(VelkNvram, FormatWritesTheSignatureErasesTheDriverAreaAndKeepsTheRest) {
  // Every byte holds its own index, so a kept byte can be told from an erased or moved one.
  std::vector<uint8_t> before(128);
  for (int i = 0; i < 128; ++i) before[i] = uint8_t(i);
  sim->setNvram(before);
  EXPECT_EQ(fit->IsNVRamFormated(), 0);
  ASSERT_EQ(fit->FormatNVRam(), 1u);
  const auto b = nv();
  for (int i = 0; i < 83; ++i) ASSERT_EQ(b[i], i);
  for (int i = 83; i < 124; ++i) ASSERT_EQ(b[i], i == 122 ? 0x8A : 0xFF) << i;
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 124, b.end()), (std::vector<uint8_t>{0x00, 0x55, 0xAA, 0x02}));
  EXPECT_EQ(shim->nvramSelect, (std::vector<uint8_t>{0x07, 0x08}));
  EXPECT_EQ(fit->IsNVRamFormated(), 1);
  u16 x = 0, y = 0;
  // The erased group fails its check, so the call answers 0, and the caller's x is still
  // overwritten with 0xFFFF. The result must be tested before the coordinates are used.
  EXPECT_EQ(fit->GetAutoRefFromNvram(&x, &y), 0);
  EXPECT_EQ(x, 0xFFFF);
  u8 need = 0;
  fit->InitPreviewScan(&need);
  EXPECT_EQ(need, 1);
}

TEST_F(VelkNvram, FormatThatLosesAnyWriteFails) {
  // The addresses fall at the start and inside of the erased area, on its marker byte 122 and in
  // the closing signature, so a failure at any of these stages has to reach the result.
  for (int address : {83, 100, 121, 122, 124, 126}) {
    failAt(address);
    EXPECT_EQ(fit->FormatNVRam(), 0u) << "address " << address;
    failAt(-1);
  }
  failAt(-1);
  shim->failSelect = true;
  EXPECT_EQ(fit->FormatNVRam(), 0u);
  EXPECT_EQ(fit->IsNVRamFormated(), 0);
  shim->failSelect = false;
  ASSERT_EQ(openFit(), 0u);
  EXPECT_EQ(fit->FormatNVRam(), 1u);
}

}  // namespace

// Model identification, configuration from the model tables, and the device
// data record's check sum and validation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Asic.h"
#include "DeviceRecord.h"
#include "ModelTables.h"
#include "zkclock.h"

using namespace morx;

TEST(MorxAsicHardwareId, RowsAndLookup) {
  // The model number is the row's index in cHardwareID, so moving a row renumbers the models. Both
  // vendor and product have to match; either one wrong gives -1, which must not be used as an
  // index.
  struct Case {
    WORD product;
    INT model;
    const char* id;
    const char* number;
    BYTE buttons;
  } cases[] = {{0x0901, 0, "NUSK----/GL/SONY---", "Fenk", 2},
               {0x0A01, 1, "LUMPA---/GL/SONY---", "Gosk", 2},
               {0x1405, 2, "MIVRON--/GL/NEC----", "Harl", 3},
               {0x1605, 3, "MIRABEX-/GL/TOSHIBA", "Morx", 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(FindHardwareModel(kMakerVendorId, c.product), c.model);
    const HardwareIdRow& row = cHardwareID[c.model];
    EXPECT_EQ(row.vendorId, kMakerVendorId);
    EXPECT_STREQ(row.hardwareId, c.id);
    // The hardware identifiers are padded with dashes to one fixed length of 19 characters.
    EXPECT_EQ(std::strlen(row.hardwareId), 19u);
    EXPECT_STREQ(row.modelNumber, c.number);
    EXPECT_EQ(row.buttons, c.buttons);
  }
  EXPECT_EQ(FindHardwareModel(kMakerVendorId, 0x1234), -1);
  EXPECT_EQ(FindHardwareModel(0x1234, 0x1605), -1);
}

TEST(MorxAsicHardwareId, ErrorMessagesAreFixedFields) {
  EXPECT_STREQ(cErrorMessage[0], "None error.");
  EXPECT_STREQ(cErrorMessage[9], "Failed to test the data memory of Asic.");
  EXPECT_STREQ(cErrorMessage[25], "The internal programming problem occurred.");
  // Strictly less, because the terminating zero has to fit into the field as well.
  for (const auto& m : cErrorMessage) EXPECT_LT(std::strlen(m), static_cast<size_t>(kErrorMessageSize));
}

TEST(MorxAsicConfig, ModelThreeFromTheTables) {
  const DeviceConfig c = ComputeDeviceConfig(3, false);
  EXPECT_EQ(c.buttonCount, 6);
  EXPECT_EQ(c.sensorModel, 3);
  EXPECT_EQ(c.aspChipSet, 3);
  // 8.5 mm and 10.5 mm at 2400 dpi.
  EXPECT_EQ(c.flatbedOrigin[0], 803);
  EXPECT_EQ(c.flatbedOrigin[1], 992);
  // Transparency positions are kept relative to the flatbed origin and added to it here: 803 +
  // 8315 = 9118 and 992 + 6803 = 7795. The light box line is built the same way, 992 + 5196 =
  // 6188.
  EXPECT_EQ(c.xpaOrigin[0], 803 + 8315);
  EXPECT_EQ(c.xpaOrigin[1], 992 + 6803);
  EXPECT_EQ(c.templateLine, 0);
  EXPECT_EQ(c.lightBoxLine, 992 + 5196);
  EXPECT_EQ(c.lampPwm[0], 72);
  EXPECT_EQ(c.lampPwm[1], 200);
  // The second argument says that the CCD is not the model's own, and it selects the other pair of
  // lamp values.
  const DeviceConfig changed = ComputeDeviceConfig(3, true);
  EXPECT_EQ(changed.lampPwm[0], 120);
  EXPECT_EQ(changed.lampPwm[1], 248);
  // Glass 298 mm plus its 10.5 mm offset.
  EXPECT_EQ(CarriageTravel(3), 29149u);
  // Out-of-range model indices are model 3's.
  EXPECT_EQ(CarriageTravel(7), 29149u);
}

TEST(MorxAsicConfig, DevicePropertyFromTheTables) {
  BYTE scratch[128] = {};
  DeviceProperty p;
  BuildDeviceProperty(3, 3, scratch, &p);
  EXPECT_EQ(p.deviceHandle, 0u);
  // The property keeps the pointer and not a copy, so the buffer has to outlive it.
  EXPECT_EQ(p.scratch, scratch);
  // The tables hold millimetres and the property inches: 216 / 25.4 is about 8.5.
  EXPECT_FLOAT_EQ(p.glassWidth, static_cast<float>(216 / 25.4));
  EXPECT_FLOAT_EQ(p.glassLength, static_cast<float>(298 / 25.4));
  EXPECT_EQ(p.opticalResolution, 2400);
  EXPECT_EQ(p.motorResolution, 2400);
  EXPECT_FLOAT_EQ(p.stepTime, 1.2f);
  EXPECT_EQ(p.model, 3);
  EXPECT_EQ(p.sensorModel, 3);
}

// Each test starts from a freshly built, valid model 3 record and may damage it freely, since the
// fixture is created anew for every test.
class MorxAsicRecord : public ::testing::Test {
 protected:
  DeviceDataRecord r{};
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    // Room for the 19 characters of the signature and its terminating zero.
    char sig[20];
    MakeSignature(sig);
    BuildNewRecord(&r, 3, false, 0, 6188, sig);
  }
  BYTE* bytes() { return reinterpret_cast<BYTE*>(&r); }
};

TEST_F(MorxAsicRecord, NewRecordValues) {
  EXPECT_TRUE(RecordValid(r));
  EXPECT_STREQ(r.version, "RV-3.09.12");
  EXPECT_EQ(r.scanCount, 0u);
  EXPECT_EQ(r.lampPwm[0], 72);
  EXPECT_EQ(r.lampPwm[1], 200);
  EXPECT_FLOAT_EQ(r.flatbedMargin, 0.24f);
  for (WORD ref : r.lampReference) EXPECT_EQ(ref, 30000);
  // Only the first entry carries the undecided mark; the others start at 0, so a test for
  // undecided offsets has to look at entry 0.
  EXPECT_EQ(r.defaultOffset[0], kUndecidedOffset);
  EXPECT_EQ(r.defaultOffset[1], 0);
  EXPECT_EQ(r.lightBoxLine, 6188);
  // "[MM/DD/YY-HH:MM:SS]"
  const std::string sig = r.signature;
  // This has to stop the test on a wrong length, because the lines below index into the string.
  ASSERT_EQ(sig.size(), 19u) << sig;
  EXPECT_EQ(sig.front(), '[');
  EXPECT_EQ(sig[3], '/');
  EXPECT_EQ(sig[9], '-');
  EXPECT_EQ(sig[12], ':');
  EXPECT_EQ(sig.back(), ']');
  // Little-endian check sum at bytes 0-3 over bytes 4-379.
  DWORD sum = 0;
  // The sum leaves out its own four bytes, or storing it would change it. 376 bytes of up to 255
  // can reach 95880, which needs more than 16 bits.
  for (int i = 4; i < 380; ++i) sum += bytes()[i];
  EXPECT_EQ(r.checksum, sum);
  EXPECT_EQ(RecordChecksum(bytes()), sum);
}

TEST_F(MorxAsicRecord, AChangedByteInsideTheSumInvalidates) {
  // Bytes 4 and 379 are the first and last inside the sum. Flipping the lowest bit changes a byte
  // by exactly 1, so the sum is certain to differ.
  for (int at : {4, 24, 44, 200, 379}) {
    DeviceDataRecord copy = r;
    reinterpret_cast<BYTE*>(&copy)[at] ^= 0x01;
    EXPECT_FALSE(RecordValid(copy)) << at;
  }
  // The reserved tail is outside the check sum.
  for (int at : {380, 383}) {
    DeviceDataRecord copy = r;
    reinterpret_cast<BYTE*>(&copy)[at] = 0x5A;
    EXPECT_TRUE(RecordValid(copy)) << at;
  }
}

TEST_F(MorxAsicRecord, AnotherDriverVersionInvalidatesEvenWithARightSum) {
  std::strcpy(r.version, "RV-3.09.11");
  // The sum is renewed so that the version text is the only thing wrong with the record.
  UpdateRecordChecksum(&r);
  EXPECT_TRUE(RecordChecksumValid(r));
  EXPECT_FALSE(RecordValid(r));
  // An all-zero record sums to zero but is not a record.
  DeviceDataRecord zero{};
  EXPECT_TRUE(RecordChecksumValid(zero));
  EXPECT_FALSE(RecordValid(zero));
}

TEST(MorxAsicScanMath, PixelWidthCodes) {
  // The last three rows are codes with no width of their own, and they fall back to 8 bits.
  struct Case {
    BYTE code;
    DWORD bits;
  } cases[] = {{PW_1, 1}, {PW_2, 2}, {PW_4, 4}, {PW_8, 8}, {PW_10, 10}, {PW_12, 12}, {PW_14, 14}, {PW_16, 16},
               {3, 8},    {0, 8},    {255, 8}};
  for (const auto& c : cases) EXPECT_EQ(Asic::Enum2Color(c.code), c.bits) << int(c.code);
}

TEST(MorxAsicScanMath, LinePeriodBounds) {
  const double period = 5e-4;  // 15 clocks at 30 MHz, in ms
  // The period is the larger of the sensor's minimum and the exposure in clock units. 0.1 ms is
  // only 200 units, so the minimum wins in the first rows; 14.08 ms is 28160 and beats 21600; 100
  // ms would be 200000, which is held at 65535. For 600 dpi, 5420 / 2 gives 2710.
  struct Case {
    DWORD optical, lump, tg;
    float exposure;
    WORD period;
  } cases[] = {
      {600, 2, 1, 0.1f, 2710},       // 5,420, not 5,400, for 600 dpi
      {1200, 1, 1, 0.1f, 10800},
      {2400, 3, 8, 0.1f, 900},       // 21,600 / 3 / 8
      {2400, 1, 1, 14.08f, 28160},   // the exposure wins
      {2400, 1, 1, 100.0f, 0xFFFF},  // saturated, never wrapped
  };
  for (const auto& c : cases)
    EXPECT_EQ(Asic::LinePeriod(c.optical, c.lump, c.tg, c.exposure, period), c.period) << c.optical << " " << c.lump;
  // A zero divisor, whether the lump count or the clock period, gives a period of 0.
  EXPECT_EQ(Asic::LinePeriod(2400, 0, 1, 1.0f, period), 0);
  EXPECT_EQ(Asic::LinePeriod(2400, 1, 1, 1.0f, 0), 0);
}

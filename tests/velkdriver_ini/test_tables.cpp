// The chip layer's tables loaded from small profile texts: the worked
// examples, and table data that is refused before anything uses it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ChipDriver.h"
#include "IniParser.h"
#include "ScanParameter.h"

using namespace velkdriver;

namespace {

// A minimal main profile with one colour and one grey flatbed mode, one
// timing text and one motor-curve text; `edit` replaces whole lines.
struct SmallProfile {
  // The colour section's CTPC holds two numbers, of which the loader is expected to take the
  // first, and the grey section sets MultiExposure to 2 so that its stored CTPC differs from the
  // raw one.
  std::string main =
      "[SCAN_PARAM]\rArrangeLine=1\r"
      "[TRUE_GRAY_PARAM]\rShadingBase=100\rShadingFact1=30\r"
      "[PlatForm]\rMotorCount=1\rTimingCount=1\rRealSensorResolution=2400\rMotorResolution=2400\r"
      "RGBChannelOrder=312\rSensorChannelColor=123\rSensorChannelGray=21\r"
      "ScanColorCount=1\rScanColorMode1=300\rScanGrayCount=1\rScanGrayMode1=300\r"
      "[ScanColorMode1]\rSampleRate=0\rCTPC=5499 5999\rMultiExposure=1\rTiming=1\rMotorCurve=1\r"
      "[ScanGrayMode1]\rSampleRate=1\rCTPC=24499\rMultiExposure=2\rTiming=1\rMotorCurve=0\rMMTIR=7\rMMTIRH=9\r";
  // CPH0P1 needs 36 bits: 0xD lies in bits 32-35 and 0xFF in bits 24-31, so a 32-bit conversion
  // would lose the top nibble. SensorResolution 0x960 is 2400, like the main profile's sensor
  // resolution.
  std::string timing = "[Timing]\rSensorResolution=0x000000960\rCPH0P1=0xDFF000000\rCPH0PS=1\rCLAMPS=0x000123456\r";
  // The steps must agree with each Count. The order of keys matters too: the refusal test finds
  // the acceleration Smearing entry by the [DEC] heading that follows ParkHome.
  std::string curve =
      "[MotorSetting]\rAccCurveCount=1\rDecCurveCount=1\r[ACC]\rNormalScan=1\rSmearing=1\rParkHome=1\r"
      "[DEC]\rNormalScan=1\rScanBufferFull=1\rSmearing=1\rParkHome=1\r"
      "[AccCurve1]\rMaxSpeed=900\rCount=3\rStep1=3000\rStep2=2000\rStep3=1000\r"
      "[DecCurve1]\rMaxSpeed=900\rCount=2\rStep1=2000\rStep2=1000\r";
  // The blocks always hold 12 and 8 names; the profile uses the first.
  std::string names = repeat("s_Timing1.ini", 12);
  std::string curves = repeat("MotorCurve1.ini", 8);
  std::string mainName = "s_RtIniFile.ini";
  _INI_FILE file{};

  // Builds one block of NUL-terminated names, the last name included, so n names of length L take
  // n * (L + 1) bytes.
  static std::string repeat(const std::string& name, int n) {
    std::string block;
    for (int i = 0; i < n; ++i) block += name + '\0';
    return block;
  }
  // Replaces the first match and no later one, so `from` must be long enough to pick the intended
  // section. A missing match fails the test but returns from this helper alone; the caller carries
  // on with the text unchanged.
  static void edit(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  }
  // Edit the texts before calling this: sizes are taken here, and the file record receives raw
  // pointers into this object's strings. The profile must therefore outlive the chip's use of the
  // record.
  void install() {
    ini_test::reset();
    ini_test::overrideText(kIniMainSonyUsb2, main.data(), u32(main.size()));
    ini_test::overrideText(kIniSonyTiming1, timing.data(), u32(timing.size()));
    ini_test::overrideText(kIniMotorCurve1, curve.data(), u32(curve.size()));
    file.MainProfileName = mainName.data();
    file.TimingFileNames = names.data();
    file.MotorCurveFileNames = curves.data();
  }
};

TEST(VelkTables, TheWorkedExamplesLoadAsTheyRead) {
  SmallProfile p;
  p.install();
  CChipDriver chip;
  ASSERT_EQ(chip.CdGetInitializeDataFromINI(&p.file), 0u);
  // Digits count from 1 and indexes from 0, so 312 becomes 2, 0, 1 in reading order.
  EXPECT_EQ(std::vector<u8>(chip.rgbOrder, chip.rgbOrder + 3), (std::vector<u8>{2, 0, 1}));
  // The grey digits come out last digit first: 21 gives 0 from its 1, then 1 from its 2.
  EXPECT_EQ(chip.sensorChannelGray[0], 0);
  EXPECT_EQ(chip.sensorChannelGray[1], 1);
  const u8 colour = chip.GetResolutionIndex(0, 300);
  ASSERT_EQ(colour, 0);
  EXPECT_EQ(chip.scanModes[colour].CTPC, 5499u);  // the first number only
  EXPECT_EQ(chip.scanModes[colour].MotorCurveSet, 1);
  EXPECT_EQ(chip.scanModes[colour].MEXPT[1], 5499u);
  const u8 grey = chip.GetResolutionIndex(1, 300);
  // Mode slots run on across the groups: the single colour mode has slot 0, so the grey one has
  // slot 1.
  ASSERT_EQ(grey, 1);
  const _SCAN_MODE& g = chip.scanModes[grey];
  // A line period is stored less one, so it is scaled as a count: (24499 + 1) * 2 - 1 = 48999.
  EXPECT_EQ(g.CTPC, (24499u + 1) * 2 - 1);
  EXPECT_EQ(g.EXPT[0], 24499u);  // MultiExposure not 1: the raw CTPC
  EXPECT_EQ(g.MotorCurveSet, 0);
  EXPECT_EQ(g.MMTIR, 7u);
  EXPECT_EQ(g.MMTIRH, 9u);
  // Line art without its own count copies the grey group into slots of its
  // own and reads the grey section.
  const u8 art = chip.GetResolutionIndex(2, 300);
  EXPECT_EQ(art, 2);
  EXPECT_EQ(chip.scanModes[art].CTPC, g.CTPC);
  EXPECT_EQ(chip.scanModes[art].MMTIRH, 9u);
  // 255 is the answer for no match, here for a resolution the profile lacks and then for a scan
  // mode without a group.
  EXPECT_EQ(chip.GetResolutionIndex(2, 600), 255);
  EXPECT_EQ(chip.GetResolutionIndex(4, 300), 255);
  // The timing record into the registers: 36 bits over four bytes and a nibble.
  _RTS8822REGISTER image{};
  chip.SetCCDTiming(0, &image);
  EXPECT_EQ(image.at(0xE84B), 0xFF);
  EXPECT_EQ(image.at(0xE84C), 0x4D);  // bits 32-35 = 0xD, PS in bit 6
  // CLAMPS is 0x123456: its lowest byte goes to the first address and bits 16-23 two addresses
  // higher.
  EXPECT_EQ(image.at(0xE88A), 0x56);
  EXPECT_EQ(image.at(0xE88C), 0x12);
}

// Conversion stops at the first character that is no digit of the base, so "12ab" gives 12 and
// "0X1fz" gives 0x1F. A bare prefix or an empty text gives 0.
TEST(VelkTables, NumbersInTextConvertToSixtyFourBits) {
  struct Case {
    const char* text;
    u64 value;
  } cases[] = {{"0xDFF000000", 0xDFF000000ull}, {"24", 24}, {"0x", 0}, {"0X1fz", 0x1F}, {"", 0}, {"12ab", 12}};
  for (const Case& c : cases)
    EXPECT_EQ(CChipDriver::GetDataFromString(c.text, u8(std::string(c.text).size())), c.value) << c.text;
}

TEST(VelkTables, TableDataThatWouldBeIndexedOrDividedByIsRefused) {
  // Names the step at which the bad value is caught: opening the profile, looking up a mode (Mode
  // and Timing), or loading the motor curves. The loop below expects a different sign of refusal
  // for each.
  enum Stage { Open, Mode, Timing, Curve };
  struct Case {
    const char* what;
    int text;  // 0 main, 1 timing, 2 curve
    const char* from;
    const char* to;
    Stage stage;
  } cases[] = {
      {"a channel digit outside 1-3", 0, "RGBChannelOrder=312", "RGBChannelOrder=412", Open},
      {"a grey channel of 0", 0, "SensorChannelGray=21", "SensorChannelGray=0", Open},
      {"a zero sensor resolution divisor", 0, "RealSensorResolution=2400", "RealSensorResolution=0", Open},
      {"a zero motor resolution", 0, "MotorResolution=2400", "MotorResolution=0", Open},
      {"more timings than names", 0, "TimingCount=1", "TimingCount=17", Open},
      {"more modes than a group holds", 0, "ScanColorCount=1", "ScanColorCount=11", Open},
      {"a true-grey base of 0", 0, "ShadingBase=100", "ShadingBase=0", Open},
      {"a line period of 0", 0, "CTPC=5499 5999", "CTPC=0", Mode},
      {"timing index 0", 0, "Timing=1\rMotorCurve=1", "Timing=0\rMotorCurve=1", Mode},
      {"a timing past the table", 0, "Timing=1\rMotorCurve=1", "Timing=2\rMotorCurve=1", Mode},
      {"a curve past the table", 0, "MotorCurve=1", "MotorCurve=2", Mode},
      {"a timing without sensor resolution", 1, "SensorResolution=0x000000960", "SensorResolution=0", Timing},
      {"a curve index of 0", 2, "[ACC]\rNormalScan=1", "[ACC]\rNormalScan=0", Curve},
      {"a curve index past the count", 2, "Smearing=1\rParkHome=1\r[DEC]", "Smearing=2\rParkHome=1\r[DEC]", Curve},
      {"a curve without steps", 2, "Count=3", "Count=0", Curve},
      {"a curve too long for the tables", 2, "Count=3", "Count=5000", Curve},
  };
  for (const Case& c : cases) {
    SmallProfile p;
    std::string& text = c.text == 0 ? p.main : c.text == 1 ? p.timing : p.curve;
    // The edit has to precede install, which takes the text's size and address.
    SmallProfile::edit(text, c.from, c.to);
    p.install();
    CChipDriver chip;
    const u32 open = chip.CdGetInitializeDataFromINI(&p.file);
    if (c.stage == Open) {
      EXPECT_EQ(open, 102u) << c.what;
      EXPECT_EQ(chip.GetResolutionIndex(0, 300), 255) << c.what;  // nothing to index after a refusal
      continue;
    }
    // Later faults leave the opening successful; a bad mode or timing shows up as 255 when the
    // resolution is looked up.
    ASSERT_EQ(open, 0u) << c.what;
    if (c.stage == Mode || c.stage == Timing) {
      EXPECT_EQ(chip.GetResolutionIndex(0, 300), 255) << c.what;
      continue;
    }
    // A bad curve does not hide the mode. It is refused when the motor parameters are loaded, with
    // 102 and a curve count still at 0.
    ASSERT_NE(chip.GetResolutionIndex(0, 300), 255) << c.what;
    EXPECT_EQ(chip.GetMotorParamFromINIEx(0), 102u) << c.what;
    EXPECT_EQ(chip.pMotorCurves[0].AccCurveCount, 0) << c.what;  // not loaded
  }
}

}  // namespace

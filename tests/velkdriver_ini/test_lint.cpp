// Lint of the profile texts: every value the data files state reads back
// through the real parser, and through the loaders in their lookup order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "FitApi.h"
#include "IniParser.h"
#include "ProfileFiles.h"
#include "zksim_rts8822.h"

using namespace velkdriver;
using velktest::Group;
using velktest::stated;

namespace {

// The first letter of each name also picks the timing files that go with it: s_RtIniFile.ini is
// used with s_Timing1.ini and its followers, t_RtIniFile.ini with the t_ ones.
const char* const kMainProfiles[4] = {"s_RtIniFile.ini", "t_RtIniFile.ini", "s_USB1IniFile.ini", "t_USB1IniFile.ini"};

// Keys the driver looks up with a blank behind the name, and their defaults.
struct BlankKey {
  const char* key;
  i32 def;
};
// Each key must end in exactly one blank, because the test cuts one character off to get the name
// in the text. The blank defeats the lookup: after the name the parser meets "=" where the key has
// a blank.
const BlankKey kBlankKeys[] = {
    {"UseFixedPwm ", 1},          {"S_USB2FixedPwm ", 22},     {"S_USB1FixedPwm ", 22},
    {"T_USB2FixedPwm ", 22},      {"T_USB1FixedPwm ", 22},     {"S_USB2FixedPwm_TA ", 18},
    {"S_USB1FixedPwm_TA ", 18},   {"T_USB2FixedPwm_TA ", 18},  {"T_USB1FixedPwm_TA ", 18},
    {"S_USB2FixedPwm_NEG ", 18},  {"S_USB1FixedPwm_NEG ", 18}, {"T_USB2FixedPwm_NEG ", 18},
    {"T_USB1FixedPwm_NEG ", 18},
};

// Two readers are set against each other: readProfile takes the entries from the data files, and
// the driver's parser is then asked for every one of them by group and key.
TEST(VelkProfileLint, EveryStatedValueReadsBackOnItsOwn) {
  ini_test::reset();
  int checked = 0;
  for (int id = 0; id < kIniTextCount; ++id) {
    const char* file = IniTextFileName(id);
    for (const Group& g : velktest::readProfile(file)) {
      for (const auto& [key, value] : g.entries) {
        // A fresh search from the group's header: the first matching line
        // must be the key's own, so short keys stand before their longer twins.
        GetInitializeData("no-such-group", "x", 0, file);
        // Values that do not start like a number skip the integer lookup and are checked as
        // strings only.
        if (velktest::isNumber(value)) {
          // The default -99999 marks a key that was not found, so a miss shows up as a wrong
          // value.
          const i32 got = GetInitializeData(g.name.c_str(), key.c_str(), -99999, file);
          // The parser keeps the low 32 bits of a wider number, and the casts do the same to the
          // expected one: 0xDFF000000 becomes 0xFF000000, which is -16777216 as an i32.
          EXPECT_EQ(got, static_cast<i32>(static_cast<u32>(velktest::firstNumber(value))))
              << file << " [" << g.name << "] " << key;
        }
        // Holds 63 characters and the NUL; a longer value would come back cut and fail the
        // comparison.
        char out[64];
        GetInitializeString(g.name.c_str(), key.c_str(), "", out, sizeof out, file);
        EXPECT_EQ(std::string(out), value) << file << " [" << g.name << "] " << key;
        ++checked;
      }
    }
  }
  // A file that cannot be opened reads as an empty text and yields no groups, so the loops would
  // pass without checking anything. The count rules that out.
  EXPECT_GT(checked, 3000);
}

TEST(VelkProfileLint, KeysLookedUpWithATrailingBlankAlwaysGiveTheirDefaults) {
  ini_test::reset();
  const auto fit = velktest::readProfile("FitCalibrate.ini");
  for (const BlankKey& k : kBlankKeys) {
    // The key without its blank, as the text spells it. stated() throws if the text has no such
    // entry, so the default below cannot come from a key that is simply absent.
    std::string bare(k.key, std::strlen(k.key) - 1);
    // The text has an entry, with a value unlike the default...
    EXPECT_NE(stated(fit, "PLATFORM", bare), k.def) << bare;
    // ...which the lookup with its blank never reaches.
    EXPECT_EQ(GetInitializeData("PLATFORM", k.key, k.def, "FitCalibrate.ini"), k.def) << bare;
  }
}

TEST(VelkProfileLint, TheMisspelledOddOffsetsAndTheAbsentGroupsGiveDefaults) {
  ini_test::reset();
  for (const char* main : kMainProfiles) {
    // The texts spell these keys with the digit 0 in front. The parser treats characters as equal
    // when they are the same or 32 apart, but O (79) and 0 (48) are 31 apart, so the key is not
    // found and the default 77 returns.
    EXPECT_EQ(GetInitializeData("SCAN_PARAM", "ODCG22", 77, main), 77) << main;
    EXPECT_EQ(GetInitializeData("SCAN_PARAM", "ODCG23", 77, main), 77) << main;
    EXPECT_EQ(GetInitializeData("TA_FIND_EDGE", "ExposureTime", 7000, main), 7000) << main;
    // The one lookup here that must succeed: PLATFORM finds the group PlatForm because case is
    // ignored, and 2400 replaces the default 0.
    EXPECT_EQ(GetInitializeData("PLATFORM", "RealSensorResolution", 0, main), 2400) << main;
  }
  EXPECT_EQ(GetInitializeData("WarmupTest", "EnableTest", 5, "FitCalibrate.ini"), 5);
  EXPECT_EQ(GetInitializeData("PLATFORM", "OverDriveTime_FLB", 20000, "FitCalibrate.ini"), 20000);
  EXPECT_EQ(GetInitializeData("PLATFORM", "OverDriveTime_TA", 35000, "FitCalibrate.ini"), 35000);
}

// Compares whole lists, so a missing, added, doubled or moved group fails. The s_ profiles have 51
// groups: SCAN_PARAM, two PWM groups, 11 fixed ones, 36 scan modes and ScanInfo. Each t_ profile
// lacks one PWM group and has 50.
TEST(VelkProfileLint, MainProfilesHoldTheirGroupsInTheFixedOrder) {
  for (const char* main : kMainProfiles) {
    std::vector<std::string> want = {"SCAN_PARAM"};
    if (std::string(main) != "t_RtIniFile.ini") want.push_back("USB1_PWM");
    if (std::string(main) != "t_USB1IniFile.ini") want.push_back("USB2_PWM");
    for (const char* g : {"WaveTest", "DMA_PARAM", "SCAN_CALI", "TRUE_GRAY_PARAM", "CALI_PARAM", "FLB_FIND_EDGE",
                          "DummyLine", "MoveMotorSetting", "PlatForm", "MotorMove1", "MotorMove2"})
      want.push_back(g);
    for (const char* kind : {"Color", "Gray", "TAColor", "TAGray", "NegColor", "NegGray"})
      for (int i = 1; i <= 6; ++i) want.push_back(std::string("Scan") + kind + "Mode" + std::to_string(i));
    want.push_back("ScanInfo");
    std::vector<std::string> got;
    for (const Group& g : velktest::readProfile(main)) got.push_back(g.name);
    EXPECT_EQ(got, want) << main;
  }
}

// Builds the names the profile choice would hand to the chip layer.
struct Names {
  std::string main;
  std::string timings;
  std::string curves;
  // Holds bare pointers into the three strings above. They stay valid only while this object lives
  // and its strings are unchanged, and a copy would still point into the original.
  _INI_FILE file{};
  explicit Names(const char* mainName) : main(mainName) {
    const char ccd = mainName[0];
    // The names stand back to back, each closed by its own NUL. The NUL is added as a character
    // because one written inside a literal would end the text there.
    for (int i = 1; i <= 12; ++i) timings += std::string(1, ccd) + "_Timing" + std::to_string(i) + ".ini" + '\0';
    for (int i = 1; i <= 8; ++i) curves += "MotorCurve" + std::to_string(i) + ".ini" + '\0';
    file.MainProfileName = main.data();
    file.TimingFileNames = timings.data();
    file.MotorCurveFileNames = curves.data();
  }
};

// The calls build on each other: the main load fills the scan modes and the timing and motor
// counts, and those counts then bound the loops that load one timing record or motor curve at a
// time.
TEST(VelkProfileLint, TheChipLoadersReadEveryPlatformModeTimingAndCurveValue) {
  for (const char* main : kMainProfiles) {
    SCOPED_TRACE(main);
    ini_test::reset();
    // Declared before the chip and therefore destroyed after it, so the names outlast the object
    // that was given pointers to them.
    Names names(main);
    CChipDriver chip;
    ASSERT_EQ(chip.CdGetInitializeDataFromINI(&names.file), 0u);
    const auto p = velktest::readProfile(main);
    EXPECT_EQ(chip.arrangeMode, stated(p, "SCAN_PARAM", "ArrangeLine"));
    EXPECT_EQ(chip.motorCount, stated(p, "PlatForm", "MotorCount"));
    EXPECT_EQ(chip.timingCount, stated(p, "PlatForm", "TimingCount"));
    EXPECT_EQ(chip.RealSensorResolution, stated(p, "PlatForm", "RealSensorResolution"));
    EXPECT_EQ(chip.MotorResolution, stated(p, "PlatForm", "MotorResolution"));
    EXPECT_EQ(chip.SensorLineDistance, stated(p, "PlatForm", "SensorLineDistance"));
    EXPECT_EQ(chip.BinaryThresholdL, stated(p, "PlatForm", "BinaryThresholdL"));
    EXPECT_EQ(chip.shadingBase, stated(p, "TRUE_GRAY_PARAM", "ShadingBase"));
    EXPECT_EQ(chip.shadingFact[1], stated(p, "TRUE_GRAY_PARAM", "ShadingFact2"));
    EXPECT_EQ(chip.dmaSetLength, stated(p, "DMA_PARAM", "DMASetLength"));
    EXPECT_EQ(chip.dmaBufferSize, stated(p, "DMA_PARAM", "DMABufferSize"));

    // Every mode of every group, line art through the grey sections.
    const char* kinds[3][3] = {{"Color", "Gray", "Gray"}, {"TAColor", "TAGray", "TAGray"},
                               {"NegColor", "NegGray", "NegGray"}};
    int modes = 0;
    for (u8 source = 1; source <= 3; ++source) {
      // GetResolutionIndex takes no source argument, so the source has to be set on the chip
      // before the lookup.
      chip.scanSource = source;
      for (u16 mode = 0; mode <= 2; ++mode) {
        const std::string kind = kinds[source - 1][mode];
        for (int pos = 1; pos <= 6; ++pos) {
          // The same name is used twice in a profile: as a key in PlatForm it states the
          // resolution of the mode, and as a group it holds the settings of that mode.
          const u16 dpi = static_cast<u16>(stated(p, "PlatForm", "Scan" + kind + "Mode" + std::to_string(pos)));
          const u8 slot = chip.GetResolutionIndex(mode, dpi);
          // 255 means that no mode has this resolution; going on would index scanModes with it.
          ASSERT_NE(slot, 255) << kind << " " << dpi;
          const std::string g = "Scan" + kind + "Mode" + std::to_string(pos);
          const _SCAN_MODE& m = chip.scanModes[slot];
          const int64_t multi = stated(p, g, "MultiExposure");
          // CTPC is stated as a count less one. The loader adds the one, multiplies by the
          // exposures and takes one off again: 5 with 2 exposures gives 6 * 2 - 1 = 11, and with 1
          // exposure it stays 5.
          EXPECT_EQ(m.CTPC, (stated(p, g, "CTPC") + 1) * multi - 1) << g;
          EXPECT_EQ(m.SampleRate, stated(p, g, "SampleRate")) << g;
          EXPECT_EQ(m.SystemClock, stated(p, g, "SystemClock")) << g;
          EXPECT_EQ(m.MultiExposureFor16BitMode, stated(p, g, "MultiExposureFor16BitMode")) << g;
          EXPECT_EQ(m.MultiExposureForFullSpeed, stated(p, g, "MultiExposureForFullSpeed")) << g;
          EXPECT_EQ(m.DummyLine, stated(p, g, "DummyLine")) << g;
          EXPECT_EQ(m.ScanMotorStepType, stated(p, g, "ScanMotorStepType")) << g;
          // The texts number timings and curves from 1, the records from 0: Timing=3 is stored as
          // 2 and refers to pTimings[2], loaded from the file numbered 3.
          EXPECT_EQ(m.Timing + 1, stated(p, g, "Timing")) << g;
          EXPECT_EQ(m.MotorCurve + 1, stated(p, g, "MotorCurve")) << g;
          EXPECT_EQ(m.MotorBackStep, stated(p, g, "MotorBackStep")) << g;
          EXPECT_EQ(m.MSI, stated(p, g, "MSI")) << g;
          EXPECT_EQ(m.MRI, stated(p, g, "MRI")) << g;
          ++modes;
        }
      }
    }
    // Three sources, three modes and six positions make 54. Modes 1 and 2 read the same grey
    // groups, so those are checked twice.
    EXPECT_EQ(modes, 54);

    // Timing records.
    for (u8 t = 0; t < chip.timingCount; ++t) {
      // Fills pTimings[t] from the timing file numbered t + 1; the record must not be compared
      // before this call.
      ASSERT_EQ(chip.GetTimingFromIni(t), 0u);
      const auto tp = velktest::readProfile(std::string(1, main[0]) + "_Timing" + std::to_string(t + 1) + ".ini");
      const _CCD_TIMING& r = chip.pTimings[t];
      EXPECT_EQ(r.SensorResolution, stated(tp, "Timing", "SensorResolution"));
      EXPECT_EQ(r.CDSS2, stated(tp, "Timing", "CDSS2"));
      EXPECT_EQ(r.CLAMPE, stated(tp, "Timing", "CLAMPE"));
      // Compared in 64 bits. The integer lookup would keep only the low 32, so this shows that the
      // upper bits of a pattern reach the record as well.
      EXPECT_EQ(r.ADCCLKP1, uint64_t(stated(tp, "Timing", "ADCCLKP1")));
      EXPECT_EQ(r.ADCCLKP2, uint64_t(stated(tp, "Timing", "ADCCLKP2")));
      EXPECT_EQ(r.ADCCLKP2E, stated(tp, "Timing", "ADCCLKP2E"));
      for (int ph = 0; ph < 6; ++ph) {
        const std::string n = "CPH" + std::to_string(ph);
        EXPECT_EQ(r.phase[ph].P1, uint64_t(stated(tp, "Timing", n + "P1")));
        EXPECT_EQ(r.phase[ph].P2, uint64_t(stated(tp, "Timing", n + "P2")));
        EXPECT_EQ(r.phase[ph].PS, stated(tp, "Timing", n + "PS"));
        EXPECT_EQ(r.phase[ph].GE, stated(tp, "Timing", n + "GE"));
        EXPECT_EQ(r.phase[ph].GO, stated(tp, "Timing", n + "GO"));
      }
    }

    // Motor curves: indexes, counts and every step.
    for (u8 c = 0; c < chip.motorCount; ++c) {
      ASSERT_EQ(chip.GetMotorParamFromINIEx(c), 0u);
      const auto cp = velktest::readProfile("MotorCurve" + std::to_string(c + 1) + ".ini");
      const _MOTOR_PARAM& r = chip.pMotorCurves[c];
      // As with the timings, the curve numbers are stored one lower than stated.
      EXPECT_EQ(r.AccNormalScan + 1, stated(cp, "ACC", "NormalScan"));
      EXPECT_EQ(r.AccSmearing + 1, stated(cp, "ACC", "Smearing"));
      EXPECT_EQ(r.AccParkHome + 1, stated(cp, "ACC", "ParkHome"));
      EXPECT_EQ(r.DecNormalScan + 1, stated(cp, "DEC", "NormalScan"));
      EXPECT_EQ(r.DecScanBufferFull + 1, stated(cp, "DEC", "ScanBufferFull"));
      EXPECT_EQ(r.DecSmearing + 1, stated(cp, "DEC", "Smearing"));
      EXPECT_EQ(r.DecParkHome + 1, stated(cp, "DEC", "ParkHome"));
      // Pass 0 checks the slowing-down curves and pass 1 the speeding-up ones; each kind has its
      // own array and its own count.
      for (int acc = 0; acc < 2; ++acc) {
        const u8 count = acc ? r.AccCurveCount : r.DecCurveCount;
        EXPECT_EQ(count, stated(cp, "MotorSetting", acc ? "AccCurveCount" : "DecCurveCount"));
        for (u8 i = 0; i < count; ++i) {
          const std::string g = std::string(acc ? "AccCurve" : "DecCurve") + std::to_string(i + 1);
          const MotorCurveSteps& s = (acc ? r.AccCurves : r.DecCurves)[i];
          EXPECT_EQ(s.MaxSpeed, stated(cp, g, "MaxSpeed"));
          // Must stop the test on a mismatch, because the loop below trusts Count as the length of
          // Steps.
          ASSERT_EQ(s.Count, stated(cp, g, "Count"));
          for (u16 k = 0; k < s.Count; ++k) EXPECT_EQ(s.Steps[k], stated(cp, g, "Step" + std::to_string(k + 1)));
        }
      }
    }
  }
}

// The values that depend on the platen are those of the simulated scanner's:
// the fixed reference offsets are the frame's right edge and the strip's
// end, and the flatbed calibration's scans, which follow each other down the
// bed without going home, stay on the strip.
TEST(VelkProfileLint, PlatenValuesAgreeWithTheSimulatedScannersGeometry) {
  namespace optics = zksim::rts8822::optics;
  for (const char* main : kMainProfiles) {
    SCOPED_TRACE(main);
    const auto p = velktest::readProfile(main);
    // Whole pixels or lines at n dpi, from the inches in thousandths.
    auto at = [](int dpi, double inches) { return dpi * std::lround(inches * 1000) / 1000; };
    for (const int dpi : {100, 200, 300, 600, 1200, 2400}) {
      // 100 dpi without lumping counts its horizontal offset in 200 dpi pixels.
      const int serDpi = dpi == 100 && stated(p, "SCAN_PARAM", "100DpiLumping") == 0 ? 200 : dpi;
      // The helper rounds the inches to thousandths and then drops the fraction of a pixel: 0.457
      // in at 200 dpi would be 200 * 457 / 1000 = 91, not 91.4.
      EXPECT_EQ(stated(p, "SCAN_PARAM", "SER_" + std::to_string(dpi)), at(serDpi, optics::kFrameEnd)) << dpi;
      // Uses the plain dpi even at 100, because the 200 dpi rule above concerns horizontal offsets
      // only.
      EXPECT_EQ(stated(p, "SCAN_PARAM", "LER_" + std::to_string(dpi)), at(dpi, optics::kStripEnd)) << dpi;
    }
  }
  const auto c = velktest::readProfile("FitCalibrate.ini");
  // At 200 dpi (and at 100, which calibrates at 200) the passes take two
  // offset scans and a gain scan of OffsetHeight lines (10, the default), the
  // dark scan and the white scan, after the warm-up's lines (about 0.01 in).
  const double lines = 3 * 10 + stated(c, "CalibReflective", "BShadingHeight") +
                       stated(c, "CalibReflective", "WShadingHeight");
  // The lines are turned into inches at 200 dpi. Shading heights of 20 lines each, for instance,
  // would make 70 lines, or 0.35 in, and 0.36 in with the warm-up. Raising either height in the
  // profile uses up this margin.
  EXPECT_LT(0.01 + lines / 200.0, optics::kStripEnd);
  // The sum above leaves out any move to the strip, which holds only while the strip position is
  // 0.
  EXPECT_EQ(stated(c, "CalibReflective", "WStripYPos"), 0);
  // The reference search, started 0 to 0.1 in from home, sees the strip's
  // end 150 to 239 lines into its 240 lines at 600 dpi.
  EXPECT_GE((optics::kStripEnd - 0.1) * 600, 150);
  EXPECT_LE(optics::kStripEnd * 600, 239);
}

TEST(VelkProfileLint, TheCoreLoaderReadsEveryScanParameter) {
  for (const char* main : kMainProfiles) {
    SCOPED_TRACE(main);
    ini_test::reset();
    CFitApi fit;
    std::string name = main;
    // The name is handed over in a malloc block with room for its NUL. The test does not free it
    // but leaves it to fit.
    fit.scanParam.IniFile.MainProfileName = static_cast<char*>(std::malloc(name.size() + 1));
    std::strcpy(fit.scanParam.IniFile.MainProfileName, main);
    // This loader reports success with 1, where the chip loader reports it with 0.
    ASSERT_EQ(fit.GetInitializeDataFromINI(), 1);
    const auto p = velktest::readProfile(main);
    const SCAN_PARAMETER& s = fit.scanParam;
    // Stored at twice the stated value: 100 in the text becomes 200 in the field.
    EXPECT_EQ(s.StartPos, stated(p, "SCAN_PARAM", "StartPos") * 2);
    // The offsets are indexed by resolution in the order 100, 200, 300, 600, 1200, 2400, so 3 is
    // 600 dpi and 5 is 2400 dpi.
    EXPECT_EQ(fit.SER[3], stated(p, "SCAN_PARAM", "SER_600"));
    EXPECT_EQ(fit.LER[5], stated(p, "SCAN_PARAM", "LER_2400"));
    EXPECT_EQ(s.ArrangeLine, stated(p, "SCAN_PARAM", "ArrangeLine"));
    EXPECT_EQ(s.Calibrate, stated(p, "SCAN_PARAM", "Calibrate"));
    // The last digit of such a key is the element counted from 1: VGAG23 fills VGAG2[2], and PAG2
    // fills PAG[1].
    EXPECT_EQ(s.VGAG2[2], stated(p, "SCAN_PARAM", "VGAG23"));
    EXPECT_EQ(s.PAG[1], stated(p, "SCAN_PARAM", "PAG2"));
    EXPECT_EQ(s.ODCG2[1], 0);  // "0DCG22": the default
    EXPECT_EQ(s.LineDarLampOff, 0);
    EXPECT_EQ(s.PixelDarkLevel, stated(p, "CALI_PARAM", "PixelDarkLevel"));
    // One key for the three fields, so all three read the profile's value.
    for (int i = 0; i < 3; ++i) {
      // The percentages are stored as factors around 1000: a stated 5 becomes 1005 for white and
      // 995 for black.
      EXPECT_EQ(s.DiscardWhitePercent[i], 1000 + stated(p, "CALI_PARAM", "DiscardWhitePercent"));
      EXPECT_EQ(s.DiscardBlackPercent[i], 1000 - stated(p, "CALI_PARAM", "DiscardBlackPercent"));
    }
    EXPECT_EQ(s.SensorType, 1);
    EXPECT_EQ(s.SensorEvenOddDistance, stated(p, "PlatForm", "SensorEvenOddDistance"));
    EXPECT_EQ(s.BaseTargetCode[0], 0xF0);
    EXPECT_EQ(s.BaseSpeedPPS, stated(p, "MoveMotorSetting", "BaseSpeedPPS"));
    EXPECT_EQ(s.ParkHomeMotorMove, stated(p, "MoveMotorSetting", "ParkHomeMotorMove"));
    for (int m = 0; m < 2; ++m) {
      const std::string g = "MotorMove" + std::to_string(m + 1);
      EXPECT_EQ(s.MotorMove[m].MotorCurve + 1, stated(p, g, "MotorCurve"));
      // Unlike the CTPC of a scan mode, this one is stored as stated, with no exposure factor.
      EXPECT_EQ(s.MotorMove[m].CTPC, stated(p, g, "CTPC"));
      EXPECT_EQ(s.MotorMove[m].ScanMotorStepType, stated(p, g, "ScanMotorStepType"));
      EXPECT_EQ(s.MotorMove[m].MotorCurveSet, 1);
    }
    EXPECT_EQ(s.FindEdge[0].OffsetToLer, stated(p, "FLB_FIND_EDGE", "OffsetToLer"));
    // The offset may be negative, so the field is read back as a signed 16-bit number: a stated
    // -10 held as 0xFFF6 compares as -10 again.
    EXPECT_EQ(static_cast<i16>(s.FindEdge[0].CheckOffsetSER), stated(p, "FLB_FIND_EDGE", "CheckOffsetSER"));
    EXPECT_EQ(s.FindEdge[1].ExposureTime, 7000);  // no TA group: defaults
  }
}

}  // namespace

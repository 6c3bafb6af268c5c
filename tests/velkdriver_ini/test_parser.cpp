// The INI parser on small texts.
#include <gtest/gtest.h>

#include <string>

#include "IniParser.h"

using namespace velkdriver;

namespace {

// Serves a text under "FitCalibrate.ini" (any name starting with F) and,
// for selection tests, under the first motor-curve name.
class VelkParser : public ::testing::Test {
 protected:
  void SetUp() override { ini_test::reset(); }
  void TearDown() override { ini_test::reset(); }
  void text(std::string t, int id = kIniFitCalibrate) {
    texts_[id] = std::move(t);
    ini_test::overrideText(id, texts_[id].data(), static_cast<u32>(texts_[id].size()));
  }
  i32 get(const char* group, const char* key, i32 def = -7777, const char* file = "FitCalibrate.ini") {
    return GetInitializeData(group, key, def, file);
  }
  std::string str(const char* group, const char* key, u32 size = 64, const char* def = "dflt") {
    char out[128] = {};
    u32 n = GetInitializeString(group, key, def, out, size, "FitCalibrate.ini");
    EXPECT_EQ(n, std::string(out).size());
    return out;
  }
  std::string texts_[kIniTextCount];
};

TEST_F(VelkParser, IntegerValuesTakeTheFirstNumberOnly) {
  text("[G]\rEnableWarmup=0 1\rnMaxTarget=170 150\rCCDType=-1 1 0\rHex=0x3\rWide=0xDFF000000\r"
       "Tab=134\t64\rText=abc\rBlank=  42\rMinus=-\rUpper=0X1f\r");
  struct Case {
    const char* key;
    i32 value;
  } cases[] = {
      {"EnableWarmup", 0}, {"nMaxTarget", 170}, {"CCDType", -1}, {"Hex", 3},
      {"Wide", i32(0xFF000000u)},  // 36 bits keep their low 32
      {"Tab", 134},        {"Text", -7777},     {"Blank", 42},   {"Minus", 0}, {"Upper", 31},
  };
  for (const Case& c : cases) EXPECT_EQ(get("G", c.key), c.value) << c.key;
}

TEST_F(VelkParser, KeysAndGroupsMatchAsPrefixesWithoutCase) {
  text("[PlatForm]\rscancolormode1=2400\r[ScanColorMode1]\rCTPC=5\r");
  EXPECT_EQ(get("PLATFORM", "ScanColorMode1"), 2400);
  EXPECT_EQ(get("PlatForm", "SCANCOLOR"), 2400);       // key as a prefix of the line
  EXPECT_EQ(get("ScanColorMode", "CTPC"), 5);  // the group as the beginning of a longer header
  EXPECT_EQ(get("PlatForm", "ScanColorMode1 "), -7777);  // a trailing blank never matches "="
}

TEST_F(VelkParser, ALookupStartsWhereTheLastOneStoppedAndWrapsOnce) {
  text("[G]\rA=1\rB=2\rC=3\r[H]\rA=9\r");
  EXPECT_EQ(get("G", "C"), 3);
  EXPECT_EQ(get("G", "A"), 1);  // earlier key: found through the wrap
  EXPECT_EQ(get("G", "Z"), -7777);
  EXPECT_EQ(get("G", "B"), 2);  // a missing key kept the cached line
  EXPECT_EQ(get("H", "A"), 9);
}

TEST_F(VelkParser, AShortKeyAfterItsLongerTwinReadsTheTwinFromTheCachedLine) {
  // The prefix pair rule the profile texts are ordered by.
  text("[G]\rMultiExposure=2\rMultiExposureFor16BitMode=3\r");
  EXPECT_EQ(get("G", "MultiExposure"), 2);
  EXPECT_EQ(get("G", "MultiExposureFor16BitMode"), 3);
  EXPECT_EQ(get("G", "MultiExposure"), 3);  // starts on the longer key's line
}

TEST_F(VelkParser, CommentsAndLeadingBlanksArePassedOverAndLineFeedsAfterCarriageReturnsSkipped) {
  text("[G]\r\n; A=5\r\n   A=6\r\n\tB=7\r");
  EXPECT_EQ(get("G", "A"), 6);
  EXPECT_EQ(get("G", "B"), -7777);  // a tab is no blank
}

TEST_F(VelkParser, ATextWithLineFeedsOnlyIsOneLongLine) {
  text("[G]\nA=1\nB=2\n");
  EXPECT_EQ(get("G", "A"), -7777);
  EXPECT_EQ(get("G", "B"), -7777);
}

TEST_F(VelkParser, StringsAreTrimmedCutToTheBufferAndDefaultWhenMissing) {
  text("[Timing]\rADCCLKP2=0x00FFFF000  \rADCCLKP2E=1\rTab=134\t64\rEmpty=\r[Other]\rX=1\r");
  EXPECT_EQ(str("Timing", "ADCCLKP2"), "0x00FFFF000");
  EXPECT_EQ(str("Timing", "ADCCLKP2", 5), "0x00");
  EXPECT_EQ(str("Timing", "Tab"), "134\t64");
  EXPECT_EQ(str("Timing", "Empty"), "");
  EXPECT_EQ(str("Timing", "X"), "dflt");  // not in this group
  EXPECT_EQ(str("Nope", "X", 3), "df");
  char out[4] = {'z', 'z', 'z', 'z'};
  EXPECT_EQ(GetInitializeString("Timing", "Tab", "d", out, 0, "FitCalibrate.ini"), 0u);
  EXPECT_EQ(out[0], 'z');  // size 0 places nothing
  EXPECT_EQ(GetInitializeString("Timing", "Tab", "d", out, 4, nullptr), 0u);
}

TEST_F(VelkParser, TextSelectionFollowsTheNameAndAnUnfitNameKeepsTheCurrentText) {
  text("[G]\rWho=1\r", kIniFitCalibrate);
  text("[G]\rWho=2\r", kIniMotorCurve1 + 2);
  text("[G]\rWho=3\r", kIniSonyTiming1 + 10);
  text("[G]\rWho=4\r", kIniMainToshibaUsb1);
  text("[G]\rWho=5\r", kIniMainSonyUsb2);
  struct Case {
    const char* name;
    i32 who;
  } cases[] = {
      {"FitCalibrate.ini", 1}, {"MotorCurve3.ini", 2}, {"s_Timing11.ini", 3}, {"t_USB1IniFile.ini", 4},
      {"s_RtIniFile.ini", 5},
      {"MotorCurve9.ini", 5},   // out of range: the previous text stays
      {"s_Timing13.ini", 5},    {"x.ini", 5}, {"M", 5}, {"s_", 5}, {"", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(GetInitializeData("G", "Who", -1, c.name), c.who) << c.name;
  EXPECT_EQ(GetInitializeData("G", "Who", -1, nullptr), -1);
}

TEST_F(VelkParser, NothingSelectedAnswersDefaults) {
  EXPECT_EQ(GetInitializeData("G", "A", 12, "nothing.ini"), 12);
  char out[8];
  EXPECT_EQ(GetInitializeString("G", "A", "dd", out, sizeof out, "nothing.ini"), 2u);
  EXPECT_STREQ(out, "dd");
}

TEST_F(VelkParser, LookupsNeverReadPastAnUnterminatedText) {
  // The length bounds the text: no NUL behind it, a key running into the end.
  static const char raw[] = {'[', 'G', ']', '\r', 'A', 'B', 'C'};
  ini_test::overrideText(kIniFitCalibrate, raw, sizeof raw);
  EXPECT_EQ(get("G", "ABCD"), -7777);
  EXPECT_EQ(get("GROUP", "A"), -7777);
  EXPECT_EQ(get("G", "ABC"), -7777);  // no "=": no value
}

TEST(VelkStrNiCmp, CharactersMatchWhenEqualOrThirtyTwoApart) {
  EXPECT_EQ(StrNiCmp("PLATFORM", "PlatForm", 8), 0);
  EXPECT_EQ(StrNiCmp("0DCG", "PDCG", 4), 0);  // '0' and 'P' are 32 apart
  EXPECT_EQ(StrNiCmp("ODCG", "0DCG", 4), 1);
  EXPECT_EQ(StrNiCmp("abc", "abd", 2), 0);
  EXPECT_EQ(StrNiCmp("ab", "abc", 3), 1);
}

}  // namespace

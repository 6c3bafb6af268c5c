// The built-in profile texts: compiled from the committed data files, CR only.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "IniParser.h"
#include "ProfileFiles.h"
#include "ZKVendor.h"

using namespace velkdriver;

namespace {

TEST(VelkBuiltInTexts, AreTheDataFilesWithEveryLineFeedTurnedIntoACarriageReturn) {
  for (int id = 0; id < kIniTextCount; ++id) {
    IniText t = BuiltInIniText(id);
    std::string file = velktest::readFile(velktest::profilePath(IniTextFileName(id)));
    ASSERT_FALSE(file.empty()) << IniTextFileName(id);
    // One character replaces one character, so the sizes compared below must match exactly.
    std::replace(file.begin(), file.end(), '\n', '\r');
    ASSERT_EQ(t.size, file.size()) << IniTextFileName(id);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data), t.size), file) << IniTextFileName(id);
    EXPECT_EQ(std::count(t.data, t.data + t.size, '\n'), 0) << IniTextFileName(id);
  }
}

TEST(VelkBuiltInTexts, KeepTheTabInsideAValue) {
  ini_test::reset();
  char out[32];
  // The tab belongs to the value: read as a string, both numbers come back, while the numeric read
  // stops at the tab and gives 134.
  GetInitializeString("AutoRefPos", "T2952_StartEffectivePixel_2400", "", out, sizeof out, "FitCalibrate.ini");
  EXPECT_STREQ(out, "134\t64");
  EXPECT_EQ(GetInitializeData("AutoRefPos", "T2952_StartEffectivePixel_2400", 0, "FitCalibrate.ini"), 134);
}

TEST(VelkBuiltInTexts, NameTheScannerByTheSharedVendorAndProductIds) {
  ini_test::reset();
  // The profile packs both ids into one number, the vendor in the upper 16 bits and the product in
  // the lower 16, so the expected value is built the same way.
  const u32 id = static_cast<u32>(GetInitializeData("PLATFORM", "PID&VID", 0, "FitCalibrate.ini"));
  EXPECT_EQ(id, (u32(kZKUsbVendorId) << 16) | kZKRts8822ProductId);
}

}  // namespace

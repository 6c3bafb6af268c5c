// The settings store: compiled defaults, and loading through the registry
// emulation, which reads every value by its name alone and cannot write.
#include <gtest/gtest.h>

#include "BmpRegistry.h"
#include "Scratch.h"
#include "zkprefs.h"

using picturefeed::BmpRegistry;

namespace {
// Must be the domain the store itself reads, or the values set in these tests would never arrive.
constexpr char kDomain[] = "com.zk.brevix.registry";

class PfSettings : public ScratchTest {};

TEST_F(PfSettings, CompiledDefaults) {
  BmpRegistry r;
  EXPECT_EQ(r.m_Flatbed.fileSource.name, "FileSource");
  // The text starts with a real backslash followed by the letter t, not with a tab.
  EXPECT_EQ(r.m_Flatbed.fileSource.value, std::string("\\tbmpsrc.bmp"));
  EXPECT_EQ(r.m_XPA.fileSource.value, std::string("\\tbmptma.bmp"));
  EXPECT_EQ(r.m_ADF.fileSource.value, std::string("\\tbmpadf.bmp"));
  EXPECT_EQ(r.m_SPF.fileSource.value, std::string("\\tbmpspf.spf"));
  EXPECT_EQ(r.m_XPA.hasXPA.value, 0);
  EXPECT_EQ(r.m_ADF.hasADF.value, 0);
  EXPECT_EQ(r.m_SPF.hasSPF.value, 0);
  EXPECT_EQ(r.m_ADF.maxPageHeight.value, 3300);
  EXPECT_EQ(r.m_ADF.maxPageHeight.maximum, 300000u);
  EXPECT_EQ(r.m_XPA.defaultMediaType.value, 3);
  EXPECT_EQ(r.m_XPA.defaultMediaType.minimum, 2u);
  EXPECT_EQ(r.m_ADF.singlePageDuplicate.maximum, 0xFFFFFFFFu);
  EXPECT_EQ(r.m_ADF.adfDuplexHWOrient.name, "adfDuplexHWOrient");
  EXPECT_EQ(BmpRegistry::Bind(), 1);
}

TEST_F(PfSettings, CurrentEqualsDefaultAfterConstruction) {
  BmpRegistry r;
  // Compares all four fields of a numeric key, so a wrong limit is caught as well as a wrong
  // value.
  auto same = [](const picturefeed::DW_KEY& a, const picturefeed::DW_KEY& b) {
    return a.name == b.name && a.value == b.value && a.minimum == b.minimum && a.maximum == b.maximum;
  };
  EXPECT_EQ(r.m_Flatbed.fileSource.value, r.m_DefFlatbed.fileSource.value);
  EXPECT_TRUE(same(r.m_XPA.rotation, r.m_DefXPA.rotation));
  EXPECT_TRUE(same(r.m_ADF.adfOptions, r.m_DefADF.adfOptions));
  EXPECT_TRUE(same(r.m_SPF.hasSPF, r.m_DefSPF.hasSPF));
}

TEST_F(PfSettings, LoadOfMissingValueKeepsDefault) {
  BmpRegistry r;
  // The result 0 means nothing was loaded, and the key keeps the value it had. It is not set to 0.
  EXPECT_EQ(BmpRegistry::RegLoadDW(nullptr, r.m_ADF.maxPageHeight), 0);
  EXPECT_EQ(r.m_ADF.maxPageHeight.value, 3300);
  EXPECT_EQ(BmpRegistry::RegLoadStr(nullptr, r.m_Flatbed.fileSource), 0);
  EXPECT_EQ(r.m_Flatbed.fileSource.value, "\\tbmpsrc.bmp");
}

TEST_F(PfSettings, InitReadsEveryPathFromTheOneFileSourcePreference) {
  // All four groups call their path "FileSource" and the group plays no part in the lookup, so
  // this one preference sets them all.
  ASSERT_TRUE(zk::prefs::setString(kDomain, "FileSource", "/some/image.tif"));
  // The lookup uses the key's name, which has a space here and differs from the member hasADF.
  ASSERT_TRUE(zk::prefs::setNumber(kDomain, "Has ADF", 1));
  BmpRegistry r;
  // Init reports success even though most values are missing.
  EXPECT_EQ(r.Init(), 1);
  EXPECT_EQ(r.m_Flatbed.fileSource.value, "/some/image.tif");
  EXPECT_EQ(r.m_XPA.fileSource.value, "/some/image.tif");
  EXPECT_EQ(r.m_ADF.fileSource.value, "/some/image.tif");
  EXPECT_EQ(r.m_SPF.fileSource.value, "/some/image.tif");
  EXPECT_EQ(r.m_ADF.hasADF.value, 1);
  EXPECT_EQ(r.m_ADF.maxPageHeight.value, 3300);  // not in the preferences
  // Loading changes the current groups only, and the defaults stay as compiled.
  EXPECT_EQ(r.m_DefFlatbed.fileSource.value, "\\tbmpsrc.bmp");
}

TEST_F(PfSettings, SavesNeverReachThePreferences) {
  BmpRegistry r;
  r.m_ADF.adfType.value = 1;
  // Both write calls return 1 although nothing is stored, so their result does not prove a save.
  // The single-value calls below return 0.
  EXPECT_EQ(r.WriteCurrent(), 1);
  EXPECT_EQ(r.WriteDefaults(), 1);
  EXPECT_EQ(BmpRegistry::RegSaveDW(nullptr, r.m_ADF.adfType), 0);
  EXPECT_EQ(BmpRegistry::RegSaveStr(nullptr, r.m_Flatbed.fileSource), 0);
  // The length 2 counts the "x" and its terminator.
  EXPECT_EQ(BmpRegistry::SetRegStrVal(nullptr, "Flatbed", "FileSource", "x", 2), 0);
  EXPECT_EQ(zk::prefs::kindOf(kDomain, "adfType"), zk::prefs::Kind::Missing);
  char buf[16] = {};
  EXPECT_EQ(BmpRegistry::GetRegStrVal(nullptr, "Flatbed", "FileSource", buf, sizeof buf), 0);
}

}  // namespace

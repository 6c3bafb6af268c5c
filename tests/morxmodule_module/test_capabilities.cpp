// Capability records of the four models.
#include <gtest/gtest.h>

#include <cstring>

#include "Capabilities.h"

namespace {

using namespace morx;

struct ModelCase {
  INT model;
  const char* number;
  WORD maxX, maxY;
  DWORD xpaW, xpaH, adfW, adfH;
};

// GoogleTest finds this by argument lookup and prints the model number in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << "model " << c.model; }

// Expected values by model number. A pair of zeros is checked like the others: the record must
// hold a size of 0 there. Sizes are in 1/300 inch, so 448 is about one and a half inches.
const ModelCase kModels[] = {
    {0, "Fenk", 600, 1200, 0, 0, 0, 0},
    {1, "Gosk", 1200, 1200, 0, 0, 0, 0},
    {2, "Harl", 1200, 2400, 448, 944, 0, 0},
    {3, "Morx", 2400, 4800, 448, 1800, 1299, 1913},
};

class MorxModCapabilities : public ::testing::TestWithParam<ModelCase> {};

// Only the model number and the two maximum resolutions come from the table; the remaining values
// must be the same for the four models.
TEST_P(MorxModCapabilities, GlassRecord) {
  const ModelCase& c = GetParam();
  SCANNER_CAPABILITIES caps{};
  FillScannerCapabilities(c.model, &caps);
  EXPECT_STREQ(caps.szModelNumber, c.number);
  EXPECT_EQ(caps.Resolutions.wOpticalResolution, 4800);
  EXPECT_EQ(caps.Resolutions.wMaxXResolution, c.maxX);
  EXPECT_EQ(caps.Resolutions.wMaxYResolution, c.maxY);
  EXPECT_EQ(caps.Resolutions.wMinResolution, 50);
  // 2551 / 300 is about 8.5 inches and 3519 / 300 about 11.7.
  EXPECT_EQ(caps.Sizes.dwMaxWidth, 2551u);
  EXPECT_EQ(caps.Sizes.dwMaxHeight, 3519u);
  EXPECT_EQ(caps.Sizes.dwMinWidth, 48u);
  EXPECT_EQ(caps.Sizes.dwMinHeight, 12u);
  EXPECT_EQ(caps.wPixelOrder, 1);
  EXPECT_EQ(caps.wPixelPacking, 1);
  EXPECT_EQ(caps.wPaperPath, 0);
  EXPECT_EQ(caps.dwScanModes, 7u);
  EXPECT_EQ(caps.dwScanOptions, 7u);
  EXPECT_EQ(caps.wGreyChannels, 7);
  // Comparing all eight bytes also proves that the list ends in zeros after 8 and 16 bits.
  const BYTE depths[8] = {8, 16, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(caps.Depths.byColorBitsPerPixel, depths, 8), 0);
  EXPECT_EQ(std::memcmp(caps.Depths.byGreyBitsPerPixel, depths, 8), 0);
  // 65,536 entries of 2 bytes make 131,072 bytes a channel, the 0x20000 that a gamma table must be
  // long.
  EXPECT_EQ(caps.Gamma.nGammaEntriesPerChannel, 65536);
  EXPECT_EQ(caps.Gamma.nGammaMaxEntryValue, 0xFFFF);
  EXPECT_EQ(caps.Gamma.wGammaBytesPerEntry, 2);
  EXPECT_EQ(caps.wLampWarmupTime, 0);
}

TEST_P(MorxModCapabilities, AdapterRecordKeepsItsValuesWhenAbsent) {
  const ModelCase& c = GetParam();
  // Both passes expect the same table values; presence may change nothing but bHas. A fresh zeroed
  // record in each pass keeps values of the first from hiding a gap in the second.
  for (bool present : {true, false}) {
    XPA_CAPABILITIES caps{};
    FillXpaCapabilities(c.model, present, &caps);
    EXPECT_EQ(caps.Model.bHas, present ? 1 : 0);
    EXPECT_STREQ(caps.Model.szModelNumber, c.number);
    EXPECT_EQ(caps.Sizes.dwMaxWidth, c.xpaW);
    EXPECT_EQ(caps.Sizes.dwMaxHeight, c.xpaH);
    EXPECT_EQ(caps.Resolutions.wMinResolution, 50);
    EXPECT_EQ(caps.wRotation, 270);
  }
}

// The three record versions are filled side by side from the same arguments, so a value changed in
// one but not in the others shows here.
TEST_P(MorxModCapabilities, FeederRecordsKeepTheirValuesWhenAbsent) {
  const ModelCase& c = GetParam();
  for (bool present : {true, false}) {
    ADF_CAPABILITIES a{};
    ADF2_CAPABILITIES a2{};
    ADF3_CAPABILITIES a3{};
    FillAdfCapabilities(c.model, present, &a);
    FillAdf2Capabilities(c.model, present, &a2);
    FillAdf3Capabilities(c.model, present, &a3);
    EXPECT_EQ(a.Model.bHas, present ? 1 : 0);
    EXPECT_EQ(a2.Model.bHas, present ? 1 : 0);
    EXPECT_EQ(a3.Model.bHas, present ? 1 : 0);
    EXPECT_STREQ(a3.Model.szModelNumber, c.number);
    EXPECT_EQ(a.wADFType, 0);
    EXPECT_EQ(a.Resolutions.wMinResolution, 100);
    EXPECT_EQ(a.Sizes.dwMaxWidth, c.adfW);
    EXPECT_EQ(a.Sizes.dwMaxHeight, c.adfH);
    EXPECT_EQ(a2.bCanDetectEndOfPage, 0);
    EXPECT_EQ(a2.bCanFeedAndDetectPageLength, 1);
    EXPECT_EQ(a2.dwADFOptions, Q_ADF_SINGLEPAGE_FLOW);
    // Duplex extents must equal the single-sided ones, so they are checked against the same two
    // columns.
    EXPECT_EQ(a2.DuplexSizes.dwMaxWidth, c.adfW);
    EXPECT_EQ(a2.DuplexSizes.dwMaxHeight, c.adfH);
    EXPECT_EQ(a3.DuplexSizes.dwMaxHeight, c.adfH);
    EXPECT_EQ(a3.wMaxFeederCapacity, 25);
    EXPECT_EQ(a3.wRotation, 270);
    EXPECT_EQ(a3.bHasHWDuplexToggle, 0);
  }
}

// Turns the test names into Model0 to Model3. The suffix has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Models, MorxModCapabilities, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return "Model" + std::to_string(info.param.model); });

TEST(MorxModCapabilitiesPanel, OffersCopyCountAndCodePage1252Only) {
  CONTROL_PANEL_CAPABILITIES caps{};
  FillControlPanelCapabilities(&caps);
  EXPECT_EQ(caps.bHasControlPanel, 1);
  EXPECT_EQ(caps.dwSupportedValues, Q_CONTROL_PANEL_VALUE_COPY_COUNT);
  EXPECT_EQ(caps.dwSupportedStrings, 0u);
  EXPECT_EQ(caps.wLCD1MaxLength, 0);
  EXPECT_EQ(caps.dwDestinationListEntries, 0u);
  EXPECT_EQ(caps.dwSupportedCodePages[0], 1252u);
  // Starts at 1 because entry 0 holds 1252; the other fifteen must be 0.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(caps.dwSupportedCodePages[i], 0u) << i;
}

}  // namespace

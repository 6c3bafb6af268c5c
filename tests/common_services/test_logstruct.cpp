// Record dumps, current edition, against golden text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>

#include "Log.h"
#include "LogFixture.h"

namespace {

using qtest::LogFixture;
using qtest::LogPrefs;

// The count-and-character constructor is needed to get a string that holds one NUL byte. Built
// from the literal "\0" it would be empty, since a C string ends at its first NUL. A dump ends
// with this byte in the file, so text that spans two dumps has one between them as well.
const std::string kNul(1, '\0');

// Lines joined by "\n", with a final "\n".
std::string Lines(std::initializer_list<const char*> lines) {
  std::string out;
  // An entry gets its own line break, so a closing "" adds a blank line: {"a", ""} gives "a\n\n".
  // Most records end with such a blank line. A golden list without the closing "" expects the text
  // to stop after a single line break.
  for (const char* l : lines) out += std::string(l) + "\n";
  return out;
}

// Clearing the raw bytes suits plain C records only; a type with constructors or virtual functions
// must not pass through here. Tests then set just the fields they care about, and the rest read as
// 0, FALSE, an empty text or an empty list.
template <class T>
T Zeroed() {
  T r;
  std::memset(&r, 0, sizeof r);
  return r;
}

// Fills a fixed-size text field, with N deduced from the array. A shorter text is padded with
// zeros, so "T4" leaves N - 2 zero bytes behind it. A text of N or more characters is cut to N and
// leaves no terminator, which one test uses on purpose.
template <size_t N>
void SetText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::memcpy(field, text, std::min(N, std::strlen(text)));
}

// A test fills a record, passes it to theLog.LogStruct and reads the log file back. ExpectDump
// compares the whole file, so an extra, missing or moved line fails, as does a changed blank.
// Tests of single words search the text for one line instead. The records use uneven numbers where
// they can, so that two swapped fields show up in the text.
class CommonLogStruct : public LogFixture {
 protected:
  void SetUp() override {
    // SetUp is virtual and googletest calls the most derived one, so the base version runs only
    // because it is called here.
    LogFixture::SetUp();
    // The default LogPrefs let record dumps through when the caller passes mask 0. The level test
    // at the end replaces them with its own set.
    Configure(LogPrefs{});
  }
  // The dump as written: the banner, the block, the NUL terminator.
  void ExpectDump(const std::string& block) { EXPECT_EQ(Normalised(), "<banner>" + block + kNul); }
};

// ---------------------------------------------------------------------------
// Scan request

SCANNER_PARAMETERS PlainParameters() {
  // The base request for the tests below. Options stay 0, so no option lines follow the "Scan
  // Options" label. The X and Y resolutions differ, as do PixelLength and PageHeight, to tell the
  // paired fields apart.
  auto p = Zeroed<SCANNER_PARAMETERS>();
  p.PixelLeft = 10;
  p.PixelTop = 20;
  p.PixelWidth = 2550;
  p.PixelLength = 3300;
  p.dwScanMode = Q_COLOR;
  p.byBitsPerChannel = 8;
  p.wXResolution = 300;
  p.wYResolution = 600;
  p.PageWidth = 2550;
  p.PageHeight = 3508;
  return p;
}

// Fields left at 0 still print. Scan method 0 reads as Flatbed and feed edge 0 as the default top
// edge, while grey channel 0 has no name and falls back to its hex value.
TEST_F(CommonLogStruct, ScannerParametersWithoutOptions) {
  const SCANNER_PARAMETERS p = PlainParameters();
  // Mask 0 names neither a severity nor a category, so whether the dump is written rests on the
  // configured level.
  theLog.LogStruct(&p, 0);
  ExpectDump(Lines({" << SCANNER PARAMETERS >>> ", "PixelLeft = 10", "PixelTop = 20", "PixelWidth = 2550",
                    "PixelLength = 3300", "PageWidth = 2550", "PageHeight = 3508", "Scan Mode = COLOR",
                    "Scan Options = ", "Bits Per Channel = 8", "X Resolution = 300", "Y Resolution = 600",
                    "Grey Channel = unknown type: 0x0", "Scan Method = Flatbed", "Top Edge Feed (default)", ""}));
}

TEST_F(CommonLogStruct, ScannerParametersWithEveryOption) {
  SCANNER_PARAMETERS p = PlainParameters();
  // No scan mode has this value, so the line falls back to hex. The other lines are not affected
  // by an unknown mode.
  p.dwScanMode = 0x20;
  // Bit 0x40 is the one left clear in the low 16 bits. Options that carry a parameter print it
  // beside their name, so the fields set below show up only through these bits. The request dump
  // has no line for Q_PAGECOORDINATES, which the capability dump does name for the same value.
  p.dwScanOptions = 0xFFBF;  // every named bit
  p.dwBWThreshold = 128;
  // Gamma is held in thousandths: 2200 / 1000 prints as 2.2.
  p.wGamma = 2200;
  // Brightness, contrast and the noise level are printed as characters, not as numbers, so 'A'
  // appears as A and not as 65. The sharp/smooth level below is a signed number and keeps its
  // minus sign.
  p.byBrightness = 'A';
  p.byContrast = 'B';
  p.wHighlight = 250;
  p.wShadow = 5;
  p.cSharpSmoothLevel = -2;
  p.byNoizeRemovalLevel = '3';
  p.byContentType = Q_CONTENT_PHOTO;
  p.wGreyChannel = Q_GREY_NTSC;
  p.wScanMethod = Q_SCAN_METHOD_XPA_POSITIVE;
  p.wFeedEdge = Q_FEED_EDGE_RIGHT;
  theLog.LogStruct(&p, 0);
  ExpectDump(Lines({" << SCANNER PARAMETERS >>> ", "PixelLeft = 10", "PixelTop = 20", "PixelWidth = 2550",
                    "PixelLength = 3300", "PageWidth = 2550", "PageHeight = 3508", "Scan Mode = unknown type: 0x20",
                    "Scan Options = ", "   PREVIEW", "   Pixel Coordinates", "   QUALITY", "   BW_DITHER", "   IR",
                    "   DEWARP", "   Q_HW_ROTATE_90 (HW does rotation 90 degrees CW)",
                    "   Q_HW_ROTATE_270 (HW does rotation 270 degrees CW)",
                    "   Q_HW_ROTATE_AUTO (rotate upright automatically)", "   Q_BW_THRESHOLD (dwBWThreshold = 128)",
                    "   Q_TONEMAP_PARAMETERS:", "      wGamma = 2.2", "      byBrightness = A",
                    "      byContrast = B", "      wHighlight = 250", "      wShadow = 5",
                    "   Q_NOISE_REMOVAL (byNoizeRemovalLevel = 3)", "   Q_SHARPSMOOTH (cSharpSmoothLevel = -2)",
                    "   Q_CONTENT_TYPE (byContentType = Q_CONTENT_PHOTO)", "Bits Per Channel = 8",
                    "X Resolution = 300", "Y Resolution = 600", "Grey Channel = NTSC ", "Scan Method = XPA Positive",
                    "Right Edge Feed", ""}));
}

// Runs through the words for four enumerated fields at once, one value of each per row. A row
// needs the four input values and the exact line that each should give.
TEST_F(CommonLogStruct, ScannerParametersEnumerationWords) {
  struct Case {
    WORD grey;
    WORD method;
    WORD feed;
    BYTE content;
    const char* greyLine;
    const char* methodLine;
    const char* feedLine;
    const char* contentLine;
  };
  // Unknown values differ in form: method 7 and feed edge 9 print in hex with 0x, content type 5
  // as a plain number. Content type 0 prints the same word as Q_CONTENT_ANY. The last row has two
  // grey channel bits set together; a request names a single channel, so 0x3 is unknown here,
  // although a capability mask may combine them.
  const Case cases[] = {
      {Q_GREY_RED, Q_SCAN_METHOD_ADF, Q_FEED_EDGE_LEFT, Q_CONTENT_ANY, "Grey Channel = RED ", "Scan Method = ADF",
       "Left Edge Feed", "   Q_CONTENT_TYPE (byContentType = Q_CONTENT_ANY)"},
      {Q_GREY_GREEN, Q_SCAN_METHOD_XPA_NEGATIVE, Q_FEED_EDGE_BOTTOM, Q_CONTENT_DOCUMENT, "Grey Channel = GREEN",
       "Scan Method = XPA Negative", "Bottom Edge Feed", "   Q_CONTENT_TYPE (byContentType = Q_CONTENT_DOCUMENT)"},
      {Q_GREY_BLUE, 7, 9, 5, "Grey Channel = BLUE ", "Scan Method = unknown type: 0x7", "unknown type: 0x9",
       "   Q_CONTENT_TYPE (byContentType = unknown type 5)"},
      {Q_GREY_CCD, 0, 0, 0, "Grey Channel = Grey CCD ", "Scan Method = Flatbed", "Top Edge Feed (default)",
       "   Q_CONTENT_TYPE (byContentType = Q_CONTENT_ANY)"},
      {Q_GREY_CCD_EMULATION, 0, 0, 0, "Grey Channel = Grey CCD Emulation", "Scan Method = Flatbed",
       "Top Edge Feed (default)", "   Q_CONTENT_TYPE (byContentType = Q_CONTENT_ANY)"},
      {0x3, 0, 0, 0, "Grey Channel = unknown type: 0x3", "Scan Method = Flatbed", "Top Edge Feed (default)",
       "   Q_CONTENT_TYPE (byContentType = Q_CONTENT_ANY)"},
  };
  for (const Case& c : cases) {
    // Starts the row with a new file. Otherwise the search below could find a line written by an
    // earlier row.
    std::remove(logFile_.c_str());
    SCANNER_PARAMETERS p = PlainParameters();
    p.dwScanMode = Q_BW;
    // With this as the sole option, its line comes straight after "Scan Options = ", and the
    // expected tail can be one unbroken piece of text.
    p.dwScanOptions = Q_CONTENT_TYPE;
    p.wGreyChannel = c.grey;
    p.wScanMethod = c.method;
    p.wFeedEdge = c.feed;
    p.byContentType = c.content;
    theLog.LogStruct(&p, 0);
    const std::string text = Normalised();
    // Covers the text from the scan mode to the closing NUL. Leaving out the start keeps the check
    // independent of whether the recreated file begins with a banner.
    const std::string expectedTail = std::string("Scan Mode = BW\nScan Options = \n") + c.contentLine +
                                     "\nBits Per Channel = 8\nX Resolution = 300\nY Resolution = 600\n" +
                                     c.greyLine + "\n" + c.methodLine + "\n" + c.feedLine + "\n\n" + kNul;
    EXPECT_NE(text.find(expectedTail), std::string::npos) << c.greyLine << "\n" << text;
  }
}

TEST_F(CommonLogStruct, BufferInfoPrintsBytesPerLineFirst) {
  // The members are width, height and bytes per line, while the dump starts with the last one.
  // 7650 is 2550 pixels of 3 bytes each.
  BUFFER_INFO b{2550, 3300, 7650};
  theLog.LogStruct(&b, 0);
  ExpectDump(Lines({" << BUFFER_INFO >>> ", "Bytes Per Line = 7650", "Pixel Width = 2550", "Pixel Height = 3300", ""}));
}

// ---------------------------------------------------------------------------
// Flatbed

SCANNER_CAPABILITIES Flatbed() {
  // A flatbed with none of the optional features; tests copy it and change single fields. The bare
  // braces follow the member order, which the golden text shows: resolutions are optical, maximum
  // X, maximum Y, minimum; sizes are maximum and minimum width, then maximum and minimum height.
  auto c = Zeroed<SCANNER_CAPABILITIES>();
  SetText(c.szModelNumber, "L2700A");
  c.wLampWarmupTime = 30;
  c.Resolutions = {1200, 9600, 9600, 12};
  c.Sizes = {2550, 150, 3508, 150};
  c.wPixelOrder = Q_PIXEL_ORDER_RGB;
  c.wPixelPacking = Q_PIXEL_PACKED;
  c.dwScanModes = Q_COLOR | Q_GREYSCALE | Q_BW;
  c.dwScanOptions = Q_PREVIEW | Q_QUALITY | Q_BW_DITHER;
  c.wGreyChannels = Q_GREY_GREEN | Q_GREY_NTSC;
  c.wPaperPath = 0;
  c.wGammaTableSize = 256;
  // A depth list has eight slots and ends at the first 0. Here 24 and 48 are followed by zeros, so
  // the line reads "24, 48, " with the separator kept after the last entry.
  const BYTE colour[8] = {24, 48};
  const BYTE grey[8] = {1, 8, 16};
  std::memcpy(c.Depths.byColorBitsPerPixel, colour, 8);
  std::memcpy(c.Depths.byGreyBitsPerPixel, grey, 8);
  c.Gamma = {4096, 65535, 2};
  return c;
}

// Shows the dump without the grey CCD, rotation, sharpen, smooth and noise lines, which this
// record gives no cause to print. The separators are part of the golden text, as is the blank
// after "NTSC Grey ".
TEST_F(CommonLogStruct, ScannerCapabilitiesPlain) {
  const SCANNER_CAPABILITIES c = Flatbed();
  theLog.LogStruct(&c, 0);
  ExpectDump(Lines({" <<< SCANNER CAPABILITIES >>> ", "ModelNumber = L2700A", "Lamp Warmup Time = 30",
                    "OpticalResolution = 1200", "Maximum X Resolution = 9600", "Maximum Y Resolution = 9600",
                    "Minimum Resolution = 12", "Maximum Width = 2550", "Minimum Width = 150",
                    "Maximum Height = 3508", "Minimum Height = 150", "Pixel Order = RGB", "Pixel Packing = PACKED",
                    "Scan Modes Supported = COLOR | GREYSCALE | BW", "Scan Options Supported = PREVIEW | QUALITY | BW_DITHER",
                    "Grey Channels Supported = GREEN | NTSC Grey ", "Scanner Paper Path = Flatbed",
                    "Gamma Table Size (obsolete)= 256", "Supported Color Bits per pixel = 24, 48, ",
                    "Supported Grey Bits per pixel = 1, 8, 16, ", "Gamma Entries Per Channel = 4096",
                    "Gamma Maximum Entry Value = 65535", "Gamma Bytes Per Entry = 2", ""}));
}

TEST_F(CommonLogStruct, ScannerCapabilitiesConditionalLines) {
  SCANNER_CAPABILITIES c = Flatbed();
  // The dump has to stop at the end of the field by itself; a plain C string print would run on
  // into the lamp warmup time or whatever follows.
  SetText(c.szModelNumber, "0123456789ABCDEF");  // fills the field: no terminator inside it
  c.wPixelOrder = 7;
  c.wPixelPacking = 2;
  c.wPaperPath = 1;
  // Beyond the three basic modes, 0x1F also holds the two S3L modes. Their names come with a
  // leading bar and no blank before it, hence "BW| COLOR_S3L".
  c.dwScanModes = 0x1F;
  c.dwScanOptions = 0xFFBF;
  c.wGreyChannels = 0x3F;
  c.wMaxGreyCCDResolution = 600;
  c.dwMaxHWRotationBytes = 1048576;
  // In order: can sharpen, can smooth, the signed default and the noise removal default. The last
  // is a character, so '7' prints as 7. These lines depend on the sharp/smooth and noise removal
  // bits set in dwScanOptions above.
  c.SharpSmooth = {1, 0, -3, '7'};
  // A full list must end after its eighth slot, because no 0 stops it. In the grey list the
  // opposite holds: 8 and 16 are still in the later slots, but the 0 put in front of them hides
  // both.
  std::memset(c.Depths.byColorBitsPerPixel, 8, 8);  // eight entries, no 0
  c.Depths.byGreyBitsPerPixel[0] = 0;                // empty list
  theLog.LogStruct(&c, 0);
  ExpectDump(Lines(
      {" <<< SCANNER CAPABILITIES >>> ", "ModelNumber = 0123456789ABCDEF", "Lamp Warmup Time = 30",
       "OpticalResolution = 1200", "Maximum X Resolution = 9600", "Maximum Y Resolution = 9600",
       "Minimum Resolution = 12", "Maximum Width = 2550", "Minimum Width = 150", "Maximum Height = 3508",
       "Minimum Height = 150", "Pixel Order = Unknown Type: 7", "Pixel Packing = PLANAR",
       "Scan Modes Supported = COLOR | GREYSCALE | BW| COLOR_S3L| COLOR_S3L_RAW",
       "Scan Options Supported = PREVIEW | QUALITY | PIXEL COORDINATES| BW_DITHER| IR| DEWARP"
       "| Q_HW_ROTATE_90 (HW does rotation 90 degrees CW)| Q_HW_ROTATE_270 (HW does rotation 270 degrees CW)"
       "| Q_HW_ROTATE_AUTO (HW does upright rotation automatically)| Q_BW_THRESHOLD| Q_TONEMAP_PARAMETERS"
       "| Q_NOISE_REMOVAL| Q_SHARPSMOOTH| Q_CONTENT_TYPE| Q_PAGECOORDINATES",
       "Grey Channels Supported = GREEN | RED | BLUE | NTSC Grey | Grey CCD | Grey CCD Emulation",
       "Scanner Paper Path = Scroll", "Gamma Table Size (obsolete)= 256",
       "Supported Color Bits per pixel = 8, 8, 8, 8, 8, 8, 8, 8, ", "Supported Grey Bits per pixel = ",
       "Gamma Entries Per Channel = 4096", "Gamma Maximum Entry Value = 65535", "Gamma Bytes Per Entry = 2",
       "Maximum optical Grey CCD resolution = 600", "Max flatbed HW rotation bytes = 1048576", "Can Sharpen = TRUE",
       "Can Smooth = FALSE", "Sharp/Smooth default = -3", "Noise Removal default = 7", ""}));
}

TEST_F(CommonLogStruct, PixelOrderWords) {
  const std::pair<WORD, const char*> cases[] = {{1, "RGB"},         {2, "BGR"},         {3, "RGBABC"},
                                                {4, "BGRABC"},      {5, "RGB_BRANNIC"}, {6, "BGR_BRANNIC"},
                                                {0, "Unknown Type: 0"}};
  for (const auto& [order, word] : cases) {
    std::remove(logFile_.c_str());
    SCANNER_CAPABILITIES c = Flatbed();
    c.wPixelOrder = order;
    theLog.LogStruct(&c, 0);
    // The line break on both sides makes the match exact. Without the closing one, "RGB" would
    // also be found in "RGBABC" and "RGB_BRANNIC".
    EXPECT_NE(LogText().find(std::string("\nPixel Order = ") + word + "\n"), std::string::npos) << word;
  }
}

// ---------------------------------------------------------------------------
// Document feeder

template <class T>
void FillFeederCommon(T& r) {
  // The feeder records are separate types that share these member names, so a template can fill
  // them all alike. It leaves the feeder type, the feeder options and the members that only some
  // records have to the caller. It does not clear the record; callers pass one from Zeroed.
  r.Model.bHas = 1;
  SetText(r.Model.szModelNumber, "ADF-50");
  r.Resolutions = {600, 600, 600, 75};
  r.Sizes = {2550, 1000, 4200, 1400};
  r.dwScanModes = 0x1F;  // feeders name only the first three
  r.dwScanOptions = Q_PREVIEW;
  r.wGreyChannels = Q_GREY_GREEN;
  r.Depths.byColorBitsPerPixel[0] = 24;
  r.Depths.byGreyBitsPerPixel[0] = 8;
  r.Gamma = {256, 255, 1};
}

// The feeder dump resembles the flatbed one but is not the same text: "(obsolete) = " has a blank
// here that the flatbed line lacks. Golden lines should not be copied from one record to another
// unchecked.
TEST_F(CommonLogStruct, AdfCapabilities) {
  auto r = Zeroed<ADF_CAPABILITIES>();
  FillFeederCommon(r);
  r.wADFType = Q_ADF_TYPE_SCROLL_FED;
  r.wGammaTableSize = 3;
  theLog.LogStruct(&r, 0);
  ExpectDump(Lines({" << ADF CAPABILITIES >>> ", "Has ADF = TRUE", "Model Number = ADF-50", "ADF Type = Scroll Fed",
                    "OpticalResolution = 600", "Maximum X Resolution = 600", "Maximum Y Resolution = 600",
                    "Minimum Resolution = 75", "Maximum Width = 2550", "Minimum Width = 1000",
                    "Maximum Height = 4200", "Minimum Height = 1400", "Scan Modes Supported = COLOR | GREYSCALE | BW",
                    "Scan Options Supported = PREVIEW ", "Grey Channels Supported = GREEN ",
                    "Gamma Table Size (obsolete) = 3", "Supported Color Bits per pixel = 24, ",
                    "Supported Grey Bits per pixel = 8, ", "Gamma Entries Per Channel = 256",
                    "Gamma Maximum Entry Value = 255", "Gamma Bytes Per Entry = 1", ""}));
}

TEST_F(CommonLogStruct, AdfTypeWords) {
  // 0x1A has a hex letter, which fixes the fallback format as lower case: "0x1a".
  const std::pair<WORD, const char*> cases[] = {
      {0, "Platen/Flatbed"}, {1, "Scroll Fed"}, {0x1A, "unknown type: 0x1a"}};
  for (const auto& [type, word] : cases) {
    std::remove(logFile_.c_str());
    auto r = Zeroed<ADF_CAPABILITIES>();
    r.wADFType = type;
    theLog.LogStruct(&r, 0);
    EXPECT_NE(LogText().find(std::string("\nADF Type = ") + word + "\n"), std::string::npos) << word;
  }
}

TEST_F(CommonLogStruct, Adf2WithLongPagesAndOverscan) {
  auto r = Zeroed<ADF2_CAPABILITIES>();
  FillFeederCommon(r);
  r.bCanDetectEndOfPage = 1;
  // Sets twelve option bits, and the golden text names twelve options. Among them are the long
  // page and overscan bits, which the height and overscan values further down need in order to be
  // printed.
  r.dwADFOptions = 0xFFF;
  r.DuplexSizes = {2500, 1100, 4100, 1500};
  r.dwLongPageMaxHeight = 9000;
  r.dwDuplexLongPageMaxHeight = 8000;
  r.dwOverscanYDelta = 30;
  // Replaces the green channel from the shared fill. GREEN prints without a leading bar and the
  // other channels with one, so a lone CCD channel reads "| Grey CCD ". The resolution set below
  // then gets its own line.
  r.wGreyChannels = Q_GREY_CCD;
  r.wMaxGreyCCDResolution = 300;
  // With the sharp/smooth bit alone, the sharpen, smooth and default lines appear, but the noise
  // level 'x' stays out of the dump because its own option bit is clear.
  r.dwScanOptions = Q_SHARPSMOOTH;
  r.SharpSmooth = {0, 1, 2, 'x'};
  theLog.LogStruct(&r, 0);
  ExpectDump(Lines(
      {" << ADF2_CAPABILITIES >>> ", "Has ADF = TRUE", "Model Number = ADF-50", "ADF Type = Platen/Flatbed",
       "ADF can detect end of page = TRUE", "ADF can feed and detect page length = FALSE",
       "ADF Options Supported = DUPLEX | SINGLEPAGE_FLOW | MULTIPAGE_FLOW| FAST_DUPLEX_MODE| FLIP_DUPLEX_PAGE_DATA"
       "| FLIP_DUPLEX_PAGE_DATA_SHORTSIDE| Q_ADF_DPD_LENGTH (Double Pick Detect for Length)"
       "| Q_ADF_DPD_THICKNESS (Double Pick Detect for Thickness| Q_ADF_LONGPAGE_MODE"
       "| Q_ADF_BLACK_BACKGROUND (use black background for ADF scan)"
       "| Q_ADF_DUPLEX_TABLET_LAYOUT (duplex pages are bound top/bottom)"
       "| Q_ADF_OVERSCAN (device can overscan page at top/bottom)",
       "OpticalResolution = 600", "Maximum X Resolution = 600", "Maximum Y Resolution = 600",
       "Minimum Resolution = 75", "Maximum Width = 2550", "Minimum Width = 1000", "Maximum Height = 4200",
       "Minimum Height = 1400", "Maximum Width Duplex = 2500", "Minimum Width Duplex = 1100",
       "Maximum Height Duplex = 4100", "Minimum Height Duplex = 1500", "Long Page Maximum Height = 9000",
       "Duplex Long Page Maximum Height = 8000", "Scan Modes Supported = COLOR | GREYSCALE | BW",
       "Scan Options Supported = | Q_SHARPSMOOTH", "Grey Channels Supported = | Grey CCD ",
       "Supported Color Bits per pixel = 24, ", "Supported Grey Bits per pixel = 8, ",
       "Gamma Entries Per Channel = 256", "Gamma Maximum Entry Value = 255", "Gamma Bytes Per Entry = 1",
       "Maximum optical Grey CCD resolution = 300",
       // The overscan value runs into the next label.
       "Overscan Y Delta (300 dpi):30Can Sharpen = FALSE", "Can Smooth = TRUE", "Sharp/Smooth default = 2", ""}));
}

// The height and the overscan value are set while dwADFOptions stays 0. A value other than 0 is
// therefore not enough to bring out its line; the option bit decides. The options label itself
// remains, with nothing after it.
TEST_F(CommonLogStruct, Adf2WithoutOptionBitsOmitsTheirLines) {
  auto r = Zeroed<ADF2_CAPABILITIES>();
  r.dwLongPageMaxHeight = 9000;
  r.dwOverscanYDelta = 30;
  theLog.LogStruct(&r, 0);
  const std::string text = LogText();
  EXPECT_EQ(text.find("Long Page"), std::string::npos);
  EXPECT_EQ(text.find("Overscan"), std::string::npos);
  EXPECT_NE(text.find("\nADF Options Supported = \n"), std::string::npos);
}

TEST_F(CommonLogStruct, Adf3DuplexToggleTypeOnlyWithAToggle) {
  auto r = Zeroed<ADF3_CAPABILITIES>();
  FillFeederCommon(r);
  // A type is set below although the toggle is absent. The dump must go by this flag and leave the
  // type out.
  r.bHasHWDuplexToggle = 0;
  r.wHWDuplexToggleType = Q_STATE_CHANGEABLE | Q_SW_CONTROL;
  r.bReversesPageOrder = 1;
  // This record words the black background option differently from the ADF2 dump, though the bit
  // is the same.
  r.dwADFOptions = Q_ADF_DUPLEX | Q_ADF_BLACK_BACKGROUND | Q_ADF_OVERSCAN;
  // 1 to 4 give the member order away in the text: maximum width, minimum width, maximum height,
  // minimum height.
  r.DuplexSizes = {1, 2, 3, 4};
  r.wMaxFeederCapacity = 50;
  r.wRotation = 180;
  r.dwOverscanYDelta = 12;
  theLog.LogStruct(&r, 0);
  ExpectDump(Lines({" << ADF3_CAPABILITIES >>> ", "Has ADF = TRUE", "Model Number = ADF-50",
                    "ADF Type = Platen/Flatbed", "ADF can detect end of page = FALSE",
                    "ADF can feed and detect page length = FALSE", "ADF has Hardware Duplex toggle = FALSE",
                    "ADF reverses page order = TRUE",
                    "ADF Options Supported = DUPLEX | Q_ADF_BLACK_BACKGROUND (Switch to black background in HW)"
                    "| Q_ADF_OVERSCAN (device can overscan page at top/bottom)",
                    "OpticalResolution = 600", "Maximum X Resolution = 600", "Maximum Y Resolution = 600",
                    "Minimum Resolution = 75", "Maximum Width = 2550", "Minimum Width = 1000",
                    "Maximum Height = 4200", "Minimum Height = 1400", "Maximum Width Duplex = 1",
                    "Minimum Width Duplex = 2", "Maximum Height Duplex = 3", "Minimum Height Duplex = 4",
                    "Scan Modes Supported = COLOR | GREYSCALE | BW", "Scan Options Supported = PREVIEW ",
                    "Grey Channels Supported = GREEN ", "Supported Color Bits per pixel = 24, ",
                    "Supported Grey Bits per pixel = 8, ", "Gamma Entries Per Channel = 256",
                    "Gamma Maximum Entry Value = 255", "Gamma Bytes Per Entry = 1", "Max Feeder Capacity = 50",
                    // The overscan value runs into the record's closing line break.
                    "Rotation = 180", "Overscan Y Delta (300 dpi):12"}));

  std::remove(logFile_.c_str());
  // The flag is the one field changed from the dump above, so the extra line comes from it alone.
  // The search takes in the lines before and after, which also fixes where the type is printed.
  r.bHasHWDuplexToggle = 1;
  theLog.LogStruct(&r, 0);
  EXPECT_NE(LogText().find("ADF has Hardware Duplex toggle = TRUE\n"
                           "ADF Hardware Duplex toggle type: Q_STATE_CHANGEABLE | Q_SW_CONTROL\n"
                           "ADF reverses page order = TRUE\n"),
            std::string::npos)
      << LogText();
}

// This dump has no resolution, size or depth lines. It covers the input trays, the lamp and the
// memory for hardware rotation, so the shared feeder fill is not used.
TEST_F(CommonLogStruct, Adf4Capabilities) {
  auto r = Zeroed<ADF4_CAPABILITIES>();
  r.Model.bHas = 1;
  SetText(r.Model.szModelNumber, "T4");
  r.wADFType = 1;
  r.wLampWarmupTime = 15;
  r.wNumInputTrays = 2;
  r.dwInputTrayOptions = Q_ADF_INTRAY_SELECT | Q_ADF_INTRAY_DETECT;
  r.dwMaxSimplexHWRotationBytes = 100;
  r.dwMaxDuplexHWRotationBytes = 200;
  theLog.LogStruct(&r, 0);
  ExpectDump(Lines({" << ADF4_CAPABILITIES >>> ", "Has ADF = TRUE", "Model Number = T4", "ADF Type = Scroll Fed",
                    "Lamp Warmup Time = 15", "Number of Input Trays = 2",
                    "Input Tray Options =  Q_ADF_INTRAY_SELECT | Q_ADF_INTRAY_DETECT",
                    "Max ADF simplex HW rotation bytes = 100", "Max ADF duplex HW rotation bytes = 200", ""}));
}

ADF_INTRAY_CAPABILITIES InTray() {
  // The base tray for the two tests below. The option bits include long page and overscan so that
  // their values are printed. The three size groups start at 10, 20 and 30, and a line that takes
  // its value from the wrong group or the wrong member is easy to spot.
  auto r = Zeroed<ADF_INTRAY_CAPABILITIES>();
  r.bCanFeedAndDetectPageLength = 1;
  r.dwADFOptions = Q_ADF_LONGPAGE_MODE | Q_ADF_OVERSCAN;
  r.wDefaultOrientationProcessing = Q_ADF_ORIENTATION_HVFLIP;
  r.wHasDuplexSensor = 1;
  r.Resolutions = {300, 300, 300, 50};
  r.SensorSizes = {10, 11, 12, 13};
  r.DuplexSizes = {20, 21, 22, 23};
  r.InputTraySizes = {30, 31, 32, 33};
  r.dwScanModes = Q_GREYSCALE;
  r.wGreyChannels = Q_GREY_RED;
  r.Gamma = {1024, 1023, 2};
  r.wMaxFeederCapacity = 100;
  r.wRotation = 90;
  // The custom orientation is the one that prints an offset, so 75 appears on the same line as the
  // word.
  r.wIntrayOrientation = Q_INTRAY_CUSTOM;
  r.wCustomOffset = 75;
  r.dwLongPageMaxHeight = 5000;
  r.dwDuplexLongPageMaxHeight = 4000;
  r.dwOverscanYDelta = 6;
  return r;
}

// A list whose first name is missing starts with a bar: greyscale without colour reads "|
// GREYSCALE ", and red without green reads "| RED ".
TEST_F(CommonLogStruct, InputTrayCapabilities) {
  const ADF_INTRAY_CAPABILITIES r = InTray();
  theLog.LogStruct(&r, 0);
  ExpectDump(Lines(
      {" << ADF_INTRAY_CAPABILITIES >>> ", "ADF can detect end of page = FALSE",
       "ADF can feed and detect page length = TRUE", "ADF has Hardware Duplex toggle = FALSE",
       "ADF reverses page order = FALSE",
       "ADF Options Supported = | Q_ADF_LONGPAGE_MODE| Q_ADF_OVERSCAN (device can overscan page at top/bottom)",
       "Default ADF hardware processing for orientation = Horizontal and Vertical flip", "Has Duplex Sensor = TRUE",
       "OpticalResolution = 300", "Maximum X Resolution = 300", "Maximum Y Resolution = 300",
       "Minimum Resolution = 50", "Maximum Width Sensor = 10", "Minimum Width Sensor = 11",
       "Maximum Height Sensor = 12", "Minimum Height Sensor = 13", "Maximum Width Duplex = 20",
       "Minimum Width Duplex = 21", "Maximum Height Duplex = 22", "Minimum Height Duplex = 23",
       "Maximum Width Input Tray = 30", "Minimum Width Input Tray = 31", "Maximum Height Input Tray = 32",
       "Minimum Height Input Tray = 33", "Long Page Maximum Height = 5000", "Duplex Long Page Maximum Height = 4000",
       "Scan Modes Supported = | GREYSCALE ", "Scan Options Supported = ", "Grey Channels Supported = | RED ",
       "Supported Color Bits per pixel = ", "Supported Grey Bits per pixel = ", "Gamma Entries Per Channel = 1024",
       "Gamma Maximum Entry Value = 1023", "Gamma Bytes Per Entry = 2",
       "Overscan Y Delta (300 dpi):6Max Feeder Capacity = 100", "Rotation = 90",
       "Intray Orientation relative to sensor = Custom.  Offset (300dpi) = 75", ""}));
}

TEST_F(CommonLogStruct, InputTrayOrientationWords) {
  const std::pair<WORD, const char*> orientation[] = {
      {0, "Intray Orientation relative to sensor = Center\n"},
      {1, "Intray Orientation relative to sensor = Left\n"},
      {2, "Intray Orientation relative to sensor = Right\n"}};
  for (const auto& [value, line] : orientation) {
    std::remove(logFile_.c_str());
    ADF_INTRAY_CAPABILITIES r = InTray();
    r.wIntrayOrientation = value;
    theLog.LogStruct(&r, 0);
    EXPECT_NE(LogText().find(line), std::string::npos) << line;
    // The record still holds the offset 75 from InTray. It must not be printed once the
    // orientation is anything but custom.
    EXPECT_EQ(LogText().find("Offset"), std::string::npos);
  }
  // The two-way flip is checked by the full tray dump above. Unlike the hex fallbacks elsewhere,
  // an invalid value is printed here as a plain number.
  const std::pair<WORD, const char*> processing[] = {
      {0, "= NONE\n"},
      {1, "= Horizontal flip (mirror)\n"},
      {3, "= Match frontside orientation (using Q_HW_ROTATE_AUTO)\n"},
      {4, "= invalid value 4\n"}};
  for (const auto& [value, tail] : processing) {
    std::remove(logFile_.c_str());
    ADF_INTRAY_CAPABILITIES r = InTray();
    r.wDefaultOrientationProcessing = value;
    theLog.LogStruct(&r, 0);
    EXPECT_NE(LogText().find(std::string("Default ADF hardware processing for orientation ") + tail),
              std::string::npos)
        << tail;
  }
}

// ---------------------------------------------------------------------------
// Transparency adapter

TEST_F(CommonLogStruct, XpaCapabilitiesPrintRotationAfterTheSizes) {
  auto r = Zeroed<XPA_CAPABILITIES>();
  // A record that reports no adapter is still dumped in full; the flag changes its own line and
  // suppresses nothing else.
  r.Model.bHas = 0;
  SetText(r.Model.szModelNumber, "TMA-1");
  r.wLampWarmupTime = 45;
  // The Y maximum differs from the X maximum, so the two lines cannot be mixed up unnoticed.
  r.Resolutions = {2400, 2400, 4800, 100};
  r.Sizes = {600, 50, 900, 50};
  r.dwScanModes = Q_COLOR | Q_COLOR_S3L;
  r.dwScanOptions = Q_NOISE_REMOVAL;
  r.wGammaTableSize = 0;
  r.Gamma = {256, 255, 1};
  r.wRotation = 270;
  // Both abilities are 1, yet no sharpen or smooth line is expected, since dwScanOptions holds
  // just the noise removal bit. From this group only the character '5' reaches the dump.
  r.SharpSmooth = {1, 1, 0, '5'};
  theLog.LogStruct(&r, 0);
  ExpectDump(Lines({" << XPA CAPABILITIES >>> ", "Has XPA = FALSE", "Model Number = TMA-1", "Lamp Warmup Time = 45",
                    "OpticalResolution = 2400", "Maximum X Resolution = 2400", "Maximum Y Resolution = 4800",
                    "Minimum Resolution = 100", "Maximum Width = 600", "Minimum Width = 50", "Maximum Height = 900",
                    "Minimum Height = 50", "Rotation = 270", "Scan Modes Supported = COLOR | COLOR_S3L",
                    "Scan Options Supported = | Q_NOISE_REMOVAL", "Grey Channels Supported = ",
                    "Gamma Table Size (obsolete) = 0", "Supported Color Bits per pixel = ",
                    "Supported Grey Bits per pixel = ", "Gamma Entries Per Channel = 256",
                    "Gamma Maximum Entry Value = 255", "Gamma Bytes Per Entry = 1", "Noise Removal default = 5", ""}));
}

TEST_F(CommonLogStruct, Xpa3Capabilities) {
  auto r = Zeroed<XPA3_CAPABILITIES>();
  r.Model.bHas = 1;
  SetText(r.Model.szModelNumber, "TMA-3");
  r.wLampWarmupTime = 20;
  r.bHWTemplateDetect = 1;
  r.wNumSupportedTemplates = 3;
  r.dwMaxHWRotationBytes = 4096;
  theLog.LogStruct(&r, 0);
  ExpectDump(Lines({" << XPA3_CAPABILITIES >>> ", "Has XPA = TRUE", "Model Number = TMA-3", "Lamp Warmup Time = 20",
                    "Hardware Template Detect = TRUE", "Number of supported templates = 3",
                    "Max XPA HW rotation bytes = 4096", ""}));
}

TEST_F(CommonLogStruct, TemplateCapabilitiesPrintTheTypeFirst) {
  auto r = Zeroed<TEMPLATE_CAPABILITIES>();
  r.byDefaultMediaType = Q_MEDIA_NEGATIVE;
  // The values are their own positions: 1 must appear as the maximum width, 2 as the minimum
  // width, 3 as the maximum height and 4 as the minimum height.
  r.Sizes = {1, 2, 3, 4};
  r.wRotation = 90;
  r.bMirror = 1;
  r.wTemplateType = TEMPLATE_STRIP;
  theLog.LogStruct(&r, 0);
  ExpectDump(Lines({" << TEMPLATE CAPABILITIES >>> ", "Template Type = TEMPLATE_STRIP (negative strips)",
                    "byDefaultMediaType = Negatives", "Maximum Width = 1", "Minimum Width = 2", "Maximum Height = 3",
                    "Minimum Height = 4", "Rotation = 90", "Mirror = TRUE", ""}));
}

TEST_F(CommonLogStruct, TemplateWords) {
  // The strip type is left to the full dump above. 6 has no name and prints as a plain number.
  const std::pair<WORD, const char*> types[] = {
      {0, "None (full bed TMA)"},
      {1, "TEMPLATE_MOUNTED (slide array)"},
      {3, "TEMPLATE_LARGE_FORMAT (large format slides/negatives)"},
      {4, "TEMPLATE_LID_MOUNTED (lid mounted slide array)"},
      {5, "TEMPLATE_LID_STRIP (lid mounted negative array)"},
      {6, "Unknown value 6"}};
  for (const auto& [type, word] : types) {
    std::remove(logFile_.c_str());
    auto r = Zeroed<TEMPLATE_CAPABILITIES>();
    r.wTemplateType = type;
    // Uses the loop to check two media words as well: the row for type 0 has the positive type,
    // the other rows have 0, which prints as not specified. Negatives are covered by the full
    // dump.
    r.byDefaultMediaType = type == 0 ? Q_MEDIA_POSITIVE : 0;
    theLog.LogStruct(&r, 0);
    EXPECT_NE(LogText().find(std::string("Template Type = ") + word + "\n"), std::string::npos) << word;
    EXPECT_NE(LogText().find(type == 0 ? "byDefaultMediaType = Positive (slides)\n"
                                       : "byDefaultMediaType = unknown (not specified)\n"),
              std::string::npos);
  }
}

TEST_F(CommonLogStruct, MediaCapabilitiesAlwaysPrintTheGreyCCDResolution) {
  auto r = Zeroed<MEDIA_CAPABILITIES>();
  r.Resolutions = {4800, 4800, 4800, 200};
  // The grey channel mask below holds only blue. The resolution line is expected all the same,
  // unlike in the ADF3 dump, where a record without the CCD channel has no such line.
  r.wMaxGreyCCDResolution = 1200;
  r.dwScanModes = Q_COLOR | Q_GREYSCALE;
  r.dwScanOptions = Q_IR;
  r.wGreyChannels = Q_GREY_BLUE;
  r.Depths.byColorBitsPerPixel[0] = 48;
  // 65536 entries do not fit in 16 bits, so the count must be stored and printed at a wider width
  // than the largest entry value, 65535.
  r.Gamma = {65536, 65535, 2};
  theLog.LogStruct(&r, 0);
  ExpectDump(Lines({" << MEDIA CAPABILITIES >>> ", "OpticalResolution = 4800", "Maximum X Resolution = 4800",
                    "Maximum Y Resolution = 4800", "Minimum Resolution = 200",
                    "Maximum optical Grey CCD resolution = 1200", "COLOR | GREYSCALE ", "Scan Options Supported = | IR",
                    "Grey Channels Supported = | BLUE ", "Supported Color Bits per pixel = 48, ",
                    "Supported Grey Bits per pixel = ", "Gamma Entries Per Channel = 65536",
                    "Gamma Maximum Entry Value = 65535", "Gamma Bytes Per Entry = 2", ""}));
}

// ---------------------------------------------------------------------------
// Resolution lists

TEST_F(CommonLogStruct, ResCCDListsAndMagnification) {
  auto r = Zeroed<RESCCD_CAPABILITIES>();
  r.wDiscreteResCount = 2;
  // The counts say how many list entries are in use; the rest of the arrays stays unread. A
  // discrete entry prints as x, y and the CCD character, so this one gives [300,300,A].
  r.Discrete[0] = {300, 300, 'A', 0};
  r.Discrete[1] = {600, 1200, 'B', 0};
  r.wContinuousResCount = 1;
  // The members alternate as minimum X, maximum X, minimum Y, maximum Y, and print as two ranges:
  // 50 - 2400 and 75 - 4800. The final 1 says that X and Y are the same and prints as TRUE.
  r.Continuous[0] = {50, 2400, 75, 4800, 'C', 1};
  // Held in hundredths for printing: 150 / 100 gives 1.5. The value 0 prints as "none", as the
  // next test shows.
  r.dwXMagnification = 150;
  // The scan method is an argument of its own because the record does not hold it; the dump prints
  // it as a second heading.
  theLog.LogStruct(Q_SCAN_METHOD_ADF, &r, 0);
  ExpectDump(Lines({" << RESCCD_CAPABILITIES >>> ", "<< Scan Method = ADF >>", "wDiscreteResCount = 2",
                    "wContinuousResCount = 1", "Discrete resolutions [x,y,CCD] = [300,300,A], [600,1200,B], ",
                    "Continuous resolutions [minX - maxY, minY - maxY, CCD, XY Same] = [50 - 2400, 75 - 4800, C, TRUE], ",
                    "X Magnification % = 1.5", ""}));
}

TEST_F(CommonLogStruct, ResCCDEmptyListsAndNoMagnification) {
  // With a count of 0 the whole list line is left out, label included, and just the count lines
  // remain.
  auto r = Zeroed<RESCCD_CAPABILITIES>();
  const std::pair<WORD, const char*> methods[] = {{0, "<< Scan Method = Flatbed >>"},
                                                  {2, "<< Scan Method = XPA Positive >>"},
                                                  {3, "<< Scan Method = XPA Negative >>"},
                                                  {9, "<< Scan Method = unknown type: 0x >>9"}};
  for (const auto& [method, line] : methods) {
    std::remove(logFile_.c_str());
    // The logger compares these ids with the current ones to decide on a banner. After the first
    // pass they would match, the recreated file would start without one, and ExpectDump, which
    // expects it at the start, would fail.
    g_dwLastProcessId = g_dwLastThreadId = 0;  // a banner for every file
    theLog.LogStruct(method, &r, 0);
    ExpectDump(Lines({" << RESCCD_CAPABILITIES >>> ", line, "wDiscreteResCount = 0", "wContinuousResCount = 0",
                      "X Magnification % = none", ""}));
  }
}

TEST_F(CommonLogStruct, ResCCDCountsAbove30StopAtTheList) {
  auto r = Zeroed<RESCCD_CAPABILITIES>();
  // 31 is one more than the list can hold, and 0xFFFF is the largest count a WORD can carry. The
  // two cover the edge and the extreme.
  r.wDiscreteResCount = 31;
  r.wContinuousResCount = 0xFFFF;
  for (auto& e : r.Discrete) e = {1, 2, 'x', 0};
  for (auto& e : r.Continuous) e = {1, 2, 3, 4, 'y', 0};
  r.dwXMagnification = 0xDDDDDDDD;  // the field right after the lists
  theLog.LogStruct(Q_SCAN_METHOD_FLATBED, &r, 0);
  const std::string text = LogText();
  size_t discrete = 0, continuous = 0;
  // find leaves the position of the match in "at", and the loop step moves one past it, so a match
  // is counted once and the loop ends at npos.
  for (size_t at = 0; (at = text.find("[1,2,x], ", at)) != std::string::npos; ++at) ++discrete;
  for (size_t at = 0; (at = text.find("[1 - 2, 3 - 4, y, FALSE], ", at)) != std::string::npos; ++at) ++continuous;
  EXPECT_EQ(discrete, 30u);
  EXPECT_EQ(continuous, 30u);
  // The limit applies to the entries printed and not to the count: the dump shows the counts as
  // the record gives them, 31 and 65535.
  EXPECT_NE(text.find("wDiscreteResCount = 31\n"), std::string::npos);
  EXPECT_NE(text.find("wContinuousResCount = 65535\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Feature records

TEST_F(CommonLogStruct, SpfAndStringTable) {
  // Two dumps go into one file. The process and thread stay the same, so there is one banner at
  // the front, and the NUL that ends the first dump stands between the two blocks.
  SPF_CAPABILITIES spf = Zeroed<SPF_CAPABILITIES>();
  spf.dwSPFSize = 8192;
  spf.bEncrypted = 1;
  theLog.LogStruct(&spf, 0);
  auto st = Zeroed<STRINGTABLE_CAPABILITIES>();
  st.bHasStringTable = 1;
  st.wStringTableSize = 2048;
  st.wMaxStrings = 64;
  theLog.LogStruct(&st, 0);
  ExpectDump(Lines({" << SPF_CAPABILITIES >>> ", "SPF size = 8192", "Encrypted = TRUE", ""}) + kNul +
             Lines({" << STRINGTABLE_CAPABILITIES >>> ", "Has String Table = TRUE",
                    "String Table Size (in bytes) = 2048", "Max Strings supported = 64", ""}));
}

// The two event lists are laid out differently: application events go on separate lines with no
// bar, driver events on one line joined by " | ".
TEST_F(CommonLogStruct, EventCapabilities) {
  auto r = Zeroed<EVENT_CAPABILITIES>();
  r.dwAppEvents = Q_EVENT_SW_CANCEL | Q_EVENT_SW_PAUSE;
  r.dwDriverEvents = Q_EVENT_PERCENT_COMPLETE | Q_EVENT_SCAN | Q_EVENT_SCAN_S3L | Q_EVENT_SCAN_IR |
                     Q_EVENT_CALIBRATION | Q_EVENT_LAMP_WARMUP;
  theLog.LogStruct(&r, 0);
  ExpectDump(Lines({" << EVENT_CAPABILITIES >>> ", "Application Events supported = Q_EVENT_SW_CANCEL",
                    "Q_EVENT_SW_PAUSE",
                    "Driver Events Supported = Q_EVENT_PERCENT_COMPLETE | Q_EVENT_SCAN | Q_EVENT_SCAN_S3L"
                    " | Q_EVENT_SCAN_IR | Q_EVENT_CALIBRATION | Q_EVENT_LAMP_WARMUP",
                    ""}));
}

TEST_F(CommonLogStruct, ControlPanelWithCodePages) {
  auto r = Zeroed<CONTROL_PANEL_CAPABILITIES>();
  r.bHasControlPanel = 1;
  r.dwSupportedValues = Q_CONTROL_PANEL_VALUE_COPY_COUNT | Q_CONTROL_PANEL_VALUE_DESTINATION_COUNT;
  r.dwSupportedStrings = Q_CONTROL_PANEL_STRING_LCD1;
  // The maximum length is printed beside the name of its string, which the bit above brings out.
  // The strings mask itself comes first as a number, here 1.
  r.wLCD1MaxLength = 16;
  r.dwCurrentCodePage = 1252;
  // This list has no end mark. The dump prints the array to its last slot, unused ones as 0, in
  // contrast to the depth lists, which end at the first 0.
  r.dwSupportedCodePages[0] = 1252;
  r.dwSupportedCodePages[1] = 932;
  r.dwDestinationListEntries = 10;
  r.wMaxDestinationEntryLength = 24;
  theLog.LogStruct(&r, 0);
  ExpectDump(Lines({" << CONTROL_PANEL_CAPABILITIES >>> ", "Has Control Panel = TRUE", "Supported Values = ",
                    "\tQ_CONTROL_PANEL_VALUE_COPY_COUNT", "\tQ_CONTROL_PANEL_VALUE_DESTINATION_COUNT",
                    "Supported Strings = 1", "   Q_CONTROL_PANEL_STRING_LCD1: Max Length = 16",
                    "Current Code Page = 1252",
                    "Supported Code Pages = 1252, 932, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ",
                    "Destination List Entries = 10", "Max Destination List Entry Length = 24", ""}));
}

TEST_F(CommonLogStruct, ControlPanelWithLcdLanguages) {
  auto r = Zeroed<CONTROL_PANEL_CAPABILITIES>();
  r.dwSupportedValues = 0xFF;
  // With LCD languages given, their list takes the place of the code page lines, so the current
  // code page 1252 set below does not appear. English heads the list although the test sets just
  // German and Korean.
  r.dwLCDLanguages = Q_LCD_GERMAN | Q_LCD_KOREAN;
  r.dwCurrentCodePage = 1252;
  theLog.LogStruct(&r, 0);
  ExpectDump(Lines({" << CONTROL_PANEL_CAPABILITIES >>> ", "Has Control Panel = FALSE", "Supported Values = ",
                    "\tQ_CONTROL_PANEL_VALUE_COPY_TYPE", "\tQ_CONTROL_PANEL_VALUE_COPY_COUNT",
                    "\tQ_CONTROL_PANEL_VALUE_SCANTO_INDEX", "\tQ_CONTROL_PANEL_VALUE_DESTINATION_COUNT",
                    "\tQ_CONTROL_PANEL_VALUE_DESTINATION_INTERNAL_ID", "\tQ_CONTROL_PANEL_VALUE_COPY_COUNT_MAX",
                    "\tQ_CONTROL_PANEL_VALUE_VIRTUAL_EVENTS", "\tQ_CONTROL_PANEL_VALUE_LCD_LANGUAGE",
                    "Supported Strings = 0", "Code page settings deprecated.  LCD languages supported:",
                    "Q_LCD_ENGLISH", "Q_LCD_GERMAN", "Q_LCD_KOREAN", "Destination List Entries = 0",
                    "Max Destination List Entry Length = 0", ""}));
}

TEST_F(CommonLogStruct, ColorDropout) {
  auto r = Zeroed<COLORDROPOUT_CAPABILITIES>();
  r.bHasColorDropout = 1;
  // A special value that prints as words. The second half of the test puts 3 here and expects the
  // plain number.
  r.wMaxDropoutColors = Q_DROPOUT_NO_COLOR_LIMIT;
  r.wMaxDropoutLevel = 255;
  r.wRecommendedDropoutLevel = 128;
  r.dwLUTEntriesPerChannel = 256;
  r.dwLUTMaxEntryValue = 255;
  r.dwLUTBytesPerEntry = 1;
  // The line gives both the number and the name. An unknown algorithm, 9 in the second half, keeps
  // its number and gets "unknown type" instead of a name.
  r.wAlgorithm = Q_DROPOUT_TRUECOLOR;
  theLog.LogStruct(&r, 0);
  ExpectDump(Lines({" << COLORDROPOUT_CAPABILITIES >>> ", "Has color dropout = TRUE",
                    "Max dropout colors supported = No limit", "Max dropout level = 255",
                    "Recommended dropout level = 128", "LUT entries per channel = 256", "LUT max entry value = 255",
                    "LUT bytes per entry = 1", "Color Dropout Algorithm = 2 Q_DROPOUT_TRUECOLOR", ""}));

  std::remove(logFile_.c_str());
  r.wMaxDropoutColors = 3;
  r.wAlgorithm = 9;
  theLog.LogStruct(&r, 0);
  EXPECT_NE(LogText().find("Max dropout colors supported = 3\n"), std::string::npos);
  EXPECT_NE(LogText().find("Color Dropout Algorithm = 9 unknown type\n"), std::string::npos);
}

TEST_F(CommonLogStruct, Compression) {
  auto r = Zeroed<COMPRESSION_CAPABILITIES>();
  r.dwCompressionTypes = Q_COMPRESS_NONE | Q_COMPRESS_JPEG;
  // The supported types are a mask, but the default is compared with single types. The value 3
  // used later matches none of them and prints as unknown.
  r.dwDefaultCompressionType = Q_COMPRESS_JPEG;
  r.dwCompressionLongevity = Q_COMPRESS_WIRE_ONLY | Q_COMPRESS_PASS_THRU;
  r.dwJPEGMinLevel = 10;
  r.dwJPEGMaxLevel = 95;
  r.dwCompressionOptions = Q_COMPRESS_OPT_JPEG_LEVEL | Q_COMPRESS_OPT_JPEG_CT;
  r.wMaxHWCompressionResolution = 600;
  // The dump has a fixed order of its own: YCC comes out before JPEG, whatever the order here. The
  // colour and greyscale lists are left at 0 and keep their labels with nothing after them.
  r.dwNotSupportedForBW = Q_COMPRESS_JPEG | Q_COMPRESS_YCC;
  theLog.LogStruct(&r, 0);
  ExpectDump(Lines({" << COMPRESSION_CAPABILITIES >>> ", "Types of Compression = Q_COMPRESS_NONE | Q_COMPRESS_JPEG",
                    "Default Compression Type = Q_COMPRESS_JPEG",
                    "Compression Longevity = Q_COMPRESS_WIRE_ONLY | Q_COMPRESS_PASS_THRU", "JPEG Minimum Level = 10",
                    "JPEG Maximum Level = 95",
                    "Compression Options = Q_COMPRESS_OPT_JPEG_LEVEL | Q_COMPRESS_OPT_JPEG_CT (cleartext)",
                    "Maximum Hardware Compression Resolution = 600",
                    "Compression methods not supported for Color Scan = ",
                    "Compression methods not supported for Greyscale scan = ",
                    "Compression methods not supported for B/W scan = Q_COMPRESS_YCC | Q_COMPRESS_JPEG", ""}));

  std::remove(logFile_.c_str());
  r.dwDefaultCompressionType = 3;
  // Resolution 0 prints as the word None. The record is otherwise reused, so both changed lines
  // are checked with a single dump.
  r.wMaxHWCompressionResolution = 0;
  theLog.LogStruct(&r, 0);
  EXPECT_NE(LogText().find("Default Compression Type = <unknown type> \n"), std::string::npos);
  EXPECT_NE(LogText().find("Maximum Hardware Compression Resolution = None\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Level

TEST_F(CommonLogStruct, DumpsNeedTheRecordCategory) {
  LogPrefs p;
  // The cast keeps the 32 bits and makes the number negative, -1879048128. The settings take the
  // value back as unsigned, so the level in force is again 0x90000040.
  p.level = static_cast<int32_t>(0x90000040u);  // errors and general text, no record dumps
  Configure(p);
  const BUFFER_INFO b{1, 2, 3};
  theLog.LogStruct(&b, 0);
  // LogStruct has an overload per record type, and a bare nullptr would not tell which is meant;
  // the cast selects the BUFFER_INFO one. With the category off, a null record leaves no trace in
  // the log either.
  theLog.LogStruct(static_cast<const BUFFER_INFO*>(nullptr), 0);
  EXPECT_EQ(LogText(), "");
  // The caller's mask is kept: an error mask passes through the error bit.
  theLog.LogStruct(&b, 0x80000000u);
  // The level still lacks the record category, but it has the error bit 0x80000000, and for an
  // error mask that bit alone decides.
  EXPECT_NE(LogText().find(" << BUFFER_INFO >>> \n"), std::string::npos);
}

}  // namespace

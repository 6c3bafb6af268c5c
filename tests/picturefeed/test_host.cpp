// picturefeed through the scanning host: the interface table, sessions,
// capability records from the image files, the fallback sources, flatbed
// scans with windows and modes, the feeder page stack, events and progress,
// colour dropout, and calls out of order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "HostFixture.h"

namespace {

// Runs the module the way a host program does, through its interface pointers, with the fixture
// holding the module, the scanner interface, the session id and the last error. A typical test
// writes a BMP, opens a session, reads the capabilities, sets parameters, starts the scan, reads
// lines and compares them with the rows that WriteImage returned. That order matters, because
// parameters are refused until the capabilities of the source concerned have been fetched. Windows
// are given in 1/300 inch unless Q_PIXEL_COORDINATES is set. The last argument of Params picks the
// source: 1 is the feeder, 2 and 3 the transparency adapter, and 0 the flatbed.
class PfHost : public HostTest {};

TEST_F(PfHost, InterfaceTableSlots) {
  Load();
  const InterfaceTable& t = module_->Table();
  // The loop below checks both directions: a listed slot must be filled and any other must be
  // null. A newly published interface therefore fails this test until its slot number is added
  // here.
  const int published[] = {0, 1, 2, 3, 4, 5, 20, 21, 25, 26, 28, 29, 31};
  for (int slot = 0; slot < QUILLON_INTERFACE_SLOTS; ++slot) {
    const bool expected = std::find(std::begin(published), std::end(published), slot) != std::end(published);
    EXPECT_EQ(t.pInterface[slot] != nullptr, expected) << slot;
  }
  // One sub-object stands in every slot of a chain.
  EXPECT_EQ(t.pInterface[SLOT_IADF], t.pInterface[SLOT_IADF4]);
  EXPECT_EQ(t.pInterface[SLOT_IADF2], t.pInterface[SLOT_IADF3]);
  EXPECT_EQ(t.pInterface[SLOT_IXPA], t.pInterface[SLOT_IXPA3]);
  // The feeder chain and the adapter chain are separate sub-objects, so a pointer taken from one
  // chain must not be used for the other.
  EXPECT_NE(t.pInterface[SLOT_IADF], t.pInterface[SLOT_IXPA]);
  // A base slot called through the most-derived pointer.
  WriteImage(kFlatbedName, 40, 20, 24);
  // The image has to exist by this point, since opening the session looks for the flatbed file and
  // answers E_FAIL without one. Writing it after Load is early enough.
  ASSERT_EQ(scanner_->OpenScannerSession(nullptr, 0, &id_, &err_), S_OK);
  // Starts at a value the call would not return, so the 0 below proves that the output was
  // written.
  BYTE ready = 7;
  EXPECT_EQ(Get<IADF4>(SLOT_IADF4)->ADFIsReady(id_, &ready, &err_), S_OK);
  EXPECT_EQ(ready, 0);
}

// An 8.5 by 11 inch page at 300 dpi is 2550 by 3300 pixels. Sizes are reported in 1/300 inch, so
// at this resolution they equal the pixel counts.
TEST_F(PfHost, CapabilitiesOfA300DpiLetterPage) {
  zkimg::BmpSpec s;
  s.width = 2550;
  s.height = 3300;
  // The pixel data would take about 25 MB (7652 bytes a padded line times 3300 lines). A sparse
  // file is enough because the test looks at the capability record and reads no pixels.
  ASSERT_TRUE(zkimg::WriteSparseBmp(Path(kFlatbedName), s));
  OpenSession();
  const SCANNER_CAPABILITIES c = Caps();
  EXPECT_STREQ(c.szModelNumber, "bmpsrc");
  EXPECT_EQ(c.Resolutions.wOpticalResolution, 300);
  EXPECT_EQ(c.Resolutions.wMaxXResolution, 300);
  EXPECT_EQ(c.Resolutions.wMaxYResolution, 300);
  // Minimum and maximum resolution are the same: the source offers the file's own resolution and
  // does no scaling.
  EXPECT_EQ(c.Resolutions.wMinResolution, 300);
  EXPECT_EQ(c.Sizes.dwMinWidth, 10u);
  EXPECT_EQ(c.Sizes.dwMaxWidth, 2550u);
  EXPECT_EQ(c.Sizes.dwMinHeight, 10u);
  EXPECT_EQ(c.Sizes.dwMaxHeight, 3300u);
  EXPECT_EQ(c.dwScanModes, Q_COLOR);
  EXPECT_EQ(c.Depths.byColorBitsPerPixel[0], 8);
  EXPECT_EQ(c.Depths.byColorBitsPerPixel[1], 0);
  // A grey depth is reported although the mode mask above holds colour alone. The modes on offer
  // must be taken from dwScanModes, not from a depth that is not zero.
  EXPECT_EQ(c.Depths.byGreyBitsPerPixel[0], 8);
  EXPECT_EQ(c.dwScanOptions, Q_PIXEL_COORDINATES);
  EXPECT_EQ(c.wPixelOrder, 1);
  EXPECT_EQ(c.wPixelPacking, 1);
  EXPECT_EQ(c.wGreyChannels, 0xF);
  EXPECT_EQ(c.Gamma.nGammaEntriesPerChannel, 0x10000);
  EXPECT_EQ(c.Gamma.nGammaMaxEntryValue, 0xFFFF);
  EXPECT_EQ(c.Gamma.wGammaBytesPerEntry, 2);
  EXPECT_EQ(c.wLampWarmupTime, 0);
}

// One row pairs the bit depth of a file with the capability fields expected for it. A mode mask of
// 0 means that the capability query itself must fail.
struct DepthRow {
  uint16_t bits;
  DWORD modes;
  BYTE colour, grey;
};

class PfHostDepths : public HostTest, public ::testing::WithParamInterface<DepthRow> {};

TEST_P(PfHostDepths, DepthDecidesModes) {
  const DepthRow& d = GetParam();
  // 3937 pixels per metre is 99.9998 dpi, so the 100 expected below also shows that the conversion
  // rounds and does not cut off.
  WriteImage(kFlatbedName, 16, 4, d.bits, 3937);
  OpenSession();
  SCANNER_CAPABILITIES c{};
  // This branch calls the interface directly because failure is the expected result here, and
  // returns before the checks that need a filled record.
  if (d.modes == 0) {
    EXPECT_EQ(scanner_->GetScannerCapabilities(id_, &c, &err_), E_FAIL);
    EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
    return;
  }
  c = Caps();
  EXPECT_EQ(c.dwScanModes, d.modes);
  EXPECT_EQ(c.Depths.byColorBitsPerPixel[0], d.colour);
  EXPECT_EQ(c.Depths.byGreyBitsPerPixel[0], d.grey);
  EXPECT_EQ(c.Resolutions.wMaxXResolution, 100);
  // 16 pixels at 100 dpi are 16 * 300 / 100 = 48 units of 1/300 inch.
  EXPECT_EQ(c.Sizes.dwMaxWidth, 48u);
}

// The depth fields do not follow the mode: an 8-bit file offers grey alone yet reports 8 in both
// fields, while 16-bit grey leaves the colour field 0 and 48-bit colour leaves the grey field 0. A
// 32-bit file has no mode and is refused.
INSTANTIATE_TEST_SUITE_P(PfDepthTable, PfHostDepths,
                         ::testing::Values(DepthRow{1, Q_BW, 1, 1}, DepthRow{8, Q_GREYSCALE, 8, 8},
                                           DepthRow{16, Q_GREYSCALE, 0, 16}, DepthRow{24, Q_COLOR, 8, 8},
                                           DepthRow{48, Q_COLOR, 16, 0}, DepthRow{32, 0, 0, 0}));

// Without the default file the module falls back to the preference "BMPSRC"
// (held in memory); without either the session stays open but has no source.
TEST_F(PfHost, FlatbedFallsBackToPreference) {
  const zkimg::Bytes rows = WriteImage("elsewhere.bmp", 12, 5, 24, 5906);
  // Set before the session is opened, because opening is when the flatbed source is chosen. 5906
  // pixels per metre above is 150 dpi, which tells this file from a 300 dpi one.
  ASSERT_TRUE(zk::prefs::setString(kRegistryDomain, "BMPSRC", Path("elsewhere.bmp")));
  OpenSession();
  const SCANNER_CAPABILITIES c = Caps();
  EXPECT_EQ(c.Resolutions.wMaxXResolution, 150);
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 150, 0, 0, 12, 5, 0);
  // Makes 12 by 5 mean pixels. As 1/300 inch units they would shrink by half at 150 dpi, and the
  // output would no longer match the whole image.
  p.dwScanOptions = Q_PIXEL_COORDINATES;
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK) << err_;
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  zkimg::Bytes out(rows.size());
  DWORD read = 0;
  ASSERT_EQ(scanner_->ReadScanEx(id_, out.data(), DWORD(out.size()), &read, &err_), S_OK) << err_;
  EXPECT_EQ(read, out.size());
  EXPECT_EQ(out, rows);
}

TEST_F(PfHost, NoUsableFlatbedKeepsSessionOpen) {
  Load();
  // The open reports failure but still hands out a session id, so a caller has to close the
  // session even after E_FAIL.
  EXPECT_EQ(scanner_->OpenScannerSession(nullptr, 0, &id_, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
  EXPECT_NE(id_, 0u);
  SCANNER_CAPABILITIES c{};
  EXPECT_EQ(scanner_->GetScannerCapabilities(id_, &c, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 0, 0, 10, 10);
  BYTE buf[30];
  DWORD read = 1;
  EXPECT_EQ(scanner_->ReadScanEx(id_, buf, sizeof buf, &read, &err_), E_FAIL);
  EXPECT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), E_FAIL);
  EXPECT_EQ(scanner_->CloseScannerSession(id_, &err_), S_OK);
  // The first close released the one reference, so the id is now unknown. The error changes from a
  // bad parameter to a bad session.
  EXPECT_EQ(scanner_->CloseScannerSession(id_, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_SESSION);
}

// With logging on, a session without any usable flatbed writes the two error
// lines, and the methods log under their own tags.
TEST_F(PfHost, LogNamesTheMissingFlatbedAndTheMethods) {
  ASSERT_TRUE(zk::prefs::setNumber(kRegistryDomain, "LogEnabled", 1));
  ASSERT_TRUE(zk::prefs::setNumber(kRegistryDomain, "LogDestination", 1));
  ASSERT_TRUE(zk::prefs::setNumber(kRegistryDomain, "LogLevel", -1));  // every level
  // The file goes into the test's own directory, and the settings are stored before the module is
  // loaded.
  ASSERT_TRUE(zk::prefs::setString(kRegistryDomain, "LogFile", Path("pf.log")));
  Load();
  EXPECT_EQ(scanner_->OpenScannerSession(nullptr, 0, &id_, &err_), E_FAIL);
  SCANNER_CAPABILITIES c{};
  EXPECT_EQ(scanner_->GetScannerCapabilities(id_, &c, &err_), E_FAIL);
  EXPECT_EQ(Get<IEventNotify>(SLOT_IEVENTNOTIFY)->SendAppEvent(id_, Q_EVENT_SW_CANCEL, &err_), S_OK);
  // The session stays open: these answer and write their text lines.
  auto* adf = Get<IADF4>(SLOT_IADF4);
  BYTE b = 0;
  DWORD side = 0;
  EXPECT_EQ(adf->ADFIsReady(id_, &b, &err_), S_OK);
  EXPECT_EQ(adf->GetCurrentSide(id_, &side, &err_), S_OK);
  EXPECT_EQ(adf->GetHWDuplexToggleState(id_, &b, &err_), S_OK);
  auto* xpa = Get<IXPA3>(SLOT_IXPA3);
  TEMPLATE_CAPABILITIES tc{};
  // Failing calls count too: the template number and the media name are expected in the log
  // although both queries answer E_FAIL.
  EXPECT_EQ(xpa->GetTemplateCapabilities(id_, 3, &tc, &err_), E_FAIL);  // no adapter file
  MEDIA_CAPABILITIES mc{};
  EXPECT_EQ(xpa->GetMediaCapabilities(id_, 2, &mc, &err_), E_FAIL);
  EXPECT_EQ(scanner_->CloseScannerSession(id_, &err_), S_OK);
  zkimg::Bytes log;
  ASSERT_TRUE(zkimg::ReadFile(Path("pf.log"), &log));
  const std::string text(log.begin(), log.end());
  // The texts are searched for exactly as the module writes them, including the spelling
  // "Cababilities" and a real backslash before "tbmpsrc", which is not a tab. Correcting them here
  // would make the search fail.
  for (const char* line : {"Cannot open BMP source: \\tbmpsrc.bmp, reverting to embedded BMP",
                           "Cannot open embedded BMP source", "bmp_quillon::OpenScannerSession",
                           "bmp_quillon::GetScannerCababilities", "quillon::SendEvent",
                           "Cancel Event received, firing event", "ADF Is Ready: FALSE", "Side being scanned: 0",
                           "HWDuplexToggleState is SIMPLEX", "Template #: 3", "Requested media: POSITIVE",
                           "bmp_quillon::CloseScannerSession"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(PfHost, ParametersAreRefusedBeforeCapabilities) {
  WriteImage(kFlatbedName, 30, 30, 24);
  OpenSession();
  // The request fits the file in mode, depth, resolution and size, so the missing capability query
  // is the one thing left to refuse it for.
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 0, 0, 30, 30);
  EXPECT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
  // The identical request passes after this call, which shows that fetching the capabilities
  // changes the state of the session and is not a mere query.
  Caps();
  EXPECT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK);
}

// A request that a 24-bit, 300 dpi file cannot meet. The name becomes part of the test name.
struct ParamCase {
  const char* name;
  DWORD mode;
  BYTE bits;
  WORD dpi;
};

class PfHostRefused : public HostTest, public ::testing::WithParamInterface<ParamCase> {};

TEST_P(PfHostRefused, OnlyTheFilesOwnModeAndResolution) {
  WriteImage(kFlatbedName, 30, 30, 24);
  OpenSession();
  // Needed so that the refusal comes from the request itself. Without it the parameters would be
  // refused whatever they held.
  Caps();
  const ParamCase& c = GetParam();
  SCANNER_PARAMETERS p = Params(c.mode, c.bits, c.dpi, 0, 0, 30, 30);
  EXPECT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
}

// The first row differs from a valid request in resolution alone, the third in depth alone and the
// last in having no mode bit. GoogleTest requires the generated names to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(PfRequests, PfHostRefused,
                         ::testing::Values(ParamCase{"HalfResolution", Q_COLOR, 8, 150},
                                           ParamCase{"GreyOnColourFile", Q_GREYSCALE, 8, 300},
                                           ParamCase{"SixteenBitColour", Q_COLOR, 16, 300},
                                           ParamCase{"LineArt", Q_BW, 1, 300},
                                           ParamCase{"NoMode", 0, 8, 300}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(PfHost, BufferInfoScalesTheWindow) {
  WriteImage(kFlatbedName, 30, 30, 24);
  OpenSession();
  BUFFER_INFO info{};
  // A window of 300 by 150 units is 1 by 0.5 inch, so 200 dpi gives 200 by 100 pixels and 200 * 3
  // = 600 bytes a line. The file is 300 dpi and no capabilities were fetched: this call computes
  // sizes and does not check the request against the source.
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 200, 0, 0, 300, 150);
  ASSERT_EQ(scanner_->GetBufferInfo(id_, &p, &info, &err_), S_OK);
  EXPECT_EQ(info.dwPixelWidth, 200u);
  EXPECT_EQ(info.dwPixelHeight, 100u);
  EXPECT_EQ(info.dwBytesPerLine, 600u);
  // Line art is accepted here even though the file is in colour. The line length counts whole
  // bytes, so 13 one-bit pixels give 13 / 8 = 1.
  p = Params(Q_BW, 1, 300, 0, 0, 13, 4);
  p.dwScanOptions = Q_PIXEL_COORDINATES;
  ASSERT_EQ(scanner_->GetBufferInfo(id_, &p, &info, &err_), S_OK);
  EXPECT_EQ(info.dwBytesPerLine, 1u);
  // Values that make no sense in themselves are still refused: a depth of 7 bits here, a negative
  // width below.
  p = Params(Q_COLOR, 7, 300, 0, 0, 10, 10);
  EXPECT_EQ(scanner_->GetBufferInfo(id_, &p, &info, &err_), E_FAIL);
  p = Params(Q_COLOR, 8, 300, 0, 0, -10, 10);
  EXPECT_EQ(scanner_->GetBufferInfo(id_, &p, &info, &err_), E_FAIL);
}

struct WindowCase {
  const char* name;
  uint16_t fileBits;
  DWORD mode;
  BYTE bits;
  size_t leftBytes;  // offset of the window in the source line
};

class PfHostWindow : public HostTest, public ::testing::WithParamInterface<WindowCase> {};

// A window one inch in and half an inch down delivers exactly those bytes
// of those source lines.
TEST_P(PfHostWindow, CutsTheWindowFromTheSource) {
  const WindowCase& w = GetParam();
  const int width = 900, height = 400;
  const zkimg::Bytes rows = WriteImage(kFlatbedName, width, height, w.fileBits);
  OpenSession();
  Caps();
  SCANNER_PARAMETERS p = Params(w.mode, w.bits, 300, 300, 150, 320, 100);
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK) << err_;
  BUFFER_INFO info{};
  ASSERT_EQ(scanner_->GetBufferInfo(id_, &p, &info, &err_), S_OK);
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  // The rows from WriteImage are packed to whole bytes, without the four-byte padding a BMP file
  // has. A 900-pixel line-art row is (900 + 7) / 8 = 113 bytes here but 116 in the file. The
  // delivered lines carry no padding either.
  const size_t out = info.dwBytesPerLine, src = (size_t(w.fileBits) * width + 7) / 8;  // rows as written
  zkimg::Bytes buf(out * 100);
  DWORD read = 0;
  // Four reads of 25 lines show that the position carries over from one read to the next. Each
  // part goes to its own place in the buffer, so a repeated or skipped block would show up in the
  // comparison.
  for (int part = 0; part < 4; ++part) {
    ASSERT_EQ(scanner_->ReadScanEx(id_, buf.data() + part * 25 * out, DWORD(25 * out), &read, &err_), S_OK) << err_;
    EXPECT_EQ(read, 25 * out);
  }
  for (size_t y = 0; y < 100; ++y)
    ASSERT_EQ(0, std::memcmp(buf.data() + y * out, rows.data() + (150 + y) * src + w.leftBytes, out)) << y;
  EXPECT_EQ(scanner_->StopScan(id_, &err_), S_OK);
}

// The byte offset is the left edge of 300 pixels times the pixel size: 300 * 3 = 900 for 24 bits
// and 300 * 6 = 1800 for 48. Line art gives 300 / 8 = 37.5, which is cut to 37, so the window
// starts on a byte boundary four pixels to the left.
INSTANTIATE_TEST_SUITE_P(PfModes, PfHostWindow,
                         ::testing::Values(WindowCase{"Colour", 24, Q_COLOR, 8, 900},
                                           WindowCase{"Grey", 8, Q_GREYSCALE, 8, 300},
                                           WindowCase{"LineArt", 1, Q_BW, 1, 37},
                                           WindowCase{"Grey16", 16, Q_GREYSCALE, 16, 600},
                                           WindowCase{"Colour48", 48, Q_COLOR, 16, 1800}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(PfHost, WindowBeyondTheSourceLineIsRefused) {
  WriteImage(kFlatbedName, 300, 50, 24);
  OpenSession();
  Caps();
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 200, 0, 200, 10);  // ends 100 pixels past the line
  // The parameters and the start are accepted. The window is checked against the source line when
  // data are read, so a host sees this error late.
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK);
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  zkimg::Bytes buf(600 * 10);
  // Not 0 at the start, so the check below proves that a refused read resets the byte count.
  DWORD read = 5;
  EXPECT_EQ(scanner_->ReadScanEx(id_, buf.data(), DWORD(buf.size()), &read, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
  EXPECT_EQ(read, 0u);
}

// A window and the error its first read must end with.
struct BadWindow {
  const char* name;
  INT left, top, width;
  DWORD err;
};

class PfHostBadWindow : public HostTest, public ::testing::WithParamInterface<BadWindow> {};

// Windows that leave a 300-pixel, 50-line source: refused before reading, or
// ended as a page without bytes, never a read outside the lines.
TEST_P(PfHostBadWindow, NothingIsDelivered) {
  const BadWindow& w = GetParam();
  WriteImage(kFlatbedName, 300, 50, 24);
  OpenSession();
  Caps();
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, w.left, w.top, w.width, 10);
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK) << err_;
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  // Large enough for the full request of 10 lines at 3 bytes a pixel, so the refusal cannot be put
  // down to a short buffer.
  zkimg::Bytes buf(size_t(w.width) * 3 * 10);
  DWORD read = 5;
  EXPECT_EQ(scanner_->ReadScanEx(id_, buf.data(), DWORD(buf.size()), &read, &err_), E_FAIL);
  EXPECT_EQ(err_, w.err);
  EXPECT_EQ(read, 0u);
}

// Horizontal faults are bad parameters, vertical ones end the page. The largest INT as left edge
// would overflow if 10 were added or it were multiplied by 3 in 32 bits. Top 45 plus 10 lines
// reaches 55 of 50, and the five lines that do exist are not delivered.
INSTANTIATE_TEST_SUITE_P(PfWindows, PfHostBadWindow,
                         ::testing::Values(BadWindow{"WiderThanTheLine", 0, 0, 301, QERR_INVALID_PARAMETER},
                                           BadWindow{"NegativeLeft", -3, 0, 100, QERR_INVALID_PARAMETER},
                                           BadWindow{"HugeLeft", 0x7FFFFFFF, 0, 10, QERR_INVALID_PARAMETER},
                                           BadWindow{"NegativeTop", 0, -1, 100, QERR_SCANNER_END_OF_PAGE},
                                           BadWindow{"TopPastTheLastLine", 0, 45, 100, QERR_SCANNER_END_OF_PAGE}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(PfHost, ReadsOutOfOrderAndOfBadLengths) {
  const zkimg::Bytes rows = WriteImage(kFlatbedName, 10, 20, 24);
  OpenSession();
  // Holds the whole image: 10 pixels are 30 bytes a line, times 20 lines.
  BYTE buf[600];
  DWORD read = 0;
  // Before any parameters: no output line yet.
  EXPECT_EQ(scanner_->ReadScanEx(id_, buf, 30, &read, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
  // A null buffer or error pointer answers E_POINTER even in this state, so pointers are checked
  // before the parameters.
  EXPECT_EQ(scanner_->ReadScanEx(id_, nullptr, 30, &read, &err_), E_POINTER);
  EXPECT_EQ(scanner_->ReadScan(id_, buf, 30, nullptr), E_POINTER);
  Caps();
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 0, 0, 10, 20);
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK);
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  // Not a whole number of lines: refused, nothing consumed.
  EXPECT_EQ(scanner_->ReadScanEx(id_, buf, 31, &read, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
  ASSERT_EQ(scanner_->ReadScan(id_, buf, 60, &err_), S_OK);
  EXPECT_EQ(0, std::memcmp(buf, rows.data(), 60));
  // Beyond the last line: end of page, no bytes.
  ASSERT_EQ(scanner_->ReadScanEx(id_, buf, 570, &read, &err_), E_FAIL);
  // 570 bytes are 19 lines, and two have been read: 2 + 19 = 21 is one more than the image has. On
  // the flatbed the 18 lines left are not handed over in part.
  EXPECT_EQ(err_, QERR_SCANNER_END_OF_PAGE);
  EXPECT_EQ(read, 0u);
  // Asking for nothing is not a successful empty read in this state: it reports the end of the
  // page as well.
  EXPECT_EQ(scanner_->ReadScanEx(id_, buf, 0, &read, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_SCANNER_END_OF_PAGE);
}

// Feeder calls before any feeder query: no feeder source exists yet, so the
// request and the read are refused, and a stop changes nothing.
TEST_F(PfHost, FeederCallsBeforeItsCapabilities) {
  WriteImage(kFlatbedName, 10, 10, 24);
  WriteImage(kAdfName, 10, 10, 24);
  OpenSession();
  Caps();
  // The last argument asks for the feeder. The flatbed capabilities fetched above do not count for
  // it, although the feeder's image file is already in place.
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 0, 0, 10, 10, 1);
  EXPECT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
  // A start succeeds even after refused parameters, so S_OK from it does not promise that a read
  // will work.
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  zkimg::Bytes buf(30 * 10);
  DWORD read = 5;
  EXPECT_EQ(scanner_->ReadScanEx(id_, buf.data(), DWORD(buf.size()), &read, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(scanner_->StopScan(id_, &err_), S_OK);
  BYTE ready = 7;
  ASSERT_EQ(Get<IADF>(SLOT_IADF)->ADFIsReady(id_, &ready, &err_), S_OK);
  EXPECT_EQ(ready, 0);
  // The first feeder query opens the source; the same request then passes.
  ADF_CAPABILITIES a{};
  ASSERT_EQ(Get<IADF>(SLOT_IADF)->GetADFCapabilities(id_, &a, &err_), S_OK);
  // The same unchanged structure is passed again, so the feeder query is what made the difference.
  EXPECT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK) << err_;
}

TEST_F(PfHost, CallsWithoutSession) {
  Load();
  DWORD err = 0;
  WORD count = 0;
  BYTE b = 0;
  // No session was opened, so 1 is simply an id that the module does not know.
  EXPECT_EQ(Get<IButton>(SLOT_IBUTTON)->GetButtonCount(1, &count, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_SESSION);
  EXPECT_EQ(scanner_->StartScan(1, &err), E_FAIL);
  EXPECT_EQ(Get<IXPA>(SLOT_IXPA)->XPAIsReady(1, &b, &err), E_FAIL);
  EXPECT_EQ(scanner_->GetLampStatus(1, &b, &err), S_OK);  // no session needed
  EXPECT_EQ(b, 1);
  EXPECT_EQ(scanner_->GetLampStatus(1, nullptr, &err), E_POINTER);
  // The missing error pointer is reported ahead of the unknown session, as there is nowhere to
  // store that error.
  EXPECT_EQ(scanner_->LockScanner(1, 0, 0, nullptr), E_POINTER);
}

// Answers that do not depend on the image. A caller cannot judge them by the return value alone,
// since some calls fail with an error code of 0.
TEST_F(PfHost, FixedAnswers) {
  WriteImage(kFlatbedName, 10, 10, 24);
  OpenSession();
  DWORD err = 9;
  WORD count = 0;
  BYTE b = 9;
  auto* buttons = Get<IButton>(SLOT_IBUTTON);
  EXPECT_EQ(buttons->GetButtonCount(id_, &count, &err), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(buttons->GetButtonState(id_, 0, &b, &err), S_OK);
  EXPECT_EQ(b, 0);
  // Resetting a button is not carried out: the result is E_FAIL while the error code is 0. The
  // call for all buttons behaves the same way.
  EXPECT_EQ(buttons->ResetButton(id_, 0, &err), E_FAIL);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(buttons->ResetButtonsEx(id_, &err), E_FAIL);
  EXPECT_EQ(err, 0u);
  auto* adf = Get<IADF4>(SLOT_IADF4);
  // The duplex state can be read but not set, and the attempt leaves it at 0.
  EXPECT_EQ(adf->SetHWDuplexToggleState(id_, 1, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(adf->GetHWDuplexToggleState(id_, &b, &err), S_OK);
  EXPECT_EQ(b, 0);
  DWORD side = 5;
  EXPECT_EQ(adf->GetCurrentSide(id_, &side, &err), S_OK);
  EXPECT_EQ(side, 0u);
  auto* xpa = Get<IXPA3>(SLOT_IXPA3);
  WORD templ = 7;
  // Finding no template is a failure with error code 0, and the output is set to 0 in place of the
  // 7 it held.
  EXPECT_EQ(xpa->TemplateDetect(id_, &templ, &err), E_FAIL);
  EXPECT_EQ(err, 0u);
  EXPECT_EQ(templ, 0);
  EVENT_CAPABILITIES ev{};
  EXPECT_EQ(Get<IEventNotify>(SLOT_IEVENTNOTIFY)->GetEventCapabilities(id_, &ev, &err), S_OK);
  // The driver mask 0x66 is also the one the event test subscribes with, so the two should change
  // together.
  EXPECT_EQ(ev.dwAppEvents, 0x1u);
  EXPECT_EQ(ev.dwDriverEvents, 0x66u);
  COLORDROPOUT_CAPABILITIES cd{};
  EXPECT_EQ(Get<IColorDropout>(SLOT_ICOLORDROPOUT)->GetColorDropoutCapabilities(id_, &cd, &err), S_OK);
  EXPECT_EQ(cd.bHasColorDropout, 1);
  EXPECT_EQ(cd.wMaxDropoutColors, 20);
  EXPECT_EQ(cd.wMaxDropoutLevel, 0);
  RESCCD_CAPABILITIES rc{};
  EXPECT_EQ(Get<IResCCD>(SLOT_IRESCCD)->GetResCCDCapabilities(id_, 0, &rc, &err), S_OK);
  EXPECT_EQ(rc.wDiscreteResCount, 1);
  EXPECT_EQ(rc.Discrete[0].wXResolution, 300);
  EXPECT_EQ(rc.Discrete[0].byCCD, 1);
  // The record still holds the answer of the previous call. The resolution drops from 300 to 0, so
  // the record is overwritten even when the method number is refused, and a caller must not rely
  // on its old contents.
  EXPECT_EQ(Get<IResCCD>(SLOT_IRESCCD)->GetResCCDCapabilities(id_, 4, &rc, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(rc.wDiscreteResCount, 1);
  EXPECT_EQ(rc.Discrete[0].wXResolution, 0);
  SPF_CAPABILITIES spf{};
  auto* spfi = Get<ISPF>(SLOT_ISPF);
  EXPECT_EQ(spfi->GetSPFCapabilities(id_, &spf, &err), S_OK);
  EXPECT_EQ(spf.dwSPFSize, 0u);  // "Has SPF" is 0 in the compiled settings
  // The marker value shows whether a refused call has touched the caller's buffer.
  BYTE data[4] = {9, 9, 9, 9};
  EXPECT_EQ(spfi->GetSPFData(id_, 0, data, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_PARAMETER);
  EXPECT_EQ(data[0], 9);  // nothing written before the checks
}

// Progress from a 1000-line file read 250 lines at a time, and the events of
// a scan in their order.
TEST_F(PfHost, EventsAndProgress) {
  WriteImage(kFlatbedName, 10, 1000, 24);
  OpenSession();
  Caps();
  zkhost::EventRecorder rec;
  auto* ev = Get<IEventNotify>(SLOT_IEVENTNOTIFY);
  // Parameters and start come after the subscription, because StartScan itself sends the first
  // three events.
  ASSERT_EQ(ev->SubscribeDriverEvents(id_, &rec, 0x66, &err_), S_OK);
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 0, 0, 10, 1000);
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK);
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  zkimg::Bytes buf(30 * 250);
  DWORD read = 0;
  // 250 of 1000 lines make each read a step of 25 percent.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(scanner_->ReadScanEx(id_, buf.data(), DWORD(buf.size()), &read, &err_), S_OK);
  std::vector<std::pair<QUILLON_EVENT, DWORD>> got;
  for (const auto& r : rec.events) {
    got.push_back({r.event, r.value});
    EXPECT_EQ(r.sessionId, id_);
  }
  // The whole list is compared, so an extra, missing or misplaced event fails the test. The three
  // events of the start come before the first percentage, and their value is 0.
  const std::vector<std::pair<QUILLON_EVENT, DWORD>> want = {
      {Q_EVENT_LAMP_WARMUP, 0}, {Q_EVENT_CALIBRATION, 0},       {Q_EVENT_SCAN, 0},
      {Q_EVENT_PERCENT_COMPLETE, 25}, {Q_EVENT_PERCENT_COMPLETE, 50}, {Q_EVENT_PERCENT_COMPLETE, 75},
      {Q_EVENT_PERCENT_COMPLETE, 100}};
  EXPECT_EQ(got, want);

  // Only the percentage: StartScan sends nothing, each read one event.
  rec.events.clear();
  // 0x66 without 0x64 leaves 0x02, the bit for the percentage.
  ASSERT_EQ(ev->UnsubscribeDriverEvents(id_, 0x64, &err_), S_OK);
  // The first scan used up all 1000 lines and was not stopped. The one-line read below succeeds
  // again, so StartScan goes back to the top of the window.
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  EXPECT_TRUE(rec.events.empty());
  // Past the end: fails, still reports, and the error survives the event.
  EXPECT_EQ(scanner_->ReadScanEx(id_, buf.data(), 30, &read, &err_), S_OK);
  // One line has been read, so 1 + 1000 = 1001 lines would be needed from a file of 1000.
  EXPECT_EQ(scanner_->ReadScanEx(id_, buf.data(), 30 * 1000, &read, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_SCANNER_END_OF_PAGE);
  // One event for the read that worked and one for the read that failed. Sending the second must
  // not replace the end-of-page error that the caller is about to look at.
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].event, Q_EVENT_PERCENT_COMPLETE);
  EXPECT_EQ(ev->SendAppEvent(id_, Q_EVENT_SW_CANCEL, &err_), S_OK);
}

// The feeder: a 3300-line page read 1000 lines at a time ends inside the
// fourth read; one page only with the compiled settings.
TEST_F(PfHost, FeederPageEndAndStack) {
  WriteImage(kFlatbedName, 10, 10, 24);
  const zkimg::Bytes page = WriteImage(kAdfName, 10, 3300, 24, 11811, false, 8);
  OpenSession();
  Caps();
  auto* adf = Get<IADF4>(SLOT_IADF4);
  ADF2_CAPABILITIES a2{};
  // This query also opens the feeder source. It answers S_OK with an empty record, yet the feeder
  // is ready with a page further down, so the record does not tell whether a scan is possible.
  ASSERT_EQ(adf->GetADF2Capabilities(id_, &a2, &err_), S_OK);
  EXPECT_EQ(a2.Model.bHas, 0);  // "Has ADF" is 0: the record stays empty
  EXPECT_EQ(a2.Resolutions.wMaxXResolution, 0);
  ADF_INTRAY_CAPABILITIES tray{};
  ASSERT_EQ(adf->GetADFInputTrayCapabilities(id_, 0, &tray, &err_), S_OK);
  EXPECT_EQ(tray.wMaxFeederCapacity, 0);
  BYTE ready = 0;
  ASSERT_EQ(adf->ADFIsReady(id_, &ready, &err_), S_OK);
  EXPECT_EQ(ready, 1);
  DWORD length = 0;
  ASSERT_EQ(adf->ADF2PaperFeed(id_, &length, &err_), S_OK);
  // The length of the waiting page: 3300 lines at 300 dpi.
  EXPECT_EQ(length, 3300u);

  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 0, 0, 10, 3300, 1);
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK) << err_;
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  zkimg::Bytes buf(30 * 1000);
  zkimg::Bytes all;
  DWORD read = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(scanner_->ReadScanEx(id_, buf.data(), DWORD(buf.size()), &read, &err_), S_OK);
    EXPECT_EQ(read, buf.size());
    all.insert(all.end(), buf.begin(), buf.end());
  }
  // After three reads 300 lines are left of the 1000 asked for. The feeder delivers them together
  // with E_FAIL and the end-of-page error, 300 * 30 = 9000 bytes. A host that drops the data on
  // any failure would lose the end of the page, while the flatbed delivers nothing in such a case.
  EXPECT_EQ(scanner_->ReadScanEx(id_, buf.data(), DWORD(buf.size()), &read, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_SCANNER_END_OF_PAGE);
  EXPECT_EQ(read, 300u * 30u);
  all.insert(all.end(), buf.begin(), buf.begin() + read);
  EXPECT_EQ(all, page);
  // Stopping is what takes the page off the stack. With a single page the feeder is then empty,
  // which both the ready call and the tray call report.
  ASSERT_EQ(scanner_->StopScan(id_, &err_), S_OK);
  ASSERT_EQ(adf->ADFIsReady(id_, &ready, &err_), S_OK);
  EXPECT_EQ(ready, 0);
  ASSERT_EQ(Get<IADF4>(SLOT_IADF4)->IsInputTrayLoaded(id_, 0, &ready, &err_), S_OK);
  EXPECT_EQ(ready, 0);
}

// A feeder read that fails while it also reaches the page end reports no
// bytes.
TEST_F(PfHost, FailedFeederReadAtPageEndReportsNothing) {
  WriteImage(kFlatbedName, 10, 10, 24);
  WriteImage(kAdfName, 10, 600, 24);
  OpenSession();
  Caps();
  ADF_CAPABILITIES a{};
  ASSERT_EQ(Get<IADF>(SLOT_IADF)->GetADFCapabilities(id_, &a, &err_), S_OK);
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 0, 300, 10, 600, 1);  // starts at line 300
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK);
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  zkimg::Bytes buf(30 * 601);
  DWORD read = 77;
  EXPECT_EQ(scanner_->ReadScanEx(id_, buf.data(), DWORD(buf.size()), &read, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_SCANNER_END_OF_PAGE);
  EXPECT_EQ(read, 0u);
}

TEST_F(PfHost, TransparencyAdapter) {
  WriteImage(kFlatbedName, 10, 10, 24);
  const zkimg::Bytes film = WriteImage(kXpaName, 20, 8, 8, 23622);
  OpenSession();
  Caps();
  auto* xpa = Get<IXPA3>(SLOT_IXPA3);
  XPA_CAPABILITIES x{};
  ASSERT_EQ(xpa->GetXPACapabilities(id_, &x, &err_), S_OK);
  // Unlike the feeder's record, this one is filled in although the flag says that there is no
  // adapter.
  EXPECT_EQ(x.Model.bHas, 0);
  EXPECT_STREQ(x.Model.szModelNumber, "bmptma");
  EXPECT_EQ(x.Resolutions.wMaxXResolution, 600);
  EXPECT_EQ(x.dwScanModes, Q_GREYSCALE);
  // 20 pixels at 600 dpi are 20 * 300 / 600 = 10 units, and the 8 lines give the height of 4
  // checked further down.
  EXPECT_EQ(x.Sizes.dwMaxWidth, 10u);
  MEDIA_CAPABILITIES media{};
  // Medium 4 is out of range, while 3 is accepted and answers with the resolution of the film
  // file.
  EXPECT_EQ(xpa->GetMediaCapabilities(id_, 4, &media, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
  ASSERT_EQ(xpa->GetMediaCapabilities(id_, 3, &media, &err_), S_OK);
  EXPECT_EQ(media.Resolutions.wMaxYResolution, 600);
  TEMPLATE_CAPABILITIES tc{};
  ASSERT_EQ(xpa->GetTemplateCapabilities(id_, 2, &tc, &err_), S_OK);
  EXPECT_EQ(tc.Sizes.dwMaxHeight, 4u);
  XPA3_CAPABILITIES x3{};
  ASSERT_EQ(xpa->GetXPA3Capabilities(id_, &x3, &err_), S_OK);
  EXPECT_EQ(x3.wNumSupportedTemplates, 1);
  // The mode is checked against the flatbed copy whatever the method: a grey
  // film behind a colour flatbed cannot be scanned in grey.
  SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 600, 0, 0, 10, 4, 2);
  EXPECT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
}

TEST_F(PfHost, TransparencyScanWithGreyFlatbed) {
  // The flatbed is grey here, so the mode check that stops the colour case lets the film through.
  WriteImage(kFlatbedName, 10, 10, 8);
  const zkimg::Bytes film = WriteImage(kXpaName, 20, 8, 8, 23622, true);
  OpenSession();
  Caps();
  XPA_CAPABILITIES x{};
  ASSERT_EQ(Get<IXPA>(SLOT_IXPA)->GetXPACapabilities(id_, &x, &err_), S_OK);
  // Resolution goes by the adapter's own file: 600 dpi passes although the flatbed is 300. The
  // window of 10 by 4 units becomes 20 by 8 pixels, the whole film. Source 3 reads the same
  // adapter file that source 2 stands for.
  SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 600, 0, 0, 10, 4, 3);
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK) << err_;
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  zkimg::Bytes buf(20 * 8);
  DWORD read = 0;
  ASSERT_EQ(scanner_->ReadScanEx(id_, buf.data(), DWORD(buf.size()), &read, &err_), S_OK);
  EXPECT_EQ(buf, film);
}

// Without their default files the adapter and the feeder fall back to the
// bitmaps the preferences "BMPTMA" and "BMPADF" name, held in memory: the
// answers and the scanned rows come from those files, top-down or not.
TEST_F(PfHost, AdapterAndFeederFallBackToPreferences) {
  // The flatbed has to be in colour, like both fallback images, because the requested mode is
  // checked against it for the other sources as well.
  WriteImage(kFlatbedName, 10, 10, 24);
  const zkimg::Bytes film = WriteImage("film.bmp", 14, 6, 24, 23622, true, 11);
  const zkimg::Bytes page = WriteImage("page.bmp", 12, 40, 24, 11811, false, 12);
  ASSERT_TRUE(zk::prefs::setString(kRegistryDomain, "BMPTMA", Path("film.bmp")));
  ASSERT_TRUE(zk::prefs::setString(kRegistryDomain, "BMPADF", Path("page.bmp")));
  OpenSession();
  Caps();

  XPA_CAPABILITIES x{};
  // Needed before a scan from the adapter: the first query opens its source, here through the
  // preference.
  ASSERT_EQ(Get<IXPA>(SLOT_IXPA)->GetXPACapabilities(id_, &x, &err_), S_OK);
  EXPECT_STREQ(x.Model.szModelNumber, "bmptma");
  EXPECT_EQ(x.Resolutions.wMaxXResolution, 600);
  EXPECT_EQ(x.Sizes.dwMaxWidth, 7u);
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 600, 0, 0, 14, 6, 2);
  p.dwScanOptions = Q_PIXEL_COORDINATES;
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK) << err_;
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  zkimg::Bytes buf(film.size());
  DWORD read = 0;
  ASSERT_EQ(scanner_->ReadScanEx(id_, buf.data(), DWORD(buf.size()), &read, &err_), S_OK) << err_;
  EXPECT_EQ(buf, film);

  auto* adf = Get<IADF4>(SLOT_IADF4);
  ADF_CAPABILITIES a{};
  ASSERT_EQ(adf->GetADFCapabilities(id_, &a, &err_), S_OK);
  DWORD length = 0;
  ASSERT_EQ(adf->ADF2PaperFeed(id_, &length, &err_), S_OK);
  EXPECT_EQ(length, 40u);
  BYTE ready = 0;
  ASSERT_EQ(adf->ADFIsReady(id_, &ready, &err_), S_OK);
  EXPECT_EQ(ready, 1);
  // The same session now changes from the adapter to the feeder. New parameters and a new start
  // are enough, with no stop in between.
  p = Params(Q_COLOR, 8, 300, 0, 0, 12, 40, 1);
  p.dwScanOptions = Q_PIXEL_COORDINATES;
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK) << err_;
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  buf.assign(page.size(), 0);
  // The read asks for exactly the 40 lines of the page, so it ends with S_OK and not with the
  // end-of-page error, which comes when more lines are asked for than are left.
  ASSERT_EQ(scanner_->ReadScanEx(id_, buf.data(), DWORD(buf.size()), &read, &err_), S_OK) << err_;
  EXPECT_EQ(buf, page);
  // The fallback page is used up like one from the default file: after the stop the feeder is
  // empty and does not offer the bitmap again.
  ASSERT_EQ(scanner_->StopScan(id_, &err_), S_OK);
  ASSERT_EQ(adf->ADFIsReady(id_, &ready, &err_), S_OK);
  EXPECT_EQ(ready, 0);
}

TEST_F(PfHost, MissingAdapterFilesAnswerEmptyRecords) {
  WriteImage(kFlatbedName, 10, 10, 24);
  OpenSession();
  XPA_CAPABILITIES x{};
  // A value that has to be cleared, which shows that the call resets the record even when there is
  // no source behind it.
  x.Model.bHas = 5;
  EXPECT_EQ(Get<IXPA>(SLOT_IXPA)->GetXPACapabilities(id_, &x, &err_), S_OK);
  EXPECT_EQ(x.Model.bHas, 0);
  EXPECT_EQ(x.Resolutions.wMaxXResolution, 0);
  DWORD length = 0;
  // Capability queries without a file succeed with empty records, but calls that need an actual
  // page or film fail: the paper feed here and the media query below.
  EXPECT_EQ(Get<IADF2>(SLOT_IADF2)->ADF2PaperFeed(id_, &length, &err_), E_FAIL);
  ADF4_CAPABILITIES a4{};
  EXPECT_EQ(Get<IADF4>(SLOT_IADF4)->GetADF4Capabilities(id_, &a4, &err_), S_OK);
  EXPECT_EQ(a4.Model.bHas, 0);
  MEDIA_CAPABILITIES m{};
  EXPECT_EQ(Get<IXPA3>(SLOT_IXPA3)->GetMediaCapabilities(id_, 2, &m, &err_), E_FAIL);
}

// Dropout turns matching colour pixels white, and leaves grey data alone even
// when its length is a multiple of three.
TEST_F(PfHost, ColourDropoutOnlyOnColourScans) {
  zkimg::BmpSpec s;
  s.width = 4;
  s.height = 1;
  // Four RGB pixels: the dropout colour itself, a grey, a near match 7 higher in each channel, and
  // blue.
  const zkimg::Bytes colour = {200, 16, 40, 10, 10, 10, 207, 23, 47, 0, 0, 255};
  Write(kFlatbedName, zkimg::BuildBmp(s, colour));
  OpenSession();
  Caps();
  const QUILLON_RGB drop[1] = {{200, 16, 40}};
  // Level 0 does not mean an exact match. The third pixel, 207, 23, 47, is dropped along with 200,
  // 16, 40.
  const WORD levels[1] = {0};
  ASSERT_EQ(Get<IColorDropout>(SLOT_ICOLORDROPOUT)->ColorDropout(id_, 1, levels, drop, &err_), S_OK);
  // The call with a null list is refused and leaves the list set above in force, as the white
  // pixels at the end show.
  EXPECT_EQ(Get<IColorDropout>(SLOT_ICOLORDROPOUT)->ColorDropout(id_, 1, nullptr, drop, &err_), E_POINTER);
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 0, 0, 4, 1);
  p.dwScanOptions = Q_PIXEL_COORDINATES;
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK);
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  zkimg::Bytes buf(12);
  DWORD read = 0;
  ASSERT_EQ(scanner_->ReadScanEx(id_, buf.data(), 12, &read, &err_), S_OK);
  EXPECT_EQ(buf, (zkimg::Bytes{255, 255, 255, 10, 10, 10, 255, 255, 255, 0, 0, 255}));
}

TEST_F(PfHost, DropoutLeavesGreyDataAlone) {
  zkimg::BmpSpec s;
  s.width = 6;
  s.height = 1;
  s.bits = 8;
  // Read as RGB, these six grey pixels would be two copies of the dropout colour. A filter that
  // looked at the data length alone would turn the whole line white.
  const zkimg::Bytes grey = {200, 16, 40, 200, 16, 40};
  Write(kFlatbedName, zkimg::BuildBmp(s, grey));
  OpenSession();
  Caps();
  const QUILLON_RGB drop[1] = {{200, 16, 40}};
  const WORD levels[1] = {3};
  ASSERT_EQ(Get<IColorDropout>(SLOT_ICOLORDROPOUT)->ColorDropout(id_, 1, levels, drop, &err_), S_OK);
  SCANNER_PARAMETERS p = Params(Q_GREYSCALE, 8, 300, 0, 0, 6, 1);
  p.dwScanOptions = Q_PIXEL_COORDINATES;
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK);
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  zkimg::Bytes buf(6);
  DWORD read = 0;
  ASSERT_EQ(scanner_->ReadScanEx(id_, buf.data(), 6, &read, &err_), S_OK);
  EXPECT_EQ(buf, grey);
}

// A format whose line length divides by three although its data are not 8-bit RGB.
struct NotRgbCase {
  const char* name;
  uint16_t fileBits;
  DWORD mode;
  BYTE bits;
  int width;  // 3 bytes or 6 bytes a line: every read is a whole number of "pixels"
};

class PfHostDropoutNotRgb : public HostTest, public ::testing::WithParamInterface<NotRgbCase> {};

// A list that drops every colour leaves data that are not 8-bit RGB as the
// file holds them.
TEST_P(PfHostDropoutNotRgb, DataStayAsStored) {
  const NotRgbCase& c = GetParam();
  const zkimg::Bytes rows = WriteImage(kFlatbedName, c.width, 4, c.fileBits);
  OpenSession();
  Caps();
  const QUILLON_RGB drop[1] = {{128, 128, 128}};
  // The widest level with a mid grey as colour matches any RGB value, so a filter applied by
  // mistake would show in the output.
  const WORD levels[1] = {65535};
  ASSERT_EQ(Get<IColorDropout>(SLOT_ICOLORDROPOUT)->ColorDropout(id_, 1, levels, drop, &err_), S_OK);
  SCANNER_PARAMETERS p = Params(c.mode, c.bits, 300, 0, 0, c.width, 4);
  p.dwScanOptions = Q_PIXEL_COORDINATES;
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK) << err_;
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  zkimg::Bytes buf(rows.size());
  // Guards the test itself: with another length the filter could pass over the data because of its
  // size, and the format check would go untested.
  ASSERT_EQ(buf.size() % 3, 0u);
  DWORD read = 0;
  ASSERT_EQ(scanner_->ReadScanEx(id_, buf.data(), DWORD(buf.size()), &read, &err_), S_OK) << err_;
  EXPECT_EQ(buf, rows);
}

// The lines are 24 / 8 = 3, 3 * 2 = 6 and 1 * 6 = 6 bytes long. The 48-bit row matters most,
// because there the mode is colour and the depth alone has to keep the filter away.
INSTANTIATE_TEST_SUITE_P(PfModes, PfHostDropoutNotRgb,
                         ::testing::Values(NotRgbCase{"LineArt", 1, Q_BW, 1, 24},
                                           NotRgbCase{"Grey16", 16, Q_GREYSCALE, 16, 3},
                                           NotRgbCase{"Colour48", 48, Q_COLOR, 16, 1}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(PfHost, SecondReferenceKeepsTheSources) {
  WriteImage(kFlatbedName, 10, 10, 24);
  OpenSession();
  DWORD id2 = 0;
  // Opening again with another name does not create a second session. It returns the same id and
  // adds a reference, so each successful open needs its own close.
  ASSERT_EQ(scanner_->OpenScannerSession(L"second", 0, &id2, &err_), S_OK);
  EXPECT_EQ(id2, id_);
  ASSERT_EQ(scanner_->CloseScannerSession(id_, &err_), S_OK);
  Caps();  // the flatbed source is still there
  ASSERT_EQ(scanner_->CloseScannerSession(id_, &err_), S_OK);
  // The second close gave back the last reference, and with it the session went away.
  SCANNER_CAPABILITIES c{};
  EXPECT_EQ(scanner_->GetScannerCapabilities(id_, &c, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_SESSION);
}

TEST_F(PfHost, ReadOnlyImageScans) {
  const zkimg::Bytes rows = WriteImage(kFlatbedName, 10, 4, 24);
  // Takes away write permission, so the module must open the image for reading only. An account
  // that ignores file permissions, such as root, would not notice the difference.
  ASSERT_EQ(::chmod(Path(kFlatbedName).c_str(), 0444), 0);
  OpenSession();
  Caps();
  SCANNER_PARAMETERS p = Params(Q_COLOR, 8, 300, 0, 0, 10, 4);
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK);
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  zkimg::Bytes buf(rows.size());
  DWORD read = 0;
  ASSERT_EQ(scanner_->ReadScanEx(id_, buf.data(), DWORD(buf.size()), &read, &err_), S_OK);
  EXPECT_EQ(buf, rows);
}

}  // namespace

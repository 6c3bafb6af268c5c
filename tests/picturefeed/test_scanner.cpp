// The scanner object in-process, for paths the host cannot reach with the
// compiled settings: the TIFF feeder's page stack, SPF data, TIFF flatbed
// sources (planar and damaged), and a source of height 0.
#include <gtest/gtest.h>

#include "CScanner.h"
#include "Scratch.h"
#include "zkprefs.h"

using namespace picturefeed;
using zkimg::Bytes;

namespace {

// Each test gets one scanner object with one open session. st_ points into that session's own
// state, so a test can change settings or swap a source behind the public calls and then watch the
// answers those calls give.
class PfScanner : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    zkimg::BmpSpec s;
    s.width = 10;
    s.height = 10;
    // The backslash is a literal character of the name, the same name as the compiled flatbed
    // default. The file has to exist before the session opens, and 30 bytes per row are 10 pixels
    // of three bytes.
    Write("\\tbmpsrc.bmp", zkimg::BuildBmp(s, Pattern(30, 10)));
    scanner_ = std::make_unique<CScanner>();
    ASSERT_EQ(scanner_->OpenScannerSession(nullptr, 0, &id_, &err_), S_OK);
    st_ = &Session::Current()->m_State;
  }
  // The session closes before the base class tears down its part, and st_ must not be used after
  // the close.
  void TearDown() override {
    scanner_->CloseScannerSession(id_, &err_);
    scanner_.reset();
    ScratchTest::TearDown();
  }
  // Builds an RGB page with LZW and horizontal differencing. Seven rows per strip split a 20-row
  // page into strips of 7, 7 and 6, so longer reads have to cross strip borders.
  static zkimg::TiffPage Page(uint32_t w, uint32_t h, uint32_t seed) {
    zkimg::TiffPage p;
    p.width = w;
    p.length = h;
    p.samplesPerPixel = 3;
    p.bitsPerSample = {8, 8, 8};
    p.photometric = 2;
    p.compression = zkimg::TiffCompression::LZW;
    p.predictor = 2;
    p.rowsPerStrip = 7;
    p.data = Pattern(size_t(w) * 3, h, seed);
    return p;
  }
  // Scans one whole feeder page of the given size.
  Bytes ScanPage(uint32_t w, uint32_t h, HRESULT* last) {
    SCANNER_PARAMETERS p{};
    p.PixelWidth = INT(w);
    p.PixelLength = INT(h);
    p.dwScanMode = Q_COLOR;
    p.dwScanOptions = Q_PIXEL_COORDINATES;
    p.byBitsPerChannel = 8;
    p.wXResolution = p.wYResolution = 300;
    p.wScanMethod = 1;
    EXPECT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK) << err_;
    EXPECT_EQ(scanner_->StartScan(id_, &err_), S_OK);
    // One line more than the page holds: for 12 x 20 that is 756 bytes against 720, so a single
    // read runs into the end of the page.
    Bytes out(size_t(w) * 3 * (h + 1));
    DWORD read = 0;
    *last = scanner_->ReadScanEx(id_, out.data(), DWORD(out.size()), &read, &err_);
    // StopScan writes err_ again, so the code left by the read is kept apart for the caller.
    readErr_ = err_;
    // Cut to the bytes really delivered, which lets callers compare length and content in one
    // step.
    out.resize(read);
    EXPECT_EQ(scanner_->StopScan(id_, &err_), S_OK);
    return out;
  }
  bool Ready() {
    // Starts nonzero, so a "not ready" answer can only come from the call having written 0.
    BYTE r = 9;
    EXPECT_EQ(scanner_->ADFIsReady(id_, &r, &err_), S_OK);
    return r != 0;
  }

  std::unique_ptr<CScanner> scanner_;
  // Borrowed from the session and never deleted here.
  SessionState* st_ = nullptr;
  DWORD id_ = 0, err_ = 0, readErr_ = 0;
};

// One feeder setup: copies goes into singlePageDuplicate and options into adfOptions.
struct StackCase {
  int32_t copies;
  int32_t options;
  std::vector<int> pages;  // directory delivered by each feed
};

class PfScannerStack : public PfScanner, public ::testing::WithParamInterface<StackCase> {};

// A TIFF feeder offers each directory copies-per-page + 1 times, until a
// directory is missing.
TEST_P(PfScannerStack, TiffDirectoriesArePages) {
  const StackCase& c = GetParam();
  // The seeds differ, so the pixel data alone shows which directory was fed.
  std::vector<zkimg::TiffPage> pages = {Page(12, 20, 1), Page(12, 20, 2), Page(12, 20, 3)};
  st_->pSettings->m_ADF.fileSource.value = Write("feed.tif", zkimg::BuildTiff(pages, true));
  st_->pSettings->m_ADF.singlePageDuplicate.value = c.copies;
  st_->pSettings->m_ADF.adfOptions.value = c.options;
  SCANNER_CAPABILITIES caps{};
  ASSERT_EQ(scanner_->GetScannerCapabilities(id_, &caps, &err_), S_OK);
  ADF3_CAPABILITIES a3{};
  ASSERT_EQ(scanner_->GetADF3Capabilities(id_, &a3, &err_), S_OK);
  // The state flag that tells a multi-page feeder from a bitmap one, for which the tests below
  // expect 0.
  EXPECT_EQ(st_->adfMultiPage, 1u);
  for (int want : c.pages) {
    ASSERT_TRUE(Ready()) << want;
    HRESULT last = S_OK;
    const Bytes got = ScanPage(12, 20, &last);
    EXPECT_EQ(last, E_FAIL);  // the page ends inside the read
    EXPECT_EQ(readErr_, QERR_SCANNER_END_OF_PAGE);
    EXPECT_EQ(got, pages[size_t(want)].data) << want;
  }
  // Every directory has used up its feeds and there is no fourth one, so the feeder counts as
  // empty.
  EXPECT_FALSE(Ready());
}

// With copies 1, each page comes twice under options 0 and three times under options 1.
INSTANTIATE_TEST_SUITE_P(PfCopies, PfScannerStack,
                         ::testing::Values(StackCase{0, 0, {0, 1, 2}}, StackCase{1, 0, {0, 0, 1, 1, 2, 2}},
                                           StackCase{1, 1, {0, 0, 0, 1, 1, 1, 2, 2, 2}}));

// The count must stop at 0xFFFF. The option adds to the feeds, and a plain cut to 16 bits would
// show: 0x7FFFFFFF plus one would leave 0, and doubled it would leave 0xFFFE.
TEST_F(PfScanner, CopiesPerPageSaturate) {
  zkimg::BmpSpec s;
  s.width = 10;
  s.height = 10;
  st_->pSettings->m_ADF.fileSource.value = Write("feed.bmp", zkimg::BuildBmp(s, Pattern(30, 10)));
  st_->pSettings->m_ADF.singlePageDuplicate.value = 0x7FFFFFFF;
  st_->pSettings->m_ADF.adfOptions.value = 1;
  ADF_CAPABILITIES a{};
  ASSERT_EQ(scanner_->GetADFCapabilities(id_, &a, &err_), S_OK);
  EXPECT_EQ(st_->copiesPerPage, 0xFFFF);
  EXPECT_EQ(st_->adfMultiPage, 0u);
}

// A feeder configured as .tif that cannot be opened falls back to "BMPADF":
// answers come from the bitmap and it is a single page.
TEST_F(PfScanner, UnopenableTiffFeederFallsBackToBitmap) {
  zkimg::BmpSpec s;
  s.width = 12;
  s.height = 20;
  const Bytes rows = Pattern(36, 20, 4);
  ASSERT_TRUE(zk::prefs::setString("com.zk.brevix.registry", "BMPADF", Write("fallback.bmp", zkimg::BuildBmp(s, rows))));
  // This path is never written, so opening it must fail although its name asks for the TIFF
  // reader.
  st_->pSettings->m_ADF.fileSource.value = Path("missing.tif");
  st_->pSettings->m_ADF.hasADF.value = 1;
  SCANNER_CAPABILITIES caps{};
  ASSERT_EQ(scanner_->GetScannerCapabilities(id_, &caps, &err_), S_OK);
  ADF2_CAPABILITIES a2{};
  ASSERT_EQ(scanner_->GetADF2Capabilities(id_, &a2, &err_), S_OK);
  EXPECT_EQ(a2.Model.bHas, 1);
  EXPECT_STREQ(a2.Model.szModelNumber, "bmpadf");
  // The width comes from the fallback bitmap, while the height below is the configured limit and
  // not the bitmap's 20 rows.
  EXPECT_EQ(a2.Sizes.dwMaxWidth, 12u);
  EXPECT_EQ(a2.Sizes.dwMaxHeight, 3300u);  // "maxPageHeight"
  EXPECT_EQ(a2.dwADFOptions, 0x6u);
  EXPECT_EQ(a2.bCanDetectEndOfPage, 1);
  EXPECT_EQ(st_->adfMultiPage, 0u);
  HRESULT last = S_OK;
  EXPECT_EQ(ScanPage(12, 20, &last), rows);
  // A bitmap feeder holds one page, so nothing is left after the first scan.
  EXPECT_FALSE(Ready());
}

// A configured path containing ".tif" is read as TIFF: a real TIFF answers
// for the adapter; a bitmap under such a name is no TIFF, so the adapter
// falls back to "BMPTMA".
TEST_F(PfScanner, TifInTheAdapterPathChoosesTheTiffReader) {
  zkimg::TiffPage t = Page(8, 6, 1);
  t.xresNum = 600;
  t.yresNum = 600;
  st_->pSettings->m_XPA.fileSource.value = Write("film.tif", zkimg::BuildTiff({t}, false));
  XPA_CAPABILITIES x{};
  ASSERT_EQ(scanner_->GetXPACapabilities(id_, &x, &err_), S_OK);
  EXPECT_EQ(x.Resolutions.wMaxXResolution, 600);
  // Sizes are scaled by resolution: 8 pixels at 600 dpi come to 4 at 300 per inch.
  EXPECT_EQ(x.Sizes.dwMaxWidth, 4u);
  EXPECT_EQ(x.dwScanModes, Q_COLOR);
  ASSERT_NE(dynamic_cast<TIFFFile*>(st_->pXPA), nullptr);

  // A fresh adapter source for the second case.
  delete st_->pXPA;
  // The old object is gone, so the pointer is cleared. The next capability call then has to open a
  // source from the new settings.
  st_->pXPA = nullptr;
  zkimg::BmpSpec s;
  s.width = 20;
  s.height = 3;
  s.ppmX = s.ppmY = 3937;  // 100 dpi
  st_->pSettings->m_XPA.fileSource.value = Write("film.tiff", zkimg::BuildBmp(s, Pattern(60, 3)));
  // The two bitmaps differ only in resolution, so the 150 expected below proves that the fallback
  // answered and not film.tiff with its 100.
  s.ppmX = s.ppmY = 5906;  // 150 dpi
  ASSERT_TRUE(zk::prefs::setString("com.zk.brevix.registry", "BMPTMA", Write("tma.bmp", zkimg::BuildBmp(s, Pattern(60, 3)))));
  ASSERT_EQ(scanner_->GetXPACapabilities(id_, &x, &err_), S_OK);
  EXPECT_EQ(x.Resolutions.wMaxXResolution, 150);
  EXPECT_NE(dynamic_cast<BmpResource*>(st_->pXPA), nullptr);
}

class PfScannerSpf : public PfScanner {
 protected:
  // Call this before the first SPF query, because the decoded data is kept from then on.
  void UseSpf(const Bytes& file) {
    st_->pSettings->m_SPF.hasSPF.value = 1;
    st_->pSettings->m_SPF.fileSource.value = Write("data.spf", file);
  }
};

TEST_F(PfScannerSpf, DecodedOnceAndHandedOut) {
  // The tree has the leaves 65 and 66 ('A' and 'B') under root 256, so each code is one bit. 0x55
  // is 01010101, which gives eight alternating letters.
  UseSpf(zkimg::BuildSpf(256, 2, 8, {{65, -1, -1}, {66, -1, -1}, {256, 65, 66}}, {0x55}));
  SPF_CAPABILITIES a{}, b{};
  ASSERT_EQ(scanner_->GetSPFCapabilities(id_, &a, &err_), S_OK);
  EXPECT_EQ(a.dwSPFSize, 8u);
  EXPECT_EQ(a.bEncrypted, 0);
  // With the file gone, the second query can succeed only from the data decoded the first time.
  std::filesystem::remove(Path("data.spf"));
  ASSERT_EQ(scanner_->GetSPFCapabilities(id_, &b, &err_), S_OK);
  EXPECT_EQ(b.dwSPFSize, 8u);
  BYTE data[9] = {};
  // Asking for more than the 8 decoded bytes is refused as a whole and not shortened.
  EXPECT_EQ(scanner_->GetSPFData(id_, 9, data, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
  ASSERT_EQ(scanner_->GetSPFData(id_, 8, data, &err_), S_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 8), "ABABABAB");
}

// A truncated file is not handed out as valid data.
TEST_F(PfScannerSpf, TruncatedFileIsNotOffered) {
  // The header promises 9 bytes, but the single code byte holds only eight one-bit codes.
  UseSpf(zkimg::BuildSpf(256, 2, 9, {{65, -1, -1}, {66, -1, -1}, {256, 65, 66}}, {0x55}));
  SPF_CAPABILITIES a{};
  ASSERT_EQ(scanner_->GetSPFCapabilities(id_, &a, &err_), S_OK);
  EXPECT_EQ(a.dwSPFSize, 0u);
  BYTE data[9] = {};
  EXPECT_EQ(scanner_->GetSPFData(id_, 9, data, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
}

// A TIFF flatbed: rows through the reader; a planar file and a damaged strip
// end in errors, never in an overrun or an exception.
class PfScannerTiff : public PfScanner {
 protected:
  // Puts a TIFF in place of the session's flatbed source and starts a 12 x 20 colour scan. The
  // state takes over the new object. A failed ASSERT leaves only this helper, not the test that
  // called it.
  void UseFlatbed(const Bytes& file) {
    delete st_->pFlatbed;
    auto* t = new TIFFFile();
    ASSERT_EQ(t->Open(Write("flat.tif", file).c_str()), 1);
    st_->pFlatbed = t;
    SCANNER_CAPABILITIES caps{};
    ASSERT_EQ(scanner_->GetScannerCapabilities(id_, &caps, &err_), S_OK);
    SCANNER_PARAMETERS p{};
    p.PixelWidth = 12;
    p.PixelLength = 20;
    p.dwScanMode = Q_COLOR;
    p.dwScanOptions = Q_PIXEL_COORDINATES;
    p.byBitsPerChannel = 8;
    p.wXResolution = p.wYResolution = 300;
    ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK) << err_;
    ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  }
};

TEST_F(PfScannerTiff, LzwFlatbedDeliversRows) {
  const zkimg::TiffPage page = Page(12, 20, 6);
  UseFlatbed(zkimg::BuildTiff({page}, false));
  Bytes out(36 * 20);
  DWORD read = 0;
  // Four reads of 180 bytes take 5 rows each. Together they ask for exactly the page, so none of
  // them meets its end, and some cross the 7-row strip borders.
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(scanner_->ReadScanEx(id_, out.data() + i * 180, 180, &read, &err_), S_OK) << err_;
  EXPECT_EQ(out, page.data);
}

TEST_F(PfScannerTiff, PlanarFileIsRefusedBeforeReading) {
  zkimg::TiffPage page = Page(12, 20, 6);
  page.planar = 2;
  page.predictor = 1;
  // Stored plane by plane: 12 bytes per row and 3 times 20 rows.
  page.data = Pattern(12, 60);
  UseFlatbed(zkimg::BuildTiff({page}, false));
  Bytes out(36 * 20);
  // Starts nonzero so that the 0 checked below must have been written by the call.
  DWORD read = 5;
  EXPECT_EQ(scanner_->ReadScanEx(id_, out.data(), DWORD(out.size()), &read, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_INVALID_PARAMETER);
  EXPECT_EQ(read, 0u);
}

TEST_F(PfScannerTiff, DamagedStripEndsThePage) {
  zkimg::TiffPage page = Page(12, 20, 6);
  page.rowsPerStrip = 0;
  page.rawStrips = {{0x80, 0x10}};  // a stream that stops after two bytes
  // Opening and starting still succeed, since the damage shows only when the strip is decoded.
  UseFlatbed(zkimg::BuildTiff({page}, false));
  Bytes out(36 * 20);
  DWORD read = 5;
  EXPECT_EQ(scanner_->ReadScanEx(id_, out.data(), DWORD(out.size()), &read, &err_), E_FAIL);
  // Unlike the planar file, a decoding failure is reported as the end of the page.
  EXPECT_EQ(err_, QERR_SCANNER_END_OF_PAGE);
  EXPECT_EQ(read, 0u);
}

TEST_F(PfScanner, SourceOfHeightZeroReportsProgressWithoutDividing) {
  zkimg::BmpSpec s;
  s.width = 10;
  s.height = 0;
  delete st_->pFlatbed;
  auto* b = new BmpFile();
  ASSERT_EQ(b->Open(Write("empty.bmp", zkimg::BuildBmp(s, {})).c_str()), 1);
  st_->pFlatbed = b;
  SCANNER_CAPABILITIES caps{};
  ASSERT_EQ(scanner_->GetScannerCapabilities(id_, &caps, &err_), S_OK);
  EXPECT_EQ(caps.Sizes.dwMaxHeight, 0u);
  // Collects the value of each event, so the test sees how many were sent as well as what they
  // said.
  struct : IEventCallback {
    std::vector<DWORD> values;
    HRESULT OnDriverEvent(DWORD, QUILLON_EVENT, DWORD v, DWORD*) override {
      values.push_back(v);
      return S_OK;
    }
  } rec;
  ASSERT_EQ(scanner_->SubscribeDriverEvents(id_, &rec, Q_EVENT_PERCENT_COMPLETE, &err_), S_OK);
  SCANNER_PARAMETERS p{};
  p.PixelWidth = 10;
  // One line is requested although the source has none, and the parameters are still accepted.
  p.PixelLength = 1;
  p.dwScanMode = Q_COLOR;
  p.dwScanOptions = Q_PIXEL_COORDINATES;
  p.byBitsPerChannel = 8;
  p.wXResolution = p.wYResolution = 300;
  ASSERT_EQ(scanner_->SetScannerParameters(id_, &p, &err_), S_OK);
  ASSERT_EQ(scanner_->StartScan(id_, &err_), S_OK);
  BYTE buf[30];
  DWORD read = 0;
  EXPECT_EQ(scanner_->ReadScanEx(id_, buf, 30, &read, &err_), E_FAIL);
  EXPECT_EQ(err_, QERR_SCANNER_END_OF_PAGE);
  // Exactly one event with 0 percent: a share of the source height cannot be computed when that
  // height is 0.
  EXPECT_EQ(rec.values, std::vector<DWORD>{0});
}

}  // namespace

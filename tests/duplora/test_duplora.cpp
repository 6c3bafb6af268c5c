/*
 * Exercises a Duplora action and its print view against a recording print system, so no real
 * printer is needed. Copy counts come from the action's parameters or from a scan parameters file.
 * Test images are written under the fixture's root and handed to run(), and the tests then read
 * the recorded jobs for number, order, printer, page and image position. The recorder keeps adding
 * jobs, so tests that loop over cases clear it before each run.
 */
#include <cstdio>
#include <memory>

#include "DuploraFixture.h"

namespace {

using duplora::Duplora;
using duplora::ZKScanAppPrintView;
using zk::automator::Value;
using zk::appkit::Size;

class DuploraAction : public zktest::DuploraFixture {
 protected:
  // The print system is given the address of a member, so TearDown must set it back to nullptr
  // before this object and its recorder are destroyed.
  void SetUp() override {
    DuploraFixture::SetUp();
    zk::appkit::PrintSystem::setCurrent(&printers);
  }
  void TearDown() override {
    zk::appkit::PrintSystem::setCurrent(nullptr);
    DuploraFixture::TearDown();
  }
  zktest::RecordingPrintSystem printers;
  Duplora action;
};

// copies() reports the count as given, while run() prints at least once: a count of -5 is reported
// as -5 but makes one job. Keep the two expectations apart when adding cases.
TEST_F(DuploraAction, TheCopyCountComesFromTheScanParametersThenTheActionThenOne) {
  struct Case {
    const char* what;
    Value fileCopies;    // none: the entry has no "Copies"
    Value actionCopies;  // none: no such parameter
    int64_t copies;
    size_t jobs;  // for one image
  };
  const Case cases[] = {
      {"the file beats the action", Value::integer(3), Value::integer(2), 3, 3},
      {"the action without the file", Value(), Value::integer(2), 2, 2},
      {"neither", Value(), Value(), 1, 1},
      {"zero prints once", Value::integer(0), Value(), 0, 1},
      {"a negative count prints once", Value::integer(-5), Value(), -5, 1},
      {"a text count", Value("4 copies"), Value(), 4, 4},
      {"a real count is truncated", Value::real(2.9), Value(), 2, 2},
  };
  const std::string image = png("a.png", 20, 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto entry = Value::dict();
    // A none value stands for a missing key, so nothing is stored for it.
    if (!c.fileCopies.isNone()) entry.asDict()->set("Copies", c.fileCopies);
    writeScanParameters(action.mainBundleIdentifier(), entry);
    // One action serves all the cases. Without this removal the case "neither" would still find
    // the 2 that the case before it had set.
    action.parameters().asDict()->remove("Copies");
    if (!c.actionCopies.isNone()) action.parameters().asDict()->set("Copies", c.actionCopies);
    EXPECT_EQ(action.copies(), c.copies);
    printers.jobs.clear();
    action.run(list({image}), nullptr, nullptr);
    EXPECT_EQ(printers.jobs.size(), c.jobs);
  }
}

TEST_F(DuploraAction, AnUnusableScanParametersFileFallsBackToTheActionsCount) {
  action.parameters().asDict()->set("Copies", Value::integer(2));
  EXPECT_EQ(action.copies(), 2);  // no file
  // The file is now valid and holds a count, but under another application's identifier. Reading 7
  // here would mean that the lookup ignored the identifier.
  writeScanParameters("com.other.app", [] {
    auto e = Value::dict();
    e.asDict()->set("Copies", Value::integer(7));
    return e;
  }());
  EXPECT_EQ(action.copies(), 2);  // no entry for this application
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // copies() reads the file again.
  std::ofstream(Duplora::scanParametersPath(), std::ios::trunc) << "not a property list";
  EXPECT_EQ(action.copies(), 2);
  EXPECT_TRUE(action.wfParams().isNone());
}

TEST_F(DuploraAction, AnAbsurdCopyCountIsCappedWithALogLineWhicheverSourceGivesIt) {
  auto entry = Value::dict();
  // 2 to the power 62 still fits a signed 64-bit integer, so this case tests the cap itself and
  // not an overflow. The log line must show the number as it was asked for.
  entry.asDict()->set("Copies", Value::integer(int64_t(1) << 62));
  writeScanParameters(action.mainBundleIdentifier(), entry);
  EXPECT_EQ(action.copies(), duplora::kMaxCopies);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "Duplora: 4611686018427387904 copies asked for; printing 9999");

  ::unlink(Duplora::scanParametersPath().c_str());
  // The file's count beats the action's, so the file has to be gone before the action's own count
  // can be seen. This text has more digits than a 64-bit integer can hold, and it must end at the
  // cap instead of wrapping round.
  action.parameters().asDict()->set("Copies", Value("99999999999999999999999"));
  EXPECT_EQ(action.copies(), duplora::kMaxCopies);
}

// Each good image has its own width, so the widths alone tell which image a job printed. Whole
// sets repeat, 10 20 30 10 20 30; uncollated copies would give 10 10 20 20 30 30.
TEST_F(DuploraAction, CopiesAreCollatedAndNonImagesSkipped) {
  const std::string a = png("1.png", 10, 10), b = png("2.png", 20, 10), c = png("3.png", 30, 10);
  const std::string text = root + "/notes.txt";
  std::ofstream(text) << "hello";
  const std::string truncated = root + "/cut.png";
  {
    std::ifstream in(a, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  action.parameters().asDict()->set("Copies", Value::integer(2));
  Value input = list({a, text, b, root + "/missing.png", truncated, c});
  input.asArray()->push_back(Value::integer(5));  // not a path
  Value out = action.run(input, nullptr, nullptr);
  EXPECT_EQ(out.asArray(), input.asArray());  // the same list, passed on
  std::vector<double> widths;
  for (const auto& j : printers.jobs) widths.push_back(j.image.width);
  EXPECT_EQ(widths, (std::vector<double>{10, 20, 30, 10, 20, 30}));
}

TEST_F(DuploraAction, NoListOrAnEmptyOnePrintsNothingAndIsPassedOn) {
  EXPECT_TRUE(action.run(Value(), nullptr, nullptr).isNone());
  // A bare path is not a list: it comes back as it was, and nothing is printed.
  Value text("/tmp/a.png");
  EXPECT_EQ(action.run(text, nullptr, nullptr), text);
  Value empty = Value::array();
  EXPECT_EQ(action.run(empty, nullptr, nullptr).asArray(), empty.asArray());
  EXPECT_TRUE(printers.jobs.empty());
}

// Pixels become points by 72 / dpi, and the image is centred without scaling. The TIFF is 600 * 72
// / 300 = 144 points wide, so x = (612 - 144) / 2 = 234. An image larger than the page gets
// negative offsets: (612 - 700) / 2 = -44.
TEST_F(DuploraAction, EachImageIsCentredAtItsOwnSizeInPoints) {
  struct Case {
    const char* what;
    std::string path;
    Size points;
    double x, y;
  };
  const Case cases[] = {
      {"200 x 100 without resolution", png("small.png", 200, 100), {200, 100}, 206, 346},
      {"700 x 900, larger than the page", png("big.png", 700, 900), {700, 900}, -44, -54},
      {"a 300-dpi TIFF", [&] {
         // The lambda runs while the table is being built, so the file exists before the loop
         // starts.
         const std::string p = root + "/scan.tif";
         EXPECT_TRUE(zktest::writeTiff(p, 600, 300, {0, 0, 255}, 300));
         return p;
       }(), {144, 72}, 234, 360},
      {"a 150-dpi JPEG", [&] {
         const std::string p = root + "/photo.jpg";
         EXPECT_TRUE(zktest::writeJpeg(p, 300, 150, {0, 255, 0}, 150));
         return p;
       }(), {144, 72}, 234, 360},
      {"a 144-dpi PNG", png("retina.png", 288, 144, {1, 2, 3}, 144), {144, 72}, 234, 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    printers.jobs.clear();
    action.run(list({c.path}), nullptr, nullptr);
    // Must be fatal, because jobs[0] is read next.
    ASSERT_EQ(printers.jobs.size(), 1u);
    const auto& j = printers.jobs[0];
    EXPECT_EQ(j.printer, "Office");
    EXPECT_EQ(j.page, (Size{612, 792}));
    EXPECT_NEAR(j.image.width, c.points.width, 1e-6);
    EXPECT_NEAR(j.image.height, c.points.height, 1e-6);
    EXPECT_NEAR(j.imageX, c.x, 1e-3);
    EXPECT_NEAR(j.imageY, c.y, 1e-3);
    EXPECT_EQ(j.pdf.rfind("%PDF", 0), 0u);
  }
}

TEST_F(DuploraAction, ImagesOfAbsurdSizeAreRefusedBeforeDecoding) {
  struct Case {
    uint32_t w, h;
  };
  // One side too long, too many pixels in all (900 million), and an empty width. The files hold
  // only a header, so the sizes cost no disk space.
  for (const Case& c : {Case{100000, 10}, Case{30000, 30000}, Case{0, 5}}) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    const std::string p = root + "/huge.png";
    zktest::writePngHeaderOnly(p, c.w, c.h);
    EXPECT_EQ(zk::appkit::Image::open(p), nullptr);
  }
  zktest::writePngHeaderOnly(root + "/ok.png", 100, 100);
  EXPECT_EQ(zk::appkit::Image::open(root + "/ok.png"), nullptr);  // no image data follows the header
  const std::string whole = png("whole.png", 100, 100);
  std::ifstream in(whole, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // A PNG ends with a 12-byte IEND chunk, so cutting 40 bytes also takes 28 bytes before it, while
  // the header at the front stays whole. open() then succeeds, and only isValid() tells that the
  // pixels are unusable.
  std::ofstream(root + "/cut.png", std::ios::binary) << bytes.substr(0, bytes.size() - 40);
  auto img = zk::appkit::Image::open(root + "/cut.png");
  ASSERT_TRUE(img);              // the header reads
  EXPECT_FALSE(img->isValid());  // the pixels do not
}

TEST_F(DuploraAction, ThePrintViewKeepsACopyOfTheSettingsWithAllMarginsZero) {
  auto img = zk::appkit::Image::open(png("a.png", 20, 10));
  zk::appkit::PrintInfo info = zk::appkit::PrintInfo::shared();
  // info is a copy of the shared settings, so these margins do not reach other tests.
  info.topMargin = info.leftMargin = 36;
  ZKScanAppPrintView view({0, 0, 612, 792});
  EXPECT_TRUE(view.printImageWithPrintInfo(img, info));
  const auto& kept = view.printInfo();
  EXPECT_EQ(kept.topMargin, 0);
  EXPECT_EQ(kept.bottomMargin, 0);
  EXPECT_EQ(kept.leftMargin, 0);
  EXPECT_EQ(kept.rightMargin, 0);
  EXPECT_EQ(info.topMargin, 36);  // the caller's settings are untouched
  EXPECT_FALSE(ZKScanAppPrintView::printImageClass(nullptr));
  // One job for both calls: the null image returned false and submitted nothing.
  EXPECT_EQ(printers.jobs.size(), 1u);
}

TEST_F(DuploraAction, APdfOfTheImageAloneHasAPageOfTheImagesSize) {
  auto img = zk::appkit::Image::open(png("a.png", 200, 100, {255, 0, 0}, 144));
  // At 144 dpi the 200 x 100 pixels measure 100 x 50 points, and the page takes that size instead
  // of the printer's paper.
  const std::string pdf = ZKScanAppPrintView::printImageToPDF(img);
  ASSERT_EQ(pdf.rfind("%PDF", 0), 0u);
  const std::string file = root + "/out.pdf";
  std::ofstream(file, std::ios::binary) << pdf;
  std::string info;
  // popen gives a stream even when the shell cannot find pdfinfo. info then stays empty and the
  // page size check fails.
  if (FILE* p = ::popen(("pdfinfo '" + file + "' 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) info += buf;
    ::pclose(p);
  }
  EXPECT_NE(info.find("Page size:       100 x 50 pts"), std::string::npos) << info;
  EXPECT_EQ(ZKScanAppPrintView::printImageToPDF(nullptr), "");
}

TEST_F(DuploraAction, ThePrinterPopUpRecordsTheDefaultAndIgnoresANullChoice) {
  auto& popup = action.printerPopup();
  EXPECT_EQ(popup.printerList(), (std::vector<std::string>{"Office", "Lab"}));

  // A data source with no action behind it still reports the default printer, but a choice made on
  // it changes neither the shared settings nor any parameters.
  duplora::PrinterPopupDataSource unbound;
  EXPECT_EQ(unbound.selectedPrinter(), "Office");
  unbound.setSelectedPrinter("Lab");
  EXPECT_EQ(zk::appkit::PrintInfo::shared().printer, "Office");
  EXPECT_FALSE(action.parameters().asDict()->contains("Printer"));

  // Reading has a side effect here: the first call on the bound pop-up stores the default as the
  // "Printer" parameter, which was absent just before.
  EXPECT_EQ(popup.selectedPrinter(), "Office");
  EXPECT_EQ(action.parameters().asDict()->get("Printer"), Value("Office"));

  popup.setSelectedPrinter(std::nullopt);
  EXPECT_EQ(action.parameters().asDict()->get("Printer"), Value("Office"));

  // A choice changes the shared settings: printer and paper.
  popup.setSelectedPrinter("Lab");
  EXPECT_EQ(popup.selectedPrinter(), "Lab");
  EXPECT_EQ(zk::appkit::PrintInfo::shared().printer, "Lab");
  action.run(list({png("a.png", 200, 100)}), nullptr, nullptr);
  ASSERT_EQ(printers.jobs.size(), 1u);
  EXPECT_EQ(printers.jobs[0].printer, "Lab");
  EXPECT_EQ(printers.jobs[0].page, (Size{595, 842}));
  // Centred on Lab's paper: (595 - 200) / 2 = 197.5.
  EXPECT_NEAR(printers.jobs[0].imageX, 197.5, 1e-6);

  EXPECT_EQ(action.labels().printerLabelText(), "Print to:");
  EXPECT_EQ(action.labels().copiesLabelText(), "Copies:");
}

TEST_F(DuploraAction, WithNoPrinterAtAllNothingIsSubmitted) {
  // With no default there is nothing to select, so no "Printer" parameter is recorded and run()
  // has no printer to submit to.
  printers.defaultName.reset();
  EXPECT_EQ(action.printerPopup().selectedPrinter(), std::nullopt);
  EXPECT_FALSE(action.parameters().asDict()->contains("Printer"));
  action.run(list({png("a.png", 20, 10)}), nullptr, nullptr);
  EXPECT_TRUE(printers.jobs.empty());
}

}  // namespace

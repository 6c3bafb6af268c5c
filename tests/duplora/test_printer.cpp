/*
 * Prints through CUPS to an ippeveprinter process started anew for each test. Two printer names in
 * the preferences lead to that one process. The jobs it keeps in its spool folder are checked with
 * pdfinfo, or turned into pixels with pdftoppm and probed at chosen points.
 */
#include <cstdio>
#include <fstream>

#include "DuploraFixture.h"
#include "IppPrinter.h"
#include "zkcups.h"
#include "zkprefs.h"

namespace {

using duplora::Duplora;
using zk::automator::Value;

// Returns only what the command writes to standard output; the exit status is dropped, and a
// failed popen gives an empty string. A shell reads the command, so callers put paths in quotes.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

struct Pixels {
  int w = 0, h = 0;
  std::string rgb;
  // Rows run from the top, three bytes to a pixel: in a page 612 wide, (208, 348) starts at byte
  // (348 * 612 + 208) * 3 = 639552. There is no range check, so check w and h first.
  zktest::Rgb at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * w + x) * 3;
    return {uint8_t(rgb[i]), uint8_t(rgb[i + 1]), uint8_t(rgb[i + 2])};
  }
};

// The first page at 72 dpi, one pixel per point.
Pixels rasterise(const std::string& pdf, const std::string& scratch) {
  const std::string prefix = scratch + "/page";
  run("pdftoppm -r 72 -f 1 -l 1 -singlefile '" + pdf + "' '" + prefix + "'");
  std::ifstream f(prefix + ".ppm", std::ios::binary);
  Pixels p;
  std::string magic;
  int maxval = 0;
  f >> magic >> p.w >> p.h >> maxval;
  // Exactly one whitespace byte separates the header from the pixels. Skipping more could swallow
  // pixel bytes that look like whitespace.
  f.get();
  p.rgb.assign(std::istreambuf_iterator<char>(f), {});
  // A missing or short file gives a 0 x 0 page, which the callers' size checks catch before at()
  // is used.
  if (magic != "P6" || p.rgb.size() < size_t(p.w) * p.h * 3) p = {};
  return p;
}

bool near(zktest::Rgb a, zktest::Rgb b) {
  return std::abs(a.r - b.r) < 40 && std::abs(a.g - b.g) < 40 && std::abs(a.b - b.b) < 40;
}

class RealPrinter : public zktest::DuploraFixture {
 protected:
  // The order matters: the base fixture provides root, and start() sets the uri that both names
  // are stored with.
  void SetUp() override {
    DuploraFixture::SetUp();
    ASSERT_TRUE(printer.start(root)) << zktest::DuploraFixture::root;
    // Our own printer domain names it twice, once with a name a shell would misread.
    ASSERT_TRUE(zk::prefs::setString(zk::appkit::kPrinterDomain, "Test", printer.uri));
    ASSERT_TRUE(zk::prefs::setString(zk::appkit::kPrinterDomain, "Test; touch x", printer.uri));
  }
  void TearDown() override {
    printer.stop();
    DuploraFixture::TearDown();
  }
  zktest::IppPrinter printer;
};

TEST_F(RealPrinter, TheNamedPrinterIsListedWithItsLetterPaper) {
  zk::appkit::CupsPrintSystem cups;
  // No scheduler answers here: the printers are the two our domain names.
  EXPECT_EQ(cups.printerNames(), (std::vector<std::string>{"Test", "Test; touch x"}));
  EXPECT_FALSE(cups.defaultPrinter());
  auto paper = cups.paperSize("Test");
  ASSERT_TRUE(paper);
  EXPECT_EQ(*paper, (zk::appkit::Size{612, 792}));
  EXPECT_FALSE(cups.paperSize("No Such Printer"));
}

TEST_F(RealPrinter, TwoImagesTwoCopiesGiveFourPagesInOrderWithEachImageWhereItBelongs) {
  const std::string red = png("red.png", 200, 100, {255, 0, 0});
  const std::string blue = png("blue.png", 100, 300, {0, 0, 255}, 144);  // 50 x 150 points
  Duplora action;
  action.chooseInInterface("Printer", Value("Test"));
  action.parameters().asDict()->set("Copies", Value::integer(2));
  action.run(list({red, blue}), nullptr, nullptr);

  auto files = printer.spooledFiles();
  ASSERT_EQ(files.size(), 4u) << run("cat '" + root + "/printer.log'");
  struct Expect {
    zktest::Rgb colour;
    int x, y, w, h;  // where the image lies, in points
  };
  // Centred in 612 x 792: red at (612 - 200) / 2 = 206, blue at (612 - 50) / 2 = 281.
  const Expect redAt{{255, 0, 0}, 206, 346, 200, 100};
  const Expect blueAt{{0, 0, 255}, 281, 321, 50, 150};
  const Expect order[] = {redAt, blueAt, redAt, blueAt};
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_NE(run("pdfinfo '" + files[i] + "'").find("Page size:       612 x 792 pts"), std::string::npos);
    Pixels page = rasterise(files[i], root);
    ASSERT_EQ(page.w, 612);
    ASSERT_EQ(page.h, 792);
    const Expect& e = order[i];
    // The probes stay two pixels clear of each edge, inside and outside, so blending along the
    // border cannot upset them. Red covers x 206 to 405 and is probed at 208 and 403, with white
    // expected at 203 and 408.
    EXPECT_TRUE(near(page.at(e.x + 2, e.y + 2), e.colour));
    EXPECT_TRUE(near(page.at(e.x + e.w - 3, e.y + e.h - 3), e.colour));
    EXPECT_TRUE(near(page.at(e.x - 3, e.y + e.h / 2), {255, 255, 255}));
    EXPECT_TRUE(near(page.at(e.x + e.w + 2, e.y + e.h / 2), {255, 255, 255}));
    EXPECT_TRUE(near(page.at(e.x + e.w / 2, e.y - 3), {255, 255, 255}));
    EXPECT_TRUE(near(page.at(e.x + e.w / 2, e.y + e.h + 2), {255, 255, 255}));
  }
}

TEST_F(RealPrinter, APrinterNameAShellWouldMisreadPrintsAndRunsNothing) {
  // If a shell ran the name, touch would create x in the working directory, so that is moved to
  // where the checks look.
  ASSERT_EQ(::chdir(root.c_str()), 0);
  Duplora action;
  action.chooseInInterface("Printer", Value("Test; touch x"));
  action.run(list({png("red.png", 20, 10)}), nullptr, nullptr);
  EXPECT_EQ(printer.spooledFiles().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(root + "/x"));
  EXPECT_FALSE(std::filesystem::exists(root + "/spool/x"));
}

}  // namespace

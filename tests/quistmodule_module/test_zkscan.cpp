// zkscan scans through quistmodule against the simulated Kelvo scanner, as
// a person runs it: flatbed and adapter on each model, the scroll feeder's
// pages (one file each, both sides with --duplex), and Vessum's platen fed
// and ejected around its page. The files are read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "SimAccessRoot.h"

namespace {

// Each test builds one shell command in Run, lets the scan write PNM files below the test's root,
// and checks what ReadPnm makes of them. Run has to come first, since Output reads the log that
// the latest Run left in out.txt. Expected sizes are worked out from the requested millimetres or
// the simulated sheet lengths at 100 dpi. Where output is numbered, a test looks for the files by
// number and, in most cases, also checks that the next number does not exist.
struct Pnm {
  bool ok = false;
  std::string magic;
  unsigned width = 0, height = 0;
  size_t dataBytes = 0;
};

// The header of a binary PNM file and the size of what follows it.
Pnm ReadPnm(const std::string& path) {
  Pnm p;
  std::ifstream f(path, std::ios::binary);
  // A missing file comes back with ok still false, so callers assert ok before they trust any
  // size.
  if (!f) return p;
  f >> p.magic >> p.width >> p.height;
  // A P4 bitmap has no maximum-value field. Reading one there would swallow pixel data and make
  // dataBytes too small.
  if (p.magic != "P4") {
    unsigned maxval = 0;
    f >> maxval;
  }
  // Exactly one whitespace byte separates the header from the pixels. Skipping it puts start on
  // the first data byte, which the exact size checks below rely on.
  f.get();
  const auto start = f.tellg();
  f.seekg(0, std::ios::end);
  p.dataBytes = size_t(f.tellg() - start);
  p.ok = bool(f) && p.width && p.height;
  return p;
}

class QuistZkscan : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok); }

  // Returns the exit status of zkscan, or -1 if the shell did not exit normally. args goes into
  // the command unquoted, so callers put their own quotes around paths.
  int Run(const std::string& settings, const std::string& args) {
    // Both output streams go to out.txt, which is truncated on each run, so Output shows only the
    // latest one.
    const std::string cmd = "ZK_ROOT='" + root_.path + "' ZK_SIM_DEVICE=kelvo ZK_SIM_KELVO='" + settings +
                            "' ZK_CLOCK=scaled:1000 " + ZKSCAN_PATH + " -m " + ZK_BUNDLE_DIR +
                            "/quistmodule.bundle --product-id 0x1805 --no-progress --format pnm " + args +
                            " >'" + root_.path + "/out.txt' 2>&1";
    last_ = cmd;
    const int rc = std::system(cmd.c_str());
    // std::system returns a wait status rather than the exit code, so it has to be unpacked before
    // a comparison with 0 or 1.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string Output() const {
    std::ifstream f(root_.path + "/out.txt");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string Path(const std::string& name) const { return root_.path + "/" + name; }

  zktest::SimAccessRoot root_{"zk-zkscan-quist", false};
  std::string last_;
};

TEST_F(QuistZkscan, FlatbedAndAdapterScanToFilesOnEveryModel) {
  const struct {
    const char* model;
    const char* source;
    const char* mode;
    const char* magic;
  } rows[] = {
      {"Quist", "flatbed", "colour", "P6"},      {"Ulbrin", "flatbed", "grey", "P5"},
      {"Vessum", "flatbed", "lineart", "P4"},    {"Quist", "transparency", "colour", "P6"},
      {"Ulbrin", "negative", "grey", "P5"},      {"Vessum", "transparency", "colour", "P6"},
  };
  for (const auto& r : rows) {
    const std::string out = Path(std::string(r.model) + "-" + r.source + ".pnm");
    ASSERT_EQ(Run(std::string("model=") + r.model + ",bulkBytesPerMilli=0",
                  std::string("--source ") + r.source + " --mode " + r.mode +
                      " --resolution 100 -l 5 -t 5 -x 32 -y 20 -o '" + out + "'"),
              0)
        << r.model << " " << r.source << "\n" << last_ << "\n" << Output();
    const Pnm p = ReadPnm(out);
    ASSERT_TRUE(p.ok) << out;
    EXPECT_EQ(p.magic, r.magic);
    // 32 mm at 100 dpi is about 126 pixels and 20 mm about 79 lines. The width may be off by 8,
    // the height only by 2.
    EXPECT_NEAR(double(p.width), 32 / 25.4 * 100, 8) << r.model << " " << r.source;
    EXPECT_NEAR(double(p.height), 20 / 25.4 * 100, 2) << r.model << " " << r.source;
  }
}

TEST_F(QuistZkscan, EachFedPageEndsAtItsOwnLengthInItsOwnFile) {
  // Three sheets of 2, 1.5 and 1 inch; the window is the feeder's longest page.
  ASSERT_EQ(Run("model=Ulbrin,feederPresent=1,bulkBytesPerMilli=0,stack=600+450+300",
                "--source feeder --mode grey --resolution 100 -x 50 -o '" + Path("page.pnm") + "'"),
            0)
      << last_ << "\n" << Output();
  // The stack lengths count 300 to the inch: 600 is 2 inches, hence 200 lines at 100 dpi, and 450
  // and 300 give 150 and 100.
  const unsigned heights[] = {200, 150, 100};
  for (int i = 0; i < 3; ++i) {
    const Pnm p = ReadPnm(Path("page-" + std::to_string(i + 1) + ".pnm"));
    ASSERT_TRUE(p.ok) << i << "\n" << Output();
    EXPECT_EQ(p.height, heights[i]) << "page " << i + 1;
    // Grey takes one byte per pixel, so a page whose header promises more lines than were written
    // fails here.
    EXPECT_EQ(p.dataBytes, size_t(p.width) * p.height);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("page-4.pnm")));
}

TEST_F(QuistZkscan, PagesLongerThanTheAreaAskedForEachGiveThatArea) {
  // Each 900 sheet is 3 inches, or 300 lines, while the 25 mm window is only about 98, so the
  // window and not the paper ends the page.
  ASSERT_EQ(Run("model=Quist,feederPresent=1,bulkBytesPerMilli=0,stack=900+900",
                "--source feeder --mode colour --resolution 100 -x 40 -y 25 -o '" + Path("cut.pnm") + "'"),
            0)
      << last_ << "\n" << Output();
  for (int i = 1; i <= 2; ++i) {
    const Pnm p = ReadPnm(Path("cut-" + std::to_string(i) + ".pnm"));
    ASSERT_TRUE(p.ok) << i << "\n" << Output();
    EXPECT_NEAR(double(p.height), 25 / 25.4 * 100, 2);
    EXPECT_EQ(p.dataBytes, size_t(p.width) * p.height * 3);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("cut-3.pnm")));
}

TEST_F(QuistZkscan, DuplexIsRefusedWhereTheFeederCannotTurnTheSheet) {
  EXPECT_EQ(Run("model=Vessum,feederPresent=1,bulkBytesPerMilli=0,stack=600",
                "--source feeder --duplex --mode grey --resolution 100 -x 40 -y 25 -o '" + Path("no.pnm") + "'"),
            1);
  EXPECT_NE(Output().find("does not scan two-sided"), std::string::npos) << Output();
}

TEST_F(QuistZkscan, DuplexWritesEachSideOfEverySheet) {
  ASSERT_EQ(Run("model=Quist,feederPresent=1,bulkBytesPerMilli=0,stack=600/500+300",
                "--source feeder --duplex --mode grey --resolution 100 -x 50 -o '" + Path("side.pnm") + "'"),
            0)
      << last_ << "\n" << Output();
  int sides = 0;
  // The bound of 6 lies above the expected 4, so surplus files would be counted too. Counting
  // stops at the first gap in the numbers.
  for (int i = 1; i <= 6; ++i) {
    if (!std::filesystem::exists(Path("side-" + std::to_string(i) + ".pnm"))) break;
    EXPECT_TRUE(ReadPnm(Path("side-" + std::to_string(i) + ".pnm")).ok) << i;
    ++sides;
  }
  EXPECT_EQ(sides, 4) << Output();
}

TEST_F(QuistZkscan, VessumsPlatenIsFedAndEjectedAroundEachPage) {
  ASSERT_EQ(Run("model=Vessum,feederPresent=1,bulkBytesPerMilli=0,stack=600+600",
                "--source feeder --mode grey --resolution 100 -x 50 -y 40 -o '" + Path("platen.pnm") + "'"),
            0)
      << last_ << "\n" << Output();
  for (int i = 1; i <= 2; ++i) {
    const Pnm p = ReadPnm(Path("platen-" + std::to_string(i) + ".pnm"));
    ASSERT_TRUE(p.ok) << i << "\n" << Output();
    // 40 mm is about 157 lines, less than the 200 that a 600 sheet could give.
    EXPECT_NEAR(double(p.height), 40 / 25.4 * 100, 2);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("platen-3.pnm"))) << Output();
}

}  // namespace

// zkscan scans through velkmodule and the real velkdriver against the
// simulated RTS8822 (its optical model on), as a person runs it: a cold open
// that calibrates, colour and grey to files that are read back, and an absent
// scanner named by its device error.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "SimDriverRoot.h"

namespace {

class VelkZkscan : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok); }

  int Run(const std::string& settings, const std::string& args) {
    const std::string cmd = "ZK_ROOT='" + root_.path + "' ZK_SIM_DEVICE=rts8822 ZK_SIM_RTS8822='" + settings +
                            "' ZK_CLOCK=scaled:20 " + ZKSCAN_PATH + " -m " + ZK_BUNDLE_DIR +
                            "/velkmodule.bundle --product-id 0x8822 --no-progress --format pnm " + args + " >'" +
                            root_.path + "/out.txt' 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  std::string Output() const {
    std::ifstream f(root_.path + "/out.txt");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The header of a binary PNM file.
  static bool Header(const std::string& path, std::string& magic, unsigned& width, unsigned& height) {
    std::ifstream f(path, std::ios::binary);
    return bool(f >> magic >> width >> height);
  }
  std::string Path(const std::string& name) const { return root_.path + "/" + name; }

  zktest::SimDriverRoot root_{"zk-zkscan-velk", VELKDRIVER_BUNDLE_PATH, false};
};

TEST_F(VelkZkscan, ColourAndGreyScanToFilesFromACalibratedStart) {
  const struct {
    const char* mode;
    const char* magic;
  } rows[] = {{"colour", "P6"}, {"grey", "P5"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    const std::string out = Path(std::string(r.mode) + ".pnm");
    ASSERT_EQ(Run("optical=1", std::string("--mode ") + r.mode + " --resolution 150 -x 50 -y 20 -o '" + out + "'"), 0)
        << Output();
    std::string magic;
    unsigned width = 0, height = 0;
    ASSERT_TRUE(Header(out, magic, width, height)) << Output();
    EXPECT_EQ(magic, r.magic);
    EXPECT_NEAR(width, 295u, 2u);   // 50 mm at 150 dpi
    EXPECT_NEAR(height, 118u, 2u);  // 20 mm
  }
}

TEST_F(VelkZkscan, AnAbsentScannerIsNamedByItsDeviceError) {
  const std::string out = Path("none.pnm");
  EXPECT_NE(Run("optical=1,fault.absent=1", "--mode colour --resolution 150 -x 20 -y 20 -o '" + out + "'"), 0);
  EXPECT_NE(Output().find("device error (3)"), std::string::npos) << Output();
  EXPECT_FALSE(std::ifstream(out).good()) << "no file for a failed scan";
}

}  // namespace

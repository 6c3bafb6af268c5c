// zkscan scans through morxmodule with the simulated Genesys controller on
// the bus, in each mode, the same way a person runs it for picturefeed.
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "SimAccessRoot.h"

namespace {

namespace fs = std::filesystem;

struct PngInfo {
  bool ok = false;
  png_uint_32 width = 0, height = 0;
  int depth = 0, colour = 0;
};

PngInfo ReadHeader(const std::string& path) {
  PngInfo info;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return info;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop pi = png ? png_create_info_struct(png) : nullptr;
  if (png && pi && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, f);
    png_read_info(png, pi);
    info.width = png_get_image_width(png, pi);
    info.height = png_get_image_height(png, pi);
    info.depth = png_get_bit_depth(png, pi);
    info.colour = png_get_color_type(png, pi);
    info.ok = true;
  }
  png_destroy_read_struct(&png, pi ? &pi : nullptr, nullptr);
  std::fclose(f);
  return info;
}

struct ModeCase {
  const char* mode;
  int depth;
  int colour;
};

class IntegrationZkscanMorx : public ::testing::TestWithParam<ModeCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok); }
  zktest::SimAccessRoot root_{"zk-zkscan-morx", false};
};

TEST_P(IntegrationZkscanMorx, ScansToAPicture) {
  const ModeCase c = GetParam();
  const std::string out = root_.path + "/scan.png";
  // A scaled clock: the lamp warm-up and calibration waits pass quickly
  // while the simulated controller keeps its timing.
  const std::string cmd = "ZK_ROOT='" + root_.path + "' ZK_SIM_DEVICE=genesys ZK_CLOCK=scaled:1000 " + ZKSCAN_PATH +
                          " -m " + ZK_BUNDLE_DIR + "/morxmodule.bundle --no-progress --mode " + c.mode +
                          " --resolution 75 -l 10 -t 10 -x 50 -y 40 -o '" + out + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const PngInfo info = ReadHeader(out);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.depth, c.depth);
  EXPECT_EQ(info.colour, c.colour);
  // 50 x 40 mm at 75 dpi, give or take the module's alignment of the width.
  EXPECT_NEAR(double(info.width), 50 / 25.4 * 75, 8);
  EXPECT_NEAR(double(info.height), 40 / 25.4 * 75, 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, IntegrationZkscanMorx,
                         ::testing::Values(ModeCase{"colour", 8, PNG_COLOR_TYPE_RGB},
                                           ModeCase{"grey", 8, PNG_COLOR_TYPE_GRAY},
                                           ModeCase{"lineart", 1, PNG_COLOR_TYPE_GRAY}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace

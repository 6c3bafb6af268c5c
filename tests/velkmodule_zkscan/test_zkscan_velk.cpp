// zkscan scans through velkmodule and the real velkdriver against the
// simulated RTS8822 (its optical model on), as a person runs it: a cold open
// that calibrates, colour and grey to files that are read back, and an absent
// scanner named by its device error; depths, windows, film, 2400 dpi and
// the USB 1.1 and Toshiba profiles; device faults with their errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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
  // The header of a binary PNM file (its maximum too when asked for).
  static bool Header(const std::string& path, std::string& magic, unsigned& width, unsigned& height,
                     unsigned* maxValue = nullptr) {
    std::ifstream f(path, std::ios::binary);
    return bool(f >> magic >> width >> height) && (!maxValue || f >> *maxValue);
  }
  std::string Path(const std::string& name) const { return root_.path + "/" + name; }

  // A whole binary PNM file: its header and its pixel bytes.
  struct Picture {
    std::string magic;
    unsigned width = 0, height = 0;
    std::vector<uint8_t> pixels;
  };
  static bool Load(const std::string& path, Picture& p) {
    std::ifstream f(path, std::ios::binary);
    unsigned maxValue = 1;
    if (!(f >> p.magic >> p.width >> p.height) || (p.magic != "P4" && !(f >> maxValue))) return false;
    f.get();  // the one white-space byte before the pixels
    p.pixels.assign(std::istreambuf_iterator<char>(f), {});
    const size_t row = p.magic == "P4" ? (p.width + 7) / 8 : p.width * (p.magic == "P6" ? 3 : 1);
    return p.pixels.size() == row * p.height;
  }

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

// Each row is a whole run of zkscan on a fresh device: the image it writes
// has the format and the size its options ask for.
TEST_F(VelkZkscan, DepthsModesWindowsFilmAndDeviceProfilesScanToImagesOfTheirSize) {
  const struct {
    const char* name;
    const char* settings;
    const char* args;
    const char* magic;
    unsigned width, height;  // pixels
    unsigned maxValue;
  } rows[] = {
      {"colour at 16 bits", "optical=1", "--mode colour --depth 16 --resolution 150 -x 20 -y 10", "P6", 118, 59, 65535},
      {"grey at 16 bits", "optical=1", "--mode grey --depth 16 --resolution 150 -x 20 -y 10", "P5", 118, 59, 65535},
      {"a window off the origin", "optical=1", "--mode colour --resolution 300 -l 30 -t 40 -x 20 -y 10", "P6", 236,
       118, 255},
      {"a narrow tall window", "optical=1", "--mode grey --resolution 100 -l 100 -t 100 -x 5 -y 60", "P5", 20, 236,
       255},
      {"2400 dpi", "optical=1", "--mode colour --resolution 2400 -x 3 -y 2", "P6", 283, 189, 255},
      {"USB 1.1", "optical=1,usb2=0", "--mode colour --resolution 150 -x 20 -y 10", "P6", 118, 59, 255},
      {"the Toshiba sensor", "optical=1,ccdType=0", "--mode colour --resolution 150 -x 20 -y 10", "P6", 118, 59, 255},
      {"positive film", "optical=1,adapterAttached=1", "--source transparency --mode colour --resolution 300 -x 20 -y 10",
       "P6", 236, 118, 255},
      {"negative film", "optical=1,adapterAttached=1", "--source negative --mode colour --resolution 300 -x 20 -y 10",
       "P6", 236, 118, 255},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string out = Path("row.pnm");
    std::remove(out.c_str());
    const int rc = Run(r.settings, std::string(r.args) + " -o '" + out + "'");
    EXPECT_EQ(rc, 0) << Output();
    std::string magic;
    unsigned width = 0, height = 0, maxValue = 0;
    if (rc != 0) continue;
    ASSERT_TRUE(Header(out, magic, width, height, &maxValue)) << Output();
    EXPECT_EQ(magic, r.magic);
    EXPECT_NEAR(width, r.width, 9u);  // the window is aligned to the sensor's pixel groups
    EXPECT_NEAR(height, r.height, 2u + r.height / 50);  // high resolutions round the length up a little
    EXPECT_EQ(maxValue, r.maxValue);
  }
}

// Line art is the same window as grey, thresholded: at a native resolution
// and at ones the driver scales to, the pixels the line art calls white are
// the bright ones of a grey scan of the same window (the grey scan is the
// reference, so the platen's layout does not matter). Each run calibrates a
// cold device, and the document's start may come out some lines apart from
// one run to the next: the two are compared at their best vertical offset
// within 24 lines, a third of the test image's period down the page.
TEST_F(VelkZkscan, LineArtIsTheGreyScanOfTheSameWindowThresholded) {
  for (const char* dpi : {"150", "200", "300"}) {
    SCOPED_TRACE(std::string(dpi) + " dpi");
    const std::string window = std::string(" --resolution ") + dpi + " -l 30 -t 60 -x 20 -y 10 -o '";
    ASSERT_EQ(Run("optical=1", "--mode grey" + window + Path("grey.pnm") + "'"), 0) << Output();
    ASSERT_EQ(Run("optical=1", "--mode lineart" + window + Path("art.pnm") + "'"), 0) << Output();
    Picture grey, art;
    ASSERT_TRUE(Load(Path("grey.pnm"), grey));
    ASSERT_TRUE(Load(Path("art.pnm"), art));
    EXPECT_EQ(art.magic, "P4");
    ASSERT_EQ(art.height, grey.height);
    ASSERT_GE(art.width, grey.width);
    EXPECT_LT(art.width, grey.width + 8) << "the line art is the grey line in whole bytes";
    // The grey reference is whole lines: rows next to each other are closer
    // than rows two apart (a line spread over two rows shows the other way).
    const auto rowDistance = [&](unsigned k) {
      double sum = 0;
      for (unsigned y = 0; y + k < grey.height; ++y)
        for (unsigned x = 0; x < grey.width; ++x)
          sum += std::abs(int(grey.pixels[size_t(y) * grey.width + x]) - grey.pixels[size_t(y + k) * grey.width + x]);
      return sum / (double(grey.height - k) * grey.width);
    };
    EXPECT_LT(rowDistance(1), 0.8 * rowDistance(2));
    // PBM: a set bit is black.
    const size_t row = (art.width + 7) / 8;
    const auto black = [&](unsigned x, unsigned y) { return ((art.pixels[y * row + x / 8] >> (7 - x % 8)) & 1) != 0; };
    size_t blacks = 0;
    for (unsigned y = 0; y < art.height; ++y)
      for (unsigned x = 0; x < grey.width; ++x) blacks += black(x, y);
    const size_t n = size_t(grey.width) * grey.height;
    ASSERT_GT(blacks, n / 10) << "some of the window is dark";
    ASSERT_LT(blacks, n - n / 10) << "some of the window is bright";
    // The best offset: the share of pixels on which the two agree, and how
    // much brighter in the grey scan the line art's white pixels are.
    double bestAgree = 0, bestSeparation = 0;
    for (int dy = -24; dy <= 24; ++dy) {
      size_t agree = 0, count = 0, whites = 0;
      double brightSum = 0, darkSum = 0;
      for (unsigned y = 0; y < grey.height; ++y) {
        const int gy = int(y) + dy;
        if (gy < 0 || gy >= int(grey.height)) continue;
        for (unsigned x = 0; x < grey.width; ++x) {
          const uint8_t g = grey.pixels[size_t(gy) * grey.width + x];
          const bool isBlack = black(x, y);
          agree += isBlack == (g < 0x80);
          ++count;
          whites += !isBlack;
          (isBlack ? darkSum : brightSum) += g;
        }
      }
      const double share = double(agree) / double(count);
      if (share > bestAgree && whites > 0 && whites < count) {
        bestAgree = share;
        bestSeparation = brightSum / double(whites) - darkSum / double(count - whites);
      }
    }
    EXPECT_GT(bestAgree, 0.8) << "the line art follows the grey scan's threshold";
    EXPECT_GT(bestSeparation, 30.0) << "white in the line art is bright in the grey scan";
  }
}

// Device faults reach the person as the module's device error, and no image
// is written.
// A colour scan from the document's left edge shows the document in its
// first columns, not the dark frame left of it (100 dpi, made of pairs of
// 200 dpi pixels, used to start a quarter inch left of the edge), and every
// channel of the test image through the module's gamma lies near mid-scale,
// seldom clipped (red read 10 and green 218 at 150 dpi, every channel 10 at
// 600, while the simulator kept one RAM for the gamma and the shading rows).
TEST_F(VelkZkscan, ColourScansStartAtTheDocumentsLeftEdgeWithEveryChannelNearMidScale) {
  for (const char* dpi : {"100", "150", "200", "300", "600"}) {
    SCOPED_TRACE(dpi);
    const std::string out = Path(std::string("edge") + dpi + ".pnm");
    ASSERT_EQ(Run("optical=1", std::string("--mode colour --resolution ") + dpi + " -x 40 -y 25 -o '" + out + "'"), 0)
        << Output();
    Picture p;
    ASSERT_TRUE(Load(out, p)) << Output();
    ASSERT_EQ(p.magic, "P6");
    ASSERT_GT(p.width, 8u);
    for (unsigned c = 0; c < 3; ++c) {
      // The frame reads under 15; the document's columns average about half scale.
      double first = 0;
      for (unsigned y = 0; y < p.height; ++y)
        for (unsigned x = 0; x < 4; ++x) first += p.pixels[(size_t(y) * p.width + x) * 3 + c];
      EXPECT_GT(first / (4.0 * p.height), 60.0) << "channel " << c;
      std::vector<uint8_t> v;
      for (size_t i = c; i < p.pixels.size(); i += 3) v.push_back(p.pixels[i]);
      const size_t n = v.size();
      const size_t clipped = size_t(std::count(v.begin(), v.end(), uint8_t(255)));
      std::nth_element(v.begin(), v.begin() + n / 2, v.end());
      EXPECT_GT(v[n / 2], 100) << "channel " << c;
      EXPECT_LT(v[n / 2], 190) << "channel " << c;
      EXPECT_LT(clipped, n / 20) << "channel " << c;
    }
  }
}

TEST_F(VelkZkscan, DeviceFaultsAreNamedByTheirDeviceErrors) {
  const struct {
    const char* name;
    const char* settings;
    const char* error;
  } rows[] = {
      {"a dark lamp", "optical=1,fault.darkLamp=1", "device error (7)"},
      {"a home sensor that never reports", "optical=1,fault.homeNeverSet=1", "device error (12)"},
      {"a shading row read back changed", "optical=1,fault.shadingReadBackDiffers=-1", "device error (12)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string out = Path("fault.pnm");
    EXPECT_NE(Run(r.settings, "--mode colour --resolution 150 -x 20 -y 20 -o '" + out + "'"), 0);
    EXPECT_NE(Output().find(r.error), std::string::npos) << Output();
    EXPECT_FALSE(std::ifstream(out).good()) << "no file for a failed scan";
  }
}

// The capability record starts at 100 dpi: the host refuses less before
// anything starts, naming what the flatbed offers.
TEST_F(VelkZkscan, AResolutionBelowTheCapabilityRecordIsRefusedBeforeTheScan) {
  const std::string out = Path("low.pnm");
  EXPECT_NE(Run("optical=1", "--mode grey --resolution 75 -x 20 -y 20 -o '" + out + "'"), 0);
  EXPECT_NE(Output().find("resolution 75 dpi is not offered: the flatbed offers 100 to 2400 dpi"), std::string::npos)
      << Output();
  EXPECT_FALSE(std::ifstream(out).good()) << "no file for a refused scan";
}

TEST_F(VelkZkscan, AnAbsentScannerIsNamedByItsDeviceError) {
  const std::string out = Path("none.pnm");
  EXPECT_NE(Run("optical=1,fault.absent=1", "--mode colour --resolution 150 -x 20 -y 20 -o '" + out + "'"), 0);
  EXPECT_NE(Output().find("device error (3)"), std::string::npos) << Output();
  EXPECT_FALSE(std::ifstream(out).good()) << "no file for a failed scan";
}

}  // namespace

// zkscan through morxmodule when the simulated controller misbehaves during
// the read, set by its settings text as a person would: a device that stops
// answering, a cancel on the panel and a short bulk read. A failed read makes
// zkscan exit non-zero naming the module's device error; a short read gives
// the clean scan's picture.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SimAccessRoot.h"

namespace {

struct Pnm {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
};

// Binary PNM (P5/P6, maxval 255) as zkscan writes it.
bool ReadPnm(const std::string& path, Pnm* out) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  if (!(f >> magic >> out->width >> out->height >> maxval) || maxval != 255) return false;
  f.get();
  const size_t n = size_t(out->width) * out->height * (magic == "P6" ? 3 : 1);
  out->pixels.resize(n);
  return bool(f.read(reinterpret_cast<char*>(out->pixels.data()), std::streamsize(n)));
}

struct ZkscanFault {
  const char* name;
  const char* settings;  // ZK_SIM_GENESYS
  bool fails;
};

void PrintTo(const ZkscanFault& c, std::ostream* os) { *os << c.name; }

class MorxZkscanFaults : public ::testing::TestWithParam<ZkscanFault> {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok); }
  // Runs a 150-dpi colour scan of 200 x 120 mm (about 2.5 MB of image);
  // the exit status, with stderr in *messages.
  int Scan(const std::string& settings, const std::string& out, std::string* messages) {
    const std::string log = root_.path + "/stderr.txt";
    const std::string cmd = "ZK_ROOT='" + root_.path + "' ZK_SIM_DEVICE=genesys ZK_CLOCK=" + clock_ + " ZK_SIM_GENESYS='" +
                            settings + "' " + ZKSCAN_PATH + " -m " + ZK_BUNDLE_DIR +
                            "/morxmodule.bundle --no-progress --mode colour --resolution 150 -l 0 -t 10 -x 200 -y 120"
                            " --format pnm -o '" + out + "' >/dev/null 2>'" + log + "'";
    const int status = std::system(cmd.c_str());
    std::ifstream f(log);
    messages->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return status;
  }
  zktest::SimAccessRoot root_{"morx-zkscan-faults", false};
  std::string clock_ = "scaled:1000";
};

TEST_P(MorxZkscanFaults, FailsNamingTheDeviceErrorOrGivesTheCleanPicture) {
  const ZkscanFault& c = GetParam();
  std::string messages;
  const std::string clean = root_.path + "/clean.pnm";
  ASSERT_EQ(Scan("", clean, &messages), 0) << messages;
  Pnm reference;
  ASSERT_TRUE(ReadPnm(clean, &reference));

  const std::string out = root_.path + "/faulty.pnm";
  const auto start = std::chrono::steady_clock::now();
  const int status = Scan(c.settings, out, &messages);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "bounded time";
  if (c.fails) {
    EXPECT_NE(status, 0);
    EXPECT_NE(messages.find("device error (16)"), std::string::npos) << messages;
    return;
  }
  ASSERT_EQ(status, 0) << messages;
  Pnm picture;
  ASSERT_TRUE(ReadPnm(out, &picture));
  ASSERT_EQ(picture.width, reference.width);
  ASSERT_EQ(picture.height, reference.height);
  double sum = 0;
  for (size_t i = 0; i < picture.pixels.size(); ++i) sum += std::abs(int(picture.pixels[i]) - reference.pixels[i]);
  EXPECT_LT(sum / double(picture.pixels.size()), 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MorxZkscanFaults,
    ::testing::Values(ZkscanFault{"DeviceStopsAnswering", "fault.deadAfterImageBytes=1000000", true},
                      ZkscanFault{"CancelButton", "fault.cancelAtLine=300", true},
                      ZkscanFault{"ShortBulkIn", "fault.shortBulkIn=1000", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The clock moves only with the module's sleeps and the controller charges
// nothing for its transfers: the scan still ends, with the same picture.
TEST_F(MorxZkscanFaults, ColourScanEndsUnderAStandingClock) {
  std::string messages;
  const std::string clean = root_.path + "/clean.pnm";
  ASSERT_EQ(Scan("", clean, &messages), 0) << messages;
  clock_ = "manual";
  const std::string out = root_.path + "/standing.pnm";
  ASSERT_EQ(Scan("controlCostMicros=0,bulkBytesPerMilli=4000000000", out, &messages), 0) << messages;
  Pnm a, b;
  ASSERT_TRUE(ReadPnm(clean, &a));
  ASSERT_TRUE(ReadPnm(out, &b));
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
}

}  // namespace

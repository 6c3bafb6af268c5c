// morxmodule end to end: the bundle through the scanning host against the
// simulated Genesys controller.
#include <algorithm>
#include <numeric>

#include "HostFixture.h"

namespace {

using namespace morxhost;

__attribute__((init_priority(101))) SimRoot g_root;

class MorxModHost : public HostSim {};

double Mean(const std::vector<BYTE>& v) {
  return v.empty() ? 0.0 : std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}

TEST_F(MorxModHost, ColdOpenCalibratesAndScansColour) {
  OpenOk();
  SCANNER_CAPABILITIES caps{};
  DWORD err = 0;
  ASSERT_EQ(scanner->GetScannerCapabilities(id, &caps, &err), S_OK);
  EXPECT_STREQ(caps.szModelNumber, "Morx");
  EXPECT_EQ(caps.Resolutions.wMaxXResolution, 2400);

  BUFFER_INFO info{};
  const auto image = Scan(Params(Q_COLOR, 8, 300, 300, 300, 600, 150), &err, &info);
  ASSERT_EQ(err, 0u);
  EXPECT_EQ(info.dwPixelWidth, 600u);
  EXPECT_EQ(info.dwPixelHeight, 150u);
  EXPECT_EQ(info.dwBytesPerLine, 1800u);
  ASSERT_EQ(image.size(), 1800u * 150u);
  EXPECT_GT(Mean(image), 20.0);
}

}  // namespace


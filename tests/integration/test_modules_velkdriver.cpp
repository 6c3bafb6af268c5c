// velkmodule on the real velkdriver and the simulated RTS8822, loaded into
// one host process with morxmodule (on the simulated Genesys controller),
// picturefeed and the shell module: each keeps its own session and its own
// log lines, and velkmodule scans while the others come and go. velkdriver
// is never unloaded, so this runs in a process and under a root of its own
// (each test its own process); the scan-data task runs, so the clock is
// scaled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ModulesTogether.h"
#include "ZKVendor.h"
#include "zksim_rts8822.h"

namespace {

class IntegrationVelkdriver : public integration::ModulesTogether {
 protected:
  const zktest::SimDriverRoot& Root() const override { return root_; }
  void SetClock() override { zk::clock::setMode(zk::clock::Mode::Scaled, 20); }
  void SetUp() override {
    ModulesTogether::SetUp();
    zksim::rts8822::Config config;
    config.optical = true;
    rts = zksim::rts8822::replaceShared(config);
    zksim::attach(rts);
  }

  zktest::SimDriverRoot root_{"zk-modules-velk", VELKDRIVER_BUNDLE_PATH, false};
  std::shared_ptr<zksim::rts8822::Rts8822Device> rts;
};

TEST_F(IntegrationVelkdriver, VelkmoduleScansWithItsOwnSessionAndLogBesideTheOthers) {
  const std::string logFile = LogAllToOneFile();
  // velkmodule first, so its device is open before the others load.
  DWORD velkId = 0, morxId = 0, feedId = 0, shellId = 0, err = 0;
  IScanner* velk = Load("velkmodule", kZKRts8822ProductId);
  ASSERT_TRUE(velk);
  ASSERT_EQ(velk->OpenScannerSession(nullptr, 0, &velkId, &err), S_OK) << err;
  IScanner* morx = Load("morxmodule", 0x1605);
  IScanner* feed = Load("picturefeed", 0x1234);
  IScanner* shell = Load("shellmodule", 0x0001);
  ASSERT_TRUE(morx && feed && shell);
  const struct {
    IScanner* scanner;
    DWORD* id;
  } others[] = {{morx, &morxId}, {feed, &feedId}, {shell, &shellId}};
  for (const auto& o : others) ASSERT_EQ(o.scanner->OpenScannerSession(nullptr, 0, o.id, &err), S_OK) << err;

  // velkmodule scans from a cold device while the others close and open.
  SCANNER_PARAMETERS p = Window(Q_COLOR, 150, 300, 60);
  ASSERT_EQ(velk->SetScannerParameters(velkId, &p, &err), S_OK) << err;
  BUFFER_INFO info{};
  ASSERT_EQ(velk->GetBufferInfo(velkId, &p, &info, &err), S_OK) << err;
  ASSERT_EQ(velk->StartScan(velkId, &err), S_OK) << "device error " << err << "\n" << rts->eventText(40);
  EXPECT_EQ(morx->CloseScannerSession(morxId, &err), S_OK);
  EXPECT_EQ(feed->CloseScannerSession(feedId, &err), S_OK);
  std::vector<BYTE> line(info.dwBytesPerLine);
  for (DWORD i = 0; i < info.dwPixelHeight; ++i) {
    if (i == info.dwPixelHeight / 2) {
      ASSERT_EQ(morx->OpenScannerSession(nullptr, 0, &morxId, &err), S_OK) << err;
    }
    ASSERT_EQ(velk->ReadScan(velkId, line.data(), info.dwBytesPerLine, &err), S_OK) << "line " << i << " err " << err;
  }
  EXPECT_EQ(velk->StopScan(velkId, &err), S_OK) << err;
  BYTE lit = 0;
  EXPECT_EQ(velk->GetLampStatus(velkId, &lit, &err), S_OK) << err;

  // Closing velkmodule's session leaves morxmodule's open, and the reverse
  // held above; velkmodule's session is gone after its close.
  EXPECT_EQ(velk->CloseScannerSession(velkId, &err), S_OK);
  SCANNER_CAPABILITIES caps{};
  EXPECT_EQ(morx->GetScannerCapabilities(morxId, &caps, &err), S_OK) << err;
  EXPECT_NE(caps.Resolutions.wOpticalResolution, 0);
  EXPECT_EQ(velk->GetLampStatus(velkId, &lit, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_SESSION);
  EXPECT_EQ(shell->CloseScannerSession(shellId, &err), S_OK);
  EXPECT_EQ(morx->CloseScannerSession(morxId, &err), S_OK);

  EXPECT_EQ(rts->violations(), 0u) << rts->eventText(40);
  EXPECT_EQ(rts->refusedRequests(), 0u) << rts->eventText(40);
  EXPECT_EQ(zksim::genesys::shared()->count(zksim::genesys::EventKind::Violation), 0u);

  const std::string log = ReadAll(logFile);
  EXPECT_NE(log.find("+++zkvyVelk::StartScan"), std::string::npos);
  EXPECT_NE(log.find("---zkvyVelk::CloseScannerSession"), std::string::npos);
  EXPECT_NE(log.find("+++quillon::OpenScannerSession"), std::string::npos);
}

}  // namespace

// Device modules loaded into one host process: each keeps its own session,
// its own session id and its own life, whatever the others do. Every module
// carries its own copy of the common library, so a session template static
// shared between them would show here as one module seeing another's session.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FakeVelkDriver.h"
#include "ModulesTogether.h"
#include "ZKVendor.h"
#include "zkbundle.h"
#if ZK_WITH_QUIST
#include "zksim_kelvo.h"
#endif

namespace {

class IntegrationModules : public integration::ModulesTogether {
 protected:
  const zktest::SimDriverRoot& Root() const override { return root_; }

  // velkmodule finds the test driver at velkdriver's place.
  zktest::SimDriverRoot root_{"zk-modules", FAKEVELK_BUNDLE_PATH, false};
};

TEST_F(IntegrationModules, SessionsStaySeparate) {
  IScanner* morx = Load("morxmodule", 0x1605);
  IScanner* feed = Load("picturefeed", 0x1234);
  IScanner* shell = Load("shellmodule", 0x0001);
  ASSERT_TRUE(morx && feed && shell);

  DWORD morxId = 0, feedId = 0, shellId = 0, err = 0;
  ASSERT_EQ(morx->OpenScannerSession(nullptr, 0, &morxId, &err), S_OK) << err;
  ASSERT_EQ(feed->OpenScannerSession(nullptr, 0, &feedId, &err), S_OK) << err;
  ASSERT_EQ(shell->OpenScannerSession(nullptr, 0, &shellId, &err), S_OK) << err;
  // Ids are the low 32 bits of each session's address, so they only must
  // not be 0; whether the sessions are apart shows in what follows.
  EXPECT_NE(morxId, 0u);
  EXPECT_NE(feedId, 0u);
  EXPECT_NE(shellId, 0u);

  // Closing picturefeed's session leaves the others working.
  EXPECT_EQ(feed->CloseScannerSession(feedId, &err), S_OK);
  SCANNER_CAPABILITIES caps{};
  EXPECT_EQ(morx->GetScannerCapabilities(morxId, &caps, &err), S_OK) << err;
  EXPECT_NE(caps.Resolutions.wOpticalResolution, 0);

  // A second picturefeed session is a new first open, not a count on
  // morxmodule's session, and closing it leaves morxmodule's open.
  DWORD feedId2 = 0;
  ASSERT_EQ(feed->OpenScannerSession(nullptr, 0, &feedId2, &err), S_OK) << err;
  EXPECT_EQ(feed->CloseScannerSession(feedId2, &err), S_OK);
  EXPECT_EQ(morx->GetScannerCapabilities(morxId, &caps, &err), S_OK) << err;
  EXPECT_EQ(shell->CloseScannerSession(shellId, &err), S_OK);
  EXPECT_EQ(morx->CloseScannerSession(morxId, &err), S_OK);
}

TEST_F(IntegrationModules, VelkmoduleKeepsItsOwnSessionAndLogBesideTheOthers) {
  const std::string logFile = LogAllToOneFile();

  IScanner* velk = Load("velkmodule", kZKRts8822ProductId);
  IScanner* morx = Load("morxmodule", 0x1605);
  IScanner* feed = Load("picturefeed", 0x1234);
  IScanner* shell = Load("shellmodule", 0x0001);
  ASSERT_TRUE(velk && morx && feed && shell);
  auto bundle = zk::Bundle::open(root_.driverPath);
  ASSERT_TRUE(bundle);
  auto* driver = reinterpret_cast<fakevelk::PFN_Control>(bundle->function("FakeVelkControl"))();
  ASSERT_NE(driver, nullptr);

  DWORD velkId = 0, morxId = 0, feedId = 0, shellId = 0, err = 0;
  ASSERT_EQ(velk->OpenScannerSession(nullptr, 0, &velkId, &err), S_OK) << err;
  ASSERT_EQ(morx->OpenScannerSession(nullptr, 0, &morxId, &err), S_OK) << err;
  ASSERT_EQ(feed->OpenScannerSession(nullptr, 0, &feedId, &err), S_OK) << err;
  ASSERT_EQ(shell->OpenScannerSession(nullptr, 0, &shellId, &err), S_OK) << err;
  EXPECT_EQ(driver->Count(RT_OP_LOAD_FW_ZK), 1u);

  // Closing the others leaves velkmodule's session open, and the reverse.
  EXPECT_EQ(morx->CloseScannerSession(morxId, &err), S_OK);
  EXPECT_EQ(feed->CloseScannerSession(feedId, &err), S_OK);
  BYTE lit = 0;
  EXPECT_EQ(velk->GetLampStatus(velkId, &lit, &err), S_OK) << err;
  EXPECT_EQ(driver->Count(RT_OP_SET_DEVICE_HANDLE), 0u);
  // A new morxmodule session is a first open of its own, not a count on velkmodule's.
  ASSERT_EQ(morx->OpenScannerSession(nullptr, 0, &morxId, &err), S_OK) << err;
  EXPECT_EQ(velk->CloseScannerSession(velkId, &err), S_OK);
  EXPECT_EQ(driver->Count(RT_OP_SET_DEVICE_HANDLE), 1u) << "velkmodule's last close closes its device";
  SCANNER_CAPABILITIES caps{};
  EXPECT_EQ(morx->GetScannerCapabilities(morxId, &caps, &err), S_OK) << err;
  EXPECT_EQ(velk->GetLampStatus(velkId, &lit, &err), E_FAIL);
  EXPECT_EQ(err, QERR_INVALID_SESSION);
  EXPECT_EQ(shell->CloseScannerSession(shellId, &err), S_OK);
  EXPECT_EQ(morx->CloseScannerSession(morxId, &err), S_OK);

  const std::string log = ReadAll(logFile);
  EXPECT_NE(log.find("+++zkvyVelk::OpenScannerSession"), std::string::npos);
  EXPECT_NE(log.find("---zkvyVelk::CloseScannerSession"), std::string::npos);
  EXPECT_NE(log.find("+++quillon::OpenScannerSession"), std::string::npos);
}

#if ZK_WITH_QUIST
// quistmodule beside the others, the simulated Genesys controller and the
// simulated Kelvo scanner both on the bus: each module's traffic reaches its
// own scanner, however the calls of the two interleave.
TEST_F(IntegrationModules, QuistmoduleAndMorxmoduleKeepTheirOwnScannerWithInterleavedCalls) {
  zksim::kelvo::Config kc;
  kc.bulkBytesPerMilli = 0;
  auto kelvo = zksim::kelvo::replaceShared(kc);
  zksim::attach(kelvo);
  auto genesys = zksim::genesys::shared();

  IScanner* morx = Load("morxmodule", 0x1605);
  IScanner* quist = Load("quistmodule", 0x1805);
  IScanner* feed = Load("picturefeed", 0x1234);
  IScanner* shell = Load("shellmodule", 0x0001);
  ASSERT_TRUE(morx && quist && feed && shell);

  DWORD morxId = 0, quistId = 0, feedId = 0, shellId = 0, err = 0;
  ASSERT_EQ(morx->OpenScannerSession(nullptr, 0, &morxId, &err), S_OK) << err;
  // quistmodule's open comes after morxmodule's and before morxmodule's
  // next device call: a shared selection would send that call to the Kelvo.
  ASSERT_EQ(quist->OpenScannerSession(nullptr, 0, &quistId, &err), S_OK) << err;
  ASSERT_EQ(feed->OpenScannerSession(nullptr, 0, &feedId, &err), S_OK) << err;
  ASSERT_EQ(shell->OpenScannerSession(nullptr, 0, &shellId, &err), S_OK) << err;

  SCANNER_PARAMETERS p = Window(Q_GREYSCALE, 100, 300, 90);
  SCANNER_PARAMETERS mp = p;
  mp.wXResolution = mp.wYResolution = 75;
  mp.PixelLeft = mp.PixelTop = 120;
  ASSERT_EQ(quist->SetScannerParameters(quistId, &p, &err), S_OK) << err;
  ASSERT_EQ(morx->SetScannerParameters(morxId, &mp, &err), S_OK) << err;
  BUFFER_INFO qi{}, mi{};
  ASSERT_EQ(quist->GetBufferInfo(quistId, &p, &qi, &err), S_OK) << err;
  ASSERT_EQ(morx->GetBufferInfo(morxId, &mp, &mi, &err), S_OK) << err;
  ASSERT_EQ(quist->StartScan(quistId, &err), S_OK) << err;
  ASSERT_EQ(morx->StartScan(morxId, &err), S_OK) << err;
  // One line of each in turn, until both pages are in.
  std::vector<BYTE> ql(qi.dwBytesPerLine), ml(mi.dwBytesPerLine);
  for (DWORD i = 0; i < std::max(qi.dwPixelHeight, mi.dwPixelHeight); ++i) {
    if (i < qi.dwPixelHeight) {
      ASSERT_EQ(quist->ReadScan(quistId, ql.data(), DWORD(ql.size()), &err), S_OK) << "line " << i << " err " << err;
    }
    if (i < mi.dwPixelHeight) {
      ASSERT_EQ(morx->ReadScan(morxId, ml.data(), DWORD(ml.size()), &err), S_OK) << "line " << i << " err " << err;
    }
  }
  EXPECT_EQ(quist->StopScan(quistId, &err), S_OK) << err;
  EXPECT_EQ(morx->StopScan(morxId, &err), S_OK) << err;
  EXPECT_EQ(kelvo->violations(), 0u) << kelvo->eventText(40);
  EXPECT_EQ(genesys->count(zksim::genesys::EventKind::Violation), 0u);

  EXPECT_EQ(quist->CloseScannerSession(quistId, &err), S_OK) << err;
  EXPECT_EQ(shell->CloseScannerSession(shellId, &err), S_OK);
  EXPECT_EQ(feed->CloseScannerSession(feedId, &err), S_OK);
  EXPECT_EQ(morx->CloseScannerSession(morxId, &err), S_OK) << err;
}
#endif

}  // namespace

// The scan-data task: stop, a full ring, retries, a FIFO that never fills
// and start failures. Runs on the scaled clock; CI runs it under TSan too.
#include <chrono>

#include "IOUSBLib.h"
#include "MacMemory.h"
#include "Multiprocessing.h"
#include "ScanFixture.h"

using namespace velkdriver;
using velktest::Request;
using zksim::rts8822::testSample;

namespace {

class VelkTask : public velktest::VelkScanFixture {
 protected:
  // A scan that produces no data, so the task waits for the FIFO.
  zksim::rts8822::Faults neverFill() {
    auto f = sim->faults();
    f.fifoNeverFills = true;
    sim->setFaults(f);
    return f;
  }
};

// The coded image, colour 8-bit, as the plain reader delivers it.
bool codedColour(const std::vector<u8>& out, u32 width, u32 lines) {
  for (u32 i = 0; i < lines; ++i)
    for (u32 j = 0; j < width; ++j)
      for (int c = 0; c < 3; ++c)
        if (out[(size_t(i) * width + j) * 3 + c] != testSample(c, i, j) >> 8) return false;
  return true;
}

TEST_F(VelkTask, StoppingATaskThatWaitsForDataEndsItWithinASecond) {
  neverFill();
  Request q;
  q.lines = 200;
  begin(q);
  const auto t0 = std::chrono::steady_clock::now();
  chip->CdImageStopScan();
  const double realSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(realSeconds * 20.0, 1.5);  // the scaled clock runs 20 times fast
  EXPECT_EQ(zkMPLiveTasks(), 0);
}

TEST_F(VelkTask, ClosingTheChannelEndsARunningTaskFirst) {
  neverFill();
  Request q;
  q.lines = 400;
  begin(q);
  EXPECT_EQ(chip->CdUSBCloseDriver(), 0u);
  EXPECT_EQ(zkMPLiveTasks(), 0);
  EXPECT_EQ(zkIOOpenDevices(), 0);
}

TEST_F(VelkTask, ExactlyOneHundredAndThirtyPiecesFillTheRingToTheBrimAndReadBackWhole) {
  // 3 x 1360 x 2054 = 130 x 64,464 bytes.
  Request q;
  q.width = 1360;
  q.lines = 2054;
  const u32 line = begin(q);
  ASSERT_EQ(chip->scanTotalBytes, 130ull * 64464);
  // The task fills the ring without a reader; then the reader takes it all.
  for (int i = 0; i < 400 && sim->imageBytesSent() < chip->scanTotalBytes; ++i) zk::clock::sleepMicros(50'000);
  EXPECT_EQ(sim->imageBytesSent(), chip->scanTotalBytes);
  std::vector<u8> out(size_t(line) * q.lines);
  const u32 length = u32(out.size());
  EXPECT_EQ(chip->CdImageGetData(out.data(), &length), 0u);
  chip->CdImageStopScan();
  EXPECT_TRUE(codedColour(out, q.width, q.lines));
}

TEST_F(VelkTask, TheDefaultSetUpLengthGivesFifoSetUpsOfFourPieces) {
  chip->dmaSetLength = 0x40000;
  Request q;
  q.width = 1360;
  q.lines = 200;  // 816,000 bytes: three set-ups of four pieces and the rest
  sim->clearEvents();
  u32 st = 1;
  auto out = scan(q, &st);
  ASSERT_EQ(st, 0u);
  std::vector<uint32_t> fifo;
  for (auto& e : sim->events(zksim::rts8822::EventKind::DmaSetup))
    if (e.text.find("fifo") != std::string::npos) fifo.push_back(e.b);
  ASSERT_EQ(fifo.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fifo[i], 257856u);
  EXPECT_EQ(fifo[3], 816000u - 3 * 257856u);
  EXPECT_TRUE(codedColour(out, q.width, q.lines));
}

TEST_F(VelkTask, APieceThatDoesNotRespondIsReadAgainAndTheImageStaysWhole) {
  auto f = sim->faults();
  f.bulkNotResponding = 2;
  sim->setFaults(f);
  Request q;
  q.lines = 40;
  u32 st = 1;
  auto out = scan(q, &st);
  EXPECT_EQ(st, 0u);
  EXPECT_TRUE(codedColour(out, q.width, q.lines));
}

TEST_F(VelkTask, AFifoThatNeverFillsFailsTheReadInsteadOfHanging) {
  neverFill();
  Request q;
  q.lines = 20;
  u32 st = 0;
  scan(q, &st);
  EXPECT_NE(st, 0u);
  EXPECT_EQ(zkMPLiveTasks(), 0);
}

TEST_F(VelkTask, WhileTheTaskRunsAFailingOneByteReadIsRetriedWithoutReopening) {
  auto f = neverFill();
  Request q;
  q.lines = 400;
  begin(q);
  f.failOneByteReads = 1;
  sim->setFaults(f);
  zksim::clearTranscript();
  u8 b = 0;
  EXPECT_EQ(chip->USBExecCommand(0x20, 0xE9A0, 1, &b), 0u);
  size_t resets = 0;
  for (auto& e : zksim::transcript()) resets += e.call == "reset";
  EXPECT_EQ(resets, 0u);
  chip->CdImageStopScan();
}

TEST_F(VelkTask, AHardBulkErrorReachesTheReader) {
  auto f = sim->faults();
  f.bulkError = 1;
  sim->setFaults(f);
  Request q;
  u32 st = 0;
  scan(q, &st);
  EXPECT_EQ(st, 101u);
}

TEST_F(VelkTask, StartFailuresAreReportedAndTheReadsRefused) {
  struct Case {
    const char* what;
    int kind;      // the Multiprocessing object that cannot be made, or -1
    int memory;    // temporary-memory requests that fail (-1: all)
    u32 status;
  } cases[] = {
      {"ring", -1, 1, 102},
      {"task", zkMPTaskObject, 0, 123},
      {"queue", zkMPQueueObject, 0, 123},
      {"event", zkMPEventObject, 0, 123},
      {"critical region", zkMPCriticalRegionObject, 0, 123},
  };
  for (const Case& c : cases) {
    Request q;
    u32 started = 0;
    // A scan set up and started once, then stopped, so the next start meets the failure alone.
    begin(q, nullptr, &started);
    ASSERT_EQ(started, 0u) << c.what;
    chip->CdImageStopScan();
    if (c.kind >= 0) zkMPSetCreateFailure(ZKMPObjectKind(c.kind), 1);
    zkSetTempMemoryFailure(c.memory);
    EXPECT_EQ(chip->CdImageStartScan(), c.status) << c.what;
    std::vector<u8> out(1024);
    const u32 length = 1024;
    EXPECT_EQ(chip->CdImageGetData(out.data(), &length), c.status) << c.what;
    zkSetTempMemoryFailure(0);
    if (c.kind >= 0) zkMPSetCreateFailure(ZKMPObjectKind(c.kind), 0);
    chip->CdImageStopScan();
    EXPECT_EQ(zkMPLiveTasks(), 0) << c.what;
  }
}

}  // namespace

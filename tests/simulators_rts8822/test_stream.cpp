// The image stream: sized from the programmed registers in every depth and
// mode, coded by line and column, displaced when the chip does not align the
// rows, counted by the FIFO and refused past the data due.
#include "wire.h"

namespace simrts {
namespace {

using zksim::rts8822::testSample;

uint8_t hi(int c, int64_t line, uint32_t col) { return uint8_t(testSample(c, line, col) >> 8); }

struct ModeCase {
  const char* name;
  uint8_t channelsCode, depthCode, chipData;
  uint32_t lineBytes;  // for 16 pixels
};

const ModeCase kModes[] = {
    {"colour 8", 3, 0, 0x00, 48},
    {"colour 12 packed", 3, 1, 0x00, 72},
    {"colour 16", 3, 2, 0x00, 96},
    {"grey 8 one channel", 1, 0, 0x00, 16},
    {"grey 16 two channels", 2, 2, 0x00, 64},
    {"line art", 1, 3, 0x00, 2},
    {"chip true grey 8", 3, 2, 0x40, 16},
    {"chip true grey 12", 3, 2, 0x48, 24},
    {"chip true grey 16", 3, 2, 0x4C, 32},
    {"chip keeps the data", 3, 0, 0x10, 0},
};

TEST_F(SimTest, TheStreamIsSizedFromTheRegistersInEveryMode) {
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    ScanSetup s;
    s.channelsCode = m.channelsCode;
    s.depthCode = m.depthCode;
    s.chipData = m.chipData;
    std::vector<uint8_t> data = scanAll(s);
    const uint64_t total = uint64_t(m.lineBytes) * s.lines;
    if (m.lineBytes) {
      EXPECT_EQ(dev->currentRun().lineBytes, m.lineBytes);
    }
    EXPECT_EQ(dev->currentRun().totalBytes, total);
    EXPECT_EQ(data.size(), total);
    if (total == 0) continue;
    uint32_t done = 0;
    // One more byte than was due fails at once.
    ASSERT_EQ(wire->fifoSetup(1), zksim::kOk);
    const uint64_t before = dev->violations();
    EXPECT_EQ(wire->bulkIn(data, 2, &done), zksim::kErrPipe);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(dev->violations(), before + 1);
  }
}

// Samples of line 2, pixel 5 in each coding (rows aligned by the chip).
TEST_F(SimTest, SamplesAreCodedByLineAndColumnInEachDepth) {
  const int64_t t = 2;
  const uint32_t j = 5;
  struct Case {
    const char* name;
    uint8_t channelsCode, depthCode, chipData;
    size_t offset;  // of pixel j's first byte in line t
    std::vector<uint8_t> expect;
  } cases[] = {
      {"colour 8", 3, 0, 0, 48 * t + 3 * j, {hi(0, t, j), hi(1, t, j), hi(2, t, j)}},
      {"colour 16 little-endian", 3, 2, 0, 96 * t + 6 * j,
       {uint8_t(testSample(0, t, j)), hi(0, t, j), uint8_t(testSample(1, t, j)), hi(1, t, j)}},
      {"grey 8 reads its row's channel", 1, 0, 0, 16 * t + j, {hi(0, t, j)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanSetup s;
    s.channelsCode = c.channelsCode;
    s.depthCode = c.depthCode;
    s.chipData = c.chipData;
    std::vector<uint8_t> data = scanAll(s);
    ASSERT_GE(data.size(), c.offset + c.expect.size());
    std::vector<uint8_t> got(data.begin() + c.offset, data.begin() + c.offset + c.expect.size());
    EXPECT_EQ(got, c.expect);
  }
}

TEST_F(SimTest, PackedTwelveBitsLineArtAndChipGreyFollowTheirRules) {
  auto scan = [&](uint8_t channelsCode, uint8_t depthCode, uint8_t chipData, uint8_t threshold) {
    ScanSetup s;
    s.channelsCode = channelsCode;
    s.depthCode = depthCode;
    s.chipData = chipData;
    s.threshold = threshold;
    return scanAll(s);
  };
  // 12 bits: two samples in three bytes, the first one's high bits first.
  auto packed = scan(1, 1, 0, 0x80);
  const uint16_t a = testSample(0, 0, 0) >> 4, b = testSample(0, 0, 1) >> 4;
  EXPECT_EQ(packed[0], uint8_t(a >> 4));
  EXPECT_EQ(packed[1], uint8_t((a & 0xF) << 4 | b >> 8));
  EXPECT_EQ(packed[2], uint8_t(b));
  // Line art: pixel 0 in bit 7, 1 when the sample reaches the threshold.
  const uint8_t threshold = 0x08;
  auto art = scan(1, 3, 0, threshold);
  for (uint32_t p = 0; p < 16; ++p)
    EXPECT_EQ((art[p / 8] >> (7 - p % 8)) & 1, hi(0, 0, p) >= threshold ? 1 : 0) << p;
  // Chip true grey: one weighted sample a pixel.
  auto grey = scan(3, 2, 0x40, 0x80);
  const uint32_t sum = 30 * testSample(0, 1, 3) + 59 * testSample(1, 1, 3) + 11 * testSample(2, 1, 3);
  EXPECT_EQ(grey[16 + 3], uint8_t((sum / 100) >> 8));
}

TEST_F(SimTest, UnalignedRowsAndStaggerAreDisplacedByTheSensorGeometry) {
  ScanSetup s;
  s.lines = 20;
  s.delay = 0;  // the chip does not align: the host arranges
  std::vector<uint8_t> data = scanAll(s);
  EXPECT_EQ(dev->currentRun().yDpi, 2400u);
  EXPECT_EQ(dev->currentRun().rowDistance, 12u);
  EXPECT_EQ(dev->currentRun().stagger, 4u);
  ASSERT_EQ(data.size(), 48u * 20);
  auto at = [&](uint32_t line, uint32_t pixel, int c) { return data[48 * line + 3 * pixel + c]; };
  struct Case {
    uint32_t line, pixel;
    int channel;
    int64_t documentLine;
  } cases[] = {
      {15, 2, 0, 15},      // row 0: no delay
      {15, 2, 1, 3},       // row 1: 12 lines behind
      {15, 2, 2, -9},      // row 2: 24 lines behind, before the document: black
      {15, 3, 0, 11},      // odd pixel: 4 more
      {15, 3, 1, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(at(c.line, c.pixel, c.channel), hi(c.channel, c.documentLine, c.pixel))
        << c.line << " " << c.pixel << " " << c.channel;
}

// The sensor's stagger is 4 lines at 2400 lines per inch: fewer scan lines
// at lower resolutions, none from 300 down (odd pixels used to lag 4 scan
// lines at every resolution, a sawtooth on every unaligned colour scan).
TEST_F(SimTest, TheStaggerScalesWithTheScanResolution) {
  struct Case {
    uint8_t stepDivider;
    uint32_t yDpi, stagger;
  } cases[] = {{0, 2400, 4}, {1, 1200, 2}, {3, 600, 1}, {7, 300, 0}, {23, 100, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yDpi);
    ScanSetup s;
    s.lines = 20;
    s.channelsCode = 1;  // grey: only the stagger displaces
    s.delay = 0;
    s.stepDivider = c.stepDivider;
    std::vector<uint8_t> data = scanAll(s);
    ASSERT_EQ(dev->currentRun().yDpi, c.yDpi);
    EXPECT_EQ(dev->currentRun().stagger, c.stagger);
    ASSERT_EQ(data.size(), 16u * 20);
    EXPECT_EQ(data[16 * 15 + 2], hi(0, 15, 2)) << "even pixel";
    EXPECT_EQ(data[16 * 15 + 3], hi(0, 15 - int64_t(c.stagger), 3)) << "odd pixel";
  }
}

TEST_F(SimTest, TheFifoCountsUnitsOfThirtyTwoTimesTheChannelsRoundedUpAtTheEnd) {
  struct Case {
    const char* name;
    uint8_t channelsCode, depthCode, chipData;
    uint32_t pixels;
    uint32_t unitsNearTheEnd, unitsAtEnd;
  } cases[] = {
      {"colour 8: 120 bytes in 96-byte units", 3, 0, 0, 10, 1, 2},
      {"grey 8: 40 bytes in 32-byte units", 1, 0, 0, 10, 1, 2},
      {"chip true grey 8 counts double", 3, 2, 0x40, 16, 3, 4},
      {"chip true grey 16 counts plain", 3, 2, 0x4C, 16, 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScanSetup s;
    s.pixels = c.pixels;
    s.channelsCode = c.channelsCode;
    s.depthCode = c.depthCode;
    s.chipData = c.chipData;
    program(*wire, s);
    lampOn(*wire);
    ASSERT_TRUE(wire->setBits(0xE800, 0x80, 0x80));
    const uint64_t duration = dev->currentRun().durationMicros;
    zk::clock::advance(duration * 8 / 10);  // each request also charges its time
    EXPECT_EQ(wire->reg(0xE800) & 0x80, 0x80);
    EXPECT_EQ(wire->fifoUnits(), c.unitsNearTheEnd);
    zk::clock::advance(duration);
    EXPECT_EQ(wire->reg(0xE800) & 0x80, 0);
    EXPECT_EQ(wire->fifoUnits(), c.unitsAtEnd);
  }
}

TEST_F(SimTest, AReadAheadOfTheDataWaitsAndAStoppedScanOwesOnlyWhatItMade) {
  ScanSetup s;
  program(*wire, s);
  lampOn(*wire);
  ASSERT_TRUE(wire->setBits(0xE800, 0x80, 0x80));
  const uint32_t total = uint32_t(dev->currentRun().totalBytes);
  ASSERT_EQ(wire->fifoSetup(total / 2), zksim::kOk);
  std::vector<uint8_t> data;
  uint32_t done = 0;
  EXPECT_EQ(wire->bulkIn(data, total, &done), zksim::kErrWouldBlock);
  zk::clock::advance(dev->currentRun().durationMicros / 2);
  ASSERT_TRUE(wire->setBits(0xE800, 0x80, 0x00));  // stopped half-way
  const uint64_t made = dev->imageBytesProduced();
  EXPECT_GT(made, 0u);
  EXPECT_LT(made, total);
  EXPECT_EQ(wire->bulkIn(data, total, &done), zksim::kErrPipe);  // past the data due: at once
  EXPECT_EQ(wire->bulkIn(data, uint32_t(made), &done), zksim::kOk);
  EXPECT_EQ(done, made);
}

TEST_F(SimTest, AnUnlitOrDarkLampReadsBlack) {
  for (bool darkFault : {false, true}) {
    SCOPED_TRACE(darkFault);
    zksim::rts8822::Faults f;
    f.darkLamp = darkFault;
    dev->setFaults(f);
    std::vector<uint8_t> data = scanAll(ScanSetup{}, darkFault);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data, std::vector<uint8_t>(data.size(), 0));
  }
}

TEST_F(SimTest, ACleanScanLeavesNoViolation) {
  ScanSetup s;
  program(*wire, s);
  lampOn(*wire);
  runToEnd();
  const uint32_t total = uint32_t(dev->currentRun().totalBytes);
  for (uint32_t at = 0; at < total; at += 64) {
    ASSERT_EQ(wire->fifoSetup(32), zksim::kOk);
    std::vector<uint8_t> data;
    uint32_t done = 0;
    ASSERT_EQ(wire->bulkIn(data, 64, &done), zksim::kOk);
  }
  uint8_t zero = 0;
  EXPECT_EQ(wire->vendor(false, 8, 0, 0, 1, &zero), zksim::kOk);  // end of image DMA
  EXPECT_EQ(dev->imageBytesSent(), total);
  EXPECT_EQ(dev->refusedRequests(), 0u) << dump();
}

}  // namespace
}  // namespace simrts

// Whole scans through the chip layer on the simulated RTS8822: the set-up,
// the scan-data task and the image pipeline give the simulator's coded test
// image back byte for byte. The task runs, so the clock is the scaled one.
#include <cstring>

#include "ChipFixture.h"
#include "ImagePipeline.h"
#include "ScanFixture.h"

using namespace velkdriver;
using velktest::ChipFixture;
using zksim::rts8822::testSample;
using velktest::Request;
using velktest::VelkScanFixture;

namespace {

// The coded sample of channel c at line and column as the depth carries it.
u32 expected(int c, u32 line, u32 column, u8 depth) {
  const u16 v = testSample(c, line, column);
  // The simulator codes 16-bit samples and a lower depth keeps the upper bits: 0xABCD is expected
  // as 0xAB at 8 bits and as 0xABC at 12.
  return depth == 8 ? v >> 8 : depth == 12 ? v >> 4 : v;
}

u32 sampleAt(const std::vector<u8>& out, size_t index, u8 depth) {
  // The index counts samples, not bytes. Above 8 bits a sample fills two bytes, low byte first,
  // and that includes 12-bit data, which is already unpacked here.
  return depth == 8 ? out[index] : u32(out[2 * index] | out[2 * index + 1] << 8);
}

TEST_F(VelkScanFixture, ColourComesBackAsTheCodedImageAtEveryDepth) {
  for (u8 depth : {u8(8), u8(12), u8(16)}) {
    Request q;
    q.depth = depth;
    // Starting from a non-zero status makes a scan that never sets it count as failed.
    u32 st = 1;
    auto out = scan(q, &st);
    ASSERT_EQ(st, 0u) << int(depth);
    // Each wrong sample is counted, but only the first three are printed, because the counter is
    // raised inside the condition after the comparison has failed.
    int bad = 0;
    for (u32 i = 0; i < q.lines; ++i)
      for (u32 j = 0; j < q.width; ++j)
        for (int c = 0; c < 3; ++c)
          if (sampleAt(out, (size_t(i) * q.width + j) * 3 + c, depth) != expected(c, i, j, depth) && bad++ < 3)
            ADD_FAILURE() << "depth " << int(depth) << " line " << i << " px " << j << " ch " << c;
    EXPECT_EQ(bad, 0) << int(depth);
    const u64 sent = sim->imageBytesSent();
    // At 12 bits the chip sends two samples in three bytes, whereas the total counts them unpacked
    // as four, hence the factor 3 / 4.
    EXPECT_EQ(sent, depth == 12 ? chip->scanTotalBytes * 3 / 4 : chip->scanTotalBytes) << int(depth);
  }
}

TEST_F(VelkScanFixture, GreyLineArtAndTrueGreyComeBackFromTheChip) {
  struct Case {
    u8 mode, depth, channel;
    u8 stagger = 0;  // odd pixels this many lines later, undone by the even/odd merge (at 2400 dpi)
    u8 arrange = 1;
    u32 width = 64;
  } cases[] = {{1, 8, 1},    {1, 16, 0},   {1, 12, 2},      {2, 8, 1},      {1, 8, 3},
               {1, 16, 3},   {2, 8, 3},    {1, 8, 1, 4, 2}, {1, 16, 2, 4, 2}, {2, 8, 1, 4, 1},
               // An odd sample count: the last sample of the even/odd merge comes from the even row.
               {1, 8, 1, 4, 2, 61}};
  for (const Case& c : cases) {
    Request q;
    q.colorMode = c.mode;
    q.depth = c.depth;
    q.channel = c.channel;
    q.stagger = c.stagger;
    q.arrange = c.arrange;
    q.lines = 8;
    q.width = c.width;
    if (c.stagger) q.dpi = 2400;
    auto cfg = sim->config();
    // The simulated sensor must be staggered by the same number of lines as the request says. It
    // is set for each case, zero included, so that no case inherits the value of the one before.
    cfg.staggerLines = c.stagger;
    sim->setConfig(cfg);
    u32 st = 1;
    auto out = scan(q, &st);
    ASSERT_EQ(st, 0u) << int(c.mode) << "/" << int(c.depth) << "/" << int(c.channel) << " stagger " << int(c.stagger) << "\n" << sim->eventText(12);
    int bad = 0;
    for (u32 i = 0; i < q.lines; ++i)
      for (u32 j = 0; j < q.width; ++j) {
        u32 want, got;
        if (c.channel == 3) {
          u32 sum = 0;
          const u32 w[3] = {30, 59, 11};
          for (int k = 0; k < 3; ++k) sum += w[k] * testSample(k, i, j);
          // The weights add up to 100, so the sum stays below 6,553,600 and fits 32 bits. Weighing
          // is done on full 16-bit samples and the depth is cut afterwards; the other order would
          // round differently.
          const u16 v = u16(sum / 100);
          if (c.mode == 2) {
            want = (v >> 8) >= 0x80;
            got = (out[(size_t(i) * q.width + j) / 8] >> (7 - j % 8)) & 1;
          } else {
            want = c.depth == 8 ? v >> 8 : v;
            got = sampleAt(out, size_t(i) * q.width + j, c.depth);
          }
        } else if (c.mode == 2) {
          want = (testSample(c.channel, i, j) >> 8) >= 0x80;
          got = (out[(size_t(i) * q.width + j) / 8] >> (7 - j % 8)) & 1;
        } else {
          want = expected(c.channel, i, j, c.depth);
          got = sampleAt(out, size_t(i) * q.width + j, c.depth);
        }
        if (want != got && bad++ < 3)
          ADD_FAILURE() << int(c.mode) << "/" << int(c.depth) << "/" << int(c.channel) << " line " << i << " px "
                        << j << ": " << got << " want " << want;
      }
    EXPECT_EQ(bad, 0);
  }
}

TEST_F(VelkScanFixture, SoftwareArrangementAtTwentyFourHundredDpiUndoesRowsAndStagger) {
  struct Case {
    u8 stagger;
  } cases[] = {{0}, {4}};
  for (const Case& c : cases) {
    Request q;
    q.dpi = 2400;
    q.arrange = 2;
    q.stagger = c.stagger;
    q.lines = 10;
    // Request and simulator change together again, so both cases must give the same image: neither
    // the row distance nor the stagger may be left in it.
    auto cfg = sim->config();
    cfg.staggerLines = c.stagger;
    sim->setConfig(cfg);
    u32 st = 1;
    auto out = scan(q, &st);
    ASSERT_EQ(st, 0u) << int(c.stagger);
    int bad = 0;
    for (u32 i = 0; i < q.lines; ++i)
      for (u32 j = 0; j < q.width; ++j)
        for (int ch = 0; ch < 3; ++ch)
          if (out[(size_t(i) * q.width + j) * 3 + ch] != expected(ch, i, j, 8) && bad++ < 3)
            ADD_FAILURE() << "stagger " << int(c.stagger) << " line " << i << " px " << j << " ch " << ch;
    EXPECT_EQ(bad, 0);
  }
}

TEST_F(VelkScanFixture, AResolutionBetweenNativeOnesIsScaledFromTheNextHigher) {
  Request q;
  q.dpi = 150;
  q.width = 60;
  u32 st = 1;
  _SCAN_IMAGE_INFO info{};
  auto out = scan(q, &st, &info);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(chip->scaleMode, 1);
  EXPECT_EQ(info.xDpi, 200);
  // The line size follows the 60 pixels asked for and not the wider native line.
  EXPECT_EQ(info.lineBytes, 3u * 60);
  // The first output pixel of line 0 averages native pixels 0 and 1 (150/200).
  const u32 want = (150 * expected(0, 0, 0, 8) + 50 * expected(0, 0, 1, 8)) / 200;
  const u32 next = (150 * expected(0, 1, 0, 8) + 50 * expected(0, 1, 1, 8)) / 200;
  // Columns are scaled first and lines second, both with weights 150 and 50. Each step truncates,
  // so the expected value is built in the same two steps; a single weighted sum of four samples
  // could differ by one.
  EXPECT_EQ(out[0], (150 * want + 50 * next) / 200);
}

TEST_F(VelkScanFixture, EveryModeOfEveryMainProfileGetsExactlyTheBytesItAwaits) {
  const char* profiles[] = {"s_RtIniFile.ini", "t_RtIniFile.ini", "s_USB1IniFile.ini", "t_USB1IniFile.ini"};
  const u16 dpis[] = {2400, 1200, 600, 300, 200, 100};
  for (const char* p : profiles) {
    load(p);
    for (u8 mode = 0; mode <= 2; ++mode)
      for (u16 dpi : dpis) {
        Request q;
        q.colorMode = mode;
        q.dpi = dpi;
        // A width of 32 already meets the padding of line art, so the same small request serves
        // all three modes.
        q.width = 32;
        q.lines = 2;
        u32 st = 1;
        scan(q, &st);
        // A failed expectation does not stop the loops, so one run reports every profile, mode and
        // resolution that fails.
        EXPECT_EQ(st, 0u) << p << " mode " << int(mode) << " " << dpi;
        EXPECT_EQ(sim->imageBytesSent(), chip->scanTotalBytes) << p << " mode " << int(mode) << " " << dpi;
      }
  }
  EXPECT_EQ(sim->refusedRequests(), 0u);
}

}  // namespace

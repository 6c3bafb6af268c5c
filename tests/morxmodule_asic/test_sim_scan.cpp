// Scan programming, line reads and cancel, and the shading and gamma
// downloads of the Asic layer on the simulated controller.
#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "SimFixture.h"

using namespace morx;
using namespace morxtest;
using zksim::genesys::EventKind;

namespace {
// GCC reserves priorities below 101, so this is the earliest slot a program may ask for: the
// object is constructed before namespace-scope objects with a higher priority or none, whichever
// translation unit they are in.
__attribute__((init_priority(101))) SimRoot g_root;

// Baseline set-up that the tests copy and then alter. The braces zero the fields not set here, so
// Mono and the SeparatedExposure entries start at 0. With 300 pixels, three channels and 8 bits a
// line comes to 900 bytes, the size that the buffers below rely on.
sKesstoParam ColourScan() {
  sKesstoParam p{};
  p.ScanBeginPixel = 1200;
  p.ScanLinePixels = 300;
  p.ScanBeginLine = 1000;
  p.TotalScanLines = 12;
  p.PixelResolution = 300;
  p.MotorResolution = 300;
  p.PixelWidth = PW_8;
  p.ExposureTime = 14.08f;
  p.LumpPixels = 1;
  p.DummyLines = 0;
  p.DriverByte = 0x8000;
  p.Features = kFeatAcceleration | kFeatAlignColor;
  return p;
}
}  // namespace

TEST_F(MorxAsicSim, ColourScanDeliversWholeLines) {
  ASSERT_TRUE(BringUp());
  sKesstoParam p = ColourScan();
  BYTE size = 0;
  ASSERT_TRUE(asic->SetScanParameter(&size, &p));
  EXPECT_EQ(size, 52);
  EXPECT_TRUE(dev->scanning());
  EXPECT_EQ(asic->ScanRunning(), 1);
  EXPECT_EQ(asic->BytesPerLine(), 900u);
  EXPECT_EQ(asic->ScanParameters().PixelWidth, 8);  // replaced by its bits
  // The simulator's own view of the scan is compared with the members of the Asic layer, so a
  // set-up that is consistent only on the host side does not pass.
  const auto g = dev->currentScan();
  EXPECT_EQ(g.pixels, 300u);
  EXPECT_EQ(g.bytesPerLine, asic->BytesPerLine());
  EXPECT_EQ(g.lines, asic->ScanLength());
  EXPECT_GE(asic->ScanLength(), 12u);  // plus the colour-alignment lines
  // The status block written before the programming.
  EXPECT_EQ(dev->memory(asic->Ctrl().Shared().stateWordAddress + 32, 5), (std::vector<uint8_t>{1, 2, 3, 2, 1}));

  // Filled with zeros, so a sum above zero can come only from bytes written by the read. The 0ull
  // start value makes accumulate add in 64 bits.
  std::vector<BYTE> lines(12 * 900, 0);
  EXPECT_EQ(asic->ReadScanData(12, lines.data(), 0, 0), 0);
  EXPECT_GT(std::accumulate(lines.begin(), lines.end(), 0ull), 0ull);  // the scene is not black
  EXPECT_TRUE(asic->CancelScan());
  EXPECT_FALSE(dev->scanning());
  EXPECT_EQ(asic->ScanRunning(), 0);
  EXPECT_EQ(asic->ScanLength(), 0);
  EXPECT_FALSE(asic->ButtonTimerActive());
  // Nothing to read once the scan has ended.
  EXPECT_EQ(asic->ReadScanData(1, lines.data(), 0, 0), 0);
}

// Assigning Features, rather than adding to it, drops acceleration and colour alignment. The
// length is therefore exactly the 12 lines asked for, and one channel of 300 8-bit pixels gives
// 300 bytes per line.
TEST_F(MorxAsicSim, StillGreyScanKeepsTheCarriage) {
  ASSERT_TRUE(BringUp());
  sKesstoParam p = ColourScan();
  p.Mono = 1;
  p.MonoChannel = 1;
  p.Features = kFeatStillMode;
  // 15 is the largest value that the low four bits of register 0x1E can hold; the stored parameter
  // and the register must both show the cut value.
  p.DummyLines = 20;  // cut to 15
  dev->setCarriagePosition(0);
  BYTE size = 0;
  ASSERT_TRUE(asic->SetScanParameter(&size, &p));
  EXPECT_EQ(asic->ScanParameters().DummyLines, 15);
  EXPECT_EQ(dev->reg(0x1E) & 0x0F, 15);
  EXPECT_EQ(asic->BytesPerLine(), 300u);
  EXPECT_EQ(asic->ScanLength(), 12u);
  EXPECT_FALSE(dev->reg(0x02) & 0x10);  // no motor power
  std::vector<BYTE> lines(12 * 300);
  EXPECT_EQ(asic->ReadScanData(12, lines.data(), 0, 0), 0);
  asic->CancelScan();
  EXPECT_EQ(dev->carriagePosition(), 0);
}

// Values that divide or bound the set-up are refused before anything
// reaches the controller or the Asic's members.
TEST_F(MorxAsicSim, InvalidParametersChangeNothing) {
  ASSERT_TRUE(BringUp());
  const sKesstoParam good = ColourScan();
  // Each entry spoils a fresh copy of the good set-up, so a refusal can be put down to that one
  // change. The lambdas capture nothing, which is what lets them convert to plain function
  // pointers.
  struct Case {
    const char* what;
    void (*spoil)(sKesstoParam&);
  } cases[] = {
      {"lump 0", [](sKesstoParam& p) { p.LumpPixels = 0; }},
      {"x dpi 0", [](sKesstoParam& p) { p.PixelResolution = 0; }},
      {"y dpi 0", [](sKesstoParam& p) { p.MotorResolution = 0; }},
      {"exposure 0", [](sKesstoParam& p) { p.ExposureTime = 0; }},
      {"exposure inf", [](sKesstoParam& p) { p.ExposureTime = std::numeric_limits<float>::infinity(); }},
      {"negative separated", [](sKesstoParam& p) { p.SeparatedExposure[1] = -1; }},
      {"margin past 16 bits", [](sKesstoParam& p) {
         p.ScanBeginPixel = 60000;
         p.ScanLinePixels = 2000;
       }},
      {"channel 3", [](sKesstoParam& p) {
         // 3 is the first index past the three colour channels. Mono is set along with it so that
         // the case describes a single-channel scan.
         p.Mono = 1;
         p.MonoChannel = 3;
       }},
  };
  for (const auto& c : cases) {
    sKesstoParam p = good;
    c.spoil(p);
    // An unchanged request count across the call shows that the refusal came before any control
    // traffic. The count is taken anew for each case.
    const uint64_t before = dev->controlRequests();
    BYTE size = 0;
    EXPECT_FALSE(asic->SetScanParameter(&size, &p)) << c.what;
    EXPECT_EQ(dev->controlRequests(), before) << c.what;
    // Still 0 because no set-up has succeeded in this test; a successful SetScanParameter placed
    // before the loop would break this check.
    EXPECT_EQ(asic->ScanParameters().ExposureTime, 0) << c.what;
    EXPECT_EQ(asic->ScanRunning(), 0) << c.what;
  }
  EXPECT_FALSE(asic->SetScanParameter(nullptr, nullptr));
}

// A controller that never hands over data does not hold the set-up for
// ever: the start gives up after its deadline and ends the scan.
TEST_F(MorxAsicSim, StuckHandshakeEndsTheStart) {
  ASSERT_TRUE(BringUp());
  // This is a copy, so the change takes effect only with setFaults. It is made after BringUp,
  // which has to run with a working handshake.
  auto f = dev->faults();
  f.handshakeStuck = true;
  dev->setFaults(f);
  sKesstoParam p = ColourScan();
  BYTE size = 0;
  const uint64_t t0 = NowMs();
  EXPECT_FALSE(asic->SetScanParameter(&size, &p));
  const uint64_t waited = NowMs() - t0;
  // The lower bound proves that the start used its full deadline instead of failing early; the
  // upper one leaves a second for the remaining work of the set-up and the clean-up.
  EXPECT_GE(waited, Asic::kScanStartTimeoutMs);
  EXPECT_LT(waited, Asic::kScanStartTimeoutMs + 1000);
  EXPECT_EQ(asic->ScanRunning(), 0);
  EXPECT_EQ(asic->ScanLength(), 0);
  EXPECT_FALSE(dev->scanning());
}

TEST_F(MorxAsicSim, RepeatedParametersChangeOnlyTheLength) {
  ASSERT_TRUE(BringUp());
  sKesstoParam p = ColourScan();
  p.Features = kFeatStillMode;
  BYTE size = 0;
  ASSERT_TRUE(asic->SetScanParameter(&size, &p));
  const DWORD bytes = asic->BytesPerLine();
  std::vector<BYTE> lines(12 * bytes);
  asic->ReadScanData(12, lines.data(), 0, 0);
  // The repeat flag is added to the same still mode, and the scan is not cancelled in between.
  // Without colour alignment the new length is exactly 5, and the buffer sized for 12 lines is
  // large enough for the second read.
  p.Features = kFeatStillMode | kFeatRepeatParams;
  p.TotalScanLines = 5;
  ASSERT_TRUE(asic->SetScanParameter(&size, &p));
  EXPECT_EQ(asic->ScanLength(), 5u);
  EXPECT_EQ(asic->BytesPerLine(), bytes);
  EXPECT_EQ(asic->ReadScanData(5, lines.data(), 0, 0), 0);
  asic->CancelScan();
}

TEST_F(MorxAsicSim, ShadingDownloadSkipsTheLastTwoWordsOfEachBlock) {
  ASSERT_TRUE(BringUp());
  const DWORD plane = Asic::kShadingPlaneWords;
  std::vector<WORD> dark(3 * plane, 1000), white(3 * plane, 9000);
  // Each colour has its own plane of kShadingPlaneWords words, and the last word of a white plane
  // holds the target level instead of a pixel.
  for (int c = 0; c < 3; ++c) white[c * plane + plane - 1] = 16000;  // targets
  // These two pixels reach the edges of the gain division. At pixel 5 white minus dark is 1000 -
  // 1000 = 0 and the gain saturates at 0xFFFF; at pixel 6 it is 500 - 1000, below zero, and the
  // gain becomes 0.
  white[5] = 1000;  // no light above the dark level at pixel 5, red
  white[6] = 500;   // white below dark at pixel 6, red
  ASSERT_TRUE(asic->DownLoadShadingData(0, 300, dark.data()));
  ASSERT_TRUE(asic->DownLoadShadingData(1, 300, white.data()));
  const WORD* table = asic->ShadingTable();
  EXPECT_EQ(table[0], 1000);
  // Gain base 0x2000 (up to eight-fold) or, with register 0x06 bit 3, 0x4000.
  const float base = (dev->reg(0x06) & 0x08) ? 16384.0f : 8192.0f;
  // The target is divided by white minus dark: 16000 / (9000 - 1000) = 2, giving 16384 with the
  // lower base and 32768 with the higher one. The dark level is not taken off the target.
  EXPECT_EQ(table[1], static_cast<WORD>(16000.0f / 8000.0f * base));
  // The table interleaves the colours as pairs of dark and gain, so a pair starts at 2 * (3 *
  // pixel + channel). Red at pixel 5 has its dark word at 30 and its gain at 31.
  EXPECT_EQ(table[2 * (3 * 5) + 1], 0xFFFF);
  EXPECT_EQ(table[2 * (3 * 6) + 1], 0);
  const WORD* image = asic->ShadingImage();
  // One pixel takes six words, a dark and gain pair for each of three colours. The offset pixels
  // ahead of the data are filled with pairs of 0 and 0xFFFF, which the loop checks.
  const DWORD k0 = asic->Driver().GetShadingOffsetPixels() * 6u;
  for (DWORD i = 0; i + 1 < k0; i += 2) {
    EXPECT_EQ(image[i], 0);
    EXPECT_EQ(image[i + 1], 0xFFFF);
  }
  EXPECT_EQ(image[k0], 1000);
  EXPECT_EQ(image[k0 + 1], table[1]);
  // The first block carries (510 - k0) / 2 pairs, then two words are skipped.
  const DWORD firstBlockPairs = (510 - k0 % 510) / 2;
  // For example, k0 = 60 gives (510 - 60) / 2 = 225 pairs and skip = 60 + 450 = 510. Words 510 and
  // 511 stay zero and the data resumes at 512.
  const DWORD skip = k0 + 2 * firstBlockPairs;
  EXPECT_EQ(image[skip], 0);
  EXPECT_EQ(image[skip + 1], 0);
  EXPECT_EQ(image[skip + 2], 1000);  // the next pair goes on behind them
  // Sent to buffer address 0 up to the last pair, in the controller's order.
  const auto sent = dev->memory(0, 2 * (skip + 4));
  // k0 counts words while the returned memory is bytes, hence the factor 2. Copying avoids reading
  // a WORD through a byte pointer.
  WORD first;
  std::memcpy(&first, sent.data() + 2 * k0, 2);
  EXPECT_EQ(first, 1000);
  EXPECT_FALSE(dev->reg(0x01) & 0x02);
}

TEST_F(MorxAsicSim, GammaDownloadCollectsTheFlags) {
  ASSERT_TRUE(BringUp());
  std::vector<BYTE> tables(3 * 65536);
  for (DWORD j = 0; j < 65536; ++j) {
    tables[j] = static_cast<BYTE>(j >> 8);                 // full linear
    // Runs from 16 up to 16 + 127 = 143, so it neither starts at 0 nor reaches 255.
    tables[65536 + j] = static_cast<BYTE>(16 + (j >> 9));  // lifted and short: flags 1 and 2
    tables[2 * 65536 + j] = static_cast<BYTE>(255 - (j >> 8));  // falling
  }
  ASSERT_TRUE(asic->DownLoadGammaTable(tables.data()));
  // ConvertGamma needs somewhere to put its 256 words; only the returned flags are used here.
  WORD probe[256];
  const DWORD red = GLAPI::ConvertGamma(tables.data(), probe);
  const DWORD green = GLAPI::ConvertGamma(tables.data() + 65536, probe);
  const DWORD blue = GLAPI::ConvertGamma(tables.data() + 2 * 65536, probe);
  // Flag 1 lands in bits 2, 1 and 0 for red, green and blue, flag 2 in bits 5, 4 and 3, and flag 4
  // of any colour in the shared bit 0x40. Green with flags 1 and 2 thus adds 0x02 and 0x10.
  BYTE expect = 0;
  const DWORD flags[3] = {red, green, blue};
  for (int i = 1; i <= 3; ++i) {
    if (flags[i - 1] & 1) expect |= static_cast<BYTE>(1 << (3 - i));
    if (flags[i - 1] & 2) expect |= static_cast<BYTE>(1 << (6 - i));
    if (flags[i - 1] & 4) expect |= 0x40;
  }
  // These checks pin the flags themselves. Without them the register comparison would also hold if
  // ConvertGamma reported nothing and the register stayed 0.
  EXPECT_EQ(green & 3, 3u);
  EXPECT_TRUE(blue & 4);
  EXPECT_EQ(dev->reg(0x08), expect);
  EXPECT_EQ(dev->sram(0x100, 256).size(), 256u);
}

TEST_F(MorxAsicSim, AutoRunMotorFeeds) {
  ASSERT_TRUE(BringUp());
  // The expected feed is feedPerFactor * factor - minus. With a factor of 2, 10 steps give 20 - 8
  // = 12 and 2000 steps give 4000 - 1020 = 2980. The request for 3 steps is raised to 5, and -700
  // feeds 700 with the direction bit set.
  struct Case {
    float stepTime;
    int16_t steps;
    LONGLONG feedPerFactor, minus;
  } cases[] = {{0, 8, 8, 6}, {0, 10, 10, 8}, {0, 2000, 2000, 1020}, {1.2f, 3, 5, 8}, {1.2f, -700, 700, 8}};
  for (const auto& c : cases) {
    ASSERT_TRUE(asic->AutoRunMotor(c.stepTime, c.steps));
    const INT which = (asic->Ctrl().Image(0x02) & 0x08) ? 1 : 0;
    const INT factor = asic->Ctrl().GetMotorStepStyle(which);
    // The feed is an 18-bit number spread over three registers, so only the two lowest bits of
    // 0x3D count.
    const DWORD feed = (dev->reg(0x3D) << 16 | dev->reg(0x3E) << 8 | dev->reg(0x3F)) & 0x3FFFF;
    EXPECT_EQ(static_cast<LONGLONG>(feed), c.feedPerFactor * factor - c.minus) << c.steps;
    EXPECT_EQ((dev->reg(0x02) & 0x04) != 0, c.steps < 0) << c.steps;
    // The motor has to be at rest before the next case programs its own feed.
    asic->Ctrl().WaitMotorStop();
  }
}

TEST_F(MorxAsicSim, GoHomeStartsNoMotionAtHome) {
  ASSERT_TRUE(BringUp());
  dev->setCarriagePosition(0);
  // Drops the events recorded during bring-up, so the count of motor runs below covers only the
  // homing call.
  dev->clearEvents();
  EXPECT_TRUE(asic->StartAutoGoHome(1.2f));
  EXPECT_EQ(dev->count(EventKind::MotorRun), 0u);
  dev->setCarriagePosition(3000);
  EXPECT_TRUE(asic->StartAutoGoHome(0));
  EXPECT_TRUE(asic->GetMotorStatus());
  EXPECT_TRUE(dev->reg(0x02) & 0x04);  // backward
  asic->Ctrl().WaitMotorStop();
  EXPECT_TRUE(asic->GetHomeSensorStatus());
}

// The panel's cancel line seen during an aligned scan stops the controller
// and ends the read with 1; the key is cleared on the micro.
TEST_F(MorxAsicSim, CancelButtonInterruptsTheRead) {
  ASSERT_TRUE(BringUp());
  // The fault is armed before the scan is programmed, so the cancel line appears while the 12-line
  // read is in progress.
  auto f = dev->faults();
  f.cancelAtLine = 2;
  dev->setFaults(f);
  sKesstoParam p = ColourScan();
  BYTE size = 0;
  ASSERT_TRUE(asic->SetScanParameter(&size, &p));
  ASSERT_TRUE(asic->ButtonTimerActive());
  std::vector<BYTE> lines(12 * 900);
  EXPECT_EQ(asic->ReadScanData(12, lines.data(), 0, 0), 1);
  EXPECT_FALSE(dev->reg(0x01) & 0x01);  // scanning switched off
  // Other bus commands may be logged as well, so one starting with 0x54 anywhere in the log is
  // enough. The size test keeps e.data[0] from being read on an empty payload.
  bool cleared = false;
  for (const auto& e : dev->events(EventKind::BusCommand))
    cleared = cleared || (e.data.size() >= 1 && e.data[0] == 0x54);
  EXPECT_TRUE(cleared);
  asic->CancelScan();
}

// Without a scanner on the bus the bring-up fails instead of answering
// success for requests that never went out.
TEST_F(MorxAsicSim, NoScannerFailsTheBringUp) {
  // Detaching has to come before BringUp, so that the bring-up itself meets the empty bus.
  zksim::detachAll();
  EXPECT_FALSE(BringUp());
}

// The alignment lines on top of the longest scan do not wrap the length.
TEST_F(MorxAsicSim, LongestScanLengthStaysWide) {
  ASSERT_TRUE(BringUp());
  sKesstoParam p = ColourScan();
  p.TotalScanLines = 65535;
  BYTE size = 0;
  ASSERT_TRUE(asic->SetScanParameter(&size, &p));
  // Without alignment lines the total would still fit in 16 bits and the test would prove nothing.
  // With 8 of them, for instance, a 16-bit sum would wrap from 65543 to 7.
  EXPECT_GT(asic->AlignmentLines(), 0u);
  EXPECT_EQ(asic->ScanLength(), 65535u + asic->AlignmentLines());
  EXPECT_EQ(dev->currentScan().lines, asic->ScanLength());
  asic->CancelScan();
  // A repeated programming keeps the alignment lines of the set-up.
  p.Features |= kFeatRepeatParams;
  // CancelScan has set the length back to 0, so the repeat must build it again from the new line
  // count and the alignment lines kept from the first set-up.
  p.TotalScanLines = 10;
  ASSERT_TRUE(asic->SetScanParameter(&size, &p));
  EXPECT_EQ(asic->ScanLength(), 10u + asic->AlignmentLines());
  asic->CancelScan();
}

TEST_F(MorxAsicSim, SeparatedExposurePerChannel) {
  ASSERT_TRUE(BringUp());
  sKesstoParam p = ColourScan();
  p.SeparatedExposure[0] = 10.0f;
  p.SeparatedExposure[1] = 12.0f;
  p.SeparatedExposure[2] = 14.08f;
  BYTE size = 0;
  ASSERT_TRUE(asic->SetScanParameter(&size, &p));
  const double period = asic->PixelPeriod();
  // Each channel's value is C minus its own exposure in units of four pixel periods, so a shorter
  // exposure gives a larger value. The third channel equals ExposureTime and comes out at exactly
  // 25, whatever the period. Each quotient is truncated on its own; subtracting before the cast
  // could differ by one.
  const INT C = static_cast<INT>(p.ExposureTime / period / 4) + 25;
  for (int c = 0; c < 3; ++c)
    EXPECT_EQ(asic->SeparatedExposures()[c], static_cast<int16_t>(C - static_cast<INT>(p.SeparatedExposure[c] / period / 4)))
        << c;
  EXPECT_EQ(dev->reg(0x1C) & 0x03, 2);  // tg 4
  EXPECT_EQ(dev->reg(0x17) >> 6, 2);    // TG mode 2
  asic->CancelScan();
}

TEST_F(MorxAsicSim, ScanSpeedModes) {
  ASSERT_TRUE(BringUp());
  // Still mode runs without motor power, and no flag at all means a moving scan without
  // acceleration. Both expect 1 in the two back-track registers, while the accelerated case leaves
  // their values open.
  struct Case {
    DWORD features;
    bool motorPower;
    bool backTrackOne;  // registers 0x22 and 0x23 set to 1
  } cases[] = {{kFeatStillMode, false, true}, {0, true, true}, {kFeatAcceleration, true, false}};
  for (const auto& c : cases) {
    sKesstoParam p = ColourScan();
    p.Features = c.features;
    BYTE size = 0;
    ASSERT_TRUE(asic->SetScanParameter(&size, &p)) << c.features;
    EXPECT_EQ((dev->reg(0x02) & 0x10) != 0, c.motorPower) << c.features;
    if (c.backTrackOne) {
      EXPECT_EQ(dev->reg(0x22), 1) << c.features;
      EXPECT_EQ(dev->reg(0x23), 1) << c.features;
    }
    EXPECT_EQ(dev->currentScan().pixels, 300u) << c.features;
    std::vector<BYTE> lines(2 * asic->BytesPerLine());
    EXPECT_EQ(asic->ReadScanData(2, lines.data(), 0, 0), 0) << c.features;
    // Only 2 of the 12 lines are read, so the scan is ended early, and the carriage must come to
    // rest before the next mode is programmed.
    asic->CancelScan();
    asic->Ctrl().WaitMotorStop();
  }
}

TEST_F(MorxAsicSim, SixteenBitColourAndGreyScans) {
  ASSERT_TRUE(BringUp());
  // 300 pixels of two bytes give 1800 bytes per line in three channels and 600 in one.
  struct Case {
    BYTE mono;
    DWORD bytes;
  } cases[] = {{0, 1800}, {1, 600}};
  for (const auto& c : cases) {
    sKesstoParam p = ColourScan();
    p.PixelWidth = PW_16;
    p.Mono = c.mono;
    p.MonoChannel = 1;
    BYTE size = 0;
    ASSERT_TRUE(asic->SetScanParameter(&size, &p)) << int(c.mono);
    EXPECT_EQ(asic->BytesPerLine(), c.bytes);
    EXPECT_EQ(dev->currentScan().bitsPerSample, 16u);
    EXPECT_EQ(dev->currentScan().bytesPerLine, c.bytes);
    std::vector<BYTE> lines(4 * c.bytes);
    EXPECT_EQ(asic->ReadScanData(4, lines.data(), 0, 0), 0);
    std::vector<WORD> samples(lines.size() / 2);
    std::memcpy(samples.data(), lines.data(), lines.size());
    // A sample above 0x100 needs its high byte, so values of only 8 bits stored in the low byte
    // would not pass.
    EXPECT_GT(*std::max_element(samples.begin(), samples.end()), 0x100) << int(c.mono);
    asic->CancelScan();
    asic->Ctrl().WaitMotorStop();
  }
}

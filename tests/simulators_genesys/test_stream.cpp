// The image stream: line length rebuilt from the registers, exactly the
// programmed lines then short reads, the valid-word count, sample formats,
// port 0x45 as memory or image, cancel on GPIO, the start handshake.
#include "wire.h"

namespace simtest {
namespace {

class SimGenesysStream : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    wire->usbWrite(0x10, 0xA4);
  }
};

struct LineCase {
  const char* what;
  uint16_t dpi, start, end;
  uint8_t dummy, reg04;
  uint32_t pixels, bytesPerLine;
};

TEST_F(SimGenesysStream, LineLengthFollowsTheProgrammedGeometry) {
  // Pixels = (end − start) × dpi / optical; bytes as the depth gives them:
  // × 3 for colour, × 2 per 16-bit sample, / 8 for line art.
  const LineCase cases[] = {
      {"colour 8-bit", 300, 100, 100 + 20400, 12, 0x00, 2550, 7650},
      {"colour 16-bit", 600, 12, 12 + 4 * 5100, 12, 0x40, 5100, 30600},
      {"grey green 8-bit", 150, 0, 16 * 1000, 0, 0x08, 1000, 1000},
      {"grey blue 16-bit", 2400, 40, 40 + 1001, 0, 0x4C, 1001, 2002},
      {"line art", 300, 0, 8 * 1001, 0, 0x88, 1001, 125},
      {"lumped 300 dpi (register at 2400)", 2400, 12, 12 + 2550, 12, 0x00, 2550, 7650},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScanSetup s;
    s.dpi = c.dpi;
    s.start = c.start;
    s.end = c.end;
    s.dummyPixels = c.dummy;
    s.reg04 = c.reg04;
    s.lines = 2;
    programScan(*wire, s);
    auto g = dev->currentScan();
    EXPECT_EQ(c.pixels, g.pixels);
    EXPECT_EQ(c.bytesPerLine, g.bytesPerLine);
    std::vector<uint8_t> img;
    EXPECT_EQ(2 * c.bytesPerLine, wire->readImage(img, 2 * c.bytesPerLine));
    wire->writeReg(0x01, 0x00);
  }
  EXPECT_EQ(0u, violations()) << dumpViolations();
}

TEST_F(SimGenesysStream, ExactlyTheProgrammedLinesThenShortReads) {
  ScanSetup s;
  s.lines = 3;
  programScan(*wire, s);  // 100 pixels colour: 300 bytes per line
  std::vector<uint8_t> img;
  EXPECT_EQ(600u, wire->readImage(img, 600));
  EXPECT_EQ(300u, wire->readImage(img, 600)) << "one line left";
  EXPECT_EQ(0u, wire->readImage(img, 300));
  EXPECT_EQ(900u, dev->imageBytesRead());
}

TEST_F(SimGenesysStream, ValidWordCountIsWhatIsLeftInWords) {
  ScanSetup s;
  s.lines = 10;
  programScan(*wire, s);
  EXPECT_EQ(1500u, wire->readTri(0x42)) << "all 3,000 bytes available at once";
  std::vector<uint8_t> img;
  wire->readImage(img, 1000);
  EXPECT_EQ(1000u, wire->readTri(0x42));
  wire->writeReg(0x01, 0x00);
  EXPECT_EQ(0u, wire->readTri(0x42));

  s.lines = 2000;
  s.dpi = 2400;
  s.end = 1000 + 2000;
  programScan(*wire, s);
  EXPECT_EQ(0x7FFFFu, wire->readTri(0x42)) << "saturates";
}

TEST_F(SimGenesysStream, SixteenBitSamplesAreMostSignificantByteFirst) {
  wire->writeRegs({0x29, 0xFF, 0x03, 0x10});
  zk::clock::advance(20'000'000);
  ScanSetup s;
  s.reg04 = 0x40;
  s.lines = 1;
  s.dpi = 2400;
  s.start = 3000;
  s.end = 3004;
  programScan(*wire, s);
  std::vector<uint8_t> img;
  ASSERT_EQ(24u, wire->readImage(img, 24));
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 3; ++c) {
      uint16_t expected = dev->sampleAt(c, 3000 + k, 0, 0);
      uint16_t got = uint16_t((img[6 * k + 2 * c] << 8) | img[6 * k + 2 * c + 1]);
      EXPECT_EQ(expected, got) << "pixel " << k << " channel " << c;
    }
  }
}

TEST_F(SimGenesysStream, PortReadsMemoryAfterAnAddressElseImage) {
  ASSERT_TRUE(wire->writeBuffer(0x20C0, {0, 0, 0, 1}));
  ScanSetup s;
  s.lines = 2;
  programScan(*wire, s);
  std::vector<uint8_t> got;
  ASSERT_TRUE(wire->readBuffer(0x20C0, got, 6));
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0, 1}), got);
  EXPECT_EQ(0u, dev->imageBytesRead());
  EXPECT_EQ(300u, wire->readImage(got, 300));
  EXPECT_EQ(300u, dev->imageBytesRead());
}

TEST_F(SimGenesysStream, ImageReadWhileIdleIsAViolationAndShort) {
  std::vector<uint8_t> img;
  EXPECT_EQ(0u, wire->readImage(img, 300));
  EXPECT_GE(violations(), 1u);
}

TEST_F(SimGenesysStream, CancelLineGoesLowOnceTheLineWasRead) {
  zksim::genesys::Faults f;
  f.cancelAtLine = 2;
  dev->setFaults(f);
  ScanSetup s;
  s.lines = 6;
  programScan(*wire, s);
  std::vector<int> bit4;
  for (int line = 0; line < 5; ++line) {
    std::vector<uint8_t> img;
    wire->readImage(img, 300);
    uint8_t g = 0;
    wire->gpioRead(&g);
    bit4.push_back((g >> 4) & 1);
  }
  EXPECT_EQ((std::vector<int>{1, 1, 0, 0, 0}), bit4);
  // Clear key releases the latched key.
  wire->initiateBus();
  wire->sendCommand({0x54, 0x00});
  uint8_t g = 0;
  wire->gpioRead(&g);
  EXPECT_EQ(0x10, g & 0x10);
}

TEST_F(SimGenesysStream, StartHandshakeBits) {
  ScanSetup s;
  programScan(*wire, s);
  uint8_t st = wire->reg(0x41);
  EXPECT_EQ(0x10, st & 0x50) << "bit 4 set, bit 6 clear while scanning";
  zksim::genesys::Faults f;
  f.handshakeStuck = true;
  dev->setFaults(f);
  st = wire->reg(0x41);
  EXPECT_EQ(0x40, st & 0x50);
}

// Places the chart so that its first ink square (0.25-0.75 inch across,
// 3.5-4.0 down) starts right behind the white strip (which ends at step 900),
// its left edge just before optical pixel u.
void InkBehindTheStrip(zksim::genesys::Config& c, int32_t u) {
  c.documentLeft = u - int32_t(0.27 * 2400);
  c.documentTop = 900 - int32_t(3.5 * 2400);
}

TEST_F(SimGenesysStream, ColourRowsSeeTheirOwnSceneRows) {
  // At step 890 green and blue still see the white strip (ends at 900), red
  // sees 24 steps ahead, into the document.
  wire->writeRegs({0x29, 0x48, 0x03, 0x10});
  zk::clock::advance(20'000'000);
  for (int32_t rows : {24, 0}) {
    SCOPED_TRACE(rows);
    auto c = dev->config();
    c.colourRowSteps = rows;
    InkBehindTheStrip(c, 5000);
    dev->setConfig(c);
    dev->setCarriagePosition(890);
    ScanSetup s;
    s.lines = 1;
    s.reg04 = 0x40;
    s.start = 5000;
    s.end = 5000 + 8 * 100;
    programScan(*wire, s);
    std::vector<uint8_t> img;
    ASSERT_EQ(600u, wire->readImage(img, 600));
    wire->writeReg(0x01, 0x00);
    double sum[3] = {};
    for (int k = 0; k < 100; ++k) {
      for (int ch = 0; ch < 3; ++ch) sum[ch] += (img[6 * k + 2 * ch] << 8) | img[6 * k + 2 * ch + 1];
    }
    double white[3] = {};
    for (int ch = 0; ch < 3; ++ch) {
      for (int k = 0; k < 100; ++k) white[ch] += dev->sampleAt(ch, 5000 + 8 * k, 500, 0) / 100.0;
    }
    EXPECT_NEAR(white[2], sum[2] / 100, 0.03 * white[2]) << "blue on the strip";
    if (rows) {
      EXPECT_LT(sum[0] / 100, 0.92 * white[0]) << "red already on the document";
    } else {
      EXPECT_NEAR(white[0], sum[0] / 100, 0.03 * white[0]);
    }
  }
}

TEST_F(SimGenesysStream, StaggeredRowsSplitOddAndEvenPixels) {
  // At step 902 the pixels of the leading row see the document, those of the
  // late row (4 steps behind) still the strip: odd ones on the Toshiba CCD,
  // even ones on the Sony.
  wire->writeRegs({0x29, 0x48, 0x03, 0x10});
  zk::clock::advance(20'000'000);
  for (uint8_t ccd : {0, 2}) {
    SCOPED_TRACE(int(ccd));
    auto c = dev->config();
    c.ccdType = ccd;
    InkBehindTheStrip(c, 6000);
    dev->setConfig(c);
    ScanSetup s;
    s.lines = 1;
    s.reg04 = 0x4C;  // 16-bit blue: the row that sees y - 24
    s.dpi = 2400;
    s.start = 6000;
    s.end = 6200;
    dev->setCarriagePosition(902 + 24);
    programScan(*wire, s);
    std::vector<uint8_t> img;
    ASSERT_EQ(400u, wire->readImage(img, 400));
    wire->writeReg(0x01, 0x00);
    double even = 0, odd = 0;
    for (int k = 0; k < 200; ++k) ((k & 1) ? odd : even) += (img[2 * k] << 8) | img[2 * k + 1];
    if (ccd == 0) {
      EXPECT_GT(odd, 1.08 * even) << "odd pixels late: still on the white strip";
    } else {
      EXPECT_GT(even, 1.08 * odd);
    }
  }
}

TEST_F(SimGenesysStream, ModelTimingModesGiveTheWindowWidth) {
  // The engine's margins for model 3: start = first / lump + dummy, end =
  // (first + width × 2400 / dpi) / lump + dummy, resolution register
  // min(2400, dpi × lump). The controller must rebuild the window width.
  struct Mode {
    uint16_t dpi;
    uint8_t lump;
  } modes[] = {{50, 8}, {75, 8}, {100, 8}, {150, 8}, {200, 8}, {300, 8},
               {400, 4}, {600, 4}, {800, 2}, {1200, 2}, {1600, 1}, {2400, 1}};
  const uint16_t first = 803, dummy = 12;
  for (const auto& m : modes) {
    SCOPED_TRACE(m.dpi);
    uint16_t width = uint16_t((uint32_t(m.dpi) * 17 / 2) & ~1u);  // 8.5 inches, even
    if (width > 5000) width = 5000;
    ScanSetup s;
    s.lines = 1;
    s.dpi = uint16_t(std::min<uint32_t>(2400, uint32_t(m.dpi) * m.lump));
    s.start = uint16_t(first / m.lump + dummy);
    s.end = uint16_t((first + uint32_t(width) * 2400 / m.dpi) / m.lump + dummy);
    s.dummyPixels = uint8_t(dummy);
    programScan(*wire, s);
    EXPECT_EQ(width, dev->currentScan().pixels);
    EXPECT_EQ(uint32_t(width) * 3, dev->currentScan().bytesPerLine);
    wire->writeReg(0x01, 0x00);
  }
}

TEST_F(SimGenesysStream, RestartRegisterBeginsANewStreamWhileEnabled) {
  ScanSetup s;
  s.lines = 2;
  programScan(*wire, s);
  std::vector<uint8_t> img;
  wire->readImage(img, 300);
  wire->writeReg(0x01, 0x01);  // enable again without 0x0D: same stream
  EXPECT_EQ(1u, dev->count(EventKind::ScanStart));
  wire->writeRegs({0x0D, 0x01});
  wire->writeReg(0x01, 0x01);
  EXPECT_EQ(2u, dev->count(EventKind::ScanStart));
  EXPECT_EQ(600u, wire->readImage(img, 600));
}

TEST_F(SimGenesysStream, StopAndRestartBeginsANewStream) {
  ScanSetup s;
  s.lines = 2;
  programScan(*wire, s);
  std::vector<uint8_t> img;
  wire->readImage(img, 300);
  wire->writeReg(0x01, 0x00);
  programScan(*wire, s);
  EXPECT_EQ(600u, wire->readImage(img, 600));
  EXPECT_EQ(2u, dev->count(EventKind::ScanStart));
  EXPECT_EQ(1u, dev->count(EventKind::ScanStop));
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

TEST_F(SimGenesysStream, ShortImageReadEndsTheTransfer) {
  ScanSetup s;
  s.lines = 1;
  programScan(*wire, s);
  std::vector<uint8_t> img;
  EXPECT_EQ(300u, wire->readImage(img, 600));
  wire->writeReg(0x01, 0x00);
  programScan(*wire, s);
  EXPECT_EQ(300u, wire->readImage(img, 300));
  EXPECT_EQ(0u, violations()) << dumpViolations();
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

TEST_F(SimGenesysStream, AbsurdWidthIsCutToTheLineBuffer) {
  ScanSetup s;
  s.lines = 1;
  s.dpi = 0xFFFF;
  s.optical = 0x00;  // 600 dpi
  s.start = 0;
  s.end = 0xFFFF;
  programScan(*wire, s);
  EXPECT_EQ(65535u, dev->currentScan().pixels);
  EXPECT_EQ(1u, violations());
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

struct LumpCase {
  const char* what;
  uint8_t reg1e;
  uint16_t start, end;
  uint8_t dummy;
  uint32_t lump;
};

TEST(SimGenesysGeometry, LumpedMarginsCoverLumpOpticalPixels) {
  // Lumped scans divide their margins by the lump; the doubled watchdog
  // nibble of 0x1E marks them, and the window must still lie on the sensor.
  const LumpCase cases[] = {
      {"unlumped template scan", 0x40, 7465, 7465 + 2400, 12, 1},
      {"no watchdog nibble", 0x00, 8, 2678, 12, 1},
      {"8-fold full-width sampler", 0x80, 8 + 12, 2678 + 12, 12, 8},
      {"4-fold full-width sampler", 0x80, 16 + 12, 5356 + 12, 12, 4},
      {"2-fold full-width sampler", 0x80, 32 + 12, 10712 + 12, 12, 2},
      {"8-fold window at the film", 0x83, 1139 + 12, 1588 + 12, 12, 8},
      {"lumped window too wide for 2", 0x80, 0, 21000, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t r[256] = {};
    r[0x05] = 0x80;  // 2400 dpi optical
    r[0x1E] = c.reg1e;
    r[0x30] = uint8_t(c.start >> 8);
    r[0x31] = uint8_t(c.start);
    r[0x32] = uint8_t(c.end >> 8);
    r[0x33] = uint8_t(c.end);
    r[0x34] = c.dummy;
    EXPECT_EQ(zksim::genesys::geometryFromRegisters(r).lump, c.lump);
  }
}

}  // namespace
}  // namespace simtest

// The image stream: geometry from MODE SELECT and SET WINDOW, the line
// layouts and status bytes by depth, channel delays without hardware
// packing, YCC pairs, D as reported, and the feeder stack's pages in one
// stream.
#include <algorithm>

#include "wire.h"

namespace simtest {
namespace {

using zksim::kelvo::scene16;
using zksim::kelvo::scene8;
using zksim::kelvo::sceneBits;
using zksim::kelvo::Sheet;

// One device line as the layout by depth lays it out: d bytes per line,
// channel lines of d / 3 (24) or d / 6 samples (48), each with its status.
Bytes expectedLine(uint8_t bpp, uint32_t d, uint32_t page, int64_t line, int grey, const uint8_t status[3],
                   bool delayed = false) {
  Bytes b;
  // A negative docLine stands for a line before the page began and gives 0xFF samples, which only
  // delayed channels reach. Wide samples go out high byte first.
  auto samples = [&](int channel, int64_t docLine, uint32_t n, bool wide) {
    for (uint32_t x = 0; x < n; ++x) {
      if (wide) {
        uint16_t v = docLine < 0 ? 0xFFFF : scene16(page, channel, docLine, x);
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
      } else {
        b.push_back(docLine < 0 ? 0xFF : scene8(page, channel, docLine, x));
      }
    }
  };
  // The grey depths end in a single status byte, so a line is d + 1 bytes. Colour carries one
  // status after each channel, so it is d + 3, and only there are status[1] and status[2] read and
  // the grey argument ignored.
  switch (bpp) {
    case 1:
      for (uint32_t k = 0; k < d; ++k) b.push_back(sceneBits(page, line, k));
      b.push_back(status[0]);
      break;
    case 8:
      samples(grey, line, d, false);
      b.push_back(status[0]);
      break;
    case 16:
      samples(grey, line, d / 2, true);
      b.push_back(status[0]);
      break;
    default:
      for (int c = 1; c <= 3; ++c) {
        samples(c, delayed ? line - 24 * (c - 1) : line, bpp == 24 ? d / 3 : d / 6, bpp == 48);
        b.push_back(status[c - 1]);
      }
  }
  return b;
}

// Reads a stream and cuts it into lines for comparison with expectedLine(). The feeder tests
// further down build on the same helpers.
class KelvoStream : public SimTest {
 protected:
  // Reads the whole stream plus `extra` bytes of padding in one transfer.
  Bytes readAll(uint64_t extra = 100) {
    Bytes out;
    // The size is taken from the device, so a scan must have been started first. Bytes asked for
    // beyond it still arrive, as padding; pass 0 where the last byte of the result has to be the
    // last status byte.
    EXPECT_TRUE(wire.image(uint32_t(dev->streamBytes() + extra), &out)) << log();
    return out;
  }
  // The index counts lines from the start of the buffer, across page ends. Nothing is
  // bounds-checked: the buffer must hold at least (i + 1) * lineBytes bytes.
  Bytes line(const Bytes& s, uint32_t lineBytes, uint64_t i) {
    return Bytes(s.begin() + long(i * lineBytes), s.begin() + long((i + 1) * lineBytes));
  }
};

// Pixels are width * resX / base and lines are length * resY / base. In the second case 900 * 200
// / 150 gives 1200 lines while the width stays 600; in the third 1200 * 400 / 600 gives 800
// pixels.
TEST_F(KelvoStream, GeometryFollowsLengthAndWidthAtTheResolutionsOverTheBase) {
  struct Case {
    uint16_t base, resX, resY, width, length;
    uint32_t pixels, lines;
  };
  const Case cases[] = {
      {300, 300, 300, 2550, 3300, 2550, 3300},  // A4-ish at 300 dpi
      {150, 150, 200, 600, 900, 600, 1200},     // 150 dpi: nominal 200 over base 150
      {600, 400, 600, 1200, 1800, 800, 1800},   // 400 dpi: the host drops lines
      {2400, 2400, 2400, 5000, 148, 5000, 148}, // a wide strip with 48 lines more
  };
  for (const auto& c : cases) {
    plug(dev->config());
    WindowSpec w;
    w.resX = c.resX;
    w.resY = c.resY;
    w.width = c.width;
    w.length = c.length;
    w.bytesPerLine = c.pixels * 3;
    ASSERT_TRUE(prepare(w, c.base).none()) << log();
    auto g = dev->geometry();
    EXPECT_EQ(g.pixels, c.pixels);
    EXPECT_EQ(g.lines, c.lines);
    EXPECT_EQ(g.d, 3 * c.pixels);
    Bytes a;
    ASSERT_TRUE(wire.read(0x34, 0, 16, &a).none());
    // The data status counts image bytes without the status bytes: 1200 lines of 600 pixels report
    // 1200 * 3 * 600 = 2160000, although each line on the wire is three bytes longer.
    EXPECT_EQ(be32(&a[2]), c.lines * 3 * c.pixels);
  }
}

// With 80 pixels d is 80 * bpp / 8, so 10 bytes at 1 bit and 480 at 48. The line adds one status
// byte for grey and three for colour.
TEST_F(KelvoStream, LinesAreLaidOutByDepthWithTheirStatusBytesThenPadded) {
  struct Case {
    uint8_t bpp;
    uint8_t channel;
    uint32_t d, lineBytes;
  };
  // 80 pixels, 6 lines.
  const Case cases[] = {{1, 3, 10, 11}, {8, 2, 80, 81}, {16, 4, 160, 161}, {24, 3, 240, 243}, {48, 3, 480, 483}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.bpp));
    plug(dev->config());
    WindowSpec w;
    w.bpp = c.bpp;
    w.channel = c.channel;
    ASSERT_TRUE(prepare(w).none());
    EXPECT_EQ(deviceLine(), c.d);
    ASSERT_TRUE(start().none()) << log();
    auto g = dev->geometry();
    EXPECT_EQ(g.lineBytes, c.lineBytes);
    EXPECT_EQ(dev->streamBytes(), 6u * c.lineBytes);
    Bytes s = readAll();
    for (uint32_t i = 0; i < 6; ++i) {
      uint8_t st = i == 5 ? 0xFF : 0x00;  // the last flatbed line carries 0xFF
      const uint8_t sts[3] = {st, st, st};
      EXPECT_EQ(line(s, c.lineBytes, i), expectedLine(c.bpp, c.d, 0, i, c.channel, sts)) << i;
    }
    // readAll() asked for 100 bytes past the sixth line, and those must all be zero.
    EXPECT_TRUE(std::all_of(s.begin() + 6 * c.lineBytes, s.end(), [](uint8_t b) { return b == 0; }));
    ASSERT_TRUE(stop().none());
    EXPECT_FALSE(dev->scanning());
    EXPECT_EQ(violations(), 0u) << log();
  }
}

TEST_F(KelvoStream, WithoutHardwarePackingChannelsArrive24And48LinesLate) {
  for (uint8_t bpp : {uint8_t(24), uint8_t(48)}) {
    plug(dev->config());
    WindowSpec w;
    w.bpp = bpp;
    w.packing = false;
    w.length = 60;
    ASSERT_TRUE(prepare(w).none());
    ASSERT_TRUE(start().none());
    auto g = dev->geometry();
    EXPECT_TRUE(g.delayed);
    Bytes s = readAll(0);
    for (uint32_t i : {0u, 23u, 24u, 47u, 48u, 58u}) {
      const uint8_t sts[3] = {0, 0, 0};
      EXPECT_EQ(line(s, g.lineBytes, i), expectedLine(bpp, g.d, 0, i, 0, sts, true)) << i;
    }
    EXPECT_EQ(violations(), 0u) << log();
  }
}

// Width 5 is rounded up to W = 6. A pair is 6 luma bytes, a status, 12 bytes of luma and chroma,
// and a second status: 20 bytes. Five lines need three pairs, 60 bytes.
TEST_F(KelvoStream, YccComesInLinePairsOfThreeWPlusTwoBytes) {
  WindowSpec w;
  w.width = 5;  // W = 6
  w.length = 5; // three pairs, the last one's second line past the window
  w.ycc = true;
  w.bytesPerLine = 15;
  ASSERT_TRUE(prepare(w).none()) << log();
  ASSERT_TRUE(start().none());
  auto g = dev->geometry();
  EXPECT_EQ(g.lineBytes, 20u);
  EXPECT_EQ(dev->streamBytes(), 60u);
  Bytes s = readAll(0);
  for (uint32_t j = 0; j < 3; ++j) {
    const uint8_t* pair = &s[j * 20];
    for (uint32_t grp = 0; grp < 3; ++grp) {
      auto y = zksim::kelvo::yccGroup(0, j, grp, 5);
      EXPECT_EQ(pair[2 * grp], y.y1[0]);
      EXPECT_EQ(pair[2 * grp + 1], y.y1[1]);
      // The second part starts at byte 7, behind the first status at byte 6. Each group of two
      // pixels takes four bytes there: two luma values, then the signed dr and db, which serve
      // both lines of the pair.
      EXPECT_EQ(pair[7 + 4 * grp], y.y2[0]);
      EXPECT_EQ(pair[7 + 4 * grp + 1], y.y2[1]);
      EXPECT_EQ(int8_t(pair[7 + 4 * grp + 2]), y.dr);
      EXPECT_EQ(int8_t(pair[7 + 4 * grp + 3]), y.db);
    }
    EXPECT_EQ(pair[6], 0x00);
    EXPECT_EQ(pair[19], j == 2 ? 0xFF : 0x00);
  }
  // The host's conversion of the first block gives the scene back closely.
  auto y = zksim::kelvo::yccGroup(0, 0, 0, 5);
  auto t = [](int v) { return v; };
  // dr and db hold half the distance of red and blue from luma, hence the factor 2. Green takes
  // off about 1.02 * dr and 0.39 * db. The halving and the integer divisions lose a little, so the
  // comparison allows a difference of 4.
  int r = y.y1[0] + 2 * y.dr;
  int gr = y.y1[0] - 2 * t(260 * y.dr / 512) - t(200 * y.db / 512);
  int b = y.y1[0] + 2 * y.db;
  EXPECT_NEAR(r, scene8(0, 1, 0, 0), 4);
  EXPECT_NEAR(gr, scene8(0, 2, 0, 0), 4);
  EXPECT_NEAR(b, scene8(0, 3, 0, 0), 4);
}

// A configured length of 0 leaves the 240 bytes that 80 colour pixels need, and the offset is
// added to that: 240 - 6 = 234. A configured 300 replaces it. The window itself stays the same in
// all four cases.
TEST_F(KelvoStream, DeviceLineLengthIsSettableAboveOrBelowTheHostLine) {
  struct Case {
    uint32_t configured;
    int32_t offset;
    uint32_t d;
  };
  const Case cases[] = {{0, 0, 240}, {0, 3, 243}, {0, -6, 234}, {300, 0, 300}};
  for (const auto& c : cases) {
    Config cfg = dev->config();
    cfg.deviceBytesPerLine = c.configured;
    plug(cfg);
    Faults f;
    f.dOffset = c.offset;
    dev->setFaults(f);
    ASSERT_TRUE(prepare(WindowSpec{}).none());
    EXPECT_EQ(deviceLine(), c.d);
    ASSERT_TRUE(start().none());
    // Each channel gets a third of d plus its status, so d = 243 makes lines of 3 * 82 = 246
    // bytes.
    EXPECT_EQ(dev->geometry().lineBytes, 3 * (c.d / 3 + 1));
  }
}

// --- Feeder ------------------------------------------------------------------------

class KelvoFeeder : public KelvoStream {
 protected:
  // The base SetUp() has to run first, because the config is copied from the device it plugs. A
  // back length of 0 means the back is as long as the front; only sheet 1 has its own, 150 against
  // 200.
  void SetUp() override {
    KelvoStream::SetUp();
    Config c = dev->config();
    c.stack = {Sheet{300, 0}, Sheet{200, 150}, Sheet{100, 0}};
    plug(c);
  }
  // The window is 3300 lines long, more than any sheet in the stack, so it is the sheet's end that
  // closes a page and not the window's.
  WindowSpec feederWindow(bool duplex, bool single) {
    WindowSpec w;
    w.method = 3;
    w.duplex = duplex;
    w.singlePage = single;
    w.bpp = 8;
    w.length = 3300;
    w.bytesPerLine = 80;
    return w;
  }
  uint8_t sensor() {
    Bytes a;
    EXPECT_TRUE(wire.read(0x01, 0, 1, &a).none());
    return a[0];
  }
  // Status bytes of the stream's lines that are not ordinary.
  std::vector<std::pair<uint64_t, uint8_t>> marks(const Bytes& s, uint32_t lineBytes) {
    // Looks only at the last byte of each line, so it suits layouts with one status byte. The line
    // numbers run on across pages, and padding behind the stream is not looked at.
    std::vector<std::pair<uint64_t, uint8_t>> out;
    for (uint64_t i = 0; i < dev->streamBytes() / lineBytes; ++i)
      if (uint8_t st = s[(i + 1) * lineBytes - 1]) out.push_back({i, st});
    return out;
  }
};

// Sheets of 300, 200 and 100 lines make 600 lines. A page end with another page behind it is
// marked 0xAA, the final one 0xFF. Scene pages count two per sheet, front and back, so one-sided
// scans show pages 0, 2 and 4.
TEST_F(KelvoFeeder, ThreePagesFollowEachOtherInOneStreamWithoutPadding) {
  EXPECT_EQ(sensor(), 0x40);
  ASSERT_TRUE(prepare(feederWindow(false, false)).none());
  ASSERT_TRUE(start().none()) << log();
  EXPECT_EQ(dev->streamBytes(), 600u * 81);
  Bytes s = readAll(81 * 3);
  using M = std::vector<std::pair<uint64_t, uint8_t>>;
  EXPECT_EQ(marks(s, 81), (M{{299, 0xAA}, {499, 0xAA}, {599, 0xFF}}));
  const uint8_t none[3] = {0, 0, 0};
  // Sheet 1 is scene page 2, its first line right after sheet 0's end.
  EXPECT_EQ(line(s, 81, 300), expectedLine(8, 80, 2, 0, 3, none));
  EXPECT_EQ(line(s, 81, 500), expectedLine(8, 80, 4, 0, 3, none));
  EXPECT_TRUE(std::all_of(s.begin() + 600 * 81, s.end(), [](uint8_t b) { return b == 0; }));
  ASSERT_TRUE(stop().none());
  EXPECT_EQ(sensor(), 0x00);
  EXPECT_EQ(dev->sheetsLeft(), 0u);
  EXPECT_EQ(start().ascq, 2);  // empty
  EXPECT_EQ(violations(), 0u) << log();
}

TEST_F(KelvoFeeder, TheSensorSeesOnlySheetsTheStreamHasNotReached) {
  ASSERT_TRUE(prepare(feederWindow(false, false)).none());
  ASSERT_TRUE(start().none());
  struct Step {
    uint32_t lines;  // read so far
    uint8_t sensor;
    size_t sheets;
  };
  // Sheets of 300, 200 and 100 lines: each leaves the tray with its first line.
  const Step steps[] = {{0, 0x40, 3}, {300, 0x40, 2}, {301, 0x40, 1}, {499, 0x40, 1}, {500, 0x40, 1}, {501, 0x00, 0}, {600, 0x00, 0}};
  uint32_t read = 0;
  for (const auto& st : steps) {
    // The steps give running totals, so only the difference is read; the first step reads nothing.
    if (st.lines > read) {
      Bytes b;
      ASSERT_TRUE(wire.image((st.lines - read) * 81, &b));
      read = st.lines;
    }
    EXPECT_EQ(sensor(), st.sensor) << st.lines;
    EXPECT_EQ(dev->sheetsLeft(), st.sheets) << st.lines;
  }
  EXPECT_EQ(violations(), 0u) << log();
}

// One window serves all six starts. Each start streams a single side, and only the last side of
// the last sheet ends in 0xFF, since every other side still has one behind it.
TEST_F(KelvoFeeder, SinglePageFlowSendsOneSidePerStart) {
  struct Step {
    uint64_t lines;
    uint8_t end;
  };
  // Two-sided: fronts and backs alternate, sheet 1's back 150 long.
  const Step steps[] = {{300, 0xAA}, {300, 0xAA}, {200, 0xAA}, {150, 0xAA}, {100, 0xAA}, {100, 0xFF}};
  ASSERT_TRUE(prepare(feederWindow(true, true)).none());
  for (const auto& st : steps) {
    ASSERT_TRUE(start().none()) << log();
    EXPECT_EQ(dev->streamBytes(), st.lines * 81);
    Bytes s = readAll(0);
    EXPECT_EQ(s.back(), st.end);
    // The side has been read to its end here, so the stop lets the next start go on with the
    // following side, be it a back or the next sheet's front.
    ASSERT_TRUE(stop(10).none());
  }
  EXPECT_EQ(start().ascq, 2);
  EXPECT_EQ(violations(), 0u) << log();
}

TEST_F(KelvoFeeder, BackSidesFollowTheirFrontsAsScanned) {
  ASSERT_TRUE(prepare(feederWindow(true, false)).none());
  ASSERT_TRUE(start().none());
  EXPECT_EQ(dev->streamBytes(), (300u + 300 + 200 + 150 + 100 + 100) * 81);
  Bytes s = readAll(0);
  const uint8_t none[3] = {0, 0, 0};
  EXPECT_EQ(line(s, 81, 300), expectedLine(8, 80, 1, 0, 3, none));  // sheet 0's back
  EXPECT_EQ(line(s, 81, 800), expectedLine(8, 80, 3, 0, 3, none));  // sheet 1's back
  EXPECT_EQ(s[(949 + 1) * 81 - 1], 0xAA);
}

// All three refusals share key 3 and asc 0x80, and only ascq tells them apart. The window is
// accepted in each case; the refusal comes with the start.
TEST_F(KelvoFeeder, StartRefusesAnEmptyStackAnOpenHatchAndAFailedPick) {
  struct Case {
    const char* what;
    bool hatch, pick, empty;
    uint8_t ascq;
  };
  const Case cases[] = {{"hatch", true, false, false, 1}, {"pick", false, true, false, 6}, {"empty", false, false, true, 2}};
  for (const auto& c : cases) {
    Config cfg = dev->config();
    cfg.hatchOpen = c.hatch;
    if (c.empty) cfg.stack.clear();
    plug(cfg);
    Faults f;
    f.pickFailure = c.pick;
    dev->setFaults(f);
    ASSERT_TRUE(prepare(feederWindow(false, false)).none());
    SenseBytes s = start();
    EXPECT_EQ(s.key, 3) << c.what;
    EXPECT_EQ(s.asc, 0x80) << c.what;
    EXPECT_EQ(s.ascq, c.ascq) << c.what;
    EXPECT_FALSE(dev->scanning());
  }
}

TEST_F(KelvoFeeder, JamHatchAndCancelEndTheDataAtTheirLine) {
  struct Case {
    const char* what;
    int64_t jam, hatch, cancel;
    bool channel3;
    uint8_t bpp;
    uint8_t s1, s2, s3;
  };
  const Case cases[] = {
      {"jam", 120, -1, -1, false, 8, 0x2F, 0, 0},
      {"hatch", -1, 120, -1, false, 8, 0x4F, 0, 0},
      {"cancel", -1, -1, 120, false, 24, 0x0F, 0x0F, 0x0F},
      {"cancel in channel 3", -1, -1, 120, true, 24, 0, 0, 0x0F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plug(dev->config());
    Faults f;
    f.jamAtLine = c.jam;
    f.hatchAtLine = c.hatch;
    f.cancelAtLine = c.cancel;
    f.cancelChannel3Only = c.channel3;
    dev->setFaults(f);
    WindowSpec w = feederWindow(false, false);
    w.bpp = c.bpp;
    w.bytesPerLine = c.bpp == 24 ? 240 : 80;
    ASSERT_TRUE(prepare(w).none());
    ASSERT_TRUE(start().none());
    auto g = dev->geometry();
    EXPECT_EQ(dev->streamBytes(), 121u * g.lineBytes);
    Bytes s = readAll(g.lineBytes);
    const uint8_t sts[3] = {c.s1, c.s2, c.s3};
    uint8_t grey = c.bpp == 24 ? 0 : 3;
    EXPECT_EQ(line(s, g.lineBytes, 120), expectedLine(c.bpp, g.d, 0, 120, grey, sts));
    EXPECT_TRUE(std::all_of(s.begin() + 121 * g.lineBytes, s.end(), [](uint8_t b) { return b == 0; }));
    // An event is logged for each status byte that is set: three when all channels carry the
    // cancel, one when only channel 3 does or the line is grey.
    EXPECT_EQ(of(EventKind::LineStatus).size(), c.channel3 ? 1u : (c.bpp == 24 ? 3u : 1u));
  }
}

}  // namespace
}  // namespace simtest

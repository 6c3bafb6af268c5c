// The image readers on a scripted stream: line layouts and status bytes,
// refills at any byte, short bulk reads, feeder pages and mirrored back
// sides, YCC line pairs and the software line-distance correction.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "EngineFixture.h"

namespace {

using namespace quist;
using Bytes = std::vector<uint8_t>;
using Status3 = std::array<uint8_t, 3>;

// Defaults describe packed colour with red first; in the tests below, mode 1 goes with colour, 2
// with grey and 3 with lineart. Fields not set here stay zero. Passing packing 0 also moves
// Resolution from 600 to 2400, so the two cannot be varied separately through this helper.
READSCANINFO Info(DWORD bits, DWORD deviceBytes, DWORD hostBytes, DWORD rgb = 1, DWORD packing = 1,
                  DWORD mode = 1, DWORD distance = 0) {
  READSCANINFO r{};
  r.Resolution = packing ? 600 : 2400;
  r.DeviceBytesPerLine = deviceBytes;
  r.BytesPerLine = hostBytes;
  r.BitsPerPixel = bits;
  r.HWPixelPacking = packing;
  r.LineDistance = distance;
  r.RGBOrder = rgb;
  r.ScanMode = mode;
  return r;
}

// One device line: each channel's samples (two bytes, high first, when
// sixteen), then its status byte.
Bytes DeviceLine(const std::vector<std::vector<uint16_t>>& channels, bool sixteen, Status3 status = {0, 0, 0}) {
  Bytes out;
  for (size_t c = 0; c < channels.size(); ++c) {
    for (uint16_t v : channels[c]) {
      if (sixteen) out.push_back(uint8_t(v >> 8));
      out.push_back(uint8_t(v));
    }
    // The status byte is appended inside the channel loop, so a colour line carries three and a
    // grey line one, taken from status[0]. Grey {1, 2, 3} becomes 1, 2, 3, 0. Status3 holds three
    // entries, so at most three channels may be passed.
    out.push_back(status[c]);
  }
  return out;
}

// Reads the index-th 16-bit sample in host byte order; index counts words, not bytes. memcpy
// avoids an aligned pointer into a byte vector.
uint16_t Word(const Bytes& out, size_t index) {
  uint16_t v;
  std::memcpy(&v, out.data() + 2 * index, 2);
  return v;
}

// One device line in, one output line expected.
struct OneLine {
  const char* name;
  READSCANINFO info;
  Bytes stream;
  Bytes expected;
};

// Adds buffer set-up and a table runner to the engine fixture, which supplies the scripted wire,
// the surface sfc and the last reported status. Tests that need a fresh engine per case call
// TearDown, replace wire and call SetUp themselves.
class QuistReaders : public quisttest::KelvoEngine {
 protected:
  // Feeds, allocates, reads one line and frees for each case, so every layout starts with its own
  // buffer. The output is sized from the expected bytes, so expected must be a full host line of
  // BytesPerLine bytes.
  template <size_t N>
  void ExpectOneLineEach(const OneLine (&cases)[N]) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      wire->feed(c.stream);
      Alloc(c.info);
      Bytes out(c.expected.size());
      ASSERT_TRUE(sfc->ReadImage(out.data(), 1, 0));
      EXPECT_EQ(out, c.expected);
      sfc->FreeReadImageBuffer();
    }
  }

  // Plain or feeder reading: no software path unless a test asks.
  void Alloc(const READSCANINFO& info, bool software = false, bool ycc = false) {
    // Both switches are written on every call and before the allocation, so a choice made earlier
    // in the same test does not carry over. The ASSERT below leaves this helper on failure, not
    // the calling test.
    sfc->m_bSWLineCorrection = software ? 1 : 0;
    sfc->SetYCCTransfer(ycc);
    ASSERT_TRUE(sfc->AllocReadImageBuffer(&info));
  }
};

// 16-bit grey lines of 2003 bytes: line 523 straddles the first 1 MiB
// refill between the two bytes of one sample.
constexpr uint32_t kPixels16 = 1001;
uint16_t Sample(uint32_t line, uint32_t px) { return uint16_t(line * 131 + px * 7 + 0x8000); }

void Feed16BitGrey(quisttest::KelvoWire& wire, uint32_t lines) {
  for (uint32_t l = 0; l < lines; ++l) {
    std::vector<uint16_t> samples(kPixels16);
    for (uint32_t p = 0; p < kPixels16; ++p) samples[p] = Sample(l, p);
    wire.feed(DeviceLine({samples}, true));
  }
}

void Expect16BitGrey(const Bytes& out, uint32_t lines) {
  for (uint32_t l = 0; l < lines; ++l) {
    for (uint32_t p = 0; p < kPixels16; ++p) {
      if (Word(out, size_t(l) * kPixels16 + p) != Sample(l, p)) {
        // Stops at the first wrong sample: one slipped byte would spoil everything after it, and
        // 600 lines hold 600600 samples.
        ADD_FAILURE() << "line " << l << " pixel " << p;
        return;
      }
    }
  }
}

TEST_F(QuistReaders, RefillsComeExactlyAtTheBufferEndAlsoInsideA16BitSample) {
  constexpr uint32_t kLines = 600;
  Feed16BitGrey(*wire, kLines);
  Alloc(Info(16, 2 * kPixels16, 2 * kPixels16, 1, 1, 2));
  EXPECT_TRUE(wire->bulkInRequests.empty());  // nothing fetched before the first line
  Bytes out(size_t(kLines) * 2 * kPixels16);
  ASSERT_TRUE(sfc->ReadImage(out.data(), 1, 0));
  EXPECT_EQ(wire->bulkInRequests, (std::vector<uint32_t>{1048576}));
  ASSERT_TRUE(sfc->ReadImage(out.data() + 2 * kPixels16, 522, 0));  // lines 1-522 fit the first buffer
  EXPECT_EQ(wire->bulkInRequests.size(), 1u);
  // Starts at the straddling line and reads the last 77, so this call is the one that must trigger
  // the second request. The whole picture is compared afterwards, across all three calls.
  ASSERT_TRUE(sfc->ReadImage(out.data() + 523 * 2 * kPixels16, kLines - 523, 0));
  EXPECT_EQ(wire->bulkInRequests.size(), 2u);
  Expect16BitGrey(out, kLines);
  EXPECT_TRUE(wire->violations.empty()) << wire->violations.front();
}

TEST_F(QuistReaders, ShortBulkReadsGiveTheSameLines) {
  constexpr uint32_t kLines = 40;
  struct Case {
    const char* name;
    std::function<void(quisttest::KelvoWire&)> arrange;
  } cases[] = {
      {"whole", [](quisttest::KelvoWire&) {}},
      {"1000 a read", [](quisttest::KelvoWire& w) { w.maxPerRead = 1000; }},
      {"one byte, then odd sizes", [](quisttest::KelvoWire& w) { w.readSizes = {1, 2003, 7, 4005, 1}; w.maxPerRead = 333; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new engine on a new wire; the wire has to be replaced before SetUp runs,
    // and its read limits are arranged before the first transfer.
    TearDown();
    wire = std::make_shared<quisttest::KelvoWire>();
    SetUp();
    c.arrange(*wire);
    Feed16BitGrey(*wire, kLines);
    Alloc(Info(16, 2 * kPixels16, 2 * kPixels16, 1, 1, 2));
    Bytes out(size_t(kLines) * 2 * kPixels16);
    ASSERT_TRUE(sfc->ReadImage(out.data(), kLines, 0));
    Expect16BitGrey(out, kLines);
    EXPECT_TRUE(wire->violations.empty());
  }
}

// A transfer that succeeds with no data must fail the line just as a failed one does. The status
// is checked for the empty read alone; the second half checks the return value, since status still
// holds the earlier code.
TEST_F(QuistReaders, AnEmptyOrFailedBulkReadFailsTheLine) {
  wire->emptyReads = true;
  Alloc(Info(8, 4, 4, 1, 1, 2));
  Bytes out(4);
  EXPECT_FALSE(sfc->ReadImage(out.data(), 1, 0));
  EXPECT_EQ(status, kStatusTransfer);
  wire->emptyReads = false;
  wire->failBulkInAfter = 0;
  EXPECT_FALSE(sfc->ReadImage(out.data(), 1, 0));
}

TEST_F(QuistReaders, LayoutsByDepthAndTheColourOrder) {
  // The device sends colour as separate channel runs and the host wants pixels: red {1, 2}, green
  // {3, 4}, blue {5, 6} become 1 3 5, 2 4 6, or 5 3 1, 6 4 2 when RGBOrder is 0. Status bytes
  // never reach the output.
  const OneLine cases[] = {
      {"lineart", Info(1, 2, 2, 1, 1, 3), {0xA5, 0x0F ^ 0xFF, 0}, {0xA5, 0xF0}},
      {"grey 8", Info(8, 3, 3, 1, 1, 2), {1, 2, 3, 0}, {1, 2, 3}},
      {"colour 24 RGB", Info(24, 6, 6), {1, 2, 0, 3, 4, 0, 5, 6, 0}, {1, 3, 5, 2, 4, 6}},
      {"colour 24 BGR", Info(24, 6, 6, 0), {1, 2, 0, 3, 4, 0, 5, 6, 0}, {5, 3, 1, 6, 4, 2}},
  };
  ExpectOneLineEach(cases);
}

TEST_F(QuistReaders, BgrOrderOn48BitColourWritesBlueGreenRedWords) {
  wire->feed(DeviceLine({{0x1111, 0x1112}, {0x2221, 0x2222}, {0x3331, 0x3332}}, true));
  Alloc(Info(48, 12, 12, 0));
  Bytes out(12);
  ASSERT_TRUE(sfc->ReadImage(out.data(), 1, 0));
  // Only the order of the words within a pixel is reversed; each word keeps its value, so 0x3331
  // is the first blue sample and not a byte-swapped one.
  const uint16_t expected[6] = {0x3331, 0x2221, 0x1111, 0x3332, 0x2222, 0x1112};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Word(out, i), expected[i]) << i;
}

TEST_F(QuistReaders, ShorterDeviceLinesLeaveTheRestOfTheHostLineWhite) {
  // DeviceBytesPerLine covers all channels without their status bytes: 3 in the colour case means
  // one sample per channel, filling one of two host pixels. The remainder is set to 0xFF, which is
  // white for 8 and 16 bits alike.
  const OneLine cases[] = {
      {"grey 8", Info(8, 2, 4, 1, 1, 2), {7, 8, 0}, {7, 8, 0xFF, 0xFF}},
      {"colour 24", Info(24, 3, 6), {1, 0, 2, 0, 3, 0}, {1, 2, 3, 0xFF, 0xFF, 0xFF}},
      {"grey 16", Info(16, 2, 4, 1, 1, 2), {0x12, 0x34, 0}, {0x34, 0x12, 0xFF, 0xFF}},
  };
  ExpectOneLineEach(cases);
}

TEST_F(QuistReaders, UnsupportedDepthsAreRefusedBeforeAnyAllocation) {
  // The refused layouts are a depth of 12, grey 8 without packing and a depth of 0.
  // AllocReadImageBuffer is called directly because the Alloc helper asserts success.
  for (auto info : {Info(12, 6, 6), Info(8, 6, 6, 1, 0, 2), Info(0, 0, 0)}) {
    EXPECT_FALSE(sfc->AllocReadImageBuffer(&info));
    Bytes out(8);
    EXPECT_FALSE(sfc->ReadImageData(out.data(), 1));  // nothing to read into
  }
}

TEST_F(QuistReaders, CancelInAnyChannelEndsTheReadAfterAButtonRead) {
  wire->feed(DeviceLine({{1}, {2}, {3}}, false));
  // The cancel byte sits in the third channel of the second line, so a reader that looked at the
  // first channel's status alone would miss it.
  wire->feed(DeviceLine({{1}, {2}, {3}}, false, {0, 0, 0x0F}));
  Alloc(Info(24, 3, 3));
  Bytes out(6, 0xEE);
  EXPECT_FALSE(sfc->ReadImage(out.data(), 2, 0));
  EXPECT_EQ(status, kStatusCancelled);
  // Exactly one 0x20 command is expected: the cancel status in the stream leads to a single button
  // read.
  EXPECT_EQ(wire->count(0x20), 1u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{1, 2, 3}));  // the line before stays
}

TEST_F(QuistReaders, FlatbedReadsTakeFeederStatusBytesAsOrdinaryLines) {
  // Sample and status are the same byte, so each line is {s, s}. These values end a page or report
  // an error in ReadImageADF, but ReadImage must deliver all five lines and leave status at 0.
  for (uint8_t s : {0xAA, 0xFF, 0x02, 0x04, 0x2F}) wire->feed(DeviceLine({{s}}, false, {s, 0, 0}));
  Alloc(Info(8, 1, 1, 1, 1, 2));
  Bytes out(5);
  ASSERT_TRUE(sfc->ReadImage(out.data(), 5, 0));
  EXPECT_EQ(out, (Bytes{0xAA, 0xFF, 0x02, 0x04, 0x2F}));
  EXPECT_EQ(status, 0u);
}

TEST_F(QuistReaders, FeederPageEndsDeliverTheirLineAndTellWhetherAnotherPageFollows) {
  struct Case {
    uint8_t end;
    INT nextPage;
  } cases[] = {{0xFF, 0}, {0xAA, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.end));
    // Five lines are fed with the end status on the third. The line carrying it still counts, so a
    // request for five returns 3, and the last two remain for the following page.
    for (uint8_t l = 0; l < 5; ++l) wire->feed(DeviceLine({{l}}, false, {uint8_t(l == 2 ? c.end : 0), 0, 0}));
    // Preset to the opposite of the expected value, so the later check passes only if the read
    // really writes the flag.
    sfc->m_bADFNextPage = 1 - c.nextPage;
    Alloc(Info(8, 1, 1, 1, 1, 2));
    Bytes out(5, 0xEE);
    DWORD lines = 5;
    INT end = 7;
    ASSERT_TRUE(sfc->ReadImageADF(out.data(), &lines, &end));
    EXPECT_EQ(lines, 3u);
    EXPECT_EQ(end, 1);
    EXPECT_EQ(sfc->m_bADFNextPage, c.nextPage);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0, 1, 2}));
    // The next page follows in the same stream.
    lines = 2;
    // Reads on without a new allocation: bytes already buffered beyond the page end must be kept.
    // This time no end status is met, so end goes back to 0.
    ASSERT_TRUE(sfc->ReadImageADF(out.data(), &lines, &end));
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(end, 0);
    sfc->FreeReadImageBuffer();
    wire->stream.clear();
  }
}

TEST_F(QuistReaders, FeederJamHatchAndCancelFailTheReadWithTheirStatus) {
  // Each status is placed in one channel, and all three channels occur in the table. Codes are
  // shared by groups: 0x2F, 0xF2, 0xA2 and 0x02 give 13, the matching values with a 4 give 19, and
  // 0x0F gives 15.
  struct Case {
    uint8_t status;
    int channel;
    DWORD code;
  } cases[] = {
      {0x2F, 0, 13}, {0xF2, 1, 13}, {0xA2, 2, 13}, {0x02, 0, 13}, {0x4F, 0, 19},
      {0xF4, 2, 19}, {0xA4, 1, 19}, {0x04, 0, 19}, {0x0F, 2, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.status));
    Status3 s{0, 0, 0};
    s[c.channel] = c.status;
    wire->feed(DeviceLine({{9}, {9}, {9}}, false));
    wire->feed(DeviceLine({{1}, {2}, {3}}, false, s));
    Alloc(Info(24, 3, 3));
    status = 0;
    Bytes out(6, 0xEE);
    // Asks for four lines although two are fed: the read has to stop at the status, report the one
    // good line before it in lines, and not go on to fetch more.
    DWORD lines = 4;
    INT end = 7;
    EXPECT_FALSE(sfc->ReadImageADF(out.data(), &lines, &end));
    EXPECT_EQ(lines, 1u);
    EXPECT_EQ(end, 7);  // left alone
    EXPECT_EQ(status, c.code);
    EXPECT_EQ(out[3], 0xEE);  // the line carrying the status is not written
    sfc->FreeReadImageBuffer();
    wire->stream.clear();
  }
}

TEST_F(QuistReaders, ZeroFeederLinesSucceedWithoutAPageEnd) {
  Alloc(Info(8, 1, 1, 1, 1, 2));
  DWORD lines = 0;
  INT end = 7;
  // With zero lines a null buffer is accepted, nothing is fetched, and end is still written, going
  // from 7 to 0.
  ASSERT_TRUE(sfc->ReadImageADF(nullptr, &lines, &end));
  EXPECT_EQ(end, 0);
  EXPECT_TRUE(wire->bulkInRequests.empty());
}

TEST_F(QuistReaders, BackSidesAreMirroredWithLineartBitsReversed) {
  sfc->m_bBackSide = 1;
  // Mirroring lineart takes both steps: the byte order is reversed, then the bits in each byte.
  // 0xF0 comes first as 0x0F, 0x01 becomes 0x80 and 0x33 ends as 0xCC.
  wire->feed({0x33, 0x01, 0xF0, 0});
  Alloc(Info(1, 3, 3, 1, 1, 3));
  Bytes art(3);
  DWORD lines = 1;
  INT end = 0;
  ASSERT_TRUE(sfc->ReadImageADF(art.data(), &lines, &end));
  EXPECT_EQ(art, (Bytes{0x0F, 0x80, 0xCC}));
  sfc->FreeReadImageBuffer();
  wire->stream.clear();
  wire->feed(DeviceLine({{1, 2}, {3, 4}, {5, 6}}, false));
  Alloc(Info(24, 6, 6));
  Bytes colour(6);
  lines = 1;
  ASSERT_TRUE(sfc->ReadImageADF(colour.data(), &lines, &end));
  // Whole pixels swap places while the channels inside each keep their order: (1, 3, 5), (2, 4, 6)
  // becomes (2, 4, 6), (1, 3, 5).
  EXPECT_EQ(colour, (Bytes{2, 4, 6, 1, 3, 5}));
}

// --- YCC line pairs --------------------------------------------------------

TEST(QuistYcc, ConversionExamples) {
  // In these rows red is y + 2 * dr and blue y + 2 * db, clamped to 0..255: 200 with 30 and -20
  // gives 260, cut to 255, and 160. Green moves the other way, and a difference of 1 is too small
  // to change it.
  struct Case {
    uint8_t y;
    int8_t dr, db;
    std::array<uint8_t, 3> rgb;
  } cases[] = {
      {200, 30, -20, {255, 177, 160}}, {10, -10, -10, {0, 23, 0}}, {100, 1, 1, {102, 100, 102}},
      {100, -1, 0, {98, 100, 100}},    {100, 2, 0, {104, 98, 100}},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 3> rgb{};
    // The differences are signed but travel as raw bytes, so -20 is passed as 236 and must be read
    // back as signed.
    YccToRgb(c.y, uint8_t(c.dr), uint8_t(c.db), &rgb[0], &rgb[1], &rgb[2]);
    EXPECT_EQ(rgb, c.rgb) << int(c.y) << " " << int(c.dr) << " " << int(c.db);
  }
}

// A pair of W = 6 for 5 device pixels: block A 7 bytes, block B 13.
Bytes YccPair(uint8_t base, uint8_t statusA = 0, uint8_t statusB = 0) {
  // Block A is line one's luminance, padded to the even width with 0x77, then a status byte. Block
  // B holds three groups of two line-two luminances plus one Dr and Db, then its own status: 12 +
  // 1 bytes.
  Bytes a = {uint8_t(base), uint8_t(base + 1), uint8_t(base + 2), uint8_t(base + 3), uint8_t(base + 4), 0x77, statusA};
  Bytes b;
  for (uint8_t g = 0; g < 3; ++g) {
    b.insert(b.end(), {uint8_t(base + 10 + 2 * g), uint8_t(base + 11 + 2 * g), 0, 0});  // no colour difference
  }
  b[9] = 0x99;  // the third group's second luminance: pixel 5, which does not exist
  b.push_back(statusB);
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(QuistReaders, YccPairsHandOutLineOneThenLineTwoWithoutDeviceData) {
  wire->feed(YccPair(10));
  wire->feed(YccPair(100));
  Alloc(Info(24, 15, 15), false, true);
  Bytes line(15);
  auto grey = [](std::initializer_list<int> ys) {
    Bytes out;
    for (int y : ys) out.insert(out.end(), {uint8_t(y), uint8_t(y), uint8_t(y)});
    return out;
  };
  ASSERT_TRUE(sfc->ReadImage(line.data(), 1, 0));
  EXPECT_EQ(line, grey({10, 11, 12, 13, 14}));
  // Line one needs the colour differences from block B, so the whole pair is consumed by the first
  // read. Line two must then come from what was kept, with no new transfer and no bytes taken from
  // the stream.
  const size_t transfers = wire->bulkInRequests.size();
  const size_t left = wire->stream.size();
  ASSERT_TRUE(sfc->ReadImage(line.data(), 1, 0));
  EXPECT_EQ(line, grey({20, 21, 22, 23, 24}));
  EXPECT_EQ(wire->bulkInRequests.size(), transfers);
  EXPECT_EQ(wire->stream.size(), left);
  ASSERT_TRUE(sfc->ReadImage(line.data(), 1, 0));
  EXPECT_EQ(line, grey({100, 101, 102, 103, 104}));
}

TEST_F(QuistReaders, YccColourDifferencesAreSharedByTheTwoByTwoBlock) {
  // Two pixels, W = 2: block A {Y, Y, status}, block B {Y2, Y2, Dr, Db, status}.
  wire->feed({50, 60, 0, 80, 90, 2, uint8_t(-3), 0});
  Alloc(Info(24, 6, 6), false, true);
  Bytes lines(12);
  ASSERT_TRUE(sfc->ReadImage(lines.data(), 2, 0));
  // Expected colours come from YccToRgb itself, so this test checks which pixels share the
  // differences 2 and -3, not the arithmetic, which ConversionExamples covers.
  auto rgb = [](int y) {
    std::array<uint8_t, 3> c{};
    YccToRgb(uint8_t(y), 2, uint8_t(-3), &c[0], &c[1], &c[2]);
    return Bytes(c.begin(), c.end());
  };
  Bytes expected;
  for (int y : {50, 60, 80, 90}) {
    auto c = rgb(y);
    expected.insert(expected.end(), c.begin(), c.end());
  }
  EXPECT_EQ(lines, expected);
}

TEST_F(QuistReaders, YccCancelInEitherBlockCancelsThePair) {
  // The cancel byte goes into block A's status, then block B's. Either one must fail the read,
  // although block A alone already holds all of line one's luminance.
  for (auto [a, b] : {std::pair<uint8_t, uint8_t>{0x0F, 0}, {0, 0x0F}}) {
    wire->stream.clear();
    wire->feed(YccPair(10, a, b));
    Alloc(Info(24, 15, 15), false, true);
    status = 0;
    Bytes line(30);
    EXPECT_FALSE(sfc->ReadImage(line.data(), 2, 0));
    EXPECT_EQ(status, kStatusCancelled);
    sfc->FreeReadImageBuffer();
  }
}

TEST_F(QuistReaders, YccReaderRefusesGreyAnd16BitColour) {
  // Allocation succeeds for both layouts, so the refusal comes from ReadImageDataYCC. Grey fails
  // without touching status, while 48-bit colour reports an invalid parameter.
  Alloc(Info(8, 3, 3, 1, 1, 2), false, true);
  Bytes line(96);
  status = 0;
  EXPECT_FALSE(sfc->ReadImageDataYCC(line.data(), 1));
  EXPECT_EQ(status, 0u);
  sfc->FreeReadImageBuffer();
  Alloc(Info(48, 12, 12), false, true);
  EXPECT_FALSE(sfc->ReadImageDataYCC(line.data(), 1));
  EXPECT_EQ(status, kStatusInvalidParameter);
}

// --- software line-distance correction --------------------------------------

// Device line L carries channel 1 of document line L, channel 2 of L - 24,
// channel 3 of L - 48: coded here as L, L + 100, L + 200 (8 bits).
void FeedDelayed(quisttest::KelvoWire& wire, uint32_t lines, uint32_t pixels) {
  for (uint32_t l = 0; l < lines; ++l) {
    std::vector<uint16_t> c1(pixels), c2(pixels), c3(pixels);
    for (uint32_t p = 0; p < pixels; ++p) {
      c1[p] = uint16_t((l + p) & 0xFF);
      c2[p] = uint16_t((l + 100 + p) & 0xFF);
      c3[p] = uint16_t((l + 200 + p) & 0xFF);
    }
    wire.feed(DeviceLine({c1, c2, c3}, false));
  }
}

TEST_F(QuistReaders, LineDistancePrefillThenEachOutputLineTakesLinesNPlus24AndNPlus48) {
  FeedDelayed(*wire, 48 + 3, 3);
  Alloc(Info(24, 9, 9, 1, 0, 1, 48), true);
  ASSERT_TRUE(sfc->PreReadImage());
  Bytes out(2 * 9);
  ASSERT_TRUE(sfc->ReadImage(out.data(), 2, 0));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{0, 124, 248 & 0xFF}));
  EXPECT_EQ(Bytes(out.begin() + 9, out.begin() + 12), (Bytes{1, 125, 249}));
  EXPECT_EQ(out[3], 1);  // pixel 1 of line 0, channel 1
}

TEST_F(QuistReaders, LineDistanceReadsOfAnySizeContinueTheSameSequence) {
  constexpr uint32_t kPixels = 7;  // odd widths still give whole lines
  Bytes once(100 * 3 * kPixels), piecewise(100 * 3 * kPixels);
  for (Bytes* out : {&once, &piecewise}) {
    TearDown();
    wire = std::make_shared<quisttest::KelvoWire>();
    SetUp();
    FeedDelayed(*wire, 148, kPixels);
    Alloc(Info(24, 3 * kPixels, 3 * kPixels, 1, 0, 1, 48), true);
    ASSERT_TRUE(sfc->PreReadImage());
    if (out == &once) {
      ASSERT_TRUE(sfc->ReadImage(out->data(), 100, 0));
    } else {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(sfc->ReadImage(out->data() + i * 3 * kPixels, 1, 0));
    }
  }
  EXPECT_EQ(once, piecewise);
  EXPECT_EQ(once[3 * kPixels * 99], 99);
}

TEST_F(QuistReaders, LineDistanceGreyAndLineartUseTheWeights) {
  struct Case {
    const char* name;
    DWORD mode;
    std::array<uint8_t, 3> rgb;
    uint8_t grey;
  } cases[] = {
      {"white", 2, {255, 255, 255}, 255}, {"red", 2, {100, 0, 0}, 30}, {"blue", 2, {0, 0, 100}, 11},
      {"128 is black", 3, {128, 128, 128}, 0x00}, {"129 is white", 3, {129, 129, 129}, 0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    wire = std::make_shared<quisttest::KelvoWire>();
    SetUp();
    // One output line needs 48 + 1 device lines. All are identical, so the line distance has no
    // effect and the result depends on the weights and the threshold alone.
    for (int l = 0; l < 49; ++l) {
      wire->feed(DeviceLine({std::vector<uint16_t>(8, c.rgb[0]), std::vector<uint16_t>(8, c.rgb[1]),
                             std::vector<uint16_t>(8, c.rgb[2])},
                            false));
    }
    Alloc(Info(24, 24, 24, 1, 0, c.mode, 48), true);
    ASSERT_TRUE(sfc->PreReadImage());
    Bytes out(8, 0xEE);
    ASSERT_TRUE(sfc->ReadImage(out.data(), 1, 0));
    if (c.mode == 2) {
      EXPECT_EQ(out, Bytes(8, c.grey));
    } else {
      EXPECT_EQ(out[0], c.grey);
      // Lineart packs eight pixels into one byte, with set bits for white; the 0xEE fill shows
      // that nothing is written past it.
      EXPECT_EQ(out[1], 0xEE);  // one byte for eight pixels
    }
  }
}

TEST_F(QuistReaders, RingsAndTheSecondYccLineLeaveMissingPixelsWhite) {
  // Three device pixels on a host line of four, through the ring.
  FeedDelayed(*wire, 49, 3);
  Alloc(Info(24, 9, 12, 1, 0, 1, 48), true);
  ASSERT_TRUE(sfc->PreReadImage());
  Bytes ring(12);
  ASSERT_TRUE(sfc->ReadImage(ring.data(), 1, 0));
  EXPECT_EQ(Bytes(ring.begin() + 9, ring.end()), (Bytes{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(ring[6], 2);
  sfc->FreeReadImageBuffer();

  // Two device pixels of a YCC pair on a host line of three.
  wire->stream.clear();
  wire->feed({50, 60, 0, 80, 90, 0, 0, 0});
  // The first half left software correction switched on, so it is turned off and YCC turned on
  // before the new allocation.
  sfc->m_bSWLineCorrection = 0;
  sfc->SetYCCTransfer(true);
  READSCANINFO info = Info(24, 6, 9);
  ASSERT_TRUE(sfc->AllocReadImageBuffer(&info));
  Bytes pair(18);
  ASSERT_TRUE(sfc->ReadImage(pair.data(), 2, 0));
  EXPECT_EQ(Bytes(pair.begin() + 6, pair.begin() + 9), (Bytes{0xFF, 0xFF, 0xFF}));
  // The second line is built from kept data, so its padding is checked separately: bytes 15 to 17
  // are its third pixel, which the device never sent.
  EXPECT_EQ(Bytes(pair.begin() + 15, pair.end()), (Bytes{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Bytes(pair.begin() + 9, pair.begin() + 12), (Bytes{80, 80, 80}));
}

TEST_F(QuistReaders, LineDistanceLineartNeedsWholeBytes) {
  FeedDelayed(*wire, 49, 7);
  Alloc(Info(24, 21, 21, 1, 0, 3, 48), true);
  ASSERT_TRUE(sfc->PreReadImage());
  Bytes out(8);
  // Seven pixels do not fill a lineart byte. Allocation and prefill still succeed and all 49
  // needed lines are fed, so the refusal comes from ReadImage and is not caused by a lack of data.
  EXPECT_FALSE(sfc->ReadImage(out.data(), 1, 0));
  EXPECT_EQ(status, kStatusInvalidParameter);
}

}  // namespace

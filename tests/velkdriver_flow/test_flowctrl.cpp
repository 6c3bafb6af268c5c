// The flow-control layer on a recording firmware: the capability read, the
// request check rule by rule, the SET WINDOW block and the gamma curve.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "FlowCtrl.h"
#include "RecordingFirmware.h"

using namespace velkdriver;
using velktest::recorder;

namespace {

// A valid request for the given composition and depth; the tests change single fields of it. Right
// and bottom are in 1/1200 inch.
RT_SCAN_PARAM request(u8 composition, u8 depth) {
  RT_SCAN_PARAM r{};
  r.Length = sizeof r;
  r.Composition = composition;
  r.BitDepth = depth;
  r.Format = 1;
  r.XResolution = r.YResolution = 300;
  r.Left = 0, r.Top = 0, r.Right = 1200, r.Bottom = 600;
  r.Highlight = 255;
  r.Gamma = 1000;
  return r;
}

}  // namespace

// The capability read in SetUp supplies the limits the request check compares against, and its two
// inquiries are then dropped from the log. Whole data blocks are kept because a window block of up
// to 275 bytes would not fit into the default 16.
class VelkFlowCtrl : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder() = {};
    recorder().replies[0x10] = velktest::inquiryReply();
    recorder().keepAll = true;
    flow = std::make_unique<CFlowCtrl>();
    ASSERT_EQ(flow->RT_FN_GetCapability(nullptr), 0);
    recorder().calls.clear();
  }
  // The check works on the stored copy, so the request has to be backed up first. 0 means
  // accepted.
  int check(const RT_SCAN_PARAM& r) {
    flow->RT_FN_BackupParam(&r);
    return flow->RT_FN_CheckParam();
  }
  // Accepted, copied to the working request and sent.
  int send(const RT_SCAN_PARAM& r) {
    // The order matters: the working request is calculated from the checked copy, the image size
    // from the working request, and the window is sent last. A result of 1 means refused with
    // nothing sent; 3 comes from a failing firmware.
    if (check(r)) return 1;
    flow->RT_FN_CalculateParams();
    flow->RT_FN_GetImageSize();
    return flow->RT_FN_SetParam(nullptr, &r);
  }
  std::unique_ptr<CFlowCtrl> flow;
};

// The first inquiry reads five bytes, whose last says how many more follow: 5 + 143 = 148. The
// resolution byte 24 stands for 2400 dpi, and the maximum is 16 times that, 38,400. The size
// 0x0352 is 850 hundredths of an inch, so the width is 8.5 x 2400 = 20,400, and 1170 hundredths
// give the length 28,080.
TEST_F(VelkFlowCtrl, CapabilityReadAsksFiveBytesThenTheWholeReply) {
  recorder() = {};
  recorder().replies[0x10] = velktest::inquiryReply();
  ASSERT_EQ(flow->RT_FN_GetCapability(nullptr), 0);
  ASSERT_EQ(recorder().calls.size(), 2u);
  EXPECT_EQ(recorder().calls[0].length, 5u);
  EXPECT_EQ(recorder().calls[1].length, 148u);
  EXPECT_EQ(flow->opticalResolution, 2400);
  EXPECT_EQ(flow->maxResolution, 38400);
  EXPECT_EQ(flow->maxWidth, 20400);
  EXPECT_EQ(flow->maxLength, 28080);
  EXPECT_EQ(flow->descriptorLength, 89);
  recorder().answers[0x10] = 0xFFFF;
  EXPECT_EQ(flow->RT_FN_GetCapability(nullptr), 3);
}

// A row spoils one thing in a grey request that is otherwise good, so the result belongs to that
// rule alone. Neighbouring rows mark the limits: 38,400 dpi passes and 38,401 does not. A left
// edge of 20,399 is refused although the window still has one unit of width.
TEST_F(VelkFlowCtrl, CheckRefusesTheFirstBrokenRule) {
  struct Case {
    const char* rule;
    std::function<void(RT_SCAN_PARAM&)> change;
    int want;
  } table[] = {
      {"a good grey request", [](RT_SCAN_PARAM&) {}, 0},
      {"source above 3", [](RT_SCAN_PARAM& r) { r.Source = 4; }, 1},
      {"the document feeder is never present", [](RT_SCAN_PARAM& r) { r.Source = 2; }, 1},
      {"negative film with the adapter bit", [](RT_SCAN_PARAM& r) { r.Source = 3; }, 0},
      {"composition 3", [](RT_SCAN_PARAM& r) { r.Composition = 3; }, 1},
      {"dropout 0x10", [](RT_SCAN_PARAM& r) { r.Dropout = 0x10; }, 1},
      {"depth 9", [](RT_SCAN_PARAM& r) { r.BitDepth = 9; }, 1},
      {"line art at 8 bits", [](RT_SCAN_PARAM& r) { r.Composition = 0; }, 1},
      {"line art at 1 bit", [](RT_SCAN_PARAM& r) { r.Composition = 0, r.BitDepth = 1; }, 0},
      {"resolution 0", [](RT_SCAN_PARAM& r) { r.XResolution = 0; }, 1},
      {"resolution above the maximum", [](RT_SCAN_PARAM& r) { r.YResolution = 38401; }, 1},
      {"the maximum resolution", [](RT_SCAN_PARAM& r) { r.YResolution = 38400; }, 0},
      {"left at the width limit less one", [](RT_SCAN_PARAM& r) { r.Left = 20399, r.Right = 20400; }, 1},
      {"right past the width", [](RT_SCAN_PARAM& r) { r.Right = 20401; }, 1},
      {"empty window", [](RT_SCAN_PARAM& r) { r.Bottom = r.Top; }, 1},
      {"byte 25 above 1", [](RT_SCAN_PARAM& r) { r.Reserved25 = 2; }, 1},
      {"grey highlight equal to shadow", [](RT_SCAN_PARAM& r) { r.Highlight = 10, r.Shadow = 10; }, 1},
      {"grey highlight 0", [](RT_SCAN_PARAM& r) { r.Highlight = 0; }, 1},
      {"format 3", [](RT_SCAN_PARAM& r) { r.Format = 3; }, 1},
      {"format with upper bits", [](RT_SCAN_PARAM& r) { r.Format = 0x21; }, 1},
      {"colour at 16 bits", [](RT_SCAN_PARAM& r) { r.Composition = 6, r.BitDepth = 16; }, 0},
  };
  for (const auto& c : table) {
    // Built anew for each row, so no change carries over to the next.
    RT_SCAN_PARAM r = request(2, 8);
    c.change(r);
    EXPECT_EQ(check(r), c.want) << c.rule;
  }
  EXPECT_TRUE(recorder().calls.empty()) << "the check sends nothing";
}

// The block is an 8-byte header and three descriptors of 89 bytes, 8 + 267 = 275, and the header
// gives 267 with the high byte first. Descriptor c starts at 8 + 89 x c. Its byte 0 is the
// identifier and byte 41 the dropout, hence the two offsets left out of the comparison.
TEST_F(VelkFlowCtrl, ColourSendsThreeDescriptorsThatDifferOnlyInIdentifierAndDropout) {
  ASSERT_EQ(send(request(6, 8)), 0);
  ASSERT_EQ(recorder().ops(), (std::vector<u8>{0x22, 0x20}));
  const auto& w = recorder().calls[1].bytes;
  ASSERT_EQ(w.size(), 275u);
  EXPECT_EQ(w[6] << 8 | w[7], 267);
  const u8 dropouts[3] = {0x80, 0x40, 0x20};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(w[8 + 89 * c], c + 1);
    EXPECT_EQ(w[49 + 89 * c], dropouts[c]);
    for (int i = 0; i < 89; ++i) {
      if (i == 0 || i == 41) continue;
      EXPECT_EQ(w[8 + 89 * c + i], w[8 + i]) << "copy " << c << " byte " << i;
    }
  }
  EXPECT_EQ(w[33], 5) << "colour goes as 5";
  EXPECT_EQ(w[54], 0) << "a curve was sent";
  EXPECT_EQ(w[11], 300 & 0xFF);
  EXPECT_EQ(w[22] << 24 | w[23] << 16 | w[24] << 8 | w[25], 1200);
  // A width of 1200 units at 300 dpi is 300 pixels; the wider values in the block are stored high
  // byte first.
  EXPECT_EQ(w[76] << 24 | w[77] << 16 | w[78] << 8 | w[79], 300) << "pixels per line";
  EXPECT_EQ(w[84] << 8 | w[85], 2400);
}

// One descriptor makes 8 + 89 = 97 bytes. Byte 54 is 15 when no curve goes out, against 0 in the
// colour test, and the log holds the window operation alone.
TEST_F(VelkFlowCtrl, LineArtSendsNoCurveAndNegativeFilmCarriesItsSourceCode) {
  RT_SCAN_PARAM r = request(0, 1);
  r.Source = 3;
  ASSERT_EQ(send(r), 0);
  ASSERT_EQ(recorder().ops(), (std::vector<u8>{0x20}));
  const auto& w = recorder().calls[0].bytes;
  ASSERT_EQ(w.size(), 97u);
  EXPECT_EQ(w[54], 15);
  EXPECT_EQ(w[55], 2);
  EXPECT_EQ(w[37], 0x83);
  EXPECT_EQ(w[50], 255);
  EXPECT_EQ(w[56], 1);
  recorder().calls.clear();
  // A status such as 0xFFCE from the window operation must come back as 3, even though the request
  // itself was accepted.
  recorder().answers[0x20] = 0xFFCE;
  EXPECT_EQ(send(request(0, 1)), 3);
}

// With shadow 20 and highlight 200, entry 5 becomes 20, entry 100 stays 100 and entry 230 becomes
// 200. The curve is sent before the window, so it is the first recorded call: 6 header bytes and
// 256 entries.
TEST_F(VelkFlowCtrl, BuiltCurveAtGammaOneIsTheIdentityClampedToShadowAndHighlight) {
  RT_SCAN_PARAM r = request(2, 8);
  r.Shadow = 20, r.Highlight = 200;
  ASSERT_EQ(send(r), 0);
  const auto& g = recorder().calls[0].bytes;
  ASSERT_EQ(g.size(), 6u + 256);
  EXPECT_EQ(g[0], 0x21);
  EXPECT_EQ(g[2], 1);
  EXPECT_EQ(g[4], 1);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(g[6 + i], std::clamp(i, 20, 200)) << i;
}

TEST_F(VelkFlowCtrl, CallersCurveIsCopiedAndRefusedAboveThreeTablesOrAtUnknownWidths) {
  // The table data has to follow the head directly in memory, because the request carries one
  // pointer for both. Two tables of 256 entries make 512 bytes.
  struct {
    RT_GAMMA_CURVE head;
    u8 data[512];
  } curve{};
  curve.head = {sizeof(RT_GAMMA_CURVE), 2, 2, 8, 8};
  // A falling curve cannot be confused with the built identity, so a match shows that the caller's
  // data was copied. The cast wraps, so the second table starts at 255 again.
  for (int i = 0; i < 512; ++i) curve.data[i] = u8(255 - i);
  RT_SCAN_PARAM r = request(2, 8);
  r.GammaCurve = &curve;
  ASSERT_EQ(send(r), 0);
  const auto& g = recorder().calls[0].bytes;
  ASSERT_EQ(g.size(), 6u + 512);
  EXPECT_EQ(g[0], 0x2A);
  EXPECT_EQ(std::memcmp(g.data() + 6, curve.data, 512), 0);

  // The heads break one rule each: four tables, no table, a width of 9 and a width of 24.
  const RT_GAMMA_CURVE bad[] = {{8, 4, 2, 8, 8}, {8, 0, 2, 8, 8}, {8, 1, 2, 9, 8}, {8, 1, 2, 8, 24}};
  for (const auto& b : bad) {
    recorder().calls.clear();
    // The request still points at curve, so exchanging the head is enough to send the next bad
    // one.
    curve.head = b;
    EXPECT_EQ(send(r), 1);
    EXPECT_TRUE(recorder().calls.empty());
  }
}

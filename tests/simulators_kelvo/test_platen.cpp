// Feeder mechanics at the wire: Vessum's platen (PAPER FEED brings the next
// sheet onto the glass and answers its length in tenths of an inch, EJECT
// takes it off, a feeder scan reads the glass like the flatbed), the feeder
// stops by the sheet's state, long pages, the diagnostic's sense and the
// settings text of the host's scenarios.
#include <gtest/gtest.h>

#include <functional>

#include "wire.h"

namespace simtest {
namespace {

using zksim::kelvo::Model;
using zksim::kelvo::Sheet;

class KelvoPlaten : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Config c;
    c.model = Model::Vessum;
    c.feederPresent = true;
    c.stack = {Sheet{3300, 0}, Sheet{1500, 0}};
    plug(c);
  }
  WindowSpec glass() {
    WindowSpec w;
    w.method = 3;
    w.bpp = 8;
    w.length = 40;
    w.bytesPerLine = 80;
    return w;
  }
  uint8_t feed(SenseBytes* sense = nullptr) {
    Bytes a;
    SenseBytes s = wire.read(0x44, 0, 1, &a);
    if (sense) *sense = s;
    return a.empty() ? 0 : a[0];
  }
  SenseBytes eject() { return wire.write(0x45, 0, {1}); }
};

TEST_F(KelvoPlaten, PaperFeedMovesTheNextSheetOntoTheGlassAndEjectClearsIt) {
  ASSERT_TRUE(prepare(glass()).none());
  EXPECT_EQ(start().ascq, 2);  // nothing on the glass yet
  SenseBytes s;
  EXPECT_EQ(feed(&s), 110);  // 11 inches
  EXPECT_TRUE(s.none());
  EXPECT_EQ(dev->sheetsLeft(), 1u);
  EXPECT_EQ(feed(), 110);  // still the same sheet
  ASSERT_TRUE(start().none()) << log();
  // The glass is read like the flatbed: the window's length, the last line 0xFF.
  EXPECT_EQ(dev->streamBytes(), 40u * 81);
  Bytes img;
  ASSERT_TRUE(wire.image(40 * 81, &img));
  EXPECT_EQ(img[40 * 81 - 1], 0xFF);
  EXPECT_EQ(img[0], zksim::kelvo::scene8(0, 3, 0, 0));
  ASSERT_TRUE(stop().none());
  ASSERT_TRUE(eject().none());
  EXPECT_EQ(feed(), 50);
  ASSERT_TRUE(start().none());
  ASSERT_TRUE(wire.image(81, &img));
  EXPECT_EQ(img[0], zksim::kelvo::scene8(2, 3, 0, 0));  // sheet 1 front
  ASSERT_TRUE(stop().none());
  ASSERT_TRUE(eject().none());
  EXPECT_EQ(feed(&s), 0);
  EXPECT_EQ(s.ascq, 2);  // the tray is empty
  EXPECT_TRUE(eject().none());  // ejecting an empty glass is harmless
  EXPECT_EQ(violations(), 0u) << log();
}

TEST_F(KelvoPlaten, TheSensorSeesASheetOnTheGlassOrInTheTray) {
  auto sensor = [&] {
    Bytes a;
    EXPECT_TRUE(wire.read(0x01, 0, 1, &a).none());
    return a[0];
  };
  EXPECT_EQ(sensor(), 0x40);
  feed();
  eject();
  feed();
  EXPECT_EQ(sensor(), 0x40);  // the last sheet, on the glass
  eject();
  EXPECT_EQ(sensor(), 0x00);
}

class KelvoFeederStops : public SimTest {
 protected:
  void plugStack(std::vector<Sheet> stack) {
    Config c;
    c.model = Model::Quist;
    c.feederPresent = true;
    c.stack = std::move(stack);
    plug(c);
  }
  WindowSpec feeder(bool duplex, bool single) {
    WindowSpec w;
    w.method = 3;
    w.duplex = duplex;
    w.singlePage = single;
    w.bpp = 8;
    w.length = 6000;
    w.bytesPerLine = 80;
    return w;
  }
};

// The feeder stop takes the side the stream was on; the abnormal stop
// throws the sheet out whole; neither is allowed without a feeder scan.
TEST_F(KelvoFeederStops, FeederAndAbnormalStopsFollowTheSheetsState) {
  struct Case {
    uint8_t ext;
    uint32_t nextPage;  // scene page of the next start's first line
  } cases[] = {{10, 1}, {15, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.ext));
    plugStack({Sheet{300, 200}, Sheet{100, 0}});
    ASSERT_TRUE(prepare(feeder(true, true)).none());
    ASSERT_TRUE(start().none());
    Bytes img;
    ASSERT_TRUE(wire.image(10 * 81, &img));
    ASSERT_TRUE(stop(c.ext).none());
    ASSERT_TRUE(start().none()) << log();
    ASSERT_TRUE(wire.image(81, &img));
    EXPECT_EQ(img[0], zksim::kelvo::scene8(c.nextPage, 3, 0, 0));
    ASSERT_TRUE(stop(1).none());
    EXPECT_EQ(violations(), 0u) << log();
  }
  plugStack({Sheet{300, 0}});
  for (uint8_t ext : {uint8_t(10), uint8_t(15)}) {
    SenseBytes s = stop(ext);
    EXPECT_EQ(s.key, 5);
    EXPECT_EQ(s.asc, 0x2C);
  }
  EXPECT_EQ(violations(), 2u);
}

// Sheets longer than 12.5 and 17 inches stream whole at their own length.
TEST_F(KelvoFeederStops, LongSheetsStreamAtTheirOwnLength) {
  for (uint32_t length : {3900u, 5400u}) {
    SCOPED_TRACE(length);
    plugStack({Sheet{length, 0}});
    ASSERT_TRUE(prepare(feeder(false, false)).none());
    ASSERT_TRUE(start().none());
    EXPECT_EQ(dev->streamBytes(), uint64_t(length) * 81);
    Bytes img;
    ASSERT_TRUE(wire.image(length * 81, &img));
    EXPECT_EQ(img.back(), 0xFF);
  }
}

TEST_F(KelvoFeederStops, TheDiagnosticTestAnswersBySense) {
  Config c;
  c.feederPresent = true;
  c.hatchOpen = true;
  plug(c);
  SenseBytes s = wire.write(0x60, 0, {1, 1, 0, 0, 0, 0});
  EXPECT_EQ((std::vector<int>{s.key, s.asc, s.ascq}), (std::vector<int>{3, 0x80, 1}));
  c.hatchOpen = false;
  plug(c);
  EXPECT_TRUE(wire.write(0x60, 0, {1, 1, 0, 0, 0, 0}).none());
  Faults f;
  f.sense.opcode = 0x60;
  f.sense.key = 3, f.sense.asc = 0x80, f.sense.ascq = 0;
  dev->setFaults(f);
  EXPECT_EQ(wire.write(0x60, 0, {1, 1, 0, 0, 0, 0}).ascq, 0);
  EXPECT_EQ(violations(), 0u) << log();
}

// The host's scenarios as settings text.
TEST(KelvoSettings, TheHostsScenariosReadAsSettingsText) {
  struct Case {
    const char* text;
    std::function<bool(const Config&, const Faults&)> check;
  } cases[] = {
      {"model=Vessum,feederPresent=1,stack=3300+1500",
       [](const Config& c, const Faults&) {
         return c.model == Model::Vessum && c.feederPresent && c.stack.size() == 2 && c.stack[1].front == 1500;
       }},
      {"model=Quist,feederPresent=1,stack=3300/2900+3900",
       [](const Config& c, const Faults&) { return c.stack.size() == 2 && c.stack[0].back == 2900; }},
      {"model=Ulbrin;feederPresent=1;stack=3300;fault.jamAtLine=500",
       [](const Config&, const Faults& f) { return f.jamAtLine == 500; }},
      {"fault.lampNeverWarm=1", [](const Config&, const Faults& f) { return f.lampNeverWarm; }},
      {"fault.startRefused=1", [](const Config&, const Faults& f) { return f.startRefused; }},
      {"fault.nvramReadBackWrong=-1", [](const Config&, const Faults& f) { return f.nvramReadBackWrong == -1; }},
      {"fault.cancelAtLine=40", [](const Config&, const Faults& f) { return f.cancelAtLine == 40; }},
      {"fault.failBulkIn=1", [](const Config&, const Faults& f) { return f.failBulkIn; }},
      {"feederPresent=1,hatchOpen=1", [](const Config& c, const Faults&) { return c.hatchOpen; }},
      {"feederPresent=1,fault.pickFailure=1", [](const Config&, const Faults& f) { return f.pickFailure; }},
      {"fault.absent=1", [](const Config&, const Faults& f) { return f.absent; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    Faults faults;
    ASSERT_TRUE(zksim::kelvo::applySettings(config, faults, c.text));
    EXPECT_TRUE(c.check(config, faults));
  }
}

}  // namespace
}  // namespace simtest

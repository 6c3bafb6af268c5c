// Each command's answer and the state it sets, at the wire.
#include <cstring>

#include "wire.h"

namespace simtest {
namespace {

using zksim::kelvo::Model;

// Sends single commands to the simulated scanner and checks the answer at the wire as well as the
// state the device object then holds. Values the device can't accept come back as sense, which the
// wire helper returns after each command. Some refusals also count as protocol violations and
// others don't, so the tests check the two separately. Lamp, NVRAM, window and table state lasts
// from one command to the next, and a test that needs a clean start plugs a device again.
class KelvoCommands : public SimTest {};

TEST_F(KelvoCommands, InquiryTellsThePersonalityAndAccessories) {
  struct Case {
    Model model;
    bool adapter, feeder, toshiba, headerZero;
    const char* product;
    uint8_t byte0;
  };
  // Byte 0 is a sum of flags: adapter 0x01, feeder 0x02, the next column 0x08 and the zero-header
  // variant 0x80. The third row has all but the feeder: 0x01 + 0x08 + 0x80 = 0x89.
  const Case cases[] = {
      {Model::Quist, true, true, true, false, "Xandor", 0x0B},
      {Model::Ulbrin, false, true, false, false, "Yelpo", 0x02},
      {Model::Vessum, true, false, true, true, "Morvane", 0x89},
      {Model::Dovrel, false, false, false, false, "Dovrel", 0x00},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.model = c.model;
    cfg.adapterPresent = c.adapter;
    cfg.feederPresent = c.feeder;
    cfg.ccdToshiba = c.toshiba;
    cfg.bulkHeaderZero = c.headerZero;
    plug(cfg);
    Bytes a;
    ASSERT_TRUE(wire.read(0x12, 0, 50, &a).none());
    EXPECT_EQ(a[0], c.byte0) << c.product;
    // The product text ends with its zero inside bytes 9-24.
    EXPECT_EQ(std::memcmp(&a[9], c.product, std::strlen(c.product) + 1), 0) << c.product;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[25])), "1.07");
    EXPECT_EQ(a[29], 0);
  }
}

TEST_F(KelvoCommands, SetWindowIsDecodedFieldByField) {
  // 300 dpi colour, 2550 x 3300, line 7650, NTSC grey channel, as the
  // module packs it.
  const Bytes p = {0x08, 0x01, 0x2C, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x09, 0xF6, 0x0C, 0xE4,
                   0x00, 0x80, 0x00, 0x40, 0x18, 0xE8, 0x00, 0x00, 0x64, 0x00, 0x64, 0x00, 0x64,
                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1D, 0xE2};
  // Numbers go high byte first: 0x012C is 300 dpi, 0x09F6 a width of 2550, 0x0CE4 a length of
  // 3300, and the closing 0x1DE2 is 7650 bytes per line, or 2550 pixels of 3 bytes.
  ASSERT_EQ(p.size(), 37u);
  ASSERT_TRUE(wire.write(0x15, 0, {0x01, 0x2C}).none());
  ASSERT_TRUE(wire.write(0x25, 0, p).none()) << log();
  auto w = dev->window();
  EXPECT_TRUE(w.flatbed);
  EXPECT_FALSE(w.negative || w.positive || w.feeder || w.duplex || w.singlePageFlow);
  EXPECT_EQ(w.resolX, 300);
  EXPECT_EQ(w.resolY, 300);
  EXPECT_EQ(w.width, 2550);
  EXPECT_EQ(w.length, 3300);
  EXPECT_EQ(w.threshold, 128);
  EXPECT_EQ(w.channelSelect, 4);
  EXPECT_EQ(w.composition, 0);
  EXPECT_EQ(w.bitsPerPixel, 24);
  EXPECT_TRUE(w.gamma && w.shading && w.lumping && w.packing);
  EXPECT_FALSE(w.ycc || w.compression || w.noGoHome || w.fixScan || w.dither || w.convolution);
  EXPECT_EQ(w.exposure[0], 100);
  EXPECT_EQ(w.exposure[2], 100);
  EXPECT_EQ(w.bytesPerLine, 7650u);
  auto g = dev->geometry();
  EXPECT_EQ(g.lines, 3300u);
  EXPECT_EQ(g.pixels, 2550u);
  EXPECT_EQ(g.d, 7650u);
  EXPECT_EQ(deviceLine(), 7650u);
  EXPECT_EQ(of(EventKind::Window).size(), 1u);
  EXPECT_EQ(violations(), 0u) << log();
}

TEST_F(KelvoCommands, WindowsTheDeviceCannotScanAreRefusedBySense) {
  struct Case {
    const char* what;
    WindowSpec w;
  };
  // Every entry starts as the default window, and the lines below spoil it by index, so a new
  // entry must keep the names and the changes in step.
  Case cases[] = {{"12 bits", {}}, {"YCC in grey", {}}, {"YCC without packing", {}}, {"zero width", {}},
                  {"YCC on the feeder", {}}, {"4800 dpi", {}}, {"no resolution", {}}};
  cases[0].w.bpp = 12;
  cases[1].w.bpp = 8;
  cases[1].w.ycc = true;
  cases[2].w.ycc = true;
  cases[2].w.packing = false;
  cases[3].w.width = 0;
  cases[4].w.method = 3;
  cases[4].w.ycc = true;
  cases[5].w.resX = 4800;
  cases[6].w.resY = 0;
  for (const auto& c : cases) {
    // A fresh device has no window set, so the windowSet() check below shows that the refused
    // window was not stored.
    plug(dev->config());
    SenseBytes s = prepare(c.w);
    EXPECT_EQ(s.key, 5) << c.what;
    EXPECT_EQ(s.asc, 0x24) << c.what;
    EXPECT_FALSE(dev->windowSet()) << c.what;
    // The frame and pieces were in order; only the content was refused, so the bridge counts
    // nothing.
    EXPECT_EQ(violations(), 0u) << log();
  }
}

TEST_F(KelvoCommands, LampsWarmInVirtualTimeAndReportTheirOwnBits) {
  // The scan method decides which lamp the ready check looks at: method 4 waits for the flatbed
  // lamp, and method 2, further down, for the adapter lamp.
  ASSERT_TRUE(wire.write(0xD6, 0, {4}).none());
  SenseBytes off = wire.write(0x00, 0, {1});
  // A lamp that is off answers with key 0x0B, while one that is lit but still warming answers with
  // key 2.
  EXPECT_EQ(off.key, 0x0B);
  EXPECT_EQ(off.ascq, 0x01);
  // The second byte chooses the action: 1 lights the flatbed lamp, 2 the adapter lamp as well, 3
  // sets the timeout from the third byte, and 0 puts both out.
  ASSERT_TRUE(wire.write(0xC0, 0, {2, 1, 10, 10}).none());
  Bytes lamp;
  ASSERT_TRUE(wire.read(0x24, 0, 3, &lamp).none());
  EXPECT_EQ(lamp[0], 0x02);  // flatbed lamp in bit 0x2
  SenseBytes warming = wire.write(0x00, 0, {1});
  EXPECT_EQ(warming.key, 2);
  // The clock is manual, so warming takes five virtual seconds and no real time.
  zk::clock::advance(5'000'000);
  EXPECT_TRUE(wire.write(0x00, 0, {1}).none());
  ASSERT_TRUE(wire.write(0xC0, 0, {2, 2, 10, 10}).none());
  ASSERT_TRUE(wire.read(0x24, 0, 3, &lamp).none());
  EXPECT_EQ(lamp[0], 0x03);  // adapter lamp in bit 0x1
  ASSERT_TRUE(wire.write(0xD6, 0, {2}).none());
  // Each lamp warms from the moment it was lit. The adapter lamp came on after the clock moved, so
  // the flatbed lamp's five seconds don't count for it.
  EXPECT_EQ(wire.write(0x00, 0, {1}).key, 2);  // the adapter lamp is still warming
  ASSERT_TRUE(wire.write(0xC0, 0, {2, 3, 15, 0x36}).none());
  EXPECT_EQ(dev->lampTimeout(), 15);
  ASSERT_TRUE(wire.write(0xC0, 0, {2, 0, 10, 10}).none());
  EXPECT_EQ(dev->lampBits(), 0);
  // Instant warm-up: a lamp is ready as it lights.
  ASSERT_TRUE(wire.write(0x42, 1, {1}).none());
  Bytes st;
  ASSERT_TRUE(wire.read(0x43, 1, 1, &st).none());
  EXPECT_EQ(st[0], 1);
  ASSERT_TRUE(wire.write(0xC0, 0, {2, 2, 10, 10}).none());
  // The clock has not moved since the adapter lamp was lit again, so only instant warm-up can make
  // it ready.
  EXPECT_TRUE(wire.write(0x00, 0, {1}).none());
  EXPECT_EQ(violations(), 0u) << log();
}

TEST_F(KelvoCommands, ModeSelectAndScanMethodCheckTheirValues) {
  struct Case {
    uint8_t opcode;
    Bytes p;
    uint8_t key, asc, ascq;
  };
  // The resolution is two bytes, high byte first: 0x0960 is 2400 and is taken, 0x0100 is 256 and
  // is refused.
  const Case cases[] = {
      {0x15, {0x09, 0x60}, 0, 0, 0},       {0x15, {0x01, 0x00}, 5, 0x26, 0}, {0xD6, {3}, 0, 0, 0},
      {0xD6, {5}, 5, 0x26, 0},             {0xD6, {1}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SenseBytes s = wire.write(c.opcode, 0, c.p);
    EXPECT_EQ(s.key, c.key);
    EXPECT_EQ(s.asc, c.asc);
  }
  // Refused values must leave the earlier ones standing: 256 came after 2400, and method 5 between
  // 3 and 1.
  EXPECT_EQ(dev->baseResolution(), 2400);
  EXPECT_EQ(dev->scanMethod(), 1);
  Config c;
  c.feederPresent = false;
  plug(c);
  SenseBytes s = wire.write(0xD6, 0, {3});
  // Method 3 was accepted above with the feeder present, so here the missing feeder is the only
  // cause.
  EXPECT_EQ(s.key, 3);
  EXPECT_EQ(s.ascq, 5);  // no feeder
}

TEST_F(KelvoCommands, NvramPagesTakeAddressThenPageByExtension) {
  // 200 bytes at 1100: 52 at offset 76 of page 8, 128 of page 9, 20 of page 10.
  Bytes data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i + 1);
  struct Piece {
    uint8_t offset, ext;
    size_t from, n;
  };
  // The page is the address divided by 128, and the extension is the page plus 3: 1100 = 8 * 128 +
  // 76 gives offset 76 with extension 11. The first piece ends at the page's end, 128 - 76 = 52
  // bytes.
  const Piece pieces[] = {{76, 11, 0, 52}, {0, 12, 52, 128}, {0, 13, 180, 20}};
  for (const auto& p : pieces) {
    ASSERT_TRUE(wire.write(0xF2, 0, {p.offset}).none());
    ASSERT_TRUE(wire.write(0xF1, p.ext, Bytes(data.begin() + long(p.from), data.begin() + long(p.from + p.n))).none());
  }
  EXPECT_EQ(dev->nvram(1100, 200), data);
  for (const auto& p : pieces) {
    Bytes back;
    ASSERT_TRUE(wire.write(0xF2, 0, {p.offset}).none());
    ASSERT_TRUE(wire.read(0xF0, p.ext, uint32_t(p.n), &back).none());
    EXPECT_EQ(back, Bytes(data.begin() + long(p.from), data.begin() + long(p.from + p.n)));
  }
  // A piece past its page's end is refused.
  ASSERT_TRUE(wire.write(0xF2, 0, {100}).none());
  SenseBytes s = wire.write(0xF1, 11, Bytes(40, 0));
  EXPECT_EQ(s.key, 5);
  // Offset 100 plus 40 bytes is 140, past the page's 128. Unlike a bad window, this counts as a
  // violation besides returning sense.
  EXPECT_EQ(violations(), 1u);
  // The refused piece aimed at address 1124, inside these 200 bytes, so even a partial write of it
  // would show here.
  EXPECT_EQ(dev->nvram(1100, 200), data);
}

TEST_F(KelvoCommands, NvramSurvivesAPowerCycleAndSessions) {
  dev->setNvram(1024, {7, 0, 0, 0});
  ASSERT_TRUE(wire.write(0xC0, 0, {2, 1, 10, 10}).none());
  dev->powerCycle();
  EXPECT_EQ(dev->lampBits(), 0);
  // Closing and opening again after the power cycle shows that neither loses the stored bytes,
  // read back below at page 8, address 1024.
  ASSERT_EQ(dev->finalize(), 0);
  uint16_t a = 0, b = 0;
  ASSERT_EQ(dev->init(&a, &b), 0);
  EXPECT_EQ(b, 4096);
  Bytes back;
  ASSERT_TRUE(wire.write(0xF2, 0, {0}).none());
  ASSERT_TRUE(wire.read(0xF0, 11, 4, &back).none());
  EXPECT_EQ(back, (Bytes{7, 0, 0, 0}));
}

TEST_F(KelvoCommands, FrontPanelRecordsSetValuesTextAndOperation) {
  Bytes info(44, 0);
  info[0] = 2;
  info[41] = 9;
  ASSERT_TRUE(wire.write(0x22, 0, info).none());
  // Each record is cleared first so that it carries one field alone. Byte 0 says which: 2 sets the
  // value at byte 41, 3 the one at byte 42, and 5 the text from byte 1.
  info.assign(44, 0);
  info[0] = 3;
  info[42] = 1;
  ASSERT_TRUE(wire.write(0x22, 0, info).none());
  info.assign(44, 0);
  info[0] = 5;
  std::memcpy(&info[1], "COPY 2", 6);
  ASSERT_TRUE(wire.write(0x22, 0, info).none());
  Bytes op(10, 255);
  op[0] = 3;
  op[1] = 0;
  ASSERT_TRUE(wire.write(0x23, 0, op).none());
  EXPECT_EQ(dev->panelOperation(), 3);
  Bytes st;
  ASSERT_TRUE(wire.read(0x21, 0, 44, &st).none());
  // The status has no record type in front, so text sent from byte 1 comes back from byte 0, while
  // the two values keep positions 41 and 42.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(st.data()), 6), "COPY 2");
  EXPECT_EQ(st[6], 0);
  EXPECT_EQ(st[41], 9);
  EXPECT_EQ(st[42], 1);
  EXPECT_EQ(dev->lcdText(), "COPY 2");
}

TEST_F(KelvoCommands, ButtonsShowAsStatusBitsOnceAndAsBundleEvents) {
  struct Case {
    int button;
    uint16_t bits;
  };
  const Case cases[] = {{0, 0x0004}, {1, 0x0002}, {2, 0x0200}, {3, 0x8000}, {4, 0x4000}};
  for (const auto& c : cases) {
    dev->pressButton(c.button);
    Bytes a;
    ASSERT_TRUE(wire.read(0x20, 0, 2, &a).none());
    // Byte 0 is the high half, so button 3 shows as 0x80 in byte 0 and button 0 as 0x04 in byte 1.
    EXPECT_EQ(uint16_t((a[0] << 8) | a[1]), c.bits) << c.button;
    // Reading the status clears the bit, but the bundle's own event is kept apart: checkButton
    // below still reports the press, once.
    ASSERT_TRUE(wire.read(0x20, 0, 2, &a).none());
    EXPECT_EQ(uint16_t((a[0] << 8) | a[1]), 0) << c.button;
    uint16_t id = 0;
    ASSERT_EQ(dev->checkButton(&id), 0);
    EXPECT_EQ(id, c.button + 1);
    ASSERT_EQ(dev->checkButton(&id), 0);
    EXPECT_EQ(id, 0);
  }
}

TEST_F(KelvoCommands, TablesCalibrationAndDiagnosticsAreKept) {
  Bytes divider(131072);
  // Mixing in the block number makes neighbouring 256-byte blocks differ, so a chunk stored 61,440
  // bytes away from its place would fail the comparison.
  for (size_t i = 0; i < divider.size(); ++i) divider[i] = uint8_t(i ^ (i >> 8));
  ASSERT_TRUE(wire.table(0x2B, 0, divider).none());
  EXPECT_EQ(dev->table("divider"), divider);
  for (int ext = 1; ext <= 3; ++ext) ASSERT_TRUE(wire.table(0x2A, uint8_t(ext), Bytes(131072, uint8_t(ext))).none());
  EXPECT_EQ(dev->table("gamma3"), Bytes(131072, 3));
  struct TableCase {
    uint8_t type;
    size_t n;
  };
  // Each table type has one exact length, and the fill byte is ten times the type, so tables
  // stored under the wrong name would not match.
  for (const auto& t : {TableCase{1, 64}, TableCase{2, 18}, TableCase{4, 256}}) {
    Bytes b(t.n, uint8_t(t.type * 10));
    ASSERT_TRUE(wire.write(0x40, t.type, b).none());
    EXPECT_EQ(dev->table("table" + std::to_string(t.type)), b);
  }
  EXPECT_EQ(wire.write(0x40, 3, Bytes(64, 0)).key, 5);  // no such table type
  EXPECT_EQ(wire.table(0x2A, 4, Bytes(131072, 0)).key, 5);
  // A table of the wrong length has its own code, 0x1A. None of these three refusals counts as a
  // violation, as the last check shows.
  EXPECT_EQ(wire.table(0x2A, 1, Bytes(1000, 0)).asc, 0x1A);
  ASSERT_TRUE(wire.write(0x13, 0, {0, 1, 0, 2, 0, 3, 0, 4}).none());
  // The parameters are four two-byte numbers, high byte first, so index 3 holds the last pair, 0
  // and 4.
  EXPECT_EQ(dev->calibrationArea(3), 4);
  Bytes cal;
  ASSERT_TRUE(wire.read(0x13, 0, 13, &cal).none());
  EXPECT_EQ(cal[0], 0x01);
  EXPECT_EQ(cal[1], 0x20);
  EXPECT_EQ(cal[12], 0x01);
  ASSERT_TRUE(wire.write(0x60, 0, {1, 3, 0, 1, 0, 2}).none());
  EXPECT_EQ(dev->table("diagnostic"), (Bytes{1, 3, 0, 1, 0, 2}));
  EXPECT_EQ(violations(), 0u) << log();
}

TEST_F(KelvoCommands, DescriptorLessCommandsMustCarryOneInByteZero) {
  for (uint8_t opcode : {uint8_t(0x00), uint8_t(0x45), uint8_t(0x60)}) {
    plug(dev->config());
    // The length is right for each opcode, 6 bytes for 0x60 and 1 for the others, so the zero in
    // byte 0 is the only mistake.
    Bytes p(opcode == 0x60 ? 6 : 1, 0);
    SenseBytes s = wire.write(opcode, 0, p);
    EXPECT_EQ(s.key, 5) << int(opcode);
    EXPECT_EQ(violations(), 1u) << int(opcode);
  }
}

TEST_F(KelvoCommands, InjectedSenseReplacesTheCommandByOpcodeOrByCount) {
  struct Case {
    int opcode;
    uint64_t nth;
    int times;
    int expectSensed;  // of four TEST UNIT READY commands after a MODE SELECT
  };
  // An opcode of -1 matches by count instead, and times of -1 means without limit. So two of the
  // four ready checks are hit, then all four, then one. The last case spends its single hit on the
  // MODE SELECT and leaves none for them.
  const Case cases[] = {{0x00, 0, 2, 2}, {0x00, 0, -1, 4}, {-1, 3, 1, 1}, {0x15, 0, 1, 0}};
  for (const auto& c : cases) {
    plug(dev->config());
    ASSERT_TRUE(wire.write(0xC0, 0, {2, 1, 10, 10}).none());
    // The lamp is lit and warmed before the faults are set, so the preparation can't use up an
    // injected sense.
    zk::clock::advance(10'000'000);
    Faults f;
    f.sense.opcode = c.opcode;
    f.sense.nth = c.nth;
    f.sense.times = c.times;
    f.sense.key = 3;
    f.sense.asc = 0x80;
    f.sense.ascq = 4;
    dev->setFaults(f);
    SenseBytes ms = wire.write(0x15, 0, {0x01, 0x2C});
    EXPECT_EQ(ms.key == 3, c.opcode == 0x15);
    int sensed = 0;
    for (int i = 0; i < 4; ++i) {
      SenseBytes s = wire.write(0x00, 0, {1});
      // Key 3 with ascq 4 is the injected pair, so a sense with any other cause is not counted.
      if (s.key == 3 && s.ascq == 4) ++sensed;
    }
    EXPECT_EQ(sensed, c.expectSensed) << c.opcode << " " << c.nth;
    EXPECT_EQ(violations(), 0u) << log();
  }
}

}  // namespace
}  // namespace simtest

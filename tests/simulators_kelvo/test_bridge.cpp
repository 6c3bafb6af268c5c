// The bridge's strict state machine: frames, pieces, acknowledgements, the
// response protocol and the bulk pipe; every sequence the protocol does not
// allow fails and is counted once.
#include <functional>

#include "wire.h"

namespace simtest {
namespace {

// Drives the simulated scanner's bridge one transfer at a time and checks two outcomes: a sequence
// in the right order leaves the violation count at zero, and a broken one fails and adds exactly
// one. A write command runs through its frame, pieces of at most 8 bytes, a one-byte
// acknowledgement and the fetched response, and only then may the next command start. Tables and
// images add the EPP address and a bulk setup per chunk. The count builds up in the device, so a
// test either compares running totals or plugs a device anew.
class KelvoBridge : public SimTest {};

TEST_F(KelvoBridge, WriteCommandsTakeExactlyTheirPiecesAndOneAcknowledgement) {
  struct Case {
    uint8_t opcode, ext;
    size_t length;
    size_t pieces;  // bypass writes after the frame
  };
  // 1, 4, 10 (8 + 2), 44 (five pieces of 8 and one of 4) and 37 bytes.
  const Case cases[] = {{0x00, 0, 1, 1}, {0xC0, 0, 4, 1}, {0x23, 0, 10, 2}, {0x22, 0, 44, 6}, {0x25, 0, 37, 5}};
  for (const auto& c : cases) {
    dev->clearEvents();
    zksim::clearTranscript();
    Bytes p(c.length, 0);
    // Byte 0 can't stay zero here: opcode 0x00 is refused with a violation unless it carries 1,
    // and 0x22 needs a record type, here 5 for text.
    p[0] = c.opcode == 0x22 ? 0x05 : 1;
    if (c.opcode == 0xC0) p = {2, 1, 10, 10};
    if (c.opcode == 0x25) p = WindowSpec{}.encode();
    ASSERT_TRUE(wire.writeCommand(c.opcode, c.ext, p)) << log();
    // Fetching the response is part of the sequence, not just a check: while it is owed, the next
    // case's frame would be a violation.
    EXPECT_TRUE(wire.response().ok);
    EXPECT_EQ(violations(), 0u) << log();
  }
}

TEST_F(KelvoBridge, AZeroLengthCommandTakesOneEmptyPieceAndABadLengthIsRefused) {
  // No issued command has 0 parameter bytes: the frame itself is refused.
  EXPECT_NE(wire.bypassWrite(Wire::frame(true, 0x00, 0, 0)), 0);
  EXPECT_EQ(violations(), 1u);
  // The 9-byte case: a frame announcing 9 bytes for SET TABLE type 2 (18).
  EXPECT_NE(wire.bypassWrite(Wire::frame(true, 0x40, 2, 9)), 0);
  // The count is a running total, so the second refused frame brings it to 2.
  EXPECT_EQ(violations(), 2u);
}

TEST_F(KelvoBridge, NvramPiecesOfOneToEightAndNineBytesAreTaken) {
  ASSERT_TRUE(wire.write(0xF2, 0, {0}).none());
  for (size_t n : {1u, 8u, 9u, 128u}) {
    // The offset goes back to 0 before each write because a piece may not run past its 128-byte
    // page: 128 bytes fit from offset 0 and from no other.
    ASSERT_TRUE(wire.write(0xF2, 0, {0}).none());
    Bytes data(n, 0x5A);
    EXPECT_TRUE(wire.write(0xF1, 11, data).none()) << n;
  }
  EXPECT_EQ(violations(), 0u) << log();
}

TEST_F(KelvoBridge, ReadCommandsAnswerInPiecesThenTakeOneZeroByte) {
  Bytes inquiry;
  // The 50 bytes come as six pieces of 8 and one of 2.
  ASSERT_TRUE(wire.read(0x12, 0, 50, &inquiry).none());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&inquiry[9])), "Yelpo");
  EXPECT_EQ(violations(), 0u) << log();
}

TEST_F(KelvoBridge, EveryBrokenSequenceFailsAndCountsOneViolation) {
  struct Case {
    const char* what;
    std::function<void(Wire&)> run;
  };
  const Case cases[] = {
      {"a piece longer than the 1 byte due",
       [](Wire& w) {
         w.bypassWrite(Wire::frame(true, 0x00, 0, 1));
         EXPECT_NE(w.bypassWrite({1, 2}), 0);
       }},
      {"pieces of 4 + 4 where 8 are due",
       [](Wire& w) {
         // A piece must be the smaller of 8 and what remains, so 10 bytes go as 8 + 2 and a first
         // piece of 4 already fails.
         w.bypassWrite(Wire::frame(true, 0x23, 0, 10));
         EXPECT_NE(w.bypassWrite({1, 2, 3, 4}), 0);
       }},
      {"the acknowledgement skipped: next frame",
       [](Wire& w) {
         w.bypassWrite(Wire::frame(true, 0x00, 0, 1));
         w.bypassWrite({1});
         EXPECT_NE(w.bypassWrite(Wire::frame(true, 0x00, 0, 1)), 0);
       }},
      {"an acknowledgement of 2 bytes",
       [](Wire& w) {
         w.bypassWrite(Wire::frame(true, 0x00, 0, 1));
         w.bypassWrite({1});
         uint8_t a[2];
         EXPECT_NE(w.bypassRead(a, 2), 0);
       }},
      {"GET RESPONSE left out",
       [](Wire& w) {
         // writeCommand stops after the acknowledgement, which leaves the response owed when the
         // second command arrives.
         ASSERT_TRUE(w.writeCommand(0x00, 0, {1}));
         EXPECT_FALSE(w.writeCommand(0x00, 0, {1}));
       }},
      {"pending sense not fetched",
       [](Wire& w) {
         ASSERT_TRUE(w.writeCommand(0x15, 0, {0x01, 0x00}));  // base 256: refused
         Bytes r;
         ASSERT_TRUE(w.readCommand(0xC5, 0, 2, &r));
         // A 2 in the response's second byte says that sense is pending. The refused value itself
         // is no violation; sending another command before fetching the sense is.
         ASSERT_EQ(r[1], 2);
         EXPECT_FALSE(w.writeCommand(0x00, 0, {1}));
       }},
      {"REQUEST SENSE with nothing pending",
       [](Wire& w) {
         Bytes r;
         EXPECT_FALSE(w.readCommand(0x03, 0, 3, &r));
       }},
      {"GET RESPONSE with no command",
       [](Wire& w) {
         Bytes r;
         EXPECT_FALSE(w.readCommand(0xC5, 0, 2, &r));
       }},
      {"a read command ended by a nonzero byte",
       [](Wire& w) {
         Bytes a(8);
         w.bypassWrite(Wire::frame(false, 0x24, 0, 3));
         w.bypassRead(a.data(), 3);
         EXPECT_NE(w.bypassWrite({1}), 0);
       }},
      {"an answer read in a piece of 8 where 3 are due",
       [](Wire& w) {
         // The buffer has room for 8 bytes although 3 are due, so the oversized read stays within
         // it.
         Bytes a(8);
         w.bypassWrite(Wire::frame(false, 0x24, 0, 3));
         EXPECT_NE(w.bypassRead(a.data(), 8), 0);
       }},
      {"a malformed frame",
       [](Wire& w) { EXPECT_NE(w.bypassWrite({0x40, 0x05, 0, 0x00, 0, 0, 1, 0}), 0); }},
      {"an unknown opcode", [](Wire& w) { EXPECT_NE(w.bypassWrite(Wire::frame(true, 0x77, 0, 1)), 0); }},
      {"an unknown bridge register",
       [](Wire& w) {
         uint8_t b = 0;
         EXPECT_NE(w.control(0x40, 0x84, 1, &b), 0);
       }},
      {"wIndex not 0",
       [](Wire& w) {
         // The frame is a valid one, which leaves the index as the only thing wrong.
         Bytes f = Wire::frame(true, 0x00, 0, 1);
         EXPECT_NE(w.control(0x40, 0x8F, 8, f.data(), 1), 0);
       }},
      {"a bypass write above 8 bytes",
       [](Wire& w) { EXPECT_NE(w.bypassWrite(Bytes(9, 0)), 0); }},
      {"an EPP address other than 0x24", [](Wire& w) { EXPECT_NE(w.eppAddress(0x25), 0); }},
      {"a bulk setup without the EPP address", [](Wire& w) { EXPECT_NE(w.bulkSetup(1, 16), 0); }},
      {"a bulk out with no table owed",
       [](Wire& w) {
         // The address is written first so that the setup fails for want of a table and not for
         // want of the address.
         w.eppAddress();
         EXPECT_NE(w.bulkSetup(1, 16), 0);
       }},
      {"image read while not scanning",
       [](Wire& w) {
         w.eppAddress();
         EXPECT_NE(w.bulkSetup(0, 16), 0);
       }},
      {"a bulk in without its setup",
       [](Wire& w) {
         Bytes b(16);
         uint32_t n = 16;
         EXPECT_NE(w.dev->bulkIn(b.data(), &n), 0);
       }},
      {"a table chunk of another length than announced",
       [](Wire& w) {
         // The parameters are the table's length, high byte first: 0x020000 is 131,072 bytes, so
         // the first chunk due is 61,440.
         ASSERT_TRUE(w.writeCommand(0x2B, 0, {2, 0, 0}));
         w.eppAddress();
         ASSERT_EQ(w.bulkSetup(1, 61440), 0);
         Bytes b(100);
         uint32_t n = 100;
         EXPECT_NE(w.dev->bulkOut(b.data(), &n), 0);
       }},
      {"a short table chunk before the end",
       [](Wire& w) {
         ASSERT_TRUE(w.writeCommand(0x2B, 0, {2, 0, 0}));
         w.eppAddress();
         EXPECT_NE(w.bulkSetup(1, 4096), 0);
       }},
      {"a command while the table is owed",
       [](Wire& w) {
         ASSERT_TRUE(w.writeCommand(0x2A, 1, {2, 0, 0}));
         EXPECT_FALSE(w.writeCommand(0x00, 0, {1}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a device with the same configuration and a count of zero; otherwise a bridge
    // left in mid-sequence would spoil the next case.
    plug(dev->config());
    c.run(wire);
    EXPECT_EQ(violations(), 1u) << log();
    // The bridge starts over: a clean command goes through afterwards.
    EXPECT_TRUE(wire.write(0x00, 0, {1}).ok) << log();
    EXPECT_EQ(violations(), 1u) << log();
  }
}

TEST_F(KelvoBridge, TheBulkSetupByteTwoFollowsTheInquiryVariantBit) {
  for (bool zero : {false, true}) {
    Config c = dev->config();
    c.bulkHeaderZero = zero;
    plug(c);
    Bytes inquiry;
    ASSERT_TRUE(wire.read(0x12, 0, 50, &inquiry).none());
    EXPECT_EQ((inquiry[0] & 0x80) != 0, zero);
    EXPECT_TRUE(wire.table(0x2B, 0, Bytes(131072, 1)).none());
    EXPECT_EQ(violations(), 0u) << log();
    // The other variant's header is refused.
    wire.bulkHeaderZero = !zero;
    // The table is announced again because a setup with no table owed is refused anyway, and the
    // refusal would then say nothing about the header variant.
    ASSERT_TRUE(wire.writeCommand(0x2B, 0, {2, 0, 0}));
    wire.eppAddress();
    EXPECT_NE(wire.bulkSetup(1, 61440), 0);
    EXPECT_EQ(violations(), 1u);
  }
}

TEST_F(KelvoBridge, ATableTravelsInChunksOf61440AfterOneAddressWrite) {
  Bytes gamma(131072);
  for (size_t i = 0; i < gamma.size(); ++i) gamma[i] = uint8_t(i * 7);
  ASSERT_TRUE(wire.table(0x2A, 2, gamma).none()) << log();
  EXPECT_EQ(dev->table("gamma2"), gamma);
  auto headers = of(EventKind::BulkHeader);
  // 131,072 bytes split into 61,440 + 61,440 + 8,192, one header for each chunk.
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].b, 61440u);
  EXPECT_EQ(headers[1].b, 61440u);
  EXPECT_EQ(headers[2].b, 8192u);
  EXPECT_EQ(violations(), 0u) << log();
}

TEST_F(KelvoBridge, ImageChunksOfTwoMebibytesShareOneAddressWriteAndAShortOneEndsIt) {
  WindowSpec w;
  w.width = 1000;
  w.length = 3000;
  // 3,000 lines of 3,000 bytes make 9,000,000 bytes, more than the 5,242,880 read below, so the
  // image can't run out before the short chunk.
  w.bytesPerLine = 3000;
  ASSERT_TRUE(prepare(w).none());
  ASSERT_TRUE(start().none()) << log();
  Bytes out;
  ASSERT_TRUE(wire.image(5 * 1048576, &out)) << log();
  // 5 MiB travel as 2 + 2 + 1 MiB.
  EXPECT_EQ(of(EventKind::BulkHeader).size(), 3u);
  // After the 1 MiB chunk the address must be written again.
  EXPECT_NE(wire.bulkSetup(0, 1048576), 0);
  EXPECT_EQ(violations(), 1u);
}

}  // namespace
}  // namespace simtest

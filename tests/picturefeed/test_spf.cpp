// The SPF decoder: the known two-leaf tree, truncation, bad magic, hostile
// headers and trees, and a round trip over all 256 byte values.
#include <gtest/gtest.h>

#include "Huffdec.h"
#include "Scratch.h"

using namespace picturefeed;
using zkimg::Bytes;
using zkimg::SpfNode;

namespace {

class PfSpf : public ScratchTest {
 protected:
  // Writes the bytes to a scratch file, since the decoder reads from a FILE. Each call uses the
  // same file name, so a later one replaces the earlier file.
  int Decode(CHuff& h, const Bytes& file) {
    FILE* f = std::fopen(Write("x.spf", file).c_str(), "rb");
    EXPECT_NE(f, nullptr);
    return h.HuffDecode(f);
  }
};

// The smallest useful tree: root 256 has the leaves 65 and 66 as children, and -1 marks a missing
// child. Every code is one bit long.
const std::vector<SpfNode> kTwoLeaves = {{65, -1, -1}, {66, -1, -1}, {256, 65, 66}};

TEST_F(PfSpf, TwoLeafTree) {
  CHuff h;
  EXPECT_EQ(Decode(h, zkimg::BuildSpf(256, 2, 8, kTwoLeaves, {0x55})), kHuffOK);
  EXPECT_EQ(h.GetSize(), 8u);
  Bytes out(8);
  EXPECT_EQ(h.CopyBytes(out.data(), 8), 1);
  EXPECT_EQ(std::string(out.begin(), out.end()), "ABABABAB");
  // The buffer is at least one byte longer than GetSize reports.
  EXPECT_EQ(h.Data()[8], 0);  // terminated
  // These values live outside the CHuff object and describe the latest decode.
  EXPECT_EQ(HuffRoot, 256);
  EXPECT_EQ(HuffCount, 2);
  EXPECT_EQ(HuffBytesIn, 8);
}

TEST_F(PfSpf, TruncatedCodeBits) {
  CHuff h;
  EXPECT_EQ(Decode(h, zkimg::BuildSpf(256, 2, 9, kTwoLeaves, {0x55})), kHuffTruncated);
  // The size stays at the promised 9 although only eight codes exist, and the last byte is 0.
  // Callers have to check the result, as the size does not reveal the truncation.
  EXPECT_EQ(h.GetSize(), 9u);
  Bytes out(9, 0xEE);
  h.CopyBytes(out.data(), 9);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 8), "ABABABAB");
  EXPECT_EQ(out[8], 0);
}

TEST_F(PfSpf, CopyIsBoundedByTheSize) {
  CHuff h;
  ASSERT_EQ(Decode(h, zkimg::BuildSpf(256, 2, 8, kTwoLeaves, {0x55})), kHuffOK);
  Bytes out(12, 0xEE);
  h.CopyBytes(out.data(), 12);
  // Twelve bytes were asked for and eight exist, so the rest of the target stays untouched.
  EXPECT_EQ(out[8], 0xEE);
  h.CopyBytes(out.data(), 3);
}

struct Hostile {
  const char* name;
  Bytes file;
};

class PfSpfHostile : public PfSpf, public ::testing::WithParamInterface<Hostile> {};

// Each ends with a nonzero result, without a huge allocation or a write
// outside the tree and the buffer (the sanitizer build watches).
TEST_P(PfSpfHostile, RefusedWithNonzeroResult) {
  CHuff h;
  EXPECT_NE(Decode(h, GetParam().file), kHuffOK);
  // Sizes taken from a damaged header must not survive, such as the 0x7FFFFFFF of
  // HugeSizeTinyFile.
  EXPECT_LE(h.GetSize(), 4096u);
}

// A valid file except for one changed byte in the magic.
Bytes Magic4() {
  Bytes b = zkimg::BuildSpf(256, 2, 8, kTwoLeaves, {0x55});
  b[4] = 'X';
  return b;
}

// RootIsLeaf asks for 100 bytes from a tree whose walk would use up no bits. In
// MissingRecordsCycle nodes 1 and 2 point to themselves, and the root points to node 0, which has
// no record.
INSTANTIATE_TEST_SUITE_P(
    PfFiles, PfSpfHostile,
    ::testing::Values(
        Hostile{"BadMagic", Magic4()},
        Hostile{"ShortFile", Bytes{'!', '@', '#', '$', '%', 0, 0, 1, 0, 0, 2, 0}},
        Hostile{"Empty", Bytes{}},
        Hostile{"NodeIndex600", zkimg::BuildSpf(256, 2, 8, {{65, -1, -1}, {600, -1, -1}, {256, 65, 66}}, {0x55})},
        Hostile{"NegativeNodeIndex", zkimg::BuildSpf(256, 2, 8, {{-3, -1, -1}, {66, -1, -1}, {256, 65, 66}}, {0x55})},
        Hostile{"ChildMinus5", zkimg::BuildSpf(256, 2, 8, {{65, -1, -1}, {66, -1, -1}, {256, -5, 66}}, {0x55})},
        Hostile{"Child511", zkimg::BuildSpf(256, 2, 8, {{65, -1, -1}, {66, -1, -1}, {256, 65, 511}}, {0xFF})},
        Hostile{"SizeMinus1", zkimg::BuildSpf(256, 2, -1, kTwoLeaves, {0x55})},
        Hostile{"HugeSizeTinyFile", zkimg::BuildSpf(256, 2, 0x7FFFFFFF, kTwoLeaves, {0x55})},
        Hostile{"RecordCountHuge", zkimg::BuildSpf(0x7FFFFFF0, 2, 8, kTwoLeaves, {0x55})},
        Hostile{"RecordCountNegative", zkimg::BuildSpf(0, 2, 8, kTwoLeaves, {0x55})},
        Hostile{"RootIsLeaf", zkimg::BuildSpf(255, 1, 100, {{255, -1, -1}}, {})},
        Hostile{"MissingRecordsCycle", zkimg::BuildSpf(256, 2, 8, {{1, 1, 1}, {2, 2, 2}, {256, 0, 0}}, {0x55})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PfSpf, RoundTripOfAll256Values) {
  Bytes data(5000);
  // Spreads the data over all 256 byte values, which the leaf count below confirms.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 37 + i / 13) % 256);
  CHuff h;
  ASSERT_EQ(Decode(h, zkimg::EncodeSpf(data)), kHuffOK);
  ASSERT_EQ(h.GetSize(), data.size());
  Bytes out(data.size());
  h.CopyBytes(out.data(), uint32_t(out.size()));
  EXPECT_EQ(out, data);
  EXPECT_EQ(HuffCount, 256);
  // 256 leaves take the indices 0 to 255 and need 255 inner nodes, 256 to 510, with the root last.
  EXPECT_EQ(HuffRoot, 510);
}

TEST_F(PfSpf, SecondDecodeReplacesTheBuffer) {
  CHuff h;
  ASSERT_EQ(Decode(h, zkimg::BuildSpf(256, 2, 8, kTwoLeaves, {0x55})), kHuffOK);
  // The first four bits of 0xF0 are equal, so the same letter comes four times. Left-over data
  // from the first decode would read "ABAB".
  ASSERT_EQ(Decode(h, zkimg::BuildSpf(256, 2, 4, kTwoLeaves, {0xF0})), kHuffOK);
  Bytes out(4);
  h.CopyBytes(out.data(), 4);
  EXPECT_EQ(std::string(out.begin(), out.end()), "BBBB");
}

}  // namespace

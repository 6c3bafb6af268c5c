// The line routines of the image pipeline on the worked examples.
#include <gtest/gtest.h>

#include <vector>

#include "ImagePipeline.h"

using namespace velkdriver;

namespace {

TEST(VelkPipeline, TwelveBitSamplesUnpackToLittleEndianWords) {
  struct Case {
    std::vector<u8> packed;
    u32 bytes;
    std::vector<u8> words;
  } cases[] = {
      {{0x12, 0x34, 0x56}, 4, {0x23, 0x01, 0x56, 0x04}},
      // Six output bytes: one pair and the first sample of the next.
      {{0x12, 0x34, 0x56, 0xAB, 0xCD, 0x00}, 6, {0x23, 0x01, 0x56, 0x04, 0xBC, 0x0A}},
      {{0xFF, 0xFF, 0xFF}, 4, {0xFF, 0x0F, 0xFF, 0x0F}},
  };
  for (const Case& c : cases) {
    std::vector<u8> out(c.bytes + 2, 0xEE);
    UnpackData(out.data(), c.packed.data(), c.bytes);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + c.bytes), c.words);
    EXPECT_EQ(out[c.bytes], 0xEE);
  }
}

TEST(VelkPipeline, XScalingWeighsNeighboursByTheirShare) {
  const u8 s[4] = {30, 90, 150, 210};
  struct Case {
    bool up;
    u16 rX, nX;
    u32 outPixels;
    std::vector<u8> want;
  } cases[] = {
      // 200 -> 300: (s1 x 100 + s0 x 200) / 300, s1, (s2 x 200 + s1 x 100) / 300.
      {true, 300, 200, 3, {(90 * 100 + 30 * 200) / 300, 90, (150 * 200 + 90 * 100) / 300}},
      // 200 -> 150: (150 s0 + 50 s1) / 200, (100 s1 + 100 s2) / 200, (50 s2 + 150 s3) / 200.
      {false, 150, 200, 3, {(150 * 30 + 50 * 90) / 200, (100 * 90 + 100 * 150) / 200, (50 * 150 + 150 * 210) / 200}},
  };
  for (const Case& c : cases) {
    std::vector<u8> out(c.outPixels);
    if (c.up) ScaleXUp(out.data(), c.rX, c.outPixels, s, c.nX, 4, 0);
    else ScaleXDown(out.data(), c.rX, c.outPixels, s, c.nX, 4, 0);
    EXPECT_EQ(out, c.want) << (c.up ? "up" : "down");
  }
}

TEST(VelkPipeline, ColourScalesEachChannelAndLineArtBitByBit) {
  // Two colour pixels, 16-bit: each channel by itself.
  const u16 src[6] = {1000, 2000, 3000, 5000, 6000, 7000};
  u16 out[9] = {};
  ScaleXUp(reinterpret_cast<u8*>(out), 300, 3, reinterpret_cast<const u8*>(src), 200, 2, 2);
  EXPECT_EQ(out[0], (5000 * 100 + 1000 * 200) / 300);
  EXPECT_EQ(out[1], (6000 * 100 + 2000 * 200) / 300);
  EXPECT_EQ(out[5], 7000);  // past the last source pixel it stays
  // Line art 1,0,1,1 scaled down by 2: the output is 1 where the share is above half.
  const u8 bits[1] = {0xB0};
  u8 half[1] = {0xFF};
  ScaleXDown(half, 100, 2, bits, 200, 4, 3);
  EXPECT_EQ(half[0], 0xC0);
}

}  // namespace

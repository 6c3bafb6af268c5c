// Whole scans through the chip layer on the simulated RTS8822, on the
// scaled clock (the scan-data task runs).
#pragma once
#include "ChipFixture.h"

namespace velktest {

using namespace velkdriver;

struct Request {
  u8 colorMode = 0;  // 0 colour, 1 grey, 2 line art
  u8 depth = 8;
  u8 channel = 1;    // 3: true grey
  u16 dpi = 300;
  u32 width = 64;
  u32 lines = 6;
  u8 arrange = 1;    // 1 chip line delays, 2 software
  u8 stagger = 0;
  u8 source = 1;
};

class VelkScanFixture : public ChipFixture {
 protected:
  VelkScanFixture() : ChipFixture(false) {}
  void load(const char* main) {
    names = std::make_unique<velktest::ProfileNames>(main);
    ASSERT_EQ(chip->CdGetInitializeDataFromINI(&names->file), 0u);
  }
  void SetUp() override {
    ChipFixture::SetUp();
    ASSERT_EQ(open(), 0u);
    load("s_RtIniFile.ini");
  }
  // Sets up and starts a scan; the bytes of one delivered line.
  u32 begin(const Request& q, _SCAN_IMAGE_INFO* infoOut = nullptr, u32* startStatus = nullptr) {
    auto image = zeroImage();
    EXPECT_EQ(chip->CdRegInitialize(image.get()), 0u);
    image->at(0xE946) |= 0x40;  // the flatbed lamp
    image->at(0xE955) &= u8(~0x10);
    image->at(0xE9A1) = 0x80;   // line-art threshold
    _SCAN_IMAGE_INFO info{};
    info.colorMode = q.colorMode;
    info.bitDepth = q.depth;
    info.channel = q.channel;
    info.xDpi = info.yDpi = q.dpi;
    info.left = 100;
    info.top = 20;
    info.width = q.width;
    info.lines = q.lines;
    _SCAN_PLATFORM_INFO platform{};
    platform.arrange = q.arrange;
    platform.source = q.source;
    platform.staggerOn = q.stagger ? 1 : 0;
    platform.staggerDistance = q.stagger;
    chip->arrangeMode = q.arrange;
    EXPECT_EQ(chip->CdRegSetParameters(image.get(), &info, &platform), 0u);
    const u32 outLine = info.lineBytes;
    _AFE_INFO afe{};
    EXPECT_EQ(chip->CdRegConfigInfo(image.get(), &info, &platform, &afe), 0u);
    EXPECT_EQ(chip->CdRegWrite(image.get(), kRegFirst, u16(kRegCount)), 0u);
    EXPECT_EQ(chip->CdRegSetStartScan(), 0u);
    const u32 started = chip->CdImageStartScan();
    if (startStatus) *startStatus = started;
    else EXPECT_EQ(started, 0u);
    if (infoOut) *infoOut = info;
    return outLine;
  }
  // Sets up, starts and reads a whole scan; the delivered lines.
  std::vector<u8> scan(const Request& q, u32* status, _SCAN_IMAGE_INFO* infoOut = nullptr) {
    std::vector<u8> out(size_t(begin(q, infoOut)) * q.lines);
    const u32 length = u32(out.size());
    *status = chip->CdImageGetData(out.data(), &length);
    chip->CdImageStopScan();
    return out;
  }
  std::unique_ptr<velktest::ProfileNames> names;
};

}  // namespace velktest

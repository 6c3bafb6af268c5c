// The start's calibration from a cold device on the simulated RTS8822 with
// its optical model, and the model's switches with their results.
#include <algorithm>
#include <cmath>
#include <vector>

#include "FitFixture.h"

using namespace velktest;
using namespace velkdriver;

namespace {

class VelkCalibSim : public FitFixture {
 protected:
  zksim::rts8822::Config config() const override {
    zksim::rts8822::Config c;
    c.optical = true;
    return c;
  }
  zksim::rts8822::Faults faults() const override { return switches; }
  void SetUp() override {
    FitFixture::SetUp();
    ASSERT_EQ(openFit(), 0u);
    fit->GetInitializeDataFromINI();
    ASSERT_EQ(fit->chip.CdGetInitializeDataFromINI(&names.file), 0u);
    fit->PwmLampLevel = 0;
    FirstPowerOn = 0;
    g_bInvokedByZK = 0;
    ASSERT_EQ(fit->IsScannerLinked(), 0u);
    fit->source = 1;
    _SCAN_IMAGE_INFO& i = fit->scanInfo;
    i = {};
    i.colorMode = 0;
    i.bitDepth = 8;
    i.channel = 1;
    i.xDpi = i.yDpi = 300;
    i.left = 100;
    i.top = 100;
    i.width = 200;
    i.lines = 10;
  }
  zksim::rts8822::Faults switches;
};

TEST_F(VelkCalibSim, ColdStartCalibratesAndStarts) {
  ASSERT_EQ(fit->SetStartScan(), 0u);
  EXPECT_EQ(fit->calibrationError, 0);
  for (int c = 0; c < 3; ++c) EXPECT_NE(fit->afeInfo.OddOffset1[c], 256) << "the offsets were searched: " << c;
  EXPECT_TRUE(sim->running());
}

class VelkCalibSimDarkLamp : public VelkCalibSim {
 protected:
  void SetUp() override {
    switches.darkLamp = true;
    VelkCalibSim::SetUp();
  }
};

TEST_F(VelkCalibSimDarkLamp, ADarkLampGivesErrorByteOneAndStartTwo) {
  EXPECT_EQ(fit->SetStartScan(), 2u);
  EXPECT_EQ(fit->calibrationError, 1);
  EXPECT_FALSE(sim->running());
}

class VelkCalibSimOffsetIgnored : public VelkCalibSim {
 protected:
  void SetUp() override {
    switches.offsetIgnored = true;
    VelkCalibSim::SetUp();
  }
};

TEST_F(VelkCalibSimOffsetIgnored, OffsetsThatDoNotMoveTheBlackLevelFailTheStartInBoundedTime) {
  EXPECT_EQ(fit->SetStartScan(), 2u);
  EXPECT_FALSE(sim->running());
}

}  // namespace

namespace {

class VelkCalibSimFlatPlaten : public VelkCalibSim {
 protected:
  void SetUp() override {
    switches.flatPlaten = true;
    VelkCalibSim::SetUp();
  }
};

TEST_F(VelkCalibSimFlatPlaten, APlatenWithoutAFrameScansWithTheProfilesReference) {
  auto b = nv();
  b[120] = 0;  // no stored position to fall back on: the start searches
  sim->setNvram(b);
  ASSERT_EQ(fit->SetStartScan(), 0u);
  EXPECT_EQ(nv()[120], 0) << "no reference found";
  EXPECT_TRUE(sim->running());
}

}  // namespace

namespace {

// The black level the optical model gives a pair of offset codes at unity
// gains (the gains the offset passes scan with): 0.1 level per first-set
// code from 256 up, 0.025 per second-set code from 64 up, the CCD's black
// 1.0 below the converter's 0.
double modelBlack(u16 first, u16 second) {
  const double a = first >= 256 ? first - 256.0 : -double(first);
  const double b = second >= 64 ? second - 64.0 : -double(second);
  return a * zksim::rts8822::optics::kFirstSetStep + b * zksim::rts8822::optics::kSecondSetStep +
         zksim::rts8822::optics::kDarkLevel;
}

struct ColdCase {
  const char* name;
  uint8_t ccd;  // 1 Sony, 0 Toshiba
  bool usb2;
  u16 source;   // 1 flatbed, 2 positive, 3 negative film
  u16 dpi;
  u16 left;
  u16 width = 64;
};

// Per colour channel: the mean and spread (standard deviation) over the
// columns of the column means, and the samples at 255.
struct StripStats {
  double mean[3] = {}, spread[3] = {};
  int clipped = 0;
};

StripStats stripStats(const std::vector<u8>& b, u32 lineBytes, u32 lines) {
  StripStats r;
  for (u32 c = 0; c < 3; ++c) {
    double s = 0, s2 = 0;
    u32 n = 0;
    for (u32 i = c; i < lineBytes; i += 3, ++n) {
      double m = 0;
      for (u32 y = 0; y < lines; ++y) {
        m += b[size_t(y) * lineBytes + i];
        r.clipped += b[size_t(y) * lineBytes + i] == 255;
      }
      m /= lines;
      s += m;
      s2 += m * m;
    }
    r.mean[c] = s / n;
    r.spread[c] = std::sqrt(std::max(0.0, s2 / n - r.mean[c] * r.mean[c]));
  }
  return r;
}

// The start's shading makes the strip flat (under a third of the unshaded
// spread, and under a level), near the white targets (less the black level
// the dark rows take off) and nowhere clipped.
void expectShadedFlat(const StripStats& plain, const StripStats& shaded, const u16* target) {
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE(testing::Message() << "channel " << c << ": unshaded " << plain.mean[c] << " ± " << plain.spread[c]
                                    << ", shaded " << shaded.mean[c] << " ± " << shaded.spread[c]);
    EXPECT_LT(shaded.spread[c], plain.spread[c] / 3);
    EXPECT_LT(shaded.spread[c], 1.0);
    EXPECT_GT(shaded.mean[c], target[c] * 0.9);
    EXPECT_LT(shaded.mean[c], target[c] + 2.0);
  }
  EXPECT_EQ(shaded.clipped, 0);
}

// A cold device opened through the core, so the profile follows the CCD and
// the USB speed; the start runs the scan-data task, so the clock is scaled.
class VelkCalibSimCore : public FitFixture {
 protected:
  VelkCalibSimCore() : FitFixture(false) {}
  zksim::rts8822::Config config() const override {
    zksim::rts8822::Config c;
    c.optical = true;
    return c;
  }
  void SetUp() override {
    FitFixture::SetUp();
    fit->scanParam.IniFile = _INI_FILE{};
    FirstPowerOn = 0;
    g_bInvokedByZK = 0;
  }
  // Six colour lines of the document.
  static TL_PARAM window(u16 source, u16 dpi, u16 left, u16 width) {
    TL_PARAM p{};
    p.source = source;
    p.xDpi = p.yDpi = dpi;
    p.left = left;
    p.top = 40;
    p.width = width;
    p.length = 6;
    p.depth = 8;
    p.colour = 1;
    p.channel = 1;
    return p;
  }
};

// One start at the case's window.
class VelkCalibSimCold : public VelkCalibSimCore, public ::testing::WithParamInterface<ColdCase> {
 protected:
  zksim::rts8822::Config config() const override {
    zksim::rts8822::Config c = VelkCalibSimCore::config();
    c.ccdType = GetParam().ccd;
    c.usb2 = GetParam().usb2;
    c.adapterAttached = GetParam().source != 1;
    return c;
  }
  TL_PARAM window() const {
    const ColdCase& k = GetParam();
    return VelkCalibSimCore::window(k.source, k.dpi, k.left, k.width);
  }
  // After the start, with the carriage home: the white strip through the
  // calibrated front end as the white pass scans it (24 colour lines at
  // 200 dpi over the calibration window), with the chip's shading rows of
  // the start applied or not.
  StripStats strip(bool shaded) {
    _RTS8822REGISTER reg = fit->calibRegImage;
    _SCAN_IMAGE_INFO info = fit->calibScanInfo;
    info.yDpi = 200;
    info.top = 1;
    info.lines = 24;
    info.left += fit->refSER;
    info.lineBytes = info.nativeLineBytes = info.width * 3;
    std::vector<u8> buf(size_t(info.lineBytes) * (info.lines + 16));
    const u32 st = fit->ScanData(&reg, &info, &fit->afeInfo, buf.data(), nullptr, shaded ? 0x200000A0 : 0x20000000,
                                 fit->GetGainMode(info.xDpi, 1));
    EXPECT_EQ(st, 0u);
    fit->ParkToHome(1, &fit->scanParam.BaseSpeedMotorMove);
    fit->chip.CdWaitScanEnd(15000);
    return stripStats(buf, info.lineBytes, info.lines);
  }
};

TEST_P(VelkCalibSimCold, AColdStartLandsTheOffsetsKeepsTheGainsBelowClippingAndShadesTheStripFlat) {
  ASSERT_EQ(fit->OpenDeviceDriver(), 0u);
  TL_PARAM p = window();
  ASSERT_EQ(fit->SetScanParameter(nullptr, &p, 0, 0), 1);
  const int started = fit->StartScan(nullptr, 0);
  ASSERT_EQ(started, 1) << fit->lastStatus;
  EXPECT_EQ(fit->calibrationError, 0);
  const _AFE_INFO& a = fit->calInfo.afe;
  int clipped = 0;
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(modelBlack(a.EvenOffset1[c], a.EvenOffset2[c]), 11.0, 1.3) << "even, channel " << c;
    EXPECT_NEAR(modelBlack(a.OddOffset1[c], a.OddOffset2[c]), 11.0, 1.3) << "odd, channel " << c;
    clipped += a.Gain1[c] == 31;
  }
  EXPECT_LT(clipped, 3) << "the gain pass saw the strip above the black level";
  EXPECT_EQ(sim->refusedRequests(), 0u);
  // The search found the frame's corner (600 dpi: its edge at column 101 of
  // the search, the strip's end near line 224 less the warm-up's travel) and
  // stored it. At 2400 dpi it used to take the shielded edge (column 63). At
  // 100 dpi the warm-up's sixteen one-line scans move the carriage 0.16 in,
  // so the strip's end comes before the search's line 150 and the start
  // takes the profile's reference: no simulated strip suits both that and a
  // search from home within its 240 lines.
  if (GetParam().source == 1 && GetParam().dpi != 100) {
    u16 x = 0, y = 0;
    ASSERT_EQ(fit->GetAutoRefFromNvram(&x, &y), 1);
    EXPECT_NEAR(x, 4 + 101, 1) << "the frame's edge, not the shielded zone's";
    EXPECT_GE(y, 1 + 150);
    EXPECT_LE(y, 1 + 225);
  }
  EXPECT_EQ(fit->AbortScan(nullptr), 1);
  if (GetParam().source == 1) {
    // The start's shading makes the strip flat, near the white targets (less
    // the black level the dark rows take off) and nowhere clipped; unshaded
    // it shows the lamp's fall-off and the pixels' own response.
    fit->chip.CdWaitScanEnd(15000);
    ASSERT_TRUE(sim->atHome());
    const StripStats plain = strip(false), shaded = strip(true);
    expectShadedFlat(plain, shaded, fit->calInfo.WhiteTarget);
    EXPECT_EQ(plain.clipped, 0);
  }
  EXPECT_EQ(sim->refusedRequests(), 0u);
  EXPECT_EQ(fit->CloseDeviceDriver(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cold, VelkCalibSimCold,
                         ::testing::Values(ColdCase{"SonyUsb2Flatbed", 1, true, 1, 300, 50},
                                           ColdCase{"AcrossTheBed", 1, true, 1, 300, 0, 2400},
                                           ColdCase{"FlatbedAt200", 1, true, 1, 200, 50},
                                           ColdCase{"FlatbedAt100", 1, true, 1, 100, 50, 800},
                                           ColdCase{"SonyUsb11Flatbed", 1, false, 1, 300, 50},
                                           ColdCase{"ToshibaUsb2Flatbed", 0, true, 1, 300, 50},
                                           ColdCase{"ToshibaUsb11Flatbed", 0, false, 1, 300, 50},
                                           ColdCase{"PositiveFilm", 1, true, 2, 600, 50},
                                           ColdCase{"NegativeFilm", 1, true, 3, 600, 50},
                                           ColdCase{"PositiveFilmAt1200", 1, true, 2, 1200, 100},
                                           ColdCase{"FlatbedAt1200", 1, true, 1, 1200, 50},
                                           ColdCase{"At2400EvenLeft", 1, true, 1, 2400, 400},
                                           ColdCase{"At2400OddLeft", 1, true, 1, 2400, 401}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Without 100 dpi lumping the start calibrates 100 dpi at 200 and uploads
// shading rows of two entries a host pixel; the 100 dpi scan itself is made
// of pairs of 200 dpi pixels, each shaded with its own entry. The white strip
// at the host scan's own pixels (its left edge, the halved reference offset
// and dummy count) reads flat with the start's rows. It used to take entry j
// for pixel j, the left half of the table spread over the whole window.
TEST_F(VelkCalibSimCore, AHundredDpiScanIsShadedWithTheEntriesOfItsOwnPixels) {
  ASSERT_EQ(fit->OpenDeviceDriver(), 0u);
  TL_PARAM p = window(1, 100, 50, 400);
  ASSERT_EQ(fit->SetScanParameter(nullptr, &p, 0, 0), 1);
  ASSERT_EQ(fit->StartScan(nullptr, 0), 1) << fit->lastStatus;
  EXPECT_EQ(fit->calInfo.pixels, 800u) << "two entries a pixel";
  EXPECT_EQ(fit->AbortScan(nullptr), 1);
  fit->chip.CdWaitScanEnd(15000);
  ASSERT_TRUE(sim->atHome());
  auto strip = [&](bool shaded) {
    _RTS8822REGISTER reg = fit->calibRegImage;
    _SCAN_IMAGE_INFO info = fit->calibScanInfo;
    info.xDpi = 100;
    info.yDpi = 200;
    info.top = 1;
    info.lines = 24;
    info.width = p.width;
    // The internal scan adds the whole dummy count; the host scan half of it.
    info.left = p.left + fit->refSER / 2 - 25;
    info.lineBytes = info.nativeLineBytes = info.width * 3;
    std::vector<u8> buf(size_t(info.lineBytes) * (info.lines + 16));
    EXPECT_EQ(fit->ScanData(&reg, &info, &fit->afeInfo, buf.data(), nullptr, shaded ? 0x200000A0 : 0x20000000,
                            fit->GetGainMode(info.xDpi, 1)),
              0u);
    fit->ParkToHome(1, &fit->scanParam.BaseSpeedMotorMove);
    fit->chip.CdWaitScanEnd(15000);
    return stripStats(buf, info.lineBytes, info.lines);
  };
  const StripStats plain = strip(false), shaded = strip(true);
  expectShadedFlat(plain, shaded, fit->calInfo.WhiteTarget);
  EXPECT_EQ(sim->refusedRequests(), 0u);
  EXPECT_EQ(fit->CloseDeviceDriver(), 0u);
}

}  // namespace

namespace {

// Host scans through the core after a calibrating start.
class VelkCalibSimHost : public VelkCalibSimCore {
 protected:
  // Six colour lines of 64 pixels of the document at 300 dpi, through a
  // gamma table of three curves, or none.
  std::vector<u8> scan(const std::vector<u8>* gamma) {
    std::vector<u8> out;
    EXPECT_EQ(fit->OpenDeviceDriver(), 0u);
    TL_PARAM p = window(1, 300, 100, 64);
    EXPECT_EQ(fit->SetScanParameter(nullptr, &p, 0, 0), 1);
    if (gamma) {
      fit->ZKGammaEnable = 1;
      EXPECT_EQ(fit->ZK_GetGammaTable(8, 3, const_cast<u8*>(gamma->data())), 1);
    } else {
      fit->ZK_FreeGammaTable();
    }
    if (fit->StartScan(nullptr, 0) == 1) {
      out.resize(size_t(64) * 3 * 6);
      u32 done = 0;
      EXPECT_EQ(fit->ReadImage(nullptr, out.data(), int(out.size()), &done), 1);
      EXPECT_EQ(fit->AbortScan(nullptr), 1);
    } else {
      ADD_FAILURE() << "start failed: " << fit->lastStatus;
    }
    EXPECT_EQ(fit->CloseDeviceDriver(), 0u);
    return out;
  }
};

TEST_F(VelkCalibSimHost, AGammaTableSetBeforeTheStartShowsInTheImage) {
  const std::vector<u8> plain = scan(nullptr);
  // Inverted red, green unchanged, blue halved.
  std::vector<u8> curves(768);
  for (int k = 0; k < 256; ++k) {
    curves[k] = u8(255 - k);
    curves[256 + k] = u8(k);
    curves[512 + k] = u8(k / 2);
  }
  const std::vector<u8> curved = scan(&curves);
  ASSERT_EQ(plain.size(), curved.size());
  ASSERT_FALSE(plain.empty());
  size_t off = 0, spread = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    const u8 want = curves[256 * (i % 3) + plain[i]];
    off += std::abs(int(curved[i]) - int(want)) > 2;
    spread += plain[i] != plain[0];
  }
  EXPECT_GT(spread, plain.size() / 2) << "the document is not flat";
  // Two starts repeat to a level or two, not exactly: each sample lies
  // within 2 levels of its curve's entry for the plain scan's sample.
  EXPECT_EQ(off, 0u) << "each sample is its curve's entry for the plain sample";
  EXPECT_EQ(sim->refusedRequests(), 0u);
}

TEST_F(VelkCalibSim, FifteenPreviewsReuseTheCachedOffsetsAndGainsAndTheNextCalibratesAgain) {
  g_bInvokedByZK = 1;  // the preview flag is the caller's
  fit->previewFlag = 1;
  fit->scanInfo.xDpi = fit->scanInfo.yDpi = 100;
  fit->scanInfo.left = fit->scanInfo.top = 30;
  fit->scanInfo.width = 100;
  auto start = [&](int i) {
    ASSERT_EQ(fit->SetStartScan(), 0u) << "preview " << i;
    fit->remainingLines = 5;  // stopped before its end: the stop parks
    EXPECT_EQ(fit->SetStopScan(), 0u);
    fit->chip.CdWaitScanEnd(15000);
  };
  start(0);
  EXPECT_EQ(nv()[119], 0) << "the cold preview calibrates and fills the cache";
  const _AFE_INFO cold = fit->afeInfo;
  // Values the passes would never find, so a start that takes them used the cache.
  const u16 offsets[3] = {370, 371, 372};
  const u8 gains[3] = {9, 10, 11};
  ASSERT_TRUE(fit->WritePreviewOffsetGain(offsets, gains));
  ASSERT_EQ(nv()[119], 0);
  for (int i = 1; i <= 15; ++i) {
    start(i);
    EXPECT_EQ(nv()[119], i);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(fit->afeInfo.EvenOffset1[c], offsets[c]) << "preview " << i << ", channel " << c;
      EXPECT_EQ(fit->afeInfo.OddOffset1[c], offsets[c]) << "preview " << i << ", channel " << c;
      EXPECT_EQ(fit->afeInfo.Gain1[c], gains[c]) << "preview " << i << ", channel " << c;
    }
  }
  start(16);
  EXPECT_EQ(nv()[119], 0) << "the cache is used up";
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(fit->afeInfo.EvenOffset1[c], cold.EvenOffset1[c]) << "the sixteenth searches again: " << c;
    EXPECT_NE(fit->afeInfo.Gain1[c], gains[c]) << "the sixteenth measures its gains: " << c;
    EXPECT_LT(fit->afeInfo.Gain1[c], 31) << c;
  }
}

}  // namespace

// The engine's facade driving the real chain against the simulated Kelvo
// scanner: capabilities and models, flatbed and adapter scans with line
// dropping and the scan counter, feeder pages (multi-page and single-page
// flow, two-sided with the back side served bottom line first), stops and
// their drains, set-up failures and the auxiliary operations.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "KelvoDrv.h"
#include "MacFunctions.h"
#include "SimAccessRoot.h"
#include "zksim_kelvo.h"
#include "zksim_usb.h"

namespace {

using namespace quist;
using zksim::kelvo::Config;
using zksim::kelvo::Faults;
using zksim::kelvo::KelvoDevice;
using zksim::kelvo::Model;
using zksim::kelvo::scene8;
using Bytes = std::vector<uint8_t>;

// Runs whole scans through the facade against a simulated scanner whose image is known for each
// side, channel, line and pixel. Plug() builds a device and an opened driver; the tests then keep
// the host's order of set-up, read and stop, once per page or page side. ReadSide() reads up to
// the page end, Holds() compares the result with the scene and ExpectClean() asks the device
// whether its protocol was kept. Driver members such as m_bFirstPage are checked between the calls
// because they decide how the next call behaves.
SCANPARAM Colour(WORD dpi, DWORD pixels, DWORD height300, BYTE method = kMethodFlatbed) {
  SCANPARAM p{};
  p.ScanMode = kModeColour;
  p.ScanResol = dpi;
  p.BytesPerLine = 3 * pixels;
  // The window is measured in 1/300 inch whatever the resolution: 32 pixels at 150 dpi become a
  // width of 64, while BytesPerLine stays 3 x 32 = 96. The height arrives in that unit already.
  p.PixelWidth = pixels * 300 / dpi;
  p.PixelHeight = height300;
  p.GrayChnel = 4;
  p.RGB_order = 1;
  p.ScanMethod = method;
  return p;
}

class Facade : public ::testing::Test {
 protected:
  zktest::SimAccessRoot root{"quist-facade"};
  std::shared_ptr<KelvoDevice> device;
  std::unique_ptr<CKelvoDrv> drv;

  void SetUp() override { ASSERT_TRUE(root.ok); }
  // Closes while the device is still attached, so that the close can reach it. A test that never
  // plugged a device has no driver here.
  void TearDown() override {
    if (drv) drv->KD_CloseScanner();
    drv.reset();
    zksim::detachAll();
  }

  // May be called repeatedly within one test; it closes and destroys the earlier driver first. The
  // faults are in place before the device is attached, so opening and the ability query already
  // run under them and must still succeed.
  void Plug(Config config = {}, Faults faults = {}) {
    if (drv) drv->KD_CloseScanner();
    drv.reset();
    zksim::detachAll();
    device = std::make_shared<KelvoDevice>(config);
    device->setFaults(faults);
    zksim::attach(device);
    drv = std::make_unique<CKelvoDrv>();
    ASSERT_TRUE(drv->KD_OpenScanner());
    HWCAPABILITY cap{};
    ASSERT_TRUE(drv->KD_GetScannerAbility(&cap)) << device->eventText(20);
  }

  // Sheet lengths are in 1/300 inch, front before back. A back of 0 takes the front's length: in
  // the two-sided test {25, 0} gives 25 lines on both sides.
  static Config Feeder(Model model, std::vector<zksim::kelvo::Sheet> stack) {
    Config c;
    c.model = model;
    c.feederPresent = true;
    c.stack = std::move(stack);
    return c;
  }

  // Reads the device's memory directly, low byte first, so the check does not depend on the
  // driver. The top byte is cast before the shift because shifting a value of 0x80 or more by 24
  // would reach the sign bit of an int.
  uint32_t Counter() const {
    auto b = device->nvram(1024, 4);
    return b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
  }
  DWORD Status() const {
    DWORD s = 0;
    drv->KD_GetScannerStatus(&s);
    return s;
  }

  // One feeder side through KD_ReadADFScanEx in blocks of `block` lines.
  Bytes ReadSide(DWORD bytesPerLine, DWORD block, DWORD* lines) {
    Bytes out;
    INT end = 0;
    *lines = 0;
    // The count goes in as the room in the chunk and comes back as the lines delivered. The last
    // block may be short or even empty, so only n lines are appended.
    while (!end) {
      Bytes chunk(size_t(block) * bytesPerLine);
      DWORD n = block;
      EXPECT_TRUE(drv->KD_ReadADFScanEx(chunk.data(), &n, &end)) << "status " << Status();
      // After a failed read the end flag may stay 0 and the loop would go on. HasFailure() covers
      // the whole test, so an earlier failed check also ends this read after one block.
      if (::testing::Test::HasFailure()) break;
      out.insert(out.end(), chunk.begin(), chunk.begin() + size_t(n) * bytesPerLine);
      *lines += n;
      // Stops a page that never reports its end; the longest sheet in these tests is 6000.
      if (*lines > 20000) break;
    }
    return out;
  }

  // The count belongs to the current device, so this has to run before Plug() replaces it.
  void ExpectClean() { EXPECT_EQ(device->violations(), 0u) << device->eventText(40); }
};

// Output line n of a colour scan holds scene line dev(n) of `page`; mirrored
// lines hold pixel pixels - 1 - p.
bool Holds(const Bytes& out, DWORD lines, DWORD pixels, uint32_t page, std::function<int64_t(DWORD)> dev,
           bool mirrored = false) {
  // Stops at the first difference, since one shifted line would otherwise report nearly the whole
  // page. The buffer must hold at least lines x pixels x 3 bytes.
  for (DWORD n = 0; n < lines; ++n)
    for (DWORD p = 0; p < pixels; ++p)
      for (int c = 0; c < 3; ++c) {
        // Mirrored, output pixel 0 of a 32-pixel line holds scene pixel 31.
        const DWORD q = mirrored ? pixels - 1 - p : p;
        // The scene counts its channels from 1, the output bytes from 0.
        if (out[(size_t(n) * pixels + p) * 3 + c] != scene8(page, c + 1, dev(n), q)) {
          ADD_FAILURE() << "line " << n << " pixel " << p << " channel " << c;
          return false;
        }
      }
  return true;
}

TEST_F(Facade, ModelsAreToldApartByTheProductTextWithItsTerminatingZero) {
  // Characters after "Xandor" change the answer even on a device configured as Quist: both spaces
  // and a letter lead to Vessum. Dovrel reports itself as Vessum too and is told apart only by its
  // paper path.
  struct Case {
    Model model;
    const char* product;
    const char* name;
  } cases[] = {
      {Model::Quist, "", "Quist"},       {Model::Ulbrin, "", "Ulbrin"},     {Model::Vessum, "", "Vessum"},
      {Model::Quist, "Xandor  ", "Vessum"}, {Model::Quist, "Xandorx", "Vessum"}, {Model::Dovrel, "", "Vessum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    Config config;
    config.model = c.model;
    config.product = c.product;
    config.feederPresent = true;
    Plug(config);
    HWCAPABILITY flat{}, adf{}, xpa{};
    ASSERT_TRUE(drv->KD_GetScannerAbility(&flat));
    ASSERT_TRUE(drv->KD_GetADFAbility(&adf));
    ASSERT_TRUE(drv->KD_GetXPAAbility(&xpa));
    EXPECT_STREQ(flat.ModelName, c.name);
    EXPECT_STREQ(adf.ModelName, c.name);
    EXPECT_STREQ(flat.DrvSourceName, "2.7");
    EXPECT_STREQ(flat.VersionName, "1.07");
    EXPECT_STREQ(flat.VersionDate, "1/14/2005");
    EXPECT_EQ(flat.ScannerType, 0x7);
    EXPECT_EQ(flat.CCDMaker, 1);
    EXPECT_EQ(flat.lpResolItem[3], 400);
    // Resolutions apart, the sizes are in 1/300 inch: the flatbed's 2550 x 3510 is 8.5 x 11.7
    // inches, the feeder's longest page of 4200 is 14 inches.
    EXPECT_EQ((std::vector<DWORD>{flat.OpticalResol, flat.ResolNum, flat.MaxWidth, flat.MinWidth, flat.MaxHeight,
                                  flat.MinHeight}),
              (std::vector<DWORD>{2400, 7, 2550, 10, 3510, 20}));
    EXPECT_EQ((std::vector<DWORD>{adf.OpticalResol, adf.ResolNum, adf.MaxWidth, adf.MinWidth, adf.MaxHeight,
                                  adf.MinHeight}),
              (std::vector<DWORD>{600, 5, 2550, 1050, 4200, 1500}));
    EXPECT_EQ((std::vector<DWORD>{xpa.OpticalResol, xpa.MaxWidth, xpa.MaxHeight}),
              (std::vector<DWORD>{2400, 510, 1800}));
  }
}

// Opens are counted: the second raises the count to 2 without a command to the device. A close
// with the count already at 0 still succeeds, so a host may close once too often.
TEST_F(Facade, OnlyTheLastCloseClosesAndASecondOpenDoesNotTouchTheDevice) {
  Plug();
  const uint64_t before = device->commands();
  EXPECT_TRUE(drv->KD_OpenScanner());
  EXPECT_EQ(device->commands(), before);
  EXPECT_EQ(drv->m_byOpenCount, 2);
  EXPECT_TRUE(drv->KD_CloseScanner());
  EXPECT_EQ(drv->m_byOpenCount, 1);
  EXPECT_TRUE(drv->KD_CloseScanner());
  EXPECT_EQ(drv->m_byOpenCount, 0);
  EXPECT_TRUE(drv->KD_CloseScanner());
}

// Standard resolutions keep every line; 150 and 400 dpi keep 3 of 4 and 2 of
// 3 device lines. Every finished scan raises the counter once.
TEST_F(Facade, FlatbedScansDropLinesAtOddResolutionsAndCountEachScan) {
  struct Case {
    WORD dpi;
    DWORD pixels, height300, lines;
    // Maps an output line to the device line it must hold. At 150 dpi n + n / 3 gives 0, 1, 2, 4,
    // 5, 6, so each fourth line is left out; at 400 dpi n + n / 2 gives 0, 1, 3, 4, so each third
    // is.
    std::function<int64_t(DWORD)> dev;
  } cases[] = {
      {300, 64, 30, 30, [](DWORD n) { return int64_t(n); }},
      {150, 32, 60, 30, [](DWORD n) { return int64_t(n + n / 3); }},
      {400, 64, 30, 40, [](DWORD n) { return int64_t(n + n / 2); }},
      {600, 48, 20, 40, [](DWORD n) { return int64_t(n); }},
  };
  Plug();
  // One device serves all four cases, so the expected count runs on from case to case.
  uint32_t counter = Counter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dpi);
    SCANPARAM p = Colour(c.dpi, c.pixels, c.height300);
    ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
    // A successful set-up takes the first-page mark away and the stop brings it back. Between the
    // two the driver regards the scan as running.
    EXPECT_EQ(drv->m_bFirstPage, 0);
    EXPECT_EQ(drv->m_dwPageLines, c.lines);
    Bytes out(size_t(c.lines) * p.BytesPerLine);
    ASSERT_TRUE(drv->KD_ReadScan(out.data(), c.lines)) << "status " << Status();
    Holds(out, c.lines, c.pixels, 0, c.dev);
    EXPECT_TRUE(drv->KD_StopScan());
    EXPECT_EQ(drv->m_bFirstPage, 1);
    EXPECT_EQ(Counter(), ++counter);
  }
  ExpectClean();
}

// The adapter lamp is lit for an adapter scan although the flatbed lamp is
// on; the adapter keeps its 1200 x 2400 limit.
TEST_F(Facade, AnAdapterScanLightsItsOwnLampAndKeepsItsSizeLimit) {
  Plug();
  ASSERT_TRUE(drv->KD_LampOn());
  SCANPARAM p = Colour(300, 32, 20, kMethodPositive);
  ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
  // Bit 0 is the adapter's lamp, the same bit KD_XPALampOn sets. It has to be set although
  // KD_LampOn has already lit the other lamp.
  EXPECT_EQ(device->lampBits() & 0x1, 0x1);
  EXPECT_EQ(drv->m_byLamp, 2);
  Bytes out(20 * p.BytesPerLine);
  ASSERT_TRUE(drv->KD_ReadScan(out.data(), 20));
  Holds(out, 20, 32, 0, [](DWORD n) { return int64_t(n); });
  EXPECT_TRUE(drv->KD_StopScan());
  INT on = 0;
  EXPECT_TRUE(drv->KD_GetXPALampStatus(&on));
  EXPECT_EQ(on, 1);

  // One unit over the limit of 2400. The refusal must leave the first-page mark at 1, as no scan
  // has begun.
  SCANPARAM wide = Colour(300, 32, 2401, kMethodNegative);
  EXPECT_FALSE(drv->KD_SetScanParameter(&wide));
  EXPECT_EQ(Status(), kStatusInvalidParameter);
  EXPECT_EQ(drv->m_bFirstPage, 1);
  ExpectClean();
}

// The window in base-resolution pixels from the host's line bytes, the
// coordinates scaled (halved at 150 dpi), X at the scan resolution and Y at
// the nominal one.
TEST_F(Facade, TheWindowFollowsTheModeAndTheResolutions) {
  // For grey at 400 dpi, 64 bytes are 64 pixels, or 96 at the base resolution of 600, and the
  // height 30 becomes 60 lines; X goes out as 400, Y as 600. For 16-bit colour at 600 dpi, 600
  // bytes at six per pixel make a width of 100.
  struct Case {
    const char* name;
    WORD mode, dpi;
    DWORD bytesPerLine, top, height;
    uint16_t width, resolY, topOut, length;
    bool sixteen;
  } cases[] = {
      {"colour 300", kModeColour, 300, 192, 10, 30, 64, 300, 10, 30, false},
      {"colour 16 bits 600", kModeColour | kMode16Bit, 600, 600, 10, 30, 100, 600, 20, 60, true},
      {"grey 400", kModeGrey, 400, 64, 0, 30, 96, 600, 0, 60, false},
      {"grey 16 bits 150", kModeGrey | kMode16Bit, 150, 64, 20, 60, 32, 200, 10, 30, true},
      {"line art 300", kModeLineart, 300, 8, 0, 30, 64, 300, 0, 30, false},
      {"colour 2400", kModeColour, 2400, 300, 0, 30, 100, 2400, 0, 240, false},
  };
  Plug();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SCANPARAM p{};
    p.ScanMode = c.mode;
    p.ScanResol = c.dpi;
    p.BytesPerLine = c.bytesPerLine;
    // The same width in all cases, while the expected widths run from 32 to 100: the line bytes
    // decide, not this field.
    p.PixelWidth = 64;
    p.PixelTop = c.top;
    p.PixelHeight = c.height;
    p.GrayChnel = 2;
    p.RGB_order = 1;
    p.ScanMethod = kMethodFlatbed;
    ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
    const auto w = device->window();
    EXPECT_EQ((std::vector<int>{w.resolX, w.resolY, w.width, w.top, w.length}),
              (std::vector<int>{c.dpi, c.resolY, c.width, c.topOut, c.length}));
    // Sixteen bits per sample show as 16 for grey and 48 for three colours.
    EXPECT_EQ(w.bitsPerPixel == 16 || w.bitsPerPixel == 48, c.sixteen);
    EXPECT_EQ(drv->m_dwNominalResol, c.resolY);
    // Counted at the host's resolution and not at the nominal one: a top of 20 at 150 dpi gives 10
    // lines.
    EXPECT_EQ(drv->m_dwTopLines, c.dpi * c.top / 300);
    // 3750 is 12.5 inches in 1/300 inch, here turned into lines: 1875 at 150 dpi, 3750 at 300.
    EXPECT_EQ(drv->m_dwMaxPageLines, c.dpi * 3750u / 300);
    EXPECT_TRUE(drv->KD_StopScan());
  }
  ExpectClean();
}

// YCC is asked for with the compression type; the stop's full reset clears
// that type, as the host's next scan must ask again.
TEST_F(Facade, YccIsAskedForByTheCompressionTypeAndTheStopClearsIt) {
  Config c;
  c.model = Model::Vessum;
  Plug(c);
  ASSERT_TRUE(drv->KD_SetCompressionType(kCompressYCC));
  SCANPARAM p = Colour(300, 32, 20);
  ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
  EXPECT_TRUE(device->window().ycc);
  Bytes out(20 * p.BytesPerLine);
  ASSERT_TRUE(drv->KD_ReadScan(out.data(), 20)) << "status " << Status();
  EXPECT_TRUE(drv->KD_StopScan());
  EXPECT_EQ(drv->m_KelvoSFC->m_dwCompressionType, 0u);
  // The same parameters as before, so the missing YCC can only come from the cleared compression
  // type.
  ASSERT_TRUE(drv->KD_SetScanParameter(&p));
  EXPECT_FALSE(device->window().ycc);
  ExpectClean();
}

// Positive and negative film: the adapter's divider table and the
// negative's exposure ratios 100/200/400; the flatbed's own table.
TEST_F(Facade, AdapterScansSendTheAdaptersDividerTableAndExposures) {
  struct Case {
    BYTE method;
    uint8_t divider0;
    std::vector<int> exposure;
  } cases[] = {
      {kMethodPositive, 0x7F, {100, 100, 100}},
      {kMethodNegative, 0x7F, {100, 200, 400}},
      {kMethodFlatbed, 0xFF, {100, 100, 100}},
  };
  Plug();
  // No new device between the cases: the flatbed comes last, so its 0xFF shows that the adapter's
  // table was replaced and not left standing.
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.method));
    SCANPARAM p = Colour(300, 32, 20, c.method);
    ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
    const auto w = device->window();
    EXPECT_EQ((std::vector<int>{w.exposure[0], w.exposure[1], w.exposure[2]}), c.exposure);
    const Bytes divider = device->table("divider");
    ASSERT_EQ(divider.size(), 131072u);
    EXPECT_EQ(divider[0], c.divider0);
    Bytes out(20 * p.BytesPerLine);
    ASSERT_TRUE(drv->KD_ReadScan(out.data(), 20));
    EXPECT_TRUE(drv->KD_StopScan());
  }
  ExpectClean();
}

// Refused before anything reaches the device or the facade's state.
TEST_F(Facade, WindowsTheModelCannotScanAreRefusedBeforeAnyTraffic) {
  // Limits are missed by one where possible: a left edge of 2519 plus the window's 32 ends at
  // 2551, just past the bed's 2550, and a height of 3511 is one over 3510.
  struct Case {
    const char* name;
    Model model;
    std::function<void(SCANPARAM&)> change;
  } cases[] = {
      {"resolution 0", Model::Ulbrin, [](SCANPARAM& p) { p.ScanResol = 0; }},
      {"resolution 2401", Model::Ulbrin, [](SCANPARAM& p) { p.ScanResol = 2401; }},
      {"flatbed wider than the bed", Model::Ulbrin, [](SCANPARAM& p) { p.PixelLeft = 2519; }},
      {"flatbed longer than the bed", Model::Quist, [](SCANPARAM& p) { p.PixelHeight = 3511; }},
      {"height that wraps 32 bits", Model::Quist,
       [](SCANPARAM& p) {
         // In 32 bits the sum of top and height wraps to 0x10 and would pass for a very short
         // window, so the limit must hold without relying on that sum.
         p.PixelTop = 0xFFFFFFF0u;
         p.PixelHeight = 0x20;
       }},
      {"Vessum feeder beyond 1344 wide", Model::Vessum,
       [](SCANPARAM& p) {
         // Vessum's feeder has tighter limits than the others, 1344 x 1950, so a window that other
         // feeders accept is refused here.
         p.ScanMethod = kMethodFeeder;
         p.PixelWidth = 1345;
       }},
      {"Vessum feeder beyond 1950 long", Model::Vessum,
       [](SCANPARAM& p) {
         p.ScanMethod = kMethodFeeder;
         p.PixelHeight = 1951;
       }},
      {"feeder beyond 4200 long", Model::Ulbrin,
       [](SCANPARAM& p) {
         p.ScanMethod = kMethodFeeder;
         p.PixelHeight = 4201;
       }},
      {"no scan method", Model::Ulbrin, [](SCANPARAM& p) { p.ScanMethod = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A sheet lies in the feeder in each case, so a refusal cannot stem from an empty stack.
    Plug(Feeder(c.model, {{300, 0}}));
    SCANPARAM p = Colour(300, 32, 20);
    c.change(p);
    // Taken after Plug(), whose opening and ability query send commands of their own.
    const uint64_t before = device->commands();
    EXPECT_FALSE(drv->KD_SetScanParameter(&p));
    EXPECT_EQ(Status(), kStatusInvalidParameter);
    EXPECT_EQ(device->commands(), before);
    EXPECT_EQ(drv->m_bFirstPage, 1);
    // 0xFFFF is what the field holds before a set-up; finding it shows that the refused window was
    // not stored.
    EXPECT_EQ(drv->m_dwPageLines, 0xFFFFu);
  }
}

// A failed set-up stays a first page, keeps its reason over the stop, and
// its stop counts nothing.
TEST_F(Facade, FailedSetUpsKeepTheirReasonStayFirstPagesAndAreNotCounted) {
  // One fault can end in different codes: a lamp that never warms is kStatusFlatbedLampTimeout on
  // the flatbed and kStatusLampFailure on the adapter, so the code depends on the scan method as
  // well.
  struct Case {
    const char* name;
    BYTE method;
    std::function<void(Faults&)> arrange;
    DWORD code;
  } cases[] = {
      {"start refused", kMethodFlatbed, [](Faults& f) { f.startRefused = true; }, kStatusTimeout},
      {"never ready", kMethodFlatbed, [](Faults& f) { f.neverReady = true; }, kStatusTimeout},
      {"lamp never warm", kMethodFlatbed, [](Faults& f) { f.lampNeverWarm = true; }, kStatusFlatbedLampTimeout},
      {"adapter lamp never warm", kMethodPositive, [](Faults& f) { f.lampNeverWarm = true; }, kStatusLampFailure},
      {"lamp failed on the flatbed", kMethodFlatbed, [](Faults& f) { f.lampFailed = true; },
       kStatusFlatbedLampTimeout},
      {"lamp failed on the adapter", kMethodNegative, [](Faults& f) { f.lampFailed = true; }, kStatusLampFailure},
      {"jam during warm-up", kMethodFlatbed,
       [](Faults& f) {
         // Attaches the sense to test unit ready, the command answered while the lamp warms up.
         // 3/0x80/0 is the feeder jam, and the wait must end with it and not with a lamp time-out.
         f.sense.opcode = 0x00;
         f.sense.times = -1;
         f.sense.key = 3, f.sense.asc = 0x80, f.sense.ascq = 0;
       },
       kStatusFeederJam},
      {"device line longer than the host's", kMethodFlatbed, [](Faults& f) { f.dOffset = 3; },
       kStatusInvalidParameter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Faults faults;
    c.arrange(faults);
    Plug({}, faults);
    const uint32_t counter = Counter();
    SCANPARAM p = Colour(300, 32, 20, c.method);
    EXPECT_FALSE(drv->KD_SetScanParameter(&p));
    EXPECT_EQ(Status(), c.code);
    EXPECT_EQ(drv->m_bFirstPage, 1);
    // The faults go before the stop, so that the stop meets a working device and an unchanged
    // counter can only mean that the failed scan was not counted.
    device->setFaults({});
    drv->KD_StopScan();
    EXPECT_EQ(Counter(), counter);
  }
}

TEST_F(Facade, ARetriedSetUpAfterARefusedStartReallyStarts) {
  Faults f;
  // More refusals than a retry loop would sit through, so the first set-up has to give up.
  f.startRefusedTries = 1 << 30;
  Plug({}, f);
  SCANPARAM p = Colour(300, 32, 20);
  EXPECT_FALSE(drv->KD_SetScanParameter(&p));
  device->setFaults({});
  ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
  // Asks the device itself, as a set-up that merely reported success without sending the start
  // again would pass the check before.
  EXPECT_TRUE(device->scanning());
  Bytes out(20 * p.BytesPerLine);
  ASSERT_TRUE(drv->KD_ReadScan(out.data(), 20));
  Holds(out, 20, 32, 0, [](DWORD n) { return int64_t(n); });
}

TEST_F(Facade, FailuresWhileReadingLeaveTheirStatus) {
  struct Case {
    const char* name;
    std::function<void(Faults&)> arrange;
    DWORD code;
  } cases[] = {
      {"cancel at line 5", [](Faults& f) { f.cancelAtLine = 5; }, kStatusCancelled},
      {"failed bulk in", [](Faults& f) { f.failBulkIn = true; }, kStatusTransfer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plug();
    SCANPARAM p = Colour(300, 32, 20);
    ASSERT_TRUE(drv->KD_SetScanParameter(&p));
    // Set only after the set-up has succeeded, so that the fault strikes during the read.
    Faults f;
    c.arrange(f);
    device->setFaults(f);
    Bytes out(20 * p.BytesPerLine);
    EXPECT_FALSE(drv->KD_ReadScan(out.data(), 20));
    EXPECT_EQ(Status(), c.code);
  }
}

// Three pages of one stream; the facade's page stop only resets the page
// between them.
TEST_F(Facade, MultiPageFlowDeliversThreePagesWithTheirEnds) {
  Plug(Feeder(Model::Ulbrin, {{30, 0}, {40, 0}, {50, 0}}));
  ASSERT_TRUE(drv->KD_SetADFOptions(kADFMultiPageFlow));
  const uint32_t counter = Counter();
  SCANPARAM p = Colour(300, 32, 60, kMethodFeeder);
  const DWORD pageLines[3] = {30, 40, 50};
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
    DWORD lines = 0;
    // Seven divides none of 30, 40 and 50, so each page ends in a short block; 30 lines come as
    // four blocks of 7 and one of 2.
    Bytes out = ReadSide(p.BytesPerLine, 7, &lines);
    EXPECT_EQ(lines, pageLines[page]);
    // The scene numbers sheet sides: the front of sheet k is 2k and its back 2k + 1, so the third
    // page is compared with side 4.
    Holds(out, lines, 32, 2 * page, [](DWORD n) { return int64_t(n); });
    // Asked before the stop: 1 as long as another sheet of the stream follows, 0 on the last page.
    EXPECT_EQ(drv->KD_ADFIsReady(), page < 2 ? 1 : 0);
    EXPECT_TRUE(drv->KD_StopScan()) << "status " << Status();
    // The mark stays 0 between pages, which tells the next set-up that the stream goes on, and
    // returns to 1 after the last page.
    EXPECT_EQ(drv->m_bFirstPage, page < 2 ? 0 : 1);
  }
  // Each page counts as one scan, although the device ran a single stream.
  EXPECT_EQ(Counter(), counter + 3);
  EXPECT_FALSE(device->scanning());
  ExpectClean();
}

// Single-page flow: each page its own set-up and start, ended by the
// feeder stop.
TEST_F(Facade, SinglePageFlowStartsEachPageAndEndsItWithTheFeederStop) {
  Plug(Feeder(Model::Quist, {{30, 0}, {40, 0}}));
  ASSERT_TRUE(drv->KD_SetADFOptions(kADFSinglePageFlow));
  SCANPARAM p = Colour(300, 32, 60, kMethodFeeder);
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
    DWORD lines = 0;
    Bytes out = ReadSide(p.BytesPerLine, 16, &lines);
    EXPECT_EQ(lines, page ? 40u : 30u);
    Holds(out, lines, 32, 2 * page, [](DWORD n) { return int64_t(n); });
    EXPECT_TRUE(drv->KD_StopScan()) << "status " << Status();
  }
  auto stops = device->events(zksim::kelvo::EventKind::ScanStop);
  ASSERT_GE(stops.size(), 2u);
  // A page with a sheet waiting behind it ends with stop code 10, the feeder stop; the last stop
  // recorded is the plain one, code 1.
  EXPECT_EQ(stops.front().a, 10u);
  EXPECT_EQ(stops.back().a, 1u);
  ExpectClean();
}

// Two-sided in both flows: the front straight from the device, the back
// pre-read at its set-up and served bottom line first, mirrored by the
// reader: turned by 180 degrees.
TEST_F(Facade, TwoSidedPagesServeTheBackSideTurnedInBothFlows) {
  for (DWORD flow : {kADFMultiPageFlow, kADFSinglePageFlow}) {
    SCOPED_TRACE(flow);
    Plug(Feeder(Model::Ulbrin, {{30, 20}, {25, 0}}));
    ASSERT_TRUE(drv->KD_SetADFOptions(kADFTwoSided | flow));
    SCANPARAM p = Colour(300, 32, 40, kMethodFeeder);
    // From the sheets {30, 20} and {25, 0}: front and back of the first, then the second, whose
    // back takes the front's length.
    const DWORD sides[4] = {30, 20, 25, 25};
    for (int side = 0; side < 4; ++side) {
      SCOPED_TRACE(side);
      ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
      DWORD lines = 0;
      // The back side has to be read through the same call as the front; the caller sees no
      // difference although its lines come from memory.
      Bytes out = ReadSide(p.BytesPerLine, 9, &lines);
      EXPECT_EQ(lines, sides[side]);
      const bool back = side & 1;
      const DWORD n0 = sides[side];
      Holds(
          out, lines, 32, side, [&](DWORD n) { return back ? int64_t(n0 - 1 - n) : int64_t(n); }, back);
      EXPECT_TRUE(drv->KD_StopScan()) << "status " << Status();
    }
    EXPECT_EQ(device->sheetsLeft(), 0u);
    ExpectClean();
  }
}

// Sides longer than the window: each side gives the window's lines, the rest
// of it is drained (the back side's at its pre-read or its stop), and the
// next side still starts at its own first line, in both flows.
TEST_F(Facade, TwoSidedPagesLongerThanTheWindowGiveEverySide) {
  for (DWORD flow : {kADFMultiPageFlow, kADFSinglePageFlow}) {
    SCOPED_TRACE(flow);
    // All four sides exceed the window of 30 lines, so each leaves a remainder, 30 lines on the
    // first front and 20 on its back. A remainder left in the stream would shift the side after
    // it.
    Plug(Feeder(Model::Quist, {{60, 50}, {45, 40}}));
    ASSERT_TRUE(drv->KD_SetADFOptions(kADFTwoSided | flow));
    SCANPARAM p = Colour(300, 32, 30, kMethodFeeder);
    for (int side = 0; side < 4; ++side) {
      SCOPED_TRACE(side);
      ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status() << "\n" << device->eventText(30);
      Bytes out(30 * p.BytesPerLine);
      DWORD lines = 30;
      ASSERT_TRUE(drv->KD_ReadADFScan(out.data(), &lines)) << "status " << Status();
      const bool back = side & 1;
      // The back side holds its first 30 lines, served last line first.
      Holds(
          out, 30, 32, side, [&](DWORD n) { return back ? int64_t(29 - n) : int64_t(n); }, back);
      EXPECT_TRUE(drv->KD_StopScan()) << "status " << Status() << "\n" << device->eventText(30);
    }
    EXPECT_EQ(device->sheetsLeft(), 0u);
    EXPECT_EQ(drv->KD_ADFIsReady(), 0);
    ExpectClean();
  }
}

// Served through KD_ReadADFScan, a back side that ended early comes white
// first; a short front ends in white.
TEST_F(Facade, ShortSidesThroughTheWholeCountReaderAreFilledWithWhite) {
  // Both sides are shorter than the window of 30 lines: 20 on the front, 15 on the back.
  Plug(Feeder(Model::Quist, {{20, 15}}));
  ASSERT_TRUE(drv->KD_SetADFOptions(kADFTwoSided | kADFMultiPageFlow));
  SCANPARAM p = Colour(300, 32, 30, kMethodFeeder);
  ASSERT_TRUE(drv->KD_SetScanParameter(&p));
  Bytes front(30 * p.BytesPerLine);
  DWORD lines = 30;
  ASSERT_TRUE(drv->KD_ReadADFScan(front.data(), &lines));
  EXPECT_EQ(drv->m_bPageEnd, 1);
  Holds(front, 20, 32, 0, [](DWORD n) { return int64_t(n); });
  for (size_t i = 20 * p.BytesPerLine; i < front.size(); ++i) ASSERT_EQ(front[i], 0xFF) << i;
  // After the end the whole request is white; the counting reader gives 0 lines.
  Bytes more(4 * p.BytesPerLine, 0);
  lines = 4;
  ASSERT_TRUE(drv->KD_ReadADFScan(more.data(), &lines));
  EXPECT_EQ(more, Bytes(more.size(), 0xFF));
  INT end = 0;
  lines = 4;
  ASSERT_TRUE(drv->KD_ReadADFScanEx(more.data(), &lines, &end));
  EXPECT_EQ(lines, 0u);
  EXPECT_EQ(end, 1);
  ASSERT_TRUE(drv->KD_StopScan()) << "status " << Status();

  ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
  // The set-up alone has already read the back into memory, before the host asks for a line.
  EXPECT_EQ(drv->m_dwBufLines, 15u);
  Bytes back(30 * p.BytesPerLine);
  lines = 30;
  ASSERT_TRUE(drv->KD_ReadADFScan(back.data(), &lines));
  // Serving from the bottom up puts the 15 lines missing from the window ahead of the real ones.
  for (size_t i = 0; i < 15 * p.BytesPerLine; ++i) ASSERT_EQ(back[i], 0xFF) << i;
  Bytes tail(back.begin() + 15 * p.BytesPerLine, back.end());
  Holds(tail, 15, 32, 1, [](DWORD n) { return int64_t(14 - n); }, true);
  EXPECT_TRUE(drv->KD_StopScan());
  ExpectClean();
}

// The back-side copy stops at the count asked for, however many lines are
// left in memory.
TEST_F(Facade, TheBackSideCopyStopsAtTheRequestedCount) {
  Plug(Feeder(Model::Quist, {{10, 12}}));
  ASSERT_TRUE(drv->KD_SetADFOptions(kADFTwoSided | kADFMultiPageFlow));
  SCANPARAM p = Colour(300, 32, 30, kMethodFeeder);
  ASSERT_TRUE(drv->KD_SetScanParameter(&p));
  DWORD lines = 0;
  // The front has to be read and stopped first; only the set-up after that brings the back side.
  ReadSide(p.BytesPerLine, 30, &lines);
  ASSERT_TRUE(drv->KD_StopScan());
  ASSERT_TRUE(drv->KD_SetScanParameter(&p));
  const Bytes guard(p.BytesPerLine, 0x5A);
  Bytes out(6 * p.BytesPerLine);
  // Marks the line behind the five asked for. Twelve lines are in memory, so a copy that followed
  // the stock instead of the request would overwrite it.
  std::copy(guard.begin(), guard.end(), out.begin() + 5 * p.BytesPerLine);
  DWORD n = 5;
  INT end = 0;
  ASSERT_TRUE(drv->KD_ReadADFScanEx(out.data(), &n, &end));
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(end, 0);
  EXPECT_TRUE(std::equal(guard.begin(), guard.end(), out.begin() + 5 * p.BytesPerLine));
  Holds(out, 5, 32, 1, [](DWORD k) { return int64_t(11 - k); }, true);
  // Seven of the twelve lines are left. Asking for ten must return 7 and set the end flag in the
  // same call.
  n = 10;
  Bytes rest(10 * p.BytesPerLine);
  ASSERT_TRUE(drv->KD_ReadADFScanEx(rest.data(), &n, &end));
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(end, 1);
}

// A page longer than the window is drained to its end by the stop, so the
// next page starts where it should; a page whose end was read is not
// drained; one that never ends stops after 17 inches of lines.
TEST_F(Facade, TheStopDrainsOnlyAnUnreadPageEndAndAtMostSeventeenInches) {
  Plug(Feeder(Model::Ulbrin, {{60, 0}, {30, 0}}));
  ASSERT_TRUE(drv->KD_SetADFOptions(kADFMultiPageFlow));
  SCANPARAM p = Colour(300, 32, 30, kMethodFeeder);
  ASSERT_TRUE(drv->KD_SetScanParameter(&p));
  Bytes out(30 * p.BytesPerLine);
  DWORD lines = 30;
  ASSERT_TRUE(drv->KD_ReadADFScan(out.data(), &lines));
  // Thirty of the sheet's 60 lines are read and its end has not been seen, so the stop still has
  // 30 lines to take out of the stream.
  EXPECT_EQ(drv->m_bPageEnd, 0);
  ASSERT_TRUE(drv->KD_StopScan()) << "status " << Status();
  ASSERT_TRUE(drv->KD_SetScanParameter(&p));
  // The count is passed on as the first read left it, so this relies on that read having reported
  // its full 30 lines.
  ASSERT_TRUE(drv->KD_ReadADFScan(out.data(), &lines));
  Holds(out, 30, 32, 2, [](DWORD n) { return int64_t(n); });
  EXPECT_TRUE(drv->KD_StopScan());
  ExpectClean();

  // 6000 is 20 inches, or 2000 lines at 100 dpi, more than the 1700 that 17 inches allow. The stop
  // gives up with a time-out but must still end the scan on the device.
  Plug(Feeder(Model::Ulbrin, {{6000, 0}}));
  ASSERT_TRUE(drv->KD_SetADFOptions(kADFMultiPageFlow));
  SCANPARAM q = Colour(100, 16, 300, kMethodFeeder);
  ASSERT_TRUE(drv->KD_SetScanParameter(&q)) << "status " << Status();
  Bytes page(100 * q.BytesPerLine);
  lines = 100;
  ASSERT_TRUE(drv->KD_ReadADFScan(page.data(), &lines));
  EXPECT_FALSE(drv->KD_StopScan());
  EXPECT_EQ(Status(), kStatusTimeout);
  EXPECT_FALSE(device->scanning());
  const uint64_t sent = device->imageBytesSent();
  EXPECT_LT(sent, uint64_t(1800) * device->geometry().lineBytes + (1u << 20));
}

// A two-sided page over 12.5 inches (top margin included) stops the feeder
// abnormally with 26; more than 17 inches of lines is a time-out.
TEST_F(Facade, OverlongPagesEndTheScan) {
  Plug(Feeder(Model::Quist, {{3800, 0}}));
  ASSERT_TRUE(drv->KD_SetADFOptions(kADFTwoSided | kADFMultiPageFlow));
  SCANPARAM p = Colour(100, 16, 4000, kMethodFeeder);
  ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
  DWORD lines = 0;
  ReadSide(p.BytesPerLine, 50, &lines);
  // 3800 x 100 / 300 is 1266 whole lines. All of them are delivered although 12.5 inches are only
  // 1250; the excess is reported by the stop.
  EXPECT_EQ(lines, 1266u);
  EXPECT_FALSE(drv->KD_StopScan());
  EXPECT_EQ(Status(), kStatusPageTooLong);
  // The abnormal stop has its own code 15, beside 10 for the feeder stop and 1 for the plain one.
  EXPECT_EQ(device->events(zksim::kelvo::EventKind::ScanStop).back().a, 15u);

  Plug(Feeder(Model::Quist, {{6000, 0}}));
  // One-sided now, so the limit of 12.5 inches does not apply and the one of 17 inches comes into
  // play.
  ASSERT_TRUE(drv->KD_SetADFOptions(kADFMultiPageFlow));
  ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
  Bytes out(size_t(1800) * p.BytesPerLine);
  // One request may run past the limit of 1700 lines and succeed; it is the next request that
  // fails, with a count of 0.
  lines = 1800;
  ASSERT_TRUE(drv->KD_ReadADFScan(out.data(), &lines));
  lines = 10;
  EXPECT_FALSE(drv->KD_ReadADFScan(out.data(), &lines));
  EXPECT_EQ(Status(), kStatusTimeout);
  EXPECT_EQ(lines, 0u);
}

TEST_F(Facade, FeederFaultsLeaveTheirStatus) {
  struct Case {
    const char* name;
    // Takes both structures because an open hatch and an empty stack are part of the
    // configuration, while jams and pick failures are faults.
    std::function<void(Config&, Faults&)> arrange;
    // Faults tied to a line strike only while reading; the other three already fail the set-up,
    // and there is nothing to read.
    bool setsUp;
    DWORD code;
  } cases[] = {
      {"jam at line 4", [](Config&, Faults& f) { f.jamAtLine = 4; }, true, kStatusFeederJam},
      {"hatch at line 4", [](Config&, Faults& f) { f.hatchAtLine = 4; }, true, kStatusHatchOpen},
      {"hatch open", [](Config& c, Faults&) { c.hatchOpen = true; }, false, kStatusHatchOpen},
      {"pick failure", [](Config&, Faults& f) { f.pickFailure = true; }, false, kStatusPickFailed},
      {"empty stack", [](Config& c, Faults&) { c.stack.clear(); }, false, kStatusFeederEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = Feeder(Model::Ulbrin, {{30, 0}});
    Faults faults;
    c.arrange(config, faults);
    Plug(config, faults);
    ASSERT_TRUE(drv->KD_SetADFOptions(kADFMultiPageFlow));
    SCANPARAM p = Colour(300, 32, 30, kMethodFeeder);
    EXPECT_EQ(drv->KD_SetScanParameter(&p), c.setsUp ? 1 : 0);
    if (c.setsUp) {
      Bytes out(30 * p.BytesPerLine);
      DWORD lines = 30;
      EXPECT_FALSE(drv->KD_ReadADFScan(out.data(), &lines));
      EXPECT_EQ(lines, 0u);
    }
    EXPECT_EQ(Status(), c.code);
    // A failed read leaves the scan open until the stop, so the mark is still 0; a failed set-up
    // never took it away.
    EXPECT_EQ(drv->m_bFirstPage, c.setsUp ? 0 : 1);
  }
}

// Vessum's feeder is a platen: PAPER FEED brings a sheet onto the glass and
// answers its length, EJECT clears it; the other models do neither.
TEST_F(Facade, PaperFeedAndEjectFollowTheModel) {
  Plug(Feeder(Model::Vessum, {{1500, 0}, {900, 0}}));
  DWORD length = 0;
  ASSERT_TRUE(drv->KD_PaperFeed(&length)) << "status " << Status();
  // The length comes in tenths of an inch: 1500 / 300 is 5 inches, so 50. The second sheet, 900 or
  // 3 inches, gives 30.
  EXPECT_EQ(length, 50u);
  SCANPARAM p = Colour(300, 32, 30, kMethodFeeder);
  ASSERT_TRUE(drv->KD_SetADFOptions(kADFSinglePageFlow));
  ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
  Bytes out(30 * p.BytesPerLine);
  ASSERT_TRUE(drv->KD_ReadScan(out.data(), 30));
  Holds(out, 30, 32, 0, [](DWORD n) { return int64_t(n); });
  EXPECT_TRUE(drv->KD_StopScan());
  ASSERT_TRUE(drv->KD_ADFEjectMedia()) << "status " << Status();
  // The scan and its stop leave the sheet on the glass; after the eject only the second one is
  // left, and it can be fed next.
  EXPECT_EQ(device->sheetsLeft(), 1u);
  ASSERT_TRUE(drv->KD_PaperFeed(&length));
  EXPECT_EQ(length, 30u);
  ExpectClean();

  Plug(Feeder(Model::Ulbrin, {{1500, 0}}));
  // A marker: on this model the call succeeds without a command and must leave the caller's value
  // alone.
  length = 7;
  const uint64_t before = device->commands();
  EXPECT_TRUE(drv->KD_PaperFeed(&length));
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(device->commands(), before);
  EXPECT_TRUE(drv->KD_ADFEjectMedia());
  // Here the eject call reaches the device as a stop with code 1.
  EXPECT_EQ(device->events(zksim::kelvo::EventKind::ScanStop).back().a, 1u);
}

// Line dropping on the feeder: at 150 dpi the device scans at 200 and three
// of every four lines are kept, up to the page's end.
TEST_F(Facade, FeederPagesDropLinesAtOddResolutions) {
  Plug(Feeder(Model::Ulbrin, {{60, 0}, {30, 0}}));
  ASSERT_TRUE(drv->KD_SetADFOptions(kADFMultiPageFlow));
  SCANPARAM p = Colour(150, 32, 90, kMethodFeeder);
  // A sheet of 60 is 40 device lines at 200 dpi, of which three in four make 30; a sheet of 30
  // gives 20 and then 15.
  const DWORD kept[2] = {30, 15};
  for (int page = 0; page < 2; ++page) {
    SCOPED_TRACE(page);
    ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
    DWORD lines = 0;
    Bytes out = ReadSide(p.BytesPerLine, 8, &lines);
    EXPECT_EQ(lines, kept[page]);
    Holds(out, lines, 32, 2 * page, [](DWORD n) { return int64_t(n + n / 3); });
    EXPECT_TRUE(drv->KD_StopScan()) << "status " << Status();
  }
  ExpectClean();
}

// The feeder of the product Dovrel (paper path 5) always ends with the plain
// stop, and the scan is counted.
TEST_F(Facade, DovrelsFeederStopsWithThePlainStop) {
  Plug(Feeder(Model::Dovrel, {{30, 0}, {30, 0}}));
  ASSERT_TRUE(drv->KD_SetADFOptions(kADFMultiPageFlow));
  const uint32_t counter = Counter();
  SCANPARAM p = Colour(300, 32, 30, kMethodFeeder);
  ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
  EXPECT_EQ(drv->m_KelvoSFC->m_byPaperPath, 5);
  DWORD lines = 0;
  ReadSide(p.BytesPerLine, 10, &lines);
  EXPECT_EQ(lines, 30u);
  EXPECT_TRUE(drv->KD_StopScan());
  EXPECT_EQ(device->events(zksim::kelvo::EventKind::ScanStop).back().a, 1u);
  // The second sheet is still in the feeder and multi-page flow is set, yet the plain stop ends
  // the scan, so the next set-up starts as a first page.
  EXPECT_EQ(drv->m_bFirstPage, 1);
  EXPECT_EQ(Counter(), counter + 1);
  ExpectClean();
}

// The diagnostic waits for the lamp, then answers by the command's code:
// feeder conditions are a finished test that did not pass, others fail it.
TEST_F(Facade, TheDiagnosticAnswersByItsCode) {
  struct Case {
    const char* name;
    bool hatch;
    // The last three numbers are the sense. 4/0x62/0 maps to the communication status and still
    // counts as a finished test, while 0x0B/0x80/1, lamp off, makes the call itself fail.
    zksim::kelvo::SenseInjection sense;
    BOOL ok;
    WORD passed;
    DWORD code;
  } cases[] = {
      {"passed", false, {}, 1, 1, 0},
      {"hatch open", true, {}, 1, 0, kStatusHatchOpen},
      {"communication", false, {0x60, 0, 1, 4, 0x62, 0}, 1, 0, kStatusCommunication},
      {"lamp off", false, {0x60, 0, 1, 0x0B, 0x80, 1}, 0, 0, kStatusLampOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = Feeder(Model::Quist, {{300, 0}});
    config.hatchOpen = c.hatch;
    Faults f;
    f.sense = c.sense;
    Plug(config, f);
    ASSERT_TRUE(drv->KD_LampOn());
    WORD passed = 9;
    EXPECT_EQ(drv->KD_DiagnosticTest(0x0102, 3, 4, &passed), c.ok);
    EXPECT_EQ(passed, c.passed);
    EXPECT_EQ(Status(), c.code);
    // Byte 0 is the first-byte rule's 1; an injected sense replaces the command.
    if (c.sense.opcode < 0) {
      // The words 0x0102, 3 and 4 go out high byte first. The leading 1 would stand here with or
      // without the first-byte rule.
      EXPECT_EQ(device->table("diagnostic"), (Bytes{1, 2, 0, 3, 0, 4}));
    }
  }
}

// --- auxiliary operations ------------------------------------------------------

TEST_F(Facade, ButtonStatesComeFromTheirBitsAndBadCountsAreRefused) {
  Plug();
  device->pressButton(0);
  device->pressButton(2);
  BYTE states[6] = {9, 9, 9, 9, 9, 9};
  ASSERT_TRUE(drv->KD_GetButtonState(5, states));
  // Five states are asked for, so the sixth byte must keep its 9.
  EXPECT_EQ((Bytes(states, states + 6)), (Bytes{1, 0, 1, 0, 0, 9}));
  // One below 0 and one above the five buttons; both must be turned away before a command is sent
  // or the buffer is touched.
  for (INT count : {-1, 6}) {
    SCOPED_TRACE(count);
    BYTE none[6] = {9, 9, 9, 9, 9, 9};
    const uint64_t before = device->commands();
    EXPECT_FALSE(drv->KD_GetButtonState(count, none));
    EXPECT_EQ(device->commands(), before);
    EXPECT_EQ(none[0], 9);
  }
}

TEST_F(Facade, TheNvramWriteIsVerifiedAndTheScanCounterWrapsNot) {
  // One wrong read-back is made good by a second attempt; two in a row, or -1 for a lasting fault,
  // end in kStatusNvramVerify.
  struct Case {
    int wrongReads;
    BOOL ok;
    DWORD code;
  } cases[] = {{0, 1, 0}, {1, 1, 0}, {2, 0, kStatusNvramVerify}, {-1, 0, kStatusNvramVerify}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wrongReads);
    Faults f;
    f.nvramReadBackWrong = c.wrongReads;
    Plug({}, f);
    const BYTE data[2] = {0x12, 0x34};
    EXPECT_EQ(drv->KD_WriteNVRAM(1062, data, 2), c.ok);
    EXPECT_EQ(Status(), c.code);
    if (c.ok) {
      EXPECT_EQ(device->nvram(1062, 2), (Bytes{0x12, 0x34}));
    }
  }
  Plug();
  // Limits belong to the area addressed: the one at 1088 takes 640 bytes, which end where the one
  // at 1728 begins, and that one refuses 321.
  Bytes table(641, 0x41);
  EXPECT_TRUE(drv->KD_WriteNVRAM(1088, table.data(), 640));
  EXPECT_FALSE(drv->KD_WriteNVRAM(1088, table.data(), 641));
  EXPECT_FALSE(drv->KD_WriteNVRAM(1728, table.data(), 321));
  EXPECT_FALSE(drv->KD_ReadNVRAM(300, table.data(), 4));
  EXPECT_EQ(Status(), kStatusInvalidParameter);
  // The counter is stored low byte first, so only 0x1F moves on to 0x20.
  device->setNvram(1024, {0x1F, 0x0C, 0xD7, 0x07});
  EXPECT_TRUE(drv->KD_IncreaseScanCount());
  EXPECT_EQ(device->nvram(1024, 4), (Bytes{0x20, 0x0C, 0xD7, 0x07}));
  // At its highest value the counter stays put, and the call still succeeds, so a worn device does
  // not appear to start again from 0.
  device->setNvram(1024, {0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_TRUE(drv->KD_IncreaseScanCount());
  EXPECT_EQ(device->nvram(1024, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// An 8x8 matrix goes out as 64 bytes (type 1), tiled to 256 (type 4) on
// Vessum; bad sizes and divisors are refused with 4.
TEST_F(Facade, DitherAndConvolutionSettingsReachTheDeviceWithTheNextScan) {
  DWORD m8[64];
  // The 0x100 tests that only the low byte is sent: entry 63 is 0x13F and arrives as 63.
  for (int i = 0; i < 64; ++i) m8[i] = 0x100 + i;
  for (Model model : {Model::Quist, Model::Vessum}) {
    SCOPED_TRACE(int(model));
    Config c;
    c.model = model;
    Plug(c);
    EXPECT_FALSE(drv->KD_SetDither8x8Matrix(m8, 8, 16));
    EXPECT_EQ(Status(), kStatusInvalidParameter);
    ASSERT_TRUE(drv->KD_SetDither8x8Matrix(m8, 8, 8));
    SCANPARAM p{};
    p.ScanMode = kModeLineart | kModeDither;
    p.ScanResol = 300;
    p.BytesPerLine = 8;
    p.PixelWidth = 64;
    p.PixelHeight = 10;
    p.ScanMethod = kMethodFlatbed;
    // The matrix is held by the driver until now; the table reaches the device with the set-up.
    ASSERT_TRUE(drv->KD_SetScanParameter(&p)) << "status " << Status();
    if (model == Model::Vessum) {
      // The 16 x 16 table repeats the 8 x 8 matrix in both directions: row 9, column 10 holds 1 x
      // 8 + 2 = 10.
      Bytes t = device->table("table4");
      ASSERT_EQ(t.size(), 256u);
      for (int r = 0; r < 16; ++r)
        for (int col = 0; col < 16; ++col) ASSERT_EQ(t[r * 16 + col], (r % 8) * 8 + col % 8);
    } else {
      Bytes t = device->table("table1");
      ASSERT_EQ(t.size(), 64u);
      EXPECT_EQ(t[63], 63);
    }
    EXPECT_TRUE(drv->KD_StopScan());
  }
  const BYTE m[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Divisors must be powers of two, so the 3 has the whole call refused.
  EXPECT_FALSE(drv->KD_SetConvolutionMatrices(1, 9, m, 3, m, 1, m, 1));
  EXPECT_EQ(Status(), kStatusInvalidParameter);
  EXPECT_FALSE(drv->KD_SetConvolutionMatrices(2, 9, m, 1, m, 1, m, 1));
  // Divisors are kept as exponents, in the three bytes behind the three 9-byte matrices: 1, 16 and
  // 128 become 0, 4 and 7 at positions 27 to 29.
  ASSERT_TRUE(drv->KD_SetConvolutionMatrices(1, 9, m, 1, m, 16, m, 128));
  EXPECT_EQ(drv->m_KelvoSFC->m_byConvolution[27], 0);
  EXPECT_EQ(drv->m_KelvoSFC->m_byConvolution[28], 4);
  EXPECT_EQ(drv->m_KelvoSFC->m_byConvolution[29], 7);
  // 0x10000 is the first value too large for 16 bits, and one such field is enough to refuse the
  // area.
  KD_CALIBRATION_AREA area{1, 2, 0x10000, 4};
  EXPECT_FALSE(drv->KD_SetCalibrationArea(&area));
  EXPECT_EQ(Status(), kStatusInvalidParameter);
  std::vector<WORD> tone(65536, 7);
  // A tone map needs the full 65536 entries; one fewer is refused.
  EXPECT_FALSE(drv->KD_SetScannerTonemap(tone.data(), tone.data(), tone.data(), 65535));
  EXPECT_TRUE(drv->KD_SetScannerTonemap(tone.data(), tone.data(), tone.data(), 65536));
}

TEST_F(Facade, LampsPanelGainsAndStatesAnswerTheHost) {
  Plug();
  EXPECT_TRUE(drv->KD_XPALampOn());
  EXPECT_EQ(device->lampBits() & 0x1, 0x1);
  INT on = 0;
  EXPECT_TRUE(drv->KD_GetLampStatus(&on));
  EXPECT_EQ(on, 1);
  EXPECT_TRUE(drv->KD_LampOff());
  EXPECT_EQ(device->lampBits(), 0);
  EXPECT_TRUE(drv->KD_SetLampTimeOut(10));
  EXPECT_EQ(device->lampTimeout(), 10);
  EXPECT_TRUE(drv->KD_SetLampInstantWarmupState(1));
  BYTE state = 0;
  EXPECT_TRUE(drv->KD_GetLampInstantWarmupState(&state));
  EXPECT_EQ(state, 1);
  DWORD g[6] = {};
  ASSERT_TRUE(drv->KD_GetCurrentCalibrationGain(&g[0], &g[1], &g[2], &g[3], &g[4], &g[5]));
  EXPECT_EQ((std::vector<DWORD>(g, g + 6)), (std::vector<DWORD>{0x100, 0x100, 0x100, 0x120, 0x118, 0x110}));
  struct Var {
    INT variable;
    DWORD value;
    int which;
    // Variable 1 sends its low byte, 0x34 of 0x1234. Variable 2 is a switch on the wire: a nonzero
    // value goes out as 1 and zero as 2, and the read below turns the 2 back into 0.
    uint8_t sent;
  } vars[] = {{1, 0x1234, 1, 0x34}, {2, 5, 2, 1}, {2, 0, 2, 2}};
  for (const auto& v : vars) {
    SCOPED_TRACE(v.variable);
    EXPECT_TRUE(drv->KD_SetControlPanelVariable(v.variable, v.value));
    EXPECT_EQ(device->panelValue(v.which), v.sent);
  }
  DWORD value = 9;
  EXPECT_TRUE(drv->KD_GetControlPanelVariable(2, &value));
  EXPECT_EQ(value, 0u);
  // Variable 8 is kept in NVRAM, at byte 1087, and again only the low byte of 0x103 is stored.
  EXPECT_TRUE(drv->KD_SetControlPanelVariable(8, 0x103));
  EXPECT_EQ(device->nvram(1087, 1), Bytes{3});
  EXPECT_TRUE(drv->KD_GetControlPanelVariable(8, &value));
  EXPECT_EQ(value, 3u);
  // An unknown variable is no error: the call succeeds and leaves the caller's value as it was.
  value = 77;
  EXPECT_TRUE(drv->KD_GetControlPanelVariable(9, &value));
  EXPECT_EQ(value, 77u);
  char text[41] = "HELLO";
  const size_t before = device->events(zksim::kelvo::EventKind::Command).size();
  EXPECT_TRUE(drv->KD_LCMControl(text, 1));
  EXPECT_EQ(device->lcdText(), "HELLO");
  size_t panelInfos = 0;
  auto commands = device->events(zksim::kelvo::EventKind::Command);
  // Counts from the mark taken before the call, so that earlier panel commands are left out.
  // Writing one text takes two commands with opcode 0x22.
  for (size_t i = before; i < commands.size(); ++i) panelInfos += commands[i].a == 0x22;
  EXPECT_EQ(panelInfos, 2u);
  char back[41] = {};
  EXPECT_TRUE(drv->KD_LCMControl(back, 2));
  EXPECT_STREQ(back, "HELLO");
  EXPECT_TRUE(drv->KD_UpdateLocalizeString());
  EXPECT_EQ(device->nvram(1086, 1), Bytes{1});
  ExpectClean();
}

}  // namespace

// The engine from scan control down against the simulated Kelvo scanner,
// through the module's own binding and the access-bundle stand-in: whole
// scans in every read mode, a feeder stream across three pages, and the
// device's fault switches with the status each leaves. Every clean run ends
// with zero violations at the wire.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "EngineFixture.h"
#include "KelvoUSBint.h"
#include "MacFunctions.h"
#include "zksim_kelvo.h"

namespace {

using namespace quist;
using quisttest::HostScan;
using zksim::kelvo::Config;
using zksim::kelvo::Faults;
using zksim::kelvo::KelvoDevice;
using Bytes = std::vector<uint8_t>;

// Each test builds its engine with Plug, then either calls Scan for a whole flatbed scan or runs
// SetUpScan, a read and the stop itself. Tests that end in the middle of a scan leave the clean-up
// to TearDown or to the next Plug, both of which close the scanner.
class QuistOnSim : public ::testing::Test {
 protected:
  zktest::SimAccessRoot root{"quist-sim"};
  std::shared_ptr<KelvoDevice> device;
  // The engine is given the address of this slot, so the slot has to outlive it. Members are
  // destroyed in reverse order of declaration, which holds as long as status stays above sfc.
  DWORD status = 0;
  std::unique_ptr<CKelvoSFC> sfc;

  void SetUp() override { ASSERT_TRUE(root.ok); }
  // The check on sfc covers a test that ends before it has built an engine. The buffer is freed
  // here again even when Scan has already freed it, or when no scan was ever set up, so
  // FreeReadImageBuffer has to bear being repeated. The engine is closed while its device is still
  // attached.
  void TearDown() override {
    if (sfc) {
      sfc->FreeReadImageBuffer();
      sfc->SFC_CloseScanner();
    }
    sfc.reset();
    zksim::detachAll();
  }

  // May be called repeatedly within a test: the old engine is closed before its device is
  // detached. The faults are set before the attach, so they are already in force during the open,
  // and a fault used here must still let the open succeed. A failed ASSERT returns from Plug only;
  // the calling test goes on.
  void Plug(Config config = {}, Faults faults = {}) {
    if (sfc) sfc->SFC_CloseScanner();
    zksim::detachAll();
    device = std::make_shared<KelvoDevice>(config);
    device->setFaults(faults);
    zksim::attach(device);
    // The new engine is constructed before the assignment destroys the old one, so for a moment
    // two objects share the status slot.
    sfc = std::make_unique<CKelvoSFC>(&status);
    ASSERT_TRUE(sfc->SFC_OpenScanner());
  }

  // The facade's set-up of one scan, stopping at the first failure.
  bool SetUpScan(const HostScan& s, DWORD adfOptions = 0, DWORD compression = 0) {
    sfc->m_wBaseResol = quisttest::BaseResolution(s.dpi);
    sfc->m_byScanMethod = s.method;
    sfc->m_dwADFOptions = adfOptions;
    sfc->m_dwCompressionType = compression;
    if (!sfc->SFC_SetScanMethod(s.method)) return false;
    // The two transparency methods need lamp 2; the flatbed and the feeder both use lamp 1.
    const BYTE lamp = (s.method == kMethodNegative || s.method == kMethodPositive) ? 2 : 1;
    if (!sfc->SFC_LampOn(lamp)) return false;
    // A lamp that is already warm costs one poll and no sleep. Otherwise the poll repeats after
    // each one-second sleep, and the wait gives up when the poll at second 181 still finds the
    // lamp cold.
    for (int second = 0;; ++second) {
      INT ready = 0;
      if (!sfc->SFC_LampIsReady(&ready)) return false;
      if (ready) break;
      if (second > 180) return false;
      Sleep(1000);
    }
    auto w = quisttest::Window(s);
    if (!sfc->SFC_SetScanParameter(&w)) return false;
    if (!sfc->SFC_StartScan()) return false;
    // The fixture never fills m_ReadScanInfo itself, so the allocation has to come after the calls
    // that set up and start the scan, and the pre-read after the buffer exists.
    if (!sfc->AllocReadImageBuffer(&sfc->m_ReadScanInfo)) return false;
    return sfc->PreReadImage() != 0;
  }

  // A whole flatbed scan: set up, read every line, stop.
  Bytes Scan(const HostScan& s, DWORD lines, DWORD compression = 0) {
    // ASSERT cannot be used in a function that returns a value, so a failed set-up still runs on
    // into the read and the stop. When several failures are printed, the first one is the cause.
    EXPECT_TRUE(SetUpScan(s, 0, compression)) << "status " << status;
    // The line length is asked of the engine after the set-up, because it depends on the scan.
    // Widening lines first keeps the product out of 32-bit arithmetic.
    Bytes out(size_t(lines) * sfc->OutputLineBytes());
    EXPECT_TRUE(sfc->ReadImage(out.data(), lines, 0)) << "status " << status;
    sfc->FreeReadImageBuffer();
    EXPECT_TRUE(sfc->SFC_StopScan());
    return out;
  }

  // Looks at the device of the latest Plug alone, so a loop has to call it before it plugs the
  // next one.
  void ExpectClean() {
    EXPECT_EQ(device->violations(), 0u) << device->eventText(40);
  }
};

// The index counts 16-bit samples, not bytes: index 3 reads bytes 6 and 7. The copy avoids an
// unaligned access and reads the sample in the host's byte order.
uint16_t Word(const Bytes& out, size_t index) {
  uint16_t v;
  std::memcpy(&v, out.data() + 2 * index, 2);
  return v;
}

// The weights add up to 256, so the shift by 8 brings white back to exactly 255 and the cast
// cannot overflow. Pure green gives 150 * 255 = 38250, and 38250 >> 8 = 149.
uint8_t Grey(int r, int g, int b) { return uint8_t((77 * r + 150 * g + 29 * b) >> 8); }

// Each mode at its resolution: the expected output sample at (line, pixel,
// sample index within the pixel).
struct Mode {
  const char* name;
  HostScan scan;
  // Output lines, whereas the height in scan is in 1/300 inch. A height of 10 at 600 dpi gives 20
  // lines, and a height of 2 at 2400 dpi gives 16.
  DWORD lines;
  DWORD compression;
  // The caller ignores the returned value; a mismatch reaches the test through the ADD_FAILURE in
  // Every.
  std::function<bool(const Bytes&, DWORD lines)> check;
};

// The caller passes bytes per line already worked out for the mode: 3 per pixel for 8-bit colour,
// 6 for 16-bit colour, and one byte for 8 pixels of lineart. The method keeps the default of
// HostScan, so feeder tests set it afterwards.
HostScan Make(WORD mode, WORD dpi, DWORD bytesPerLine, DWORD height, BYTE grey = 4) {
  HostScan s;
  s.mode = mode;
  s.dpi = dpi;
  s.bytesPerLine = bytesPerLine;
  s.height = height;
  s.grey = grey;
  return s;
}

// Stops at the first mismatch, so a wrong image gives one message instead of thousands. With zero
// lines it returns true, which is why callers check the line count separately. A "pixel" is
// whatever the caller counts; the lineart checks count bytes.
template <typename F>
bool Every(DWORD lines, DWORD pixels, F f) {
  for (DWORD n = 0; n < lines; ++n) {
    for (DWORD p = 0; p < pixels; ++p) {
      if (!f(n, p)) {
        ADD_FAILURE() << "line " << n << " pixel " << p;
        return false;
      }
    }
  }
  return true;
}

// Each mode gets a fresh device through Plug, so the violations and the image bytes counted belong
// to that mode alone.
TEST_F(QuistOnSim, EveryReadModeGivesTheScenesLinesWithZeroViolations) {
  const Mode modes[] = {
      {"colour 8 at 300", Make(kModeColour, 300, 3 * 100, 20), 20, 0,
       [](const Bytes& o, DWORD lines) {
         return Every(lines, 100, [&](DWORD n, DWORD p) {
           for (int c = 0; c < 3; ++c)
             if (o[(n * 100 + p) * 3 + c] != zksim::kelvo::scene8(0, c + 1, n, p)) return false;
           return true;
         });
       }},
      {"colour 16 at 600", Make(kModeColour | kMode16Bit, 600, 6 * 64, 10), 20, 0,
       [](const Bytes& o, DWORD lines) {
         return Every(lines, 64, [&](DWORD n, DWORD p) {
           for (int c = 0; c < 3; ++c)
             if (Word(o, (n * 64 + p) * 3 + c) != zksim::kelvo::scene16(0, c + 1, n, p)) return false;
           return true;
         });
       }},
      {"grey 8, green", Make(kModeGrey, 300, 100, 20, 2), 20, 0,
       [](const Bytes& o, DWORD lines) {
         return Every(lines, 100, [&](DWORD n, DWORD p) { return o[n * 100 + p] == zksim::kelvo::scene8(0, 2, n, p); });
       }},
      {"grey 16, NTSC", Make(kModeGrey | kMode16Bit, 300, 2 * 50, 20, 4), 20, 0,
       [](const Bytes& o, DWORD lines) {
         // Here the grey is the scene's own channel 4. The wide 2400 dpi grey case further down
         // expects a value combined from the three colour channels instead.
         return Every(lines, 50, [&](DWORD n, DWORD p) { return Word(o, n * 50 + p) == zksim::kelvo::scene16(0, 4, n, p); });
       }},
      {"lineart", Make(kModeLineart, 300, 13, 20), 20, 0,
       [](const Bytes& o, DWORD lines) {
         return Every(lines, 13, [&](DWORD n, DWORD k) { return o[n * 13 + k] == zksim::kelvo::sceneBits(0, n, k); });
       }},
      {"YCC colour, odd width", Make(kModeColour, 300, 3 * 101, 20), 20, kCompressYCC,
       [](const Bytes& o, DWORD lines) {
         return Every(lines, 101, [&](DWORD n, DWORD p) {
           // One group covers two lines by two pixels: y1 belongs to the even line, y2 to the odd
           // one, and all four pixels share dr and db. With 101 pixels the last one, pixel 100, is
           // alone in group 50 and takes the first luminance value.
           const auto g = zksim::kelvo::yccGroup(0, n / 2, p / 2, 101);
           const uint8_t y = (n % 2 ? g.y2 : g.y1)[p & 1];
           std::array<uint8_t, 3> rgb{};
           YccToRgb(y, uint8_t(g.dr), uint8_t(g.db), &rgb[0], &rgb[1], &rgb[2]);
           for (int c = 0; c < 3; ++c)
             if (o[(n * 101 + p) * 3 + c] != rgb[c]) return false;
           return true;
         });
       }},
      {"colour 2400, wide strip", Make(kModeColour, 2400, 3 * 5000, 2), 16, 0,
       [](const Bytes& o, DWORD lines) {
         return Every(lines, 5000, [&](DWORD n, DWORD p) {
           for (int c = 0; c < 3; ++c)
             if (o[(size_t(n) * 5000 + p) * 3 + c] != zksim::kelvo::scene8(0, c + 1, n, p)) return false;
           return true;
         });
       }},
      {"grey 2400, wide NTSC", Make(kModeGrey, 2400, 5000, 2), 16, 0,
       [](const Bytes& o, DWORD lines) {
         return Every(lines, 5000, [&](DWORD n, DWORD p) {
           using zksim::kelvo::scene8;
           return o[size_t(n) * 5000 + p] == Grey(scene8(0, 1, n, p), scene8(0, 2, n, p), scene8(0, 3, n, p));
         });
       }},
      {"lineart 2400, wide NTSC", Make(kModeLineart, 2400, 625, 2), 16, 0,
       [](const Bytes& o, DWORD lines) {
         return Every(lines, 625, [&](DWORD n, DWORD k) {
           using zksim::kelvo::scene8;
           // The leftmost pixel goes into the highest bit, and a bit is set for a bright pixel.
           // The comparison is strict, so a grey of exactly 128 leaves the bit clear. 625 bytes
           // hold the 5000 pixels of the line.
           uint8_t v = 0;
           for (DWORD bit = 0; bit < 8; ++bit) {
             const DWORD p = k * 8 + bit;
             if (Grey(scene8(0, 1, n, p), scene8(0, 2, n, p), scene8(0, 3, n, p)) > 128) v |= uint8_t(0x80 >> bit);
           }
           return o[size_t(n) * 625 + k] == v;
         });
       }},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    Plug();
    const Bytes out = Scan(m.scan, m.lines, m.compression);
    ASSERT_FALSE(out.empty());
    // A YCC group is 4 luminance and 2 colour difference bytes for 4 pixels, 6 bytes against 12 in
    // RGB, so half the output size is the lower bound that suits all the modes.
    EXPECT_GE(device->imageBytesSent(), out.size() / 2);  // YCC sends half as much
    m.check(out, m.lines);
    ExpectClean();
  }
}

TEST_F(QuistOnSim, ShortBulkReadsGiveTheSameLinesAsWholeOnes) {
  const HostScan s = Make(kModeColour | kMode16Bit, 300, 6 * 333, 40);
  Plug();
  const Bytes whole = Scan(s, 40);
  Faults f;
  // A line is 1998 bytes and 1001 is odd, so the pieces do not line up with lines, pixels or even
  // the two bytes of a sample. The engine has to join them without losing its place.
  f.shortBulkIn = 1001;
  Plug({}, f);
  const Bytes pieces = Scan(s, 40);
  EXPECT_EQ(whole, pieces);
  ExpectClean();
}

TEST_F(QuistOnSim, FeederStreamCarriesThreePagesBackToBack) {
  Config c;
  c.feederPresent = true;
  // The page lengths differ, and the window set below is as high as the longest page. Each page
  // must therefore end by its own length, not by the window.
  c.stack = {{30, 0}, {40, 0}, {50, 0}};
  Plug(c);
  HostScan s = Make(kModeColour, 300, 3 * 64, 50);
  s.method = kMethodFeeder;
  ASSERT_TRUE(SetUpScan(s, kADFMultiPageFlow)) << "status " << status;
  const DWORD bytes = sfc->PlainLineBytes();
  const DWORD pageLines[3] = {30, 40, 50};
  // The engine's flag stays 1 while another sheet follows and drops to 0 with the last one.
  const INT nextPage[3] = {1, 1, 0};
  for (int page = 0; page < 3; ++page) {
    SCOPED_TRACE(page);
    DWORD total = 0;
    INT end = 0;
    Bytes out;
    while (!end) {
      Bytes chunk(7 * bytes);
      // Goes in as the room in the chunk and comes back as the lines delivered. None of the pages
      // is a multiple of 7 (30 is 4 * 7 + 2), so each one ends in a partly filled chunk, of which
      // only the delivered lines are kept.
      DWORD lines = 7;
      ASSERT_TRUE(sfc->ReadImageADF(chunk.data(), &lines, &end)) << "status " << status;
      out.insert(out.end(), chunk.begin(), chunk.begin() + lines * bytes);
      total += lines;
      // A stream that keeps delivering lines without reporting an end fails here instead of
      // running on.
      ASSERT_LE(total, 200u);
    }
    EXPECT_EQ(total, pageLines[page]);
    EXPECT_EQ(sfc->m_bADFNextPage, nextPage[page]);
    // Compares the lines received rather than the lines expected, so a page with a wrong count is
    // not read past its end. The sheets are two scene numbers apart: 0, 2 and 4.
    Every(total, 64, [&](DWORD n, DWORD p) {
      for (int ch = 0; ch < 3; ++ch)
        if (out[(n * 64 + p) * 3 + ch] != zksim::kelvo::scene8(2 * page, ch + 1, n, p)) return false;
      return true;
    });
  }
  sfc->FreeReadImageBuffer();
  EXPECT_TRUE(sfc->SFC_StopScan());
  ExpectClean();
}

// Each switch and the status it leaves in the slot, where the facade would
// see it first.
TEST_F(QuistOnSim, FaultSwitchesLeaveTheirStatus) {
  // Names the step at which the fault must show. The two feeder values differ from their flatbed
  // partners in the scan method, and for reads also in the call used.
  enum Where { kReadyWait, kSetUp, kFeederSetUp, kRead, kFeederRead };
  struct Case {
    const char* name;
    std::function<void(Config&, Faults&)> arrange;
    Where where;
    DWORD code;
  } cases[] = {
      {"never ready", [](Config&, Faults& f) { f.neverReady = true; }, kReadyWait, kStatusTimeout},
      {"start refused", [](Config&, Faults& f) { f.startRefused = true; }, kSetUp, kStatusTimeout},
      {"lamp failed", [](Config&, Faults& f) { f.lampFailed = true; }, kSetUp, kStatusLampFailure},
      {"device line too long", [](Config&, Faults& f) { f.dOffset = 3; }, kSetUp, kStatusInvalidParameter},
      {"pick failure",
       [](Config& c, Faults& f) {
         c.feederPresent = true;
         c.stack = {{30, 0}};
         f.pickFailure = true;
       },
       kFeederSetUp, kStatusPickFailed},
      {"lost acknowledgement", [](Config&, Faults& f) { f.loseAckAt = 2; }, kSetUp, kStatusTransfer},
      {"lost response", [](Config&, Faults& f) { f.loseResponseAt = 3; }, kSetUp, kStatusTransfer},
      {"cancel", [](Config&, Faults& f) { f.cancelAtLine = 3; }, kRead, kStatusCancelled},
      {"cancel in channel 3",
       [](Config&, Faults& f) {
         f.cancelAtLine = 3;
         f.cancelChannel3Only = true;
       },
       kRead, kStatusCancelled},
      {"empty bulk", [](Config&, Faults& f) { f.emptyBulkIn = true; }, kRead, kStatusTransfer},
      {"failed bulk", [](Config&, Faults& f) { f.failBulkIn = true; }, kRead, kStatusTransfer},
      {"jam",
       [](Config& c, Faults& f) {
         c.feederPresent = true;
         c.stack = {{30, 0}};
         f.jamAtLine = 4;
       },
       kFeederRead, kStatusFeederJam},
      {"hatch",
       [](Config& c, Faults& f) {
         c.feederPresent = true;
         c.stack = {{30, 0}};
         f.hatchAtLine = 4;
       },
       kFeederRead, kStatusHatchOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    Faults faults;
    c.arrange(config, faults);
    Plug(config, faults);
    if (c.where == kReadyWait) {
      // This fault is asked for directly, without a scan, so the code can come from the wait
      // alone.
      EXPECT_FALSE(sfc->SFC_WaitForScannerReady(kReadyTimeoutMs));
      EXPECT_EQ(status, c.code);
      continue;
    }
    HostScan s = Make(kModeColour, 300, 3 * 40, 20);
    if (c.where == kFeederRead || c.where == kFeederSetUp) s.method = kMethodFeeder;
    const bool setUp = SetUpScan(s);
    if (c.where == kSetUp || c.where == kFeederSetUp) {
      EXPECT_FALSE(setUp);
      EXPECT_EQ(status, c.code);
      continue;
    }
    ASSERT_TRUE(setUp) << "status " << status;
    Bytes out(20 * sfc->PlainLineBytes());
    if (c.where == kRead) {
      EXPECT_FALSE(sfc->ReadImage(out.data(), 20, 0));
    } else {
      DWORD lines = 20;
      INT end = 0;
      EXPECT_FALSE(sfc->ReadImageADF(out.data(), &lines, &end));
      EXPECT_EQ(lines, 4u);
    }
    EXPECT_EQ(status, c.code);
  }
}

// Switches the engine rides out, and the rest of the device's faults.
TEST_F(QuistOnSim, PassingFaultsAreRiddenOutAndTheOthersLeaveTheirStatus) {
  struct Case {
    const char* name;
    std::function<void(Faults&)> arrange;
    bool setsUp;
    DWORD code;
  } cases[] = {
      {"not ready for 5 polls", [](Faults& f) { f.notReadyPolls = 5; }, true, 0},
      {"not ready for 3 s", [](Faults& f) { f.notReadyMillis = 3000; }, true, 0},
      {"start refused 3 times", [](Faults& f) { f.startRefusedTries = 3; }, true, 0},
      {"start refused for 2 s", [](Faults& f) { f.startRefusedMillis = 2000; }, true, 0},
      {"failed bulk out", [](Faults& f) { f.failBulkOut = true; }, false, kStatusTransfer},
      {"failed request", [](Faults& f) { f.failRequestAt = 40; }, false, kStatusTransfer},
      {"empty stack at start",
       [](Faults& f) {
         // The scan below is a plain flatbed one, so the feeder status can only come from decoding
         // this sense answer to the start command.
         f.sense.opcode = 0x1B;
         f.sense.key = 3, f.sense.asc = 0x80, f.sense.ascq = 2;
       },
       false, kStatusFeederEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Faults faults;
    c.arrange(faults);
    Plug({}, faults);
    EXPECT_EQ(SetUpScan(Make(kModeColour, 300, 3 * 40, 20)), c.setsUp);
    // For a fault that was ridden out the slot must hold 0, so the retries leave no trace for the
    // host to mistake for an error.
    EXPECT_EQ(status, c.code);
    if (c.setsUp) {
      Bytes out(20 * sfc->OutputLineBytes());
      EXPECT_TRUE(sfc->ReadImage(out.data(), 20, 0));
      EXPECT_EQ(out[0], zksim::kelvo::scene8(0, 1, 0, 0));
      ExpectClean();
    }
  }
}

TEST_F(QuistOnSim, ALampThatNeverWarmsStaysNotReady) {
  Faults f;
  f.lampNeverWarm = true;
  Plug({}, f);
  ASSERT_TRUE(sfc->SFC_LampOn(1));
  zk::clock::advance(200'000'000);
  // Starts at 1 so that the 0 below shows the call has written it. A cold lamp is no failure of
  // the call: it returns true, and the reason stands in the status.
  INT ready = 1;
  EXPECT_TRUE(sfc->SFC_LampIsReady(&ready));
  EXPECT_EQ(ready, 0);
  EXPECT_NE(status, 0u);
}

TEST_F(QuistOnSim, AnAbsentScannerFailsTheOpenAndAButtonThatNeverDrainsIsBounded) {
  Faults absent;
  absent.absent = true;
  // Plug cannot be used here because it asserts that the open succeeds.
  zksim::detachAll();
  device = std::make_shared<KelvoDevice>(Config{});
  device->setFaults(absent);
  zksim::attach(device);
  sfc = std::make_unique<CKelvoSFC>(&status);
  EXPECT_FALSE(sfc->SFC_OpenScanner());
  EXPECT_EQ(gpKelvoScanner, nullptr);

  Faults stuck;
  stuck.buttonNeverDrains = true;
  // The same device and engine object are used again: replacing the faults makes the scanner
  // present, and a failed open must not prevent a later one.
  device->setFaults(stuck);
  ASSERT_TRUE(sfc->SFC_OpenScanner());
  device->pressButton(0);
  EXPECT_FALSE(USBResetButton());
  device->setFaults({});
  EXPECT_TRUE(USBResetButton());
}

TEST_F(QuistOnSim, ADeviceLineShorterThanTheHostLineEndsInWhite) {
  Faults f;
  // Pixel 39 is missing on the wire and must be white, while pixel 38, the last real one, must be
  // untouched, so the edge is checked from both sides. The opposite offset, +3, is refused in the
  // set-up by the fault table above.
  f.dOffset = -3;  // one colour pixel short
  Plug({}, f);
  const Bytes out = Scan(Make(kModeColour, 300, 3 * 40, 10), 10);
  for (DWORD n = 0; n < 10; ++n) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(out[(n * 40 + 39) * 3 + c], 0xFF);
      EXPECT_EQ(out[(n * 40 + 38) * 3 + c], zksim::kelvo::scene8(0, c + 1, n, 38));
    }
  }
  ExpectClean();
}

// The facade's capability query: INQUIRY byte 0 bit 7 picks byte 2 of
// every bulk header.
TEST_F(QuistOnSim, TheBulkHeaderVariantFromInquiryKeepsTheWireClean) {
  for (bool zero : {false, true}) {
    SCOPED_TRACE(zero);
    Config c;
    c.bulkHeaderZero = zero;
    Plug(c);
    BYTE answer[50] = {};
    ASSERT_TRUE(sfc->CmdSet()->CMDSET_CommandOperation(kRowInquiry, answer, 0));
    CMD_INQUIRYINFO info{};
    CKelvoCmdSet::CMDCFG_Inquiry(&info, answer);
    EXPECT_EQ(info.BulkVariant, zero ? 1u : 0u);
    EXPECT_STREQ(info.Product, "Yelpo");
    // The argument is the inverse of the variant: variant 1 passes 0 and variant 0 passes 1. It
    // must be set before the scan sends its first bulk header, and a wrong choice would show in
    // ExpectClean.
    sfc->CmdSet()->PCIO()->SetBulkHeader(info.BulkVariant ? 0 : 1);
    const Bytes out = Scan(Make(kModeColour, 300, 3 * 40, 10), 10);
    EXPECT_EQ(out[0], zksim::kelvo::scene8(0, 1, 0, 0));
    ExpectClean();
  }
}

TEST_F(QuistOnSim, TablesReachTheDeviceAsSent) {
  Plug();
  // Must be set before Scan. The table holds 65536 two-byte entries, high byte first, so entry
  // 0x1234 arrives at byte 2 * 0x1234 as 0x43, 0x21.
  sfc->m_wToneRed[0x1234] = 0x4321;
  Scan(Make(kModeColour, 300, 3 * 40, 10), 10);
  const Bytes divider = device->table("divider");
  ASSERT_EQ(divider.size(), 131072u);
  EXPECT_EQ(divider[2], 0xFF);
  EXPECT_EQ(divider[3], 0xFB);
  const Bytes red = device->table("gamma1");
  ASSERT_EQ(red.size(), 131072u);
  EXPECT_EQ(red[2 * 0x1234], 0x43);
  EXPECT_EQ(red[2 * 0x1234 + 1], 0x21);
  ExpectClean();
}

TEST_F(QuistOnSim, NvramRoundTripsAcrossPages) {
  Plug();
  Bytes data(200);
  // Stepping by 3 gives 200 different byte values, so a page written twice or at the wrong place
  // shows. The range 1100 to 1299 contains 1280, a multiple of 256. Looking at the device before
  // reading back keeps matching errors in write and read from hiding each other.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3 + 1);
  ASSERT_TRUE(sfc->SFC_NVRAmAccess(1100, data.data(), 200, 1));
  EXPECT_EQ(device->nvram(1100, 200), data);
  Bytes back(200);
  ASSERT_TRUE(sfc->SFC_NVRAmAccess(1100, back.data(), 200, 0));
  EXPECT_EQ(back, data);
  ExpectClean();
}

TEST_F(QuistOnSim, LcdTextAndLampsReachTheDevice) {
  Plug();
  char text[] = "Scanning 2400 dpi colour, please wait for the end";
  ASSERT_TRUE(sfc->SFC_LCMControl(text, 1, 1));
  // The text has 49 characters and the display keeps the first 40, cutting it inside the word
  // "for".
  EXPECT_EQ(device->lcdText(), std::string(text, 40));
  ASSERT_TRUE(sfc->SFC_LampOn(2));
  BYTE lamps = 0;
  ASSERT_TRUE(sfc->SFC_GetLampStatus(&lamps));
  EXPECT_EQ(lamps & 0x1, 0x1);  // the adapter lamp
  ASSERT_TRUE(sfc->SFC_LampOff());
  ASSERT_TRUE(sfc->SFC_GetLampStatus(&lamps));
  EXPECT_EQ(lamps, 0);
  ExpectClean();
}

}  // namespace

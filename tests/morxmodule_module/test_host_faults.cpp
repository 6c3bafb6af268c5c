// morxmodule through the host when the scanner misbehaves: a device fault
// that starts in the middle of a scan, and every switch of the simulated
// controller from the open on. Each either fails with a named device error,
// having delivered only lines the clean scan also gives, or gives the clean
// scan's picture; and it ends in bounded time.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "HostFixture.h"

namespace {

using namespace morxhost;
using zksim::genesys::Faults;

__attribute__((init_priority(101))) SimRoot g_root;

// Mean absolute difference of two equally long runs of bytes.
double MeanDifference(const BYTE* a, const BYTE* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return n ? sum / double(n) : 0.0;
}

// The largest per-line difference over the first `lines` lines.
double WorstLine(const std::vector<BYTE>& a, const std::vector<BYTE>& b, size_t lineBytes, size_t lines) {
  double worst = 0;
  for (size_t l = 0; l < lines; ++l)
    worst = std::max(worst, MeanDifference(a.data() + l * lineBytes, b.data() + l * lineBytes, lineBytes));
  return worst;
}

// Colour at 150 dpi, eight inches by five: 1,200 pixels, 750 lines.
SCANNER_PARAMETERS Page() { return Params(Q_COLOR, 8, 150, 0, 300, 2400, 1500); }

struct Outcome {
  std::vector<BYTE> image;
  DWORD lines = 0;       // whole lines delivered before the first failure
  HRESULT hr = S_OK;     // of the first failed call, else S_OK
  DWORD err = 0;
  DWORD bytesPerLine = 0;
  uint64_t micros = 0;   // on the clock, from the fault to the end of the stop
  HRESULT stopHr = S_OK;
};

class MorxModHostFaults : public HostSim {
 protected:
  // Sets up, starts and reads in blocks of 16 lines; once `faultLine` lines
  // are in, the switches go on. The scan is stopped in every case.
  Outcome ScanWithFaultsFrom(DWORD faultLine, const Faults& f) {
    Outcome o;
    const SCANNER_PARAMETERS p = Page();
    BUFFER_INFO info{};
    DWORD err = 0;
    EXPECT_EQ(scanner->SetScannerParameters(id, &p, &err), S_OK) << err;
    EXPECT_EQ(scanner->GetBufferInfo(id, &p, &info, &err), S_OK) << err;
    EXPECT_EQ(scanner->StartScan(id, &err), S_OK) << err;
    o.bytesPerLine = info.dwBytesPerLine;
    o.image.assign(size_t(info.dwBytesPerLine) * info.dwPixelHeight, 0);
    bool armed = false;
    uint64_t from = zk::clock::nowMicros();
    while (o.lines < info.dwPixelHeight) {
      if (!armed && o.lines >= faultLine) {
        dev->setFaults(f);
        armed = true;
        from = zk::clock::nowMicros();
      }
      const DWORD n = std::min<DWORD>(16, info.dwPixelHeight - o.lines);
      o.hr = scanner->ReadScan(id, o.image.data() + size_t(o.lines) * info.dwBytesPerLine, n * info.dwBytesPerLine,
                               &o.err);
      if (o.hr != S_OK) break;
      o.lines += n;
    }
    DWORD stopErr = 0;
    o.stopHr = scanner->StopScan(id, &stopErr);
    o.micros = zk::clock::nowMicros() - from;
    dev->setFaults(Faults{});
    return o;
  }
};

// A fault that starts at line 300 of 750.
struct MidScanFault {
  const char* name;
  void (*set)(Faults&);
  DWORD error;  // 0: the scan must give the clean picture
};

void PrintTo(const MidScanFault& c, std::ostream* os) { *os << c.name; }

const MidScanFault kMidScanFaults[] = {
    // Nothing answers any more: control requests and bulk transfers fail.
    {"DeviceStopsAnswering", [](Faults& f) { f.deadAfterImageBytes = 1; }, QERR_CANCEL_PRESSED},
    {"OneRequestFails", [](Faults& f) { f.failRequestAt = 1; }, QERR_CANCEL_PRESSED},
    {"BulkInFails", [](Faults& f) { f.failBulkIn = true; }, QERR_CANCEL_PRESSED},
    {"ZeroLengthBulkIn", [](Faults& f) { f.zeroLengthBulkIn = true; }, QERR_CANCEL_PRESSED},
    // More than was asked (past any packet pad): the stack reports an
    // overflow, the stream is out of step.
    {"OversizeBulkIn", [](Faults& f) { f.oversizeBulkIn = 1000; }, QERR_CANCEL_PRESSED},
    {"CancelButton", [](Faults& f) { f.cancelAtLine = 0; }, QERR_CANCEL_PRESSED},
    // Short pieces: the transport reads on until the transfer is complete.
    {"ShortBulkIn", [](Faults& f) { f.shortBulkIn = 1000; }, 0},
};

class MorxModHostMidScan : public MorxModHostFaults, public ::testing::WithParamInterface<MidScanFault> {};

TEST_P(MorxModHostMidScan, FailsTheReadWithoutStaleLinesOrGivesTheCleanPicture) {
  const MidScanFault& c = GetParam();
  OpenOk();
  const Outcome clean = ScanWithFaultsFrom(~0u, Faults{});
  ASSERT_EQ(clean.hr, S_OK) << clean.err;
  ASSERT_EQ(clean.lines, 750u);
  Faults f;
  c.set(f);
  const Outcome o = ScanWithFaultsFrom(300, f);
  if (c.error == 0) {
    EXPECT_EQ(o.hr, S_OK) << o.err;
    EXPECT_EQ(o.lines, 750u);
  } else {
    EXPECT_EQ(o.hr, E_FAIL);
    EXPECT_EQ(o.err, c.error);
    EXPECT_LT(o.lines, 750u);
  }
  // Every line delivered as read is the scene's: no copies of an old line,
  // no white lines of an out-of-step stream.
  EXPECT_LT(WorstLine(o.image, clean.image, o.bytesPerLine, o.lines), 3.0);
  // The read and the stop end in bounded time on a device that is gone.
  EXPECT_LT(o.micros, 60'000'000u);
  // Once the device answers again, the session scans as before.
  const Outcome again = ScanWithFaultsFrom(~0u, Faults{});
  EXPECT_EQ(again.hr, S_OK) << again.err;
  ASSERT_EQ(again.lines, 750u);
  EXPECT_LT(WorstLine(again.image, clean.image, clean.bytesPerLine, 750), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Faults, MorxModHostMidScan, ::testing::ValuesIn(kMidScanFaults),
                         [](const auto& info) { return std::string(info.param.name); });


// ---------------------------------------------------------------------------
// Every switch of the simulated controller, on from before the open: the
// open, the calibration and a colour scan either fail with a named device
// error or give the clean scan's picture.

struct Switch {
  const char* name;
  void (*set)(Faults&);
  DWORD error;               // 0: the clean picture
  double tolerance = 3.0;    // mean difference from the clean picture
  uint64_t seconds = 900;    // on the clock, open to the end of the scan
};

void PrintTo(const Switch& c, std::ostream* os) { *os << c.name; }

using zksim::genesys::MicroMode;

const Switch kSwitches[] = {
    {"FailRequestAt", [](Faults& f) { f.failRequestAt = 40; }, 0},
    {"FailAllFrom", [](Faults& f) { f.failRequestAt = 40; f.failAllFrom = true; }, QERR_SCANNER_NOT_FOUND},
    // Gone during the calibration scans: their lines never came.
    {"DeadAfterImageBytes", [](Faults& f) { f.deadAfterImageBytes = 200000; }, QERR_CALIBRATION_FAILED},
    {"ShortBulkIn", [](Faults& f) { f.shortBulkIn = 1000; }, 0},
    // Transfers that fail from the first one: the device record never reads back.
    {"ZeroLengthBulkIn", [](Faults& f) { f.zeroLengthBulkIn = true; }, QERR_UNKNOWN},
    {"OversizeBulkIn", [](Faults& f) { f.oversizeBulkIn = 1000; }, QERR_UNKNOWN},
    // Within the pad of the short memory reads, so the open passes; the
    // whole pieces of the calibration scans overflow.
    {"OversizeBulkInByTwo", [](Faults& f) { f.oversizeBulkIn = 2; }, QERR_CALIBRATION_FAILED},
    {"FailBulkIn", [](Faults& f) { f.failBulkIn = true; }, QERR_UNKNOWN},
    {"FailBulkOut", [](Faults& f) { f.failBulkOut = true; }, QERR_UNKNOWN},
    {"MicroSilent", [](Faults& f) { f.micro = MicroMode::Silent; }, 0},
    {"MicroNeverReady", [](Faults& f) { f.micro = MicroMode::NeverReady; }, 0},
    {"MicroSlow", [](Faults& f) { f.micro = MicroMode::Slow; }, 0},
    {"EepromAbsent", [](Faults& f) { f.eepromAbsent = true; }, 0},
    {"EepromDoStuckHigh", [](Faults& f) { f.eepromDoStuckHigh = true; }, 0},
    {"DmaBusyPolls", [](Faults& f) { f.dmaBusyPolls = 20; }, 0},
    // One carriage wait and one motor wait run out their deadlines; the
    // later ones give the stuck motor a second each.
    {"MotorNeverStops", [](Faults& f) { f.motorNeverStops = true; }, 0},
    {"HomeNeverFound", [](Faults& f) { f.homeNeverFound = true; }, 0},
    // The lamp check's scans never start: nothing was measured, which is
    // not a dark lamp.
    {"HandshakeStuck", [](Faults& f) { f.handshakeStuck = true; }, QERR_CALIBRATION_FAILED},
    {"MemoryDropsWrites", [](Faults& f) { f.memoryDropsWrites = true; }, QERR_UNKNOWN},
    {"NoReadLead", [](Faults& f) { f.noReadLead = true; }, QERR_UNKNOWN},
    {"LampDead", [](Faults& f) { f.lampDead = true; }, QERR_SCANNER_LAMP_FAILED},
    {"LampWeak", [](Faults& f) { f.lampStrength = 0.3; }, 0},
    // Warm-up runs out its deadline; the light keeps drifting by a few percent.
    {"LampNeverSettles", [](Faults& f) { f.lampNeverSettles = true; }, 0, 8.0},
    {"LightBoxDark", [](Faults& f) { f.lightBoxDark = true; }, 0},
    {"FlatDarkResponse", [](Faults& f) { f.flatDarkResponse = true; }, 0},
    {"MarkAbsent", [](Faults& f) { f.markAbsent = true; }, 0},
    {"MarkWeak", [](Faults& f) { f.markRise = 0.1; }, 0},
    {"CancelAtLine", [](Faults& f) { f.cancelAtLine = 100; }, QERR_CANCEL_PRESSED},
    {"ButtonHeld", [](Faults& f) { f.buttonHeld = true; }, 0},
};

class MorxModHostEverySwitch : public MorxModHostFaults, public ::testing::WithParamInterface<Switch> {
 protected:
  // Open, calibration and one colour scan; the first device error on the
  // way, or 0 with the picture.
  DWORD OpenAndScan(std::vector<BYTE>* image) {
    DWORD err = 0;
    if (Open(&err) != S_OK) return err ? err : QERR_UNKNOWN;
    *image = Scan(Params(Q_COLOR, 8, 150, 0, 300, 1200, 600), &err);
    if (image->empty() && err == 0) err = QERR_UNKNOWN;
    return err;
  }
  // A fresh scanner on the bus and a fresh load of the module.
  void Replug() {
    while (open > 0) Close();
    module->Close();
    zksim::detachAll();
    dev = zksim::genesys::replaceShared();
    dev->setEepromWords(std::vector<uint16_t>(64, 0));
    zksim::attach(dev);
    ASSERT_TRUE(module->Open(0x1605));
    scanner = module->Scanner();
  }
};

TEST_P(MorxModHostEverySwitch, FailsWithANamedDeviceErrorOrGivesTheCleanPicture) {
  const Switch& c = GetParam();
  std::vector<BYTE> clean;
  ASSERT_EQ(OpenAndScan(&clean), 0u);
  Replug();
  Faults f;
  c.set(f);
  dev->setFaults(f);
  const uint64_t from = zk::clock::nowMicros();
  std::vector<BYTE> image;
  const DWORD err = OpenAndScan(&image);
  EXPECT_EQ(err, c.error);
  if (err == 0) {
    ASSERT_EQ(image.size(), clean.size());
    EXPECT_LT(MeanDifference(image.data(), clean.data(), image.size()), c.tolerance);
  }
  EXPECT_LT(zk::clock::nowMicros() - from, c.seconds * 1'000'000u) << "bounded time";
}

INSTANTIATE_TEST_SUITE_P(Switches, MorxModHostEverySwitch, ::testing::ValuesIn(kSwitches),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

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

}  // namespace

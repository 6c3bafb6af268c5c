// The lamp warm-up and stability wait on synthetic lines: this program
// defines the internal scan itself, so every reading is a line it makes up.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FitApi.h"
#include "MacSupport.h"
#include "zkclock.h"

using namespace velkdriver;

namespace {


// Holds what the replaced scan plays back and what it was last asked for. It is a global because
// the scan is a member of CFitApi and cannot reach the test fixture.
struct Script {
  std::vector<int> maxima;
  size_t next = 0;
  std::vector<u32> ticks;  // tick count at every scan
  _SCAN_IMAGE_INFO lastInfo{};
  _AFE_INFO lastAfe{};
  u32 lastFlags = 0;
  u8 lastGainMode = 0;
  bool hadCal = false;
};
Script script;

}  // namespace

// The internal scan of this test program: a colour line of 8-bit samples
// whose green channel peaks at the scripted value in its middle pixel.
u32 velkdriver::CFitApi::ScanData(_RTS8822REGISTER*, _SCAN_IMAGE_INFO* info, _AFE_INFO* afe, u8* buffer,
                                  _CAL_INFO* cal, u32 flags, u8 gainMode) {
  // The time is noted before anything can fail, so ticks.size() counts failed scans as well.
  script.ticks.push_back(GetTickCount());
  script.lastInfo = *info;
  if (afe) script.lastAfe = *afe;
  script.lastFlags = flags;
  script.lastGainMode = gainMode;
  script.hadCal = cal != nullptr;
  // Past the end of the list the last value repeats, so a script of one value serves any number of
  // scans. The list must not be empty, since back() would then have nothing to return.
  const int m = script.next < script.maxima.size() ? script.maxima[script.next] : script.maxima.back();
  ++script.next;
  // A negative script value stands for a failed scan, and the buffer is left as it was.
  if (m < 0) return kStatusReadFailed;
  for (u32 p = 0; p < info->width; ++p) {
    buffer[3 * p] = 10;
    buffer[3 * p + 1] = u8(p == info->width / 2 ? m : 20);
    buffer[3 * p + 2] = u8(p % 2 ? 30 : 40);
  }
  return kStatusOk;
}

namespace {

// The clock is switched to manual before any ticks are read, and the script is cleared because it
// outlives the single test.
class VelkWarmup : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::clock::setMode(zk::clock::Mode::Manual);
    script = Script{};
    fit.usb2 = 1;
    fit.source = 1;
  }
  CFitApi fit;
};

// Spells out value and count pairs as single readings: {100, 2}, {120, 1} becomes 100, 100, 120.
std::vector<int> run(std::initializer_list<std::pair<int, int>> groups) {
  std::vector<int> v;
  for (auto [value, count] : groups) v.insert(v.end(), size_t(count), value);
  return v;
}

// The first reading sets the reference and fifteen steady ones must follow, hence 16. In the
// second case the 16th reading is a change and starts the count again, so the end comes at 16 + 15
// = 31. In the third, 103 and 97 are 6 apart but both within 3 of 100, so readings are held
// against the reference and not against their predecessor. Failed scans cost a scan but do not
// reset the count: 8 + 3 + 8 = 19.
TEST_F(VelkWarmup, LampIsSteadyOnlyAtTheFifteenthSteadyReadingAfterTheLastChange) {
  struct Case {
    const char* what;
    double diff;
    std::vector<int> maxima;
    size_t readings;  // scans until the wait ends
  };
  const Case cases[] = {
      {"fifteen repeats after the first reading", 0.0, run({{100, 16}}), 16},
      {"the fourteenth does not end it", 0.0, run({{100, 15}, {120, 1}, {120, 15}}), 31},
      {"within the difference counts as steady", 3.0, run({{100, 1}, {103, 1}, {97, 1}, {100, 13}}), 16},
      {"a failed scan is no reading", 1.0, run({{100, 8}, {-1, 3}, {100, 8}}), 19},
  };
  for (const Case& c : cases) {
    script = Script{};
    script.maxima = c.maxima;
    double ref = 0;
    // The limit is ten minutes away, so the return of 1 comes from a steady lamp and not from the
    // clock.
    EXPECT_EQ(fit.WaitForStable(300, &ref, c.diff, GetTickCount() + 600000, 200), 1) << c.what;
    EXPECT_EQ(script.ticks.size(), c.readings) << c.what;
  }
}

TEST_F(VelkWarmup, WaitThatNeverSettlesEndsAtItsTimeLimitAsIfStable) {
  // The shipped transparency limits: difference 0, 200 ms, 25 s.
  std::vector<int> jitter;
  // Readings that alternate by 1 are never steady at difference 0. About 125 fit into 25 seconds
  // at 200 ms, so the list does not reach its end, where the repeated last value would look
  // steady.
  for (int i = 0; i < 400; ++i) jitter.push_back(100 + i % 2);
  script.maxima = jitter;
  fit.GetStableParam(&fit.stable[2], 2);
  const u32 start = GetTickCount();
  // The result is 1 here too: a caller cannot tell a settled lamp from an expired limit.
  EXPECT_EQ(fit.Wait4Stable(300, 2), 1);
  const u32 spent = GetTickCount() - start;
  EXPECT_GE(spent, 25000u);
  EXPECT_LT(spent, 25000u + 400u);
}

// The expected pauses match the interval divided by 16, rounded down and at least 1: 200 gives 12,
// 500 gives 31 and 10 or 15 gives 1. A tick is 1/60 s, so the real pause for 500 ms is about 517
// ms.
TEST_F(VelkWarmup, PauseBetweenReadingsIsTheIntervalInTicks) {
  struct Case {
    u32 interval;
    u32 ticks;  // pause in 1/60 s
  };
  for (const Case& c : {Case{200, 12}, Case{10, 1}, Case{15, 1}, Case{500, 31}}) {
    script = Script{};
    script.maxima = {100, 101, 102};  // never steady: the pauses repeat
    fit.WaitForStable(300, nullptr, 0.0, GetTickCount() + 2000, c.interval);
    ASSERT_GE(script.ticks.size(), 3u);
    const u32 gap = script.ticks[2] - script.ticks[1];
    EXPECT_NEAR(double(gap), c.ticks * 1000.0 / 60.0, 2.0) << "interval " << c.interval;
  }
}

TEST_F(VelkWarmup, StabilityLimitsComeFromTheCalibrationProfile) {
  struct Case {
    u8 type;
    double diff;
    u32 interval, total;
  };
  for (const Case& c : {Case{0, 1.0, 200, 5000}, Case{1, 3.0, 200, 5000}, Case{2, 0.0, 200, 25000}}) {
    Check_Stable s{};
    EXPECT_EQ(fit.GetStableParam(&s, c.type), 1);
    EXPECT_DOUBLE_EQ(s.Diff, c.diff);
    EXPECT_EQ(s.Interval, c.interval);
    EXPECT_EQ(s.TotTime, c.total);
  }
  // An unknown type must answer 0 and leave the caller's limits alone; the odd starting values
  // would show a write.
  Check_Stable untouched{7, 8, 9.0};
  EXPECT_EQ(fit.GetStableParam(&untouched, 3), 0);
  EXPECT_EQ(untouched.TotTime, 7u);
}

TEST_F(VelkWarmup, OverdriveHoldsTheLampForItsTimeInStepsOf200Ms) {
  const u32 start = GetTickCount();
  EXPECT_EQ(fit.DoOverDrive(20000, 1), 1);
  const u32 spent = GetTickCount() - start;
  EXPECT_GE(spent, 20000u);
  // The hold may overshoot by at most one step of 200 ms.
  EXPECT_LT(spent, 20000u + 201u);
}

TEST_F(VelkWarmup, OneLineMeasurementScansAColourLineAcrossTheBedAndSummarisesIt) {
  script.maxima = {200};
  u16 maxima[3] = {}, minima[3] = {};
  double averages[3] = {};
  ASSERT_EQ(fit.GetOneLineInfo(&fit.scanParam, 300, maxima, minima, averages), 1);
  const _SCAN_IMAGE_INFO& i = script.lastInfo;
  EXPECT_EQ(i.colorMode, 0);
  EXPECT_EQ(i.bitDepth, 8);
  EXPECT_EQ(i.xDpi, 300);
  EXPECT_EQ(i.left, 100u);
  EXPECT_EQ(i.width, 2450u);
  EXPECT_EQ(i.top, 1u);
  EXPECT_EQ(i.lines, 1u);
  EXPECT_EQ(script.lastFlags, 0x001u);
  EXPECT_FALSE(script.hadCal);
  EXPECT_EQ(script.lastAfe.EvenOffset1[2], 256);
  EXPECT_EQ(script.lastAfe.OddOffset2[0], 0);
  EXPECT_EQ(script.lastAfe.Gain2[1], 4);
  EXPECT_EQ(script.lastAfe.PGAGain[0], 3);
  EXPECT_EQ(maxima[0], 10);
  EXPECT_EQ(maxima[1], 200);
  EXPECT_EQ(minima[1], 20);
  EXPECT_EQ(minima[2], 30);
  // Even pixels give 40 and odd ones 30 in the third channel, and 2450 is even, so the mean is
  // exactly 35. In the second channel one pixel of 200 stands among 2449 of 20.
  EXPECT_DOUBLE_EQ(averages[2], 35.0);
  EXPECT_DOUBLE_EQ(averages[1], (20.0 * 2449 + 200) / 2450);
  // The measurement passes a failed scan on as 0.
  script.maxima = {-1};
  EXPECT_EQ(fit.GetOneLineInfo(&fit.scanParam, 300, maxima, minima, averages), 0);
}

}  // namespace

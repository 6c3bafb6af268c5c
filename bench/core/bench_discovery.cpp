// How late a synchronous discovery answers under the real clock: it should
// answer once S seconds pass without news, so the figure is the time from
// (last announcement + S) to its answer, over some runs, with the engine
// tests' scripted "IP" back-end announcing a service twice (the repeat
// extends the wait). "late_median_ms" and "late_max_ms" are the median and
// the most of the runs; "start_ms" is the time from the call to the first
// announcement less its place in the script (the back-ends' start-up).
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "ADMDiscovery.h"
#include "ADMPlugInManager.h"
#include "BenchSupport.h"
#include "CoreBenchBundle.h"
#include "discovery_doubles.h"
#include "zkclock.h"

namespace {

double seconds() { return static_cast<double>(zk::clock::nowMicros()) / 1e6; }

// Accepts every service and notes when each announcement reached the engine
// (the filter is asked right before the engine takes the news).
class Stamps : public ADMDiscoveryFilter {
 public:
  bool isAcceptedService(const Ref<ADMServiceInfo>&) override {
    std::lock_guard<std::mutex> g(m_);
    at_.push_back(seconds());
    return true;
  }
  std::vector<double> take() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<double> out;
    out.swap(at_);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<double> at_;
};

// A scratch Core bundle whose "PlugIns" folder holds the parsers and the
// scripted back-end's plug-in entry, under the real clock.
bool setUpCore() {
  static const bool ready = [] {
    zk::clock::setMode(zk::clock::Mode::Real);
    // ZK_ROOT is the engine tests' scratch root, set at start-up.
    if (!corebench::makeCoreBundle(coretest::scratchRoot(),
                                   {std::string(ZK_BINARY_DIR) + "/core_test_plugins/CoreTestDiscovery.bundle"}))
      return false;
    coretest::book();  // loads the bundle, which registers the back-end
    // The plug-in is loaded once, outside every run.
    return ADMPlugInManager::sharedManager()->implementorForProtocol(
               "IDMServiceDiscovery", Value::dict({{"DMServiceConnectionType", "IP"}})) != nullptr;
  }();
  return ready;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Argument: S in milliseconds. The script announces at 20 ms and repeats at 60 ms.
void BM_SynchronousDiscoveryLateness(benchmark::State& state) {
  if (!setUpCore()) return state.SkipWithError("the scripted back-end is not found");
  const double s = static_cast<double>(state.range(0)) / 1000.0;
  const double first = 0.02, repeat = 0.06;
  auto service = coretest::ipService("socket://127.0.0.1:9100");
  std::vector<double> late, start;
  for (auto _ : state) {
    coretest::book().reset();
    coretest::book().steps["Scan"] = {{first, service}, {repeat, service}};
    auto stamps = std::make_shared<Stamps>();
    auto d = ADMBaseDiscovery::initWithChannelNames(std::vector<std::string>{"Scan"});
    d->setFilter(stamps);
    const double t0 = seconds();
    auto found = d->performDiscoveryForConnectionTypes(std::vector<std::string>{"IP"}, s);
    const double t1 = seconds();
    std::vector<double> at = stamps->take();
    if (!found || found->size() != 1 || at.size() != 2)
      return state.SkipWithError("the discovery did not answer the announced service");
    state.SetIterationTime(t1 - t0);
    late.push_back((t1 - (at.back() + s)) * 1000);
    start.push_back((at.front() - t0 - first) * 1000);
  }
  state.counters["late_median_ms"] = median(late);
  state.counters["late_max_ms"] = *std::max_element(late.begin(), late.end());
  state.counters["late_min_ms"] = *std::min_element(late.begin(), late.end());
  state.counters["start_ms"] = median(start);
  state.counters["runs"] = static_cast<double>(late.size());
}

}  // namespace

BENCHMARK(BM_SynchronousDiscoveryLateness)
    ->Arg(100)
    ->Arg(250)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);
BENCHMARK_MAIN();

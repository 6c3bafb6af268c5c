/*
 * Keeps one process-wide clock in microseconds, from which the Carbon calls derive their ticks and
 * counts. In real and scaled modes the time is a base plus the scaled monotonic time since an
 * origin; in manual and stepped modes it is a stored number. A manual sleeper moves that number on
 * itself and returns at once, while a stepped sleeper blocks until another thread moves it far
 * enough. A change of mode starts from the current reading, so time does not jump.
 */
#include "zkclock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "Carbon.h"

namespace zk::clock {
namespace {

constexpr uint64_t kDefaultStartUs = 5'000'000ull + 123'456ull;  // up a while

uint64_t realMonoUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000ull + uint64_t(ts.tv_nsec) / 1000ull;
}

struct State {
  std::atomic<int> mode{int(Mode::Real)};
  std::atomic<double> scale{1.0};
  std::atomic<uint64_t> realOrigin{0};  // real time at the last (re)basing
  std::atomic<uint64_t> base{kDefaultStartUs};
  std::atomic<uint64_t> manualNow{kDefaultStartUs};
  std::atomic<uint64_t> quantum{0};
  std::atomic<uint64_t> slept{0};
  // Stepped mode: sleepers wait here for advance() to pass their end.
  std::mutex stepLock;
  std::condition_variable stepped;
  // Guarded by stepLock, unlike the atomics above.
  unsigned sleeping = 0;
};

// Function-local static: module constructors may read the clock during dlopen.
State& state() {
  static State* s = [] {
    auto* st = new State();  // never destroyed: readers may run at exit
    st->realOrigin = realMonoUs();
#if defined(ZK_TEST_BUILD)
    if (const char* o = std::getenv("ZK_CLOCK_ORIGIN_US")) {
      uint64_t v = std::strtoull(o, nullptr, 10);
      st->base = v;
      st->manualNow = v;
    }
    if (const char* m = std::getenv("ZK_CLOCK")) {
      std::string setting(m);
      // Matches a prefix, so "manual:50" also selects manual mode and makes each reading advance
      // the clock by 50 microseconds; plain "manual" leaves the quantum at 0.
      if (setting.rfind("manual", 0) == 0) {
        st->mode = int(Mode::Manual);
        auto colon = setting.find(':');
        if (colon != std::string::npos) st->quantum = std::strtoull(setting.c_str() + colon + 1, nullptr, 10);
      } else if (setting == "stepped") {
        st->mode = int(Mode::Stepped);
      } else if (setting.rfind("scaled", 0) == 0) {
        st->mode = int(Mode::Scaled);
        auto colon = setting.find(':');
        double k = colon != std::string::npos ? std::atof(setting.c_str() + colon + 1) : 1.0;
        st->scale = (k > 0 && std::isfinite(k)) ? k : 1.0;
      }
    }
#endif
    return st;
  }();
  return *s;
}

uint64_t scaledNow(State& s) {
  // The origin first: it was taken from an earlier reading, so the
  // difference cannot wrap even while another thread re-bases the clock.
  const uint64_t origin = s.realOrigin.load();
  const uint64_t real = realMonoUs();
  const uint64_t el = real > origin ? real - origin : 0;
  // At scale 10, 2,000 real microseconds since the origin add 20,000 to the base.
  return s.base.load() + uint64_t(double(el) * s.scale.load());
}

}  // namespace

uint64_t nowMicros() {
  State& s = state();
  switch (Mode(s.mode.load())) {
    case Mode::Manual: {
      uint64_t q = s.quantum.load();
      // fetch_add returns the value before the addition, so adding q again gives this caller its
      // own new reading. From 1,000 with a quantum of 50, two readings give 1,050 and 1,100.
      return q ? s.manualNow.fetch_add(q) + q : s.manualNow.load();
    }
    case Mode::Stepped:
      return s.manualNow.load();
    case Mode::Scaled:
    case Mode::Real:
      return scaledNow(s);
  }
  return 0;
}

void sleepMicros(uint64_t us) {
  State& s = state();
  // Counts the time asked for, in every mode and before any waiting.
  s.slept += us;
  if (Mode(s.mode.load()) == Mode::Manual) {
    s.manualNow += us;
    return;
  }
  if (Mode(s.mode.load()) == Mode::Stepped) {
    if (us == 0) return;
    std::unique_lock<std::mutex> lock(s.stepLock);
    // Taken under stepLock, which stepForward also needs, so no step slips in between this reading
    // and the wait. A sleep of 500 begun at 1,000 ends once the clock reaches 1,500, for instance
    // after steps of 300 and 200.
    const uint64_t end = s.manualNow.load() + us;
    ++s.sleeping;
    s.stepped.notify_all();  // waitForSleepers
    s.stepped.wait(lock, [&] { return s.manualNow.load() >= end || Mode(s.mode.load()) != Mode::Stepped; });
    --s.sleeping;
    return;
  }
  // A faster clock shortens the real wait: 50,000 microseconds at scale 10 take 5,000.
  double realUs = double(us) / s.scale.load();
  timespec ts{};
  ts.tv_sec = time_t(realUs / 1e6);
  ts.tv_nsec = static_cast<decltype(ts.tv_nsec)>(std::fmod(realUs, 1e6) * 1000.0);
  // A signal leaves the remaining time in ts, and the loop sleeps just that.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

namespace {
void stepForward(State& s, uint64_t us) {
  {
    // Changing the time under the lock keeps a sleeper from testing the old time and then missing
    // the notification.
    std::lock_guard<std::mutex> lock(s.stepLock);
    s.manualNow += us;
  }
  s.stepped.notify_all();
}
}  // namespace

// Real and scaled clocks ignore this, as they move on their own.
void charge(uint64_t us) {
  State& s = state();
  if (Mode(s.mode.load()) == Mode::Manual) s.manualNow += us;
  if (Mode(s.mode.load()) == Mode::Stepped) stepForward(s, us);
}

void setMode(Mode m, double scale) {
  State& s = state();
  // Must be read before the fields below change, while the old mode, origin and scale still belong
  // together.
  uint64_t now = nowMicros();
  s.realOrigin = realMonoUs();
  s.base = now;
  s.manualNow = now;
  s.scale = (m == Mode::Scaled && scale > 0 && std::isfinite(scale)) ? scale : 1.0;
  {
    std::lock_guard<std::mutex> lock(s.stepLock);
    s.mode = int(m);
  }
  s.stepped.notify_all();  // sleepers of a stepped clock that is left go on
}

Mode mode() { return Mode(state().mode.load()); }

void advance(uint64_t us) {
  State& s = state();
  if (Mode(s.mode.load()) == Mode::Manual) s.manualNow += us;
  if (Mode(s.mode.load()) == Mode::Stepped) stepForward(s, us);
}

unsigned sleepers() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.stepLock);
  return s.sleeping;
}

bool waitForSleepers(unsigned n, unsigned realTimeoutMs) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.stepLock);
  return s.stepped.wait_for(lock, std::chrono::milliseconds(realTimeoutMs), [&] { return s.sleeping >= n; });
}

void setStartMicros(uint64_t us) {
  State& s = state();
  s.realOrigin = realMonoUs();
  s.base = us;
  s.manualNow = us;
}

void setReadQuantum(uint64_t us) { state().quantum = us; }
uint64_t sleptMicros() { return state().slept.load(); }

// Reads the system's calendar time, whatever mode the clock is in.
double wallSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace zk::clock

namespace {
constexpr uint64_t kTickNs = 1'000'000'000ull / 60ull;  // 16 666 666 ns
}

// Converts to nanoseconds before dividing: the default start of 5,123,456 microseconds is tick
// 307.
uint32_t TickCount() { return uint32_t(zk::clock::nowMicros() * 1000ull / kTickNs); }

void Delay(uint32_t numTicks, uint32_t* finalTicks) {
  // Multiplying first keeps the fraction of a tick: 60 ticks give 999,999 microseconds, where 60 x
  // 16,666 would give 999,960.
  zk::clock::sleepMicros(uint64_t(numTicks) * kTickNs / 1000ull);
  if (finalTicks) *finalTicks = TickCount();
}

void Microseconds(UnsignedWide* out) {
  if (!out) return;
  uint64_t us = zk::clock::nowMicros();
  // The cast keeps the low 32 bits: 5,000,000,000 microseconds become lo 705,032,704 and hi 1.
  out->lo = uint32_t(us);
  out->hi = uint32_t(us >> 32);
}

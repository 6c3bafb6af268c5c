/*
 * Run loops hold strong references to their ports and timers, which point back only weakly, so
 * neither side keeps the other alive in a cycle. A run holds the loop's lock while it takes an
 * item's lock; code that starts from an item must release that item's lock before it enters the
 * loop. Changes that a waiting run has to notice raise a counter under the loop's lock and then
 * signal the condition variable.
 */
#include "zkrunloop.h"

#include <algorithm>

#include "zkclock.h"
#include "zkthread.h"

namespace zk::ns {

double absoluteTimeNow() { return zk::clock::wallSeconds() - kReferenceDateUnix; }

// ---- Port ----
Ref<Port> Port::make() { return Ref<Port>(new Port); }

void Port::invalidate() {
  std::vector<WeakRef<RunLoop>> loops;
  {
    std::lock_guard<std::mutex> g(m_);
    valid_ = false;
    // The list is taken out under the port's lock, but the loops are called after its release:
    // purge locks a loop first and then the port, so the opposite order here could deadlock.
    loops.swap(loops_);
  }
  for (auto& w : loops)
    if (auto l = w.lock()) l->dropPort(this);
}

bool Port::isValid() const {
  std::lock_guard<std::mutex> g(m_);
  return valid_;
}

// ---- Timer ----
Ref<Timer> Timer::withDelay(double delay, double interval, Callback cb) {
  Ref<Timer> t(new Timer);
  t->relative_ = true;
  t->delayOrAbs_ = delay;
  // A negative or NaN interval becomes 0, which means one-shot.
  t->interval_ = interval > 0 ? interval : 0;
  t->cb_ = std::move(cb);
  return t;
}

Ref<Timer> Timer::atAbsoluteTime(double absolute, double interval, Callback cb) {
  Ref<Timer> t = withDelay(0, interval, std::move(cb));
  t->relative_ = false;
  t->delayOrAbs_ = absolute;
  return t;
}

void Timer::invalidate() {
  std::vector<WeakRef<RunLoop>> loops;
  {
    std::lock_guard<std::mutex> g(m_);
    // A second call stops here, so the loops are told only once.
    if (!valid_) return;
    valid_ = false;
    loops.swap(loops_);
  }
  for (auto& w : loops)
    if (auto l = w.lock()) l->dropTimer(this);
  // The callback's captured references go with the last run loop's hold.
}

bool Timer::isValid() const {
  std::lock_guard<std::mutex> g(m_);
  return valid_;
}

// ---- RunLoop ----
namespace {
std::atomic<uint64_t> g_timerSeq{1};

// Seconds to microseconds, bounded to about 30 000 years so that a "distant
// future" (or an infinite) time never overflows the conversion.
uint64_t micros(double seconds) {
  constexpr double kMax = 1e12;
  // The negated test also sends NaN to 0. At the upper bound the result is 1e18, which leaves room
  // in 64 bits for adding the current clock value.
  if (!(seconds > 0)) return 0;
  return static_cast<uint64_t>(std::min(seconds, kMax) * 1e6);
}
}  // namespace

Ref<RunLoop> RunLoop::current() {
  thread_local Ref<RunLoop> loop(new RunLoop);
  return loop;
}

const std::string& RunLoop::defaultMode() {
  // Never destroyed: a detached thread may still run its loop in this mode
  // while the process ends and runs the static destructors.
  static const std::string& m = *new std::string("kCFRunLoopDefaultMode");
  return m;
}

RunLoop::~RunLoop() = default;

void RunLoop::addPort(const Ref<Port>& port, const std::string& mode) {
  if (!port || !port->isValid()) return;
  {
    std::lock_guard<std::mutex> g(m_);
    auto& items = modes_[mode];
    if (std::find(items.ports.begin(), items.ports.end(), port) != items.ports.end()) return;
    items.ports.push_back(port);
  }
  std::lock_guard<std::mutex> g(port->m_);
  // A port added in two modes lists this loop twice; the second dropPort then finds nothing to
  // remove.
  port->loops_.push_back(std::static_pointer_cast<RunLoop>(shared_from_this()));
  cv_.notify_all();
}

void RunLoop::removePort(const Ref<Port>& port, const std::string& mode) {
  if (!port) return;
  std::lock_guard<std::mutex> g(m_);
  auto it = modes_.find(mode);
  if (it == modes_.end()) return;
  std::erase(it->second.ports, port);
}

void RunLoop::dropPort(const Port* port) {
  // Declared before the lock's scope so that the last references, and any destructor they trigger,
  // go after the loop is unlocked.
  std::vector<Ref<Port>> keep;  // released outside the lock
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [name, items] : modes_)
      std::erase_if(items.ports, [&](const Ref<Port>& p) {
        if (p.get() != port) return false;
        keep.push_back(p);
        return true;
      });
    // A waiting run wakes, looks at its mode again and can answer Finished if this was the last
    // source.
    ++wake_;
  }
  cv_.notify_all();
}

void RunLoop::addTimer(const Ref<Timer>& timer, const std::string& mode) {
  if (!timer) return;
  {
    std::lock_guard<std::mutex> tg(timer->m_);
    if (!timer->valid_) return;
    // The deadline is fixed by the first add. A 2 s timer added at 10 s is due at 12 s, and adding
    // it to another mode at 11 s leaves that unchanged.
    if (!timer->scheduled_) {
      timer->scheduled_ = true;
      // An absolute time becomes a delay here, so later changes of the wall clock do not move the
      // deadline.
      double delay = timer->relative_ ? timer->delayOrAbs_ : timer->delayOrAbs_ - absoluteTimeNow();
      uint64_t now = zk::clock::nowMicros();
      timer->deadline_ = now + micros(delay);
      timer->seq_ = g_timerSeq++;
    }
    timer->loops_.push_back(std::static_pointer_cast<RunLoop>(shared_from_this()));
  }
  {
    std::lock_guard<std::mutex> g(m_);
    auto& items = modes_[mode];
    if (std::find(items.timers.begin(), items.timers.end(), timer) == items.timers.end())
      items.timers.push_back(timer);
    ++wake_;
  }
  cv_.notify_all();
}

void RunLoop::dropTimer(const Timer* timer) {
  std::vector<Ref<Timer>> keep;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [name, items] : modes_)
      std::erase_if(items.timers, [&](const Ref<Timer>& t) {
        if (t.get() != timer) return false;
        keep.push_back(t);
        return true;
      });
    ++wake_;
  }
  cv_.notify_all();
}

// The caller holds the loop's lock. Items can be invalid yet still listed, because invalidate
// clears the flag before it reaches the loop.
void RunLoop::purge(ModeItems& items) {
  std::erase_if(items.timers, [](const Ref<Timer>& t) { return !t->isValid(); });
  std::erase_if(items.ports, [](const Ref<Port>& p) { return !p->isValid(); });
}

bool RunLoop::modeHasSources(const std::string& mode) {
  std::lock_guard<std::mutex> g(m_);
  auto it = modes_.find(mode);
  if (it == modes_.end()) return false;
  purge(it->second);
  return !it->second.ports.empty() || !it->second.timers.empty();
}

// The checks run in a fixed order: empty mode, stop request, due timer, time limit. A call with 0
// seconds therefore still fires one timer that is already due, and an empty mode answers Finished
// without consuming a pending stop.
RunLoop::Result RunLoop::runMode(const std::string& mode, double seconds) {
  uint64_t start = zk::clock::nowMicros();
  uint64_t limit = start + micros(std::min(seconds, 1e9));
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    // Looked up again on each pass, because the wait below lets other threads change the modes.
    auto it = modes_.find(mode);
    if (it != modes_.end()) purge(it->second);
    if (it == modes_.end() || (it->second.ports.empty() && it->second.timers.empty())) return Result::Finished;
    if (stop_) {
      stop_ = false;
      return Result::Stopped;
    }
    uint64_t now = zk::clock::nowMicros();
    Ref<Timer> due;
    uint64_t next = UINT64_MAX;
    for (auto& t : it->second.timers) {
      std::lock_guard<std::mutex> tg(t->m_);
      // The earliest deadline wins; equal deadlines fire in the order in which the timers were
      // first added.
      if (t->deadline_ <= now && (!due || t->deadline_ < due->deadline_ ||
                                  (t->deadline_ == due->deadline_ && t->seq_ < due->seq_)))
        due = t;
      next = std::min(next, t->deadline_);
    }
    if (due) {
      bool repeat;
      {
        std::lock_guard<std::mutex> tg(due->m_);
        repeat = due->interval_ > 0;
        if (repeat) {
          uint64_t step = micros(due->interval_);
          // An interval below one microsecond would give a step of 0, and the loop below would
          // never end. That loop skips missed firings: with deadline 10, interval 3 and time 17
          // the timer fires once and is next due at 19.
          if (step == 0) step = 1;
          while (due->deadline_ <= now) due->deadline_ += step;
        }
      }
      lk.unlock();
      Timer::Callback cb;
      {
        std::lock_guard<std::mutex> tg(due->m_);
        // The copy keeps the callback alive during the call, whatever happens to the timer
        // meanwhile.
        cb = due->cb_;
      }
      // Invalidated before the call, so a callback that runs this loop again cannot fire the same
      // one-shot timer twice.
      if (!repeat) due->invalidate();
      if (cb) cb(*due);
      if (!repeat) {
        std::lock_guard<std::mutex> tg(due->m_);
        due->cb_ = nullptr;  // drops the references the timer held for its target
      }
      return Result::HandledSource;
    }
    if (now >= limit) return Result::TimedOut;
    // Taken under the lock, so a change made before the wait begins still differs from this value
    // and is not lost.
    uint64_t wake = wake_;
    waitUntil(cv_, lk, std::min(limit, next), [&] { return wake_ != wake || stop_; });
  }
}

void RunLoop::run() {
  for (;;) {
    // A handled timer or an expired limit simply starts another round.
    Result r = runMode(defaultMode(), 1e9);
    if (r == Result::Finished || r == Result::Stopped) return;
  }
}

void RunLoop::stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    // The flag stays set until one runMode consumes it, so one stop ends one run and outer runs go
    // on.
    stop_ = true;
  }
  cv_.notify_all();
}

void RunLoop::wakeUp() {
  {
    std::lock_guard<std::mutex> g(m_);
    ++wake_;
  }
  cv_.notify_all();
}

}  // namespace zk::ns

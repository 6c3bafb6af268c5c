// Run loops per thread with named modes, keep-alive ports and one-shot or
// repeating timers, and the "run once in a mode before a date" contract:
// runMode answers Finished at once when the mode holds no port and no valid
// timer; otherwise it fires exactly one due timer (HandledSource), or answers
// Stopped after stop(), or TimedOut at the limit. No lock is held while a
// timer's callback runs, so callbacks may run the same loop again.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zkobject.h"

namespace zk::ns {

class RunLoop;

// Seconds since the platform's reference date, 2001-01-01 00:00:00 UTC.
ZKNS_API double absoluteTimeNow();
constexpr double kReferenceDateUnix = 978307200.0;

// A source that never fires: it keeps a mode from being empty.
class ZKNS_API Port : public Object {
 public:
  static Ref<Port> make();
  // Removes the port from every run loop and mode.
  void invalidate();
  bool isValid() const;
  std::string className() const override { return "NSPort"; }

 private:
  friend class RunLoop;
  mutable std::mutex m_;
  bool valid_ = true;
  std::vector<WeakRef<RunLoop>> loops_;
};

class ZKNS_API Timer : public Object {
 public:
  using Callback = std::function<void(Timer&)>;
  // Fires `delay` seconds after it is added (interval 0: once).
  static Ref<Timer> withDelay(double delay, double interval, Callback cb);
  // Fires at an absolute time (seconds since the reference date); a past
  // time fires at once.
  static Ref<Timer> atAbsoluteTime(double absolute, double interval, Callback cb);
  void invalidate();
  bool isValid() const;
  double interval() const { return interval_; }
  std::string className() const override { return "NSTimer"; }

 private:
  friend class RunLoop;
  Timer() = default;
  mutable std::mutex m_;
  bool valid_ = true;
  bool scheduled_ = false;
  bool relative_ = true;
  double delayOrAbs_ = 0;
  double interval_ = 0;
  uint64_t deadline_ = 0;  // zk::clock micros, set when first added
  uint64_t seq_ = 0;
  Callback cb_;
  std::vector<WeakRef<RunLoop>> loops_;
};

class ZKNS_API RunLoop : public Object {
 public:
  enum class Result { Finished = 1, Stopped = 2, TimedOut = 3, HandledSource = 4 };

  // The calling thread's run loop, made on first use.
  static Ref<RunLoop> current();
  static const std::string& defaultMode();

  void addPort(const Ref<Port>& port, const std::string& mode);
  void removePort(const Ref<Port>& port, const std::string& mode);
  void addTimer(const Ref<Timer>& timer, const std::string& mode);
  // Whether the mode holds any port or valid timer.
  bool modeHasSources(const std::string& mode);

  Result runMode(const std::string& mode, double seconds);
  // Runs the default mode until stop() or until it holds nothing.
  void run();
  // Ends the innermost run (from any thread); a loop that is not running
  // ends its next run at once.
  void stop();
  // Wakes a waiting run so that it re-examines its sources.
  void wakeUp();
  std::string className() const override { return "NSRunLoop"; }

  ~RunLoop() override;

 private:
  friend class Port;
  friend class Timer;
  struct ModeItems {
    std::vector<Ref<Port>> ports;
    std::vector<Ref<Timer>> timers;
  };
  void dropPort(const Port* port);
  void dropTimer(const Timer* timer);
  void purge(ModeItems& items);

  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, ModeItems> modes_;
  bool stop_ = false;
  uint64_t wake_ = 0;
};

}  // namespace zk::ns

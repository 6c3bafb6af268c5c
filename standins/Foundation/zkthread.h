// Locks, condition locks, a binary semaphore that any thread may give back,
// detached threads that keep their target alive, and waits that read time
// through zk::clock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "zkobject.h"

namespace zk::ns {

using Lock = std::mutex;
using RecursiveLock = std::recursive_mutex;

// Waits on cv until pred() holds or the zk::clock deadline (micros) passes.
// Real and scaled clocks wait in short slices and re-read the clock; the
// manual clock advances to the deadline when nothing else can wake the wait.
// Answers pred().
ZKNS_API bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, uint64_t deadlineMicros,
                        const std::function<bool()>& pred);

// lock / unlock / lockWhenCondition / unlockWithCondition.
class ZKNS_API ConditionLock {
 public:
  explicit ConditionLock(int condition = 0) : condition_(condition) {}
  void lock();
  bool tryLock();
  void unlock();
  void lockWhenCondition(int c);
  // False when the deadline passed without the condition.
  bool lockWhenCondition(int c, uint64_t deadlineMicros);
  void unlockWithCondition(int c);
  int condition() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  int condition_;
};

// A lock that may be released by a thread other than the one that took it.
class ZKNS_API BinarySemaphore {
 public:
  void acquire();
  bool tryAcquire();
  // False when it was not taken.
  bool release();
  bool taken() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool taken_ = false;
};

class ZKNS_API Thread {
 public:
  // Runs body on a new detached thread; body owns whatever it captures.
  // False when no thread could be made.
  static bool detach(std::function<void()> body);
  // True once any thread has been started through this layer.
  static bool isMultiThreaded();
  // Sleep through zk::clock.
  static void sleepFor(double seconds);
};

}  // namespace zk::ns

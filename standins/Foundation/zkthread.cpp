/*
 * Builds blocking locks and timed waits from a mutex, a condition variable and a plain flag.
 * Taking a lock means waiting for the flag to clear and setting it. The mutex guards that short
 * step and is not held while the lock is, so releasing may happen on another thread. Timed waits
 * go through waitUntil, which follows zk::clock, not real time.
 */
#include "zkthread.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "zkclock.h"

namespace zk::ns {

// The caller enters with lk locked, and pred runs under it. The predicate is tried before the
// deadline, so a condition that already holds wins even when the deadline has passed.
bool waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, uint64_t deadlineMicros,
               const std::function<bool()>& pred) {
  for (;;) {
    if (pred()) return true;
    uint64_t now = zk::clock::nowMicros();
    if (now >= deadlineMicros) return pred();
    uint64_t left = deadlineMicros - now;
    if (zk::clock::mode() == zk::clock::Mode::Manual) {
      // Give other threads a brief real chance to act, then let time pass.
      cv.wait_for(lk, std::chrono::milliseconds(1));
      if (pred()) return true;
      // The mutex is given up during the sleep so that other threads can change the state pred
      // reads.
      lk.unlock();
      zk::clock::sleepMicros(left);
      lk.lock();
      continue;
    }
    // The condition variable counts real time while the clock may be scaled, so a slice lasts at
    // most 5000 microseconds: with 20000 left, the clock is read again after 5000 or sooner.
    cv.wait_for(lk, std::chrono::microseconds(std::min<uint64_t>(left, 5000)));
  }
}

void ConditionLock::lock() {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return !held_; });
  held_ = true;
}
bool ConditionLock::tryLock() {
  std::lock_guard<std::mutex> g(m_);
  if (held_) return false;
  held_ = true;
  return true;
}
void ConditionLock::unlock() {
  {
    std::lock_guard<std::mutex> g(m_);
    held_ = false;
  }
  // Waiters may want different conditions, so waking just one could pick a thread that goes back
  // to sleep while a matching one is left waiting.
  cv_.notify_all();
}
void ConditionLock::lockWhenCondition(int c) {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return !held_ && condition_ == c; });
  held_ = true;
}
bool ConditionLock::lockWhenCondition(int c, uint64_t deadlineMicros) {
  std::unique_lock<std::mutex> lk(m_);
  // On a time-out held_ stays as it was, so the caller does not own the lock and must not unlock
  // it.
  if (!waitUntil(cv_, lk, deadlineMicros, [&] { return !held_ && condition_ == c; })) return false;
  held_ = true;
  return true;
}
void ConditionLock::unlockWithCondition(int c) {
  {
    std::lock_guard<std::mutex> g(m_);
    held_ = false;
    // Both fields change under one mutex hold, so no waiter sees the lock free with the old
    // condition.
    condition_ = c;
  }
  cv_.notify_all();
}
int ConditionLock::condition() const {
  std::lock_guard<std::mutex> g(m_);
  return condition_;
}

void BinarySemaphore::acquire() {
  std::unique_lock<std::mutex> lk(m_);
  cv_.wait(lk, [&] { return !taken_; });
  taken_ = true;
}
bool BinarySemaphore::tryAcquire() {
  std::lock_guard<std::mutex> g(m_);
  if (taken_) return false;
  taken_ = true;
  return true;
}
bool BinarySemaphore::release() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!taken_) return false;
    taken_ = false;
  }
  cv_.notify_all();
  return true;
}
bool BinarySemaphore::taken() const {
  std::lock_guard<std::mutex> g(m_);
  return taken_;
}

namespace {
std::atomic<bool> g_multi{false};
}

bool Thread::detach(std::function<void()> body) {
  try {
    std::thread t([b = std::move(body)]() mutable {
      b();
      // Drops what body captured on the new thread, as soon as the work is done.
      b = nullptr;
    });
    g_multi = true;
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool Thread::isMultiThreaded() { return g_multi.load(); }

void Thread::sleepFor(double seconds) {
  // Bounded (about 30 000 years), so an infinite pause cannot overflow.
  if (seconds > 0) zk::clock::sleepMicros(static_cast<uint64_t>(std::min(seconds, 1e12) * 1e6));
}

}  // namespace zk::ns

// Multiprocessing tasks, queues and events of the Carbon stand-in, over
// std::thread and condition variables; timed waits run on zk::clock.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "zkmp_internal.h"

namespace zkmp {
namespace {

constexpr uint64_t kPollMicros = 1000;

std::atomic<int> g_fail[4] = {0, 0, 0, 0};
std::atomic<int> g_liveTasks{0};

// Objects live in id tables, so a deleted or made-up id answers
// kMPInvalidIDErr instead of touching freed memory.
template <typename T>
struct Table {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<T>> live;
  uintptr_t next = 1;

  uintptr_t add(std::shared_ptr<T> item) {
    std::lock_guard<std::mutex> hold(lock);
    uintptr_t id = next++;
    live.emplace(id, std::move(item));
    return id;
  }
  std::shared_ptr<T> find(uintptr_t id) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = live.find(id);
    return it == live.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> take(uintptr_t id) {
    std::lock_guard<std::mutex> hold(lock);
    auto it = live.find(id);
    if (it == live.end()) return nullptr;
    auto item = std::move(it->second);
    live.erase(it);
    return item;
  }
};

// A wait on cv until ready() or deletion: forever, only a look, or until a
// deadline on zk::clock (polled, so scaled and manual time decide it).
// Returns noErr, kMPTimeoutErr or kMPDeletedErr.
template <typename Ready>
OSStatus waitFor(std::unique_lock<std::mutex>& hold, std::condition_variable& cv, const bool& deleted,
                 Duration timeout, Ready ready) {
  if (timeout == kDurationForever) {
    cv.wait(hold, [&] { return deleted || ready(); });
  } else if (!deleted && !ready()) {
    if (timeout == kDurationImmediate) return kMPTimeoutErr;
    const uint64_t deadline = zk::clock::nowMicros() + durationMicros(timeout);
    while (!deleted && !ready()) {
      const uint64_t now = zk::clock::nowMicros();
      if (now >= deadline) return kMPTimeoutErr;
      hold.unlock();
      zk::clock::sleepMicros(std::min(kPollMicros, deadline - now));
      hold.lock();
    }
  }
  return deleted ? kMPDeletedErr : noErr;
}

struct Message {
  void* p1;
  void* p2;
  void* p3;
};

struct Queue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Message> messages;
  bool deleted = false;
};

struct Event {
  std::mutex m;
  std::condition_variable cv;
  MPEventFlags flags = 0;
  bool deleted = false;
};

struct Task {
  std::mutex m;
  std::condition_variable cv;
  bool returned = false;
  bool terminated = false;          // MPTerminateTask asked
  OSStatus terminationStatus = noErr;
  MPQueueID notifyQueue = nullptr;
  void* term1 = nullptr;
  void* term2 = nullptr;
};

// Never destroyed: tasks may still run when the process exits.
Table<Queue>& queues() {
  static auto* t = new Table<Queue>();
  return *t;
}
Table<Event>& events() {
  static auto* t = new Table<Event>();
  return *t;
}
Table<Task>& tasks() {
  static auto* t = new Table<Task>();
  return *t;
}

// Task ids sit above any thread id, so MPCurrentTaskID can tell them apart.
constexpr uintptr_t kTaskIdBase = uintptr_t(1) << 40;
thread_local uintptr_t t_taskId = 0;

uintptr_t raw(const void* id) { return reinterpret_cast<uintptr_t>(id); }

}  // namespace

bool creationFails(ZKMPObjectKind kind) {
  std::atomic<int>& f = g_fail[kind];
  int v = f.load();
  while (v != 0) {
    if (v < 0) return true;
    if (f.compare_exchange_weak(v, v - 1)) return true;
  }
  return false;
}

uint64_t durationMicros(Duration d) { return d > 0 ? uint64_t(d) * 1000ull : uint64_t(-int64_t(d)); }

uintptr_t currentTask() { return t_taskId; }

}  // namespace zkmp

using namespace zkmp;

// ---------------------------------------------------------------- tasks

OSStatus MPCreateTask(TaskProc entryPoint, void* parameter, ByteCount, MPQueueID notifyQueue,
                      void* terminationParameter1, void* terminationParameter2, MPTaskOptions, MPTaskID* task) {
  if (!entryPoint || !task) return paramErr;
  *task = nullptr;
  if (creationFails(zkMPTaskObject)) return kMPInsufficientResourcesErr;
  auto t = std::make_shared<Task>();
  t->notifyQueue = notifyQueue;
  t->term1 = terminationParameter1;
  t->term2 = terminationParameter2;
  const uintptr_t slot = tasks().add(t);
  const uintptr_t id = slot + kTaskIdBase;
  g_liveTasks++;
  // Detached: the end is signalled through the record, so a task nobody
  // terminates leaves no thread to join.
  try {
    std::thread([t, slot, id, entryPoint, parameter] {
      t_taskId = id;
      const OSStatus result = entryPoint(parameter);
      // All in one hold of the record, and the count first: a terminate
      // that no longer finds the id, one that waited for the return, and a
      // listener that hears the end all see the task gone.
      std::lock_guard<std::mutex> done(t->m);
      t->returned = true;
      g_liveTasks--;
      tasks().take(slot);
      if (t->notifyQueue)
        MPNotifyQueue(t->notifyQueue, t->term1, t->term2,
                      reinterpret_cast<void*>(intptr_t(t->terminated ? t->terminationStatus : result)));
      t->cv.notify_all();
    }).detach();
  } catch (...) {
    tasks().take(slot);
    g_liveTasks--;
    return kMPInsufficientResourcesErr;
  }
  *task = reinterpret_cast<MPTaskID>(id);
  return noErr;
}

OSStatus MPTerminateTask(MPTaskID task, OSStatus terminationStatus) {
  if (raw(task) < kTaskIdBase) return kMPInvalidIDErr;
  std::shared_ptr<Task> t = tasks().find(raw(task) - kTaskIdBase);
  if (!t) return kMPInvalidIDErr;
  std::unique_lock<std::mutex> hold(t->m);
  if (t->returned || t->terminated) return kMPInvalidIDErr;
  t->terminated = true;
  t->terminationStatus = terminationStatus;
  // A task ending itself cannot wait for its own return.
  if (t_taskId != raw(task)) t->cv.wait(hold, [&] { return t->returned; });
  return noErr;
}

OSStatus MPSetTaskWeight(MPTaskID task, MPTaskWeight) {
  if (raw(task) < kTaskIdBase || !tasks().find(raw(task) - kTaskIdBase)) return kMPInvalidIDErr;
  return noErr;
}

OSStatus MPYield() {
  std::this_thread::yield();
  return noErr;
}

// ---------------------------------------------------------------- queues

OSStatus MPCreateQueue(MPQueueID* queue) {
  if (!queue) return paramErr;
  *queue = nullptr;
  if (creationFails(zkMPQueueObject)) return kMPInsufficientResourcesErr;
  *queue = reinterpret_cast<MPQueueID>(queues().add(std::make_shared<Queue>()));
  return noErr;
}

OSStatus MPDeleteQueue(MPQueueID queue) {
  auto q = queues().take(raw(queue));
  if (!q) return kMPInvalidIDErr;
  std::lock_guard<std::mutex> hold(q->m);
  q->deleted = true;
  q->cv.notify_all();
  return noErr;
}

OSStatus MPNotifyQueue(MPQueueID queue, void* param1, void* param2, void* param3) {
  auto q = queues().find(raw(queue));
  if (!q) return kMPInvalidIDErr;
  std::lock_guard<std::mutex> hold(q->m);
  q->messages.push_back({param1, param2, param3});
  q->cv.notify_one();
  return noErr;
}

OSStatus MPWaitOnQueue(MPQueueID queue, void** param1, void** param2, void** param3, Duration timeout) {
  auto q = queues().find(raw(queue));
  if (!q) return kMPInvalidIDErr;
  std::unique_lock<std::mutex> hold(q->m);
  OSStatus st = waitFor(hold, q->cv, q->deleted, timeout, [&] { return !q->messages.empty(); });
  if (st != noErr) return st;
  Message m = q->messages.front();
  q->messages.pop_front();
  if (param1) *param1 = m.p1;
  if (param2) *param2 = m.p2;
  if (param3) *param3 = m.p3;
  return noErr;
}

// ---------------------------------------------------------------- events

OSStatus MPCreateEvent(MPEventID* event) {
  if (!event) return paramErr;
  *event = nullptr;
  if (creationFails(zkMPEventObject)) return kMPInsufficientResourcesErr;
  *event = reinterpret_cast<MPEventID>(events().add(std::make_shared<Event>()));
  return noErr;
}

OSStatus MPDeleteEvent(MPEventID event) {
  auto e = events().take(raw(event));
  if (!e) return kMPInvalidIDErr;
  std::lock_guard<std::mutex> hold(e->m);
  e->deleted = true;
  e->cv.notify_all();
  return noErr;
}

OSStatus MPSetEvent(MPEventID event, MPEventFlags flags) {
  auto e = events().find(raw(event));
  if (!e) return kMPInvalidIDErr;
  std::lock_guard<std::mutex> hold(e->m);
  e->flags |= flags;
  e->cv.notify_all();
  return noErr;
}

OSStatus MPWaitForEvent(MPEventID event, MPEventFlags* flags, Duration timeout) {
  auto e = events().find(raw(event));
  if (!e) return kMPInvalidIDErr;
  std::unique_lock<std::mutex> hold(e->m);
  OSStatus st = waitFor(hold, e->cv, e->deleted, timeout, [&] { return e->flags != 0; });
  if (st != noErr) return st;
  if (flags) *flags = e->flags;
  e->flags = 0;
  return noErr;
}

// ---------------------------------------------------------------- test control

void zkMPSetCreateFailure(ZKMPObjectKind kind, int count) {
  if (kind >= zkMPTaskObject && kind <= zkMPCriticalRegionObject) g_fail[kind] = count;
}

int zkMPLiveTasks() { return g_liveTasks.load(); }

// Critical regions, Gestalt and the pointer calls of the Carbon stand-in.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "Gestalt.h"
#include "MacMemory.h"
#include "Multiprocessing.h"
#include "zkmp_internal.h"

namespace {

// m guards the other fields. A depth of 0 means the region is free; owner counts only while depth
// is above 0.
struct Region {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id owner;
  uint32_t depth = 0;
  bool deleted = false;
};

// lock guards both the table and next. Ids count up from 1, so a null id finds nothing and a
// deleted region's id does not lead to a newer one.
struct Regions {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<Region>> live;
  uintptr_t next = 1;
};

// Never destroyed: module destructors may still leave regions at exit.
Regions& regions() {
  static Regions* r = new Regions();
  return *r;
}

uintptr_t idOf(MPCriticalRegionID r) { return reinterpret_cast<uintptr_t>(r); }

// The shared pointer keeps the region's memory alive if another thread deletes it meanwhile. The
// table lock is released on return, so waiting for one region does not block calls on others.
std::shared_ptr<Region> find(MPCriticalRegionID id) {
  Regions& all = regions();
  std::lock_guard<std::mutex> hold(all.lock);
  auto it = all.live.find(idOf(id));
  return it == all.live.end() ? nullptr : it->second;
}

constexpr uint64_t kPollMicros = 1000;

}  // namespace

OSStatus MPCreateCriticalRegion(MPCriticalRegionID* criticalRegion) {
  if (!criticalRegion) return paramErr;
  if (zkmp::creationFails(zkMPCriticalRegionObject)) return kMPInsufficientResourcesErr;
  auto r = std::make_shared<Region>();
  Regions& all = regions();
  std::lock_guard<std::mutex> hold(all.lock);
  uintptr_t id = all.next++;
  all.live.emplace(id, std::move(r));
  *criticalRegion = reinterpret_cast<MPCriticalRegionID>(id);
  return noErr;
}

OSStatus MPDeleteCriticalRegion(MPCriticalRegionID criticalRegion) {
  std::shared_ptr<Region> r;
  {
    Regions& all = regions();
    std::lock_guard<std::mutex> hold(all.lock);
    auto it = all.live.find(idOf(criticalRegion));
    if (it == all.live.end()) return kMPInvalidIDErr;
    r = std::move(it->second);
    // Leaving the table first turns new callers away with kMPInvalidIDErr; the deleted flag below
    // reaches those that already hold a pointer to the region.
    all.live.erase(it);
  }
  std::lock_guard<std::mutex> hold(r->m);
  r->deleted = true;
  r->cv.notify_all();
  return noErr;
}

OSStatus MPEnterCriticalRegion(MPCriticalRegionID criticalRegion, Duration timeout) {
  std::shared_ptr<Region> r = find(criticalRegion);
  if (!r) return kMPInvalidIDErr;
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock<std::mutex> hold(r->m);
  // A deletion can fall between find() and taking the region's mutex.
  if (r->deleted) return kMPDeletedErr;
  if (r->depth > 0 && r->owner == me) {
    ++r->depth;
    return noErr;
  }
  if (r->depth > 0) {
    if (timeout == kDurationImmediate) return kMPTimeoutErr;
    if (timeout == kDurationForever) {
      r->cv.wait(hold, [&] { return r->depth == 0 || r->deleted; });
    } else {
      // Poll on zk::clock so that scaled and manual time decide the limit.
      const uint64_t deadline = zk::clock::nowMicros() + zkmp::durationMicros(timeout);
      // The mutex is released during each sleep so that the holder can exit. On a manual clock
      // without a read quantum, a limit of 2,500 microseconds sleeps 1,000, 1,000 and 500, then
      // times out.
      while (r->depth > 0 && !r->deleted) {
        uint64_t now = zk::clock::nowMicros();
        if (now >= deadline) return kMPTimeoutErr;
        hold.unlock();
        zk::clock::sleepMicros(std::min(kPollMicros, deadline - now));
        hold.lock();
      }
    }
    // Both kinds of wait also end on deletion, which must be told apart from a region that became
    // free.
    if (r->deleted) return kMPDeletedErr;
  }
  r->owner = me;
  r->depth = 1;
  return noErr;
}

OSStatus MPExitCriticalRegion(MPCriticalRegionID criticalRegion) {
  std::shared_ptr<Region> r = find(criticalRegion);
  if (!r) return kMPInvalidIDErr;
  std::lock_guard<std::mutex> hold(r->m);
  if (r->depth == 0 || r->owner != std::this_thread::get_id()) return paramErr;
  // Only the outermost exit frees the region: after three enters, the first two exits just lower
  // depth to 2 and 1. Waking one waiter is enough since only one can take it; timed waiters poll
  // depth and need no signal.
  if (--r->depth == 0) {
    r->owner = std::thread::id();
    r->cv.notify_one();
  }
  return noErr;
}

MPTaskID MPCurrentTaskID() {
  // The kernel's thread id is used only when zkmp::currentTask() answers 0.
  if (uintptr_t task = zkmp::currentTask()) return reinterpret_cast<MPTaskID>(task);
  return reinterpret_cast<MPTaskID>(static_cast<uintptr_t>(::gettid()));
}

// ---------------------------------------------------------------- Gestalt

namespace {

std::atomic<SInt32>& systemVersion() {
  static std::atomic<SInt32>* v = [] {
    SInt32 initial = 0x1060;
#if defined(ZK_TEST_BUILD)
    if (const char* e = std::getenv("ZK_SYSTEM_VERSION")) {
      char* end = nullptr;
      // Base 0 accepts 0x1058 and 4184 as the same version. Text after the number, or a value
      // outside 1 to 0x7FFFFFFF, leaves the default in place.
      long long parsed = std::strtoll(e, &end, 0);
      if (end && end != e && *end == '\0' && parsed > 0 && parsed <= 0x7FFFFFFF) initial = SInt32(parsed);
    }
#endif
    return new std::atomic<SInt32>(initial);
  }();
  return *v;
}

}  // namespace

OSErr Gestalt(OSType selector, SInt32* response) {
  if (!response) return OSErr(paramErr);
  if (selector != gestaltSystemVersion) return gestaltUndefSelectorErr;
  *response = systemVersion().load();
  return OSErr(noErr);
}

void zkSetSystemVersion(SInt32 version) { systemVersion().store(version); }
SInt32 zkSystemVersion() { return systemVersion().load(); }

// ---------------------------------------------------------------- memory

Ptr NewPtr(Size byteCount) {
  if (byteCount < 0) return nullptr;
  // A block of 0 bytes is still a block that DisposePtr can free.
  return static_cast<Ptr>(std::malloc(byteCount ? size_t(byteCount) : 1));
}

void DisposePtr(Ptr p) { std::free(p); }

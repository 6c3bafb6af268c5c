#include "ADMThreads.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "zkclock.h"
#include "zknsbundle.h"
#include "zkpath.h"
#include "zksystem.h"

// ---- ADMPOSIXMutex ----
Ref<ADMPOSIXMutex> ADMPOSIXMutex::newMutex() { return std::make_shared<ADMPOSIXMutex>(false); }
Ref<ADMPOSIXMutex> ADMPOSIXMutex::newRecursiveMutex() { return std::make_shared<ADMPOSIXMutex>(true); }

int ADMPOSIXMutex::lock() {
  std::unique_lock<std::mutex> lk(_m);
  auto me = std::this_thread::get_id();
  if (_recursive && _taken && _owner == me) {
    ++_depth;
    return 0;
  }
  _cv.wait(lk, [&] { return !_taken; });
  _taken = true;
  _owner = me;
  _depth = 1;
  return 0;
}

int ADMPOSIXMutex::trylock() {
  std::lock_guard<std::mutex> g(_m);
  auto me = std::this_thread::get_id();
  if (_recursive && _taken && _owner == me) {
    ++_depth;
    return 0;
  }
  if (_taken) return EBUSY;
  _taken = true;
  _owner = me;
  _depth = 1;
  return 0;
}

int ADMPOSIXMutex::unlock() {
  {
    std::lock_guard<std::mutex> g(_m);
    if (!_taken) return EPERM;
    if (_recursive) {
      if (_owner != std::this_thread::get_id()) return EPERM;
      if (--_depth > 0) return 0;
    }
    _taken = false;
    _depth = 0;
    _owner = std::thread::id();
  }
  _cv.notify_all();
  return 0;
}

int ADMPOSIXMutex::depthHeldByMe() const {
  std::lock_guard<std::mutex> g(_m);
  return _taken && _owner == std::this_thread::get_id() ? _depth : 0;
}

// ---- thread creation ----
namespace {
std::atomic<int> g_creationFailure{0};
}

int DMCreateThread(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
  if (int e = g_creationFailure.load()) return e;
  return pthread_create(thread, attr, body, arg);
}

#ifdef ZK_TEST_BUILD
void DMSetThreadCreationFailure(int error) { g_creationFailure = error; }
#endif

// ---- ADMWorkerThread ----
ADMWorkerThread::ADMWorkerThread() = default;

ADMWorkerThread::~ADMWorkerThread() {
  if (_joinable) {
    // The last reference may be dropped on the worker's own thread.
    if (pthread_equal(_handle, pthread_self())) pthread_detach(_handle);
    else pthread_join(_handle, nullptr);
  }
}

void ADMWorkerThread::setRunDetached() {
  _runDetached = true;
  if (!_sync) _sync = ADMPOSIXMutex::newMutex();
}

void ADMWorkerThread::signalForStop() { _shouldStop = true; }

void* ADMWorkerThread::run() { throw zk::ns::NotImplemented("ADMWorkerThread run"); }

void ADMWorkerThread::giveStartSignal() {
  if (_runDetached && !_startGiven.exchange(true)) _sync->unlock();
}

void ADMWorkerThread::giveFinishSignal() {
  if (!_runDetached || _finishGiven.exchange(true)) return;
  // A body that ends at once must not give the finish signal before start()
  // has taken the lock back, or the signal is lost and stop() waits for ever.
  _startHolds.wait(false);
  _sync->unlock();
}

void* ADMWorkerThread::threadEntry() {
  giveStartSignal();
  void* r = run();
  _result = r;
  clearThread();
  giveFinishSignal();
  return r;
}

void* ADMWorkerThread_ThreadProc(void* arg) {
  if (!arg) return nullptr;
  auto* w = static_cast<ADMWorkerThread*>(arg);
  Ref<ADMWorkerThread> keep = std::move(w->_self);
  auto ended = [w](const char* what) {
    DM_LOG("errors", "ADMWorkerThread: NSException thrown. %@...", what);
    w->_result = nullptr;
    // The body is over: clear the thread and give any signal still owed, or
    // stop() would wait for ever.
    w->clearThread();
    if (w->_runDetached) {
      w->giveStartSignal();
      w->giveFinishSignal();
    }
  };
  try {
    return w->threadEntry();
  } catch (const std::exception& e) {
    ended(e.what());
  } catch (...) {
    ended("unknown exception");
  }
  return nullptr;
}

int ADMWorkerThread::start() {
  if (_running) return -1;
  if (_joinable) {  // reclaim a joinable thread that ended before stop()
    pthread_join(_handle, nullptr);
    _joinable = false;
  }
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  _result = nullptr;
  _shouldStop = false;
  _startGiven = false;
  _finishGiven = false;
  _startHolds = false;
  _self = std::static_pointer_cast<ADMWorkerThread>(shared_from_this());
  _running = true;
  int rc;
  if (_runDetached) {
    _sync->lock();
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = DMCreateThread(&_handle, &attr, ADMWorkerThread_ThreadProc, this);
    if (rc != 0) {
      _running = false;
      _self.reset();
      _sync->unlock();
    } else {
      _sync->lock();  // waits for the start signal; stays taken for the thread
      _startHolds = true;
      _startHolds.notify_all();
    }
  } else {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    rc = DMCreateThread(&_handle, &attr, ADMWorkerThread_ThreadProc, this);
    if (rc != 0) {
      _running = false;
      _self.reset();
    } else {
      _joinable = true;
    }
  }
  pthread_attr_destroy(&attr);
  return rc;
}

void* ADMWorkerThread::stop() {
  const bool wasRunning = _running.load();  // the thread as noted before stopping
  signalForStop();
  if (_runDetached) {
    _sync->lock();
    _sync->unlock();
    return _result;
  }
  if (_joinable) {
    // A thread that had already ended is still reclaimed here, but, as for
    // a cleared handle, the answer is null.
    void* exitValue = nullptr;
    if (!pthread_equal(_handle, pthread_self())) pthread_join(_handle, &exitValue);
    else pthread_detach(_handle);
    _joinable = false;
    return wasRunning ? exitValue : nullptr;
  }
  return nullptr;
}

// ---- ADMInvalidateHelper ----
ADMInvalidateHelper::ADMInvalidateHelper() : _lock(ADMPOSIXMutex::newMutex()) {}

bool ADMInvalidateHelper::invalidateTimer(const Ref<zk::ns::Timer>& timer, const Ref<zk::ns::RunLoop>& runLoop,
                                          const OptString& mode) {
  if (!timer || !runLoop || !mode) return false;
  {
    std::lock_guard<std::mutex> g(_busy);
    if (_timer) return false;
    _timer = timer;
  }
  if (runLoop == zk::ns::RunLoop::current()) {
    // On the loop's own thread the hand-off would wait for ever.
    invalidateCallback();
    std::lock_guard<std::mutex> g(_busy);
    _timer.reset();
    return true;
  }
  _lock->lock();
  Ref<ADMInvalidateHelper> self = std::static_pointer_cast<ADMInvalidateHelper>(shared_from_this());
  auto oneShot = zk::ns::Timer::atAbsoluteTime(zk::ns::absoluteTimeNow(), 0,
                                               [self](zk::ns::Timer&) { self->invalidateCallback(); });
  runLoop->addTimer(oneShot, *mode);
  oneShot.reset();
  _lock->lock();  // given back by the callback on the loop's thread
  {
    std::lock_guard<std::mutex> g(_busy);
    _timer.reset();
  }
  _lock->unlock();
  return true;
}

void ADMInvalidateHelper::invalidateCallback() {
  Ref<zk::ns::Timer> t;
  {
    std::lock_guard<std::mutex> g(_busy);
    t = _timer;
  }
  if (t) t->invalidate();
  _lock->unlock();
}

// ---- ADMDistributedLock ----
namespace {
bool safeLockName(const std::string& n) {
  if (n.empty() || n == "." || n.find("..") != std::string::npos) return false;
  for (unsigned char c : n)
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  return true;
}

bool entryDate(const std::string& path, struct timespec& out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  out = st.st_mtim;
  return true;
}

bool sameDate(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

double ageOf(const struct timespec& t) {
  double then = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  return zk::clock::wallSeconds() - then;
}
}  // namespace

Ref<ADMDistributedLock> ADMDistributedLock::lockWithName(const OptString& name) { return initWithName(name); }

Ref<ADMDistributedLock> ADMDistributedLock::initWithName(const OptString& name) {
  // A name that would leave the lock folder is refused as a null name is,
  // before it becomes part of a path (or of a log line).
  if (!name || !safeLockName(*name)) return nullptr;
  std::string path = zk::zkpath(zk::ns::format("/tmp/%@.rez", *name));
  // As the platform's lock does, refuse a path whose folder is missing.
  if (!zk::ns::fs::isFolder(path.substr(0, path.rfind('/')))) {
    DM_LOG("errors", "[ADMDistributedLock initWithName]: cannot create file for distributed lock with path %@",
           path);
    return nullptr;
  }
  Ref<ADMDistributedLock> l(new ADMDistributedLock);
  l->_path = path;
  l->_timeout = 30.0;
  l->_pollingTimeInterval = 0.05;
  return l;
}

bool ADMDistributedLock::lock() {
  double start = zk::ns::sys::monotonicSeconds();
  while (zk::ns::sys::monotonicSeconds() - start < _timeout) {
    // Exclusive creation without following links is the taking of the lock.
    int fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      struct timespec d;
      if (entryDate(_path, d)) {
        _lockDate = d;
        _haveDate = true;
        return true;
      }
      continue;
    }
    if (errno != EEXIST) {
      DM_LOG("errors", "-[ADMDistributedLock lock] : exception caught during operating on lock");
      return false;
    }
    struct timespec d;
    if (!entryDate(_path, d) || (d.tv_sec == 0 && d.tv_nsec == 0)) {
      // Retrying at once would spin for the whole time-out.
      zk::ns::Thread::sleepFor(_pollingTimeInterval);
      continue;
    }
    if (ageOf(d) > _timeout) {
      DM_LOG("debug", "-[ADMDistributedLock lock]: distributed lock is broken");
      if (::unlink(_path.c_str()) != 0) zk::ns::Thread::sleepFor(_pollingTimeInterval);
      continue;
    }
    zk::ns::Thread::sleepFor(_pollingTimeInterval);
  }
  DM_LOG("debug", "-[ADMDistributedLock lock]: timeout. Lock hasn't been acquired");
  return false;
}

bool ADMDistributedLock::unlock() {
  if (!_haveDate) return true;
  struct timespec d;
  if (entryDate(_path, d) && sameDate(d, _lockDate)) {
    if (::unlink(_path.c_str()) != 0 && errno != ENOENT) {
      DM_LOG("errors", "-[ADMDistributedLock unlock]: exception caughtduring unlocking");
      return false;
    }
    _haveDate = false;
    return true;
  }
  DM_LOG("errors",
         "-[ADMDistributedLock unlock] : the lock has already been broken by somebody else. Using of a shared "
         "resource could be unsafe");
  return true;
}

// ---- DMCoreInit ----
void DMCoreInit() {
  // Nothing to switch on Linux: POSIX threads need no runtime mode. Kept
  // once-only for the symbol.
  static std::once_flag once;
  std::call_once(once, [] {});
}

namespace {
struct CoreInitAtLoad {
  CoreInitAtLoad() { DMCoreInit(); }
} g_coreInit;
}  // namespace

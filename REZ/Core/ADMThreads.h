// Core's threading primitives: the lock interface and its mutex, a worker
// thread with detached and joinable modes, a helper that invalidates a timer
// on its own run loop's thread, and a cross-process lock held as a file.
#pragma once
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ADMCoreBase.h"
#include "zkrunloop.h"
#include "zkthread.h"

class DM_EXPORT IDMLock : public Object {
 public:
  // 0 on success, else an error number (EBUSY, EPERM, ...).
  virtual int lock() = 0;
  virtual int unlock() = 0;
  virtual int trylock() = 0;
};

// A plain mutex is a binary semaphore: unlock frees it from any thread (the
// worker's handshake and the invalidate helper rely on that), trylock answers
// EBUSY while taken, and unlock of a free lock answers EPERM. A recursive
// mutex tracks its owner and depth.
class DM_EXPORT ADMPOSIXMutex : public IDMLock {
 public:
  static Ref<ADMPOSIXMutex> newMutex();
  static Ref<ADMPOSIXMutex> newRecursiveMutex();
  explicit ADMPOSIXMutex(bool recursive = false) : _recursive(recursive) {}
  int lock() override;
  int unlock() override;
  int trylock() override;
  bool isRecursive() const { return _recursive; }
  // Recursive: how often the calling thread holds it.
  int depthHeldByMe() const;
  std::string className() const override { return "ADMPOSIXMutex"; }

 private:
  bool _recursive;
  mutable std::mutex _m;
  std::condition_variable _cv;
  bool _taken = false;
  std::thread::id _owner;
  int _depth = 0;
};

class DM_EXPORT ADMWorkerThread : public Object {
 public:
  ADMWorkerThread();
  ~ADMWorkerThread() override;
  void setRunDetached();
  bool runDetached() const { return _runDetached; }
  virtual void signalForStop();
  // -1 when a thread is running or cannot be set up; else the creation result.
  int start();
  void* stop();
  // The thread's body; the base raises NotImplemented.
  virtual void* run();
  // Called on the new thread. The base gives the start signal, runs run(),
  // stores the result, clears the thread and gives the finish signal.
  virtual void* threadEntry();
  bool shouldStop() const { return _shouldStop.load(); }
  bool isRunning() const { return _running.load(); }
  void* result() const { return _result; }
  std::string className() const override { return "ADMWorkerThread"; }

 protected:
  // Detached mode handshake; subclasses that override threadEntry give both.
  void giveStartSignal();
  void giveFinishSignal();
  void clearThread() { _running = false; }

  std::atomic<bool> _running{false};
  pthread_t _handle{};
  bool _joinable = false;
  Ref<ADMPOSIXMutex> _sync;
  void* _result = nullptr;
  bool _runDetached = false;
  std::atomic<bool> _shouldStop{false};

 private:
  friend void* ADMWorkerThread_ThreadProc(void*);
  std::atomic<bool> _startGiven{false};
  std::atomic<bool> _finishGiven{false};
  std::atomic<bool> _startHolds{false};
  Ref<ADMWorkerThread> _self;  // keeps the object alive while its thread runs
};

DM_EXPORT void* ADMWorkerThread_ThreadProc(void* arg);

// Every thread Core starts is created here, so that tests can make creation
// fail: the POSIX creation result (0 or an error number).
DM_EXPORT int DMCreateThread(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg);
#ifdef ZK_TEST_BUILD
// Test seam: while `error` is not 0, DMCreateThread creates nothing and
// answers it.
DM_EXPORT void DMSetThreadCreationFailure(int error);
#endif

class DM_EXPORT ADMInvalidateHelper : public Object {
 public:
  ADMInvalidateHelper();
  bool invalidateTimer(const Ref<zk::ns::Timer>& timer, const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode);
  void invalidateCallback();
  std::string className() const override { return "ADMInvalidateHelper"; }

 private:
  Ref<ADMPOSIXMutex> _lock;
  std::mutex _busy;
  Ref<zk::ns::Timer> _timer;
};

class DM_EXPORT ADMDistributedLock : public Object {
 public:
  // Null for a null or unsafe name ("/", "..", NUL, control characters,
  // empty) or when the lock path cannot be formed.
  static Ref<ADMDistributedLock> lockWithName(const OptString& name);
  static Ref<ADMDistributedLock> initWithName(const OptString& name);
  void setLockTimeout(double seconds) { _timeout = seconds; }
  void setLockPollingTimeInterval(double seconds) { _pollingTimeInterval = seconds; }
  bool lock();
  bool unlock();
  const std::string& path() const { return _path; }
  bool holds() const { return _haveDate; }
  std::string className() const override { return "ADMDistributedLock"; }

 private:
  ADMDistributedLock() = default;
  std::string _path;
  bool _haveDate = false;
  struct timespec _lockDate {};
  double _timeout = 30.0;
  double _pollingTimeInterval = 0.05;
};

DM_EXPORT void DMCoreInit();

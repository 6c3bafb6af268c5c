// The base of discovery back-ends, the base of the providers that do their
// finding, and the one shared discovery thread whose run loop serves every
// back-end and provider of the process while any provider exists.
#pragma once
#include <mutex>

#include "ADMServiceInfo.h"
#include "ADMThreads.h"

class IDMServiceDiscovery;

// What a back-end reports to (the discovery engine, normally).
class DM_EXPORT ADMServiceDiscoveryDelegate {
 public:
  virtual ~ADMServiceDiscoveryDelegate();
  virtual void serviceDiscoveryDidFindService(const Ref<IDMServiceDiscovery>& discovery,
                                              const Ref<ADMServiceInfo>& service) = 0;
  virtual void serviceDiscoveryDidDisappearService(const Ref<IDMServiceDiscovery>& discovery,
                                                   const Ref<ADMServiceInfo>& service) = 0;
};

// The interface of back-ends. A plug-in's class registers the initialiser
// "initWithServiceName:connectionType:" as a DMDiscoveryInitializer.
class DM_EXPORT IDMServiceDiscovery : public Object {
 public:
  virtual std::shared_ptr<ADMServiceDiscoveryDelegate> delegate() = 0;
  virtual void setDelegate(const std::weak_ptr<ADMServiceDiscoveryDelegate>& delegate) = 0;
  // error: optional out-parameter for an error dictionary.
  virtual bool startServiceDiscovery(Value* error) = 0;
  virtual void stop() = 0;
  virtual void setParametersToResolve(const Value& parameters) = 0;
};
using DMDiscoveryInitializer =
    std::function<Ref<IDMServiceDiscovery>(const OptString& serviceName, const OptString& connectionType)>;
DM_EXPORT extern const std::string kDMDiscoveryInitSelector;  // "initWithServiceName:connectionType:"

class ADMDiscoveryProvider;
using DMDiscoveryAction = void (*)(void* arg);

class DM_EXPORT ADMDiscoveryThread : public ADMWorkerThread {
 public:
  // A started thread with its run loop, or null when it cannot start.
  static Ref<ADMDiscoveryThread> init();
  Ref<zk::ns::RunLoop> runLoop();
  int lock() { return _lock->lock(); }
  int unlock() { return _lock->unlock(); }
  Ref<IDMLock> lockObject() { return _lock; }
  // The completion lock, taken, for the caller to wait on (take, give back);
  // null for a null function or a thread without a run loop.
  Ref<ADMPOSIXMutex> performAction(DMDiscoveryAction action, void* arg);
  void* run() override;
  void* threadEntry() override;
  // Leaves the thread's lock as the caller held it: any depth is given up
  // while the stop action runs and taken again afterwards.
  void signalForStop() override;
  bool isOnThread() const;
  // Stops a running thread, holding its lock once as destruction does.
  void stopUnderLock();
  std::string className() const override { return "ADMDiscoveryThread"; }
  ADMDiscoveryThread() = default;

 protected:
  std::mutex _loopMutex;  // guards _runLoop and _thread
  Ref<zk::ns::RunLoop> _runLoop;
  pthread_t _thread{};
  Ref<ADMPOSIXMutex> _lock;
};

class DM_EXPORT ADMServiceDiscoveryBase : public IDMServiceDiscovery {
 public:
  // Null when either text is null.
  static Ref<ADMServiceDiscoveryBase> initWithServiceName(const OptString& serviceName,
                                                          const OptString& connectionType);
  ~ADMServiceDiscoveryBase() override;
  const std::string& serviceName() const { return _serviceName; }
  const std::string& connectionType() const { return _connectionType; }
  std::shared_ptr<ADMServiceDiscoveryDelegate> delegate() override;
  void setDelegate(const std::weak_ptr<ADMServiceDiscoveryDelegate>& delegate) override;
  void setParametersToResolve(const Value& parameters) override;
  Value resolveParameters();
  bool startServiceDiscovery(Value* error) override;
  void stop() override;
  // Reports a service to the delegate, on the calling thread.
  void announceService(const Ref<ADMServiceInfo>& service, bool removed);

  // The shared thread, counted class-wide.
  static Ref<zk::ns::RunLoop> runloop();
  static void retainThread();
  static void releaseThread();
  static int lock();
  static int unlock();
  static Ref<IDMLock> lockObject();
  static Ref<ADMPOSIXMutex> performAction(DMDiscoveryAction action, void* arg);
  // Test support: the shared thread now, and how many have been made.
  static Ref<ADMDiscoveryThread> sharedThread();
  static int threadsCreated();
  std::string className() const override { return "ADMServiceDiscoveryBase"; }

 protected:
  // For subclasses: stores the names; false when either is null.
  bool initNames(const OptString& serviceName, const OptString& connectionType);
  std::weak_ptr<ADMServiceDiscoveryDelegate> _delegate;
  Ref<ADMDiscoveryProvider> _discovery;
  std::string _serviceName;
  std::string _connectionType;
  Value _resolveParameters;
  std::recursive_mutex _lock;
};

class DM_EXPORT ADMDiscoveryProvider : public Object {
 public:
  // Subclasses call initParent; null for a null parent. Takes a reference
  // on the shared thread.
  static Ref<ADMDiscoveryProvider> initWithParent(ADMServiceDiscoveryBase* parent);
  ~ADMDiscoveryProvider() override;
  // Abstract: NotImplemented on the base.
  virtual int startDiscovery(const OptString& serviceName, const Ref<Object>& scope);
  virtual int stopDiscovery();
  // 1 for a null name, else 0 with the name recorded.
  int initDiscovery(const OptString& serviceName, const Ref<Object>& scope);
  void resetDiscovery();
  const OptString& service() const { return _service; }
  // 6 when the request is well formed (the base keeps no parameters), else 4.
  virtual int parameter(const char* name, void** value, uint64_t* length);
  virtual int setParameter(const char* name, const void* value, uint64_t length);
  std::string className() const override { return "ADMDiscoveryProvider"; }

 protected:
  bool initParent(ADMServiceDiscoveryBase* parent);
  // Not owned: the back-end owns its provider and outlives it.
  ADMServiceDiscoveryBase* _parent = nullptr;
  OptString _service;
  Value _parameters;
  bool _holdsThread = false;
};

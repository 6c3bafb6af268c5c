// Resolvers: find the device behind a service info within a time limit, on a
// thread of their own, and report back on the client's run loop. The
// registry maps a connection type to a resolver class; the generic resolver
// is registered for "" and answers every unregistered type.
#pragma once
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "ADMServiceInfo.h"

DM_EXPORT extern const std::string kDMResolvingTimedOut;           // "Resolving timed out."
DM_EXPORT extern const std::string kDMResolvingThreadFailed;       // "System error, cannot create work thread."
DM_EXPORT extern const std::string kDMResolvingNoDevice;           // "Cannot resolve device under specified URI."

// The resolver interface.
class DM_EXPORT ADMServiceResolver : public Object {
 public:
  // The registry (+sharedFactory): made on first use; registration is locked.
  static Ref<class ADMServiceResolverRegistry> sharedFactory();

  virtual std::shared_ptr<ADMServiceResolverDelegate> delegate() = 0;
  virtual void setDelegate(const std::weak_ptr<ADMServiceResolverDelegate>& delegate) = 0;
  virtual void resolveService(const Ref<ADMServiceInfo>& service, double timeout, const Value& parameters,
                              const Ref<zk::ns::RunLoop>& runLoop, const std::vector<std::string>& modes) = 0;
  virtual void stop() = 0;
  virtual Value resolvedInfo() = 0;
  virtual Ref<IDMDevice> resolvedDevice() = 0;
  virtual Value lastError() = 0;
};

// A resolver class: its connection type (the class operation) and how to
// make an instance (init).
struct DM_EXPORT ADMServiceResolverClass {
  std::string name;
  std::string connectionType;
  std::function<Ref<ADMServiceResolver>()> make;
};

class DM_EXPORT ADMServiceResolverRegistry : public Object {
 public:
  // A null class is ignored; a later class replaces an earlier one.
  void addResolverClass(const ADMServiceResolverClass* cls);
  // An instance of the class registered for the type, else of the class
  // named "ADMGenericServiceResolver".
  Ref<ADMServiceResolver> newServiceResolverWithConnectionType(const OptString& type);
  std::string className() const override { return "ADMServiceResolver"; }

 private:
  std::mutex _mutex;
  std::map<std::string, ADMServiceResolverClass> _resolvers;
};

// Registers a resolver class at static-initialisation time (in place of the
// class's load operation).
struct DM_EXPORT ADMServiceResolverRegistrar {
  explicit ADMServiceResolverRegistrar(const ADMServiceResolverClass& cls);
};

class DM_EXPORT ADMBaseServiceResolver : public ADMServiceResolver {
 public:
  ADMBaseServiceResolver() = default;
  ~ADMBaseServiceResolver() override;
  std::shared_ptr<ADMServiceResolverDelegate> delegate() override;
  void setDelegate(const std::weak_ptr<ADMServiceResolverDelegate>& delegate) override;
  double timeout();
  void setTimeout(double seconds);
  Ref<zk::ns::RunLoop> runLoop();
  void setRunLoop(const Ref<zk::ns::RunLoop>& runLoop);
  bool isResolving();
  void setResolving(bool resolving);
  std::vector<std::string> modes();
  void setModes(const std::vector<std::string>& modes);
  Value parameters();
  void setParameters(const Value& parameters);
  Value resolvedInfo() override;
  Ref<IDMDevice> resolvedDevice() override;
  Value lastError() override;
  void setLastError(const Value& error);
  void setResolvedInfo(const Value& info, const Ref<IDMDevice>& device);
  // The base part of a start; it starts no timer and ignores the service.
  void resolveService(const Ref<ADMServiceInfo>& service, double timeout, const Value& parameters,
                      const Ref<zk::ns::RunLoop>& runLoop, const std::vector<std::string>& modes) override;
  void stop() override;
  void setupTimer();
  void removeTimer();
  void timeoutDidFire();
  void lock() { _lock.lock(); }
  void unlock() { _lock.unlock(); }
  std::string className() const override { return "ADMBaseServiceResolver"; }

 protected:
  // Wakes a thread waiting between attempts (stop and the time-out).
  virtual void wakeWaiters() {}
  std::weak_ptr<ADMServiceResolverDelegate> _delegate;
  Ref<zk::ns::RunLoop> _runLoop;
  std::vector<std::string> _modes;
  Value _resolvedInfo;
  Ref<IDMDevice> _device;
  Value _lastError;
  std::atomic<bool> _isResolving{false};
  double _timeout = 0;
  Value _parameters;
  Ref<zk::ns::Timer> _timer;
  std::recursive_mutex _lock;
};

class DM_EXPORT ADMThreadedServiceResolver : public ADMBaseServiceResolver {
 public:
  Ref<ADMServiceInfo> serviceInfo();
  void setServiceInfo(const Ref<ADMServiceInfo>& info);
  void resolveService(const Ref<ADMServiceInfo>& service, double timeout, const Value& parameters,
                      const Ref<zk::ns::RunLoop>& runLoop, const std::vector<std::string>& modes) override;
  // One attempt; the base raises NotImplemented. A failed attempt sets the
  // last error, a successful one the result and the device.
  virtual void findService();
  bool isValid();
  void stop() override;
  void handleDispatchTimer();
  // The wait between attempts: true when it ran its whole second.
  bool waitBetweenAttempts();
  std::string className() const override { return "ADMThreadedServiceResolver"; }

 protected:
  void wakeWaiters() override;
  // Records a failed attempt's error while resolving is still under way, so
  // that a time-out's error is never overwritten.
  void failAttempt(const Value& error);
  // Held weakly: the service info owns its resolver, and an expired one
  // counts as a stop.
  std::weak_ptr<ADMServiceInfo> _serviceInfo;
  pthread_t _resolvingThread{};
  bool _haveThread = false;
  std::mutex _waitMutex;
  std::condition_variable _waitCv;
  uint64_t _wakeCount = 0;
};

DM_EXPORT void* DMServiceResolvingProc(void* arg);

class DM_EXPORT ADMGenericServiceResolver : public ADMThreadedServiceResolver, public IDMDeviceHandler {
 public:
  static std::string connectionType() { return ""; }
  void findService() override;
  bool isCanceledForDevice(const IDMDevice* device) override;
  std::string className() const override { return "ADMGenericServiceResolver"; }
};

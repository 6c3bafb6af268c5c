/*
 * Finds the live device behind a service info on a worker thread and reports the outcome to a
 * delegate. The registry picks a resolver by connection type; resolveService then stores the
 * request, arms a timeout timer on the given run loop and starts a detached thread that calls
 * findService until an attempt leaves no error or resolving ends. Success and timeout reach the
 * delegate through run-loop timers, a failed thread start directly from resolveService. The run
 * loop's thread and the worker share the fields under _lock, and _isResolving is the cancel flag
 * both sides check.
 */
#include "ADMServiceResolver.h"

#include "ADMThreads.h"
#include "zkclock.h"
#include "zkthread.h"

const std::string kDMResolvingTimedOut = "Resolving timed out.";
const std::string kDMResolvingThreadFailed = "System error, cannot create work thread.";
const std::string kDMResolvingNoDevice = "Cannot resolve device under specified URI.";

// ---- registry ----

Ref<ADMServiceResolverRegistry> ADMServiceResolver::sharedFactory() {
  // Made before the first registrar runs and never replaced.
  static const Ref<ADMServiceResolverRegistry> registry = std::make_shared<ADMServiceResolverRegistry>();
  return registry;
}

// Stores a copy, so the descriptor need not outlive the call. A second class for the same
// connection type replaces the first.
void ADMServiceResolverRegistry::addResolverClass(const ADMServiceResolverClass* cls) {
  if (!cls) return;
  std::lock_guard<std::mutex> g(_mutex);
  _resolvers[cls->connectionType] = *cls;
}

Ref<ADMServiceResolver> ADMServiceResolverRegistry::newServiceResolverWithConnectionType(const OptString& type) {
  // The factory is copied out and called after the mutex is released, so a factory that uses the
  // registry itself does not deadlock.
  std::function<Ref<ADMServiceResolver>()> make;
  {
    std::lock_guard<std::mutex> g(_mutex);
    auto it = _resolvers.find(type.value_or(""));
    if (it != _resolvers.end()) make = it->second.make;
  }
  if (make) return make();
  // For a type nobody registered, the generic resolver is looked up by class name. The result is
  // null when that class is not registered or its object is not a resolver.
  const zk::ns::ClassInfo* generic = zk::ns::ClassRegistry::lookup("ADMGenericServiceResolver");
  if (!generic || !generic->init) return nullptr;
  return std::dynamic_pointer_cast<ADMServiceResolver>(generic->init());
}

ADMServiceResolverRegistrar::ADMServiceResolverRegistrar(const ADMServiceResolverClass& cls) {
  ADMServiceResolver::sharedFactory()->addResolverClass(&cls);
}

// ---- base ----

ADMBaseServiceResolver::~ADMBaseServiceResolver() {
  if (_isResolving) ADMBaseServiceResolver::stop();
}

// Null once the delegate is gone. The reference is weak because ADMServiceInfoImp, itself a
// resolver delegate, holds its resolver strongly.
std::shared_ptr<ADMServiceResolverDelegate> ADMBaseServiceResolver::delegate() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _delegate.lock();
}
void ADMBaseServiceResolver::setDelegate(const std::weak_ptr<ADMServiceResolverDelegate>& d) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _delegate = d;
}
double ADMBaseServiceResolver::timeout() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _timeout;
}
void ADMBaseServiceResolver::setTimeout(double s) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _timeout = s;
}
Ref<zk::ns::RunLoop> ADMBaseServiceResolver::runLoop() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _runLoop;
}
void ADMBaseServiceResolver::setRunLoop(const Ref<zk::ns::RunLoop>& l) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _runLoop = l;
}
bool ADMBaseServiceResolver::isResolving() { return _isResolving.load(); }
void ADMBaseServiceResolver::setResolving(bool r) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _isResolving = r;
}
std::vector<std::string> ADMBaseServiceResolver::modes() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _modes;
}
void ADMBaseServiceResolver::setModes(const std::vector<std::string>& m) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _modes = m;
}
Value ADMBaseServiceResolver::parameters() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _parameters;
}
void ADMBaseServiceResolver::setParameters(const Value& p) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _parameters = p;
}
Value ADMBaseServiceResolver::resolvedInfo() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _resolvedInfo.copy();
}
Ref<IDMDevice> ADMBaseServiceResolver::resolvedDevice() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _device;
}
Value ADMBaseServiceResolver::lastError() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _lastError.copy();
}
void ADMBaseServiceResolver::setLastError(const Value& e) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _lastError = e;
}
void ADMBaseServiceResolver::setResolvedInfo(const Value& info, const Ref<IDMDevice>& device) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _resolvedInfo = info;
  _device = device;
}

// Clears what an earlier run left and sets the new request under one lock. Must come before
// setupTimer, which reads the run loop, modes and timeout stored here.
void ADMBaseServiceResolver::resolveService(const Ref<ADMServiceInfo>&, double timeout, const Value& parameters,
                                            const Ref<zk::ns::RunLoop>& runLoop,
                                            const std::vector<std::string>& modes) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _lastError = Value();
  _isResolving = true;
  _runLoop = runLoop;
  _modes = modes;
  _timeout = timeout;
  _parameters = parameters;
  _resolvedInfo = Value();
  _device = nullptr;
}

// The flag is cleared before the wake-up, so a woken thread already sees that resolving has ended.
// Waiters are woken after _lock is released.
void ADMBaseServiceResolver::stop() {
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    _isResolving = false;
    removeTimer();
  }
  wakeWaiters();
}

void ADMBaseServiceResolver::setupTimer() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // Without a run loop or modes there is no timeout: attempts go on until one succeeds, one throws
  // or stop is called.
  if (!_runLoop || _modes.empty()) return;
  // The timer holds the resolver until it fires or is invalidated.
  auto self = std::static_pointer_cast<ADMBaseServiceResolver>(shared_from_this());
  _timer = zk::ns::Timer::withDelay(_timeout, 0, [self](zk::ns::Timer&) { self->timeoutDidFire(); });
  for (const std::string& m : _modes) _runLoop->addTimer(_timer, m);
}

void ADMBaseServiceResolver::removeTimer() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (_timer) _timer->invalidate();
  _timer = nullptr;
}

// Clearing the flag and storing the error under one lock makes the timeout final: a late
// failAttempt no longer overwrites it. The delegate is called after the lock is released, so it
// may call back into the resolver or wait on another thread that does.
void ADMBaseServiceResolver::timeoutDidFire() {
  auto self = std::static_pointer_cast<ADMServiceResolver>(shared_from_this());
  std::shared_ptr<ADMServiceResolverDelegate> d;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    _timer = nullptr;
    _isResolving = false;
    _lastError = DMErrorDictionary(-1, kDMResolvingTimedOut);
    d = _delegate.lock();
  }
  wakeWaiters();
  if (d) d->serviceResolverDidFinish(self);
}

// ---- threaded ----

Ref<ADMServiceInfo> ADMThreadedServiceResolver::serviceInfo() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _serviceInfo.lock();
}
void ADMThreadedServiceResolver::setServiceInfo(const Ref<ADMServiceInfo>& info) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _serviceInfo = info;
}

void ADMThreadedServiceResolver::findService() {
  throw zk::ns::NotImplemented("-[ADMThreadedServiceResolver findService]: not implemented");
}

// Tells whether a thread was started and stop has not been called since. A timeout does not change
// it.
bool ADMThreadedServiceResolver::isValid() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _haveThread;
}

// Does not join the thread, which may be the caller, as in the generic findService. The thread
// ends by itself when it next checks isResolving.
void ADMThreadedServiceResolver::stop() {
  ADMBaseServiceResolver::stop();
  std::lock_guard<std::recursive_mutex> g(_lock);
  _haveThread = false;
}

void ADMThreadedServiceResolver::wakeWaiters() {
  std::lock_guard<std::mutex> g(_waitMutex);
  ++_wakeCount;
  _waitCv.notify_all();
}

bool ADMThreadedServiceResolver::waitBetweenAttempts() {
  std::unique_lock<std::mutex> lk(_waitMutex);
  uint64_t seen = _wakeCount;
  uint64_t deadline = zk::clock::nowMicros() + 1'000'000;
  return !zk::ns::waitUntil(_waitCv, lk, deadline, [&] { return _wakeCount != seen || !_isResolving.load(); });
}

// Records the error only while resolving, so the timeout's error stays. Any stored error makes the
// thread try again.
void ADMThreadedServiceResolver::failAttempt(const Value& error) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (_isResolving) _lastError = error;
}

// Runs on the run loop after a success. It leaves _isResolving set and the timeout timer armed;
// stop is what clears both.
void ADMThreadedServiceResolver::handleDispatchTimer() {
  auto d = delegate();
  if (d) d->serviceResolverDidFinish(std::static_pointer_cast<ADMServiceResolver>(shared_from_this()));
}

void ADMThreadedServiceResolver::resolveService(const Ref<ADMServiceInfo>& service, double timeout,
                                                const Value& parameters, const Ref<zk::ns::RunLoop>& runLoop,
                                                const std::vector<std::string>& modes) {
  // Held for the call: a synchronous failure report may make the delegate
  // let the resolver go.
  auto self = std::static_pointer_cast<ADMThreadedServiceResolver>(shared_from_this());
  ADMBaseServiceResolver::resolveService(service, timeout, parameters, runLoop, modes);
  setupTimer();
  setServiceInfo(service);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The thread's own reference, given back when it ends.
  auto* arg = new Ref<ADMThreadedServiceResolver>(self);
  pthread_t thread{};
  int err;
  {
    // Held across thread creation so that the new thread, which needs _lock for its first step,
    // cannot get ahead of _haveThread. Otherwise a quick success could find isValid false and go
    // unreported.
    std::lock_guard<std::recursive_mutex> g(_lock);
    err = DMCreateThread(&thread, &attr, DMServiceResolvingProc, arg);
    if (err == 0) {
      _resolvingThread = thread;
      _haveThread = true;
    }
  }
  if (err != 0) {
    DM_LOG("errors", "ServiceResolver: system error, cannot create work thread.");
    setLastError(DMErrorDictionary(err, kDMResolvingThreadFailed));
    // No thread took over the reference, so it is freed here; on success DMServiceResolvingProc
    // frees it.
    delete arg;
    if (auto d = delegate()) d->serviceResolverDidFinish(self);
  }
  pthread_attr_destroy(&attr);
}

void* DMServiceResolvingProc(void* arg) {
  std::unique_ptr<Ref<ADMThreadedServiceResolver>> hold(static_cast<Ref<ADMThreadedServiceResolver>*>(arg));
  Ref<ADMThreadedServiceResolver> r = *hold;
  bool succeeded = false;
  for (;;) {
    {
      // Each attempt is judged by its own result: no stale error survives
      // into a later success.
      r->lock();
      // Check and reset share one lock: a timeout in between would otherwise have its error wiped
      // and the attempt could pass for a success.
      bool go = r->isResolving();
      if (go) r->setLastError(Value());
      r->unlock();
      if (!go) break;
    }
    try {
      r->findService();
    } catch (const std::exception&) {
      // An exception ends the thread with no report from here; the delegate then hears from the
      // timeout timer, if one was set.
      break;
    }
    // findService returns nothing, so a missing error is what counts as success.
    if (r->lastError().isNone()) {
      succeeded = true;
      break;
    }
    r->waitBetweenAttempts();
    if (!r->isResolving()) break;
  }
  if (succeeded) {
    // Moves the report from this thread to the run loop. The closure's reference keeps the
    // resolver alive after the thread has ended.
    auto timer = zk::ns::Timer::withDelay(0.001, 0, [r](zk::ns::Timer&) { r->handleDispatchTimer(); });
    Ref<zk::ns::RunLoop> loop = r->runLoop();
    // A stop during findService also leaves no error and looks like success; isValid is then false
    // and nothing is reported.
    for (const std::string& m : r->modes())
      if (loop && r->isValid()) loop->addTimer(timer, m);
  }
  return nullptr;
}

// ---- generic ----

void ADMGenericServiceResolver::findService() {
  Ref<ADMServiceInfo> info = serviceInfo();
  auto imp = std::dynamic_pointer_cast<ADMServiceInfoImp>(info);
  if (!imp) {
    // The service info is gone (or is not Core's): nobody is left to tell.
    stop();
    return;
  }
  auto handler = std::static_pointer_cast<ADMGenericServiceResolver>(shared_from_this());
  Ref<IDMDevice> dev = imp->locateDeviceWithHandler(handler);
  if (!dev) {
    failAttempt(DMErrorDictionary(-1, kDMResolvingNoDevice));
    return;
  }
  // Runs without the lock, as the device may take long; the handler lets it ask whether to give
  // up. The result is not checked: even an empty one counts as success.
  Value result = dev->retrieveParameters(parameters(), handler);
  lock();
  // A result that arrives after stop or a timeout is dropped. Check and store share the lock so
  // that neither can slip in between.
  if (isResolving()) setResolvedInfo(result, dev);
  unlock();
}

// The answer is the same for every device: true as soon as stop or the timeout has cleared the
// flag.
bool ADMGenericServiceResolver::isCanceledForDevice(const IDMDevice*) { return !isResolving(); }

namespace {
// Registers the class by name, which the registry's fallback needs; the registrar below adds it
// under its connection type.
zk::ns::ClassRegistrar g_genericClass(zk::ns::ClassInfo{
    "ADMGenericServiceResolver", "ADMThreadedServiceResolver",
    [] { return Ref<Object>(std::make_shared<ADMGenericServiceResolver>()); }, {},
    {"findService", "isCanceledForDevice:"}, {"connectionType", "load"}, {"ADMServiceResolver", "IDMDeviceHandler"},
    ""});
// Must stand before the registrar, which reads it during static initialization; objects in one
// file are built in order of definition.
const ADMServiceResolverClass kGenericClass{"ADMGenericServiceResolver", ADMGenericServiceResolver::connectionType(),
                                            [] { return Ref<ADMServiceResolver>(std::make_shared<ADMGenericServiceResolver>()); }};
ADMServiceResolverRegistrar g_genericRegistrar(kGenericClass);
}  // namespace

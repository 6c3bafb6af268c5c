#include "ADMServiceDiscovery.h"

#include <atomic>
#include <memory>

const std::string kDMDiscoveryInitSelector = "initWithServiceName:connectionType:";

ADMServiceDiscoveryDelegate::~ADMServiceDiscoveryDelegate() = default;

namespace {

// The class-wide state: the thread lock, the shared thread and its count.
struct SharedThreadState {
  std::recursive_mutex lock;
  Ref<ADMDiscoveryThread> thread;
  int references = 0;
  std::atomic<int> created{0};
};
SharedThreadState& shared() {
  static SharedThreadState* s = new SharedThreadState;  // lives for the whole process
  return *s;
}

struct ActionRecord {
  void* arg;
  Ref<ADMPOSIXMutex> completion;
  Ref<ADMDiscoveryThread> thread;
  DMDiscoveryAction action;
};

void ADMDiscoveryThread_DummyCallback(zk::ns::Timer&) {}

void ADMDiscoveryThread_StopRunLoop(void* loop) {
  if (loop) static_cast<zk::ns::RunLoop*>(loop)->stop();
}

// The reaper's body: stops the thread it was handed and lets it go.
void* ADMDiscoveryThread_Reaper(void* arg) {
  std::unique_ptr<Ref<ADMDiscoveryThread>> held(static_cast<Ref<ADMDiscoveryThread>*>(arg));
  (*held)->stopUnderLock();
  return nullptr;
}

// A detached reaper for the thread, made like every thread Core starts;
// false when none could be made.
bool ADMDiscoveryThread_StartReaper(const Ref<ADMDiscoveryThread>& thread) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* held = new Ref<ADMDiscoveryThread>(thread);
  pthread_t reaper;
  const int rc = DMCreateThread(&reaper, &attr, ADMDiscoveryThread_Reaper, held);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete held;
  return rc == 0;
}

void ADMDiscoveryThread_ActionCallback(const std::shared_ptr<ActionRecord>& record) {
  record->thread->lock();
  record->action(record->arg);
  record->thread->unlock();
  record->completion->unlock();
}

}  // namespace

// ---- the shared thread ----

Ref<ADMDiscoveryThread> ADMDiscoveryThread::init() {
  auto t = std::make_shared<ADMDiscoveryThread>();
  t->_lock = ADMPOSIXMutex::newRecursiveMutex();
  t->setRunDetached();
  if (t->start() != 0) return nullptr;
  return t;
}

Ref<zk::ns::RunLoop> ADMDiscoveryThread::runLoop() {
  std::lock_guard<std::mutex> g(_loopMutex);
  return _runLoop;
}

bool ADMDiscoveryThread::isOnThread() const {
  auto* self = const_cast<ADMDiscoveryThread*>(this);
  std::lock_guard<std::mutex> g(self->_loopMutex);
  return self->_runLoop && pthread_equal(_thread, pthread_self());
}

void* ADMDiscoveryThread::run() {
  // Fires at once and then every 1000 s: the loop never runs dry while no
  // back-end has a source on it.
  auto keepAlive = zk::ns::Timer::atAbsoluteTime(1000.0, 1000.0, ADMDiscoveryThread_DummyCallback);
  auto loop = zk::ns::RunLoop::current();
  {
    std::lock_guard<std::mutex> g(_loopMutex);
    _runLoop = loop;
    _thread = pthread_self();
  }
  loop->addTimer(keepAlive, zk::ns::RunLoop::defaultMode());
  giveStartSignal();
  loop->run();
  keepAlive->invalidate();
  {
    std::lock_guard<std::mutex> g(_loopMutex);
    _runLoop = nullptr;
  }
  return nullptr;
}

void* ADMDiscoveryThread::threadEntry() {
  void* r = run();
  _result = r;
  clearThread();
  giveFinishSignal();
  return r;
}

Ref<ADMPOSIXMutex> ADMDiscoveryThread::performAction(DMDiscoveryAction action, void* arg) {
  if (!action) return nullptr;
  Ref<zk::ns::RunLoop> loop = runLoop();
  if (!loop) return nullptr;  // no run loop: nothing would ever run it
  auto record = std::make_shared<ActionRecord>();
  record->completion = ADMPOSIXMutex::newMutex();
  record->arg = arg;
  record->thread = std::static_pointer_cast<ADMDiscoveryThread>(shared_from_this());
  record->action = action;
  record->completion->lock();
  // The record is shared by the timer and, through the completion lock, the
  // caller, so a caller that lets go early leaves nothing dangling.
  auto timer = zk::ns::Timer::atAbsoluteTime(zk::ns::absoluteTimeNow(), 0,
                                             [record](zk::ns::Timer&) { ADMDiscoveryThread_ActionCallback(record); });
  loop->addTimer(timer, zk::ns::RunLoop::defaultMode());
  return record->completion;
}

void ADMDiscoveryThread::signalForStop() {
  ADMWorkerThread::signalForStop();
  Ref<zk::ns::RunLoop> loop = runLoop();
  if (!loop) return;
  if (isOnThread()) {
    loop->stop();
    return;
  }
  Ref<ADMPOSIXMutex> done = performAction(ADMDiscoveryThread_StopRunLoop, loop.get());
  if (!done) return;
  // The stop action needs the lock: give up every level this thread holds,
  // wait, and take them again, so the lock ends as the caller had it.
  int depth = _lock->depthHeldByMe();
  for (int i = 0; i < depth; ++i) _lock->unlock();
  done->lock();
  done->unlock();
  for (int i = 0; i < depth; ++i) _lock->lock();
}

void ADMDiscoveryThread::stopUnderLock() {
  lock();
  if (isRunning()) stop();
  unlock();
}

// ---- back-end base ----

Ref<ADMServiceDiscoveryBase> ADMServiceDiscoveryBase::initWithServiceName(const OptString& n, const OptString& t) {
  auto b = std::make_shared<ADMServiceDiscoveryBase>();
  if (!b->initNames(n, t)) return nullptr;
  return b;
}

bool ADMServiceDiscoveryBase::initNames(const OptString& n, const OptString& t) {
  if (!n || !t) return false;
  _serviceName = *n;
  _connectionType = *t;
  return true;
}

ADMServiceDiscoveryBase::~ADMServiceDiscoveryBase() {
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    _delegate.reset();
  }
  if (_discovery) {
    try {
      _discovery->stopDiscovery();
    } catch (const zk::ns::NotImplemented&) {
    }
  }
}

std::shared_ptr<ADMServiceDiscoveryDelegate> ADMServiceDiscoveryBase::delegate() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _delegate.lock();
}

void ADMServiceDiscoveryBase::setDelegate(const std::weak_ptr<ADMServiceDiscoveryDelegate>& d) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _delegate = d;
}

void ADMServiceDiscoveryBase::setParametersToResolve(const Value& p) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _resolveParameters = p;
}

Value ADMServiceDiscoveryBase::resolveParameters() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _resolveParameters;
}

bool ADMServiceDiscoveryBase::startServiceDiscovery(Value* error) {
  if (!_discovery) {
    if (error) *error = DMErrorDictionary(-1, "Invalid discovery implementor (nil).");
    return false;
  }
  int status = _discovery->startDiscovery(_serviceName, nullptr);
  if (status == 0) return true;
  if (error) *error = DMErrorDictionary(status, "Failed to start service discovery.");
  return false;
}

void ADMServiceDiscoveryBase::stop() {
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    _delegate.reset();
  }
  if (_discovery) _discovery->stopDiscovery();
}

void ADMServiceDiscoveryBase::announceService(const Ref<ADMServiceInfo>& service, bool removed) {
  // Held for the call: a delegate let go meanwhile stays valid until it returns.
  std::shared_ptr<ADMServiceDiscoveryDelegate> d = delegate();
  if (!d) return;
  auto self = std::static_pointer_cast<IDMServiceDiscovery>(shared_from_this());
  if (removed)
    d->serviceDiscoveryDidDisappearService(self, service);
  else
    d->serviceDiscoveryDidFindService(self, service);
}

void ADMServiceDiscoveryBase::retainThread() {
  SharedThreadState& s = shared();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (!s.thread) {
    s.thread = ADMDiscoveryThread::init();
    if (!s.thread) return;  // stays without a shared thread
    ++s.created;
    s.references = 1;
    return;
  }
  ++s.references;
}

void ADMServiceDiscoveryBase::releaseThread() {
  SharedThreadState& s = shared();
  Ref<ADMDiscoveryThread> last;
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!s.thread) return;
    if (--s.references > 0) return;
    // Only take it out under the class-wide lock; an action that creates or
    // destroys a provider needs that lock while the thread is being stopped.
    last = std::move(s.thread);
    s.thread = nullptr;
  }
  if (last->isOnThread()) {
    // The last release on the shared thread itself: it cannot wait for its
    // own end, so a reaper stops it. Without a reaper its loop is told to
    // end here, and the thread finishes once the running action returns,
    // instead of running on beside the next shared thread.
    if (!ADMDiscoveryThread_StartReaper(last)) last->signalForStop();
    return;
  }
  last->stopUnderLock();
}

Ref<ADMDiscoveryThread> ADMServiceDiscoveryBase::sharedThread() {
  SharedThreadState& s = shared();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  return s.thread;
}

int ADMServiceDiscoveryBase::threadsCreated() { return shared().created.load(); }

Ref<zk::ns::RunLoop> ADMServiceDiscoveryBase::runloop() {
  auto t = sharedThread();
  return t ? t->runLoop() : nullptr;
}
int ADMServiceDiscoveryBase::lock() {
  auto t = sharedThread();
  return t ? t->lock() : -1;
}
int ADMServiceDiscoveryBase::unlock() {
  auto t = sharedThread();
  return t ? t->unlock() : -1;
}
Ref<IDMLock> ADMServiceDiscoveryBase::lockObject() {
  auto t = sharedThread();
  return t ? t->lockObject() : nullptr;
}
Ref<ADMPOSIXMutex> ADMServiceDiscoveryBase::performAction(DMDiscoveryAction action, void* arg) {
  auto t = sharedThread();
  return t ? t->performAction(action, arg) : nullptr;
}

// ---- provider base ----

Ref<ADMDiscoveryProvider> ADMDiscoveryProvider::initWithParent(ADMServiceDiscoveryBase* parent) {
  auto p = std::make_shared<ADMDiscoveryProvider>();
  if (!p->initParent(parent)) return nullptr;
  return p;
}

bool ADMDiscoveryProvider::initParent(ADMServiceDiscoveryBase* parent) {
  if (!parent) return false;
  _parent = parent;
  ADMServiceDiscoveryBase::retainThread();
  _holdsThread = true;
  return true;
}

ADMDiscoveryProvider::~ADMDiscoveryProvider() {
  resetDiscovery();
  _parameters = Value();
  if (_holdsThread) ADMServiceDiscoveryBase::releaseThread();
}

int ADMDiscoveryProvider::startDiscovery(const OptString&, const Ref<Object>&) {
  throw zk::ns::NotImplemented("-[ADMDiscoveryProvider startDiscovery:withScope:]: not implemented");
}
int ADMDiscoveryProvider::stopDiscovery() {
  throw zk::ns::NotImplemented("-[ADMDiscoveryProvider stopDiscovery]: not implemented");
}

int ADMDiscoveryProvider::initDiscovery(const OptString& serviceName, const Ref<Object>&) {
  if (!serviceName) return 1;
  _service = serviceName;
  return 0;
}

void ADMDiscoveryProvider::resetDiscovery() { _service.reset(); }

int ADMDiscoveryProvider::parameter(const char* name, void**, uint64_t* length) {
  return name && length ? 6 : 4;
}
int ADMDiscoveryProvider::setParameter(const char* name, const void* value, uint64_t length) {
  return name && value && length != 0 ? 6 : 4;
}

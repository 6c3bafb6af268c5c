/*
 * Searches for services by letting a starter thread create the back-ends, then passes what they
 * report to a delegate. A start needs a run loop and a mode; the thread stores its sessions and
 * sets the condition to started, which a stop waits for. Reports enter through addService and
 * removeService, pass the filter and leave through notifyDelegate. Because a stop holds _lock
 * while it waits for the starter, the starter and the report path do without _lock: they use
 * copies and the smaller mutexes for the schedule, the services and the sessions.
 */
#include "ADMDiscovery.h"

#include <pthread.h>

#include "ADMPlugInManager.h"
#include "zkclock.h"
#include "zkplistio.h"
#include "zktext.h"

const std::string kDMDiscoveryPerformMode = "DMDiscoveryMode";
// In seconds. The delay is next to nothing, but it moves the delegate call from the reporting
// thread into the run loop.
const double kDMDiscoveryFireInterval = 1e-06;
const std::string kDMErrorDescription = "DMErrorDescription";
const std::string kDMDiscoveryWillStartSelector = "discoveryWillStart:";
const std::string kDMDiscoveryDidStopSelector = "discoveryDidStop:";
const std::string kDMDiscoveryDidFindSelector = "discovery:didFindService:";
const std::string kDMDiscoveryDidRemoveSelector = "discovery:didRemoveService:";
const std::string kDMDiscoveryDidNotSelector = "discovery:didNotDiscover:";
const std::string kDMDiscoveryFilterDidChangeSelector = "discoveryFilterDidChange:";

ADMDiscoveryDelegate::~ADMDiscoveryDelegate() = default;

namespace {

// Guards the building of the class tables and the channel map.
std::recursive_mutex& discoveryLock() {
  // Allocated and not deleted, so the mutex stays valid for code that still runs while static
  // objects are destroyed at exit.
  static std::recursive_mutex& m = *new std::recursive_mutex;
  return m;
}

uint64_t now() { return zk::clock::nowMicros(); }

Value textOrNone(const OptString& s) { return s ? Value(*s) : Value(); }

// Going through a set also sorts the names: "b", "a", "b" becomes "a", "b". The order the client
// gave is lost.
std::vector<std::string> distinct(const std::vector<std::string>& names) {
  std::set<std::string> seen(names.begin(), names.end());
  return {seen.begin(), seen.end()};
}

Value nameList(const std::vector<std::string>& names) {
  Value list = Value::array();
  for (const std::string& n : names) list.push(n);
  return list;
}

// Two modes "a" and "b" give "{(a, b)}"; an empty list gives "{()}".
std::string modesText(const std::vector<std::string>& modes) {
  std::string s = "{(";
  for (size_t i = 0; i < modes.size(); ++i) s += (i ? ", " : "") + modes[i];
  return s + ")}";
}

}  // namespace

const std::vector<std::string>& ADMBaseDiscovery::availableConnectionTypesToDiscover() {
  std::lock_guard<std::recursive_mutex> g(discoveryLock());
  static const std::vector<std::string> types{kUSBConnectionType, kRendezvousConnectionType,
                                              kSocketConnectionType, kBluetoothConnectionType};
  return types;
}

const std::vector<std::string>& ADMBaseDiscovery::allConnectionTypes() {
  std::lock_guard<std::recursive_mutex> g(discoveryLock());
  static const std::vector<std::string> types{kUSBConnectionType, kRendezvousConnectionType, kZKIPConnectionType,
                                              kSocketConnectionType, kBluetoothConnectionType};
  return types;
}

const Value& ADMBaseDiscovery::connectionTypeToParametersMap() { return DMConnectionTypeToParametersMap(); }

// A protocol without a string entry in the map falls back to its own name, so the caller gets a
// usable name even when the file can't be read.
std::string ADMBaseDiscovery::channelNameForProtocol(const std::string& protocol) {
  static Value map;  // read once it exists; looked for again until then
  Value found;
  {
    std::lock_guard<std::recursive_mutex> g(discoveryLock());
    // The map is kept only once a dictionary was found. After a failed read it stays none, and the
    // next call reads the file again.
    if (map.isNone()) {
      Value info = zk::ns::plist::readFile(DMCoreResourcesPath() + "/SpecificInfo.plist", nullptr, {1u << 20, 16});
      Value m = info.get("REZProvider").get("Protocol2ChannelMap");
      if (m.isDict()) map = m;
    }
    found = map.get(protocol);
  }
  return found.isString() ? found.str() : protocol;
}

// An empty list is accepted, unlike a null one, and gives a discovery that starts no back-end. The
// parameter map is copied deeply so that later edits to this discovery's parameters do not reach
// the shared table.
Ref<ADMBaseDiscovery> ADMBaseDiscovery::initWithChannelNames(const DMNameList& names) {
  if (!names) return nullptr;
  auto d = std::make_shared<ADMBaseDiscovery>();
  d->_channelNames = distinct(*names);
  d->_stubPort = zk::ns::Port::make();
  d->_connectionParameters = connectionTypeToParametersMap().deepCopy();
  return d;
}

ADMBaseDiscovery::~ADMBaseDiscovery() {
  // No delegate call from here: nothing may hold a dying object.
  if (_isStarted.exchange(false)) stopSessions();
  // Does nothing when stopSessions has already reclaimed the thread, because the flag is cleared
  // there.
  reclaimStarter();
  if (_runLoop)
    for (const std::string& m : _runLoopModes) _runLoop->removePort(_stubPort, m);
  _stubPort->invalidate();
}

// Run loop -----------------------------------------------------------------

void ADMBaseDiscovery::setRunLoop(const Ref<zk::ns::RunLoop>& runLoop,
                                  const std::optional<std::set<std::string>>& modes) {
  // The lock is recursive, so the scheduling methods can read the modes, change their copy and
  // call this as one step. The port leaves the old loop's modes before the fields are overwritten,
  // as those fields are the sole record of where it was added.
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (_runLoop)
    for (const std::string& m : _runLoopModes) _runLoop->removePort(_stubPort, m);
  _runLoop = runLoop;
  _runLoopModes = modes.value_or(std::set<std::string>{});
  if (_runLoop)
    for (const std::string& m : _runLoopModes) _runLoop->addPort(_stubPort, m);
  // A new snapshot is filled first and then swapped in whole. A thread in notifyDelegate thus sees
  // either the old loop with its old modes or the new pair, not a mixture.
  auto snap = std::make_shared<Schedule>();
  snap->runLoop = _runLoop;
  snap->modes.assign(_runLoopModes.begin(), _runLoopModes.end());
  std::lock_guard<std::mutex> s(_snapMutex);
  _schedule = std::move(snap);
}

// A null run loop clears the schedule, the same loop gains a mode, and another loop replaces the
// old one with this single mode. With loop A in modes {x}, adding y on A gives {x, y}, while
// adding y on loop B leaves B with {y}.
void ADMBaseDiscovery::scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) {
  if (!mode) {
    DM_LOG("debug", "Discovery: attempt to schedule discovery in unknown mode.");
    return;
  }
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (!runLoop) {
    setRunLoop(nullptr, std::nullopt);
  } else if (runLoop == _runLoop) {
    std::set<std::string> modes = _runLoopModes;
    modes.insert(*mode);
    setRunLoop(runLoop, modes);
  } else {
    setRunLoop(runLoop, std::set<std::string>{*mode});
  }
}

void ADMBaseDiscovery::removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (!mode || !runLoop || runLoop != _runLoop) return;
  std::set<std::string> modes = _runLoopModes;
  modes.erase(*mode);
  setRunLoop(runLoop, modes);  // the run loop stays recorded, maybe with no mode
}

Ref<zk::ns::RunLoop> ADMBaseDiscovery::runLoop() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _runLoop;
}

std::set<std::string> ADMBaseDiscovery::runLoopModes() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _runLoopModes;
}

// The run loop goes first, so the snapshot is empty when stop sends its notice, and the delegate
// hears of the stop directly on the calling thread.
void ADMBaseDiscovery::invalidate() {
  setRunLoop(nullptr, std::nullopt);
  stop();
}

// Delegate, filter, parameters ---------------------------------------------

std::shared_ptr<ADMDiscoveryDelegate> ADMBaseDiscovery::delegate() {
  std::lock_guard<std::mutex> s(_snapMutex);
  return _delegate.lock();
}

void ADMBaseDiscovery::setDelegate(const std::shared_ptr<ADMDiscoveryDelegate>& delegate) {
  std::lock_guard<std::mutex> s(_snapMutex);
  _delegate = delegate;
}

Ref<ADMDiscoveryFilter> ADMBaseDiscovery::filter() {
  std::lock_guard<std::mutex> s(_snapMutex);
  return _filter;
}

// Setting the filter already in place gives no notice. The notice is sent after _snapMutex is
// released, because notifyDelegate locks that same non-recursive mutex. A running discovery uses
// the new filter from its next report on.
void ADMBaseDiscovery::setFilter(const Ref<ADMDiscoveryFilter>& filter) {
  Ref<ADMDiscoveryFilter> old;
  {
    std::lock_guard<std::mutex> s(_snapMutex);
    if (filter == _filter) return;
    old = _filter;
    _filter = filter;
  }
  DM_LOG("debug", "Discovery: discovery %@ did change filter %@  to filter '%@'", self(), old, filter);
  notifyDelegate(Op::FilterDidChange, nullptr, Value());
}

// A list replaces the entry of the connection type and a null list removes it. A start copies the
// parameters, so a change made while the discovery runs counts from the next start.
void ADMBaseDiscovery::setParametersToResolve(const DMNameList& parameters, const OptString& connectionType) {
  if (!connectionType) return;
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (parameters)
    _connectionParameters.set(*connectionType, nameList(*parameters));
  else if (zk::ns::Dict* d = _connectionParameters.dic())
    d->remove(*connectionType);
}

void ADMBaseDiscovery::setConnectionsParametersToResolve(const Value& parameters) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (parameters.same(_connectionParameters)) return;
  // Anything but a dictionary empties the parameters. The deep copy keeps later edits of the
  // caller's value out of this one.
  _connectionParameters = parameters.isDict() ? parameters.deepCopy() : Value::dict();
}

Value ADMBaseDiscovery::connectionsParametersToResolve() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _connectionParameters.deepCopy();
}

std::vector<std::string> ADMBaseDiscovery::availableConnectionTypes() { return availableConnectionTypesToDiscover(); }

bool ADMBaseDiscovery::isStarted() { return _isStarted.load(); }

// Delegate calls -----------------------------------------------------------

void ADMBaseDiscovery::callDelegate(Op op, const Ref<ADMServiceInfo>& service, const Value& error) {
  // Indexed by the numeric value of Op, so this order must match the order of the enumerators. A
  // new operation needs its selector here at the same position, and a case in the switch below.
  static const std::string* const selectors[] = {&kDMDiscoveryWillStartSelector, &kDMDiscoveryDidStopSelector,
                                                 &kDMDiscoveryDidFindSelector,   &kDMDiscoveryDidRemoveSelector,
                                                 &kDMDiscoveryDidNotSelector,    &kDMDiscoveryFilterDidChangeSelector};
  // Held for the call: a delegate let go meanwhile stays valid until it returns.
  std::shared_ptr<ADMDiscoveryDelegate> d = delegate();
  if (!d || !d->answersDiscoveryOperation(*selectors[static_cast<int>(op)])) return;
  Ref<ADMDiscovery> me = self();
  switch (op) {
    case Op::WillStart: d->discoveryWillStart(me); break;
    case Op::DidStop: d->discoveryDidStop(me); break;
    case Op::DidFind: d->discoveryDidFindService(me, service); break;
    case Op::DidRemove: d->discoveryDidRemoveService(me, service); break;
    case Op::DidNot: d->discoveryDidNotDiscover(me, error); break;
    case Op::FilterDidChange: d->discoveryFilterDidChange(me); break;
  }
}

// The schedule is copied under _snapMutex and used after it is released, since a direct call runs
// the delegate's code, which may call delegate() or filter() and need that mutex.
void ADMBaseDiscovery::notifyDelegate(Op op, const Ref<ADMServiceInfo>& service, const Value& error) {
  std::shared_ptr<const Schedule> snap;
  {
    std::lock_guard<std::mutex> s(_snapMutex);
    snap = _schedule;
  }
  // Without a run loop, or with one but no mode to deliver in, the call is
  // made here: a notice left in a loop with no mode would never arrive.
  if (!snap->runLoop || snap->modes.empty()) {
    callDelegate(op, service, error);
    return;
  }
  // The timer keeps the discovery alive until it fires; the delegate is
  // looked up only then.
  Ref<ADMBaseDiscovery> me = self();
  auto timer = zk::ns::Timer::withDelay(kDMDiscoveryFireInterval, 0, [me, op, service, error](zk::ns::Timer&) {
    me->callDelegate(op, service, error);
  });
  // The same timer goes into each recorded mode, so the notice can be delivered in whichever of
  // them the loop runs next.
  for (const std::string& m : snap->modes) snap->runLoop->addTimer(timer, m);
}

// Starting and stopping ----------------------------------------------------

void ADMBaseDiscovery::setCondition(int condition) {
  std::lock_guard<std::mutex> g(_conditionMutex);
  _condition = condition;
  _conditionChanged.notify_all();
}

void ADMBaseDiscovery::waitForCondition(int condition) {
  std::unique_lock<std::mutex> g(_conditionMutex);
  // The predicate is checked before sleeping and after each wake-up, so a condition set before the
  // wait began isn't missed. There is no time limit: the wait relies on startLocked or
  // performDiscovery setting the condition.
  _conditionChanged.wait(g, [&] { return _condition == condition; });
}

void ADMBaseDiscovery::refuse(const std::string& description) {
  Value error = Value::dict();
  error.set(kDMErrorDescription, description);
  notifyDelegate(Op::DidNot, nullptr, error);
}

void ADMBaseDiscovery::scheduleDiscovery() { scheduleDiscoveryForConnectionTypes(std::nullopt); }

namespace {
// Handed over through the void pointer of the thread call. The body is a function made inside a
// member of the discovery, because starterProc is a free function and performDiscovery is private.
struct StartArgs {
  Ref<ADMBaseDiscovery> discovery;  // the starter thread owns the discovery
  std::vector<std::string> types;
  Value parameters;
  std::function<void(StartArgs&)> body;
};
// Takes ownership of the arguments and frees them on return, and with them the thread's reference
// to the discovery. If that was the last one, the destructor runs on this very thread.
void* starterProc(void* arg) {
  std::unique_ptr<StartArgs> a(static_cast<StartArgs*>(arg));
  a->body(*a);
  return nullptr;
}
}  // namespace

void ADMBaseDiscovery::scheduleDiscoveryForConnectionTypes(const DMNameList& types) {
  // Refusals reach the delegate after _lock is given back: a factory's relay
  // takes the factory's lock, which is taken before this one elsewhere.
  std::optional<std::string> refusal;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    refusal = startLocked(types);
  }
  if (refusal) refuse(*refusal);
}

// The caller must hold _lock. No text means the discovery counts as started, even when the thread
// could not be made; a text means nothing was changed.
std::optional<std::string> ADMBaseDiscovery::startLocked(const DMNameList& types) {
  if (_isStarted) {
    DM_LOG("warnings", "Discovery: Attempt to schedule alredy runned discovery %@.", self());
    return std::string("Discovery running allready");
  }
  if (!_runLoop || _runLoopModes.empty()) {
    std::vector<std::string> modes(_runLoopModes.begin(), _runLoopModes.end());
    DM_LOG("warnings",
           "Discovery:  discovery %@ is not started because run loop or modes are nil (run loop %p, modes %@).",
           self(), static_cast<const void*>(_runLoop.get()), _runLoop ? modesText(modes) : std::string("(null)"));
    return std::string("Discovery is not scheduled in any run loop or mode");
  }
  // Reset before the thread exists, so that a wait can't be satisfied by the state of an earlier
  // run.
  setCondition(kDMDiscoverySessionsNotStarted);
  // Must be true before the thread is made, because performDiscovery gives up at its first type
  // when it reads false. The will-start notice is also handed over before a back-end can exist to
  // report a service.
  _isStarted = true;
  DM_LOG("debug", "Discovery: discovery %@ will start.", self());
  notifyDelegate(Op::WillStart, nullptr, Value());
  // The thread gets its own copy of the parameters. Reading them from the field would need _lock,
  // which a stop holds while it waits for this thread.
  auto* args = new StartArgs{self(), types.value_or(availableConnectionTypes()), _connectionParameters.deepCopy(),
                             [](StartArgs& a) { a.discovery->performDiscovery(a.types, a.parameters); }};
  // Joinable: stop reclaims it, so that no starter outlives its discovery's
  // use (one still ending at exit counts as a leak).
  pthread_t thread;
  int err = DMCreateThread(&thread, nullptr, starterProc, args);
  if (err == 0) {
    std::lock_guard<std::mutex> c(_conditionMutex);
    _starter = thread;
    _haveStarter = true;
  } else {
    // No starter: the discovery runs with no back-end, so that stop and a
    // synchronous wait still end.
    delete args;
    DM_LOG("errors", "Discovery: discovery %@ could not start its starter thread (%d).", self(), err);
    setCondition(kDMDiscoverySessionsAreStarted);
  }
  return std::nullopt;
}

// Runs on the starter thread and tries one back-end for each pair of type and channel name: 4
// types and 2 names give at most 8. A type without a suitable class or initializer is skipped, as
// is a pair whose back-end can't be made or started.
void ADMBaseDiscovery::performDiscovery(const std::vector<std::string>& types, const Value& parameters) {
  std::map<std::string, std::map<std::string, Ref<IDMServiceDiscovery>>> started;
  Ref<ADMPlugInManager> pm = ADMPlugInManager::sharedManager();
  // The back-ends are given a weak reference, so that the sessions held by the discovery do not in
  // turn hold the discovery.
  std::weak_ptr<ADMServiceDiscoveryDelegate> me =
      std::static_pointer_cast<ADMServiceDiscoveryDelegate>(self());
  for (const std::string& type : types) {
    // A stop clears the flag before it waits, so a long start ends early here. Back-ends started
    // by then are still stored below, where the stop finds them.
    if (!_isStarted) break;
    const zk::ns::ClassInfo* cls =
        pm->implementorForProtocol("IDMServiceDiscovery", Value::dict({{kDMServiceConnectionType.c_str(), type}}));
    if (!cls) continue;
    auto it = cls->initializers.find(kDMDiscoveryInitSelector);
    if (it == cls->initializers.end()) continue;
    // The pointer form of any_cast yields null for an initializer of another type, where the
    // reference form would throw.
    const auto* make = std::any_cast<DMDiscoveryInitializer>(&it->second);
    if (!make) continue;
    std::map<std::string, Ref<IDMServiceDiscovery>> byName;
    for (const std::string& name : _channelNames) {
      if (!_isStarted) break;
      Ref<IDMServiceDiscovery> backEnd = (*make)(name, type);
      if (!backEnd) continue;
      // Parameters and delegate are set before the start, since a back-end may announce a service
      // while it is starting.
      backEnd->setParametersToResolve(parameters.get(type));
      backEnd->setDelegate(me);
      if (backEnd->startServiceDiscovery(nullptr)) {
        DM_LOG("debug", "Discovery: started the discovery session for '%@' connection, service '%@'", type, name);
        byName[name] = backEnd;
      }
    }
    if (!byName.empty()) started[type] = std::move(byName);
  }
  {
    // The sessions must be stored before the condition is set. A stop that woke earlier would take
    // an empty map and leave the back-ends running.
    std::lock_guard<std::mutex> g(_conditionMutex);
    _discoverySessions = std::move(started);
  }
  setCondition(kDMDiscoverySessionsAreStarted);
}

void ADMBaseDiscovery::reclaimStarter() {
  pthread_t thread;
  {
    std::lock_guard<std::mutex> g(_conditionMutex);
    if (!_haveStarter) return;
    thread = _starter;
    // Cleared under the mutex, so that one caller alone takes the thread; joining it twice would
    // be undefined. The join itself comes after the mutex is released, because the starter locks
    // it too.
    _haveStarter = false;
  }
  // The starter may hold the last reference: then this runs on it.
  if (pthread_equal(thread, pthread_self()))
    pthread_detach(thread);
  else
    pthread_join(thread, nullptr);
}

// To be called after a start, by whoever turned _isStarted from true to false. Without a start the
// condition would not be reached and the wait would not end.
void ADMBaseDiscovery::stopSessions() {
  waitForCondition(kDMDiscoverySessionsAreStarted);
  reclaimStarter();
  std::map<std::string, std::map<std::string, Ref<IDMServiceDiscovery>>> sessions;
  {
    std::lock_guard<std::mutex> g(_conditionMutex);
    // The sessions are moved out first, so the back-ends are stopped without _conditionMutex held.
    // Resetting the condition in the same step leaves the discovery ready for another start.
    sessions.swap(_discoverySessions);
    _condition = kDMDiscoverySessionsNotStarted;
  }
  for (auto& [type, byName] : sessions)
    for (auto& [name, backEnd] : byName) backEnd->stop();
}

// The exchange lets one of several callers through; the others, and a stop without a start, return
// with no notice. Holding _lock until the back-ends have stopped keeps a new start from mixing
// with the old sessions.
void ADMBaseDiscovery::stop() {
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (!_isStarted.exchange(false)) return;
    stopSessions();
  }
  DM_LOG("debug", "Discovery: discovery %@ did stop", self());
  notifyDelegate(Op::DidStop, nullptr, Value());
}

std::map<std::string, std::vector<std::string>> ADMBaseDiscovery::sessionNames() {
  std::lock_guard<std::mutex> g(_conditionMutex);
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [type, byName] : _discoverySessions)
    for (auto& [name, backEnd] : byName) out[type].push_back(name);
  return out;
}

// Synchronous discovery ----------------------------------------------------

std::optional<DMServiceList> ADMBaseDiscovery::performDiscoveryWithTimeout(double seconds) {
  return performDiscoveryForConnectionTypes(availableConnectionTypes(), seconds);
}

std::optional<DMServiceList> ADMBaseDiscovery::performDiscoveryForConnectionTypes(const DMNameList& types,
                                                                                  double seconds) {
  Ref<zk::ns::RunLoop> keptLoop;
  std::set<std::string> keptModes;
  // setRunLoop moves _stubPort over to the current loop. This second port stays in the client's
  // loop meanwhile, so that its first mode doesn't lose its port.
  Ref<zk::ns::Port> keptPort = zk::ns::Port::make();
  Ref<zk::ns::RunLoop> current = zk::ns::RunLoop::current();
  bool refused;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    refused = _isStarted.load();
    if (!refused) {
      {
        std::lock_guard<std::mutex> s(_serviceLock);
        // An existing map is what makes addService collect. Outside a synchronous discovery the
        // optional is empty and services are just reported.
        _services.emplace();
      }
      keptLoop = _runLoop;
      keptModes = _runLoopModes;
      if (keptLoop && !keptModes.empty()) keptLoop->addPort(keptPort, *keptModes.begin());
      // The private mode is run by this method alone, so delegate calls arrive on the calling
      // thread, during the waits below.
      setRunLoop(current, std::set<std::string>{kDMDiscoveryPerformMode});
      startLocked(types);  // a run loop and a mode are recorded now
      waitForCondition(kDMDiscoverySessionsAreStarted);
    }
  }
  if (refused) {
    DM_LOG("warnings", "Discovery: attempt to perform alredy runned discovery %@.", self());
    refuse("Discovery running allready");
    return std::nullopt;
  }
  {
    std::lock_guard<std::mutex> s(_serviceLock);
    // Set after the back-ends have started, so the time taken to start them does not use up the
    // wait.
    _lastServiceComeDate = now();
  }
  // Zero, negative and NaN seconds give no wait. The cap of 1e9 seconds makes at most 1e15
  // microseconds, which fits the integer and leaves room for the addition below.
  const uint64_t wait = seconds > 0 ? static_cast<uint64_t>(std::min(seconds, 1e9) * 1e6) : 0;
  // Waits until a full interval has passed since the latest service. With 2 seconds and a last
  // service at 5,000,000, a pass at 6,500,000 runs the loop for 0.5 seconds; a service arriving at
  // 6,800,000 moves the end to 8,800,000. The time is worked out again on each pass because
  // runMode may return early.
  for (;;) {
    uint64_t last;
    {
      std::lock_guard<std::mutex> s(_serviceLock);
      last = _lastServiceComeDate.value_or(0);
    }
    uint64_t t = now();
    if (last + wait <= t) break;
    current->runMode(kDMDiscoveryPerformMode, static_cast<double>(last + wait - t) / 1e6);
  }
  std::map<std::string, Ref<ADMServiceInfo>> found;
  stop();  // its notice waits in the private mode
  // Restored before the pending calls are delivered, so reports that come from now on go to the
  // client's own loop.
  setRunLoop(keptLoop, keptModes);
  // Delivers the calls still pending in the private mode, the stop notice
  // among them; without _lock, as the relays of a factory take its lock.
  while (current->runMode(kDMDiscoveryPerformMode, 0) == zk::ns::RunLoop::Result::HandledSource) {
  }
  {
    keptPort->invalidate();
    std::lock_guard<std::mutex> s(_serviceLock);
    _lastServiceComeDate.reset();
    // The map is taken out under _serviceLock and the optional emptied, so a late report can't
    // change the result.
    if (_services) found.swap(*_services);
    _services.reset();
  }
  DMServiceList out;
  // The map's order makes the result sorted by lower-cased URI and then by service name, not by
  // time of arrival.
  for (auto& [key, service] : found) out.push_back(service);
  return out;
}

// Reports from the back-ends -----------------------------------------------

std::string ADMBaseDiscovery::serviceKey(const OptString& uri, const Ref<ADMServiceInfo>& service) {
  return zk::ns::text::lower(uri.value_or("")) + '\n' + service->serviceName().value_or("");
}

void ADMBaseDiscovery::serviceDiscoveryDidFindService(const Ref<IDMServiceDiscovery>&,
                                                      const Ref<ADMServiceInfo>& service) {
  addService(service);
}

void ADMBaseDiscovery::serviceDiscoveryDidDisappearService(const Ref<IDMServiceDiscovery>&,
                                                           const Ref<ADMServiceInfo>& service) {
  removeService(service);
}

// A service the filter turns down is neither collected nor reported, and does not extend a
// synchronous wait.
void ADMBaseDiscovery::addService(const Ref<ADMServiceInfo>& service) {
  if (!service) return;
  if (Ref<ADMDiscoveryFilter> f = filter(); f && !f->isAcceptedService(service)) return;
  // The URI once and first: making one may ask the device, and a device
  // that answers no ID would leave an accepted service marked unavailable.
  OptString uri = service->uri();
  std::string key = serviceKey(uri, service);
  if (auto imp = std::dynamic_pointer_cast<ADMServiceInfoImp>(service)) imp->setServiceState(1);
  {
    std::lock_guard<std::mutex> s(_serviceLock);
    // The first object stored under a key stays; a repeated announcement does not replace it,
    // though the delegate is told of it again.
    if (_services) _services->emplace(key, service);
    // Also for a repeated service: each announcement extends a synchronous
    // wait, as specified, so a back-end that repeats keeps it open.
    _lastServiceComeDate = now();
  }
  DM_LOG("debug", "Discovery: discovery %@ did find service %@ for device '%@'", self(), service, textOrNone(uri));
  notifyDelegate(Op::DidFind, service, Value());
}

// The filter is asked here too, so a service that the present filter turns down stays in the
// collected list and its removal isn't reported. Unlike a find, a removal leaves the time of the
// last service alone and so does not extend a synchronous wait.
void ADMBaseDiscovery::removeService(const Ref<ADMServiceInfo>& service) {
  if (!service) return;
  if (Ref<ADMDiscoveryFilter> f = filter(); f && !f->isAcceptedService(service)) return;
  OptString uri = service->uri();
  std::string key = serviceKey(uri, service);
  if (auto imp = std::dynamic_pointer_cast<ADMServiceInfoImp>(service)) imp->setServiceState(2);
  {
    std::lock_guard<std::mutex> s(_serviceLock);
    if (_services) _services->erase(key);
  }
  DM_LOG("debug", "Discovery: discovery %@ did remove service %@ for device '%@'", self(), service, textOrNone(uri));
  notifyDelegate(Op::DidRemove, service, Value());
}

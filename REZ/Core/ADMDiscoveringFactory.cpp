/*
 * Runs one lazily made discovery behind a factory and turns its callbacks into delegate calls and
 * notifications sent in the factory's own name. Calls go down through discoveryModel(), which
 * builds the discovery when there is none; reports come back up through the relays. New names mean
 * a new discovery, so its settings are carried over by hand. The recursive _lock guards the
 * discovery, the delegate and its flags, and in the derived factory also the names and run-loop
 * modes. A process-wide list under its own mutex holds the channel classes. Factories must be
 * owned by a shared_ptr, because shared_from_this() is used throughout.
 */
#include "ADMDiscoveringFactory.h"

#include "ADMPlugInManager.h"

const std::string kDMDiscoveryWillStartNotification = "DMDiscoveryWillStartNotification";
const std::string kDMDiscoveryDidStopNotification = "DMDiscoveryDidStopNotification";
const std::string kDMDiscoveryDidFindServiceNotification = "DMDiscoveryDidFindServiceNotification";
const std::string kDMDiscoveryDidRemoveServiceNotification = "DMDiscoveryDidRemoveServiceNotification";
const std::string kDMDiscoveryDidNotDiscoverNotification = "DMDiscoveryDidNotDiscoverNotification";
const std::string kDMDiscoveryFilterDidChangeNotification = "DMDiscoveryFilterDidChangeNotification";
const std::string kDMServiceInfoKey = "DMServiceInfoKey";
const std::string kDMPrintChannelName = "Print";
const std::string kDMConfigUploadChannelName = "ZK-CONFIGURATION-UPLOAD";
const std::string kDMConfigDownloadChannelName = "ZK-CONFIGURATION-DOWNLOAD";
const std::string kDMEchoChannelName = "Echo";
const std::string kDMEWSChannelName = "Embedded Web Server";
const std::string kDMVRLChannelName = "VRL";
const std::string kDMDuplexChannelInitSelector = "initWithServiceInfo:channelName:";

// The discovering base ------------------------------------------------------

std::string ADMDiscoveringFactory::channelNameForProtocol(const std::string& protocol) {
  return ADMBaseDiscovery::channelNameForProtocol(protocol);
}

// discoveryModel() hands out shared references, so the discovery can outlive the factory.
// Detaching it here leaves it no delegate that is already gone.
ADMDiscoveringFactory::~ADMDiscoveringFactory() {
  if (_discoveryModel) _discoveryModel->setDelegate(nullptr);
}

// A subclass must override this before discoveryModel() has to build a discovery, since that is
// where the names are asked for and where this exception would surface.
std::vector<std::string> ADMDiscoveringFactory::channelNamesToDiscover() {
  throw zk::ns::NotImplemented("ADMDiscoveringFactory channelNamesToDiscover");
}

Ref<ADMBaseDiscovery> ADMDiscoveringFactory::discoveryModel() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (!_discoveryModel) {
    _discoveryModel = ADMBaseDiscovery::initWithChannelNames(channelNamesToDiscover());
    // shared_from_this() yields the common base, hence the cast across to the delegate interface.
    // It throws when no shared_ptr owns the factory, so the discovery cannot be made from a
    // constructor.
    _discoveryModel->setDelegate(std::dynamic_pointer_cast<ADMDiscoveryDelegate>(shared_from_this()));
  }
  return _discoveryModel;
}

// Swaps in a discovery for the new names. With empty names none is left, and the next
// discoveryModel() call builds one from channelNamesToDiscover(). Only a replacement made here
// takes over the old filter, run loop and parameters.
void ADMDiscoveringFactory::resetChannelNamesToDiscover(const std::vector<std::string>& names) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  Ref<ADMBaseDiscovery> old = _discoveryModel;
  Ref<ADMBaseDiscovery> fresh;
  if (!names.empty()) {
    fresh = ADMBaseDiscovery::initWithChannelNames(names);
    if (old) {
      fresh->setFilter(old->filter());
      fresh->setRunLoop(old->runLoop(), old->runLoopModes());
      fresh->setConnectionsParametersToResolve(old->connectionsParametersToResolve());
    }
    fresh->setDelegate(std::dynamic_pointer_cast<ADMDiscoveryDelegate>(shared_from_this()));
  }
  // The old discovery loses its delegate before it is invalidated, so nothing it reports while
  // shutting down is relayed as news from the factory.
  if (old) {
    old->setDelegate(nullptr);
    old->invalidate();
  }
  _discoveryModel = fresh;
}

// Holding _lock over both the lookup and the call keeps a reset on another thread from swapping
// the discovery in between. discoveryModel() takes the same lock again, which is why it is
// recursive.
void ADMDiscoveringFactory::scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  discoveryModel()->scheduleInRunLoop(runLoop, mode);
}

void ADMDiscoveringFactory::removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  discoveryModel()->removeFromRunLoop(runLoop, mode);
}

std::shared_ptr<ADMDiscoveryDelegate> ADMDiscoveringFactory::delegate() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _delegate.lock();
}

// Asks the delegate once which operations it answers and keeps the replies as flags, so the relays
// need not ask at each event. If its answers change, set null first and then the delegate again.
// The reference is weak: the caller must keep the delegate alive.
void ADMDiscoveringFactory::setDelegate(const std::shared_ptr<ADMDiscoveryDelegate>& delegate) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (delegate && delegate == _delegate.lock()) return;  // not asked anew
  _delegate = delegate;
  // Cleared before the null check, so removing a delegate also removes the answers of the previous
  // one.
  _flags = {};
  if (!delegate) return;
  _flags.delegateWillStartSelector = delegate->answersDiscoveryOperation(kDMDiscoveryWillStartSelector);
  _flags.delegateDidStopSelector = delegate->answersDiscoveryOperation(kDMDiscoveryDidStopSelector);
  _flags.delegateDidFindSelector = delegate->answersDiscoveryOperation(kDMDiscoveryDidFindSelector);
  _flags.delegateDidRemoveSelector = delegate->answersDiscoveryOperation(kDMDiscoveryDidRemoveSelector);
  _flags.delegateErrorSelector = delegate->answersDiscoveryOperation(kDMDiscoveryDidNotSelector);
  _flags.delegateFilterDidChange = delegate->answersDiscoveryOperation(kDMDiscoveryFilterDidChangeSelector);
}

_DMDiscoveryDelegateFlags ADMDiscoveringFactory::flags() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _flags;
}

// This and the forwarders below hold _lock only inside discoveryModel(). The returned reference
// keeps the discovery alive for the length of the call even if a reset replaces it, and a long
// performDiscoveryWithTimeout() does not hold the factory's lock while it waits.
void ADMDiscoveringFactory::setParametersToResolve(const DMNameList& parameters, const OptString& connectionType) {
  discoveryModel()->setParametersToResolve(parameters, connectionType);
}
void ADMDiscoveringFactory::scheduleDiscovery() { discoveryModel()->scheduleDiscovery(); }
void ADMDiscoveringFactory::scheduleDiscoveryForConnectionTypes(const DMNameList& types) {
  discoveryModel()->scheduleDiscoveryForConnectionTypes(types);
}
void ADMDiscoveringFactory::stop() { discoveryModel()->stop(); }
std::optional<DMServiceList> ADMDiscoveringFactory::performDiscoveryWithTimeout(double seconds) {
  return discoveryModel()->performDiscoveryWithTimeout(seconds);
}
std::optional<DMServiceList> ADMDiscoveringFactory::performDiscoveryForConnectionTypes(const DMNameList& types,
                                                                                       double seconds) {
  return discoveryModel()->performDiscoveryForConnectionTypes(types, seconds);
}
std::vector<std::string> ADMDiscoveringFactory::availableConnectionTypes() {
  return discoveryModel()->availableConnectionTypes();
}
Ref<ADMDiscoveryFilter> ADMDiscoveringFactory::filter() { return discoveryModel()->filter(); }
void ADMDiscoveringFactory::setFilter(const Ref<ADMDiscoveryFilter>& filter) { discoveryModel()->setFilter(filter); }

// Each relay reads its flag and the delegate under the lock, calls outside
// it, then posts its notification whether or not a delegate was called.
#define DM_RELAY(flag, notification, info, call)                            \
  std::shared_ptr<ADMDiscoveryDelegate> d;                                  \
  bool answers;                                                             \
  {                                                                         \
    std::lock_guard<std::recursive_mutex> g(_lock);                         \
    answers = _flags.flag;                                                  \
    d = _delegate.lock();                                                   \
  }                                                                         \
  Ref<ADMDiscovery> me = self();                                            \
  if (answers && d) d->call;                                                \
  zk::ns::NotificationCenter::defaultCenter().post(notification, me, info);

// The discovery passed in is ignored: delegate and observers get the factory as the sender. The
// strong reference made in the relay also keeps the factory alive until the notification is
// posted.
void ADMDiscoveringFactory::discoveryWillStart(const Ref<ADMDiscovery>&) {
  DM_RELAY(delegateWillStartSelector, kDMDiscoveryWillStartNotification, Value(), discoveryWillStart(me));
}
void ADMDiscoveringFactory::discoveryDidStop(const Ref<ADMDiscovery>&) {
  DM_RELAY(delegateDidStopSelector, kDMDiscoveryDidStopNotification, Value(), discoveryDidStop(me));
}
// The delegate receives the service directly, while observers find the same object in the
// dictionary under kDMServiceInfoKey.
void ADMDiscoveringFactory::discoveryDidFindService(const Ref<ADMDiscovery>&, const Ref<ADMServiceInfo>& service) {
  Value info = Value::dict({{kDMServiceInfoKey.c_str(), Value::object(service)}});
  DM_RELAY(delegateDidFindSelector, kDMDiscoveryDidFindServiceNotification, info,
           discoveryDidFindService(me, service));
}
void ADMDiscoveringFactory::discoveryDidRemoveService(const Ref<ADMDiscovery>&, const Ref<ADMServiceInfo>& service) {
  Value info = Value::dict({{kDMServiceInfoKey.c_str(), Value::object(service)}});
  DM_RELAY(delegateDidRemoveSelector, kDMDiscoveryDidRemoveServiceNotification, info,
           discoveryDidRemoveService(me, service));
}
// The error itself serves as the notification's info, without a dictionary around it as the
// service relays have.
void ADMDiscoveringFactory::discoveryDidNotDiscover(const Ref<ADMDiscovery>&, const Value& error) {
  DM_RELAY(delegateErrorSelector, kDMDiscoveryDidNotDiscoverNotification, error, discoveryDidNotDiscover(me, error));
}
void ADMDiscoveringFactory::discoveryFilterDidChange(const Ref<ADMDiscovery>&) {
  DM_RELAY(delegateFilterDidChange, kDMDiscoveryFilterDidChangeNotification, Value(), discoveryFilterDidChange(me));
}
#undef DM_RELAY

// The data-channel factory ---------------------------------------------------

namespace {
// A published list is replaced, not changed, so readers can use their pointer after the mutex is
// released. seeded turns true only when a seed has run, so a seed set after early registrations
// still counts.
struct ChannelClasses {
  std::mutex lock;
  std::shared_ptr<const std::vector<ADMDataChannelClass>> list = std::make_shared<std::vector<ADMDataChannelClass>>();
  std::function<ADMDataChannelClass()> seed;
  bool seeded = false;
};
ChannelClasses& channelClasses() {
  // Allocated and not destroyed, so the registry stays usable while other static objects are torn
  // down at exit.
  static ChannelClasses& c = *new ChannelClasses;
  return c;
}
// Seeds the list with the default class on its first use, once.
std::shared_ptr<const std::vector<ADMDataChannelClass>> classList() {
  ChannelClasses& c = channelClasses();
  std::lock_guard<std::mutex> g(c.lock);
  // The default goes in front of classes registered earlier: with A registered before a seed is
  // set, the list {A} becomes {default, A} on the next call. The seed runs with the mutex held and
  // must not call back into the registry, as std::mutex is not recursive.
  if (!c.seeded && c.seed) {
    c.seeded = true;
    auto list = std::make_shared<std::vector<ADMDataChannelClass>>();
    list->push_back(c.seed());
    list->insert(list->end(), c.list->begin(), c.list->end());
    c.list = std::move(list);
  }
  return c.list;
}
}  // namespace

// Before seeding, the last seed set wins; afterwards the call has no effect.
void ADMChannelFactoryImp::setDefaultChannelClass(std::function<ADMDataChannelClass()> seed) {
  ChannelClasses& c = channelClasses();
  std::lock_guard<std::mutex> g(c.lock);
  if (!c.seeded) c.seed = std::move(seed);
}

void ADMChannelFactoryImp::registerChannelClass(const ADMDataChannelClass& cls) {
  // Seeds first, so that a default already set precedes this class. It must come before the lock
  // below, because classList() takes the same non-recursive mutex.
  classList();
  ChannelClasses& c = channelClasses();
  std::lock_guard<std::mutex> g(c.lock);
  auto list = std::make_shared<std::vector<ADMDataChannelClass>>(*c.list);
  list->push_back(cls);
  c.list = std::move(list);
}

std::vector<ADMDataChannelClass> ADMChannelFactoryImp::channelsClasses() { return *classList(); }

Ref<ADMChannelFactoryImp> ADMChannelFactoryImp::init() {
  classList();
  return std::make_shared<ADMChannelFactoryImp>();
}

// kDMVRLChannelName is not in the list, so it is discovered only when a caller names it.
const std::vector<std::string>& ADMChannelFactoryImp::supportedChannelNames() {
  static const std::vector<std::string> names{kDMPrintChannelName, kDMConfigUploadChannelName,
                                              kDMConfigDownloadChannelName, kDMScanChannelName,
                                              kDMEchoChannelName,  kDMEWSChannelName};
  return names;
}

std::set<std::string> ADMChannelFactoryImp::channelNames() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (!_channelNames) _channelNames.emplace(supportedChannelNames().begin(), supportedChannelNames().end());
  return *_channelNames;
}

// Stores the names only. A discovery that already exists keeps its own;
// resetChannelNamesToDiscover() is what replaces it.
void ADMChannelFactoryImp::setChannelNames(const std::set<std::string>& names) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (names.empty())
    _channelNames.reset();
  else
    _channelNames = names;
}

std::vector<std::string> ADMChannelFactoryImp::channelNamesToDiscover() {
  std::set<std::string> names = channelNames();
  return {names.begin(), names.end()};
}

void ADMChannelFactoryImp::resetChannelNamesToDiscover(const std::vector<std::string>& names) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  std::set<std::string> set(names.begin(), names.end());
  // Comparing sets ignores order and duplicates: {"Print", "Echo", "Print"} equals a stored
  // {"Echo", "Print"}, and the current discovery goes on undisturbed. An empty list does not
  // match, since channelNames() falls back to the supported names.
  if (set == channelNames()) return;
  setChannelNames(set);
  ADMDiscoveringFactory::resetChannelNamesToDiscover({set.begin(), set.end()});
}

// Records loop and modes beside the discovery's own scheduling. Only one loop is remembered: after
// modes a and b on one loop, scheduling mode c on another leaves just {c}. A call without a mode
// is passed on but not recorded.
void ADMChannelFactoryImp::scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (mode) {
    if (runLoop == _runLoop) {
      _modes.insert(*mode);
    } else {
      _runLoop = runLoop;
      _modes = {*mode};
    }
  }
  ADMDiscoveringFactory::scheduleInRunLoop(runLoop, mode);
}

void ADMChannelFactoryImp::removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // Only modes of the remembered loop are erased, and the loop stays remembered even when its last
  // mode goes.
  if (mode && runLoop == _runLoop) _modes.erase(*mode);
  ADMDiscoveringFactory::removeFromRunLoop(runLoop, mode);
}

// Changes the record only; nothing is scheduled on the discovery here.
void ADMChannelFactoryImp::setRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const std::set<std::string>& modes) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _runLoop = runLoop;
  _modes = modes;
}

Ref<zk::ns::RunLoop> ADMChannelFactoryImp::runLoop() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _runLoop;
}

std::set<std::string> ADMChannelFactoryImp::runLoopModes() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _modes;
}

Ref<Object> ADMChannelFactoryImp::dataChannelWithServiceInfo(const Ref<ADMServiceInfo>& service,
                                                             const OptString& name) {
  // Every class is asked, and only the last one's channel is kept, as
  // specified: the earlier channels are released at once.
  Ref<Object> channel;
  // A later class that declines overrides an earlier success: if A makes a channel and B returns
  // null, the result is null. A class without an initialiser counts as declining.
  for (const ADMDataChannelClass& cls : *classList())
    channel = cls.initWithServiceInfo ? cls.initWithServiceInfo(service, name) : nullptr;
  return channel;
}

Ref<ADMDuplexDataChannel> ADMChannelFactoryImp::newDuplexDataChannelWithServiceInfo(
    const Ref<ADMServiceInfo>& service, const OptString& channelName) {
  if (!service || !channelName) return nullptr;
  const zk::ns::ClassInfo* cls = nullptr;
  auto imp = std::dynamic_pointer_cast<ADMServiceInfoImp>(service);
  // A service with an I/O provider is served by that provider alone: when it offers no class, the
  // result is null and the plug-in manager is not asked.
  if (imp && imp->ioProvider()) {
    cls = imp->ioProvider()->implementorClassForProtocolWithName("ADMDuplexDataChannel");
  } else {
    Value criteria = Value::dict();
    if (OptString type = service->connectionType()) criteria.set(kDMServiceConnectionType, *type);
    cls = ADMPlugInManager::sharedManager()->implementorForProtocol("ADMDuplexDataChannel", criteria);
  }
  if (!cls) return nullptr;
  auto it = cls->initializers.find(kDMDuplexChannelInitSelector);
  if (it == cls->initializers.end()) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. The plug-in
  // must have stored exactly a DMDuplexChannelInitializer; a bare lambda would not be found.
  const auto* make = std::any_cast<DMDuplexChannelInitializer>(&it->second);
  return make ? (*make)(service, channelName) : nullptr;
}

void ADMChannelFactoryImp::setServiceNamesToDiscover(const std::vector<std::string>& names) {
  resetChannelNamesToDiscover(names);
}
// The names outlast this call and apply to later calls without names. An empty list drops the
// stored names and the discovery, and scheduleDiscovery() then builds one for the supported names.
void ADMChannelFactoryImp::scheduleDiscoveryForServiceNames(const std::vector<std::string>& names) {
  resetChannelNamesToDiscover(names);
  scheduleDiscovery();
}
void ADMChannelFactoryImp::scheduleDiscoveryForConnectionTypes(const DMNameList& types,
                                                               const std::vector<std::string>& names) {
  resetChannelNamesToDiscover(names);
  scheduleDiscoveryForConnectionTypes(types);
}
std::optional<DMServiceList> ADMChannelFactoryImp::performDiscoveryWithTimeout(double seconds,
                                                                               const std::vector<std::string>& names) {
  // The reset has to come first, because the search runs on whatever discovery discoveryModel()
  // returns at that moment.
  resetChannelNamesToDiscover(names);
  return performDiscoveryWithTimeout(seconds);
}
std::optional<DMServiceList> ADMChannelFactoryImp::performDiscoveryForConnectionTypes(
    const DMNameList& types, double seconds, const std::vector<std::string>& names) {
  resetChannelNamesToDiscover(names);
  return performDiscoveryForConnectionTypes(types, seconds);
}

/*
 * Keeps what is known about one device service in a dictionary, filled from a URI, a ready
 * dictionary or an archive. Readers look there first; some fall back to the model information,
 * which may in turn locate the device and ask it. Resolving hands the work to a resolver, whose
 * report comes back through serviceResolverDidFinish, is merged into the dictionary and passed on
 * to the delegate. _lock guards the dictionary, flags, run loop and resolver, and _deviceLock the
 * device; _deviceLock may be taken while _lock is held, but not the other way round.
 */
#include "ADMServiceInfo.h"

#include <algorithm>
#include <typeinfo>

#include "ADMFoundationExtensions.h"
#include "ADMModelDatabase.h"
#include "ADMPlugInManager.h"
#include "ADMServiceResolver.h"
#include "ADMServiceURI.h"
#include "zkarchive.h"
#include "zktext.h"

// The macro brings its own semicolon, so the entries below have none.
#define DM_DEFINE(name, text) const std::string name = text;
DM_DEFINE(kURIProp, "URI")
DM_DEFINE(kDeviceClassProp, "deviceClass")
DM_DEFINE(kServiceNameProp, "serviceName")
DM_DEFINE(kDeviceNameProp, "deviceName")
DM_DEFINE(kModelNameProp, "modelName")
DM_DEFINE(kVendorNameProp, "vendorName")
DM_DEFINE(kConnectionTypeProp, "connectionType")
DM_DEFINE(kParamsProp, "params")
DM_DEFINE(kUSBConnectionType, "USB")
DM_DEFINE(kRendezvousConnectionType, "Rendezvous")
DM_DEFINE(kZKIPConnectionType, "ZKIP")
DM_DEFINE(kSocketConnectionType, "IP")
DM_DEFINE(kBluetoothConnectionType, "Bluetooth")
DM_DEFINE(kIPPConnectionType, "IPP")
DM_DEFINE(kLPDConnectionType, "LPD")
DM_DEFINE(kAppleTalkConnectionType, "AppleTalk")
DM_DEFINE(kIPAddressParam, "IPAddress")
DM_DEFINE(kAllIPAddressesParam, "AllIPAddresses")
DM_DEFINE(kIPPortParam, "IPPort")
DM_DEFINE(kHostNameParam, "HostName")
DM_DEFINE(kInterfaceNumberParam, "InterfaceNumber")
DM_DEFINE(kMACAddressParam, "MACAddress")
DM_DEFINE(kSerialNumberParam, "SerialNumber")
DM_DEFINE(kBonjourServiceNameParam, "BonjourServiceName")
DM_DEFINE(kBonjourServiceTypeParam, "BonjourServiceType")
DM_DEFINE(kBonjourServiceDomainParam, "BonjourServiceDomain")
DM_DEFINE(kRendezvousAddressParam, "RendezvousAddress")
DM_DEFINE(kBonjourDomainNameParam, "BonjourDomainName")
DM_DEFINE(kAppleTalkZoneParam, "AppleTalkZone")
DM_DEFINE(kUSBVendorIDParam, "USBVendorID")
DM_DEFINE(kUSBProductIDParam, "USBProductID")
DM_DEFINE(kUSBLocationIDParam, "USBLocationID")
DM_DEFINE(kPrinterDeviceClass, "com.zk.printer")
DM_DEFINE(kScannerDeviceClass, "com.zk.scanner")
DM_DEFINE(kFaxDeviceClass, "com.zk.fax")
DM_DEFINE(kStorageDeviceClass, "com.zk.storage")
DM_DEFINE(kDMScanChannelName, "Scan")
DM_DEFINE(kDMErrorCodeKey, "DMErrorCode")
DM_DEFINE(kDMErrorDescriptionKey, "DMErrorDescription")
#undef DM_DEFINE

IDMCoreServiceInfo::~IDMCoreServiceInfo() = default;
ADMServiceResolverDelegate::~ADMServiceResolverDelegate() = default;

// Code 5 with the text "x" becomes {DMErrorDescription: "x", DMErrorCode: 5}.
Value DMErrorDictionary(int64_t code, const std::string& description) {
  return Value::dict({{kDMErrorDescriptionKey.c_str(), description}, {kDMErrorCodeKey.c_str(), Value::integer(code)}});
}

// Lists, by connection type, the parameters resolveWithTimeout asks a resolver for. Built once and
// shared by the whole process, so a caller that may change a list must copy it first.
const Value& DMConnectionTypeToParametersMap() {
  static const Value map = [] {
    Value m = Value::dict();
    m.set(kRendezvousConnectionType, Value::array({kDeviceNameProp, kSerialNumberParam}));
    m.set(kZKIPConnectionType,
          Value::array({kDeviceNameProp, kSerialNumberParam, kInterfaceNumberParam, kMACAddressParam}));
    m.set(kSocketConnectionType, Value::array({kDeviceNameProp, kSerialNumberParam}));
    m.set(kBluetoothConnectionType, Value::array({kDeviceNameProp, kMACAddressParam}));
    return m;
  }();
  return map;
}

namespace {
// Compares the whole text without regard to capitals: a longer name that merely starts with one of
// the two fails, as does a value that is not a string.
bool isMakersVendor(const Value& vendor) {
  if (!vendor.isString()) return false;
  std::string v = zk::ns::text::lower(vendor.str());
  return v == "zorvan-keltor" || v == "zk";
}
Value optValue(const OptString& s) { return s ? Value(*s) : Value(); }
// An entry of the wrong type reads as missing, so the text getters need no checks of their own on
// archived or device-supplied values.
OptString optText(const Value& v) {
  if (v.isString()) return v.str();
  return std::nullopt;
}
}  // namespace

// ---- creation ----

const std::string& ADMServiceInfoImp::deviceClassForServiceName(const OptString& serviceName) {
  // The match is exact, capitals included: "Scan" gives the scanner class, while "scan", a null
  // name and other names give the printer class.
  if (serviceName && (*serviceName == kDMScanChannelName || *serviceName == "ZK-Brevix")) return kScannerDeviceClass;
  return kPrinterDeviceClass;
}

Ref<ADMServiceInfoImp> ADMServiceInfoImp::init() { return std::make_shared<ADMServiceInfoImp>(); }

Ref<ADMServiceInfoImp> ADMServiceInfoImp::serviceInfoWithURI(const OptString& uri, const OptString& deviceClass) {
  return initWithURI(uri, deviceClass);
}
Ref<ADMServiceInfoImp> ADMServiceInfoImp::serviceInfoWithPelmarURI(const OptString& uri,
                                                                   const OptString& deviceClass) {
  return initWithURI(uri, deviceClass);
}
Ref<ADMServiceInfoImp> ADMServiceInfoImp::serviceInfoWithData(const std::optional<Bytes>& data) {
  return initWithData(data);
}

Ref<ADMServiceInfoImp> ADMServiceInfoImp::initWithURI(const OptString& uri, const OptString& deviceClass,
                                                      const Ref<ADMIOProvider>& provider) {
  // Both texts are required even when a provider is given; the provider only excuses a URI that
  // cannot be parsed.
  if (!uri || !deviceClass) {
    DM_LOG("debug",
           "ServiceInfo: cannot create a service info with unknown URI or device class (URI '%@', device class '%@')",
           optValue(uri), optValue(deviceClass));
    return nullptr;
  }
  auto s = init();
  s->_ioProvider = provider;
  s->_container.set(kURIProp, *uri);
  s->_container.set(kDeviceClassProp, *deviceClass);
  auto parser = ADMServiceURIParser::initWithURI(uri);
  // The parsed parts are stored after the URI and device class, so a part under either of those
  // keys replaces the caller's value. When parsing fails but there is a provider, the info keeps
  // just those two entries.
  if (parser->parse()) {
    Value parts = parser->components();
    if (parts.isDict())
      for (const auto& [k, v] : parts.dic()->entries()) s->_container.set(k, v);
  } else if (!provider) {
    DM_LOG("warnings", "ServiceInfo: service info cannot be created with invalid URI '%@'.", *uri);
    return nullptr;
  }
  return s;
}

Ref<ADMServiceInfoImp> ADMServiceInfoImp::initWithSpec(const Value& entries) {
  auto s = init();
  if (entries.isDict())
    for (const auto& [k, v] : entries.dic()->entries()) s->_container.set(k, v);
  // A device class in the entries is kept; otherwise it follows from the service name, so
  // {serviceName: "Scan"} gains "com.zk.scanner". Entries that are no dictionary give an info with
  // only the default printer class.
  if (!s->_container.dic()->contains(kDeviceClassProp))
    s->_container.set(kDeviceClassProp, deviceClassForServiceName(optText(s->_container.get(kServiceNameProp))));
  return s;
}

Ref<ADMServiceInfoImp> ADMServiceInfoImp::initWithData(const std::optional<Bytes>& data) {
  if (!data) return nullptr;
  auto s = init();
  // Archives are outside input: property-list types only, bounded.
  Value decoded = zk::ns::archive::decode(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
  // Missing data gives null, but data that does not decode to a dictionary gives an info with
  // nothing loaded. copyInfo relies on this difference.
  if (!decoded.isDict()) return s;
  std::lock_guard<std::recursive_mutex> g(s->_lock);
  s->_container = decoded;
  Value uri = decoded.get(kURIProp);
  if (uri.isString()) {
    auto parser = ADMServiceURIParser::initWithURI(uri.str());
    if (parser->parse()) {
      // What the URI says wins over the archived values.
      Value parts = parser->components();
      // The setters ignore null names, so a part the URI lacks keeps its archived value.
      // Parameters are merged key by key. Connection type and service name are not taken from the
      // URI here.
      s->setModelName(optText(parts.get(kModelNameProp)));
      s->setVendorName(optText(parts.get(kVendorNameProp)));
      s->setConnectionParams(parts.get(kParamsProp));
      s->setDeviceName(optText(parts.get(kDeviceNameProp)));
    }
  }
  return s;
}

// Copies by archiving and reading back, so only the dictionary is carried over: the delegate,
// device, provider, run loop and state are not. If archiving fails, the empty bytes still yield an
// object rather than null.
Ref<ADMDeviceInfo> ADMServiceInfoImp::copyInfo() {
  auto data = dataRepresentation();
  return initWithData(data ? data : std::optional<Bytes>(Bytes{}));
}

ADMServiceInfoImp::~ADMServiceInfoImp() {
  // A resolve under way ends without a report.
  if (_resolver) {
    // The delegate goes first, so that nothing is reported to this dying object while the resolver
    // stops.
    _resolver->setDelegate({});
    _resolver->stop();
  }
  // Take the stub port out of every loop, so no mode stays busy for ever.
  _stubPort->invalidate();
}

// ---- reading ----

OptString ADMServiceInfoImp::text(const std::string& key) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return optText(_container.get(key));
}

// Answers a copy, so entries a caller sets or removes do not change this info behind its lock.
Value ADMServiceInfoImp::container() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _container.copy();
}

// Without a stored name this goes on to modelName and from there perhaps to modelInfo, so a plain
// read can end up locating a device and changing the service state.
OptString ADMServiceInfoImp::deviceName() {
  if (OptString n = text(kDeviceNameProp)) return n;
  return modelName();
}
OptString ADMServiceInfoImp::deviceClass() { return text(kDeviceClassProp); }
OptString ADMServiceInfoImp::modelName() {
  if (OptString n = text(kModelNameProp)) return n;
  if (auto mi = modelInfo()) return mi->modelName();
  return std::nullopt;
}
OptString ADMServiceInfoImp::vendorName() {
  if (OptString n = text(kVendorNameProp)) return n;
  if (auto mi = modelInfo()) return mi->vendorName();
  return std::nullopt;
}
OptString ADMServiceInfoImp::connectionType() { return text(kConnectionTypeProp); }
OptString ADMServiceInfoImp::serviceName() { return text(kServiceNameProp); }
// Unlike container(), this makes no copy; treat the result as read-only and change parameters
// through setConnectionParams.
Value ADMServiceInfoImp::connectionParams() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _container.get(kParamsProp);
}

// Answers the kept model information or looks it up by model name. With no name stored, the device
// is asked; setResolvedSpec stores its name only if the vendor check passes, and otherwise the
// answer is null. A null answer is not remembered, so the next call tries again.
std::shared_ptr<ADMModelInfo> ADMServiceInfoImp::modelInfo() {
  // The device may be asked under the lock; device doubles answer fast.
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (_modelInfo) return _modelInfo;
  OptString name = optText(_container.get(kModelNameProp));
  if (!name) {
    if (Ref<IDMDevice> dev = device()) {
      setResolvedSpec(dev->retrieveParameters(Value(), nullptr));
      name = optText(_container.get(kModelNameProp));
    }
  }
  if (name) _modelInfo = ADMModelInfoManager::sharedManager()->modelInfoWithModelName(*name);
  return _modelInfo;
}

// Generates a URI when none is stored, with _lock released while the generator works. A generated
// URI is stored for later calls and for the archive; a failure is not, so it is tried again. If
// two threads generate at once, the later store stands.
OptString ADMServiceInfoImp::uri() {
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    if (OptString u = optText(_container.get(kURIProp))) return u;
  }
  ADMServiceURIGenerator generator;
  OptString made = generator.generateURIForServiceInfo(self());
  if (made) {
    std::lock_guard<std::recursive_mutex> g(_lock);
    _container.set(kURIProp, *made);
  }
  return made;
}

int32_t ADMServiceInfoImp::serviceState() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return static_cast<int32_t>(_flags.state);
}

void ADMServiceInfoImp::setServiceState(int32_t state) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // Only the low three bits are kept: 9 becomes 1, and -1 becomes 7.
  _flags.state = static_cast<unsigned>(state) & 7u;
}

// ---- equality and hashing ----

bool ADMServiceInfoImp::isEqualToDeviceInfo(const Ref<ADMDeviceInfo>& other) {
  // Decides whether two infos mean the same device. Model name and connection type must both be
  // known and equal; serial number, address list and MAC address count only where both sides have
  // them. The relation is therefore not transitive: an info without a serial number can equal two
  // infos whose serial numbers differ.
  if (!other) return false;
  if (other.get() == this) return true;
  OptString m1 = modelName(), m2 = other->modelName();
  if (!m1 || !m2 || *m1 != *m2) return false;
  OptString t1 = connectionType(), t2 = other->connectionType();
  if (!t1 || !t2 || *t1 != *t2) return false;
  Value p1 = connectionParams(), p2 = other->connectionParams();
  Value s1 = p1.get(kSerialNumberParam), s2 = p2.get(kSerialNumberParam);
  if (!s1.isNone() && !s2.isNone() && s1 != s2) return false;
  Value a1 = p1.get(kAllIPAddressesParam), a2 = p2.get(kAllIPAddressesParam);
  // One common entry is enough: [a, b] and [b, c] match through b. An empty list shares nothing,
  // so it fails against any other list.
  if (a1.isArray() && a2.isArray()) {
    bool shared = false;
    for (const Value& x : a1.arr()->items)
      for (const Value& y : a2.arr()->items) shared = shared || x == y;
    if (!shared) return false;
  }
  Value mac1 = p1.get(kMACAddressParam), mac2 = p2.get(kMACAddressParam);
  if (!mac1.isNone() && !mac2.isNone()) return mac1 == mac2;
  return true;
}

bool ADMServiceInfoImp::isEqualToServiceInfo(const Ref<ADMServiceInfo>& other) {
  if (!other) return false;
  if (other.get() == this) return true;
  // May generate and store a URI on either side. Two missing URIs count as equal, as do two
  // missing service names; the URIs are compared without regard to capitals, the service names
  // exactly.
  OptString u1 = uri(), u2 = other->uri();
  if (u1.has_value() != u2.has_value()) return false;
  if (u1 && zk::ns::text::lower(*u1) != zk::ns::text::lower(*u2)) return false;
  OptString n1 = serviceName(), n2 = other->serviceName();
  return n1 == n2;
}

bool ADMServiceInfoImp::isEqual(const Object& other) const {
  // The exact class must match, so an instance of a subclass is not equal. The other object must
  // be held by a Ref, because shared_from_this needs an owner; the casts are there because the
  // getters take locks and may store values.
  if (typeid(other) != typeid(*this)) return false;
  auto* me = const_cast<ADMServiceInfoImp*>(this);
  auto* o = const_cast<ADMServiceInfoImp*>(static_cast<const ADMServiceInfoImp*>(&other));
  return me->isEqualToServiceInfo(std::static_pointer_cast<ADMServiceInfo>(o->shared_from_this()));
}

uint64_t ADMServiceInfoImp::hash() {
  OptString u = uri();
  if (!u) return 0;
  return MD5Hash(*u + deviceClass().value_or(""));
}

// ---- archive ----

std::optional<Bytes> ADMServiceInfoImp::dataRepresentation() {
  std::optional<Bytes> data;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    data = zk::ns::archive::encode(_container);
  }
  // Empty output counts as failure, so a caller gets either usable bytes or none.
  if (!data || data->empty()) return std::nullopt;
  return data;
}

// ---- setters ----

void ADMServiceInfoImp::setDeviceName(const OptString& name) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // Null leaves the stored name alone, which lets the archive and resolve paths pass on whatever
  // they found, complete or not.
  if (name) _container.set(kDeviceNameProp, *name);
}

void ADMServiceInfoImp::setVendorName(const OptString& name) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (name) _container.set(kVendorNameProp, *name);
}

void ADMServiceInfoImp::setModelName(const OptString& name) {
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    // Leaving early keeps the loaded model information. A change from "A" to "B" stores "B" and
    // drops the information, so the next modelInfo() looks up "B".
    if (name && optText(_container.get(kModelNameProp)) == name) return;  // the same name
    if (name) _container.set(kModelNameProp, *name);
  }
  // Also for a null name: the model information goes.
  setModelInfo(nullptr);
}

void ADMServiceInfoImp::setConnectionParams(const Value& params) {
  if (params.isNone()) return;
  std::lock_guard<std::recursive_mutex> g(_lock);
  Value existing = _container.get(kParamsProp);
  // Merges when both sides are dictionaries: {x: 1, y: 2} with {y: 3} gives {x: 1, y: 3}. Merging
  // into a copy leaves a value already handed out by connectionParams as it was. In other cases
  // the new value replaces the old one whole.
  if (existing.isDict() && params.isDict()) {
    Value merged = existing.copy();
    for (const auto& [k, v] : params.dic()->entries()) merged.set(k, v);
    _container.set(kParamsProp, merged);
  } else {
    _container.set(kParamsProp, params);
  }
}

void ADMServiceInfoImp::setModelInfo(const std::shared_ptr<ADMModelInfo>& info) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  if (_modelInfo != info) _modelInfo = info;
}

void ADMServiceInfoImp::setDevice(const Ref<IDMDevice>& device) {
  // Takes only the device lock. serviceResolverDidFinish calls this with _lock held, which is the
  // permitted order.
  std::lock_guard<std::recursive_mutex> g(_deviceLock);
  if (_device != device) _device = device;
}

// Takes over what a device or resolver reported: state 1 and merged values when the vendor check
// passes, state 2 with the stored values untouched when it does not. The setters take _lock again,
// which works because it is recursive.
void ADMServiceInfoImp::setResolvedSpec(const Value& entries) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // The device's own word for its vendor: a policy check only.
  if (isMakersVendor(entries.get(kVendorNameProp))) {
    _flags.state = 1;
    setModelName(optText(entries.get(kModelNameProp)));
    setVendorName(optText(entries.get(kVendorNameProp)));
    setConnectionParams(entries.get(kParamsProp));
    setDeviceName(optText(entries.get(kDeviceNameProp)));
  } else {
    _flags.state = 2;
  }
}

// ---- delegate and run loop ----

Ref<ADMServiceInfoDelegate> ADMServiceInfoImp::delegate() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _delegate.lock();
}

void ADMServiceInfoImp::setDelegate(const Ref<ADMServiceInfoDelegate>& delegate) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  _delegate = delegate;
  // The delegate is asked once, here, which methods it has. Setting null leaves the old flags
  // standing, so each use must also check that the weak reference still yields a delegate.
  if (delegate) {
    _flags.isWillResolveSelector = delegate->respondsTo("serviceInfoWillResolve:") ? 1 : 0;
    _flags.isDidResolveSelector = delegate->respondsTo("serviceInfoDidResolve:") ? 1 : 0;
    _flags.isNotResolveSelector = delegate->respondsTo("serviceInfo:didNotResolve:") ? 1 : 0;
  }
}

// Call with _lock held. A mode already listed is not added twice, so removing it once is enough.
void ADMServiceInfoImp::addRunLoopMode(const std::string& mode) {
  _haveModeSet = true;
  if (std::find(_runLoopModes.begin(), _runLoopModes.end(), mode) == _runLoopModes.end())
    _runLoopModes.push_back(mode);
}

void ADMServiceInfoImp::scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  Ref<zk::ns::RunLoop> loop = runLoop ? runLoop : zk::ns::RunLoop::current();
  // An info sits on one loop at a time. Moving from loop A, with two modes, to loop B takes the
  // port out of both modes of A and starts a new list; staying on the same loop just adds the
  // mode.
  if (_runLoop && _runLoop != loop) {
    for (const std::string& m : _runLoopModes) _runLoop->removePort(_stubPort, m);
    _runLoopModes.clear();
  }
  std::string m = mode ? *mode : zk::ns::RunLoop::defaultMode();
  _runLoop = loop;
  addRunLoopMode(m);
  loop->addPort(_stubPort, m);
}

void ADMServiceInfoImp::removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  std::string m = mode ? *mode : zk::ns::RunLoop::defaultMode();
  auto it = std::find(_runLoopModes.begin(), _runLoopModes.end(), m);
  // A null loop is not read as the current one here, unlike in scheduleInRunLoop: a null or
  // different loop, or an unlisted mode, removes nothing.
  if (runLoop && runLoop == _runLoop && it != _runLoopModes.end()) {
    _runLoop->removePort(_stubPort, m);
    _runLoopModes.erase(it);
  }
  // With the last mode gone the loop is forgotten, so the next resolve schedules on its caller's
  // loop.
  if (_runLoopModes.empty()) _runLoop = nullptr;
}

Ref<zk::ns::RunLoop> ADMServiceInfoImp::scheduledRunLoop() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _runLoop;
}

std::vector<std::string> ADMServiceInfoImp::scheduledModes() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _runLoopModes;
}

// ---- resolving ----

bool ADMServiceInfoImp::isResolving() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  return _resolver != nullptr;
}

void ADMServiceInfoImp::resolveWithTimeout(double seconds) {
  OptString type = connectionType();
  // A copy: containers are shared by reference, and the map is process-wide.
  Value params = type ? DMConnectionTypeToParametersMap().get(*type).copy() : Value();
  resolveServiceWithParameters(params, seconds);
}

void ADMServiceInfoImp::resolveServiceWithParameters(const Value& parameters, double seconds) {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // One resolve at a time: a second request is dropped without a report while _resolver is set,
  // and stop() makes room for the next.
  if (_resolver) return;
  // Falls back to the calling thread's loop in the default mode, so the resolver is handed a loop
  // and at least one mode.
  if (!_runLoop) scheduleInRunLoop(nullptr, std::nullopt);
  if (_flags.isWillResolveSelector)
    if (auto d = _delegate.lock()) d->serviceInfoWillResolve(self());  // under the lock, on this thread
  Ref<ADMServiceResolver> r =
      ADMServiceResolver::sharedFactory()->newServiceResolverWithConnectionType(connectionType().value_or(""));
  if (!r) return;
  // Stored before the work starts, so a report that arrives during resolveService already finds
  // the resolver in place for stop() to clear.
  _resolver = r;
  r->setDelegate(std::static_pointer_cast<ADMServiceResolverDelegate>(self()));
  r->resolveService(self(), seconds, parameters, _runLoop, _runLoopModes);
}

void ADMServiceInfoImp::stop() {
  Ref<ADMServiceResolver> r;
  {
    std::lock_guard<std::recursive_mutex> g(_lock);
    // Taken out under the lock but stopped outside it, so a resolver waiting on another thread
    // that needs _lock cannot block here. A second stop() finds nothing to do.
    r = std::move(_resolver);
    _resolver = nullptr;
  }
  if (r) {
    r->setDelegate({});
    r->stop();
  }
}

void ADMServiceInfoImp::serviceResolverDidFinish(const Ref<ADMServiceResolver>& resolver) {
  // stop() drops this info's reference, which may be the last; this one keeps the resolver alive
  // while its results are read.
  Ref<ADMServiceResolver> keep = resolver;
  stop();
  if (!resolver) return;
  Value error = resolver->lastError();
  Value info = resolver->resolvedInfo();
  Ref<IDMDevice> dev = resolver->resolvedDevice();
  // Having no error is not enough: a device that fails the vendor check is reported as not
  // resolved, with an error value that is none.
  bool ok = error.isNone() && isMakersVendor(info.get(kVendorNameProp));
  bool tell = false;
  Ref<ADMServiceInfoDelegate> d;
  if (ok) {
    {
      // State, device and delegate are settled together under the lock, and the delegate is called
      // after its release. It therefore sees the finished result and can use this info from other
      // threads without blocking them.
      std::lock_guard<std::recursive_mutex> g(_lock);
      setResolvedSpec(info);
      setDevice(dev);
      tell = _flags.isDidResolveSelector;
      d = _delegate.lock();
    }
    if (tell && d) d->serviceInfoDidResolve(self());
    DM_LOG("debug", "ServiceInfo: resolved service info for device '%@' device", optValue(uri()));
  } else {
    {
      std::lock_guard<std::recursive_mutex> g(_lock);
      _flags.state = 2;
      // Drops a device found earlier, so the next device() locates one afresh.
      setDevice(nullptr);
      tell = _flags.isNotResolveSelector;
      d = _delegate.lock();
    }
    if (tell && d) d->serviceInfoDidNotResolve(self(), error);
    DM_LOG("debug", "ServiceInfo: cannot resolve service info for device '%@' (error %@)", optValue(uri()), error);
  }
}

// ---- devices ----

Ref<IDMDevice> ADMServiceInfoImp::locateDeviceWithHandler(const Ref<IDMDeviceHandler>& handler) {
  // The class comes from the provider if there is one, otherwise from a plug-in matching the
  // connection type: "USB" searches with {DMServiceConnectionType: "USB"}, and an unknown type
  // searches with empty criteria. A missing class or initializer gives null.
  const zk::ns::ClassInfo* cls = nullptr;
  OptString type = connectionType();
  if (_ioProvider) {
    cls = _ioProvider->implementorClassForProtocolWithName("IDMDevice");
  } else {
    Value criteria = type ? Value::dict({{kDMServiceConnectionType.c_str(), *type}}) : Value::dict();
    cls = ADMPlugInManager::sharedManager()->implementorForProtocol("IDMDevice", criteria);
  }
  if (!cls) return nullptr;
  auto it = cls->initializers.find(kDMDeviceInitSelector);
  if (it == cls->initializers.end()) return nullptr;
  // The pointer form of any_cast answers null for an initializer registered under another type
  // instead of throwing; the second test catches an empty function.
  const DMDeviceInitializer* make = std::any_cast<DMDeviceInitializer>(&it->second);
  if (!make || !*make) return nullptr;
  // The device gets its own copy of the entries, so its changes do not reach this info.
  Value copy = container();
  return (*make)(copy, handler);
}

Ref<IDMDevice> ADMServiceInfoImp::device() {
  {
    std::lock_guard<std::recursive_mutex> g(_deviceLock);
    if (_device) return _device;
  }
  // Located outside the device lock: locating reads the container under
  // _lock, and modelInfo holds _lock while it asks for the device, so
  // holding both here in the other order could deadlock two callers. Of two
  // devices located at once, the first one stored is kept.
  Ref<IDMDevice> found = locateDeviceWithHandler(nullptr);
  std::lock_guard<std::recursive_mutex> g(_deviceLock);
  // A device set by setDevice during the search also wins over the one found. A failed search
  // stores null, so the next call searches again.
  if (!_device) _device = found;
  return _device;
}

bool ADMServiceInfoImp::isReachable() {
  Ref<IDMDevice> dev;
  {
    std::lock_guard<std::recursive_mutex> g(_deviceLock);
    dev = _device;
  }
  // A device already held is asked, outside the lock so that a slow answer does not hold up
  // others. With none held, locating one counts as reachable without asking it; the next call then
  // does ask.
  if (dev) return dev->isReachable();
  return device() != nullptr;
}

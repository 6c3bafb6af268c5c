/*
 * Answers questions about one device model from its information trees. ADMModelInfoImp tries a
 * short list of file names for a table, keeps the first tree that parses, and forgets it when a
 * notification says the table moved. The functional, communication, protocol and transport views
 * wrap single nodes of the reserved table's tree and find children by element name plus a "name"
 * or "type" property. Missing nodes travel through the helpers as null and come out as empty
 * results, so lookups can be chained without tests. Views and trees found are cached under their
 * owner's lock, while failed lookups are mostly tried again.
 */
#include "ADMModelInfo.h"

#include "ADMModelDatabase.h"
#include "zktext.h"

#define DM_KEY(name, text) const std::string name = text;
// Keys such as "Service" are looked up as element names, while kDMType and kDMName are properties
// used to choose among elements of the same name.
DM_KEY(kDMInformationKey, "Information")
DM_KEY(kDMVendorNameKey, "VendorName")
DM_KEY(kDMFamilyKey, "Family")
DM_KEY(kDMPathToIconKey, "IconPath")
DM_KEY(kDMUtilityNameKey, "UtilityName")
DM_KEY(kDMUtilitySignatureKey, "UtilitySignature")
DM_KEY(kDMModelCodeNameKey, "ModelCodeName")
DM_KEY(kDMModelIdKey, "ModelId")
DM_KEY(kDMTransportKey, "Transport")
DM_KEY(kDMIOChannelKey, "IOChannel")
DM_KEY(kDMDeviceClassKey, "DeviceClass")
DM_KEY(kDMFunctionalInterface, "FunctionalInterface")
DM_KEY(kDMSpecificInfoKey, "SpecificInfo")
DM_KEY(kDMConnectionListKey, "ConnectionList")
DM_KEY(kDMConnectionKey, "Connection")
DM_KEY(kDMType, "type")
DM_KEY(kDMServiceKey, "Service")
DM_KEY(kDMName, "name")
DM_KEY(kDMProtocolSpecificConnectionList, "ProtocolSpecificConnectionList")
DM_KEY(kDMProtocolKey, "Protocol")
DM_KEY(kDMServiceListKey, "ServiceList")
DM_KEY(kDMClassNameKey, "ClassName")
DM_KEY(kDMProtocolsListKey, "ProtocolsList")
DM_KEY(kDMProtocolImplementorKey, "ImplementorClass")
DM_KEY(kDMFeaturesListKey, "FeaturesList")
DM_KEY(kDMFeatureKey, "Feature")
DM_KEY(kDMPropertyKey, "Property")
DM_KEY(kDMUSBChannelKey, "USB")
DM_KEY(kDMDot4ChannelKey, "Dot4")
DM_KEY(kDMBiDiChannelKey, "BiDiChannel")
DM_KEY(kDMIPChannelKey, "IP")
DM_KEY(kDMKZQChannelKey, "KZQ")
DM_KEY(kDMBluetoothChannelKey, "Bluetooth")
DM_KEY(kDMStubChannelKey, "Stub")
DM_KEY(kDMId, "id")
DM_KEY(kDMModelInfoKey, "ModelInfo")
DM_KEY(kDMPathToModelInfoFilesKey, "pathToModelInfoFiles")
DM_KEY(kDMRegisterFunctionalFactoriesNotification, "kDMRegisterFunctionalFactoriesNotification")
#undef DM_KEY

namespace text = zk::ns::text;

namespace {
ADMInfoRef named(const ADMInfoRef& node, const std::string& name) { return node ? node->infoNamed(name) : nullptr; }
// A property-list node ignores the property and value and matches by name alone; the filter has an
// effect just where the tree implements it.
ADMInfoRef namedWith(const ADMInfoRef& node, const std::string& name, const std::string& prop, const std::string& v) {
  return node ? node->infoNamedWithPropertyValue(name, v, prop) : nullptr;
}
// A property that is not a string counts as absent. Property-list nodes have no properties, so
// they give none here.
OptString prop(const ADMInfoRef& node, const std::string& key) {
  if (!node) return std::nullopt;
  Value v = node->properties().get(key);
  return v.isString() ? OptString(v.str()) : std::nullopt;
}
OptString textOf(const ADMInfoRef& node) { return node ? node->stringValue() : std::nullopt; }
// The leading decimal number of a property, 0 when absent or not a number.
long long decimalProp(const ADMInfoRef& entry, const std::string& key, bool* present = nullptr) {
  OptString s = prop(entry, key);
  // Lets a caller tell a missing property from one that reads as 0.
  if (present) *present = s.has_value();
  if (!s) return 0;
  // Stops at the first character that is not a decimal digit: "7a" gives 7 and "0x07" gives 0.
  return strtoll(s->c_str(), nullptr, 10);
}
}  // namespace

// ---- ADMProtocolInfo ----
Ref<ADMProtocolInfo> ADMProtocolInfo::initWithInfo(const ADMInfoRef& info) {
  // A null node gives a null view, so a view obtained here has a node behind it. The other
  // initWithInfo functions keep the same rule.
  if (!info) return nullptr;
  auto p = std::make_shared<ADMProtocolInfo>();
  p->_info = info;
  return p;
}

OptString ADMProtocolInfo::implementorClassName() { return textOf(named(_info, kDMProtocolImplementorKey)); }

Value ADMProtocolInfo::supportedPropertiesForFeature(const std::string& feature) {
  ADMInfoRef f = namedWith(named(_info, kDMFeaturesListKey), kDMFeatureKey, kDMName, feature);
  if (!f || f->count() == 0) return {};
  Value map = Value::dict();
  // count() takes in children of any name, so an index may have no matching Property. prop and
  // textOf turn that null into none and the entry is skipped.
  for (size_t i = 0; i < f->count(); ++i) {
    ADMInfoRef p = f->infoNamedAtIndex(kDMPropertyKey, i);
    OptString n = prop(p, kDMName), t = textOf(p);
    if (n && t) map.set(*n, *t);
  }
  // No usable entry gives an empty Value, not an empty dictionary, so callers have one case to
  // test.
  return map.count() ? map : Value();
}

Value ADMProtocolInfo::supportedFeatures() {
  std::lock_guard<std::mutex> g(_lock);
  ADMInfoRef list = named(_info, kDMFeaturesListKey);
  if (!list) return {};
  Value map = Value::dict();
  for (size_t i = 0; i < list->count(); ++i) {
    ADMInfoRef f = list->infoNamedAtIndex(kDMFeatureKey, i);
    OptString n = prop(f, kDMName);
    if (!n) continue;
    // A feature with children maps to an empty text, and its details come from
    // supportedPropertiesForFeature; a leaf maps to its own text. f is not null here, since a name
    // was read from it.
    map.set(*n, f->count() > 0 ? std::string() : textOf(f).value_or(""));
  }
  return map.count() ? map : Value();
}

// ---- ADMCommunicationInfo ----
Ref<ADMCommunicationInfo> ADMCommunicationInfo::initWithInfo(const ADMInfoRef& info) {
  if (!info) return nullptr;
  auto c = std::make_shared<ADMCommunicationInfo>();
  c->_info = info;
  return c;
}

ADMInfoRef ADMCommunicationInfo::specificInfo() { return named(_info, kDMSpecificInfoKey); }

// Looks under SpecificInfo, ProtocolsList, Protocol with that name. Found views are kept, so
// repeated calls share one object; a miss is searched again.
Ref<ADMProtocolInfo> ADMCommunicationInfo::protocolInfoNamed(const std::string& protocol) {
  std::lock_guard<std::mutex> g(_lock);
  if (auto it = _protocolsCache.find(protocol); it != _protocolsCache.end()) return it->second;
  auto p = ADMProtocolInfo::initWithInfo(
      namedWith(named(specificInfo(), kDMProtocolsListKey), kDMProtocolKey, kDMName, protocol));
  if (p) _protocolsCache[protocol] = p;
  return p;
}

OptString ADMCommunicationInfo::implementorClassName() { return textOf(named(_info, kDMClassNameKey)); }

// ---- ADMFunctionalInfo ----
Ref<ADMFunctionalInfo> ADMFunctionalInfo::initWithInfo(const ADMInfoRef& info, const OptString& connectionType) {
  if (!info || !connectionType) return nullptr;
  auto f = std::make_shared<ADMFunctionalInfo>();
  f->_info = info;
  // Lookups by connection type use lower case whatever the caller wrote: "USB" is searched as
  // "usb".
  f->_connectionType = text::lower(*connectionType);
  return f;
}

ADMInfoRef ADMFunctionalInfo::specificInfo() { return named(_info, kDMSpecificInfoKey); }

// The caller holds _lock. That mutex is not recursive, so code already under it must come here and
// not to communicationInfoNamed.
Ref<ADMCommunicationInfo> ADMFunctionalInfo::communicationInfoNamedLocked(const std::string& n) {
  if (auto it = _communicationInfoCache.find(n); it != _communicationInfoCache.end()) return it->second;
  auto c = ADMCommunicationInfo::initWithInfo(namedWith(named(_info, kDMServiceListKey), kDMServiceKey, kDMName, n));
  if (c) _communicationInfoCache[n] = c;
  return c;
}

Ref<ADMCommunicationInfo> ADMFunctionalInfo::communicationInfoNamed(const std::string& serviceName) {
  std::lock_guard<std::mutex> g(_lock);
  return communicationInfoNamedLocked(serviceName);
}

// The list holds references by name; the services themselves are defined in ServiceList. Names
// without a definition there are left out, and the order of the list is kept. The caller holds
// _lock.
ADMCommunicationInfoList ADMFunctionalInfo::communicationInfoListForInterfacesList(const ADMInfoRef& list) {
  ADMCommunicationInfoList out;
  if (!list) return out;
  for (size_t i = 0; i < list->count(); ++i) {
    OptString n = prop(list->infoNamedAtIndex(kDMServiceKey, i), kDMName);
    if (!n) continue;
    if (auto c = communicationInfoNamedLocked(*n)) out.push_back(c);
  }
  return out;
}

ADMCommunicationInfoList ADMFunctionalInfo::communicationInfoList() {
  std::lock_guard<std::mutex> g(_lock);
  // Filled by an earlier call that found at least one service.
  if (_communicationInfoList) return *_communicationInfoList;
  ADMCommunicationInfoList l = communicationInfoListForInterfacesList(
      namedWith(named(_info, kDMConnectionListKey), kDMConnectionKey, kDMType, _connectionType));
  if (!l.empty()) _communicationInfoList = l;  // an empty result is not kept
  return l;
}

// Gives the services listed for this protocol on the current connection type, or the general list
// for that connection when there are none.
ADMCommunicationInfoList ADMFunctionalInfo::prefferedCommunicationInfosForProtocolName(const OptString& protocol) {
  if (!protocol) return {};
  ADMCommunicationInfoList l;
  {
    std::lock_guard<std::mutex> g(_lock);
    std::string key = zk::ns::format("%@_PreferredInfos", *protocol);
    auto it = _preferredCache.find(key);
    if (it == _preferredCache.end()) {
      ADMInfoRef conn = namedWith(named(_info, kDMProtocolSpecificConnectionList), kDMConnectionKey, kDMType,
                                  _connectionType);
      // Unlike the general list, an empty result is stored here too, so later calls skip the
      // search and go straight to the fallback.
      it = _preferredCache.emplace(key, communicationInfoListForInterfacesList(
                                            namedWith(conn, kDMProtocolKey, kDMName, *protocol)))
               .first;
    }
    l = it->second;
  }
  // Runs after the block above has released _lock, because communicationInfoList takes the same
  // non-recursive mutex and would otherwise block for good.
  return l.empty() ? communicationInfoList() : l;
}

// ---- ADMTransportInfo ----
Ref<ADMTransportInfo> ADMTransportInfo::initWithInfo(const ADMInfoRef& info) {
  if (!info) return nullptr;
  auto t = std::make_shared<ADMTransportInfo>();
  t->_info = info;
  return t;
}

ADMInfoList ADMTransportInfo::dot4Locations() {
  ADMInfoRef d = named(_info, "Dot4Locations");
  return d ? d->allInfos() : ADMInfoList{};
}

// The entries are plain nodes; the static readers below take them apart.
ADMInfoList ADMTransportInfo::ioChannelInfos(const std::string& channelName) {
  ADMInfoRef c = namedWith(_info, kDMIOChannelKey, kDMName, channelName);
  return c ? c->allInfos() : ADMInfoList{};
}

// A missing property reads as 0, here as in the subclass, protocol, port and profile readers.
uint8_t ADMTransportInfo::usbClass(const ADMInfoRef& e) { return static_cast<uint8_t>(decimalProp(e, "class")); }
uint8_t ADMTransportInfo::usbSubclass(const ADMInfoRef& e) { return static_cast<uint8_t>(decimalProp(e, "subclass")); }
uint8_t ADMTransportInfo::usbProtocol(const ADMInfoRef& e) { return static_cast<uint8_t>(decimalProp(e, "protocol")); }
int16_t ADMTransportInfo::usbAlternate(const ADMInfoRef& e) {
  bool present = false;
  long long v = decimalProp(e, "alternate", &present);
  // 0 is a valid USB alternate setting, so a missing property is reported as -1.
  return present ? static_cast<int16_t>(v) : int16_t(-1);
}
uint16_t ADMTransportInfo::port(const ADMInfoRef& e) { return static_cast<uint16_t>(decimalProp(e, "port")); }
OptString ADMTransportInfo::protocol(const ADMInfoRef& e) { return prop(e, "protocol"); }
OptString ADMTransportInfo::channel(const ADMInfoRef& e) { return prop(e, "channel"); }
OptString ADMTransportInfo::ianaService(const ADMInfoRef& e) { return textOf(named(e, "IANAService")); }
OptString ADMTransportInfo::dnssdService(const ADMInfoRef& e) { return textOf(named(e, "DNS-SD")); }
// The property is read as decimal: a profile of 0x1101 has to appear in the file as 4353, since
// the text "0x1101" would read as 0.
uint16_t ADMTransportInfo::profileUUID(const ADMInfoRef& e) { return static_cast<uint16_t>(decimalProp(e, "profile")); }

// ---- ADMModelInfoImp ----
std::shared_ptr<ADMModelInfoImp> ADMModelInfoImp::create(const std::string& modelName) {
  auto m = std::make_shared<ADMModelInfoImp>(modelName);
  // The observer holds a weak reference. A strong one would keep the model alive through its own
  // registration, and the destructor that removes it would not run.
  std::weak_ptr<ADMModelInfoImp> weak = m;
  // Done here and not in the constructor because a weak reference needs the shared owner to exist
  // first. A model built without create() therefore hears of no table moves.
  m->_observer = zk::ns::NotificationCenter::defaultCenter().addObserver(
      m, kDMModelInfoTableLocationDidChangeNotification, nullptr, [weak](const zk::ns::Notification& n) {
        if (auto self = weak.lock()) self->tableLocationDidChange(n);
      });
  return m;
}

ADMModelInfoImp::~ADMModelInfoImp() { zk::ns::NotificationCenter::defaultCenter().removeObserver(_observer); }

// Removes the first "zk " wherever it stands, then cuts from " (" and from "_BT" to the end,
// ignoring case: "zk X200 (A1B2)" gives "X200", and "X200_BT5" gives "X200".
std::string ADMModelInfoImp::normalizeModelName(const std::string& name) {
  std::string n = name;
  if (size_t p = text::findNoCase(n, "zk "); p != std::string::npos) n.erase(p, 3);
  if (size_t p = text::findNoCase(n, " ("); p != std::string::npos) n.erase(p);
  if (size_t p = text::findNoCase(n, "_BT"); p != std::string::npos) n.erase(p);
  return n;
}

void ADMModelInfoImp::tableLocationDidChange(const zk::ns::Notification& n) {
  Value t = n.userInfo.get(kDMModelInfoChangedTableKey);
  if (!t.isString()) return;
  std::lock_guard<std::recursive_mutex> g(_lock);
  // Dropping the tree is enough. _information and the functional views come from the reserved
  // table, whose location registerTable refuses to change.
  _modelInfoCache.erase(t.str());
}

ADMInfoRef ADMModelInfoImp::infoFromTable(const std::string* table) {
  // The text "REZ" is refused, which leaves the exported constant below as the one way to the
  // reserved table.
  if (!table || *table == kREZKey) return nullptr;
  // Only the exported constant itself (compared by identity) names the
  // reserved table; another text reading the same is an ordinary table.
  const std::string resolved = table == &kREZTableName ? kREZKey : *table;
  const std::string n = normalizeModelName(_modelName);
  auto manager = ADMPrivateModelInfoManager::sharedManager();
  // Held while files are read, so two threads do not load the same table twice. It is recursive
  // because information() and functionalInfo() come here with it already taken.
  std::unique_lock<std::recursive_mutex> lk(_lock);
  if (auto it = _modelInfoCache.find(resolved); it != _modelInfoCache.end()) return it->second;
  std::vector<std::string> candidates;
  // From most to least specific. For "X200" in family "X" the order is "ModelName/X200",
  // "FamilyName/X", "ModelName/Default"; without a known family the middle one is left out.
  if (resolved == kREZKey) {
    candidates.push_back(kDMModelName + "/" + n);
    if (OptString family = manager->familyNameForModel(n)) candidates.push_back(kDMFamilyName + "/" + *family);
    candidates.push_back(kDMModelName + "/" + kDMDefaultModelName);
  } else {
    // Other tables have no family step. Files directly in the table folder come before those under
    // "ModelName", so a top-level "Default" wins over "ModelName/X200".
    candidates = {n, kDMDefaultModelName, kDMModelName + "/" + n, kDMModelName + "/" + kDMDefaultModelName};
  }
  for (const std::string& c : candidates) {
    auto handler = manager->modelInfoHandlerForFile(c, resolved);
    if (!handler) continue;
    // A handler can exist for a file that does not parse; its null tree moves the search on to the
    // next candidate.
    if (ADMInfoRef tree = handler->info()) {
      // Keyed by the resolved name, which is the text the change notification carries.
      _modelInfoCache[resolved] = tree;
      return tree;
    }
  }
  lk.unlock();
  DM_LOG("errors", "ModelInfo: not found %@ model info for device '%@'", *table, _modelName);
  return nullptr;
}

// Passes the constant's own address; a local copy would select an ordinary table instead.
ADMInfoRef ADMModelInfoImp::reservedTree() { return infoFromTable(&kREZTableName); }

ADMInfoRef ADMModelInfoImp::information() {
  std::lock_guard<std::recursive_mutex> g(_lock);
  // A null result is not remembered as final: the next call searches again.
  if (!_information) _information = named(reservedTree(), kDMInformationKey);
  return _information;
}

OptString ADMModelInfoImp::informationText(const std::string& key) { return textOf(named(information(), key)); }
OptString ADMModelInfoImp::vendorName() { return informationText(kDMVendorNameKey); }
OptString ADMModelInfoImp::familyName() { return informationText(kDMFamilyKey); }
OptString ADMModelInfoImp::pathToIcon() { return informationText(kDMPathToIconKey); }
OptString ADMModelInfoImp::utilityName() { return informationText(kDMUtilityNameKey); }
OptString ADMModelInfoImp::utilitySignature() { return informationText(kDMUtilitySignatureKey); }
OptString ADMModelInfoImp::modelCodeName() { return informationText(kDMModelCodeNameKey); }
OptString ADMModelInfoImp::modelId() { return informationText(kDMModelIdKey); }

ADMInfoList ADMModelInfoImp::infoForPath(const std::string& path, const std::string& table) {
  // Taking the address of the reference keeps the caller's object identity, so passing
  // kREZTableName itself reaches the reserved table.
  ADMInfoRef tree = infoFromTable(&table);
  return tree ? tree->infoForPath(path) : ADMInfoList{};
}

// With several matches, the first one's value is returned.
Value ADMModelInfoImp::valueForInfoPath(const std::string& path, const std::string& table) {
  ADMInfoList l = infoForPath(path, table);
  return l.empty() ? Value() : l.front()->value();
}

// The last two dotted parts select the node: "a.Print.Status" looks for the device class "print"
// and in it the functional interface "status". A name with fewer than two parts finds nothing.
Ref<ADMFunctionalInfo> ADMModelInfoImp::functionalInfo(const OptString& functional, const OptString& type) {
  if (!functional || !type) return nullptr;
  std::lock_guard<std::recursive_mutex> g(_lock);
  auto& byType = _functionalInfoCache[*functional];
  // The cache uses the names as given, so spellings that differ in case get separate views of the
  // same node.
  if (auto it = byType.find(*type); it != byType.end()) return it->second;
  std::vector<std::string> parts = text::split(*functional, '.');
  Ref<ADMFunctionalInfo> view;
  if (parts.size() >= 2) {
    std::string d = text::lower(parts[parts.size() - 2]), i = text::lower(parts.back());
    ADMInfoRef fi = namedWith(namedWith(reservedTree(), kDMDeviceClassKey, kDMName, d), kDMFunctionalInterface,
                              kDMName, i);
    view = ADMFunctionalInfo::initWithInfo(fi, type);
    if (view) byType[*type] = view;
  }
  if (!view)
    DM_LOG("debug",
           "ModelInfo: the model info file of device '%@' doesn't contain the functional info '%@' for '%@' "
           "connection",
           _modelName, *functional, *type);
  return view;
}

// An interface without a name is skipped, and finding none is reported as nullopt, not as an empty
// list.
std::optional<std::vector<std::string>> ADMModelInfoImp::availableFunctionalInterfacesForServiceName(
    const std::string& s) {
  std::vector<std::string> out;
  ADMInfoRef dc = namedWith(reservedTree(), kDMDeviceClassKey, kDMName, text::lower(s));
  if (dc)
    for (size_t i = 0; i < dc->count(); ++i)
      if (OptString n = prop(dc->infoNamedAtIndex(kDMFunctionalInterface, i), kDMName)) out.push_back(*n);
  if (out.empty()) {
    DM_LOG("debug", "ModelInfo: the model info file of device '%@' doesn't contain functional interfaces for '%@' service",
           _modelName, s);
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::string>> ADMModelInfoImp::availableProtocolsForFunctionalInterface(
    const std::string& f) {
  std::vector<std::string> out;
  std::string lf = text::lower(f);
  // Searches all device classes, since the interface name alone does not say which one it belongs
  // to. Services from several classes are joined in tree order, and repeated names are kept.
  if (ADMInfoRef tree = reservedTree())
    for (const ADMInfoRef& dc : tree->allInfos()) {
      if (dc->name() != kDMDeviceClassKey) continue;
      ADMInfoRef list = named(namedWith(dc, kDMFunctionalInterface, kDMName, lf), kDMServiceListKey);
      if (!list) continue;
      for (const ADMInfoRef& e : list->allInfos())
        if (OptString n = prop(e, kDMName)) out.push_back(*n);
    }
  if (out.empty()) {
    DM_LOG("debug", "ModelInfo: the functional interface '%@' of device '%@' doesn't contain available protocols", f,
           _modelName);
    return std::nullopt;
  }
  return out;
}

// Makes a new view on each call; null when the tree has no Transport node.
Ref<ADMTransportInfo> ADMModelInfoImp::transportInfo() {
  return ADMTransportInfo::initWithInfo(named(reservedTree(), kDMTransportKey));
}

// Both entry points give the same shared object, so registrations made through either are seen by
// all its users.
Ref<ADMPrivateModelInfoManager> ADMModelInfoManager::sharedManager() { return ADMPrivateModelInfoManager::sharedManager(); }
Ref<ADMPrivateModelInfoManager> ADMModelInfoManager::init() { return ADMPrivateModelInfoManager::sharedManager(); }

// The base class has no implementation of its own: this and registerTable throw unless overridden,
// as ADMPrivateModelInfoManager does.
std::shared_ptr<ADMCoreModelInfo> ADMModelInfoManager::modelInfoWithModelName(const std::string&) {
  throw zk::ns::UnrecognisedOperation("-[ADMModelInfoManager modelInfoWithModelName:]: unrecognized selector");
}

bool ADMModelInfoManager::registerTable(const OptString&, const OptString&) {
  throw zk::ns::UnrecognisedOperation("-[ADMModelInfoManager registerTable:location:]: unrecognized selector");
}

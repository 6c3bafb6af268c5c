// What a client learns about a device model from the model database, and the
// views over parts of a model's tree.
#pragma once
#include <map>
#include <mutex>

#include "ADMInfoProtocol.h"
#include "zknotify.h"

// Each use declares an exported std::string constant: DM_KEY(kDMName) becomes "DM_EXPORT extern
// const std::string kDMName;". The macro brings its own semicolon, which is why the list has none.
// A key added here also needs exactly one definition in a source file, or code that uses it won't
// link. Because the keys are std::string objects, static initialisers in other source files must
// not read them, as they may not be constructed yet.
#define DM_KEY(name) DM_EXPORT extern const std::string name;
DM_KEY(kDMInformationKey)
DM_KEY(kDMVendorNameKey)
DM_KEY(kDMFamilyKey)
DM_KEY(kDMPathToIconKey)
DM_KEY(kDMUtilityNameKey)
DM_KEY(kDMUtilitySignatureKey)
DM_KEY(kDMModelCodeNameKey)
DM_KEY(kDMModelIdKey)
DM_KEY(kDMTransportKey)
DM_KEY(kDMIOChannelKey)
DM_KEY(kDMDeviceClassKey)
DM_KEY(kDMFunctionalInterface)
DM_KEY(kDMSpecificInfoKey)
DM_KEY(kDMConnectionListKey)
DM_KEY(kDMConnectionKey)
DM_KEY(kDMType)
DM_KEY(kDMServiceKey)
DM_KEY(kDMName)
DM_KEY(kDMProtocolSpecificConnectionList)
DM_KEY(kDMProtocolKey)
DM_KEY(kDMServiceListKey)
DM_KEY(kDMClassNameKey)
DM_KEY(kDMProtocolsListKey)
DM_KEY(kDMProtocolImplementorKey)
DM_KEY(kDMFeaturesListKey)
DM_KEY(kDMFeatureKey)
DM_KEY(kDMPropertyKey)
DM_KEY(kDMUSBChannelKey)
DM_KEY(kDMDot4ChannelKey)
DM_KEY(kDMBiDiChannelKey)
DM_KEY(kDMIPChannelKey)
DM_KEY(kDMKZQChannelKey)
DM_KEY(kDMBluetoothChannelKey)
DM_KEY(kDMStubChannelKey)
DM_KEY(kDMId)
DM_KEY(kDMModelInfoKey)
DM_KEY(kDMPathToModelInfoFilesKey)
DM_KEY(kDMRegisterFunctionalFactoriesNotification)
#undef DM_KEY

class DM_EXPORT ADMProtocolInfo : public Object {
 public:
  static Ref<ADMProtocolInfo> initWithInfo(const ADMInfoRef& info);
  OptString implementorClassName();
  Value supportedPropertiesForFeature(const std::string& feature);
  Value supportedFeatures();
  // Returns a reference to the member, so it is valid only while this object lives. Copy the
  // ADMInfoRef to keep the tree longer.
  const ADMInfoRef& info() const { return _info; }
  std::string className() const override { return "ADMProtocolInfo"; }

 private:
  ADMInfoRef _info;
  // A plain std::mutex, so a method that holds it must not call another that locks it. It also
  // makes the object uncopyable, which is why instances are passed around as Ref.
  std::mutex _lock;
};

// Middle step of the descent through a model's tree: ADMModelInfoImp::functionalInfo() gives an
// ADMFunctionalInfo, which gives these objects, and protocolInfoNamed() leads on to an
// ADMProtocolInfo.
class DM_EXPORT ADMCommunicationInfo : public Object {
 public:
  static Ref<ADMCommunicationInfo> initWithInfo(const ADMInfoRef& info);
  ADMInfoRef specificInfo();
  Ref<ADMProtocolInfo> protocolInfoNamed(const std::string& protocol);
  OptString implementorClassName();
  const ADMInfoRef& info() const { return _info; }
  std::string className() const override { return "ADMCommunicationInfo"; }

 private:
  ADMInfoRef _info;
  // The cache holds strong references, so a protocol object stored here lives at least as long as
  // its entry, even after callers drop theirs.
  std::map<std::string, Ref<ADMProtocolInfo>> _protocolsCache;
  std::mutex _lock;
};

using ADMCommunicationInfoList = std::vector<Ref<ADMCommunicationInfo>>;  // empty = none

class DM_EXPORT ADMFunctionalInfo : public Object {
 public:
  // The connection type may be absent on the way in, but it is stored as a plain std::string, so
  // connectionType() cannot report absence.
  static Ref<ADMFunctionalInfo> initWithInfo(const ADMInfoRef& info, const OptString& connectionType);
  ADMInfoRef specificInfo();
  ADMCommunicationInfoList communicationInfoList();
  ADMCommunicationInfoList prefferedCommunicationInfosForProtocolName(const OptString& protocol);
  Ref<ADMCommunicationInfo> communicationInfoNamed(const std::string& serviceName);
  ADMCommunicationInfoList communicationInfoListForInterfacesList(const ADMInfoRef& list);
  const std::string& connectionType() const { return _connectionType; }
  std::string className() const override { return "ADMFunctionalInfo"; }

 private:
  // Private twin of communicationInfoNamed() with the same signature. _lock is not recursive, so
  // code already holding it needs a path that doesn't lock again.
  Ref<ADMCommunicationInfo> communicationInfoNamedLocked(const std::string& serviceName);
  std::string _connectionType;
  ADMInfoRef _info;
  // The optional adds a state that the list lacks: an empty list already means "none", so nullopt
  // stays distinct from it.
  std::optional<ADMCommunicationInfoList> _communicationInfoList;
  std::map<std::string, Ref<ADMCommunicationInfo>> _communicationInfoCache;
  std::map<std::string, ADMCommunicationInfoList> _preferredCache;
  std::mutex _lock;
};

// Unlike the functional and communication views, this one has neither cache nor mutex; its only
// state is the tree reference. The entry readers are static and work on the entry passed in, so
// they need no instance.
class DM_EXPORT ADMTransportInfo : public Object {
 public:
  static Ref<ADMTransportInfo> initWithInfo(const ADMInfoRef& info);
  ADMInfoList dot4Locations();
  ADMInfoList ioChannelInfos(const std::string& channelName);
  // Category ADMIOChannelInfo: reads of one entry of an I/O channel.
  static uint8_t usbClass(const ADMInfoRef& entry);
  static uint8_t usbSubclass(const ADMInfoRef& entry);
  static uint8_t usbProtocol(const ADMInfoRef& entry);
  // Signed and 16 bits wide, so it covers the whole byte range 0 to 255 and still has room for
  // negative values, which the uint8_t readers above lack.
  static int16_t usbAlternate(const ADMInfoRef& entry);
  static uint16_t port(const ADMInfoRef& entry);
  static OptString protocol(const ADMInfoRef& entry);
  static OptString channel(const ADMInfoRef& entry);
  static OptString ianaService(const ADMInfoRef& entry);
  static OptString dnssdService(const ADMInfoRef& entry);
  static uint16_t profileUUID(const ADMInfoRef& entry);
  std::string className() const override { return "ADMTransportInfo"; }

 private:
  ADMInfoRef _info;
};

// The model information of one model name.
class DM_EXPORT ADMModelInfo : public Object {
 public:
  virtual std::string modelName() = 0;
  virtual OptString vendorName() = 0;
  virtual OptString familyName() = 0;
  virtual OptString pathToIcon() = 0;
  virtual OptString utilityName() = 0;
  virtual OptString utilitySignature() = 0;
  virtual OptString modelCodeName() = 0;
  virtual OptString modelId() = 0;
  // Wrappers must pass table on by reference. A copy with equal text is a different object, and
  // ADMModelInfoImp tells the reserved table by object identity.
  virtual ADMInfoList infoForPath(const std::string& path, const std::string& table) = 0;
  virtual Value valueForInfoPath(const std::string& path, const std::string& table) = 0;
};

class DM_EXPORT ADMCoreModelInfo : public ADMModelInfo {
 public:
  virtual Ref<ADMFunctionalInfo> functionalInfo(const OptString& functional, const OptString& connectionType) = 0;
  // Check the optional before using it: no value and an empty vector are separate answers.
  virtual std::optional<std::vector<std::string>> availableFunctionalInterfacesForServiceName(const std::string&) = 0;
  virtual std::optional<std::vector<std::string>> availableProtocolsForFunctionalInterface(const std::string&) = 0;
  virtual Ref<ADMTransportInfo> transportInfo() = 0;
};

class DM_EXPORT ADMModelInfoImp : public ADMCoreModelInfo {
 public:
  // Observes the table-location notification from birth to destruction.
  static std::shared_ptr<ADMModelInfoImp> create(const std::string& modelName);
  // Same as create(), so objects made under either name get the same setup, including the
  // observer.
  static std::shared_ptr<ADMModelInfoImp> initWithModelName(const std::string& modelName) { return create(modelName); }
  ~ADMModelInfoImp() override;
  static std::string normalizeModelName(const std::string& name);

  std::string modelName() override { return _modelName; }
  OptString vendorName() override;
  OptString familyName() override;
  OptString pathToIcon() override;
  OptString utilityName() override;
  OptString utilitySignature() override;
  OptString modelCodeName() override;
  OptString modelId() override;
  // table: kREZTableName itself (the same object) names the reserved table.
  ADMInfoList infoForPath(const std::string& path, const std::string& table) override;
  Value valueForInfoPath(const std::string& path, const std::string& table) override;
  Ref<ADMFunctionalInfo> functionalInfo(const OptString& functional, const OptString& connectionType) override;
  std::optional<std::vector<std::string>> availableFunctionalInterfacesForServiceName(const std::string& s) override;
  std::optional<std::vector<std::string>> availableProtocolsForFunctionalInterface(const std::string& f) override;
  Ref<ADMTransportInfo> transportInfo() override;

  // Takes an address, so the identity of the table string can be compared as well as its text.
  ADMInfoRef infoFromTable(const std::string* table);
  ADMInfoRef information();
  void tableLocationDidChange(const zk::ns::Notification& n);
  std::string className() const override { return "ADMModelInfoImp"; }
  // Only stores the name; _observer stays 0 and nothing is registered. Build objects through
  // create() instead, or they will miss table-location changes.
  explicit ADMModelInfoImp(std::string modelName) : _modelName(std::move(modelName)) {}

 private:
  OptString informationText(const std::string& key);
  ADMInfoRef reservedTree();
  std::string _modelName;
  std::map<std::string, ADMInfoRef> _modelInfoCache;
  // Two nested string keys instead of one joined key keep pairs apart: "ab" with "c" and "a" with
  // "bc" would both join to "abc".
  std::map<std::string, std::map<std::string, Ref<ADMFunctionalInfo>>> _functionalInfoCache;
  ADMInfoRef _information;
  // Recursive, so a method holding it may call another method of this object that locks it again.
  std::recursive_mutex _lock;
  zk::ns::NotificationCenter::Token _observer = 0;
};

// The public manager: hands out the shared private manager, which derives
// from it and answers the two operations declared here.
class ADMPrivateModelInfoManager;
// The derived manager is only forward-declared here. Code that calls its methods, or converts the
// returned Ref to a Ref of this base, must include its full definition.
class DM_EXPORT ADMModelInfoManager : public Object {
 public:
  static Ref<ADMPrivateModelInfoManager> sharedManager();
  // init: the shared private manager, with one more reference.
  static Ref<ADMPrivateModelInfoManager> init();
  // On an object that is only the public manager these are a programming
  // error: they raise UnrecognisedOperation.
  virtual std::shared_ptr<ADMCoreModelInfo> modelInfoWithModelName(const std::string& modelName);
  virtual bool registerTable(const OptString& table, const OptString& location);
  std::string className() const override { return "ADMModelInfoManager"; }
};

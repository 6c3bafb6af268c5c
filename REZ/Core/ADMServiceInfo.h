// Service information: one service of one device as Core's clients see it,
// held in one dictionary (the container) under the keys below. Made from a
// device URI, a back-end's dictionary or an archive; compared, archived,
// scheduled on a run loop and resolved into a live device.
#pragma once
#include <cstdint>
#include <mutex>

#include "ADMDevice.h"
#include "zkclass.h"
#include "zkrunloop.h"

#define DM_KEY(name) DM_EXPORT extern const std::string name;
// Keys of the container.
DM_KEY(kURIProp)
DM_KEY(kDeviceClassProp)
DM_KEY(kServiceNameProp)
DM_KEY(kDeviceNameProp)
DM_KEY(kModelNameProp)
DM_KEY(kVendorNameProp)
DM_KEY(kConnectionTypeProp)
DM_KEY(kParamsProp)
// Connection types.
DM_KEY(kUSBConnectionType)
DM_KEY(kRendezvousConnectionType)
DM_KEY(kZKIPConnectionType)
DM_KEY(kSocketConnectionType)
DM_KEY(kBluetoothConnectionType)
DM_KEY(kIPPConnectionType)
DM_KEY(kLPDConnectionType)
DM_KEY(kAppleTalkConnectionType)
// Keys inside "params".
DM_KEY(kIPAddressParam)
DM_KEY(kAllIPAddressesParam)
DM_KEY(kIPPortParam)
DM_KEY(kHostNameParam)
DM_KEY(kInterfaceNumberParam)
DM_KEY(kMACAddressParam)
DM_KEY(kSerialNumberParam)
DM_KEY(kBonjourServiceNameParam)
DM_KEY(kBonjourServiceTypeParam)
DM_KEY(kBonjourServiceDomainParam)
DM_KEY(kRendezvousAddressParam)
DM_KEY(kBonjourDomainNameParam)
DM_KEY(kAppleTalkZoneParam)
DM_KEY(kUSBVendorIDParam)
DM_KEY(kUSBProductIDParam)
DM_KEY(kUSBLocationIDParam)
// Device classes and the scan service name.
DM_KEY(kPrinterDeviceClass)
DM_KEY(kScannerDeviceClass)
DM_KEY(kFaxDeviceClass)
DM_KEY(kStorageDeviceClass)
DM_KEY(kDMScanChannelName)
// Core's error dictionaries.
DM_KEY(kDMErrorCodeKey)
DM_KEY(kDMErrorDescriptionKey)
#undef DM_KEY

// {"DMErrorCode": code, "DMErrorDescription": text}.
DM_EXPORT Value DMErrorDictionary(int64_t code, const std::string& description);

// The default parameters to resolve per connection type (no entry for USB,
// IPP, LPD and AppleTalk); built once.
DM_EXPORT const Value& DMConnectionTypeToParametersMap();

class ADMModelInfo;
class ADMServiceInfo;

class DM_EXPORT ADMDeviceInfo : public Object {
 public:
  virtual OptString deviceName() = 0;
  virtual OptString deviceClass() = 0;
  virtual OptString modelName() = 0;
  virtual OptString vendorName() = 0;
  virtual OptString connectionType() = 0;
  virtual Value connectionParams() = 0;
  virtual std::shared_ptr<ADMModelInfo> modelInfo() = 0;
  virtual bool isEqualToDeviceInfo(const Ref<ADMDeviceInfo>& other) = 0;
  virtual bool isReachable() = 0;
  // copyWithZone:
  virtual Ref<ADMDeviceInfo> copyInfo() = 0;
};

// Every operation is optional: a delegate answers respondsTo for the ones it
// has, and is asked once, when it is set.
class DM_EXPORT ADMServiceInfoDelegate : public Object {
 public:
  virtual void serviceInfoWillResolve(const Ref<ADMServiceInfo>&) {}
  virtual void serviceInfoDidResolve(const Ref<ADMServiceInfo>&) {}
  virtual void serviceInfoDidNotResolve(const Ref<ADMServiceInfo>&, const Value& /*error*/) {}
};

class DM_EXPORT ADMServiceInfo : public ADMDeviceInfo {
 public:
  virtual OptString uri() = 0;
  virtual OptString serviceName() = 0;
  virtual bool isEqualToServiceInfo(const Ref<ADMServiceInfo>& other) = 0;
  virtual std::optional<Bytes> dataRepresentation() = 0;
  virtual int32_t serviceState() = 0;
  virtual Ref<ADMServiceInfoDelegate> delegate() = 0;
  virtual void setDelegate(const Ref<ADMServiceInfoDelegate>& delegate) = 0;
  // A null run loop is the calling thread's, a null mode the default mode.
  virtual void scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) = 0;
  virtual void removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) = 0;
  virtual void resolveWithTimeout(double seconds) = 0;
  virtual void resolveServiceWithParameters(const Value& parameters, double seconds) = 0;
  virtual void stop() = 0;
};

// What resolvers and data channels use of a service info.
class DM_EXPORT IDMCoreServiceInfo {
 public:
  virtual ~IDMCoreServiceInfo();
  virtual void setDevice(const Ref<IDMDevice>& device) = 0;
  virtual Ref<IDMDevice> device() = 0;
  virtual void setResolvedSpec(const Value& entries) = 0;
};

// Names the classes that implement interfaces for one service.
class DM_EXPORT ADMIOProvider : public Object {
 public:
  virtual const zk::ns::ClassInfo* implementorClassForProtocolWithName(const std::string& protocol) = 0;
};

class ADMServiceResolver;
class DM_EXPORT ADMServiceResolverDelegate {
 public:
  virtual ~ADMServiceResolverDelegate();
  virtual void serviceResolverDidFinish(const Ref<ADMServiceResolver>& resolver) = 0;
};

class DM_EXPORT ADMServiceInfoImp : public ADMServiceInfo,
                                    public IDMCoreServiceInfo,
                                    public ADMServiceResolverDelegate {
 public:
  static Ref<ADMServiceInfoImp> serviceInfoWithURI(const OptString& uri, const OptString& deviceClass);
  static Ref<ADMServiceInfoImp> serviceInfoWithPelmarURI(const OptString& uri, const OptString& deviceClass);
  static Ref<ADMServiceInfoImp> serviceInfoWithData(const std::optional<Bytes>& data);
  static const std::string& deviceClassForServiceName(const OptString& serviceName);

  static Ref<ADMServiceInfoImp> init();
  // Null for a null URI or class, or a URI the parser refuses when there is
  // no provider.
  static Ref<ADMServiceInfoImp> initWithURI(const OptString& uri, const OptString& deviceClass,
                                            const Ref<ADMIOProvider>& provider = nullptr);
  static Ref<ADMServiceInfoImp> initWithPelmarURI(const OptString& uri, const OptString& deviceClass) {
    return initWithURI(uri, deviceClass);
  }
  static Ref<ADMServiceInfoImp> initWithSpec(const Value& entries);
  // Null for null data; an empty service info for data that does not decode.
  static Ref<ADMServiceInfoImp> initWithData(const std::optional<Bytes>& data);
  ~ADMServiceInfoImp() override;

  // ADMDeviceInfo
  OptString deviceName() override;
  OptString deviceClass() override;
  OptString modelName() override;
  OptString vendorName() override;
  OptString connectionType() override;
  Value connectionParams() override;
  std::shared_ptr<ADMModelInfo> modelInfo() override;
  bool isEqualToDeviceInfo(const Ref<ADMDeviceInfo>& other) override;
  bool isReachable() override;
  Ref<ADMDeviceInfo> copyInfo() override;
  // ADMServiceInfo
  OptString uri() override;
  OptString serviceName() override;
  bool isEqualToServiceInfo(const Ref<ADMServiceInfo>& other) override;
  std::optional<Bytes> dataRepresentation() override;
  int32_t serviceState() override;
  Ref<ADMServiceInfoDelegate> delegate() override;
  void setDelegate(const Ref<ADMServiceInfoDelegate>& delegate) override;
  void scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) override;
  void removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) override;
  void resolveWithTimeout(double seconds) override;
  void resolveServiceWithParameters(const Value& parameters, double seconds) override;
  void stop() override;
  // IDMCoreServiceInfo
  void setDevice(const Ref<IDMDevice>& device) override;
  Ref<IDMDevice> device() override;
  void setResolvedSpec(const Value& entries) override;
  // ADMServiceResolverDelegate
  void serviceResolverDidFinish(const Ref<ADMServiceResolver>& resolver) override;

  Ref<ADMIOProvider> ioProvider() const { return _ioProvider; }
  Ref<IDMDevice> locateDeviceWithHandler(const Ref<IDMDeviceHandler>& handler);
  void setDeviceName(const OptString& name);
  void setModelName(const OptString& name);
  void setVendorName(const OptString& name);
  void setConnectionParams(const Value& params);
  void setModelInfo(const std::shared_ptr<ADMModelInfo>& info);
  void setServiceState(int32_t state);
  // The MD5 fold of the URI followed by the device class; 0 without a URI.
  // It hashes the URI as written while equality lower-cases it, so two
  // equal service infos may hash apart; kept so that stored hashes hold.
  uint64_t hash();
  bool isEqual(const Object& other) const override;
  // Test support: a copy of the container, and the run-loop schedule.
  Value container();
  Ref<zk::ns::RunLoop> scheduledRunLoop();
  std::vector<std::string> scheduledModes();
  bool isResolving();
  std::string className() const override { return "ADMServiceInfoImp"; }

  ADMServiceInfoImp() = default;

 private:
  Ref<ADMServiceInfoImp> self() { return std::static_pointer_cast<ADMServiceInfoImp>(shared_from_this()); }
  OptString text(const std::string& key);
  void addRunLoopMode(const std::string& mode);

  std::shared_ptr<ADMModelInfo> _modelInfo;
  std::weak_ptr<ADMServiceInfoDelegate> _delegate;
  struct {
    unsigned isWillResolveSelector : 1;
    unsigned isDidResolveSelector : 1;
    unsigned isNotResolveSelector : 1;
    unsigned state : 3;
    unsigned reserved : 9;
  } _flags{};
  Ref<zk::ns::RunLoop> _runLoop;
  std::vector<std::string> _runLoopModes;
  bool _haveModeSet = false;
  Ref<zk::ns::Port> _stubPort = zk::ns::Port::make();
  Value _container = Value::dict();
  std::recursive_mutex _lock;
  std::recursive_mutex _deviceLock;
  Ref<ADMIOProvider> _ioProvider;
  Ref<ADMServiceResolver> _resolver;
  Ref<IDMDevice> _device;
};

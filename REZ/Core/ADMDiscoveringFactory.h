// Discovering factories: a factory owns one discovery for a set of service
// names, passes its reports on to its own delegate and posts them as
// notifications on the default centre. The data-channel factory discovers the
// data-channel service names and makes data channels for the services found.
#pragma once
#include <functional>

#include "ADMDiscovery.h"
#include "ADMDuplexDataChannel.h"
#include "zknotify.h"

#define DM_KEY(name) DM_EXPORT extern const std::string name;
DM_KEY(kDMDiscoveryWillStartNotification)
DM_KEY(kDMDiscoveryDidStopNotification)
DM_KEY(kDMDiscoveryDidFindServiceNotification)
DM_KEY(kDMDiscoveryDidRemoveServiceNotification)
DM_KEY(kDMDiscoveryDidNotDiscoverNotification)
DM_KEY(kDMDiscoveryFilterDidChangeNotification)
DM_KEY(kDMServiceInfoKey)  // "DMServiceInfoKey"
DM_KEY(kDMPrintChannelName)
DM_KEY(kDMConfigUploadChannelName)
DM_KEY(kDMConfigDownloadChannelName)
DM_KEY(kDMEchoChannelName)
DM_KEY(kDMEWSChannelName)
DM_KEY(kDMVRLChannelName)
#undef DM_KEY

struct _DMDiscoveryDelegateFlags {
  unsigned delegateWillStartSelector : 1;
  unsigned delegateDidStopSelector : 1;
  unsigned delegateDidFindSelector : 1;
  unsigned delegateDidRemoveSelector : 1;
  unsigned delegateErrorSelector : 1;
  unsigned delegateFilterDidChange : 1;
};

class DM_EXPORT ADMDiscoveringFactory : public ADMDiscovery, public ADMDiscoveryDelegate {
 public:
  static std::string channelNameForProtocol(const std::string& protocol);
  ADMDiscoveringFactory() = default;
  ~ADMDiscoveringFactory() override;

  // Created on first use, with this factory as its delegate.
  Ref<ADMBaseDiscovery> discoveryModel();
  // Abstract: the base raises NotImplemented.
  virtual std::vector<std::string> channelNamesToDiscover();
  virtual void resetChannelNamesToDiscover(const std::vector<std::string>& names);

  void scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) override;
  void removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) override;
  std::shared_ptr<ADMDiscoveryDelegate> delegate() override;
  void setDelegate(const std::shared_ptr<ADMDiscoveryDelegate>& delegate) override;
  void setParametersToResolve(const DMNameList& parameters, const OptString& connectionType) override;
  void scheduleDiscovery() override;
  void scheduleDiscoveryForConnectionTypes(const DMNameList& types) override;
  void stop() override;
  std::optional<DMServiceList> performDiscoveryWithTimeout(double seconds) override;
  std::optional<DMServiceList> performDiscoveryForConnectionTypes(const DMNameList& types,
                                                                  double seconds) override;
  std::vector<std::string> availableConnectionTypes() override;
  Ref<ADMDiscoveryFilter> filter() override;
  void setFilter(const Ref<ADMDiscoveryFilter>& filter) override;

  // Relays of the discovery's calls.
  void discoveryWillStart(const Ref<ADMDiscovery>& discovery) override;
  void discoveryDidStop(const Ref<ADMDiscovery>& discovery) override;
  void discoveryDidFindService(const Ref<ADMDiscovery>& discovery, const Ref<ADMServiceInfo>& service) override;
  void discoveryDidRemoveService(const Ref<ADMDiscovery>& discovery, const Ref<ADMServiceInfo>& service) override;
  void discoveryDidNotDiscover(const Ref<ADMDiscovery>& discovery, const Value& error) override;
  void discoveryFilterDidChange(const Ref<ADMDiscovery>& discovery) override;

  void lock() { _lock.lock(); }
  void unlock() { _lock.unlock(); }
  _DMDiscoveryDelegateFlags flags();
  std::string className() const override { return "ADMDiscoveringFactory"; }

 protected:
  Ref<ADMDiscovery> self() { return std::static_pointer_cast<ADMDiscovery>(shared_from_this()); }
  Ref<ADMBaseDiscovery> _discoveryModel;
  std::weak_ptr<ADMDiscoveryDelegate> _delegate;
  std::recursive_mutex _lock;
  _DMDiscoveryDelegateFlags _flags{};
};

// A class of the older data-channel interface: its name and what makes a
// channel ("initWithServiceInfo:name:"; null when it declines).
struct DM_EXPORT ADMDataChannelClass {
  std::string name;
  std::function<Ref<Object>(const Ref<ADMServiceInfo>& service, const OptString& name)> initWithServiceInfo;
};
// The initialiser duplex data-channel plug-in classes register.
using DMDuplexChannelInitializer =
    std::function<Ref<ADMDuplexDataChannel>(const Ref<ADMServiceInfo>& service, const OptString& channelName)>;
DM_EXPORT extern const std::string kDMDuplexChannelInitSelector;  // "initWithServiceInfo:channelName:"

class DM_EXPORT ADMChannelFactoryImp : public ADMDiscoveringFactory {
 public:
  static Ref<ADMChannelFactoryImp> init();
  // The process-wide list of channel classes, copied on write.
  static void registerChannelClass(const ADMDataChannelClass& cls);
  static std::vector<ADMDataChannelClass> channelsClasses();
  // Seeds the list once, before its first use (the generic data channel
  // registers itself here).
  static void setDefaultChannelClass(std::function<ADMDataChannelClass()> seed);

  static const std::vector<std::string>& supportedChannelNames();
  std::set<std::string> channelNames();
  // An empty set clears the stored one, so the supported names apply again.
  void setChannelNames(const std::set<std::string>& names);
  std::vector<std::string> channelNamesToDiscover() override;
  void resetChannelNamesToDiscover(const std::vector<std::string>& names) override;

  void scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) override;
  void removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) override;
  void setRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const std::set<std::string>& modes);
  Ref<zk::ns::RunLoop> runLoop();
  std::set<std::string> runLoopModes();

  Ref<Object> dataChannelWithServiceInfo(const Ref<ADMServiceInfo>& service, const OptString& name);
  // A new channel for the caller, from the service's I/O provider or the
  // plug-in serving its connection type; null without one.
  Ref<ADMDuplexDataChannel> newDuplexDataChannelWithServiceInfo(const Ref<ADMServiceInfo>& service,
                                                                const OptString& channelName);

  void setServiceNamesToDiscover(const std::vector<std::string>& names);
  void scheduleDiscoveryForServiceNames(const std::vector<std::string>& names);
  void scheduleDiscoveryForConnectionTypes(const DMNameList& types, const std::vector<std::string>& names);
  std::optional<DMServiceList> performDiscoveryWithTimeout(double seconds, const std::vector<std::string>& names);
  std::optional<DMServiceList> performDiscoveryForConnectionTypes(const DMNameList& types, double seconds,
                                                                  const std::vector<std::string>& names);
  using ADMDiscoveringFactory::performDiscoveryForConnectionTypes;
  using ADMDiscoveringFactory::performDiscoveryWithTimeout;
  using ADMDiscoveringFactory::scheduleDiscoveryForConnectionTypes;
  std::string className() const override { return "ADMChannelFactoryImp"; }

 private:
  std::optional<std::set<std::string>> _channelNames;
  Ref<zk::ns::RunLoop> _runLoop;
  std::set<std::string> _modes;
};

// The public front of the data-channel factory: creating one yields the
// implementation.
class DM_EXPORT ADMDataChannelFactory {
 public:
  static Ref<ADMChannelFactoryImp> init() { return ADMChannelFactoryImp::init(); }
  static void registerChannelClass(const ADMDataChannelClass& cls) { ADMChannelFactoryImp::registerChannelClass(cls); }
  static std::string interfaceID() { return "DATA_CHANNEL"; }
};

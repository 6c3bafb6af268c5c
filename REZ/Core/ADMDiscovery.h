// The discovery engine: for a set of service names and a list of connection
// types it starts one back-end per pair (plug-in classes found through the
// plug-in manager), collects the services they announce and reports them to
// a delegate on the client's run loop, either in the background until
// stopped or synchronously until some seconds pass without news.
#pragma once
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "ADMServiceDiscovery.h"
#include "ADMServiceInfo.h"
#include "zkrunloop.h"

DM_EXPORT extern const std::string kDMDiscoveryPerformMode;  // "DMDiscoveryMode"
DM_EXPORT extern const double kDMDiscoveryFireInterval;      // 1e-06 s
constexpr int kDMDiscoverySessionsNotStarted = 0;
constexpr int kDMDiscoverySessionsAreStarted = 1;
DM_EXPORT extern const std::string kDMErrorDescription;  // "DMErrorDescription"

// The delegate operations, by their selector names.
DM_EXPORT extern const std::string kDMDiscoveryWillStartSelector;    // "discoveryWillStart:"
DM_EXPORT extern const std::string kDMDiscoveryDidStopSelector;      // "discoveryDidStop:"
DM_EXPORT extern const std::string kDMDiscoveryDidFindSelector;      // "discovery:didFindService:"
DM_EXPORT extern const std::string kDMDiscoveryDidRemoveSelector;    // "discovery:didRemoveService:"
DM_EXPORT extern const std::string kDMDiscoveryDidNotSelector;       // "discovery:didNotDiscover:"
DM_EXPORT extern const std::string kDMDiscoveryFilterDidChangeSelector;  // "discoveryFilterDidChange:"

// A list of names, or none.
using DMNameList = std::optional<std::vector<std::string>>;
using DMServiceList = std::vector<Ref<ADMServiceInfo>>;

class DM_EXPORT ADMDiscoveryFilter : public Object {
 public:
  virtual bool isAcceptedService(const Ref<ADMServiceInfo>& service) = 0;
};

class ADMDiscovery;

// Every operation is optional: answersDiscoveryOperation is asked before
// each call (the default answers every operation).
class DM_EXPORT ADMDiscoveryDelegate {
 public:
  virtual ~ADMDiscoveryDelegate();
  virtual bool answersDiscoveryOperation(std::string_view /*selector*/) const { return true; }
  virtual void discoveryWillStart(const Ref<ADMDiscovery>&) {}
  virtual void discoveryDidStop(const Ref<ADMDiscovery>&) {}
  virtual void discoveryDidFindService(const Ref<ADMDiscovery>&, const Ref<ADMServiceInfo>&) {}
  virtual void discoveryDidRemoveService(const Ref<ADMDiscovery>&, const Ref<ADMServiceInfo>&) {}
  virtual void discoveryDidNotDiscover(const Ref<ADMDiscovery>&, const Value& /*error*/) {}
  virtual void discoveryFilterDidChange(const Ref<ADMDiscovery>&) {}
};

// What clients drive: the engine and the discovering factories.
class DM_EXPORT ADMDiscovery : public Object {
 public:
  virtual void scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) = 0;
  virtual void removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) = 0;
  virtual std::shared_ptr<ADMDiscoveryDelegate> delegate() = 0;
  // Not owned.
  virtual void setDelegate(const std::shared_ptr<ADMDiscoveryDelegate>& delegate) = 0;
  virtual void setParametersToResolve(const DMNameList& parameters, const OptString& connectionType) = 0;
  virtual void scheduleDiscovery() = 0;
  virtual void scheduleDiscoveryForConnectionTypes(const DMNameList& types) = 0;
  virtual void stop() = 0;
  // None when refused.
  virtual std::optional<DMServiceList> performDiscoveryWithTimeout(double seconds) = 0;
  virtual std::optional<DMServiceList> performDiscoveryForConnectionTypes(const DMNameList& types,
                                                                          double seconds) = 0;
  virtual std::vector<std::string> availableConnectionTypes() = 0;
  virtual Ref<ADMDiscoveryFilter> filter() = 0;
  virtual void setFilter(const Ref<ADMDiscoveryFilter>& filter) = 0;
};

class DM_EXPORT ADMBaseDiscovery : public ADMDiscovery, public ADMServiceDiscoveryDelegate {
 public:
  // "USB", "Rendezvous", "IP", "Bluetooth": the default list of a discovery.
  static const std::vector<std::string>& availableConnectionTypesToDiscover();
  // "USB", "Rendezvous", "ZKIP", "IP", "Bluetooth" (the instance operation
  // answers the list above; default discoveries never search "ZKIP").
  static const std::vector<std::string>& allConnectionTypes();
  static const Value& connectionTypeToParametersMap();
  // The data-channel name the channel map of "SpecificInfo.plist" gives the
  // protocol, or the protocol name itself.
  static std::string channelNameForProtocol(const std::string& protocol);

  // Null for a null list. Duplicates are dropped.
  static Ref<ADMBaseDiscovery> initWithChannelNames(const DMNameList& names);
  ~ADMBaseDiscovery() override;

  void scheduleInRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) override;
  void removeFromRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const OptString& mode) override;
  void setRunLoop(const Ref<zk::ns::RunLoop>& runLoop, const std::optional<std::set<std::string>>& modes);
  Ref<zk::ns::RunLoop> runLoop();
  std::set<std::string> runLoopModes();
  void invalidate();

  std::shared_ptr<ADMDiscoveryDelegate> delegate() override;
  void setDelegate(const std::shared_ptr<ADMDiscoveryDelegate>& delegate) override;
  Ref<ADMDiscoveryFilter> filter() override;
  void setFilter(const Ref<ADMDiscoveryFilter>& filter) override;

  void setParametersToResolve(const DMNameList& parameters, const OptString& connectionType) override;
  void setConnectionsParametersToResolve(const Value& parameters);
  Value connectionsParametersToResolve();

  std::vector<std::string> availableConnectionTypes() override;
  void scheduleDiscovery() override;
  void scheduleDiscoveryForConnectionTypes(const DMNameList& types) override;
  std::optional<DMServiceList> performDiscoveryWithTimeout(double seconds) override;
  std::optional<DMServiceList> performDiscoveryForConnectionTypes(const DMNameList& types,
                                                                  double seconds) override;
  void stop() override;
  bool isStarted();

  // From the back-ends, on their threads.
  void serviceDiscoveryDidFindService(const Ref<IDMServiceDiscovery>& discovery,
                                      const Ref<ADMServiceInfo>& service) override;
  void serviceDiscoveryDidDisappearService(const Ref<IDMServiceDiscovery>& discovery,
                                           const Ref<ADMServiceInfo>& service) override;
  void addService(const Ref<ADMServiceInfo>& service);
  void removeService(const Ref<ADMServiceInfo>& service);

  const std::vector<std::string>& channelNames() const { return _channelNames; }
  // Test support: the back-ends now recorded, per connection type.
  std::map<std::string, std::vector<std::string>> sessionNames();
  std::string className() const override { return "ADMBaseDiscovery"; }
  ADMBaseDiscovery() = default;

 private:
  enum class Op { WillStart, DidStop, DidFind, DidRemove, DidNot, FilterDidChange };
  // What back-end threads read instead of the fields under _lock: swapped
  // whole under _snapMutex.
  struct Schedule {
    Ref<zk::ns::RunLoop> runLoop;
    std::vector<std::string> modes;
  };
  Ref<ADMBaseDiscovery> self() { return std::static_pointer_cast<ADMBaseDiscovery>(shared_from_this()); }
  void notifyDelegate(Op op, const Ref<ADMServiceInfo>& service, const Value& error);
  void callDelegate(Op op, const Ref<ADMServiceInfo>& service, const Value& error);
  void performDiscovery(const std::vector<std::string>& types, const Value& parameters);
  void setCondition(int condition);
  void waitForCondition(int condition);
  void stopSessions();
  void reclaimStarter();
  // Starts under _lock; the refusal text, if any, for the caller to send.
  std::optional<std::string> startLocked(const DMNameList& types);
  void refuse(const std::string& description);
  static std::string serviceKey(const OptString& uri, const Ref<ADMServiceInfo>& service);

  std::atomic<bool> _isStarted{false};
  std::set<std::string> _runLoopModes;
  Ref<zk::ns::RunLoop> _runLoop;
  Ref<zk::ns::Port> _stubPort;
  std::weak_ptr<ADMDiscoveryDelegate> _delegate;
  Ref<ADMDiscoveryFilter> _filter;
  std::vector<std::string> _channelNames;
  std::map<std::string, std::map<std::string, Ref<IDMServiceDiscovery>>> _discoverySessions;
  // Keyed by the lower-cased URI and the service name, fixed when added:
  // `hash` disagrees with `isEqual:` and may change once a URI is made.
  std::optional<std::map<std::string, Ref<ADMServiceInfo>>> _services;
  std::optional<uint64_t> _lastServiceComeDate;  // clock micros
  Value _connectionParameters;
  std::recursive_mutex _lock;
  std::mutex _serviceLock;
  std::mutex _conditionMutex;
  std::condition_variable _conditionChanged;
  int _condition = kDMDiscoverySessionsNotStarted;
  pthread_t _starter{};  // guarded by _conditionMutex
  bool _haveStarter = false;
  std::mutex _snapMutex;  // guards _schedule, _filter and _delegate for every thread
  std::shared_ptr<const Schedule> _schedule = std::make_shared<Schedule>();
};

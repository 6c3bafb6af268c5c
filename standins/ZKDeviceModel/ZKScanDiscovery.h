// The device-model umbrella's factory class, as far as the scanner support
// framework uses it: a scan factory on which the parameters to resolve for a
// connection type are set and a synchronous discovery is run.
//
// Core's discovering factory stands behind newScanFactory() (CoreScanDiscovery,
// ZKCoreScanDiscovery.h): its USB plug-in finds the devices of the bus, the
// simulated one when ZK_SIM_DEVICE names a simulator. A test puts another
// maker in place with setScanFactoryMaker; ScriptedDiscovery is that test
// double: a fixed answer, and a record of what it was asked.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zkplist.h"

namespace zk::devicemodel {

inline constexpr const char* kUSBConnectionType = "USB";
inline constexpr const char* kUSBProductIDParam = "USBProductID";

// One service of one device, as discovery reports it.
struct ADMServiceInfo {
  std::string deviceName;
  std::string deviceClass;
  std::string modelName;
  std::string connectionType;
  std::string serviceName;
  zk::plist::Value connectionParams = zk::plist::Value::dict();  // a dict
};
using ServiceInfoRef = std::shared_ptr<const ADMServiceInfo>;

// The discovery operations of a discovering factory.
class ADMDiscovery {
 public:
  virtual ~ADMDiscovery() = default;
  virtual void setParametersToResolve(const std::vector<std::string>& names, const std::string& connectionType) = 0;
  // Blocks until the discovery ends (at the latest after the timeout, longer
  // while a back-end keeps announcing) and returns what it found, in order.
  virtual std::vector<ServiceInfoRef> performDiscoveryForConnectionTypes(const std::vector<std::string>& types,
                                                                          double timeoutSeconds) = 0;
};

class ADMCoreFactory {
 public:
  static std::shared_ptr<ADMDiscovery> newScanFactory();
  using Maker = std::function<std::shared_ptr<ADMDiscovery>()>;
  // Empty: back to Core's discovery.
  static void setScanFactoryMaker(Maker maker);
};

class ScriptedDiscovery : public ADMDiscovery {
 public:
  explicit ScriptedDiscovery(std::vector<ServiceInfoRef> answer) : answer_(std::move(answer)) {}
  void setParametersToResolve(const std::vector<std::string>& names, const std::string& connectionType) override;
  std::vector<ServiceInfoRef> performDiscoveryForConnectionTypes(const std::vector<std::string>& types,
                                                                  double timeoutSeconds) override;

  struct Record {
    std::vector<std::string> params;
    std::string paramsType;
    std::vector<std::string> types;
    double timeout = -1;
    int runs = 0;
  };
  Record record() const;

 private:
  mutable std::mutex lock_;
  std::vector<ServiceInfoRef> answer_;
  Record record_;
};

}  // namespace zk::devicemodel

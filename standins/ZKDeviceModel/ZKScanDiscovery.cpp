#include "ZKScanDiscovery.h"

#include <algorithm>

#include "zksim_usb.h"

namespace zk::devicemodel {
namespace {

struct State {
  std::mutex lock;
  ADMCoreFactory::Maker maker;
};
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

std::shared_ptr<ADMDiscovery> ADMCoreFactory::newScanFactory() {
  ADMCoreFactory::Maker maker;
  {
    std::lock_guard<std::mutex> g(state().lock);
    maker = state().maker;
  }
  if (maker) return maker();
  return std::make_shared<SimulatedBusDiscovery>();
}

void ADMCoreFactory::setScanFactoryMaker(Maker maker) {
  std::lock_guard<std::mutex> g(state().lock);
  state().maker = std::move(maker);
}

void SimulatedBusDiscovery::setParametersToResolve(const std::vector<std::string>& names,
                                                   const std::string& connectionType) {
  if (connectionType == kUSBConnectionType) usbParams_ = names;
}

std::vector<ServiceInfoRef> SimulatedBusDiscovery::performDiscoveryForConnectionTypes(
    const std::vector<std::string>& types, double) {
  std::vector<ServiceInfoRef> out;
  if (std::find(types.begin(), types.end(), kUSBConnectionType) == types.end()) return out;
  const bool wantPid = std::find(usbParams_.begin(), usbParams_.end(), kUSBProductIDParam) != usbParams_.end();
  for (const auto& device : zksim::attached()) {
    auto info = std::make_shared<ADMServiceInfo>();
    char name[32];
    std::snprintf(name, sizeof name, "USB %04x:%04x", device->vendorId(), device->productId());
    info->deviceName = name;
    info->deviceClass = "Scanner";
    info->modelName = name;
    info->connectionType = kUSBConnectionType;
    info->serviceName = "scan";
    if (wantPid) info->connectionParams.asDict()->set(kUSBProductIDParam, zk::plist::Value::integer(device->productId()));
    out.push_back(std::move(info));
  }
  return out;
}

void ScriptedDiscovery::setParametersToResolve(const std::vector<std::string>& names,
                                               const std::string& connectionType) {
  std::lock_guard<std::mutex> g(lock_);
  record_.params = names;
  record_.paramsType = connectionType;
}

std::vector<ServiceInfoRef> ScriptedDiscovery::performDiscoveryForConnectionTypes(
    const std::vector<std::string>& types, double timeoutSeconds) {
  std::lock_guard<std::mutex> g(lock_);
  record_.types = types;
  record_.timeout = timeoutSeconds;
  ++record_.runs;
  return answer_;
}

ScriptedDiscovery::Record ScriptedDiscovery::record() const {
  std::lock_guard<std::mutex> g(lock_);
  return record_;
}

}  // namespace zk::devicemodel

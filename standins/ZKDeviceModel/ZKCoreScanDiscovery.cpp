/*
 * Runs a scan discovery on Core's factory and turns its services into plain records. The names to
 * resolve are only stored when set; each run makes a new factory, hands it the stored names and
 * then starts the discovery. They must therefore be set before the run they are meant for, and
 * they stay in force for later runs.
 */
#include "ZKCoreScanDiscovery.h"

#include "ADMCoreFactory.h"

namespace zk::devicemodel {

namespace {

std::string text(const OptString& s) { return s.value_or(""); }

// Connection parameters cross as numbers and texts; other kinds stay behind.
zk::plist::Value paramsOf(const zk::ns::Value& params) {
  zk::plist::Value out = zk::plist::Value::dict();
  if (!params.isDict() || !params.dic()) return out;
  // A value that is neither number nor text is left out together with its key.
  for (const auto& [key, value] : params.dic()->entries()) {
    if (value.isNumber()) out.asDict()->set(key, zk::plist::Value::integer(value.toInt()));
    if (value.isString()) out.asDict()->set(key, zk::plist::Value(value.str()));
  }
  return out;
}

}  // namespace

void CoreScanDiscovery::setParametersToResolve(const std::vector<std::string>& names,
                                               const std::string& connectionType) {
  names_ = names;
  namesType_ = connectionType;
  // Tells "never set" from "set to an empty list": only after a call here are the names passed on.
  namesSet_ = true;
}

std::vector<ServiceInfoRef> CoreScanDiscovery::performDiscoveryForConnectionTypes(
    const std::vector<std::string>& types, double timeoutSeconds) {
  std::vector<ServiceInfoRef> found;
  // The leading :: picks Core's global class; the plain name would find the class of this
  // namespace.
  Ref<ADMChannelFactoryImp> factory = ::ADMCoreFactory::newScanFactory();
  if (!factory) return found;
  if (namesSet_) factory->setParametersToResolve(names_, namesType_);
  std::optional<DMServiceList> services = factory->performDiscoveryForConnectionTypes(types, timeoutSeconds);
  // A discovery without a result and one that found nothing both give the caller an empty list.
  if (!services) return found;
  for (const Ref<::ADMServiceInfo>& s : *services) {
    if (!s) continue;
    auto info = std::make_shared<ADMServiceInfo>();
    info->deviceName = text(s->deviceName());
    info->deviceClass = text(s->deviceClass());
    info->modelName = text(s->modelName());
    info->connectionType = text(s->connectionType());
    info->serviceName = text(s->serviceName());
    info->connectionParams = paramsOf(s->connectionParams());
    found.push_back(std::move(info));
  }
  return found;
}

}  // namespace zk::devicemodel

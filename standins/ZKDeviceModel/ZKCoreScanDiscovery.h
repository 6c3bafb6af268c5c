// The scanner support framework's scan discovery answered by Core: the
// umbrella's scan factory (Core's discovering factory, "Scan" only) with the
// parameters to resolve set as asked, and its services handed over as plain
// records. Plugged in with ADMCoreFactory::setScanFactoryMaker.
#pragma once
#include <string>
#include <vector>

#include "ZKScanDiscovery.h"

namespace zk::devicemodel {

class CoreScanDiscovery : public ADMDiscovery {
 public:
  void setParametersToResolve(const std::vector<std::string>& names, const std::string& connectionType) override;
  std::vector<ServiceInfoRef> performDiscoveryForConnectionTypes(const std::vector<std::string>& types,
                                                                  double timeoutSeconds) override;

 private:
  std::vector<std::string> names_;
  std::string namesType_;
  bool namesSet_ = false;
};

}  // namespace zk::devicemodel

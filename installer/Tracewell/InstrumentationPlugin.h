// Tracewell: when the installer creates it, it writes the whole installer
// model to the system log between two banners, so that what the installer
// and the other plug-ins share can be inspected. No pane, no buttons.
#pragma once
#include "ZKInstallerPlugin.h"

namespace tracewell {

class InstrumentationPlugin : public zk::installer::TVMBasePlugin {
 public:
  bool initWithModel(std::shared_ptr<zk::installer::InstallerModel> model) override;
  bool hasPluginView() override { return false; }
};

}  // namespace tracewell

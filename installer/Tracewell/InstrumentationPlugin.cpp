#include "InstrumentationPlugin.h"

#include <string>

#include "zknslog.h"

namespace tracewell {
namespace {
const std::string kStars(99, '*');
}

bool InstrumentationPlugin::initWithModel(std::shared_ptr<zk::installer::InstallerModel> model) {
  if (!TVMBasePlugin::initWithModel(std::move(model))) return false;
  // Three entries; the sink keeps the banners' newlines as they are.
  zk::ns::NSLog("\n\n\n" + kStars);
  zk::ns::NSLog(this->model()->description());
  zk::ns::NSLog(kStars + "\n\n\n");
  return true;
}

}  // namespace tracewell

extern "C" __attribute__((visibility("default"))) zk::installer::TVMBasePlugin* ZKInstallerPluginCreate() {
  return new tracewell::InstrumentationPlugin;
}

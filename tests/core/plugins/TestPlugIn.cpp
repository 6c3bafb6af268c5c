// A test plug-in: registers the class its Info.plist names for an interface.
#include "ADMCoreBase.h"
#include "zkclass.h"

#ifndef PLUGIN_CLASS
#error PLUGIN_CLASS must name the class
#endif

namespace {
struct TestPlugInObject : Object {
  std::string className() const override { return PLUGIN_CLASS; }
};
zk::ns::ClassRegistrar g_class(zk::ns::ClassInfo{PLUGIN_CLASS, "", [] { return Ref<Object>(std::make_shared<TestPlugInObject>()); },
                                                  {}, {"init", "serviceInfoWillResolve:"}, {"classOperation"},
                                                  {"IDMDevice"}, ""});
}  // namespace

extern "C" __attribute__((visibility("default"))) int ZKTestPlugInVersion() { return 1; }

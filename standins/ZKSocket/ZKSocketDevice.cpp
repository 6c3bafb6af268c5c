// The device plug-in for the connection type "IP": a device is reachable
// when a TCP connect to its address and port succeeds in bounded time. It
// reads no device ID (the base then answers no vendor, model or name).
#include <unistd.h>

#include "ADMDevice.h"
#include "ADMServiceInfo.h"
#include "ZKSocketConnect.h"
#include "zkclass.h"

namespace {

// How long a reachability probe may wait for its connect.
constexpr int kProbeMillis = 1000;

class ZKSocketDevice : public ADMDeviceBase {
 public:
  explicit ZKSocketDevice(Value params) : params_(std::move(params)) {}

  static Ref<IDMDevice> make(const Value& info, const Ref<IDMDeviceHandler>&) {
    if (info.isNone()) return nullptr;
    Value params = info.get(kParamsProp);
    if (!params.isDict()) return nullptr;
    return std::make_shared<ZKSocketDevice>(params);
  }

  bool isReachable() override {
    int fd = -1;
    if (zksocket::connect(params_, kProbeMillis, &fd) != 0) return false;
    ::close(fd);
    return true;
  }
  OptString newRetrievedDeviceIDWithTimeout(double) override { return std::nullopt; }
  std::string className() const override { return "ZKSocketDevice"; }

 private:
  Value params_;
};

zk::ns::ClassInfo classInfo() {
  zk::ns::ClassInfo c{"ZKSocketDevice", "ADMDeviceBase", nullptr, {}, {"newRetrievedDeviceIDWithTimeout:"}, {},
                      {"IDMDevice"}, ""};
  c.initializers[kDMDeviceInitSelector] = DMDeviceInitializer(&ZKSocketDevice::make);
  return c;
}
zk::ns::ClassRegistrar g_class(classInfo());

}  // namespace

extern "C" __attribute__((visibility("default"))) int ZKSocketPlugInVersion() { return 1; }

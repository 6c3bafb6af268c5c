// The device plug-in for the connection type "USB": finds its device on the
// simulated bus by serial number, else location id, else product id, reads
// its IEEE 1284 device ID with the printer-class GET_DEVICE_ID request and
// answers vendor, model, name and serial number through the device base.
#include <algorithm>

#include "ADMDevice.h"
#include "ADMServiceInfo.h"
#include "ZKUSBReplies.h"
#include "zkclass.h"
#include "zkclock.h"
#include "zkthread.h"

namespace {

// No wait of ours runs longer than this, whatever the caller asks (the base
// asks with the distant future).
constexpr double kMaxWaitSeconds = 2.0;
constexpr double kRetrySeconds = 0.05;

std::shared_ptr<zksim::Device> findDevice(const Value& params) {
  auto devices = zksim::attached();
  if (Value serial = params.get(kSerialNumberParam); serial.isString()) {
    for (auto& d : devices)
      if (zkusb::readStrings(*d).serial == serial.str()) return d;
    return nullptr;
  }
  if (Value location = params.get(kUSBLocationIDParam); location.isNumber()) {
    for (auto& d : devices)
      if (zksim::locationId(d.get()) == location.toUInt()) return d;
    return nullptr;
  }
  if (Value product = params.get(kUSBProductIDParam); product.isNumber()) {
    for (auto& d : devices)
      if (d->productId() == product.toUInt()) return d;
  }
  return nullptr;
}

class ZKUSBDevice : public ADMDeviceBase {
 public:
  ZKUSBDevice(std::shared_ptr<zksim::Device> device, const Ref<IDMDeviceHandler>& handler)
      : device_(std::move(device)), handler_(handler) {}

  static Ref<IDMDevice> make(const Value& info, const Ref<IDMDeviceHandler>& handler) {
    if (info.isNone()) return nullptr;
    auto device = findDevice(info.get(kParamsProp));
    if (!device) return nullptr;
    return std::make_shared<ZKUSBDevice>(std::move(device), handler);
  }

  Value retrieveParameters(const Value&, const Ref<IDMDeviceHandler>& handler) override {
    if (handler) handler_ = handler;
    if (canceled()) return Value();
    if (!cachedDeviceID()) return Value();
    Value out = Value::dict();
    if (OptString v = vendor()) out.set(kVendorNameProp, *v);
    if (OptString m = model()) out.set(kModelNameProp, *m);
    if (OptString n = name()) out.set(kDeviceNameProp, *n);
    Value params = Value::dict();
    if (OptString s = serialNumber()) params.set(kSerialNumberParam, *s);
    out.set(kParamsProp, params);
    return out;
  }

  OptString newRetrievedDeviceIDWithTimeout(double seconds) override {
    auto device = device_.lock();
    if (!device) return std::nullopt;
    double limit = std::min(seconds, kMaxWaitSeconds);
    uint64_t deadline = zk::clock::nowMicros() + static_cast<uint64_t>(std::max(limit, 0.0) * 1e6);
    for (;;) {
      int rc = zksim::kOk;
      if (OptString id = zkusb::readDeviceID(*device, &rc)) return id;
      // Only a busy device is asked again; a stall or a bad reply is final.
      if (rc != zksim::kErrTimeout || canceled() || zk::clock::nowMicros() >= deadline) return std::nullopt;
      zk::ns::Thread::sleepFor(kRetrySeconds);
    }
  }

  std::string className() const override { return "ZKUSBDevice"; }

 private:
  bool canceled() {
    auto h = handler_.lock();
    return h && h->isCanceledForDevice(this);
  }
  std::weak_ptr<zksim::Device> device_;
  std::weak_ptr<IDMDeviceHandler> handler_;
};

zk::ns::ClassInfo classInfo() {
  zk::ns::ClassInfo c{"ZKUSBDevice", "ADMDeviceBase", nullptr, {},
                      {"retrieveParameters:withHandler:", "newRetrievedDeviceIDWithTimeout:"}, {}, {"IDMDevice"}, ""};
  c.initializers[kDMDeviceInitSelector] = DMDeviceInitializer(&ZKUSBDevice::make);
  return c;
}
zk::ns::ClassRegistrar g_class(classInfo());

}  // namespace

extern "C" __attribute__((visibility("default"))) int ZKUSBPlugInVersion() { return 1; }

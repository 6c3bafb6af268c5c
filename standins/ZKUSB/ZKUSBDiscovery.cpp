// The discovery back-end for the connection type "USB" and the service
// "Scan": at start and on each bus event it reads the maker's devices on the
// shared discovery thread and announces a service info for each, with the
// names from its string descriptors and its ids as numbers; a detach
// withdraws it.
#include <map>

#include "ADMServiceDiscovery.h"
#include "ZKUSBReplies.h"
#include "ZKVendor.h"
#include "zkclass.h"

namespace {

class USBProvider;

struct Event {
  std::weak_ptr<USBProvider> provider;
  std::shared_ptr<zksim::Device> device;  // null: look at the whole bus
  bool attached = true;
};

class USBProvider : public ADMDiscoveryProvider {
 public:
  static Ref<USBProvider> make(ADMServiceDiscoveryBase* parent) {
    auto p = std::make_shared<USBProvider>();
    if (!p->initParent(parent)) return nullptr;
    return p;
  }
  ~USBProvider() override { zksim::removeBusListener(token_); }

  int startDiscovery(const OptString& serviceName, const Ref<Object>& scope) override {
    if (int rc = initDiscovery(serviceName, scope)) return rc;
    std::weak_ptr<USBProvider> weak = std::static_pointer_cast<USBProvider>(shared_from_this());
    {
      std::lock_guard<std::recursive_mutex> g(m_);
      stopped_ = false;
    }
    token_ = zksim::addBusListener([weak](const std::shared_ptr<zksim::Device>& d, bool attached) {
      post(Event{weak, d, attached});
    });
    return post(Event{weak, nullptr, true}) ? 0 : 2;
  }

  int stopDiscovery() override {
    zksim::removeBusListener(token_);
    token_ = 0;
    // Waits for an announcement under way: the back-end may go next.
    std::lock_guard<std::recursive_mutex> g(m_);
    stopped_ = true;
    return 0;
  }

 private:
  static bool post(Event e) {
    auto* arg = new Event(std::move(e));
    Ref<ADMPOSIXMutex> done = ADMServiceDiscoveryBase::performAction(&USBProvider::handle, arg);
    if (!done) {
      delete arg;
      return false;
    }
    return true;
  }

  static void handle(void* arg) {
    std::unique_ptr<Event> e(static_cast<Event*>(arg));
    if (auto p = e->provider.lock()) p->apply(*e);
  }

  void apply(const Event& e) {
    std::lock_guard<std::recursive_mutex> g(m_);
    if (stopped_) return;
    if (!e.attached) {
      auto it = announced_.find(e.device.get());
      if (it == announced_.end()) return;
      Ref<ADMServiceInfo> gone = it->second;
      announced_.erase(it);
      _parent->announceService(gone, true);
      return;
    }
    std::vector<std::shared_ptr<zksim::Device>> devices;
    if (e.device)
      devices.push_back(e.device);
    else
      devices = zksim::attached();
    for (auto& d : devices) {
      // A delegate may let the back-end go during an announcement: stop then.
      if (stopped_) return;
      if (d->vendorId() != kZKUsbVendorId || announced_.count(d.get())) continue;
      Ref<ADMServiceInfo> info = describe(*d);
      announced_[d.get()] = info;
      _parent->announceService(info, false);
    }
  }

  static Ref<ADMServiceInfo> describe(zksim::Device& d) {
    zkusb::Strings names = zkusb::readStrings(d);
    Value params = Value::dict({{kUSBVendorIDParam.c_str(), Value::integer(d.vendorId())},
                                {kUSBProductIDParam.c_str(), Value::integer(d.productId())},
                                {kUSBLocationIDParam.c_str(), Value::integer(zksim::locationId(&d))}});
    if (names.serial) params.set(kSerialNumberParam, *names.serial);
    Value entries = Value::dict({{kConnectionTypeProp.c_str(), kUSBConnectionType},
                              {kServiceNameProp.c_str(), kDMScanChannelName}});
    if (names.manufacturer) entries.set(kVendorNameProp, *names.manufacturer);
    if (names.product) {
      entries.set(kModelNameProp, *names.product);
      entries.set(kDeviceNameProp, *names.product);
    }
    entries.set(kParamsProp, params);
    return ADMServiceInfoImp::initWithSpec(entries);
  }

  std::recursive_mutex m_;
  bool stopped_ = true;
  int token_ = 0;
  std::map<const zksim::Device*, Ref<ADMServiceInfo>> announced_;
};

class ZKUSBDiscovery : public ADMServiceDiscoveryBase {
 public:
  static Ref<IDMServiceDiscovery> make(const OptString& serviceName, const OptString& connectionType) {
    if (!serviceName || *serviceName != kDMScanChannelName) return nullptr;
    auto d = std::make_shared<ZKUSBDiscovery>();
    if (!d->initNames(serviceName, connectionType)) return nullptr;
    d->_discovery = USBProvider::make(d.get());
    return d;
  }
  ~ZKUSBDiscovery() override {
    // The provider goes first, while the back-end it reports to still exists.
    if (_discovery) _discovery->stopDiscovery();
    _discovery.reset();
  }
  std::string className() const override { return "ZKUSBDiscovery"; }
};

zk::ns::ClassInfo classInfo() {
  zk::ns::ClassInfo c{"ZKUSBDiscovery", "ADMServiceDiscoveryBase", nullptr, {}, {"startServiceDiscovery:", "stop"},
                      {}, {"IDMServiceDiscovery"}, ""};
  c.initializers[kDMDiscoveryInitSelector] = DMDiscoveryInitializer(&ZKUSBDiscovery::make);
  return c;
}
zk::ns::ClassRegistrar g_class(classInfo());

}  // namespace

extern "C" __attribute__((visibility("default"))) int ZKUSBPlugInVersion() { return 1; }

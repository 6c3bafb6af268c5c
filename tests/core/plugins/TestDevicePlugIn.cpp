// A device plug-in for the test connection type "ZKTest", scripted through
// the "params" of the service it is made for:
//   "TestKey"        names the script (counts are kept per key)
//   "FailLocations"  how many creations fail before one succeeds
//   "Vendor", "Model" what retrieveParameters answers ("NoParameters": none)
//   "PollCancel"     retrieveParameters waits until the handler cancels
//   "DeviceID"       what newRetrievedDeviceIDWithTimeout answers
// CoreTestDeviceCount(key, what) reads the counts: "init", "retrieve",
// "deviceID", "canceledSeen".
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "ADMDevice.h"
#include "zkclass.h"

namespace {

// Never destroyed: a resolver thread may still count while the process ends.
std::mutex& g_lock = *new std::mutex;
std::map<std::string, std::map<std::string, int>>& g_counts = *new std::map<std::string, std::map<std::string, int>>;

int bump(const std::string& key, const std::string& what) {
  std::lock_guard<std::mutex> g(g_lock);
  return ++g_counts[key][what];
}

class TestDevice : public ADMDeviceBase {
 public:
  explicit TestDevice(Value params) : params_(std::move(params)), key_(params_.get("TestKey").str()) {}
  Value retrieveParameters(const Value& parameters, const Ref<IDMDeviceHandler>& handler) override {
    bump(key_, "retrieve");
    if (params_.get("PollCancel").toBool() && handler) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!handler->isCanceledForDevice(this) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (handler->isCanceledForDevice(this)) bump(key_, "canceledSeen");
    }
    if (params_.get("NoParameters").toBool()) return Value();
    Value out = Value::dict();
    if (Value v = params_.get("Vendor")) out.set("vendorName", v);
    if (Value m = params_.get("Model")) out.set("modelName", m);
    out.set("params", Value::dict({{"AskedFor", parameters.isNone() ? Value("none") : parameters}}));
    return out;
  }
  OptString newRetrievedDeviceIDWithTimeout(double) override {
    bump(key_, "deviceID");
    Value id = params_.get("DeviceID");
    if (!id.isString()) return std::nullopt;
    return id.str();
  }
  std::string className() const override { return "CoreTestDeviceClass"; }

 private:
  Value params_;
  std::string key_;
};

Ref<IDMDevice> makeDevice(const Value& info, const Ref<IDMDeviceHandler>&) {
  if (info.isNone()) return nullptr;
  Value params = info.get("params");
  std::string key = params.get("TestKey").str();
  int n = bump(key, "init");
  if (n <= params.get("FailLocations").toInt()) return nullptr;
  return std::make_shared<TestDevice>(params);
}

zk::ns::ClassInfo classInfo() {
  zk::ns::ClassInfo c{"CoreTestDeviceClass", "ADMDeviceBase", nullptr, {}, {"retrieveParameters:withHandler:"},
                      {}, {"IDMDevice"}, ""};
  c.initializers[kDMDeviceInitSelector] = DMDeviceInitializer(makeDevice);
  return c;
}
zk::ns::ClassRegistrar g_class(classInfo());

}  // namespace

extern "C" __attribute__((visibility("default"))) int CoreTestDeviceCount(const char* key, const char* what) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_counts[key][what];
}

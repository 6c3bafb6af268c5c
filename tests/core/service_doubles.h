// Doubles for the service-info and resolver tests: a delegate that records
// what it hears (thread, order, calls after stop), an I/O provider, a
// scripted resolver, the run-loop pump, and the device plug-in's counts.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ADMLogger.h"
#include "ADMServiceResolver.h"
#include "core_fixture.h"
#include "zkclock.h"
#include "zkpath.h"

namespace coretest {

struct Heard {
  std::string what;  // "will", "did", "didNot"
  std::thread::id thread;
  Value error;
};

class RecordingDelegate : public ADMServiceInfoDelegate {
 public:
  // Which optional operations it answers.
  explicit RecordingDelegate(bool will = true, bool did = true, bool didNot = true)
      : will_(will), did_(did), didNot_(didNot) {}
  bool respondsTo(std::string_view sel) const override {
    ++questions;
    if (sel == "serviceInfoWillResolve:") return will_;
    if (sel == "serviceInfoDidResolve:") return did_;
    if (sel == "serviceInfo:didNotResolve:") return didNot_;
    return false;
  }
  void serviceInfoWillResolve(const Ref<ADMServiceInfo>&) override { note({"will", std::this_thread::get_id(), {}}); }
  void serviceInfoDidResolve(const Ref<ADMServiceInfo>&) override { note({"did", std::this_thread::get_id(), {}}); }
  void serviceInfoDidNotResolve(const Ref<ADMServiceInfo>&, const Value& e) override {
    note({"didNot", std::this_thread::get_id(), e});
  }
  std::vector<Heard> heard() {
    std::lock_guard<std::mutex> g(m_);
    return heard_;
  }
  size_t finished() {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (auto& h : heard_) n += h.what != "will";
    return n;
  }
  mutable std::atomic<int> questions{0};

 private:
  void note(Heard h) {
    std::lock_guard<std::mutex> g(m_);
    heard_.push_back(std::move(h));
  }
  bool will_, did_, didNot_;
  std::mutex m_;
  std::vector<Heard> heard_;
};

// Names one class for every interface asked.
class ProviderDouble : public ADMIOProvider {
 public:
  explicit ProviderDouble(std::string cls) : cls_(std::move(cls)) {}
  const zk::ns::ClassInfo* implementorClassForProtocolWithName(const std::string& protocol) override {
    asked.push_back(protocol);
    return zk::ns::ClassRegistry::lookup(cls_);
  }
  std::vector<std::string> asked;

 private:
  std::string cls_;
};

// Runs the calling thread's loop in the default mode until done() or the
// real-time cap. Under the manual clock each round lets 100 us pass, so
// that short notice timers come due; longer waits are the threads' own.
inline bool pumpUntil(const std::function<bool()>& done, double realSeconds = 10) {
  auto loop = zk::ns::RunLoop::current();
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(realSeconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    loop->runMode(zk::ns::RunLoop::defaultMode(), 0);
    zk::clock::advance(100);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A Core bundle whose "PlugIns" folder holds the scripted device plug-in.
class DeviceWorld : public CoreWorld {
 public:
  DeviceWorld() {
    std::string dir = std::string(ZK_BINARY_DIR) + "/core_test_plugins";
    symlink((dir + "/CoreTestDevice.bundle").c_str(), (plugIns + "/CoreTestDevice.bundle").c_str());
    std::string logs = zk::zkpath("/var/log/zkio");
    mkdirs(logs);
    writeFile(logs + "/REZLogLevel", "debug");
    // Loaded here, on the test's thread, so that reading its counts never
    // races with a resolver thread loading it.
    ADMPlugInManager::sharedManager()->loadPlugInMatching(Value::dict({{"DMServiceConnectionType", "ZKTest"}}));
  }
  // The plug-in's count, 0 while it is not loaded.
  static int count(const std::string& key, const std::string& what) {
    std::string so = std::string(ZK_BINARY_DIR) + "/core_test_plugins/CoreTestDevice.bundle/Contents/Linux/CoreTestDevice.so";
    void* h = dlopen(so.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return 0;
    auto fn = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(h, "CoreTestDeviceCount"));
    int n = fn ? fn(key.c_str(), what.c_str()) : 0;
    dlclose(h);
    return n;
  }
  static std::string log() { return readFile(ADMLogger::defaultLogFilePath()); }
};

// A service of the test connection type with a device script.
inline Ref<ADMServiceInfoImp> testService(const std::string& key, Value script) {
  script.set("TestKey", key);
  return ADMServiceInfoImp::initWithSpec(Value::dict({{"connectionType", "ZKTest"}, {"serviceName", "Scan"},
                                                      {"params", script}}));
}

}  // namespace coretest

// Doubles of the discovery tests: the script of the "IP" back-end of the
// CoreTestDiscovery plug-in, a recording discovery delegate and a filter.
#pragma once
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ADMDiscovery.h"
#include "plugins/ScriptedDiscovery.h"
#include "service_doubles.h"
#include "zkbundle.h"
#include "zkclock.h"

namespace coretest {

// The book of the bundle's back-ends, reached through the bundle itself
// (loading it registers "CoreTestIPDiscovery"); the plug-in manager later
// finds the same loaded code.
inline ScriptBook& book() {
  static ScriptBook* b = [] {
    auto bundle = zk::Bundle::open(std::string(ZK_BINARY_DIR) + "/core_test_plugins/CoreTestDiscovery.bundle");
    void* f = bundle ? bundle->function("CoreTestDiscoveryBook") : nullptr;
    if (!f) abort();
    return reinterpret_cast<ScriptBook* (*)()>(f)();
  }();
  return *b;
}

inline void sleepVirtual(double seconds) { zk::clock::sleepMicros(static_cast<uint64_t>(seconds * 1e6)); }

// A service of the "IP" type with a URI of its own.
inline Ref<ADMServiceInfo> ipService(const std::string& uri, const std::string& name = "Scan") {
  return ADMServiceInfoImp::initWithSpec(
      Value::dict({{"connectionType", "IP"}, {"serviceName", name.c_str()}, {kURIProp.c_str(), uri.c_str()}}));
}

struct DiscoveryNote {
  std::string what;
  Ref<ADMServiceInfo> service;
  Value error;
  std::thread::id thread;
  Ref<ADMDiscovery> discovery;
};

// Records every delegate call; answers only the operations in `answers`
// (all when empty) and counts the questions.
class RecordingDiscoveryDelegate : public Object, public ADMDiscoveryDelegate {
 public:
  bool answersDiscoveryOperation(std::string_view selector) const override {
    ++asked;
    return answers.empty() || answers.count(std::string(selector)) > 0;
  }
  void discoveryWillStart(const Ref<ADMDiscovery>& d) override { note({"willStart", nullptr, {}, {}, d}); }
  void discoveryDidStop(const Ref<ADMDiscovery>& d) override { note({"didStop", nullptr, {}, {}, d}); }
  void discoveryDidFindService(const Ref<ADMDiscovery>& d, const Ref<ADMServiceInfo>& s) override {
    note({"find", s, {}, {}, d});
  }
  void discoveryDidRemoveService(const Ref<ADMDiscovery>& d, const Ref<ADMServiceInfo>& s) override {
    note({"remove", s, {}, {}, d});
  }
  void discoveryDidNotDiscover(const Ref<ADMDiscovery>& d, const Value& e) override { note({"didNot", nullptr, e, {}, d}); }
  void discoveryFilterDidChange(const Ref<ADMDiscovery>& d) override { note({"filter", nullptr, {}, {}, d}); }
  std::vector<DiscoveryNote> heard() {
    std::lock_guard<std::mutex> g(m);
    return log;
  }
  std::vector<std::string> whats() {
    std::vector<std::string> out;
    for (auto& h : heard()) out.push_back(h.what);
    return out;
  }
  size_t count(const std::string& what) {
    size_t n = 0;
    for (auto& h : heard()) n += h.what == what;
    return n;
  }
  std::set<std::string> answers;
  mutable std::atomic<int> asked{0};

 private:
  void note(DiscoveryNote h) {
    h.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(m);
    log.push_back(std::move(h));
  }
  std::mutex m;
  std::vector<DiscoveryNote> log;
};

// Refuses the services whose URI holds `word`.
class RefusingFilter : public ADMDiscoveryFilter {
 public:
  explicit RefusingFilter(std::string word) : word_(std::move(word)) {}
  bool isAcceptedService(const Ref<ADMServiceInfo>& s) override {
    return s->uri().value_or("").find(word_) == std::string::npos;
  }

 private:
  std::string word_;
};

// A Core bundle whose "PlugIns" folder holds the scripted "IP" back-end.
class DiscoveryWorld : public CoreWorld {
 public:
  DiscoveryWorld() {
    std::string dir = std::string(ZK_BINARY_DIR) + "/core_test_plugins";
    symlink((dir + "/CoreTestDiscovery.bundle").c_str(), (plugIns + "/CoreTestDiscovery.bundle").c_str());
    std::string logs = zk::zkpath("/var/log/zkio");
    mkdirs(logs);
    writeFile(logs + "/REZLogLevel", "debug");
    book().reset();
  }
};

inline double virtualSeconds() { return static_cast<double>(zk::clock::nowMicros()) / 1e6; }

}  // namespace coretest

// Doubles of the discovery tests: the scripted "IP" back-end (registered
// here, found through the CoreTestDiscovery plug-in entry), a recording
// discovery delegate and a filter.
#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ADMDiscovery.h"
#include "service_doubles.h"
#include "zkclock.h"

namespace coretest {

// One announcement (or withdrawal) of a script, `at` virtual seconds after
// the back-end starts.
struct Step {
  double at = 0;
  Ref<ADMServiceInfo> service;
  bool removed = false;
};

// What every back-end of a service name does; shared by all instances.
struct ScriptBook {
  std::mutex m;
  std::map<std::string, std::vector<Step>> steps;
  std::set<std::string> refused;    // names the class declines
  std::set<std::string> failStart;  // names whose start answers false
  double blockStart = 0;            // virtual seconds each start takes
  int made = 0, started = 0, stopped = 0;
  std::vector<std::string> parameters;  // descriptions of what each was asked to resolve
  void reset() {
    std::lock_guard<std::mutex> g(m);
    steps.clear();
    refused.clear();
    failStart.clear();
    blockStart = 0;
    made = started = stopped = 0;
    parameters.clear();
  }
  int count(int ScriptBook::*what) {
    std::lock_guard<std::mutex> g(m);
    return this->*what;
  }
};
inline ScriptBook& book() {
  static ScriptBook& b = *new ScriptBook;
  return b;
}

inline void sleepVirtual(double seconds) { zk::clock::sleepMicros(static_cast<uint64_t>(seconds * 1e6)); }

class ScriptedBackEnd : public ADMServiceDiscoveryBase {
 public:
  static Ref<IDMServiceDiscovery> make(const OptString& name, const OptString& type) {
    ScriptBook& b = book();
    std::vector<Step> steps;
    {
      std::lock_guard<std::mutex> g(b.m);
      if (!name || b.refused.count(*name)) return nullptr;
      ++b.made;
      steps = b.steps[*name];
    }
    auto d = std::make_shared<ScriptedBackEnd>();
    d->initNames(name, type);
    d->steps_ = std::move(steps);
    return d;
  }
  ~ScriptedBackEnd() override { halt(); }
  bool startServiceDiscovery(Value*) override {
    ScriptBook& b = book();
    double block;
    bool fail;
    {
      std::lock_guard<std::mutex> g(b.m);
      block = b.blockStart;
      fail = b.failStart.count(_serviceName) > 0;
      b.parameters.push_back(resolveParameters().description());
    }
    if (block > 0) sleepVirtual(block);
    if (fail) return false;
    {
      std::lock_guard<std::mutex> g(b.m);
      ++b.started;
    }
    worker_ = std::thread([this] { play(); });
    return true;
  }
  void stop() override {
    if (halt()) {
      std::lock_guard<std::mutex> g(book().m);
      ++book().stopped;
    }
  }
  std::string className() const override { return "CoreTestIPDiscovery"; }

 private:
  bool halt() {
    {
      std::lock_guard<std::mutex> g(m_);
      halted_ = true;
    }
    cv_.notify_all();
    if (!worker_.joinable()) return false;
    worker_.join();
    return true;
  }
  void play() {
    uint64_t start = zk::clock::nowMicros();
    for (const Step& s : steps_) {
      uint64_t due = start + static_cast<uint64_t>(s.at * 1e6);
      // Sleeps in small virtual steps so that stop is noticed promptly.
      for (;;) {
        {
          std::lock_guard<std::mutex> g(m_);
          if (halted_) return;
        }
        uint64_t now = zk::clock::nowMicros();
        if (now >= due) break;
        zk::clock::sleepMicros(std::min<uint64_t>(due - now, 20000));
      }
      announceService(s.service, s.removed);
    }
  }
  std::vector<Step> steps_;
  std::thread worker_;
  std::mutex m_;
  std::condition_variable cv_;
  bool halted_ = false;
};

inline void registerScriptedBackEnd() {
  static const bool once = [] {
    zk::ns::ClassInfo c{"CoreTestIPDiscovery", "ADMServiceDiscoveryBase", nullptr, {}, {"startServiceDiscovery:", "stop"},
                        {}, {"IDMServiceDiscovery"}, ""};
    c.initializers[kDMDiscoveryInitSelector] = DMDiscoveryInitializer(&ScriptedBackEnd::make);
    zk::ns::ClassRegistry::registerClass(c);
    return true;
  }();
  (void)once;
}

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
    registerScriptedBackEnd();
    book().reset();
  }
};

inline double virtualSeconds() { return static_cast<double>(zk::clock::nowMicros()) / 1e6; }

}  // namespace coretest

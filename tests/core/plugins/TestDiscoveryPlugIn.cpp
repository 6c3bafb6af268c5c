// The plug-in of the scripted "IP" back-end, "CoreTestIPDiscovery": each
// back-end plays the script its service name has in the book
// (CoreTestDiscoveryBook), timed by the one clock, from a thread of its own
// or, when the book says so, in actions on the shared discovery thread.
// The bundle also names "CoreTestDuplexChannel" for "IP"; the test programs
// that need that channel register it themselves, and where none does the
// plug-in manager passes on to the next plug-in for "IP".
#include <algorithm>
#include <atomic>
#include <thread>

#include "ADMServiceDiscovery.h"
#include "ScriptedDiscovery.h"
#include "zkclass.h"
#include "zkclock.h"

using coretest::ScriptBook;
using coretest::Step;

namespace {

// Never destroyed: a back-end thread may still read it while the process ends.
ScriptBook& book() {
  static ScriptBook& b = *new ScriptBook;
  return b;
}

// The provider a back-end holds on the shared thread: its only work is to
// keep the thread alive while it exists.
class SharedThreadProvider : public ADMDiscoveryProvider {
 public:
  static Ref<SharedThreadProvider> make(ADMServiceDiscoveryBase* parent) {
    auto p = std::make_shared<SharedThreadProvider>();
    if (!p->initParent(parent)) return nullptr;
    return p;
  }
  int startDiscovery(const OptString&, const Ref<Object>&) override { return 0; }
  int stopDiscovery() override { return 0; }
};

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
    bool fail, shared;
    {
      std::lock_guard<std::mutex> g(b.m);
      block = b.blockStart;
      fail = b.failStart.count(_serviceName) > 0;
      shared = b.onSharedThread;
      b.parameters.push_back(resolveParameters().description());
    }
    if (block > 0) zk::clock::sleepMicros(static_cast<uint64_t>(block * 1e6));
    if (fail) return false;
    if (shared) _discovery = SharedThreadProvider::make(this);
    {
      std::lock_guard<std::mutex> g(b.m);
      ++b.started;
    }
    worker_ = std::thread([this] { play(); });
    return true;
  }
  void stop() override {
    bool stopped = halt();
    dropProvider();
    if (stopped) {
      std::lock_guard<std::mutex> g(book().m);
      ++book().stopped;
    }
  }
  std::string className() const override { return "CoreTestIPDiscovery"; }

 private:
  struct Announcement {
    ScriptedBackEnd* self;
    const Step* step;
  };
  static void announceAction(void* arg) {
    auto* a = static_cast<Announcement*>(arg);
    a->self->announce(*a->step);
  }
  // Destroys the provider here, on the shared thread.
  static void dropAction(void* arg) { static_cast<ScriptedBackEnd*>(arg)->_discovery.reset(); }

  bool halt() {
    halted_ = true;
    if (!worker_.joinable()) return false;
    worker_.join();
    return true;
  }
  void dropProvider() {
    if (!_discovery) return;
    if (Ref<ADMPOSIXMutex> done = performAction(dropAction, this)) {
      done->lock();
      done->unlock();
    }
    _discovery.reset();  // when there was no thread to run the action
  }
  void announce(const Step& s) {
    Ref<ADMDiscoveryThread> shared = sharedThread();
    bool there = shared && shared->isOnThread();
    {
      std::lock_guard<std::mutex> g(book().m);
      book().announcedOnSharedThread.push_back(there);
      if (there) book().sharedThread = shared;
    }
    announceService(s.service, s.removed);
  }
  void play() {
    uint64_t start = zk::clock::nowMicros();
    for (const Step& s : steps_) {
      uint64_t due = start + static_cast<uint64_t>(s.at * 1e6);
      // Sleeps in small virtual steps so that stop is noticed promptly.
      for (;;) {
        if (halted_) return;
        uint64_t now = zk::clock::nowMicros();
        if (now >= due) break;
        zk::clock::sleepMicros(std::min<uint64_t>(due - now, 20000));
      }
      Announcement a{this, &s};
      Ref<ADMPOSIXMutex> done = _discovery ? performAction(announceAction, &a) : nullptr;
      if (done) {
        done->lock();
        done->unlock();
      } else {
        announce(s);
      }
    }
  }
  std::vector<Step> steps_;
  std::thread worker_;
  std::atomic<bool> halted_{false};
};

zk::ns::ClassInfo classInfo() {
  zk::ns::ClassInfo c{"CoreTestIPDiscovery", "ADMServiceDiscoveryBase", nullptr, {}, {"startServiceDiscovery:", "stop"},
                      {}, {"IDMServiceDiscovery"}, ""};
  c.initializers[kDMDiscoveryInitSelector] = DMDiscoveryInitializer(&ScriptedBackEnd::make);
  return c;
}
zk::ns::ClassRegistrar g_class(classInfo());

}  // namespace

extern "C" __attribute__((visibility("default"))) coretest::ScriptBook* CoreTestDiscoveryBook() { return &book(); }

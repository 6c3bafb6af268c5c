/*
 * Carries names between processes over the user's session bus, with one detached dispatch thread
 * that owns the connection. A post goes into a queue under the lock and an eventfd wakes the
 * thread, which emits the queued names and flushes them; incoming signals are filtered and handed
 * to the observers on that same thread. Posts made before the connection stands wait in the queue,
 * and a failure to connect or listen turns the centre off and drops them. One condition variable
 * serves both ready and flush.
 */
#include "DistributedCenter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "BrevixLog.h"

namespace brevix {
namespace {

constexpr const char* kPath = "/com/zk/Brevix/Notification";
constexpr const char* kInterface = "com.zk.Brevix.Notification";
constexpr const char* kMember = "Posted";

class BusCenter : public DistributedCenter {
 public:
  // The thread starts in the constructor's body, after every member has its initial value, because
  // run uses them at once. The eventfd is non-blocking, so neither wake nor the read in run can
  // stall.
  BusCenter() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  Token addObserver(std::optional<std::string> name, Callback callback) override {
    std::lock_guard<std::mutex> g(lock_);
    observers_.push_back({++lastToken_, std::move(name), std::move(callback)});
    return lastToken_;
  }

  void removeObserver(Token token) override {
    std::lock_guard<std::mutex> g(lock_);
    std::erase_if(observers_, [&](const Observer& o) { return o.token == token; });
  }

  void post(const std::string& name) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      // usable_ starts out true, so a post made before the connection is up is kept and sent on
      // the first pass of run's loop.
      if (!usable_) return;
      queue_.push_back(name);
    }
    wake();
  }

  bool ready(unsigned timeoutMs) override {
    std::unique_lock<std::mutex> g(lock_);
    drained_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return !usable_ || listening_; });
    return usable_ && listening_;
  }

  // Returns true without a bus as well: disable has emptied the queue and nothing is left to wait
  // for.
  bool flush(unsigned timeoutMs) override {
    std::unique_lock<std::mutex> g(lock_);
    return drained_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                             [&] { return !usable_ || (queue_.empty() && !sending_); });
  }

 private:
  struct Observer {
    Token token;
    std::optional<std::string> name;
    Callback callback;
  };

  void wake() {
    const uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
  }

  void disable(const std::string& why) {
    systemLog("distributed notifications are off: " + why);
    std::lock_guard<std::mutex> g(lock_);
    usable_ = false;
    listening_ = false;
    queue_.clear();
    // Waiters in ready and flush test usable_, so the notify lets them return at once instead of
    // sitting out their timeout.
    drained_.notify_all();
  }

  static int onSignal(sd_bus_message* m, void* self, sd_bus_error*) {
    static_cast<BusCenter*>(self)->received(m);
    return 0;
  }

  void received(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    if (sender && ownName_ == sender) return;  // "to other processes": our own echo is dropped
    if (!sd_bus_message_has_signature(m, "s")) return;
    const char* text = nullptr;
    if (sd_bus_message_read(m, "s", &text) < 0 || !text) return;
    const std::string name = text;
    if (name.size() > kMaxNameBytes) return;
    std::vector<Observer> calls;
    {
      std::lock_guard<std::mutex> g(lock_);
      // The list is copied so that callbacks run without lock_ held and may add or remove
      // observers or post; a callback removed during this delivery can still be called once.
      calls = observers_;
    }
    for (const auto& o : calls) {
      if (!o.name || *o.name == name) o.callback(name);
    }
  }

  void run() {
    // sd_bus_open_user can fall back to a socket under XDG_RUNTIME_DIR; testing the variable first
    // keeps the centre off whenever it is unset or empty.
    if (sessionBusAddress().empty() || sd_bus_open_user(&bus_) < 0) {
      disable("no session bus");
      return;
    }
    sd_bus* bus = bus_;
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || !unique) {
      disable("no name on the session bus");
      return;
    }
    ownName_ = unique;
    std::string match = std::string("type='signal',interface='") + kInterface + "',member='" + kMember + "'";
    if (sd_bus_add_match(bus, nullptr, match.c_str(), &BusCenter::onSignal, this) < 0) {
      disable("cannot listen on the session bus");
      return;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      listening_ = true;
      drained_.notify_all();
    }
    for (;;) {
      // Drained before polling, because messages sd-bus has already read into its own queue would
      // not make the descriptor readable again.
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      // A name queued after this call's swap is followed by a write to the eventfd, so the poll
      // below returns for it.
      sendQueued(bus);
      struct pollfd fds[2] = {{sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        disable("the session bus went away");
        break;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        (void)::read(wakeFd_, &n, sizeof n);
      }
    }
  }

  void sendQueued(sd_bus* bus) {
    std::deque<std::string> batch;
    {
      std::lock_guard<std::mutex> g(lock_);
      batch.swap(queue_);
      // Set in the same locked step as the swap: otherwise flush could see an empty queue and
      // report success while the batch is still unsent.
      sending_ = !batch.empty();
    }
    if (batch.empty()) return;
    for (const std::string& name : batch) {
      sd_bus_emit_signal(bus, kPath, kInterface, kMember, "s", name.c_str());
    }
    sd_bus_flush(bus);
    std::lock_guard<std::mutex> g(lock_);
    sending_ = false;
    if (queue_.empty()) drained_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable drained_;
  std::vector<Observer> observers_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool usable_ = true;
  bool listening_ = false;
  Token lastToken_ = 0;
  std::string ownName_;  // written before the match is added, then only read on the dispatch thread
  const int wakeFd_;
  std::thread thread_;
  sd_bus* bus_ = nullptr;  // the dispatch thread's connection, for the life of the process
};

std::atomic<DistributedCenter*>& testCenter() {
  static std::atomic<DistributedCenter*> c{nullptr};
  return c;
}

}  // namespace

DistributedCenter& DistributedCenter::defaultCenter() {
  if (DistributedCenter* t = testCenter().load()) return *t;
  static BusCenter* bus = new BusCenter;  // never destroyed: its thread runs for the process
  return *bus;
}

void DistributedCenter::setDefaultCenterForTesting(DistributedCenter* center) { testCenter().store(center); }

std::string DistributedCenter::sessionBusAddress() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a ? a : "";
}

}  // namespace brevix

// Distributed notifications: a name posted here reaches the observers of
// every other process on the user's session bus.
//
// On the bus a notice is one broadcast signal, com.zk.Brevix.Notification.
// Posted, whose one string argument is the name (names are data, never
// member names). One connection per process, owned by a dispatch thread:
// it sends the queued posts and calls the observers, on itself. Our own
// signals are dropped, and so are signals of another signature or with a
// name above kMaxNameBytes. Without a session bus every post does nothing
// and one line says so.
//
// A received name is a hint from anyone on the bus, never data to act on.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brevix {

class DistributedCenter {
 public:
  using Token = uint64_t;
  using Callback = std::function<void(const std::string& name)>;
  static constexpr size_t kMaxNameBytes = 256;

  virtual ~DistributedCenter() = default;
  // name: none observes every name.
  virtual Token addObserver(std::optional<std::string> name, Callback callback) = 0;
  virtual void removeObserver(Token token) = 0;
  // Queued to the dispatch thread; returns at once.
  virtual void post(const std::string& name) = 0;
  // Waits (real time, at most timeoutMs) until every queued post is on the
  // wire; true when it is. For programs that post and then end.
  virtual bool flush(unsigned timeoutMs) = 0;
  // Waits (real time, at most timeoutMs) until the centre is listening;
  // false without a bus.
  virtual bool ready(unsigned timeoutMs) = 0;

  // The process's centre: the one set by a test, else the session-bus one.
  static DistributedCenter& defaultCenter();
  // Test hook: another centre (nullptr: back to the bus). Not owned.
  static void setDefaultCenterForTesting(DistributedCenter* center);
  // The session bus's address the bus centre uses ("" without one).
  static std::string sessionBusAddress();
};

}  // namespace brevix

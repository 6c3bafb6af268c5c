// The process's local notification centre. Delivery is synchronous on the
// posting thread, in registration order. The observer list is copied under
// the lock and called without it; an observer removed on the calling thread
// is not called afterwards, and a weakly held observer stays alive for the
// length of its call.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "zkvalue.h"

namespace zk::ns {

struct ZKNS_API Notification {
  std::string name;
  Ref<Object> object;  // the sender, or null
  Value userInfo;
};

class ZKNS_API NotificationCenter {
 public:
  using Token = uint64_t;
  using Callback = std::function<void(const Notification&)>;

  static NotificationCenter& defaultCenter();

  // observer: held weakly; an empty one registers a callback that lives until
  // removed. name: none observes every name. sender: null observes every
  // sender; otherwise only notifications whose object is that very object.
  Token addObserver(WeakRef<Object> observer, std::optional<std::string> name, const Object* sender,
                    Callback callback);
  void removeObserver(Token token);
  // Removes every registration of that observer.
  void removeObserver(const Object* observer);
  void post(const std::string& name, Ref<Object> sender = nullptr, Value userInfo = {});
  size_t observerCount() const;

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace zk::ns

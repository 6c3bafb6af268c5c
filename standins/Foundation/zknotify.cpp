/*
 * Keeps a list of registrations and calls the matching ones when a notification is posted. post
 * copies the list under the mutex and runs the callbacks without it, so a callback may add, remove
 * or post without deadlock. The removed flag links the two halves: removal sets it under the
 * mutex, and a delivery already under way reads it through its copy. Registrations made during a
 * delivery are first seen by the next post.
 */
#include "zknotify.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace zk::ns {

namespace {
struct Entry {
  NotificationCenter::Token token;
  // Tells a registration made without an observer from one whose observer has died; the weak
  // reference alone looks expired in both cases.
  bool hasObserver;
  WeakRef<Object> observer;
  // An address for comparison, never dereferenced; it still matches in removeObserver once the
  // weak reference can no longer be locked.
  const Object* observerKey;
  std::optional<std::string> name;
  const Object* sender;
  NotificationCenter::Callback callback;
  std::atomic<bool> removed{false};
};
}  // namespace

struct NotificationCenter::Impl {
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Entry>> entries;
  Token next = 1;
};

NotificationCenter::NotificationCenter() : impl_(new Impl) {}
NotificationCenter::~NotificationCenter() { delete impl_; }

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* c = new NotificationCenter;  // never destroyed: observers may outlive statics
  return *c;
}

NotificationCenter::Token NotificationCenter::addObserver(WeakRef<Object> observer, std::optional<std::string> name,
                                                          const Object* sender, Callback callback) {
  auto e = std::make_shared<Entry>();
  // A reference that has already expired counts as no observer, so its callback stays until
  // removed by token.
  e->hasObserver = !observer.expired();
  e->observerKey = observer.lock().get();
  e->observer = std::move(observer);
  e->name = std::move(name);
  e->sender = sender;
  e->callback = std::move(callback);
  std::lock_guard<std::mutex> g(impl_->mutex);
  e->token = impl_->next++;
  impl_->entries.push_back(e);
  return e->token;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  for (auto it = impl_->entries.begin(); it != impl_->entries.end(); ++it) {
    if ((*it)->token == token) {
      (*it)->removed = true;
      impl_->entries.erase(it);
      return;
    }
  }
}

void NotificationCenter::removeObserver(const Object* observer) {
  if (!observer) return;
  std::lock_guard<std::mutex> g(impl_->mutex);
  std::erase_if(impl_->entries, [&](const std::shared_ptr<Entry>& e) {
    if (e->observerKey != observer) return false;
    e->removed = true;
    return true;
  });
}

void NotificationCenter::post(const std::string& name, Ref<Object> sender, Value userInfo) {
  std::vector<std::shared_ptr<Entry>> list;
  {
    std::lock_guard<std::mutex> g(impl_->mutex);
    // Drop registrations whose observer has gone.
    std::erase_if(impl_->entries, [](const std::shared_ptr<Entry>& e) {
      if (e->hasObserver && e->observer.expired()) {
        e->removed = true;
        return true;
      }
      return false;
    });
    list = impl_->entries;
  }
  Notification n{name, std::move(sender), std::move(userInfo)};
  for (auto& e : list) {
    if (e->removed) continue;
    if (e->name && *e->name != name) continue;
    if (e->sender && e->sender != n.object.get()) continue;
    // The observer may have died since the list was copied, for instance during an earlier
    // callback.
    Ref<Object> keep;
    if (e->hasObserver) {
      keep = e->observer.lock();
      if (!keep) continue;
    }
    e->callback(n);
  }
}

// Registrations of dead observers are counted until a post or a removal clears them.
size_t NotificationCenter::observerCount() const {
  std::lock_guard<std::mutex> g(impl_->mutex);
  return impl_->entries.size();
}

}  // namespace zk::ns

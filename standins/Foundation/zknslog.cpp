/*
 * Passes entries from all threads through one lock, which also guards the hook and the target, so
 * entries do not interleave and a changed setting applies from the next entry on. A hook takes
 * precedence over the target.
 */
#include "zknslog.h"

#include <errno.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>

namespace zk::ns {
namespace {

struct Sink {
  std::mutex lock;
  LogTarget target = LogTarget::Stderr;
  std::function<void(const std::string&)> hook;
};

// Never destroyed: threads may still log while the process exits.
Sink& sink() {
  static Sink* s = new Sink;
  return *s;
}

// Resumes after short writes and interrupted calls; any other error silently drops the rest of the
// entry, since logging has no way to report failure.
void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void NSLog(std::string_view message) {
  Sink& s = sink();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.hook) {
    s.hook(std::string(message));
    return;
  }
  if (s.target == LogTarget::Syslog) {
    // "%s" and an explicit length: the text is data, never a format.
    ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(message.size()), message.data());
    return;
  }
  // The newline joins the text in one buffer, so both normally leave in a single write.
  std::string line(message);
  line.push_back('\n');
  writeAll(STDERR_FILENO, line.data(), line.size());
}

void setLogTarget(LogTarget target) {
  Sink& s = sink();
  std::lock_guard<std::mutex> hold(s.lock);
  s.target = target;
}

void setLogCapture(std::function<void(const std::string&)> hook) {
  Sink& s = sink();
  std::lock_guard<std::mutex> hold(s.lock);
  s.hook = std::move(hook);
}

}  // namespace zk::ns

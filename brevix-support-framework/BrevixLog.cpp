#include "BrevixLog.h"

#include <cstdio>
#include <mutex>

namespace brevix {
namespace {
std::mutex& lock() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::function<void(const std::string&)>& capture() {
  static auto* c = new std::function<void(const std::string&)>;
  return *c;
}
}  // namespace

void systemLog(const std::string& text) {
  std::lock_guard<std::mutex> g(lock());
  std::fprintf(stderr, "%s\n", text.c_str());
  if (capture()) capture()(text);
}

void setLogCapture(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> g(lock());
  capture() = std::move(hook);
}

}  // namespace brevix

/*
 * Plays the shortcut manager from a script held in one process-wide state. Each call takes the
 * state's lock, counts itself and uses up one scripted failure if any are left. The clients carry
 * nothing but their product id, so all of them draw on the same script and the same counters.
 */
#include "ScanSessionClient.h"

#include <cctype>
#include <mutex>

namespace zk::scancontrol {
namespace {

struct State {
  std::mutex lock;
  ScanSessionClient::Script script;
  int contacts = 0;
  int statuses = 0;
  int replacements = 0;
  uint16_t lastPid = 0;
};

State& state() {
  static State* s = new State;  // never destroyed: status threads may still ask at exit
  return *s;
}

}  // namespace

bool ScanSessionClient::contactZKShortcutManager() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.contacts;
  // With contactFailures at 2, the first two calls answer false and the third true. The count is
  // taken before this test, so failed contacts are included.
  if (s.script.contactFailures > 0) {
    --s.script.contactFailures;
    return false;
  }
  return true;
}

std::shared_ptr<ScanSessionClient> ScanSessionClient::clientForPID(uint16_t productId) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // Keeps only the latest id; each call makes a new client, even for an id seen before.
  s.lastPid = productId;
  return std::make_shared<ScanSessionClient>(productId);
}

plist::Value ScanSessionClient::scannerStatus() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.statuses;
  if (s.script.nilStatuses > 0) {
    --s.script.nilStatuses;
    return {};
  }
  // A deep copy, so a caller that changes its status cannot alter the script for the next one.
  return s.script.status.deepCopy();
}

void ScanSessionClient::recordReplacement() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  ++s.replacements;
}

void ScanSessionClient::setScript(Script script) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // Replaces the whole script but leaves the counters running; resetForTesting clears both.
  s.script = std::move(script);
}

int ScanSessionClient::contactCount() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().contacts;
}
int ScanSessionClient::statusCount() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().statuses;
}
int ScanSessionClient::replacementCount() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().replacements;
}
uint16_t ScanSessionClient::lastClientPID() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().lastPid;
}

void ScanSessionClient::resetForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.script = {};
  s.contacts = s.statuses = s.replacements = 0;
  s.lastPid = 0;
}

unsigned CharCodeUtils::unsignedFromHexString(const std::string& text) {
  size_t i = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  unsigned value = 0;
  for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    // The loop admits hex digits only and c is lower case, so anything above '9' is a letter from
    // a to f. "1605" builds up as 1, 22, 352, 5637.
    value = value * 16 + unsigned(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return value;
}

}  // namespace zk::scancontrol

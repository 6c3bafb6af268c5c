// The shortcut manager's client side, as the scanner-access framework offers
// it: a contact test, one client per product id, the scanner status and the
// replacement record. The stand-in is scripted: a contact fails a set number
// of times, a client answers nil a set number of times before its status,
// and every call is counted. Calls may come from any thread.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "zkplist.h"

namespace zk::scancontrol {

class ScanSessionClient {
 public:
  static bool contactZKShortcutManager();
  static std::shared_ptr<ScanSessionClient> clientForPID(uint16_t productId);

  // A dict, or none while no status is available.
  plist::Value scannerStatus();
  void recordReplacement();
  uint16_t productId() const { return pid_; }

  // Test control.
  struct Script {
    int contactFailures = 0;   // contact answers false this many times first
    int nilStatuses = 0;       // scannerStatus answers none this many times first
    plist::Value status;       // then this (none: never available)
  };
  static void setScript(Script script);
  static int contactCount();
  static int statusCount();
  static int replacementCount();
  static uint16_t lastClientPID();
  static void resetForTesting();

  explicit ScanSessionClient(uint16_t pid) : pid_(pid) {}

 private:
  uint16_t pid_;
};

// Text helpers of the scanner-access framework.
struct CharCodeUtils {
  // "0x1605", "1605" or "00ab": the hex digits after an optional "0x";
  // 0 when there are none; stops at the first other character.
  static unsigned unsignedFromHexString(const std::string& text);
};

}  // namespace zk::scancontrol

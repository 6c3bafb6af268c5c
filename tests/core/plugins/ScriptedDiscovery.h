// The script of the "IP" discovery back-end of the CoreTestDiscovery bundle,
// shared by the bundle and the test programs that drive it: what each
// back-end of a service name announces, and the faults it shows. The test
// programs reach the one book through the bundle's CoreTestDiscoveryBook.
#pragma once
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ADMServiceDiscovery.h"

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
  // Announces in actions on the shared discovery thread, through a provider
  // of its own that stop destroys there too: the last one ends the thread.
  bool onSharedThread = false;
  int made = 0, started = 0, stopped = 0;
  std::vector<std::string> parameters;  // descriptions of what each was asked to resolve
  std::vector<bool> announcedOnSharedThread;  // per announcement
  Ref<ADMDiscoveryThread> sharedThread;       // the last one announced on
  void reset() {
    std::lock_guard<std::mutex> g(m);
    steps.clear();
    refused.clear();
    failStart.clear();
    blockStart = 0;
    onSharedThread = false;
    made = started = stopped = 0;
    parameters.clear();
    announcedOnSharedThread.clear();
    sharedThread.reset();
  }
  int count(int ScriptBook::*what) {
    std::lock_guard<std::mutex> g(m);
    return this->*what;
  }
};

}  // namespace coretest

extern "C" coretest::ScriptBook* CoreTestDiscoveryBook();

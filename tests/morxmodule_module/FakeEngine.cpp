/*
 * Defines CreateMorxEngine to return a scripted FakeEngine. Construction copies g_nextDeviceResult
 * and points g_engine at the newest engine; the destructor logs "destroyed" and clears that
 * pointer.
 */
#include "FakeEngine.h"

namespace morxtest {

FakeEngine* g_engine = nullptr;
int g_enginesCreated = 0;
std::vector<std::string> g_events;
DWORD g_nextDeviceResult = 0;

FakeEngine::FakeEngine() {
  ++g_enginesCreated;
  deviceResult = g_nextDeviceResult;
  g_engine = this;
}

FakeEngine::~FakeEngine() {
  g_events.push_back("destroyed");
  if (g_engine == this) g_engine = nullptr;
}

}  // namespace morxtest

namespace morx {
IMorxEngine* CreateMorxEngine() { return new morxtest::FakeEngine(); }
}  // namespace morx

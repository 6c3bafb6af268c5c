/*
 * Decides which discovery a scan client gets: the one from an installed maker, or Core's when
 * there is none. The maker is shared by the whole process and guarded by one lock. The scripted
 * discovery keeps its own lock, notes each request and gives its fixed answer whatever was asked.
 */
#include "ZKScanDiscovery.h"

#include "ZKCoreScanDiscovery.h"

namespace zk::devicemodel {
namespace {

struct State {
  std::mutex lock;
  ADMCoreFactory::Maker maker;
};
State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

std::shared_ptr<ADMDiscovery> ADMCoreFactory::newScanFactory() {
  ADMCoreFactory::Maker maker;
  {
    std::lock_guard<std::mutex> g(state().lock);
    maker = state().maker;
  }
  // Called on a copy, after the lock is released, so a maker may itself call setScanFactoryMaker
  // without deadlock.
  if (maker) return maker();
  return std::make_shared<CoreScanDiscovery>();
}

void ADMCoreFactory::setScanFactoryMaker(Maker maker) {
  std::lock_guard<std::mutex> g(state().lock);
  state().maker = std::move(maker);
}

void ScriptedDiscovery::setParametersToResolve(const std::vector<std::string>& names,
                                               const std::string& connectionType) {
  std::lock_guard<std::mutex> g(lock_);
  record_.params = names;
  record_.paramsType = connectionType;
}

std::vector<ServiceInfoRef> ScriptedDiscovery::performDiscoveryForConnectionTypes(
    const std::vector<std::string>& types, double timeoutSeconds) {
  std::lock_guard<std::mutex> g(lock_);
  // Each run overwrites the last request; only the run count adds up.
  record_.types = types;
  record_.timeout = timeoutSeconds;
  ++record_.runs;
  return answer_;
}

ScriptedDiscovery::Record ScriptedDiscovery::record() const {
  std::lock_guard<std::mutex> g(lock_);
  return record_;
}

}  // namespace zk::devicemodel

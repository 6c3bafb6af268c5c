/*
 * Keeps one process-wide table of workflow lists, keyed by type and domain, with one mutex
 * guarding both the table and the listing counter. Setting a list fills the table; listing reads
 * one key, while lookups by ID or name scan them all.
 */
#include "ZKWorkflowManager.h"

#include <map>
#include <mutex>

namespace zk::workflows {
namespace {

struct State {
  std::mutex lock;
  std::map<std::pair<int, int>, std::vector<WorkflowRef>> lists;
  int listings = 0;
};

// Allocated once and never freed, so it stays usable while static objects are destroyed at exit.
State& state() {
  static State* s = new State;
  return *s;
}

// Scans by type, then domain, then list order, so the first of several duplicates wins. match runs
// under the lock and must not call the manager.
template <typename Match>
WorkflowRef findFirst(Match match) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  for (const auto& [key, list] : s.lists) {
    for (const auto& w : list) {
      if (match(*w)) return w;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<WorkflowRef> ZKWorkflowManager::workflowsOfType(int type, int domain) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // Counted even when nothing is listed for the key.
  ++s.listings;
  auto it = s.lists.find({type, domain});
  return it == s.lists.end() ? std::vector<WorkflowRef>{} : it->second;
}

WorkflowRef ZKWorkflowManager::workflowWithID(const std::string& id) {
  return findFirst([&](const ZKWorkflow& w) { return w.workflowID == id; });
}

WorkflowRef ZKWorkflowManager::workflowWithName(const std::string& name) {
  return findFirst([&](const ZKWorkflow& w) { return w.displayName == name; });
}

void ZKWorkflowManager::setWorkflows(int type, int domain, std::vector<ZKWorkflow> list) {
  std::vector<WorkflowRef> refs;
  for (auto& w : list) refs.push_back(std::make_shared<const ZKWorkflow>(std::move(w)));
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.lists[{type, domain}] = std::move(refs);
}

int ZKWorkflowManager::listingCount() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().listings;
}

void ZKWorkflowManager::resetForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // References already handed out keep their workflows alive.
  s.lists.clear();
  s.listings = 0;
}

}  // namespace zk::workflows

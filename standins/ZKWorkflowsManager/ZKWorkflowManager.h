// The workflow framework's classes, as a scriptable stand-in: a workflow is
// its folder (a bundle whose Info.plist may name it), an ID, a display name
// and an icon; the manager lists the workflows a test set for a type and
// domain and finds one by ID or by name.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zk::workflows {

struct ZKWorkflow {
  std::string path;  // the workflow's bundle folder; empty: no path
  std::string workflowID;
  std::string displayName;
  std::string displayIcon;  // an image path; empty: none
};
using WorkflowRef = std::shared_ptr<const ZKWorkflow>;

class ZKWorkflowManager {
 public:
  static std::vector<WorkflowRef> workflowsOfType(int type, int domain);
  static WorkflowRef workflowWithID(const std::string& id);
  static WorkflowRef workflowWithName(const std::string& name);

  // Test control: the workflows listed for (type, domain); lookups search
  // every workflow set. Counts how often a listing was asked for.
  static void setWorkflows(int type, int domain, std::vector<ZKWorkflow> list);
  static int listingCount();
  static void resetForTesting();
};

}  // namespace zk::workflows

// The workflow-action base: an action bundle's one action, with the
// parameters the workflow application keeps for it between runs, and the
// identifier of the application running the workflow.
//
// An action bundle exports one factory, ZKWorkflowActionCreate, returning a
// new action that the runner owns.
#pragma once
#include <string>

#include "zkplist.h"

#if defined(__GNUC__)
#define ZKAM_API __attribute__((visibility("default")))
#else
#define ZKAM_API
#endif

namespace zk::automator {

using plist::Value;

class ZKAM_API AMBundleAction {
 public:
  AMBundleAction() : parameters_(Value::dict()) {}
  virtual ~AMBundleAction() = default;

  // The same dictionary on every call: changes stay between runs.
  const Value& parameters() const { return parameters_; }

  // One step of the workflow: takes the previous step's output, answers
  // this step's. A failure may be described in *error.
  virtual Value run(const Value& input, AMBundleAction* fromAction, std::string* error) = 0;

  // A value the user chose in the action's interface. Plain parameters
  // are stored; an action whose interface does more overrides this.
  virtual void chooseInInterface(const std::string& key, const Value& value) { parameters_.asDict()->set(key, value); }

  // The bundle identifier of the application running the workflow.
  const std::string& mainBundleIdentifier() const { return appId_; }
  void setMainBundleIdentifier(std::string id) { appId_ = std::move(id); }

 private:
  Value parameters_;
  std::string appId_ = "com.zk.workflow";
};

using ActionFactory = AMBundleAction* (*)();
inline constexpr const char* kActionFactorySymbol = "ZKWorkflowActionCreate";

}  // namespace zk::automator

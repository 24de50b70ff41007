#pragma once
// EventRunner: the scheduler's action runner. It calls the service's own
// device and configuration manager servants directly, so a blocking
// Synchronize of a scheduled item holds up no request of the managers' POA.

#include <string>
#include <vector>

#include "admin/admin_idl.h"
#include "admin/scheduler/action_runner.h"
#include "admin/scheduler/scheduler_impl.h"

namespace nim::admin {

class EventRunner : public CActionRunner {
 public:
  explicit EventRunner(const SchedulerBindings& bindings);
  ~EventRunner() override = default;

  bool IsReady() const { return ready_; }
  static ActionItem MakeActionItem(const Nim::GWEventItem& item);
  // The lines of an argument text; lines end at a carriage return, the line
  // feed after it is skipped, empty lines are dropped.
  static std::vector<std::string> SplitArguments(const std::string& text);

  bool RunProfile() override { return false; }
  bool RunItem(const std::string&) override { return false; }
  bool Dispatch(ActionItem& item) override;
  bool Activate(ActionItem& item) override;
  bool Attach(ActionItem& item) override;
  bool Sync(ActionItem& item) override;
  bool Run(ActionItem& item) override;
  bool Shutdown(ActionItem& item) override;
  bool Detach(ActionItem& item) override;

 protected:
  bool ready_ = true;

 private:
  // False, with 24056 logged, when a reference or a servant is missing.
  bool BindingsHold() const;
  bool Succeed(ActionItem& item);

  SchedulerBindings bindings_;
};

}  // namespace nim::admin

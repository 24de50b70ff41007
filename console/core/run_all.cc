/*
 * Drives a list of DSMs through activate, attach and run on one worker thread. Start launches
 * RunAllThreadProc, which stops a service, makes three passes over the names and starts the
 * service again; each pass picks its DSMs by cached state, so what one pass records decides what
 * the next one handles. Cancel only sets a flag that is read between DSMs, while Stop also cuts
 * the default waits short and joins. A step that fails is shown to the operator and the run goes
 * on.
 */
#include "run_all.h"

#include "file_cleaner.h"

namespace nim::varnel {
namespace {

constexpr int kStepsPerDSM = 3;

}  // namespace

std::string RunAllStepText(RunAllStep step, const std::string& dsmName) {
  switch (step) {
    case RunAllStep::kActivating: return "Activating  " + dsmName + "...";
    case RunAllStep::kAttaching: return "Attaching  " + dsmName + "...";
    case RunAllStep::kRunning: return "Running  " + dsmName + "...";
    case RunAllStep::kDone: return "Done Running All DSMs!";
    case RunAllStep::kCancelled: return "Run All cancelled by user!";
    case RunAllStep::kUpdating: return "Updating DSM status...";
  }
  return std::string();
}

int RunAll::RemainingSteps(int32_t state) {
  switch (state) {
    case Nim::null: return 3;
    case Nim::detached: return 2;
    case Nim::ready: return 1;
    default: return 0;
  }
}

RunAll::RunAll(ClientViewModel& model, DSMCommands& commands, RunAllView& view, service::ServiceControl& services,
               RunAllSettings settings, std::function<void(std::chrono::milliseconds)> wait)
    : model_(model),
      commands_(commands),
      view_(view),
      services_(services),
      settings_(std::move(settings)),
      wait_(std::move(wait)) {}

RunAll::~RunAll() { Stop(); }

bool RunAll::Start() {
  std::lock_guard<std::mutex> hold(worker_lock_);
  if (running_) return false;
  // The previous run's thread has returned: joining it waits on nothing.
  worker_.reset();
  {
    std::lock_guard<std::mutex> cancel(cancel_lock_);
    cancelled_ = false;
  }
  // Set before the thread starts: a short run could otherwise clear the flag first and leave it
  // stuck at true.
  running_ = true;
  // worker_ is in place before its thread runs, because Cancelled() and Wait() read it on that
  // thread without worker_lock_.
  worker_ = std::make_unique<thread::WorkerThread>();
  if (!worker_->Start([this] {
        view_.OnWorkerStart();
        RunAllThreadProc();
        running_ = false;
      })) {
    running_ = false;
    return false;
  }
  return true;
}

void RunAll::Cancel() {
  std::lock_guard<std::mutex> hold(cancel_lock_);
  cancelled_ = true;
}

bool RunAll::Running() const { return running_; }

void RunAll::Stop() {
  std::lock_guard<std::mutex> hold(worker_lock_);
  // worker_lock_ stays held during the join, so code on the worker must not take it: the two would
  // wait for each other.
  if (worker_) worker_->StopAndJoin();
}

void RunAll::Join() {
  std::lock_guard<std::mutex> hold(worker_lock_);
  if (worker_) worker_->Join();
}

bool RunAll::Cancelled() {
  // worker_ is null when RunAllThreadProc is called directly without Start; then only the cancel
  // flag counts.
  if (worker_ && worker_->StopRequested()) return true;
  std::lock_guard<std::mutex> hold(cancel_lock_);
  return cancelled_;
}

void RunAll::Wait(std::chrono::milliseconds duration) {
  if (wait_) {
    wait_(duration);
  } else if (worker_) {
    worker_->SleepUnlessStopping(duration);
  }
}

service::ServiceAnswer RunAll::StartStopService(const std::string& name, bool start) {
  const service::ServiceAnswer answer = start ? services_.Start(name) : services_.Stop(name);
  Wait(settings_.serviceWait);
  return answer;
}

void RunAll::NoteServiceFailure(const service::ServiceAnswer& answer, bool start) {
  // A stop that finds the service not running has nothing to undo.
  const bool failed = start ? answer.status != service::ServiceStatus::kAccepted
                            : answer.status == service::ServiceStatus::kFailed;
  if (!failed) return;
  service_failures_.push_back("The service \"" + settings_.serviceName + "\" could not be " +
                              (start ? "started again" : "stopped") + ": " + answer.detail);
}

void RunAll::SetRunAllProgress(RunAllStep step, const std::string& dsmName) {
  view_.ShowStepText(RunAllStepText(step, dsmName));
  switch (step) {
    case RunAllStep::kDone:
    case RunAllStep::kCancelled:
      Wait(settings_.stepEndWait);
      view_.SetProgressPosition(0);
      view_.ShowStepText(std::string());
      view_.SetCancelEnabled(false);
      // After a cancellation the button stays off here, since the service has still to be started
      // again; RunAllThreadProc enables it after that.
      if (step == RunAllStep::kDone) view_.SetRunAllEnabled(true);
      return;
    case RunAllStep::kUpdating:
      Wait(settings_.updatingWait);
      return;
    default:
      return;
  }
}

bool RunAll::Pass(const std::vector<std::string>& names, int32_t state,
                  const std::function<void(const std::string&, Nim::DSInfo&)>& act) {
  // The state is looked up afresh for each name, so a DSM that the first pass moved to detached is
  // taken by the second and, once ready, by the third. An empty list gives true.
  for (const std::string& name : names) {
    if (Cancelled()) return false;
    Nim::DSInfo info;
    int32_t cached = 0;
    // A DSM the cache no longer holds, or in another state, has no step here.
    if (!model_.FindCached(name, &info, &cached) || cached != state) continue;
    act(name, info);
    // Counts the attempt, not its success: the bar moves on also when `act` failed.
    view_.StepProgress();
    view_.OnRefresh();
  }
  return true;
}

void RunAll::EndSequence(int rows) {
  if (rows > 0) {
    NoteServiceFailure(StartStopService(settings_.serviceName, true), true);
    SetRunAllProgress(RunAllStep::kUpdating);
    // With the default settings three rows wait 3 * 5000 + 2000 = 17000 ms.
    Wait(rows * settings_.perDSMWait + settings_.finalExtraWait);
  }
  view_.SetMinimizeButton(true);
  view_.BringToFront();
}

void RunAll::RunAllThreadProc() {
  service_failures_.clear();
  model_.PollDSMStates();
  std::vector<std::string> names;
  // The names are copied once, so the run keeps to the DSMs listed at its start even if refreshes
  // rebuild the rows.
  for (const DSMRow& row : model_.DSMRows()) names.push_back(row.name);
  const int rows = static_cast<int>(names.size());
  view_.SetMinimizeButton(false);

  if (rows > 0) {
    int remaining = 0;
    for (const std::string& name : names) {
      Nim::DSInfo info;
      int32_t state = 0;
      if (model_.FindCached(name, &info, &state)) remaining += RemainingSteps(state);
    }
    NoteServiceFailure(StartStopService(settings_.serviceName, false), false);
    // The state agent reads its goals when it starts: stale ones would take
    // the DSMs back to where they were.
    if (!settings_.goalsFile.empty()) {
      std::string report;
      CFileCleaner().DeleteFile(settings_.goalsFile, report);
    }
    // The bar starts at the steps already behind the DSMs. With one null, one ready and one
    // running, remaining is 3 + 1 + 0 = 4, the maximum 9 and the position 5.
    view_.SetProgressRange(kStepsPerDSM * rows, kStepsPerDSM * rows - remaining);
  }

  // The && chain skips the later passes once one has seen a cancellation. A cancel that comes
  // after the last check of the last pass is not seen, and the run ends as done.
  const bool completed =
      Pass(names, Nim::null,
           [this](const std::string& name, Nim::DSInfo& info) {
             SetRunAllProgress(RunAllStep::kActivating, name);
             const bool activated = commands_.ActivateDSM(info);
             model_.SetCachedState(name, activated ? Nim::detached : Nim::null);
             if (!activated) {
               view_.ShowMessage("DSM: " + name +
                                     " failed to launch properly.  If this DSM continues\nto fail to activate, "
                                     "consult the section entitled\n\"Troubleshooting DataStore Managers\" in the "
                                     "ZQM\nAdmin Guide. ",
                                 "Error!");
             }
           }) &&
      Pass(names, Nim::detached,
           [this](const std::string& name, Nim::DSInfo& info) {
             SetRunAllProgress(RunAllStep::kAttaching, name);
             if (commands_.AttachDSM(info)) {
               model_.SetCachedState(name, Nim::ready);
               return;
             }
             view_.OnRefresh();
             view_.ShowAttachFailure("Could not attach " + name +
                                         ". Before checking log or Details below, make sure the DSM is in "
                                         "Detached state and your Sync Engine is running.",
                                     name);
           }) &&
      Pass(names, Nim::ready, [this](const std::string& name, Nim::DSInfo& info) {
        SetRunAllProgress(RunAllStep::kRunning, name);
        if (commands_.RunDSM(info)) {
          model_.SetCachedState(name, Nim::running);
        } else {
          view_.ShowMessage("Could not run " + name, "Error!");
        }
      });

  if (completed) {
    EndSequence(rows);
    Wait(settings_.focusWait);
    view_.OnRefresh();
    view_.SetProgressPosition(kStepsPerDSM * rows);
    SetRunAllProgress(RunAllStep::kDone);
  } else {
    // Unlike the completed branch, the cancel text comes first and the service start follows;
    // EndSequence then leaves its updating text showing, which is why the step text is emptied
    // again.
    SetRunAllProgress(RunAllStep::kCancelled);
    // Only a run over rows stopped the service.
    EndSequence(rows);
    view_.ShowStepText(std::string());
    view_.SetRunAllEnabled(true);
    Wait(settings_.focusWait);
    view_.OnRefresh();
  }
  // Shown last, in one box, because a failure to start the service again is known only after
  // EndSequence.
  if (!service_failures_.empty()) {
    std::string text;
    for (const std::string& line : service_failures_) text += (text.empty() ? "" : "\n") + line;
    view_.ShowMessage(text, "Warning!");
  }
}

}  // namespace nim::varnel

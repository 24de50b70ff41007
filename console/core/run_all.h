#pragma once
// Run All, without widgets: brings every DSM of the list to running on a
// worker thread that the view owns and joins. Each offline DSM is activated,
// each detached one attached to the active sync engine, each ready one run,
// pass by pass in list order; the state agent's service is stopped and its
// goals file deleted first, so that it does not drive the DSMs back to the
// goals it had, and the service is started again at the end.
//
// The worker never touches a widget: RunAllView's implementation hands the
// progress, the step texts, the boxes and the attach failures to the GUI
// thread as queued calls and does not wait for them.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_view_model.h"
#include "dsm_commands.h"
#include "service/service_control.h"
#include "thread/worker_thread.h"

namespace nim::varnel {

// The step codes of the step text.
enum class RunAllStep { kActivating = 0, kAttaching = 1, kRunning = 2, kDone = 3, kCancelled = 4, kUpdating = 7 };

// "Activating  NAME...", "Done Running All DSMs!" and the like.
std::string RunAllStepText(RunAllStep step, const std::string& dsmName);

// Called on the worker thread.
class RunAllView {
 public:
  virtual ~RunAllView() = default;
  // Polls the states on the calling thread and has the list rebuilt.
  virtual void OnRefresh() = 0;
  virtual void ShowStepText(const std::string& text) = 0;
  virtual void SetProgressRange(int maximum, int position) = 0;
  virtual void SetProgressPosition(int position) = 0;
  virtual void StepProgress() = 0;
  // The main window's minimise button.
  virtual void SetMinimizeButton(bool shown) = 0;
  virtual void SetCancelEnabled(bool enabled) = 0;
  // The Run All and Refresh buttons.
  virtual void SetRunAllEnabled(bool enabled) = 0;
  // An Operation Failed dialog of its own for the DSM, not modal, so that
  // several can be open while the run goes on.
  virtual void ShowAttachFailure(const std::string& message, const std::string& dsmName) = 0;
  // A box (quiet: none while a macro runs); the worker does not wait for it.
  virtual void ShowMessage(const std::string& text, const std::string& caption) = 0;
  // The view takes the focus and comes to the front.
  virtual void BringToFront() = 0;
  // Called on the worker before its first remote call: bounds its calls.
  virtual void OnWorkerStart() {}
};

struct RunAllSettings {
  std::string serviceName = "TERVAK";
  // Where the state agent keeps its goals: TERVAK.dat in the installation root.
  std::string goalsFile;
  std::chrono::milliseconds serviceWait{3000};
  std::chrono::milliseconds perDSMWait{5000};
  std::chrono::milliseconds finalExtraWait{2000};
  std::chrono::milliseconds stepEndWait{2000};
  std::chrono::milliseconds updatingWait{1000};
  std::chrono::milliseconds focusWait{500};
};

class RunAll {
 public:
  // `wait` takes the run's waits; by default the worker sleeps, cut short
  // when the owner stops the run. Tests record the waits instead.
  RunAll(ClientViewModel& model, DSMCommands& commands, RunAllView& view, service::ServiceControl& services,
         RunAllSettings settings, std::function<void(std::chrono::milliseconds)> wait = nullptr);
  // Stops the run and joins the worker.
  ~RunAll();
  RunAll(const RunAll&) = delete;
  RunAll& operator=(const RunAll&) = delete;

  // Starts the worker with the cancel flag cleared; false while a run is
  // still working.
  bool Start();
  // OnCancelRunAll: the run ends before its next DSM step.
  void Cancel();
  bool Running() const;
  // Ends the run as a cancellation with no waits (the service is still
  // started again) and joins the worker.
  void Stop();
  // Waits until the worker has ended.
  void Join();

  // The worker's body.
  void RunAllThreadProc();
  // Asks for the start or stop of the service, then waits serviceWait.
  service::ServiceAnswer StartStopService(const std::string& name, bool start);

  // Remaining steps of a DSM in a state: null 3, detached 2, ready 1, else 0.
  static int RemainingSteps(int32_t state);

 private:
  bool Cancelled();
  void Wait(std::chrono::milliseconds duration);
  void SetRunAllProgress(RunAllStep step, const std::string& dsmName = std::string());
  // One pass over the rows: `act` for each DSM whose cached state is
  // `state`; false when a cancellation was seen.
  bool Pass(const std::vector<std::string>& names, int32_t state,
            const std::function<void(const std::string&, Nim::DSInfo&)>& act);
  // The service started again, the final wait, the window restored.
  void EndSequence(int rows);
  void NoteServiceFailure(const service::ServiceAnswer& answer, bool start);

  ClientViewModel& model_;
  DSMCommands& commands_;
  RunAllView& view_;
  service::ServiceControl& services_;
  RunAllSettings settings_;
  std::function<void(std::chrono::milliseconds)> wait_;

  // cancel_lock_ guards cancelled_, as the console's cancel lock does.
  std::mutex cancel_lock_;
  bool cancelled_ = false;
  std::atomic<bool> running_{false};
  // The service failures of the current run; the worker's alone.
  std::vector<std::string> service_failures_;
  // worker_lock_ guards worker_: Start, Stop and Join may come from
  // different threads.
  std::mutex worker_lock_;
  std::unique_ptr<thread::WorkerThread> worker_;
};

}  // namespace nim::varnel

#pragma once
// Run All plugged into the main view: commands 1019 (OnRunAll) and 1704
// (OnCancelRunAll), and the view's side of RunAll. The worker thread is the
// handler's, stopped and joined before the view's model goes. Everything
// the worker asks of the window (the bar, the step text, the buttons, the
// minimise button, the boxes and one non-modal Operation Failed dialog per
// attach failure) reaches the GUI thread as a queued call.

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "run_all.h"
#include "service/service_control.h"

namespace nim::varnel {

class CGWClientView;
class COrbSession;

struct RunAllPorts {
  UserPrompt* prompt = nullptr;  // required
  // The state agent's service; by default this installation's services.
  service::ServiceControl* services = nullptr;
  // TERVAK.dat in the installation root by default.
  std::string goalsFile;
  // Where the DSM hosts write their logs; the installation root by default.
  std::string logFolder;
  // Takes the run's waits in place of the worker's sleeps (tests).
  std::function<void(std::chrono::milliseconds)> wait;
};

class CRunAllHandler : public QObject, public RunAllView {
 public:
  static constexpr int kRunAll = 1019;
  static constexpr int kCancel = 1704;

  CRunAllHandler(CGWClientView* view, RunAllPorts ports);
  ~CRunAllHandler() override;

  void OnRunAll();
  void OnCancelRunAll();
  RunAll& runAll() { return *run_all_; }

  // RunAllView, from the worker.
  void OnRefresh() override;
  void ShowStepText(const std::string& text) override;
  void SetProgressRange(int maximum, int position) override;
  void SetProgressPosition(int position) override;
  void StepProgress() override;
  void SetMinimizeButton(bool shown) override;
  void SetCancelEnabled(bool enabled) override;
  void SetRunAllEnabled(bool enabled) override;
  void ShowAttachFailure(const std::string& message, const std::string& dsmName) override;
  void ShowMessage(const std::string& text, const std::string& caption) override;
  void BringToFront() override;
  void OnWorkerStart() override;

 private:
  class WorkerCommandView;
  // Runs `call` on the GUI thread after the current event; dropped once
  // this handler has gone.
  void OnGuiThread(std::function<void()> call);

  QPointer<CGWClientView> view_;
  RunAllPorts ports_;
  // The session whose bound the worker takes; null: the process's.
  COrbSession* session_ = nullptr;
  std::unique_ptr<service::ServiceControl> own_services_;
  std::unique_ptr<UserPrompt> worker_prompt_;
  std::unique_ptr<WorkerCommandView> worker_view_;
  std::unique_ptr<SleepingClock> clock_;
  std::unique_ptr<DSMCommands> commands_;
  std::unique_ptr<RunAll> run_all_;
  // The main window's flags before the minimise button was taken away.
  Qt::WindowFlags saved_flags_;
  bool minimize_removed_ = false;
};

}  // namespace nim::varnel

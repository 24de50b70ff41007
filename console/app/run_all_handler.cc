/*
 * Drives Run All from the DSM page's buttons. A press is checked and confirmed on the GUI thread,
 * then RunAll works through its own DSMCommands, given a view that offers no selection and opens
 * no dialogs, and a prompt that never waits for the operator. Progress, step texts and button
 * states come back as queued calls on this object, which do nothing once the view has gone. Both
 * the view's stop hook and the destructor stop the run.
 */
#include "run_all_handler.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "admin_pages.h"
#include "client_view.h"
#include "gui_thread_prompt.h"
#include "layout/layout.h"
#include "operation_failed_dlg.h"
#include "orb_session.h"
#include "service/local_service_control.h"

namespace nim::varnel {

// The DSM commands' view as the worker's per-DSM operations may use it:
// only what is safe off the GUI thread.
class CRunAllHandler::WorkerCommandView : public DSMCommandView {
 public:
  explicit WorkerCommandView(CGWClientView* view) : view_(view) {}
  std::vector<std::string> SelectedDSMs() override { return {}; }
  void FillDSMList() override { view_->RequestFillDSMList(); }
  void OnRefresh() override { view_->OnRefresh(); }
  void WaitCursor(bool) override {}
  void KeepWindowAlive(int) override {}
  void ShowOperationFailed(const std::string&, const std::string&) override {}
  // Nobody can be asked from the worker, so the answer is the one that detaches nothing.
  bool ConfirmDetach(const std::string&, bool*) override { return false; }
  void RunSyncDialog(Nim::DeviceMgr_ptr, const std::string&, const std::vector<std::string>&) override {}

 private:
  CGWClientView* view_;
};

CRunAllHandler::CRunAllHandler(CGWClientView* view, RunAllPorts ports)
    : QObject(view), view_(view), ports_(std::move(ports)), session_(view->session()) {
  // A control made here is owned by own_services_; ports_.services only points to it, as it does
  // to one the caller passed in.
  if (!ports_.services) {
    own_services_ = std::make_unique<service::LocalServiceControl>(service::ServiceSettings::ForThisInstallation());
    ports_.services = own_services_.get();
  }
  RunAllSettings settings;
  settings.goalsFile =
      ports_.goalsFile.empty() ? nim::layout::InstallationRoot() + "/TERVAK.dat" : ports_.goalsFile;
  // The run's boxes gather in one: a box per DSM would open each next one
  // inside the last.
  worker_prompt_ = std::make_unique<GuiThreadPrompt>(*ports_.prompt, this, true);
  worker_view_ = std::make_unique<WorkerCommandView>(view);
  clock_ = std::make_unique<SleepingClock>();
  // Built after the view, prompt and clock it is handed, and before run_all_, which is handed
  // these commands in turn.
  commands_ = std::make_unique<DSMCommands>(view->model(), *worker_view_, *worker_prompt_, *clock_);
  run_all_ = std::make_unique<RunAll>(view->model(), *commands_, *this, *ports_.services, settings, ports_.wait);

  // The view keeps these handlers and may outlive this object; the guarded pointer turns a later
  // press or stop into nothing.
  const QPointer<CRunAllHandler> self(this);
  view->SetCommandHandler(kRunAll, [self] {
    if (self) self->OnRunAll();
  });
  view->SetCommandHandler(kCancel, [self] {
    if (self) self->OnCancelRunAll();
  });
  // The worker uses the view's model: it ends before the model goes.
  view->AddStopHook([self] {
    if (self) self->run_all_->Stop();
  });
}

// Stops the run before the members go, since it works with the commands, prompt and services they
// hold.
CRunAllHandler::~CRunAllHandler() { run_all_->Stop(); }

void CRunAllHandler::OnGuiThread(std::function<void()> call) {
  // Queued even when the caller is already on the GUI thread, so calls run in the order they were
  // posted. Qt drops those still waiting when this object is destroyed, which is why the lambdas
  // may capture this; their other values are copied because the caller has moved on by then.
  QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void CRunAllHandler::OnRunAll() {
  if (!view_ || run_all_->Running()) return;
  // The right comes before the question, so an operator without it is not asked to confirm a run
  // that would be refused.
  if (!CheckRight(&view_->rights(), "DSM.LIFE.RUNALL", *ports_.prompt)) return;
  if (ports_.prompt->Show("Run All DSMs?", "Confirm!", PromptButtons::kOkCancel, PromptIcon::kQuestion) !=
      PromptAnswer::kOk) {
    return;
  }
  CDSMPage* page = view_->dsmPage();
  page->Button(kCancel)->setEnabled(true);
  page->Button(kRunAll)->setEnabled(false);
  page->Button(1102)->setEnabled(false);
  // When no run starts, none will report its end, so the three buttons are put back here.
  if (!run_all_->Start()) {
    page->Button(kCancel)->setEnabled(false);
    page->Button(kRunAll)->setEnabled(true);
    page->Button(1102)->setEnabled(true);
  }
}

void CRunAllHandler::OnCancelRunAll() { run_all_->Cancel(); }

void CRunAllHandler::OnRefresh() {
  if (view_) view_->OnRefresh();
}

void CRunAllHandler::ShowStepText(const std::string& text) {
  OnGuiThread([this, text] {
    if (!view_) return;
    view_->dsmPage()->stepText()->setText(QString::fromStdString(text));
    // The DSM wizard's command follows the step text.
    view_->UpdateCommandUI();
  });
}

void CRunAllHandler::SetProgressRange(int maximum, int position) {
  OnGuiThread([this, maximum, position] {
    if (!view_) return;
    // The range goes first because QProgressBar ignores a value outside its range: with an old
    // range of 0 to 5, position 8 of 10 would be lost if set before it.
    view_->dsmPage()->progressBar()->setRange(0, maximum);
    view_->dsmPage()->progressBar()->setValue(position);
  });
}

void CRunAllHandler::SetProgressPosition(int position) {
  OnGuiThread([this, position] {
    if (view_) view_->dsmPage()->progressBar()->setValue(position);
  });
}

void CRunAllHandler::StepProgress() {
  OnGuiThread([this] {
    if (!view_) return;
    QProgressBar* bar = view_->dsmPage()->progressBar();
    // The bar is read inside the queued call, so each step counts from what earlier calls left.
    // The cap matters at the end: 9 of 10 becomes 10, and a further step stays at 10 rather than
    // asking for 11.
    bar->setValue(std::min(bar->value() + 1, bar->maximum()));
  });
}

void CRunAllHandler::SetMinimizeButton(bool shown) {
  OnGuiThread([this, shown] {
    if (!view_) return;
    QWidget* window = view_->window();
    // A view without a parent is its own window; there is no frame to change then.
    if (window == view_.data()) return;
    // The flags are saved only on the first removal; a repeated one would save the reduced set,
    // and the button could not come back.
    if (!shown && !minimize_removed_) {
      saved_flags_ = window->windowFlags();
      minimize_removed_ = true;
      // Decorations named one by one: all but the minimise button.
      window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
      // Changing a window's flags hides it, so it must be shown again, here and when the flags are
      // restored.
      window->show();
    } else if (shown && minimize_removed_) {
      minimize_removed_ = false;
      window->setWindowFlags(saved_flags_);
      window->show();
    }
  });
}

void CRunAllHandler::SetCancelEnabled(bool enabled) {
  OnGuiThread([this, enabled] {
    if (view_) view_->dsmPage()->Button(kCancel)->setEnabled(enabled);
  });
}

void CRunAllHandler::SetRunAllEnabled(bool enabled) {
  OnGuiThread([this, enabled] {
    if (!view_) return;
    view_->dsmPage()->Button(kRunAll)->setEnabled(enabled);
    view_->dsmPage()->Button(1102)->setEnabled(enabled);
  });
}

void CRunAllHandler::ShowAttachFailure(const std::string& message, const std::string& dsmName) {
  OnGuiThread([this, message, dsmName] {
    if (!view_) return;
    // One dialog per failure, closed by the operator whenever: the run
    // does not wait for it.
    auto* dialog = new COperationFailedDlg(view_, ports_.logFolder);
    // No pointer to the dialog is kept, so closing it has to delete it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setModal(false);
    dialog->SetMessage(message, dsmName);
    dialog->show();
  });
}

void CRunAllHandler::ShowMessage(const std::string& text, const std::string& caption) {
  // Through the gathering prompt: called on the worker it returns at once, and the text joins the
  // run's other texts in one box.
  ShowViewMessage(*worker_prompt_, text, caption, PromptButtons::kOk, PromptIcon::kWarning);
}

// Must be called on the worker thread itself, as the bound applies to the calling thread. Without
// a session from the view, the shared instance sets it.
void CRunAllHandler::OnWorkerStart() {
  (session_ ? *session_ : COrbSession::Instance()).BoundCallsOfThisThread();
}

void CRunAllHandler::BringToFront() {
  OnGuiThread([this] {
    if (!view_) return;
    QWidget* window = view_->window();
    window->raise();
    window->activateWindow();
    view_->setFocus();
  });
}

}  // namespace nim::varnel

#pragma once
// The DSM page's life-cycle commands plugged into the main view: the view's
// side of DSMCommands (its selection, list, refresh and the modal dialogs
// "Detach DSM?", "Synchronize Selected DSM" and "Operation Failed!"), and
// the handlers of commands 1013, 1022, 1016, 1008, 1023, 1017 and 1014.

#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "dsm_commands.h"

class QDialog;

namespace nim::varnel {

class CGWClientView;
class COperationFailedDlg;

struct DSMCommandPorts {
  UserPrompt* prompt = nullptr;  // required
  // The pauses between rows; a real sleep by default.
  Clock* clock = nullptr;
  std::function<void(bool)> waitCursor;
  // Where the DSM hosts write their logs; the installation root by default.
  std::string logFolder;
  // Runs a modal dialog; QDialog::exec by default. Tests answer in its place.
  std::function<int(QDialog&)> runDialog;
};

// A child of the view: lives and dies with it.
class CDSMCommandHandlers : public QObject, public DSMCommandView {
 public:
  static constexpr int kActivate = 1013;
  static constexpr int kAttach = 1022;
  static constexpr int kRun = 1016;
  static constexpr int kSynchronize = 1008;
  static constexpr int kDetach = 1023;
  static constexpr int kReinitialize = 1017;
  static constexpr int kShutdown = 1014;

  // Registers the seven handlers with the view.
  CDSMCommandHandlers(CGWClientView* view, DSMCommandPorts ports);
  ~CDSMCommandHandlers() override;

  DSMCommands& commands() { return *commands_; }
  // The failure dialog the view keeps.
  COperationFailedDlg& failedDialog();

  std::vector<std::string> SelectedDSMs() override;
  void FillDSMList() override;
  void OnRefresh() override;
  void WaitCursor(bool on) override;
  void KeepWindowAlive(int rounds) override;
  void ShowOperationFailed(const std::string& message, const std::string& dsmName) override;
  bool ConfirmDetach(const std::string& dsmName, bool* queueAtRouter) override;
  void RunSyncDialog(Nim::DeviceMgr_ptr deviceMgr, const std::string& dsmName,
                     const std::vector<std::string>& types) override;

 private:
  class ArrowPrompt;
  // A modal dialog under the ordinary cursor, whatever the command shows.
  int RunModal(QDialog& dialog);

  CGWClientView* view_;
  DSMCommandPorts ports_;
  std::unique_ptr<ArrowPrompt> prompt_;
  std::unique_ptr<SleepingClock> sleeping_;
  std::unique_ptr<DSMCommands> commands_;
  COperationFailedDlg* failed_ = nullptr;
};

}  // namespace nim::varnel

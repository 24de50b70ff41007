#pragma once
// The DSM page's life-cycle commands, without widgets: each drives the DSMs
// selected in the view's list, one after the other from the top, through the
// administration service's device manager, and writes into the DSM cache the
// state each DSM is expected to have after a successful call, before the
// list is rebuilt. The per-DSM operations are public: Run All, the DSM
// wizard and the migration use them too.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "client_view_model.h"
#include "ports.h"
#include "rights.h"

namespace nim::varnel {

// What the commands need of the main view: its selection, its list, its
// refresh and the modal dialogs it opens.
class DSMCommandView {
 public:
  virtual ~DSMCommandView() = default;
  // Column 0 of the selected rows of the DSM list, from the top.
  virtual std::vector<std::string> SelectedDSMs() = 0;
  virtual void FillDSMList() = 0;
  // Polls the states and rebuilds the list.
  virtual void OnRefresh() = 0;
  virtual void WaitCursor(bool on) = 0;
  // Shutdown's short wait: `rounds` rounds, each handing at most the pending
  // events of the window thread to their receivers.
  virtual void KeepWindowAlive(int rounds) = 0;
  // The failure dialog, modal; shown also while a macro runs.
  virtual void ShowOperationFailed(const std::string& message, const std::string& dsmName) = 0;
  // "Detach DSM?" for one DSM: true when confirmed, with the queue flag.
  virtual bool ConfirmDetach(const std::string& dsmName, bool* queueAtRouter) = 0;
  // The Synchronize Selected DSM dialog, modal; it makes the request itself.
  virtual void RunSyncDialog(Nim::DeviceMgr_ptr deviceMgr, const std::string& dsmName,
                             const std::vector<std::string>& types) = 0;
};

// Synchronize's box for a DSM whose expanded configuration lists no type in
// its section "_publish_": what Synchronize needs, and where to add it.
std::string NoPublishedTypesText(const std::string& dsmName);

class DSMCommands {
 public:
  static constexpr std::chrono::milliseconds kRowPause{250};
  static constexpr int kShutdownRounds = 25000;

  // `clock` takes the pauses between rows.
  DSMCommands(ClientViewModel& model, DSMCommandView& view, UserPrompt& prompt, Clock& clock);

  // Per-DSM operations, given a copy of the DSM's cache entry; those that
  // succeed write the expected state into `info`.
  bool ActivateDSM(Nim::DSInfo& info);
  bool AttachDSM(Nim::DSInfo& info);
  bool RunDSM(Nim::DSInfo& info);
  bool StopDSM(Nim::DSInfo& info);
  bool DetachDSM(Nim::DSInfo& info, bool queueAtRouter);
  bool ReinitializeDSM(Nim::DSInfo& info);
  // The values of section "_publish_" of the DSM's expanded configuration,
  // in the order of their keys, each non-empty one once; empty without the
  // section. Nothing (the failure said) when the configuration could not
  // be read: no claim is made about a text that was not read.
  std::optional<std::vector<std::string>> GetPublishedTypes(const Nim::DSInfo& info);

  // The commands 1013, 1022, 1016, 1008, 1023, 1017 and 1014.
  void OnActivateDSM();
  void OnAttachDSM();
  void OnRunDSM();
  void OnSynchronizeDSM();
  void OnDetachDSM();
  void OnReinitializeDSM();
  void OnShutdownDSM();
  // Whether the last Activate, Attach, Run or Shutdown ran and succeeded
  // for every selected DSM: false after a refused right, an empty
  // selection or any DSM that failed.
  bool lastCommandSucceeded() const { return succeeded_; }
  // Whether the last command ran: its right allowed and a DSM selected
  // (whatever its calls answered).
  bool lastCommandRan() const { return ran_; }

  // The rights each command checks before it acts; null (the default)
  // checks none.
  void SetRights(const CSecurityRights* rights) { rights_ = rights; }
  // The check of a right of these commands for a route that runs the call
  // itself (a macro's Sync and Detach items): true when allowed, otherwise
  // the operator is told, as a button's command tells.
  bool CheckCommandRight(const char* right) { return CheckRight(rights_, right, prompt_); }
  static constexpr const char* kSyncRight = "DSM.LIFE.SYNC";
  static constexpr const char* kDetachRight = "DSM.LIFE.DETACH";

 private:
  // The selected rows' names, or empty after the box that asks for one.
  std::vector<std::string> SelectionOrAsk();
  // `act` on the cache entry of each name in turn, `pause` between rows;
  // false when `act` ended the command.
  bool ForEachSelected(const std::vector<std::string>& names,
                       const std::function<bool(const std::string&, Nim::DSInfo&)>& act,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  int Quiet(const std::string& text, const std::string& caption, PromptButtons buttons = PromptButtons::kOk,
            PromptIcon icon = PromptIcon::kWarning);
  PromptAnswer Box(const std::string& text, const std::string& caption, PromptButtons buttons = PromptButtons::kOk,
                   PromptIcon icon = PromptIcon::kWarning);
  // Run's, Stop's and Detach's boxes for a failed call, titled "Error!";
  // `quietUnknown` says whether a non-system exception's box is quiet too.
  void ReportCallFailure(const std::exception_ptr& failure, bool quietUnknown);
  // The DSM's expanded configuration; null for a nil answer.
  Nim::SeqStr* ExpandedConfiguration(const Nim::DSInfo& info);
  // A device manager call on the DSM, through RemoteCall (off the window's
  // thread); `what` names it in the wait box.
  bool DeviceCall(const std::string& what, const Nim::DSInfo& info,
                  std::function<bool(Nim::DeviceMgr_ptr, const Nim::DSInfo&)> call);

  // True, once said, when the failure in flight is the operator's Stop
  // Waiting: the command ends there, and the DSM it acted on is shown in
  // kStateUnknown until the next poll reads its state.
  bool StoppedWaiting(const std::exception_ptr& failure);
  // Marks the DSM unknown when the last call on it was given up.
  bool GaveUp(const std::string& name);
  // Whether the cache holds the DSM with its state not known.
  bool StateNotKnown(const std::string& name) const;

  bool succeeded_ = false;
  bool ran_ = false;
  bool stoppedWaiting_ = false;
  // Set when a selected row named a DSM the cache does not hold.
  bool skipped_ = false;
  ClientViewModel& model_;
  DSMCommandView& view_;
  UserPrompt& prompt_;
  Clock& clock_;
  const CSecurityRights* rights_ = nullptr;
};

}  // namespace nim::varnel

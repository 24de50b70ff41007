#pragma once
// CGWClientView: the form that fills the main frame. It embeds the
// administration sheet on placeholder 1105, keeps the console's picture of
// the sync engines and DSMs (ClientViewModel), shows it in the two pages'
// lists, polls the DSMs' states, applies the service's callbacks and opens
// the tool dialogs through the launcher table. Its widgets belong to the GUI
// thread: another thread asks for a list rebuild by a queued call.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client_view_model.h"
#include "main_frame.h"
#include "relay_messages_dlg.h"
#include "service_cb.h"

class QAction;
class QTimer;

namespace nim::varnel {

class CAdminSheet;
class CDSMPage;
class CDib;
class COrbSession;
class CSEPage;
class CVarnelClientDoc;
class ReportList;
class ToolLaunchers;

// What the view is given; every member may stay empty (a view with no
// document is not connected, boxes go nowhere, timer 1 is a QTimer).
struct ViewPorts {
  UserPrompt* prompt = nullptr;
  CVarnelClientDoc* doc = nullptr;
  // Whether the session is connected; by default the document's answer.
  std::function<bool()> connected;
  // Callback registration and its shutdown at close.
  COrbSession* session = nullptr;
  // The managers; by default those of the process's session.
  ViewServices services;
  // Registers the callback servant; by default with `session`.
  std::function<void(ServiceCB_i*)> registerCallback;
  ViewTimer* timer = nullptr;
  const CSecurityRights* rights = nullptr;
  ToolLaunchers* launchers = nullptr;
  // Bitmap 168 of the sync-engine page.
  const CDib* sePicture = nullptr;
  // The trigger-agent page, made by its own module; an empty page without.
  QWidget* agentPage = nullptr;
  // The agent list page "ZQM Agent", made by the same module.
  QWidget* agentListPage = nullptr;
  std::function<void(bool)> waitCursor;
};

class CGWClientView : public QWidget, public FrameCommandTarget {
 public:
  static constexpr int kSheetPlaceholder = 1105;
  static constexpr const char* kTitle = "Vellmar Nimbrel Administrator";

  explicit CGWClientView(QWidget* parent = nullptr);
  explicit CGWClientView(ViewPorts ports, QWidget* parent = nullptr);
  ~CGWClientView() override;

  // Every command the frame or a page sends.
  void OnFrameCommand(int command) override;
  // At start (when first shown) and after File, "Restart".
  void OnInitialUpdate();

  void RefreshAll();
  void LoadSEList();
  void UpdateSEStatus();
  void LoadDSMCache();
  void LoadActiveDSMStates();
  void RefreshDSMs();
  bool PollDSMStates();
  // GUI thread only; another thread calls OnRefresh or RequestFillDSMList.
  void FillDSMList();
  // Any thread: off the GUI thread the poll runs on the caller's thread and
  // the rebuild is queued to the GUI thread.
  void OnRefresh();
  void RequestFillDSMList();
  void SetCachedState(const Nim::DSInfo& info);
  void SetRowImage(int image, ReportList* list, int row);
  // A box while g_bShowViewMessages is set, 0 otherwise; a null caption is
  // the application's title.
  int ShowMessage(const char* text, const char* caption, PromptButtons buttons, PromptIcon icon = PromptIcon::kNone);

  void OnPollStatus();
  void OnTimer();
  void OnDSMState(const DSMStateMsg& msg);
  void OnSEState(const SEStateMsg& msg);
  // The text joins the box of relayed texts, opened when none is.
  void OnRelayMessage(const std::string& text);
  CRelayMessagesDlg* relayBox() const { return relay_box_.data(); }
  // The Refresh button (1102): OnRefresh, saying why a poll failed.
  void OnRefreshCommand();
  void OnQuit();
  void OnClose();
  // Command 1668: disabled while Run All shows a step text.
  void OnUpdateDSMWizard(QAction* action);
  // Run All's bar position and step text; the commands' states follow.
  void SetRunAllProgress(int position, const std::string& stepText);
  // Enables the frame's tool commands that have a launcher.
  void UpdateCommandUI();

  // The command handlers of the sync-engine and DSM commands plug in here.
  void SetCommandHandler(int command, std::function<void()> handler);
  // Runs when the view goes, before its model does: a handler with a
  // thread of its own (Run All) stops and joins it there.
  void AddStopHook(std::function<void()> hook);

  // The Loading window's close.
  std::function<void()> onLoaded;
  std::function<void()> onHelp;

  CAdminSheet* sheet() const { return sheet_; }
  CSEPage* sePage() const { return se_page_; }
  CDSMPage* dsmPage() const { return dsm_page_; }
  // The session the view was given; null when it uses the process's.
  COrbSession* session() const { return ports_.session; }
  const CSecurityRights& rights() const { return *ports_.rights; }
  ReportList* seList() const;
  ReportList* dsmList() const;
  ClientViewModel& model() { return *model_; }
  const std::vector<int>& commands() const { return commands_; }

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Receiver;
  class QtTimer;

  void InitSEList();
  void InitDSMList();
  void FillSEList();
  void OnTool(int command);
  void WaitCursor(bool on);

  ViewPorts ports_;
  std::unique_ptr<UserPrompt> silent_;
  // The boxes of the model and the view; one asked off the GUI thread is
  // queued to it.
  std::unique_ptr<UserPrompt> gui_prompt_;
  UserPrompt* prompt_;
  std::unique_ptr<QtTimer> own_timer_;
  std::unique_ptr<ClientViewModel> model_;
  QWidget* placeholder_;
  CSEPage* se_page_;
  CDSMPage* dsm_page_;
  CAdminSheet* sheet_;
  Receiver* receiver_;
  bool sheet_made_ = false;
  bool shown_ = false;
  QPointer<QWidget> watched_window_;
  // The open box of relayed texts; null when none is open.
  QPointer<CRelayMessagesDlg> relay_box_;
  std::mutex fill_lock_;  // held for the whole of FillDSMList
  std::map<int, std::function<void()>> handlers_;
  std::vector<std::function<void()>> stop_hooks_;
  std::vector<int> commands_;
};

}  // namespace nim::varnel

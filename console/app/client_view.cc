#include "client_view.h"

#include <QAction>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include "admin_pages.h"
#include "admin_sheet.h"
#include "call_waiter.h"
#include "remote_call.h"
#include "gui_thread_prompt.h"
#include "orb_session.h"
#include "relay_messages_dlg.h"
#include "report_list.h"
#include "tool_launchers.h"
#include "varnel_client_app.h"
#include "varnel_client_doc.h"

namespace nim::varnel {
namespace {

// The frame's commands and the view commands whose launchers they need.
const std::pair<int, int> kFrameTools[] = {
    {kCmdMaps, 1029},   {kCmdConfigurations, 1032}, {kCmdLogs, 1033},     {kCmdReferenceData, 1034},
    {kCmdEvents, 1036}, {kCmdSecurity, 1298},       {kCmdDsmWizard, 1035}, {kCmdMacros, 1633},
};

bool IsToolCommand(int command) {
  switch (command) {
    case 1029: case 1032: case 1033: case 1034: case 1035: case 1036: case 1633: return true;
    default: return false;
  }
}

QString Repeat(int count) { return QString(count, QChar('n')); }

}  // namespace

// Hears the callback servant on the GUI thread; a QObject of its own, since
// the view already is one through QWidget.
class CGWClientView::Receiver : public ServiceCBReceiver {
 public:
  explicit Receiver(CGWClientView* view) : view_(view) { setParent(view); }
  void OnDSMState(const DSMStateMsg& msg) override { view_->OnDSMState(msg); }
  void OnSEState(const SEStateMsg& msg) override { view_->OnSEState(msg); }
  void OnRelayMessage(const std::string& text) override { view_->OnRelayMessage(text); }

 private:
  CGWClientView* view_;
};

class CGWClientView::QtTimer : public ViewTimer {
 public:
  explicit QtTimer(CGWClientView* view) {
    QObject::connect(&timer_, &QTimer::timeout, view, [view] { view->OnTimer(); });
  }
  void SetTimer(int milliseconds) override { timer_.start(milliseconds); }
  void KillTimer() override { timer_.stop(); }

 private:
  QTimer timer_;
};

CGWClientView::CGWClientView(QWidget* parent) : CGWClientView(ViewPorts(), parent) {}

CGWClientView::CGWClientView(ViewPorts ports, QWidget* parent) : QWidget(parent), ports_(std::move(ports)) {
  if (!ports_.prompt) silent_ = std::make_unique<SilentPrompt>();
  // Gathering: a worker's boxes (Run All's polls) and Run All's own never
  // open one inside another.
  gui_prompt_ = std::make_unique<GuiThreadPrompt>(ports_.prompt ? *ports_.prompt : *silent_, this, true);
  prompt_ = gui_prompt_.get();
  if (!ports_.rights) ports_.rights = &CSecurityRights::Instance();
  if (!ports_.launchers) ports_.launchers = &ToolLaunchers::Instance();
  if (!ports_.services.deviceMgr) ports_.services.deviceMgr = [] { return GetDeviceMgrPtr(); };
  if (!ports_.services.configMgr) ports_.services.configMgr = [] { return GetConfigMgrPtr(); };
  if (!ports_.timer) own_timer_ = std::make_unique<QtTimer>(this);
  model_ = std::make_unique<ClientViewModel>(ports_.services, *prompt_,
                                             ports_.timer ? *ports_.timer : *own_timer_);

  placeholder_ = new QFrame(this);
  placeholder_->setProperty("controlId", kSheetPlaceholder);
  placeholder_->setMinimumSize(760, 470);
  auto* quit = new QPushButton("Quit", this);
  quit->setProperty("controlId", 1030);
  quit->setProperty(kQuitsConsole, true);
  connect(quit, &QPushButton::clicked, this, [this] { OnQuit(); });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->addWidget(placeholder_);
  layout->addWidget(quit, 0, Qt::AlignRight);

  // The pages post their commands; they arrive after the current event, as
  // a posted command message would.
  CommandForward forward = [this](int command) {
    QMetaObject::invokeMethod(this, [this, command] { OnFrameCommand(command); }, Qt::QueuedConnection);
  };
  se_page_ = new CSEPage(ports_.sePicture, forward, *ports_.rights);
  dsm_page_ = new CDSMPage(forward, *ports_.rights);
  sheet_ = new CAdminSheet(nullptr, 0, {se_page_, dsm_page_, ports_.agentPage, ports_.agentListPage});
  sheet_->hide();
  sheet_->onHelp = [this] {
    if (onHelp) onHelp();
  };
  receiver_ = new Receiver(this);
}

CGWClientView::~CGWClientView() {
  for (const auto& hook : stop_hooks_) hook();
  if (!sheet_made_) delete sheet_;
}

ReportList* CGWClientView::seList() const { return se_page_->list(); }
ReportList* CGWClientView::dsmList() const { return dsm_page_->list(); }

void CGWClientView::SetCommandHandler(int command, std::function<void()> handler) {
  handlers_[command] = std::move(handler);
}

void CGWClientView::AddStopHook(std::function<void()> hook) { stop_hooks_.push_back(std::move(hook)); }

void CGWClientView::OnFrameCommand(int command) {
  // 101 comes from a command no menu item sends; it is ignored.
  if (command == 101) return;
  commands_.push_back(command);
  if (IsToolCommand(command)) {
    OnTool(command);
    return;
  }
  switch (command) {
    case 1102: OnRefreshCommand(); return;
    case 1101: OnPollStatus(); return;
    case 1030: OnQuit(); return;
    default: break;
  }
  auto it = handlers_.find(command);
  if (it != handlers_.end() && it->second) it->second();
}

void CGWClientView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  OnInitialUpdate();
}

void CGWClientView::OnInitialUpdate() {
  model_->Reset();
  if (!sheet_made_) {
    CreateChildSheet(this, sheet_);
    layout()->activate();
    PlaceSheetOnControl(this, sheet_, kSheetPlaceholder);
    if (ports_.registerCallback) {
      ports_.registerCallback(new ServiceCB_i(receiver_));
    } else if (ports_.session) {
      ports_.session->RegisterCallback(new ServiceCB_i(receiver_));
    }
    sheet_made_ = true;
  }
  QWidget* frame = window();
  if (frame != this) {
    frame->setWindowTitle(kTitle);
    if (watched_window_ != frame) {
      frame->installEventFilter(this);
      watched_window_ = frame;
    }
  }
  InitSEList();
  InitDSMList();
  UpdateCommandUI();
  const bool connected = ports_.connected ? ports_.connected() : ports_.doc && ports_.doc->IsConnected();
  if (connected) {
    RefreshAll();
    model_->StartTimer();
  } else {
    prompt_->Show("Varnel service is not connected.", "Note!", PromptButtons::kOk, PromptIcon::kNone);
  }
  // Closed either way: a Loading window left over the frame would hide the box.
  if (onLoaded) onLoaded();
}

void CGWClientView::InitSEList() {
  seList()->SetColumns({{"Engine Name", Repeat(17)},
                        {"Host", Repeat(13)},
                        {"Configuration", Repeat(15)},
                        {"Status", "nnnnnnnn."}});
}

void CGWClientView::InitDSMList() {
  dsmList()->SetColumns({{"DSM Name", Repeat(18)},
                         {"Type", Repeat(16)},
                         {"Configuration", Repeat(16)},
                         {"Comment", Repeat(17)},
                         {"Status", "nnnnnnnnnnn."}});
}

void CGWClientView::WaitCursor(bool on) {
  if (ports_.waitCursor) ports_.waitCursor(on);
}

void CGWClientView::RefreshAll() {
  WaitCursor(true);
  // A load the operator stopped waiting for ends the rest: the service is
  // not answering, and each would wait again.
  model_->ClearGaveUp();
  LoadSEList();
  if (!model_->gaveUp()) UpdateSEStatus();
  if (!model_->gaveUp()) {
    RefreshDSMs();
  } else {
    // The DSMs kept from before show their states as not known.
    FillDSMList();
  }
  WaitCursor(false);
}

void CGWClientView::FillSEList() {
  std::vector<std::vector<std::string>> texts;
  std::vector<int> images;
  for (const SERow& row : model_->SERows()) {
    texts.push_back({row.name, row.host, row.configuration, row.status});
    images.push_back(row.image);
  }
  seList()->SetRows(texts, images);
  se_page_->SetLoadNote(SELoadNote(model_->SEListCurrent(), !texts.empty()));
}

void CGWClientView::LoadSEList() {
  model_->LoadSEList();
  FillSEList();
}

void CGWClientView::UpdateSEStatus() {
  // The single selection is kept by the engine's name across the rewrite.
  std::string selected;
  const std::vector<int> rows = seList()->SelectedRows();
  if (!rows.empty()) selected = seList()->Text(rows.front(), 0);
  model_->UpdateSEStatus();
  FillSEList();
  const std::vector<SERow> seRows = model_->SERows();
  for (size_t r = 0; r < seRows.size(); ++r) {
    if (!selected.empty() && seRows[r].name == selected) {
      seList()->SelectRows({static_cast<int>(r)});
      break;
    }
  }
}

void CGWClientView::LoadDSMCache() { model_->LoadDSMCache(); }
void CGWClientView::LoadActiveDSMStates() { model_->LoadActiveDSMStates(); }

void CGWClientView::RefreshDSMs() {
  // The states are asked only of a list that loaded: after a failed load
  // the service would be waited for again, for states already marked unknown.
  if (model_->LoadDSMCache()) LoadActiveDSMStates();
  FillDSMList();
}

bool CGWClientView::PollDSMStates() { return model_->PollDSMStates(); }

void CGWClientView::FillDSMList() {
  std::lock_guard<std::mutex> hold(fill_lock_);
  ReportList* list = dsmList();
  std::vector<std::string> selectedNames;
  for (int row : list->SelectedRows()) selectedNames.push_back(list->Text(row, 0));
  const std::vector<DSMRow> rows = model_->DSMRows();
  std::vector<std::vector<std::string>> texts;
  std::vector<int> images;
  texts.reserve(rows.size());
  images.reserve(rows.size());
  for (const DSMRow& row : rows) {
    texts.push_back({row.name, row.type, row.configuration, row.comment, row.status});
    images.push_back(row.image);
  }
  list->SetRows(texts, images);
  list->SelectRows(RowsOfNames(rows, selectedNames));
  dsm_page_->SetLoadNote(DSMLoadNote(model_->CacheCurrent(), !rows.empty()));
}

void CGWClientView::RequestFillDSMList() {
  QMetaObject::invokeMethod(this, [this] { FillDSMList(); }, Qt::QueuedConnection);
}

void CGWClientView::OnRefresh() {
  PollDSMStates();
  if (QThread::currentThread() == thread()) {
    FillDSMList();
  } else {
    RequestFillDSMList();
  }
}

void CGWClientView::OnRefreshCommand() {
  // A list whose load failed (or never ran) is loaded again: a poll only
  // reads the states of the DSMs the console already holds. The engines'
  // page has no Refresh of its own: its list comes again here.
  if (!model_->SEListCurrent() || !model_->CacheCurrent()) {
    WaitCursor(true);
    model_->ClearGaveUp();
    if (!model_->SEListCurrent()) {
      LoadSEList();
      if (!model_->gaveUp()) UpdateSEStatus();
    }
    const bool reload = !model_->CacheCurrent();
    if (model_->gaveUp()) {
      FillDSMList();
    } else if (reload) {
      RefreshDSMs();
    }
    WaitCursor(false);
    if (reload || model_->gaveUp()) return;
  }
  // The operator asked: a poll that failed (a service that does not answer
  // within the call bound among them) is said, as other commands say it.
  if (!PollDSMStates()) {
    const std::string failure = model_->LastPollFailure();
    if (!failure.empty()) prompt_->Show(failure, CVarnelClientApp::kTitle, PromptButtons::kOk, PromptIcon::kWarning);
  }
  FillDSMList();
}

void CGWClientView::SetCachedState(const Nim::DSInfo& info) { model_->SetCachedState(info); }

void CGWClientView::SetRowImage(int image, ReportList* list, int row) {
  if (list) list->SetRowImage(image, row);
}

int CGWClientView::ShowMessage(const char* text, const char* caption, PromptButtons buttons, PromptIcon icon) {
  return ShowViewMessage(*prompt_, text ? text : "", caption ? caption : CVarnelClientApp::kTitle, buttons, icon);
}

void CGWClientView::OnPollStatus() {
  std::string text = dsm_page_->intervalEdit()->text().toStdString();
  const std::string before = text;
  model_->OnPollStatus(&text);
  if (text != before) dsm_page_->intervalEdit()->setText(QString::fromStdString(text));
}

void CGWClientView::OnTimer() {
  // A tick during a click's wait would poll under it; the next one polls.
  if (CallWaitInProgress()) return;
  if (model_->OnTimer()) FillDSMList();
}

void CGWClientView::OnDSMState(const DSMStateMsg& msg) {
  // The record's value as sent: one outside the enumeration shows "???".
  model_->SetCachedState(msg.dsmName, msg.state);
  FillDSMList();
}

void CGWClientView::OnSEState(const SEStateMsg&) { UpdateSEStatus(); }

void CGWClientView::OnRelayMessage(const std::string& text) {
  // One box for every text that arrives while it is open: a modal box per
  // text would take the next text inside it, and a burst would nest boxes.
  // A box the operator closed may wait for its deletion: it takes no more.
  if (!relay_box_ || relay_box_->closed()) {
    relay_box_ = new CRelayMessagesDlg(this);
    relay_box_->setAttribute(Qt::WA_DeleteOnClose);
  }
  // Queued: the box comes up with its next batch, not once per text.
  relay_box_->Add(text);
}

void CGWClientView::OnQuit() {
  auto* frame = dynamic_cast<CMainFrame*>(window());
  if (!frame) return;
  QMetaObject::invokeMethod(frame, [frame] { frame->Command(kCmdExit); }, Qt::QueuedConnection);
}

void CGWClientView::OnClose() {
  model_->StopTimer();
  if (ports_.session) ports_.session->Shutdown();
}

bool CGWClientView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == watched_window_ && event->type() == QEvent::Close) OnClose();
  return QWidget::eventFilter(watched, event);
}

void CGWClientView::OnUpdateDSMWizard(QAction* action) {
  if (!action) return;
  action->setEnabled(dsm_page_->stepText()->text().isEmpty() && ports_.launchers->Has(1035));
}

void CGWClientView::SetRunAllProgress(int position, const std::string& stepText) {
  dsm_page_->progressBar()->setValue(position);
  dsm_page_->stepText()->setText(QString::fromStdString(stepText));
  UpdateCommandUI();
}

void CGWClientView::UpdateCommandUI() {
  auto* frame = dynamic_cast<CMainFrame*>(window());
  if (!frame) return;
  for (const auto& [frameCommand, viewCommand] : kFrameTools) {
    QAction* action = frame->Action(frameCommand);
    if (!action) continue;
    if (frameCommand == kCmdDsmWizard) {
      OnUpdateDSMWizard(action);
    } else {
      action->setEnabled(ports_.launchers->Has(viewCommand));
    }
  }
}

void CGWClientView::OnTool(int command) {
  if (!ports_.launchers->Has(command)) return;
  // The context is read when the dialog opens, after any reload before it.
  auto context = [this] {
    ToolContext c;
    c.view = this;
    c.doc = ports_.doc;
    c.activePage = sheet_->currentIndex();
    for (int r = 0; r < seList()->RowCount(); ++r) c.seNames.push_back(seList()->Text(r, 0));
    for (int r = 0; r < dsmList()->RowCount(); ++r) c.dsmNames.push_back(dsmList()->Text(r, 0));
    return c;
  };
  switch (command) {
    case 1032:
      WaitCursor(true);
      ports_.launchers->Launch(command, context());
      WaitCursor(false);
      return;
    case 1035: {
      WaitCursor(true);
      // The wizard starts from the service's current DSMs. The refresh and
      // the wizard's own loads are one click: one Stop Waiting ends it, and
      // a wizard whose DSMs could not be read is not opened.
      ClickCalls click;
      RefreshDSMs();
      if (!click.gaveUp()) ports_.launchers->Launch(command, context());
      WaitCursor(false);
      return;
    }
    case 1036:
      // The scheduler needs the document's host.
      if (!ports_.doc) return;
      ports_.launchers->Launch(command, context());
      return;
    default:
      ports_.launchers->Launch(command, context());
      return;
  }
}

}  // namespace nim::varnel

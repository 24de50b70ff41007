/*
 * Shows the mail recipients and passes each button's request to the model, which holds the rows;
 * the list is only a picture of them, redrawn whenever the model reports a change. The constructor
 * settles the ports, creates the model, loads it and fills the list, in that order. Add and Modify
 * open the settings editor through the ports, and OK hands over to the model's Save().
 */
#include "mail_targets_dlg.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialog_buttons.h"
#include "mail_settings_dlg.h"
#include "orb_session.h"
#include "qt_ports.h"
#include "report_list.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {
namespace {

MailTargetsPorts SessionPorts() {
  MailTargetsPorts ports;
  // A callable rather than a manager, so the session is asked when the model needs it and not
  // while the dialog is being built.
  ports.configMgr = [] { return GetConfigMgrPtr(); };
  ports.manualFile = ManualMailFilePath();
  return ports;
}

}  // namespace

CMailTargetsDlg::CMailTargetsDlg(CVarnelClientDoc* doc, QWidget* parent)
    : CMailTargetsDlg(doc, SessionPorts(), parent) {}

CMailTargetsDlg::CMailTargetsDlg(CVarnelClientDoc* doc, MailTargetsPorts ports, QWidget* parent)
    : QDialog(parent), ports_(std::move(ports)) {
  setWindowTitle("Mail Notification Recipients");
  // Tests can bring their own prompt and editor; otherwise the dialog owns them and `ports_` only
  // points to them.
  if (ports_.prompt == nullptr) {
    ownPrompt_ = std::make_unique<QtUserPrompt>(this);
    ports_.prompt = ownPrompt_.get();
  }
  // Needs the prompt settled above, because the editor keeps a reference to it.
  if (ports_.settingsEditor == nullptr) {
    ownEditor_ = std::make_unique<QtMailSettingsEditor>(*ports_.prompt, ports_.manualFile, this);
    ports_.settingsEditor = ownEditor_.get();
  }
  // Without a document there is nothing to load from or save to.
  model_ = std::make_unique<CMailTargetsModel>(doc != nullptr ? ports_.configMgr : nullptr, *ports_.prompt);

  list_ = new ReportList(1229, false, this);
  list_->setObjectName("list");
  // The order must match the cells of CMailTargetsModel::Columns, which FillList passes on
  // unchanged.
  list_->SetColumns({{"ID", QString(5, 'n')},
                     {"Address", QString(28, 'n')},
                     {"Name", QString(22, 'n')},
                     {"Msg. Type", QString(13, 'n')},
                     {"Severity", QString(10, 'n')},
                     {"Device Class", QString(14, 'n')},
                     {"Device ID", QString(10, 'n')}});
  auto* add = new QPushButton("Add", this);
  add->setObjectName("add");
  add->setProperty("controlId", 1230);
  auto* modify = new QPushButton("Modify", this);
  modify->setObjectName("modify");
  modify->setProperty("controlId", 1174);
  auto* remove = new QPushButton("Delete", this);
  remove->setObjectName("delete");
  remove->setProperty("controlId", 1175);
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then trigger
  // one of these.
  for (QPushButton* button : {add, modify, remove}) button->setAutoDefault(false);
  connect(add, &QPushButton::clicked, this, [this] { OnAdd(); });
  connect(modify, &QPushButton::clicked, this, [this] { OnModify(); });
  connect(remove, &QPushButton::clicked, this, [this] { OnDelete(); });
  connect(list_, &QAbstractItemView::doubleClicked, this, [this] { OnModify(); });
  auto* buttons = MakeOkCancelButtons(this);
  auto* commands = new QHBoxLayout;
  commands->addWidget(add);
  commands->addWidget(modify);
  commands->addWidget(remove);
  commands->addStretch();
  commands->addWidget(buttons);
  // Said over the list when the load failed: the empty list is not what
  // the service stores.
  loadNote_ = new QLabel("Not loaded: the list shows none of the stored mail targets, and OK saves nothing.", this);
  loadNote_->setObjectName("loadNote");
  loadNote_->setWordWrap(true);
  loadNote_->hide();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(loadNote_);
  layout->addWidget(list_);
  layout->addLayout(commands);
  // The width follows the columns, so this has to come after SetColumns.
  resize(list_->header()->length() + 40, 320);

  if (!model_->Load()) loadNote_->show();
  FillList();
}

// Defined here, where the types behind the unique_ptr members are complete, as their deletion
// requires.
CMailTargetsDlg::~CMailTargetsDlg() = default;

void CMailTargetsDlg::FillList() {
  std::vector<std::vector<std::string>> rows;
  // List row n is entry n of Shown(). Modify and Delete are given that index, so the list must be
  // refilled after each change.
  for (const MailTargetRow* row : model_->Shown()) rows.push_back(CMailTargetsModel::Columns(*row));
  list_->SetRows(rows, std::vector<int>(rows.size(), -1));
}

void CMailTargetsDlg::OnAdd() {
  if (model_->Add(*ports_.settingsEditor)) FillList();
}

void CMailTargetsDlg::OnModify() {
  const std::vector<int> selected = list_->SelectedRows();
  // Without a selection the model gets -1; with several rows selected, only the first counts. A
  // double click arrives here too and goes by the selection, not by the clicked index.
  if (model_->Modify(selected.empty() ? -1 : selected.front(), *ports_.settingsEditor)) FillList();
}

void CMailTargetsDlg::OnDelete() {
  const std::vector<int> selected = list_->SelectedRows();
  if (model_->Delete(selected.empty() ? -1 : selected.front())) FillList();
}

void CMailTargetsDlg::accept() {
  {
    // The inner block ends the wait cursor before the dialog closes.
    WaitCursorScope wait;
    model_->Save();
  }
  QDialog::accept();
}

}  // namespace nim::varnel

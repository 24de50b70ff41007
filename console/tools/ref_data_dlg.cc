/*
 * Shows the map rule reference data in a list and edits single entries in a four-field dialog.
 * CRefDataDlg leaves the rows to its model, hands it an editor for adding and modifying, and
 * refills the list when the model reports a change. The default editor runs CRefDataEditorDlg and
 * copies the entry back only after OK. The Done button and Esc both end in accept(), which runs
 * the model's Done before the dialog closes.
 */
#include "ref_data_dlg.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "apply_rights.h"
#include "control_id.h"
#include "dialog_buttons.h"
#include "report_list.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {
CRefDataEditorDlg::CRefDataEditorDlg(UserPrompt& prompt, QWidget* parent) : QDialog(parent), prompt_(prompt) {
  setWindowTitle("Reference Data Editor");
  setMinimumWidth(320);
  scope_ = Tagged(new QLineEdit(this), 1100, "scope");
  major_ = Tagged(new QLineEdit(this), 1101, "major");
  minor_ = Tagged(new QLineEdit(this), 1102, "minor");
  value_ = Tagged(new QLineEdit(this), 1103, "value");
  auto* form = new QFormLayout;
  form->addRow("Scope :", scope_);
  form->addRow("Major:", major_);
  form->addRow("Minor:", minor_);
  form->addRow("Value:", value_);
  auto* buttons = MakeOkCancelButtons(this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

// The fields are filled here and not in the constructor because the caller sets `entry` after
// construction. Showing the dialog again replaces typed text with `entry`.
void CRefDataEditorDlg::showEvent(QShowEvent* event) {
  scope_->setText(QString::fromStdString(entry.scope));
  major_->setText(QString::fromStdString(entry.major));
  minor_->setText(QString::fromStdString(entry.minor));
  value_->setText(QString::fromStdString(entry.value));
  QDialog::showEvent(event);
}

void CRefDataEditorDlg::accept() {
  // Taken over before the check, so after a refusal `entry` already holds the typed values. The
  // dialog then stays open with its fields untouched, and the user can correct them.
  entry = {scope_->text().toStdString(), major_->text().toStdString(), minor_->text().toStdString(),
           value_->text().toStdString()};
  const std::string refusal = CheckRefDataEntry(entry);
  if (!refusal.empty()) {
    prompt_.Show(refusal, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  QDialog::accept();
}

// Works on the dialog's copy, so the caller's entry is unchanged when the user cancels, even after
// a refused OK.
bool QtRefDataEditor::Run(RefDataEntry& entry, bool newRow) {
  CRefDataEditorDlg dialog(prompt_, parent_);
  dialog.entry = entry;
  dialog.newRow = newRow;
  if (dialog.exec() != QDialog::Accepted) return false;
  entry = dialog.entry;
  return true;
}

CRefDataDlg::CRefDataDlg(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt, QWidget* parent, RefDataEditor* editor,
                         const CSecurityRights& rights)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint), model_(configMgr, prompt) {
  // Only the address is kept, so the rights object must outlive the dialog.
  model_.rights = &rights;
  setWindowTitle("Map Rule Reference Data");
  // An editor passed in is lent and must outlive the dialog; only the one made here is owned,
  // through qtEditor_.
  if (editor == nullptr) {
    qtEditor_ = std::make_unique<QtRefDataEditor>(prompt, this);
    editor = qtEditor_.get();
  }
  editor_ = editor;
  list_ = new ReportList(1016, false, this);
  list_->setObjectName("list");
  list_->SetColumns({{"Scope", QString(13, 'n')},
                     {"Major Key", QString(15, 'n')},
                     {"Minor Key", QString(15, 'n')},
                     {"Value", QString(16, 'n')}});
  auto* add = TaggedButton(this, "Add", 1099, "add");
  auto* modify = TaggedButton(this, "Modify", 1100, "modify");
  auto* remove = TaggedButton(this, "Delete", 1101, "delete");
  auto* done = TaggedButton(this, "Done", 1, "done");
  done->setDefault(true);
  connect(add, &QPushButton::clicked, this, [this] { OnAdd(); });
  connect(modify, &QPushButton::clicked, this, [this] { OnModify(); });
  connect(remove, &QPushButton::clicked, this, [this] { OnDelete(); });
  connect(done, &QPushButton::clicked, this, [this] { accept(); });
  // The double-click runs Modify as the button does, right check and all.
  connect(list_, &QAbstractItemView::doubleClicked, this, [this] { OnModify(); });
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(add);
  buttons->addWidget(modify);
  buttons->addWidget(remove);
  buttons->addStretch();
  buttons->addWidget(done);
  // Said over the list when the load failed: the empty list is not what
  // the service stores.
  loadNote_ = new QLabel(this);
  loadNote_->setObjectName("loadNote");
  loadNote_->setWordWrap(true);
  loadNote_->hide();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(loadNote_);
  layout->addWidget(list_);
  layout->addLayout(buttons);
  resize(list_->header()->length() + 40, 360);

  {
    // The inner block ends the wait cursor's scope as soon as the load returns, before the rest of
    // the dialog is set up.
    WaitCursorScope wait;
    model_.Load();
  }
  if (!model_.loadFailure().empty()) {
    loadNote_->setText(QString::fromStdString("Not loaded: the list shows none of the stored reference data.\n" +
                                              model_.loadFailure()));
    loadNote_->show();
  }
  FillList();
  // Comes after all the controls are created, since it is given the whole dialog to work on; the
  // next line reads the enabled state it leaves.
  ApplyRights("REF", this, rights);
  // A disabled list would still display its rows, so it is hidden altogether.
  if (!list_->isEnabled()) list_->hide();
}

CRefDataDlg::~CRefDataDlg() = default;

// Rebuilds the whole list in the order of Shown(). OnModify and OnDelete pass the list's row
// number to the model untranslated, so filtering or sorting the rows here would make it point at
// another entry.
void CRefDataDlg::FillList() {
  std::vector<std::vector<std::string>> rows;
  for (const RefDataRow* row : model_.Shown()) rows.push_back({row->scope, row->major, row->minor, row->value});
  list_->SetRows(rows, std::vector<int>(rows.size(), -1));
}

// Gives the first selected row, or -1 when none is selected. Callers pass -1 on to the model
// without testing it.
int CRefDataDlg::SelectedRow() const {
  const std::vector<int> selected = list_->SelectedRows();
  return selected.empty() ? -1 : selected.front();
}

void CRefDataDlg::OnAdd() {
  if (model_.Add(*editor_)) FillList();
}

void CRefDataDlg::OnModify() {
  if (model_.Modify(SelectedRow(), *editor_)) FillList();
}

void CRefDataDlg::OnDelete() {
  if (model_.Delete(SelectedRow())) FillList();
}

void CRefDataDlg::accept() {
  if (!done_) {
    // Set before the call, so that a second accept() arriving while Done() is still running does
    // not start it again. Nothing is read back from Done(); once it returns, the dialog closes.
    done_ = true;
    WaitCursorScope wait;
    model_.Done();
  }
  QDialog::accept();
}

void CRefDataDlg::reject() {
  // Esc runs Done first: there is no Cancel.
  accept();
}

}  // namespace nim::varnel

/*
 * Shows a SyncDSMModel as two lists with buttons that move types between them. Each move button
 * changes the model and then calls Show, which refills both lists and the target from it, so the
 * lists are never edited directly. showEvent opens the model before the first fill. accept passes
 * the Optimize state to the model, asks it to synchronize and closes the dialog only on success.
 */
#include "sync_dsm_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "control_id.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {
namespace {

QListWidget* TypeList(QWidget* parent, int controlId) {
  auto* list = new QListWidget(parent);
  list->setProperty("controlId", controlId);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setMinimumSize(150, 160);
  return list;
}

// The selected entry's row; -1 when none is selected (a list may have a
// current row without a selection).
int SelectedRow(const QListWidget* list) {
  // Single selection means that the front item is the only one.
  const QList<QListWidgetItem*> items = list->selectedItems();
  return items.isEmpty() ? -1 : list->row(items.front());
}

// Clearing also drops the selection, so after a move the operator has to pick an entry again;
// until then SelectedRow gives -1. Entries keep the model's order, which lets a row serve as an
// index into the model's list.
void Fill(QListWidget* list, const std::vector<std::string>& entries) {
  list->clear();
  for (const std::string& entry : entries) list->addItem(QString::fromStdString(entry));
}

}  // namespace

CSyncDSMDlg::CSyncDSMDlg(QWidget* parent, Nim::DeviceMgr_ptr deviceMgr, const std::string& dsmName,
                         UserPrompt& prompt)
    : QDialog(parent), model_(deviceMgr, dsmName, prompt) {
  setWindowTitle("Synchronize Selected DSM");
  available_ = TypeList(this, 1056);
  selected_ = TypeList(this, 1057);
  optimize_ = new QCheckBox("Optimize", this);
  optimize_->setProperty("controlId", 1060);
  // The service always optimises; the box stays hidden.
  optimize_->hide();
  target_ = new QLineEdit(this);
  target_->setProperty("controlId", 1061);
  target_->setReadOnly(true);
  target_->setFrame(false);
  target_->setStyleSheet("background: transparent;");

  QPushButton* add = TaggedButton(this, "Add >", 1058, "add");
  QPushButton* remove = TaggedButton(this, "< Remove", 1059, "remove");
  QPushButton* addAll = TaggedButton(this, "Add All >>", 1266, "addAll");
  QPushButton* removeAll = TaggedButton(this, "<< Remove All", 1174, "removeAll");
  connect(add, &QPushButton::clicked, this, [this] {
    // With "A", "B" and "C" available and "B" selected, the model receives 1. Sorting the widget
    // would break this match between rows and entries.
    model_.Add(SelectedRow(available_));
    Show();
  });
  connect(remove, &QPushButton::clicked, this, [this] {
    // The row comes from the right-hand list here, so it counts within the selected types.
    model_.Remove(SelectedRow(selected_));
    Show();
  });
  connect(addAll, &QPushButton::clicked, this, [this] {
    model_.AddAll();
    Show();
  });
  connect(removeAll, &QPushButton::clicked, this, [this] {
    model_.RemoveAll();
    Show();
  });

  auto* moves = new QVBoxLayout;
  moves->addStretch();
  for (QPushButton* b : {add, remove, addAll, removeAll}) moves->addWidget(b);
  moves->addStretch();

  auto* lists = new QGridLayout;
  lists->addWidget(new QLabel("Available Types", this), 0, 0);
  lists->addWidget(new QLabel("Selected Types", this), 0, 2);
  lists->addWidget(available_, 1, 0);
  lists->addLayout(moves, 1, 1);
  lists->addWidget(selected_, 1, 2);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* sync = buttons->addButton("Sync!", QDialogButtonBox::AcceptRole);
  sync->setObjectName("sync");
  sync->setDefault(true);
  buttons->addButton(QDialogButtonBox::Cancel)->setObjectName("cancel");
  // QDialog::accept is virtual, so this connection reaches the override below and "Sync!" runs the
  // model before anything closes.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(new QLabel("Target DSM", this));
  bottom->addWidget(target_, 1);
  bottom->addWidget(optimize_);
  bottom->addWidget(buttons);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(lists);
  layout->addLayout(bottom);
}

void CSyncDSMDlg::showEvent(QShowEvent* event) {
  // A window restored from the task bar keeps its lists.
  if (!event->spontaneous()) {
    // Open comes first because the check box and the lists are then filled from the model's state.
    model_.Open();
    optimize_->setChecked(model_.optimize);
    Show();
  }
  QDialog::showEvent(event);
}

void CSyncDSMDlg::Show() {
  Fill(available_, model_.available());
  Fill(selected_, model_.selected());
  target_->setText(QString::fromStdString(model_.target()));
}

void CSyncDSMDlg::accept() {
  // The check box is the one input the model doesn't learn of when it changes, so it is copied
  // just before Sync.
  model_.optimize = optimize_->isChecked();
  bool accepted = false;
  {
    // The inner block ends the wait cursor's scope as soon as Sync returns, before the dialog
    // closes or goes back to the operator.
    WaitCursorScope wait;
    accepted = model_.Sync();
  }
  // After a refusal the dialog stays open and the lists are not refilled.
  if (accepted) QDialog::accept();
}

}  // namespace nim::varnel

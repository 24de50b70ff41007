/*
 * Shows two strings in read-only fields, which are found by their control ids instead of being
 * kept as members.
 */
#include "last_run_info_dlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

namespace nim::varnel {
namespace {

QLineEdit* ReadOnlyEdit(QWidget* parent, int id) {
  auto* edit = new QLineEdit(parent);
  edit->setReadOnly(true);
  edit->setProperty("controlId", id);
  return edit;
}

}  // namespace

CLastRunInfoDlg::CLastRunInfoDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Last Run Info");
  auto* layout = new QFormLayout(this);
  layout->addRow("Last Run:", ReadOnlyEdit(this, 1264));
  layout->addRow("Last Results:", ReadOnlyEdit(this, 1265));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addRow(buttons);
}

// Runs on each show, not just the first, so strings changed while the dialog is hidden appear next
// time. The ids must match those given in the constructor, or the field stays empty.
void CLastRunInfoDlg::showEvent(QShowEvent* event) {
  for (auto* edit : findChildren<QLineEdit*>()) {
    int id = edit->property("controlId").toInt();
    if (id == 1264) edit->setText(QString::fromStdString(lastRun));
    if (id == 1265) edit->setText(QString::fromStdString(lastResults));
  }
  QDialog::showEvent(event);
}

}  // namespace nim::varnel

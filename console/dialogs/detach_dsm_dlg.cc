/*
 * Asks for a confirmation and records the answer in confirmed_ and queueAtRouter_, which the
 * caller reads after the dialog closes. Both ways out copy the check box first, so queueAtRouter()
 * reflects it after a Cancel too and has to be read together with confirmed().
 */
#include "detach_dsm_dlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace nim::varnel {

CDetachDSMDlg::CDetachDSMDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Detach DSM?");
  label_ = new QLabel(this);
  label_->setAlignment(Qt::AlignCenter);
  label_->setProperty("controlId", 1064);
  queue_ = new QCheckBox("Queue at Router?", this);
  queue_->setProperty("controlId", 1063);
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* detach = buttons->addButton("Detach", QDialogButtonBox::AcceptRole);
  detach->setDefault(true);
  detach->setObjectName("detach");
  buttons->addButton(QDialogButtonBox::Cancel)->setObjectName("cancel");
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label_);
  layout->addWidget(queue_);
  layout->addWidget(buttons);
}

void CDetachDSMDlg::SetLabel(const std::string& label) { label_->setText(QString::fromStdString(label)); }

void CDetachDSMDlg::TakeControlValues() { queueAtRouter_ = queue_->isChecked() ? 1 : 0; }

// The base call comes last because it ends exec() and emits the signals, whose receivers may
// already read the results.
void CDetachDSMDlg::accept() {
  TakeControlValues();
  confirmed_ = true;
  QDialog::accept();
}

// Esc and the close box also arrive here through QDialog, so they count as Cancel.
void CDetachDSMDlg::reject() {
  TakeControlValues();
  confirmed_ = false;
  QDialog::reject();
}

}  // namespace nim::varnel

/*
 * Builds the connection form once and runs it modally on request, filling both fields before it
 * shows and handing back the edited host after OK.
 */
#include "admin_connection_dlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>

namespace nim::varnel {

CAdminConnectionDlg::CAdminConnectionDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("ZQM Server Admin Connection");
  host_ = new QLineEdit(this);
  host_->setProperty("controlId", 1029);
  marker_ = new QLineEdit(this);
  marker_->setProperty("controlId", 1028);
  // Disabled because the marker server is for display; Run returns the host alone.
  marker_->setEnabled(false);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QFormLayout(this);
  layout->addRow("Host PC:", host_);
  layout->addRow("Marker:Server:", marker_);
  layout->addRow(buttons);
}

bool CAdminConnectionDlg::Run(std::string* host, const std::string& markerServer) {
  host_->setText(QString::fromStdString(*host));
  marker_->setText(QString::fromStdString(markerServer));
  // Leaves before the host is written, so after a Cancel the caller's string is unchanged.
  if (exec() != QDialog::Accepted) return false;
  *host = host_->text().toStdString();
  return true;
}

}  // namespace nim::varnel

#include "open_session_dlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QScreen>
#include <QVBoxLayout>

namespace nim::ombrin {

COpenSessionDlg::COpenSessionDlg(SessionForm* form, Prompter& prompter, QWidget* parent)
    : QDialog(parent), form_(form), prompter_(prompter) {
  setWindowTitle(SessionForm::kCaption);
  const SessionSettings& s = form_->session();

  auto* login = new QGroupBox(tr("LDAP Server Login Parameters"), this);
  auto* grid = new QGridLayout(login);
  host_ = new QLineEdit(QString::fromStdString(s.host), login);
  host_->setObjectName("host");
  port_ = new QLineEdit(QString::number(s.port), login);
  port_->setObjectName("port");
  port_->setValidator(new QIntValidator(0, 65535, port_));
  port_->setMaximumWidth(80);
  ssl_ = new QCheckBox(tr("SSL"), login);
  ssl_->setObjectName("ssl");
  ssl_->setChecked(s.ssl);
  user_ = new QLineEdit(QString::fromStdString(s.user), login);
  user_->setObjectName("user");
  password_ = new QLineEdit(QString::fromStdString(s.password), login);
  password_->setObjectName("password");
  password_->setEchoMode(QLineEdit::Password);
  base_ = new QLineEdit(QString::fromStdString(s.base), login);
  base_->setObjectName("base");

  auto* host_label = new QLabel(tr("&Host Name:"), login);
  host_label->setBuddy(host_);
  auto* user_label = new QLabel(tr("&User:"), login);
  user_label->setBuddy(user_);
  auto* password_label = new QLabel(tr("&Password:"), login);
  password_label->setBuddy(password_);
  grid->addWidget(host_label, 0, 0);
  grid->addWidget(host_, 0, 1);
  grid->addWidget(new QLabel(tr("Port:"), login), 0, 2);
  grid->addWidget(port_, 0, 3);
  grid->addWidget(ssl_, 0, 4);
  grid->addWidget(user_label, 1, 0);
  grid->addWidget(user_, 1, 1, 1, 4);
  grid->addWidget(password_label, 2, 0);
  grid->addWidget(password_, 2, 1, 1, 4);
  grid->addWidget(new QLabel(tr("Base:"), login), 3, 0);
  grid->addWidget(base_, 3, 1, 1, 4);
  grid->setColumnStretch(1, 1);

  auto* certificate = new QGroupBox(tr("SSL Certificate Settings"), this);
  auto* cert_grid = new QGridLayout(certificate);
  file_ = new QLineEdit(QString::fromStdString(s.certificate_path), certificate);
  file_->setObjectName("file");
  browse_ = new QPushButton(tr("Browse..."), certificate);
  browse_->setObjectName("browse");
  cert_grid->addWidget(new QLabel(tr("File:"), certificate), 0, 0);
  cert_grid->addWidget(file_, 0, 1);
  cert_grid->addWidget(browse_, 0, 2);
  // The file type is kept for the settings file but plays no part in
  // connecting, so its choices stay hidden.
  file_type_label_ = new QLabel(tr("File Type:"), certificate);
  der_ = new QRadioButton(tr("DER"), certificate);
  b64_ = new QRadioButton(tr("B64"), certificate);
  der_->setObjectName("der");
  b64_->setObjectName("b64");
  (s.certificate_type == 1 ? b64_ : der_)->setChecked(true);
  cert_grid->addWidget(file_type_label_, 1, 0);
  cert_grid->addWidget(der_, 1, 1);
  cert_grid->addWidget(b64_, 1, 2);
  file_type_label_->hide();
  der_->hide();
  b64_->hide();

  save_ = new QCheckBox(tr("Save these settings as default"), this);
  save_->setObjectName("save");
  save_->setChecked(false);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(login);
  layout->addWidget(certificate);
  layout->addWidget(save_);
  layout->addWidget(buttons);

  connect(ssl_, &QCheckBox::toggled, this, [this] { UpdateCertificateFields(); });
  connect(browse_, &QPushButton::clicked, this, [this] { OnBrowse(); });
  connect(buttons, &QDialogButtonBox::accepted, this, &COpenSessionDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &COpenSessionDlg::reject);
  UpdateCertificateFields();
  setMinimumWidth(460);
}

void COpenSessionDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  const QWidget* over = parentWidget() ? parentWidget()->window() : nullptr;
  const QRect area = over ? over->geometry() : (screen() ? screen()->availableGeometry() : QRect());
  if (area.isValid()) move(area.center() - rect().center());
  if (form_->FocusPassword()) password_->setFocus(Qt::OtherFocusReason);
}

void COpenSessionDlg::CopyToForm() {
  SessionSettings& s = form_->session();
  s.host = host_->text().toStdString();
  s.port = port_->text().toInt();
  s.ssl = ssl_->isChecked();
  s.user = user_->text().toStdString();
  s.password = password_->text().toStdString();
  s.base = base_->text().toStdString();
  s.certificate_path = file_->text().toStdString();
  s.certificate_type = b64_->isChecked() ? 1 : 0;
  form_->set_save_as_default(save_->isChecked());
}

void COpenSessionDlg::UpdateCertificateFields() {
  form_->session().ssl = ssl_->isChecked();
  file_->setEnabled(form_->CertificateFieldsEnabled());
  browse_->setEnabled(form_->CertificateFieldsEnabled());
}

void COpenSessionDlg::OnBrowse() {
  form_->session().certificate_path = file_->text().toStdString();
  form_->Browse(prompter_);
  file_->setText(QString::fromStdString(form_->session().certificate_path));
}

void COpenSessionDlg::accept() {
  CopyToForm();
  if (form_->Accept(prompter_)) QDialog::accept();
}

bool QtSessionDialogRunner::Run(SessionForm* form) {
  COpenSessionDlg dialog(form, prompter_, parent_);
  return dialog.exec() == QDialog::Accepted;
}

}  // namespace nim::ombrin

/*
 * Edits one mail target in a modal dialog. The caller's values go into the widgets when the dialog
 * is first shown and come back out at OK, while the defaults, the checks and the file access stay
 * with the functions of mail_settings.h. The line edits have no members of their own: they are
 * found by their "controlId" property, so the ids in the constructor, in ShowFields, TakeFields
 * and SetMode must agree. QtMailSettingsEditor runs the dialog on a copy of the caller's fields.
 */
#include "mail_settings_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <utility>

#include "dialog_buttons.h"

namespace nim::varnel {
namespace {

// The manual mode's edits: every one but the two Auto fields.
constexpr int kManualEdits[] = {1686, 1002, 1675, 1676, 1677, 1678, 1679, 1680, 1682, 1683};

QLineEdit* NewEdit(QWidget* parent, int controlId) {
  auto* edit = new QLineEdit(parent);
  // Edit() searches by this property, so a line edit created without it cannot be reached there.
  edit->setProperty("controlId", controlId);
  edit->setObjectName(QString("edit%1").arg(controlId));
  return edit;
}

QComboBox* NewCombo(QWidget* parent, int controlId, const QStringList& items) {
  auto* box = new QComboBox(parent);
  // Editable, so that a stored value missing from `items` can still be shown and kept.
  box->setEditable(true);
  box->addItems(items);
  box->setProperty("controlId", controlId);
  box->setObjectName(QString("combo%1").arg(controlId));
  return box;
}

void SetText(QLineEdit* edit, const std::string& text) { edit->setText(QString::fromStdString(text)); }
// setEditText replaces the visible text without choosing an item, and currentText below reads that
// same text back, whether it is in the list or not.
void SetText(QComboBox* box, const std::string& text) { box->setEditText(QString::fromStdString(text)); }
std::string Text(const QLineEdit* edit) { return edit->text().toStdString(); }
std::string Text(const QComboBox* box) { return box->currentText().toStdString(); }

}  // namespace

CMailSettingsDlg::CMailSettingsDlg(UserPrompt& prompt, std::string manualFile, QWidget* parent)
    : QDialog(parent), prompt_(prompt), manualFile_(std::move(manualFile)) {
  // Only the widgets are built here. The caller sets `fields` and `newTarget` after construction,
  // so nothing may depend on them before showEvent.
  setWindowTitle("Mail Settings");
  number_ = new QLabel(this);
  number_->setProperty("controlId", 1235);
  messageType_ = NewCombo(this, 1233, {"All", "Informational", "Transaction", "Device"});
  severity_ = NewCombo(this, 1234, {"None", "Warning", "Error", "Severe", "Fatal"});
  deviceClass_ = NewCombo(this, 1236, {"All", "DSM", "SE"});

  auto* filter = new QGroupBox("Messages", this);
  auto* filterForm = new QFormLayout(filter);
  filterForm->addRow("ID:", number_);
  filterForm->addRow("Message type:", messageType_);
  filterForm->addRow("Lowest severity:", severity_);
  filterForm->addRow("Device class:", deviceClass_);
  filterForm->addRow("Source ID:", NewEdit(this, 1237));
  filterForm->addRow("", new QLabel("All = Any source ID (DSM)", this));

  auto_ = new QRadioButton("Auto    (Requires an SMTP Client installed on ZQM Server)", this);
  auto_->setProperty("controlId", 1684);
  manual_ = new QRadioButton("Manual ", this);
  manual_->setProperty("controlId", 1685);
  // The layouts move the two radios into different group boxes, where Qt's automatic exclusion
  // does not link them; SetMode has to clear the other one. The signal is clicked, which
  // setChecked does not emit, so SetMode does not call itself again.
  connect(auto_, &QRadioButton::clicked, this, [this] { SetMode(MailMode::kAuto); });
  connect(manual_, &QRadioButton::clicked, this, [this] { SetMode(MailMode::kManual); });

  auto* automatic = new QGroupBox(this);
  auto* autoForm = new QFormLayout(automatic);
  autoForm->addRow(auto_);
  autoForm->addRow("Recipient name: ", NewEdit(this, 1232));
  autoForm->addRow("Recipient e-mail address:", NewEdit(this, 1231));

  ssl_ = new QCheckBox("This server requires a secure connection (SSL)", this);
  ssl_->setProperty("controlId", 1681);
  auto* manualBox = new QGroupBox(this);
  auto* manualForm = new QFormLayout(manualBox);
  manualForm->addRow(manual_);
  manualForm->addRow("Proxy server:", NewEdit(this, 1686));
  manualForm->addRow("Proxy port (SOCKS):", NewEdit(this, 1002));
  manualForm->addRow("Mail server:", NewEdit(this, 1675));
  manualForm->addRow("Mail port:", NewEdit(this, 1676));
  manualForm->addRow(ssl_);
  manualForm->addRow("Account name:", NewEdit(this, 1677));
  QLineEdit* password = NewEdit(this, 1678);
  // Hides the characters on screen only; text() still returns the password in clear for
  // TakeFields.
  password->setEchoMode(QLineEdit::Password);
  manualForm->addRow("Password:", password);
  manualForm->addRow("From e-mail address:", NewEdit(this, 1679));
  manualForm->addRow("To e-mail address:", NewEdit(this, 1680));
  manualForm->addRow("", new QLabel("separate multiple addresses with\ncommas", this));
  manualForm->addRow("Subject:", NewEdit(this, 1682));
  manualForm->addRow("Message:", NewEdit(this, 1683));

  auto* buttons = MakeOkCancelButtons(this);

  auto* delivery = new QVBoxLayout;
  delivery->addWidget(automatic);
  delivery->addWidget(manualBox);
  auto* columns = new QHBoxLayout;
  columns->addWidget(filter, 0, Qt::AlignTop);
  columns->addLayout(delivery);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(columns);
  layout->addWidget(buttons);
}

QLineEdit* CMailSettingsDlg::Edit(int controlId) const {
  // The search covers all levels, since the edits now sit inside the group boxes. It also meets
  // the inner line edits of the editable combo boxes, which carry no "controlId" and are skipped.
  // Callers use the result without a null check, so they may pass only ids created in the
  // constructor.
  for (QLineEdit* edit : findChildren<QLineEdit*>()) {
    const QVariant id = edit->property("controlId");
    if (id.isValid() && id.toInt() == controlId) return edit;
  }
  return nullptr;
}

void CMailSettingsDlg::showEvent(QShowEvent* event) {
  // A dialog can receive several show events, for example after being hidden; loading again would
  // overwrite what the operator has typed.
  if (!opened_) {
    opened_ = true;
    OpenMailSettings(manualFile_, newTarget, &fields);
    ShowFields();
  }
  QDialog::showEvent(event);
}

void CMailSettingsDlg::ShowFields() {
  number_->setText(QString::fromStdString(fields.number));
  SetText(messageType_, fields.messageType);
  SetText(severity_, fields.severity);
  SetText(deviceClass_, fields.deviceClass);
  SetText(Edit(1237), fields.deviceId);
  SetText(Edit(1232), fields.recipientName);
  SetText(Edit(1231), fields.recipientAddress);
  SetText(Edit(1686), fields.proxyServer);
  SetText(Edit(1002), fields.proxyPort);
  SetText(Edit(1675), fields.mailServer);
  SetText(Edit(1676), fields.mailPort);
  ssl_->setChecked(fields.useSSL);
  SetText(Edit(1677), fields.account);
  SetText(Edit(1678), fields.password);
  SetText(Edit(1679), fields.fromAddress);
  SetText(Edit(1680), fields.toAddresses);
  SetText(Edit(1682), fields.subject);
  SetText(Edit(1683), fields.message);
  // Comes after the texts and uses the mode that OpenMailSettings settled on. The fields of the
  // other mode are filled too, only disabled.
  SetMode(fields.mode);
}

void CMailSettingsDlg::TakeFields() {
  fields.messageType = Text(messageType_);
  fields.severity = Text(severity_);
  fields.deviceClass = Text(deviceClass_);
  fields.deviceId = Text(Edit(1237));
  // The radio decides the mode; `fields.mode` is not updated by the clicks themselves. The number
  // is not taken back at all, because its label cannot be edited.
  fields.mode = manual_->isChecked() ? MailMode::kManual : MailMode::kAuto;
  fields.recipientName = Text(Edit(1232));
  fields.recipientAddress = Text(Edit(1231));
  fields.proxyServer = Text(Edit(1686));
  fields.proxyPort = Text(Edit(1002));
  fields.mailServer = Text(Edit(1675));
  fields.mailPort = Text(Edit(1676));
  fields.useSSL = ssl_->isChecked();
  fields.account = Text(Edit(1677));
  fields.password = Text(Edit(1678));
  fields.fromAddress = Text(Edit(1679));
  fields.toAddresses = Text(Edit(1680));
  fields.subject = Text(Edit(1682));
  fields.message = Text(Edit(1683));
}

void CMailSettingsDlg::SetMode(MailMode mode) {
  const bool manual = mode == MailMode::kManual;
  auto_->setChecked(!manual);
  manual_->setChecked(manual);
  Edit(1232)->setEnabled(!manual);
  Edit(1231)->setEnabled(!manual);
  // Disabling keeps the text, so switching to Auto and back loses nothing. Manual mode, for
  // example, disables 1231 and 1232 and enables these ten edits and the SSL box.
  for (int id : kManualEdits) Edit(id)->setEnabled(manual);
  ssl_->setEnabled(manual);
}

void CMailSettingsDlg::accept() {
  TakeFields();
  std::string refusal;
  // May already have changed `fields` when it refuses, but the widgets are untouched and the next
  // OK takes everything from them again.
  if (!AcceptMailSettings(manualFile_, &fields, &refusal)) {
    prompt_.Show(refusal, "", PromptButtons::kOk, PromptIcon::kNone);
    return;
  }
  QDialog::accept();
}

bool QtMailSettingsEditor::Run(MailSettingsFields& fields, bool newTarget) {
  CMailSettingsDlg dialog(prompt_, manualFile_, parent_);
  dialog.fields = fields;
  dialog.newTarget = newTarget;
  // The caller's fields change only after OK. For a Manual target the record is then already in
  // the file, written by accept().
  if (dialog.exec() != QDialog::Accepted) return false;
  fields = dialog.fields;
  return true;
}

}  // namespace nim::varnel

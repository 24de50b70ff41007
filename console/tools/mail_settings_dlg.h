#pragma once
// "Mail Settings" (CMailSettingsDlg): one mail target's filter and its
// delivery, Auto (the service's mail client, to the recipient address) or
// Manual (an SMTP server whose settings go into the manual mail file). OK
// checks the fields and, in Manual mode, writes the target's record; a
// refusal keeps the dialog open with the fields as entered.

#include <QDialog>
#include <string>

#include "mail_settings.h"
#include "mail_targets_model.h"
#include "ports.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace nim::varnel {

class CMailSettingsDlg : public QDialog {
 public:
  static constexpr int kResourceId = 199;
  CMailSettingsDlg(UserPrompt& prompt, std::string manualFile, QWidget* parent = nullptr);

  // Set by the caller before the dialog is shown (number, and for an
  // existing target its address, name, type, severity, class and id); read
  // after OK.
  MailSettingsFields fields;
  bool newTarget = false;

  void accept() override;
  // The mode radios' command: enables the fields of `mode`.
  void SetMode(MailMode mode);

  QComboBox* messageTypeBox() const { return messageType_; }
  QComboBox* severityBox() const { return severity_; }
  QComboBox* deviceClassBox() const { return deviceClass_; }
  QRadioButton* autoRadio() const { return auto_; }
  QRadioButton* manualRadio() const { return manual_; }
  QCheckBox* sslBox() const { return ssl_; }
  // The edit of a control id (1231, 1232, 1237, 1686, 1002, 1675-1680, 1682, 1683).
  QLineEdit* Edit(int controlId) const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void ShowFields();
  void TakeFields();

  UserPrompt& prompt_;
  const std::string manualFile_;
  QLabel* number_;
  QComboBox* messageType_;
  QComboBox* severity_;
  QComboBox* deviceClass_;
  QRadioButton* auto_;
  QRadioButton* manual_;
  QCheckBox* ssl_;
  bool opened_ = false;
};

// The dialog as the recipients' editor runs it.
class QtMailSettingsEditor : public MailSettingsEditor {
 public:
  QtMailSettingsEditor(UserPrompt& prompt, std::string manualFile, QWidget* parent)
      : prompt_(prompt), manualFile_(std::move(manualFile)), parent_(parent) {}
  bool Run(MailSettingsFields& fields, bool newTarget) override;

 private:
  UserPrompt& prompt_;
  std::string manualFile_;
  QWidget* parent_;
};

}  // namespace nim::varnel

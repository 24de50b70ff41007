#pragma once
// The session dialog "Open session with LDAP server". Its decisions are the
// SessionForm's; the dialog only shows the fields and copies them back.

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "prompter.h"
#include "session_form.h"

namespace nim::ombrin {

class COpenSessionDlg : public QDialog {
  Q_OBJECT

 public:
  COpenSessionDlg(SessionForm* form, Prompter& prompter, QWidget* parent = nullptr);

  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void CopyToForm();
  void UpdateCertificateFields();
  void OnBrowse();

  SessionForm* form_;
  Prompter& prompter_;
  QLineEdit* host_;
  QLineEdit* port_;
  QCheckBox* ssl_;
  QLineEdit* user_;
  QLineEdit* password_;
  QLineEdit* base_;
  QLineEdit* file_;
  QPushButton* browse_;
  QLabel* file_type_label_;
  QRadioButton* der_;
  QRadioButton* b64_;
  QCheckBox* save_;
};

// Runs the session dialog modally over the main window.
class QtSessionDialogRunner : public SessionDialogRunner {
 public:
  QtSessionDialogRunner(Prompter& prompter, QWidget* parent) : prompter_(prompter), parent_(parent) {}
  bool Run(SessionForm* form) override;

 private:
  Prompter& prompter_;
  QWidget* parent_;
};

}  // namespace nim::ombrin

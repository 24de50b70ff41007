#pragma once
// "Secure Key Editor": asks a secured entry's key and its value twice, both
// masked; the value is handed back clear for the caller to scramble.

#include <QDialog>
#include <string>

#include "ports.h"

class QLineEdit;

namespace nim::varnel {

class CSecureKeyEditorDlg : public QDialog {
 public:
  static constexpr int kResourceId = 219;
  CSecureKeyEditorDlg(UserPrompt& prompt, QWidget* parent = nullptr);

  // Set by the caller before the dialog is shown; read after OK.
  std::string section;
  std::string key;
  std::string value;
  std::string repeatedValue;
  bool modify = false;

  QLineEdit* sectionEdit() const { return section_; }
  QLineEdit* keyEdit() const { return key_; }
  QLineEdit* valueEdit() const { return value_; }
  QLineEdit* repeatEdit() const { return repeat_; }

  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  UserPrompt& prompt_;
  QLineEdit* section_;
  QLineEdit* key_;
  QLineEdit* value_;
  QLineEdit* repeat_;
};

}  // namespace nim::varnel

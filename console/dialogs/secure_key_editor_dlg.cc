/*
 * Edits one key and its value, typed twice, on behalf of a caller that works with public string
 * members. showEvent copies the members into the fields, and accept copies them back and then
 * checks the key and the repeated value. A failed check beeps, shows a prompt and leaves the
 * dialog open.
 */
#include "secure_key_editor_dlg.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "control_id.h"
#include "dialog_buttons.h"
#include "secured_key.h"

namespace nim::varnel {

CSecureKeyEditorDlg::CSecureKeyEditorDlg(UserPrompt& prompt, QWidget* parent) : QDialog(parent), prompt_(prompt) {
  setWindowTitle("Secure Key Editor");
  section_ = Tagged(new QLineEdit(this), 1280, "section");
  key_ = Tagged(new QLineEdit(this), 1279, "key");
  value_ = Tagged(new QLineEdit(this), 1281, "value");
  repeat_ = Tagged(new QLineEdit(this), 1282, "repeat");
  // The section is shown for orientation only; the caller decides it.
  section_->setEnabled(false);
  value_->setEchoMode(QLineEdit::Password);
  repeat_->setEchoMode(QLineEdit::Password);
  auto* form = new QFormLayout;
  form->addRow("Section:", section_);
  form->addRow("Key:", key_);
  form->addRow("Value:", value_);
  form->addRow("Repeat value:", repeat_);
  auto* buttons = MakeOkCancelButtons(this);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

void CSecureKeyEditorDlg::showEvent(QShowEvent* event) {
  section_->setText(QString::fromStdString(section));
  key_->setText(QString::fromStdString(key));
  value_->setText(QString::fromStdString(value));
  repeat_->setText(QString::fromStdString(repeatedValue));
  // The key can be typed only for a new entry; in modify mode it names the entry being changed.
  key_->setEnabled(!modify);
  QDialog::showEvent(event);
}

// The members are overwritten before the checks, so after a refusal followed by Cancel they hold
// the rejected input, not the caller's values.
void CSecureKeyEditorDlg::accept() {
  section = section_->text().toStdString();
  key = key_->text().toStdString();
  value = value_->text().toStdString();
  repeatedValue = repeat_->text().toStdString();
  // In modify mode the key is the stored one and cannot be changed here.
  if (const std::string refusal = modify ? std::string() : SecuredKeyRefusal(key); !refusal.empty()) {
    QApplication::beep();
    prompt_.Show(refusal, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    key_->setFocus();
    return;
  }
  // The comparison is exact, so "abc" and "Abc" are refused, while two empty values match.
  if (value != repeatedValue) {
    QApplication::beep();
    prompt_.Show("Values don't match, re-enter.", "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  QDialog::accept();
}

}  // namespace nim::varnel

/*
 * Asks for one name and closes with OK only when the text is non-empty and absent from namesInUse.
 * The constructor builds the form, and accept() overrides QDialog's so that a refusal shows a
 * prompt and returns, leaving the dialog open for another try.
 */
#include "new_config_dlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "dialog_buttons.h"

namespace nim::varnel {

CNewConfigDlg::CNewConfigDlg(UserPrompt& prompt, QWidget* parent) : QDialog(parent), prompt_(prompt) {
  setWindowTitle("New Configuration");
  edit_ = new QLineEdit(this);
  edit_->setProperty("controlId", 1249);
  edit_->setMaxLength(kMaxNameLength);
  auto* buttons = MakeOkCancelButtons(this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Configuration Name", this));
  layout->addWidget(edit_);
  layout->addWidget(buttons);
}

void CNewConfigDlg::accept() {
  // Stored before the checks, so a refused text stays in `name`; callers should read it only after
  // the dialog was accepted.
  name = edit_->text().toStdString();
  if (name.empty()) {
    prompt_.Show("You must supply a new Configuration name!", "Error!", PromptButtons::kOk, PromptIcon::kNone);
    return;
  }
  if (std::find(namesInUse.begin(), namesInUse.end(), name) != namesInUse.end()) {
    prompt_.Show("The specified name is in use, choose another!", "Error!", PromptButtons::kOk, PromptIcon::kNone);
    return;
  }
  QDialog::accept();
}

}  // namespace nim::varnel

/*
 * Builds the frame common to the page dialogs and gives derived classes helpers to create, find,
 * read and fill controls by number. A derived constructor adds its guides and form rows and then
 * calls AddButtons, which puts the form into the window. Text and SetText work only for ids
 * registered earlier as line edits.
 */
#include "wizard_page_dlg.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "dib_view.h"

namespace nim::varnel {

WizardPageDlg::WizardPageDlg(const char* caption, QWidget* parent, const CDib* picture) : QDialog(parent) {
  setWindowTitle(caption);
  auto* outer = new QHBoxLayout(this);
  auto* art = new DibView(picture, this);
  art->setFixedWidth(150);
  outer->addWidget(art);
  body_ = new QVBoxLayout;
  // The picture column is fixed at 150 pixels, so the stretch gives this column the extra width
  // when the dialog grows.
  outer->addLayout(body_, 1);
  form_ = new QFormLayout;
  resize(760, 430);
}

QWidget* WizardPageDlg::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void WizardPageDlg::Register(int id, QWidget* widget) {
  // Registering an id a second time replaces the earlier widget in the map.
  controls_[id] = widget;
  widget->setProperty("controlId", id);
}

QLineEdit* WizardPageDlg::Edit(int id, bool masked, bool digits) {
  auto* edit = new QLineEdit(this);
  if (masked) edit->setEchoMode(QLineEdit::Password);
  // The pattern also accepts an empty field, so a required number needs its own check. The edit
  // owns the validator and deletes it.
  if (digits) edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
  Register(id, edit);
  return edit;
}

QLabel* WizardPageDlg::Guide(const std::string& text, int id) {
  auto* label = new QLabel(QString::fromStdString(text), this);
  label->setWordWrap(true);
  // Plain guides keep the default of -1 and stay out of the map, where they would otherwise
  // replace one another.
  if (id >= 0) Register(id, label);
  return label;
}

void WizardPageDlg::AddButtons(int doneId) {
  // The form has no place in the window until this call, and guides added to body_ earlier stand
  // above it.
  body_->addLayout(form_);
  body_->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton("&Cancel", this);
  auto* done = new QPushButton("&Done", this);
  // Without this, Enter would press Cancel while Cancel has the focus.
  cancel->setAutoDefault(false);
  done->setDefault(true);
  Register(1666, cancel);
  Register(doneId, done);
  buttons->addWidget(cancel);
  buttons->addWidget(done);
  body_->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(done, &QPushButton::clicked, this, [this] { OnDone(); });
}

std::string WizardPageDlg::Text(int id) const {
  // The cast is unchecked and control() returns null for an unknown id, so the id must belong to a
  // registered line edit.
  return static_cast<QLineEdit*>(control(id))->text().toStdString();
}

void WizardPageDlg::SetText(int id, const std::string& text) {
  static_cast<QLineEdit*>(control(id))->setText(QString::fromStdString(text));
}

}  // namespace nim::varnel

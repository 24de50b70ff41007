/*
 * Builds two forms that edit a copy of a definition held in values_. The setters fill plain
 * members first; the first show copies these into the controls through OnInitDialog, and OK copies
 * the controls back and then checks them. A refusal shows a box and leaves the dialog open, and a
 * pass goes on to QDialog::accept. showEvent fills the controls just once, so values or
 * configurations set after the first show do not reach them.
 */
#include "definition_dlgs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "client/registration_rules.h"
#include "dialog_buttons.h"

namespace nim::varnel {
namespace {

QLineEdit* MakeEdit(QWidget* owner, int id) {
  auto* edit = new QLineEdit(owner);
  edit->setProperty("controlId", id);
  return edit;
}

// A sorted drop-down; `editable` takes any text, otherwise only an item.
QComboBox* MakeCombo(QWidget* owner, int id, bool editable) {
  auto* combo = new QComboBox(owner);
  combo->setProperty("controlId", id);
  combo->setEditable(editable);
  // Without this policy, Enter in the field would add the typed text to the list as a new item.
  if (editable) combo->setInsertPolicy(QComboBox::NoInsert);
  return combo;
}

// Sorts a copy, so the caller's order stays. The default sort is case-sensitive, so "Zeta" comes
// before "alpha"; duplicates are kept.
void FillSorted(QComboBox* combo, const std::vector<std::string>& names) {
  QStringList items;
  for (const std::string& name : names) items << QString::fromStdString(name);
  items.sort();
  combo->addItems(items);
}

// Selects the item of the text, or none when no item has it.
void SelectText(QComboBox* combo, const std::string& text) {
  // findText gives -1 for no match, and setCurrentIndex(-1) leaves the box without a selection.
  combo->setCurrentIndex(combo->findText(QString::fromStdString(text), Qt::MatchExactly | Qt::MatchCaseSensitive));
}

// A field kept but never shown, as the templates' hidden edits are.
QLineEdit* MakeHidden(QWidget* owner, int id) {
  QLineEdit* edit = MakeEdit(owner, id);
  // Disabling and hiding stop the user but not the code: the text put in at the start can still be
  // read back on OK.
  edit->setEnabled(false);
  edit->hide();
  return edit;
}

std::string TextOf(const QLineEdit* edit) { return edit->text().toStdString(); }
void Put(QLineEdit* edit, const std::string& text) { edit->setText(QString::fromStdString(text)); }

// Returns void so that OnOK can leave with `return Refuse(...)` before it accepts. A null `focus`
// leaves the focus where it is.
void Refuse(UserPrompt& prompt, const char* text, QWidget* focus) {
  prompt.Show(text, "Error!", PromptButtons::kOk, PromptIcon::kError);
  if (focus) focus->setFocus();
}

}  // namespace

CDSMDefinitionDlg::CDSMDefinitionDlg(UserPrompt& prompt, QWidget* parent) : QDialog(parent), prompt_(prompt) {
  setWindowTitle("DSM Definition");
  setProperty("resourceId", kResourceId);
  auto* group = new QGroupBox("Configuration", this);
  auto* form = new QFormLayout(group);
  name_ = MakeEdit(group, 1032);
  type_ = MakeEdit(group, 1245);
  server_ = MakeEdit(group, 1035);
  server_->setEnabled(false);
  host_ = MakeEdit(group, 1029);
  host_->setEnabled(false);
  configuration_ = MakeCombo(group, 1244, false);
  comment_ = MakeEdit(group, 1038);
  register_ = new QCheckBox("Register with IMR", group);
  register_->setProperty("controlId", 1181);
  marker_ = MakeHidden(group, 1034);
  form->addRow("DSM Name:", name_);
  form->addRow("DSM Type:", type_);
  form->addRow("CORBA Server:", server_);
  form->addRow("Host PC:", host_);
  form->addRow("Configuration ID:", configuration_);
  form->addRow("Comment:", comment_);
  form->addRow(register_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group);
  // The row calls QDialog::accept, which is virtual, so OK lands in this class's accept() and from
  // there in OnOK.
  layout->addWidget(MakeOkCancelButtons(this));
}

// Looks through the line edits only: the ids of the combo box (1244) and the check box (1181) give
// null, as an unknown id does.
QLineEdit* CDSMDefinitionDlg::Edit(int controlId) const {
  for (QLineEdit* edit : {name_, type_, server_, host_, comment_, marker_})
    if (edit->property("controlId").toInt() == controlId) return edit;
  return nullptr;
}

bool CDSMDefinitionDlg::IsKnownConfiguration(const std::string& name) const {
  return std::find(configurations_.begin(), configurations_.end(), name) != configurations_.end();
}

// A second show after a hide skips the fill and so keeps what the user typed.
void CDSMDefinitionDlg::showEvent(QShowEvent* event) {
  if (!initialised_) OnInitDialog();
  QDialog::showEvent(event);
}

bool CDSMDefinitionDlg::OnInitDialog() {
  initialised_ = true;
  configuration_->clear();
  FillSorted(configuration_, configurations_);
  // Replaces whatever SetValues passed, so the box starts checked in both modes; modify mode also
  // hides it.
  values_.registerWithImr = true;
  if (modify_) {
    name_->setEnabled(false);
    register_->setEnabled(false);
    register_->hide();
  }
  Put(name_, values_.name);
  Put(type_, values_.type);
  Put(server_, values_.server);
  Put(host_, values_.host);
  Put(marker_, values_.marker);
  Put(comment_, values_.comment);
  // Filling an empty combo box selects its first item, so this has to follow FillSorted. A
  // configuration that is not offered then ends as no selection instead of as the first entry.
  SelectText(configuration_, values_.configuration);
  register_->setChecked(values_.registerWithImr);
  return true;
}

// values_ is overwritten before the checks, so after a refusal and a Cancel it holds the refused
// input; read Values() only after an accepted run.
void CDSMDefinitionDlg::OnOK() {
  // accept() can be called on a dialog that was never shown; without this fill, the empty controls
  // would wipe values_.
  if (!initialised_) OnInitDialog();
  values_.name = TextOf(name_);
  values_.type = TextOf(type_);
  values_.server = TextOf(server_);
  values_.host = TextOf(host_);
  values_.marker = TextOf(marker_);
  values_.comment = TextOf(comment_);
  values_.configuration = configuration_->currentIndex() < 0 ? "" : configuration_->currentText().toStdString();
  values_.registerWithImr = register_->isChecked();
  if (values_.name.empty()) return Refuse(prompt_, "DSM Name must be provided!", name_);
  // The field takes longer input; the name is measured in characters.
  if (static_cast<std::size_t>(name_->text().size()) > kMaxNameLength) {
    return Refuse(prompt_, "DSM names are limited to 11 characters.", name_);
  }
  // A DSM under a system server's name would take that server's place.
  if (!modify_ && activator::IsSystemName(values_.name)) {
    return Refuse(prompt_, "This name belongs to one of the system's own servers; choose another DSM name.", name_);
  }
  if (!IsKnownConfiguration(values_.configuration)) return Refuse(prompt_, "Invalid Congfiguration ID!", nullptr);
  // Names the base class on purpose: a plain accept() would come back to OnOK without end.
  QDialog::accept();
}

CSEDefinitionDlg::CSEDefinitionDlg(UserPrompt& prompt, QWidget* parent) : QDialog(parent), prompt_(prompt) {
  setWindowTitle("SE Definition ");
  setProperty("resourceId", kResourceId);
  auto* form = new QFormLayout;
  name_ = MakeEdit(this, 1006);
  host_ = MakeEdit(this, 1009);
  configuration_ = MakeCombo(this, 1263, true);
  marker_ = MakeHidden(this, 1007);
  server_ = MakeHidden(this, 1008);
  form->addRow("SE Name:", name_);
  form->addRow("Host PC:", host_);
  form->addRow("Config. ID:", configuration_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(MakeOkCancelButtons(this));
}

void CSEDefinitionDlg::showEvent(QShowEvent* event) {
  if (!initialised_) OnInitDialog();
  QDialog::showEvent(event);
}

bool CSEDefinitionDlg::OnInitDialog() {
  initialised_ = true;
  configuration_->clear();
  FillSorted(configuration_, configurations_);
  if (modify_) name_->setEnabled(false);
  Put(name_, values_.name);
  Put(host_, values_.host);
  Put(marker_, values_.marker);
  Put(server_, values_.server);
  // setEditText takes text that is not in the list, so a configuration outside the offered ones
  // survives the edit. It follows the fill, which would otherwise leave the first item's text in
  // the field.
  configuration_->setEditText(QString::fromStdString(values_.configuration));
  return true;
}

void CSEDefinitionDlg::OnOK() {
  if (!initialised_) OnInitDialog();
  values_.name = TextOf(name_);
  values_.host = TextOf(host_);
  values_.marker = TextOf(marker_);
  values_.server = TextOf(server_);
  values_.configuration = configuration_->currentText().toStdString();
  if (values_.name.empty()) return Refuse(prompt_, "New SE name must be provided!", name_);
  QDialog::accept();
}

}  // namespace nim::varnel

/*
 * Builds two Qt windows and moves text between their widgets and plain structs, leaving the
 * decisions to other code. The progress window redraws its four labels from what
 * TriggerStatusForStep returns for a step. The start-up dialog gathers its widgets into an
 * AgentStartupFields, lets model_ change or judge that struct, and after a load or a folder choice
 * shows it again. Its line edits are found by an object name made from the control number, so the
 * numbers used to build, read and show a field must agree.
 */
#include "agent_dialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace nim::varnel {

namespace {

// Starting texts, taken by label position, so there must be as many as lines_ has labels. SetStep
// later replaces them with the texts of the step.
const char* const kStatusTexts[4] = {"Retrieving DOREZ Settings", "Connecting to ZQM Agent", "Populating Triggers",
                                     "Committing Trigger Settings"};

// The object name is the key that edit() searches by: control 1284 becomes "edit1284".
QLineEdit* MakeEdit(QWidget* parent, int controlId, bool hidden) {
  auto* edit = new QLineEdit(parent);
  edit->setProperty("controlId", controlId);
  edit->setObjectName(QString("edit%1").arg(controlId));
  if (hidden) edit->setEchoMode(QLineEdit::Password);
  return edit;
}

std::string Text(const QLineEdit* edit) { return edit->text().toStdString(); }

}  // namespace

// The labels are children of the window, so Qt deletes them with it; lines_ only points at them.
// Their control numbers run from 1651 to 1654.
CTriggerStatusDlg::CTriggerStatusDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Configure Trigger Status...");
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  for (size_t i = 0; i < lines_.size(); ++i) {
    lines_[i] = new QLabel(kStatusTexts[i], this);
    lines_[i]->setProperty("controlId", 1651 + static_cast<int>(i));
    lines_[i]->setMinimumWidth(260);
    layout->addWidget(lines_[i]);
  }
}

// show() returns at once, so the caller's work goes on while the window is up. The wait cursor
// stays until Close.
void CTriggerStatusDlg::Open() {
  show();
  setCursor(Qt::WaitCursor);
}

void CTriggerStatusDlg::SetStep(int step) {
  TriggerStatusLines status;
  // A step that TriggerStatusForStep does not accept leaves the labels as they were.
  if (!TriggerStatusForStep(step, &status)) return;
  // Each step rewrites all four labels, so the line that was current before loses its pointer and
  // bold font.
  for (int i = 0; i < 4; ++i) {
    QLabel* label = lines_[static_cast<size_t>(i)];
    const QString text = QString::fromStdString(status.texts[static_cast<size_t>(i)]);
    const bool current = i == status.current;
    label->setText(current ? QString::fromUtf8("\u25B6 ") + text : text);
    QFont font = label->font();
    font.setBold(current);
    label->setFont(font);
  }
}

void CTriggerStatusDlg::Close() {
  unsetCursor();
  hide();
}

CAgentStartupDlg::CAgentStartupDlg(UserPrompt& prompt, FileChooser& chooser, QWidget* parent, KwepFiles& files)
    : QDialog(parent), model_(prompt, files), chooser_(chooser) {
  setWindowTitle("RIRuriz StartUp Parameters");
  auto* layout = new QVBoxLayout(this);
  auto* steps = new QLabel(
      "1. First, specify the path to your ..\\zqm\\bin folder in the \"Location:\" field\n"
      "2. Edit the RIRuriz settings\n3. Click OK to save the RIRuriz settings",
      this);
  layout->addWidget(steps);

  auto* form = new QFormLayout;
  auto* location_row = new QHBoxLayout;
  QLineEdit* location = MakeEdit(this, 1284, false);
  location_row->addWidget(location);
  browseLocation_ = new QPushButton("Browse...", this);
  browseLocation_->setProperty("controlId", 3);
  location_row->addWidget(browseLocation_);
  auto* location_label = new QLabel("&Location:", this);
  // The row holds a layout, not a single widget, so the form cannot tie the label to the edit
  // itself. Without the buddy, the shortcut in "&Location:" would not reach the field.
  location_label->setBuddy(location);
  form->addRow(location_label, location_row);
  form->addRow("&SuperUser:", MakeEdit(this, 1283, false));
  form->addRow("&Password:", MakeEdit(this, 1005, true));
  form->addRow("Confirm password:", MakeEdit(this, 1006, true));
  form->addRow("&Host:", MakeEdit(this, 1029, false));
  form->addRow("P&ort:", MakeEdit(this, 1003, false));
  form->addRow("&Base:", MakeEdit(this, 1287, false));
  layout->addLayout(form);

  useSsl_ = new QCheckBox("Use SSL", this);
  useSsl_->setProperty("controlId", 1681);
  layout->addWidget(useSsl_);
  auto* ssl = new QFormLayout;
  ssl->addRow("SSL local port:", MakeEdit(this, 1004, false));
  ssl->addRow("SSL remote port:", MakeEdit(this, 1695, false));
  auto* keystore_row = new QHBoxLayout;
  keystore_row->addWidget(MakeEdit(this, 1698, false));
  browseKeystore_ = new QPushButton("Browse...", this);
  browseKeystore_->setProperty("controlId", 1027);
  keystore_row->addWidget(browseKeystore_);
  ssl->addRow("Keystore / Truststore:", keystore_row);
  ssl->addRow("Keystore / Truststore password:", MakeEdit(this, 1696, true));
  ssl->addRow("Confirm password:", MakeEdit(this, 1697, true));
  layout->addLayout(ssl);
  auto* ports_note = new QLabel(
      "\"SSL local port\" is the port the RIRuriz listens on for SSL connections. \"SSL remote port\" is your "
      "LDAP server's SSL port i.e: 636",
      this);
  ports_note->setWordWrap(true);
  layout->addWidget(ports_note);
  auto* keystore_note = new QLabel(
      "Keystore / Truststore is the file where the certificate for the RIRuriz and YOUR LDAP's certificate are "
      "stored, i.e: \"RIRurizStore\"",
      this);
  keystore_note->setWordWrap(true);
  layout->addWidget(keystore_note);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  ok_ = buttons->button(QDialogButtonBox::Ok);
  ok_->setProperty("controlId", 1);
  buttons->button(QDialogButtonBox::Cancel)->setProperty("controlId", 2);
  layout->addWidget(buttons);
  setMinimumWidth(480);

  // accept is virtual and overridden below, so OK closes the dialog only when the model agrees.
  connect(buttons, &QDialogButtonBox::accepted, this, &CAgentStartupDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CAgentStartupDlg::reject);
  connect(browseLocation_, &QPushButton::clicked, this, [this] { OnBrowseLocation(); });
  connect(browseKeystore_, &QPushButton::clicked, this, [this] { OnBrowseKeystore(); });
}

// Returns null for a number no edit was made with. The methods here use the result unchecked, so
// they may pass only numbers created in the constructor.
QLineEdit* CAgentStartupDlg::edit(int controlId) const {
  return findChild<QLineEdit*>(QString("edit%1").arg(controlId));
}

void CAgentStartupDlg::SetLocation(const std::string& folder) {
  edit(1284)->setText(QString::fromStdString(folder));
}

AgentStartupFields CAgentStartupDlg::Fields() const {
  AgentStartupFields f;
  f.location = Text(edit(1284));
  f.superUser = Text(edit(1283));
  f.password = Text(edit(1005));
  f.passwordConfirm = Text(edit(1006));
  f.host = Text(edit(1029));
  f.port = Text(edit(1003));
  f.base = Text(edit(1287));
  f.useSsl = useSsl_->isChecked();
  f.sslLocalPort = Text(edit(1004));
  f.sslRemotePort = Text(edit(1695));
  f.keystore = Text(edit(1698));
  f.keystorePassword = Text(edit(1696));
  f.keystoreConfirm = Text(edit(1697));
  return f;
}

// The table points into f and is used only during this call. It covers the same twelve texts as
// Fields(); a field added to one must be added to the other, or a value set by the model would not
// appear.
void CAgentStartupDlg::Show(const AgentStartupFields& f) {
  const std::pair<int, const std::string*> texts[] = {
      {1284, &f.location},     {1283, &f.superUser},     {1005, &f.password},         {1006, &f.passwordConfirm},
      {1029, &f.host},         {1003, &f.port},          {1287, &f.base},             {1004, &f.sslLocalPort},
      {1695, &f.sslRemotePort}, {1698, &f.keystore},     {1696, &f.keystorePassword}, {1697, &f.keystoreConfirm},
  };
  for (const auto& [id, text] : texts) edit(id)->setText(QString::fromStdString(*text));
  useSsl_->setChecked(f.useSsl);
}

// Starts from the widgets, so a folder given to SetLocation beforehand reaches the model, which
// changes the struct in place.
void CAgentStartupDlg::LoadFields() {
  AgentStartupFields fields = Fields();
  model_.Load(fields);
  Show(fields);
  loaded_ = true;
}

void CAgentStartupDlg::showEvent(QShowEvent* event) {
  // Loads on the first show only. A caller that already ran LoadFields, or a dialog shown again,
  // keeps what the fields hold.
  if (!loaded_) LoadFields();
  QDialog::showEvent(event);
}

void CAgentStartupDlg::OnBrowseLocation() {
  AgentStartupFields fields = Fields();
  std::string folder;
  const bool chosen = chooser_.ChooseFolder(fields.location, &folder);
  // The model is called after a cancelled choice too; chosen tells it which case it has.
  model_.ChooseLocation(fields, chosen, folder);
  Show(fields);
}

void CAgentStartupDlg::OnBrowseKeystore() {
  // The tick is read before the chooser opens and put back afterwards, so browsing for a keystore
  // leaves it unchanged.
  const bool ssl = useSsl_->isChecked();
  std::string path;
  if (chooser_.ChooseOpen("", &path)) edit(1698)->setText(QString::fromStdString(path));
  useSsl_->setChecked(ssl);
}

void CAgentStartupDlg::accept() {
  // When the model refuses, the dialog stays open with the typed values for correction.
  if (model_.Ok(Fields())) QDialog::accept();
}

}  // namespace nim::varnel

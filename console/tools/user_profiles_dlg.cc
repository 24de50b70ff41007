/*
 * Shows the stored security profiles in a list beside an editable text of rights, with small
 * dialogs for adding a user and changing a password. The model holds the data: widget signals pass
 * selections and edits to it, and ShowModel redraws the widgets from it. The constructor fills any
 * port left null with a Qt version, builds the model on them, loads it, and then hides what the
 * user's rights do not allow. Changes stay in the model until OK saves them, so Cancel needs only
 * to close the dialog.
 */
#include "user_profiles_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "apply_rights.h"
#include "dialog_buttons.h"
#include "qt_ports.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {
namespace {

QLineEdit* MaskedEdit(QWidget* parent, int controlId, const char* name) {
  auto* edit = new QLineEdit(parent);
  edit->setProperty("controlId", controlId);
  edit->setObjectName(name);
  edit->setEchoMode(QLineEdit::Password);
  return edit;
}

void Refuse(UserPrompt& prompt, const std::string& text) {
  prompt.Show(text, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
}

// Lets the model ask for a new user through a modal dialog. The caller's entry is written only on
// OK, so a cancel leaves it as it was.
class QtAddUser : public AddUserEditor {
 public:
  QtAddUser(UserPrompt& prompt, QWidget* parent) : prompt_(prompt), parent_(parent) {}
  bool Run(NewUserEntry& entry, const std::vector<std::string>& namesInUse) override {
    CAddUserDlg dialog(prompt_, namesInUse, parent_);
    if (dialog.exec() != QDialog::Accepted) return false;
    entry = dialog.entry;
    return true;
  }

 private:
  UserPrompt& prompt_;
  QWidget* parent_;
};

// Does the same for a password change. The current password only prefills its field, and
// newPassword is written only on OK.
class QtPassword : public PasswordEditor {
 public:
  QtPassword(UserPrompt& prompt, QWidget* parent) : prompt_(prompt), parent_(parent) {}
  bool Run(std::string& current, std::string& newPassword) override {
    CPasswordDlg dialog(prompt_, parent_);
    dialog.currentEdit()->setText(QString::fromStdString(current));
    if (dialog.exec() != QDialog::Accepted) return false;
    newPassword = dialog.newPassword;
    return true;
  }

 private:
  UserPrompt& prompt_;
  QWidget* parent_;
};

}  // namespace

CAddUserDlg::CAddUserDlg(UserPrompt& prompt, std::vector<std::string> namesInUse, QWidget* parent)
    : QDialog(parent), prompt_(prompt), namesInUse_(std::move(namesInUse)) {
  setWindowTitle("Add User");
  setMinimumWidth(320);
  user_ = new QLineEdit(this);
  user_->setProperty("controlId", 1204);
  user_->setObjectName("user");
  password_ = MaskedEdit(this, 1205, "password");
  superuser_ = new QCheckBox("Superuser", this);
  superuser_->setProperty("controlId", 1208);
  auto* form = new QFormLayout;
  form->addRow("Username:", user_);
  form->addRow("Password:", password_);
  form->addRow(superuser_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(MakeOkCancelButtons(this));
}

bool CAddUserDlg::IsNameInUse() const {
  // Compares with entry, not with the text box, so the answer reflects the last press of OK. The
  // match is exact, including case.
  return std::find(namesInUse_.begin(), namesInUse_.end(), entry.user) != namesInUse_.end();
}

void CAddUserDlg::accept() {
  // entry is refilled on each attempt, refused ones included. With "amy" in use, typing amy and a
  // password brings up the refusal and returns without closing; "Amy" goes through to
  // QDialog::accept.
  entry = {user_->text().toStdString(), password_->text().toStdString(), superuser_->isChecked()};
  const std::string refusal = CheckNewUser(entry, namesInUse_);
  if (!refusal.empty()) {
    Refuse(prompt_, refusal);
    return;
  }
  QDialog::accept();
}

CPasswordDlg::CPasswordDlg(UserPrompt& prompt, QWidget* parent) : QDialog(parent), prompt_(prompt) {
  setWindowTitle("Password Maintenance");
  setMinimumWidth(320);
  current_ = MaskedEdit(this, 1203, "current");
  new_ = MaskedEdit(this, 1204, "new");
  auto* form = new QFormLayout;
  form->addRow("Password:", current_);
  form->addRow("New Password:", new_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(MakeOkCancelButtons(this));
}

void CPasswordDlg::accept() {
  current = current_->text().toStdString();
  newPassword = new_->text().toStdString();
  // Only the new password decides whether the dialog may close, and an empty one is refused.
  const std::string refusal = CheckNewPassword(newPassword);
  if (!refusal.empty()) {
    Refuse(prompt_, refusal);
    return;
  }
  QDialog::accept();
}

CUserProfilesDlg::CUserProfilesDlg(UserProfilesPorts ports, QWidget* parent) : QDialog(parent), ports_(ports) {
  setWindowTitle("User Profiles");
  // The prompt has to be settled first, because the two editors below and the model are built on a
  // reference to it.
  if (ports_.prompt == nullptr) {
    ownPrompt_ = std::make_unique<QtUserPrompt>(this);
    ports_.prompt = ownPrompt_.get();
  }
  if (ports_.addUser == nullptr) {
    ownAddUser_ = std::make_unique<QtAddUser>(*ports_.prompt, this);
    ports_.addUser = ownAddUser_.get();
  }
  if (ports_.password == nullptr) {
    ownPassword_ = std::make_unique<QtPassword>(*ports_.prompt, this);
    ports_.password = ownPassword_.get();
  }
  model_ = std::make_unique<CUserProfilesModel>(ports_.securityMgr, *ports_.prompt);

  auto* usersLabel = new QLabel("Users:", this);
  usersLabel->setProperty("controlId", 1246);
  auto* profileLabel = new QLabel("Security Profile", this);
  profileLabel->setProperty("controlId", 1247);
  notAuthorized_ = new QLabel("Access Not Authorized.", this);
  notAuthorized_->setProperty("controlId", 1248);
  // The note shares its grid cell with the text box, so it stays hidden unless the text box is
  // taken away.
  notAuthorized_->hide();
  users_ = new QListWidget(this);
  users_->setProperty("controlId", 1201);
  users_->setObjectName("users");
  text_ = new QPlainTextEdit(this);
  text_->setProperty("controlId", 1197);
  text_->setObjectName("profile");
  // Each right takes one line, so wrapping would make a long right look like two.
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  struct Command {
    const char* text;
    int id;
    void (CUserProfilesDlg::*run)();
  };
  auto* commands = new QVBoxLayout;
  for (const Command& c : {Command{"Add", 1198, &CUserProfilesDlg::OnAddUser},
                           Command{"Delete", 1199, &CUserProfilesDlg::OnDeleteUser},
                           Command{"Change Pwd", 1202, &CUserProfilesDlg::OnChangePassword},
                           Command{"OK", 1200, &CUserProfilesDlg::OnSaveProfiles}}) {
    auto* button = new QPushButton(c.text, this);
    button->setProperty("controlId", c.id);
    // button() finds its button by this name, so the two formats have to match.
    button->setObjectName(QString("button%1").arg(c.id));
    // An auto-default button in a QDialog takes over Enter when it has the focus. Turning this off
    // here and on Cancel leaves Enter to OK.
    button->setAutoDefault(false);
    // The member pointer is copied into the lambda because c refers to a list element that is gone
    // once the loop ends.
    connect(button, &QPushButton::clicked, this, [this, run = c.run] { (this->*run)(); });
    commands->addWidget(button);
  }
  button(1200)->setDefault(true);
  auto* cancel = new QPushButton("Cancel", this);
  cancel->setObjectName("cancel");
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  commands->addWidget(cancel);
  commands->addStretch();

  auto* grid = new QGridLayout(this);
  grid->addWidget(usersLabel, 0, 0);
  grid->addWidget(profileLabel, 0, 1);
  grid->addWidget(users_, 1, 0);
  grid->addWidget(text_, 1, 1);
  grid->addWidget(notAuthorized_, 1, 1, Qt::AlignCenter);
  grid->addLayout(commands, 1, 2);
  grid->setColumnStretch(1, 1);
  resize(640, 420);

  connect(users_, &QListWidget::currentRowChanged, this, [this](int row) {
    // ShowModel clears and refills the list, which moves the current row. Without the flag, each
    // redraw would come back here as a selection by the user.
    if (!showing_) OnSelectionChanged(row);
  });
  connect(text_, &QPlainTextEdit::textChanged, this, [this] {
    // setPlainText also emits textChanged, so without the flag just displaying a profile would be
    // taken as an edit and sent at Save.
    if (!showing_) model_->EditText(text_->toPlainText().toStdString());
  });

  {
    // The wait cursor lasts only for the load and ends with this block.
    WaitCursorScope wait;
    loadFailed_ = !model_->Load();
  }
  ShowModel();
  // Rights are applied only when profiles were loaded from a real manager. After a failed load
  // exec() does not open the dialog.
  if (loadFailed_ || !model_->available()) return;
  ApplyRights("SEC", this);
  // ApplyRights leaves its verdict in the enabled state of the widgets, so it has to run first. A
  // list that came out disabled is hidden, and the text can still be edited for the user selected
  // at load.
  if (!users_->isEnabled()) users_->hide();
  if (!text_->isEnabled()) {
    text_->hide();
    usersLabel->hide();
    profileLabel->hide();
    // Add, Delete and Change Pwd go with the text, whatever their own rights say. OK and Cancel
    // stay.
    for (int id : {1198, 1199, 1202}) button(id)->hide();
    notAuthorized_->show();
  }
}

CUserProfilesDlg::~CUserProfilesDlg() = default;

QPushButton* CUserProfilesDlg::button(int controlId) const {
  // Gives null for an id that has no button.
  return findChild<QPushButton*>(QString("button%1").arg(controlId));
}

int CUserProfilesDlg::exec() {
  // The model has already reported the failed load to the user, so there is nothing to show.
  if (loadFailed_) return QDialog::Rejected;
  return QDialog::exec();
}

void CUserProfilesDlg::ShowModel() {
  showing_ = true;
  users_->clear();
  for (const std::string& name : model_->names()) users_->addItem(QString::fromStdString(name));
  // With no users left the model's selection is -1, which leaves the list without a current row.
  users_->setCurrentRow(model_->selected());
  QString text = QString::fromStdString(model_->text());
  // The model ends lines with CRLF and the text box works with LF: "A=1\r\nZ=0\r\n" is shown as
  // "A=1\nZ=0\n". The way back needs no conversion, since SplitProfileText takes either.
  text.replace("\r\n", "\n");
  text_->setPlainText(text);
  showing_ = false;
}

void CUserProfilesDlg::OnSelectionChanged(int row) {
  // The model must switch users before the redraw, so that the text shown belongs to the new row.
  // An edit made to the previous user stays in the model.
  model_->SelectUser(row);
  ShowModel();
}

void CUserProfilesDlg::OnAddUser() {
  // A cancelled or refused add changes nothing, so the widgets and the cursor in the text are left
  // alone.
  if (model_->AddUser(*ports_.addUser)) ShowModel();
}

void CUserProfilesDlg::OnDeleteUser() {
  if (model_->DeleteUser()) ShowModel();
}

// No redraw follows, as neither the names nor the text show a password.
void CUserProfilesDlg::OnChangePassword() { model_->ChangePassword(*ports_.password); }

void CUserProfilesDlg::OnSaveProfiles() {
  model_->Save();
  // The dialog closes even when some profiles failed, and Save has by then listed those failures
  // in one box.
  accept();
}

}  // namespace nim::varnel

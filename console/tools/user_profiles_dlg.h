#pragma once
// "User Profiles" (CUserProfilesDlg) with "Add User" (CAddUserDlg) and
// "Password Maintenance" (CPasswordDlg). The profiles are kept in
// CUserProfilesModel until OK sends them; Cancel sends nothing. The rights
// "SEC" decide what shows: without SEC.ULIST the list is hidden, without
// SEC.PROFILE the text and its buttons, and "Access Not Authorized." shows.

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include "ports.h"
#include "user_profiles_model.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace nim::varnel {

class CAddUserDlg : public QDialog {
 public:
  static constexpr int kResourceId = 194;
  CAddUserDlg(UserPrompt& prompt, std::vector<std::string> namesInUse, QWidget* parent = nullptr);

  // After OK.
  NewUserEntry entry;
  bool IsNameInUse() const;

  QLineEdit* userEdit() const { return user_; }
  QLineEdit* passwordEdit() const { return password_; }
  QCheckBox* superuserBox() const { return superuser_; }
  void accept() override;

 private:
  UserPrompt& prompt_;
  std::vector<std::string> namesInUse_;
  QLineEdit* user_;
  QLineEdit* password_;
  QCheckBox* superuser_;
};

class CPasswordDlg : public QDialog {
 public:
  static constexpr int kResourceId = 193;
  explicit CPasswordDlg(UserPrompt& prompt, QWidget* parent = nullptr);

  // After OK.
  std::string current;
  std::string newPassword;

  QLineEdit* currentEdit() const { return current_; }
  QLineEdit* newEdit() const { return new_; }
  void accept() override;

 private:
  UserPrompt& prompt_;
  QLineEdit* current_;
  QLineEdit* new_;
};

// Where the editor finds its manager and how it asks; null editors: the Qt
// dialogs.
struct UserProfilesPorts {
  Nim::SecurityMgr_ptr securityMgr = Nim::SecurityMgr::_nil();
  UserPrompt* prompt = nullptr;
  AddUserEditor* addUser = nullptr;
  PasswordEditor* password = nullptr;
};

class CUserProfilesDlg : public QDialog {
 public:
  static constexpr int kResourceId = 192;
  explicit CUserProfilesDlg(UserProfilesPorts ports, QWidget* parent = nullptr);
  ~CUserProfilesDlg() override;

  // Rejected at once when the listing failed.
  int exec() override;
  bool loadFailed() const { return loadFailed_; }

  void OnAddUser();
  void OnDeleteUser();
  void OnChangePassword();
  // OK (button 1200).
  void OnSaveProfiles();

  QListWidget* userList() const { return users_; }
  QPlainTextEdit* profileText() const { return text_; }
  QLabel* notAuthorizedLabel() const { return notAuthorized_; }
  QPushButton* button(int controlId) const;
  const CUserProfilesModel& model() const { return *model_; }

 private:
  void ShowModel();
  void OnSelectionChanged(int row);

  UserProfilesPorts ports_;
  std::unique_ptr<UserPrompt> ownPrompt_;
  std::unique_ptr<AddUserEditor> ownAddUser_;
  std::unique_ptr<PasswordEditor> ownPassword_;
  std::unique_ptr<CUserProfilesModel> model_;
  QListWidget* users_;
  QPlainTextEdit* text_;
  QLabel* notAuthorized_;
  bool loadFailed_ = false;
  bool showing_ = false;  // true while the widgets are set from the model
};

}  // namespace nim::varnel

#pragma once
// The user profiles editor without widgets: the profiles listed by the
// security manager, the sorted list of names, the profile text of the
// current user (its rights sorted, one a line), Add, Delete and Change Pwd,
// and OK, which sends the removals and the added or changed profiles.
// GUI thread only.

#include <optional>
#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "ports.h"
#include "rights.h"

namespace nim::varnel {

struct UserProfileRow {
  std::string user;
  std::string pwd;
  std::vector<std::string> rights;
  bool bDirty = false;
  bool bDeleted = false;
  bool listed = false;  // the service listed it (a profile added here was never there)
};

// The rights of a new ordinary user (57 lines) and of a new superuser (every
// right of the table with "=1").
std::vector<std::string> DefaultRights();
std::vector<std::string> SuperuserRights(const CSecurityRights& table);

// "Add User": what the operator entered.
struct NewUserEntry {
  std::string user;
  std::string password;
  bool superuser = false;
};
// The first refusal of the Add User dialog's OK, or empty.
std::string CheckNewUser(const NewUserEntry& entry, const std::vector<std::string>& namesInUse);
// The refusal of the Password Maintenance dialog's OK, or empty.
std::string CheckNewPassword(const std::string& newPassword);

// The two small dialogs as the editor runs them: false for Cancel.
class AddUserEditor {
 public:
  virtual ~AddUserEditor() = default;
  virtual bool Run(NewUserEntry& entry, const std::vector<std::string>& namesInUse) = 0;
};
class PasswordEditor {
 public:
  virtual ~PasswordEditor() = default;
  // `current` starts empty; on OK `newPassword` holds the new password.
  virtual bool Run(std::string& current, std::string& newPassword) = 0;
};

class CUserProfilesModel {
 public:
  // A nil manager: nothing is loaded and OK sends nothing.
  CUserProfilesModel(Nim::SecurityMgr_ptr securityMgr, UserPrompt& prompt,
                     const CSecurityRights& rights = CSecurityRights::Instance());

  // listProfiles; false (reported) when the listing failed, and the dialog
  // then closes. The first name is selected.
  bool Load();

  // The profile text split into its non-empty lines, as typed.
  static std::vector<std::string> SplitProfileText(const std::string& text);
  // The current user's rights, sorted, each ended by CR LF, appended to the text.
  void ShowProfile();
  // Moves an edited text into the current user's profile.
  void SaveProfileEdits();
  // The operator's text; marks it edited.
  void EditText(const std::string& text);

  // A selection change to line `index` of the names.
  void SelectUser(int index);
  // A name the service stores already (asked at the Add), or one it cannot
  // check, is refused: its profile would be replaced.
  bool AddUser(AddUserEditor& editor);
  bool DeleteUser();
  bool ChangePassword(PasswordEditor& editor);
  // OK: every failure of the calls in one "Errors!" box.
  void Save();

  bool available() const { return !CORBA::is_nil(securityMgr_); }
  const std::vector<std::string>& names() const { return names_; }
  int selected() const { return selected_; }
  const std::string& currentUser() const { return currentUser_; }
  const std::string& text() const { return text_; }
  bool edited() const { return edited_; }
  const std::vector<UserProfileRow>& profiles() const { return profiles_; }

 private:
  // The first profile named `user` that is not deleted; null when none.
  UserProfileRow* Find(const std::string& user);
  // Whether the service holds a profile of `user`; empty (and `failure`
  // set) when it could not be asked.
  std::optional<bool> StoredAtService(const std::string& user, std::string* failure);

  Nim::SecurityMgr_var securityMgr_;
  UserPrompt& prompt_;
  const CSecurityRights& rights_;
  std::vector<UserProfileRow> profiles_;
  std::vector<std::string> names_;  // the list box: sorted byte by byte
  int selected_ = -1;
  std::string currentUser_;
  std::string text_;
  bool edited_ = false;
};

}  // namespace nim::varnel

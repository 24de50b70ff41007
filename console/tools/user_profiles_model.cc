/*
 * Edits user profiles in memory and sends the changes to the security manager in one pass. Load
 * copies the listing into rows and a sorted name list; SelectUser, AddUser and DeleteUser keep the
 * names, the selection and the shown text in step. Typed text waits in text_ until
 * SaveProfileEdits moves it into the row named by currentUser_, so that has to happen before
 * currentUser_ moves to another user. Deleted rows stay in place, marked, because Save still needs
 * them to ask for the removal.
 */
#include "user_profiles_model.h"
#include "listed_at_service.h"

#include <algorithm>
#include <utility>

#include "config_editor_model.h"
#include "exception_id.h"

namespace nim::varnel {
namespace {

const char* const kSelectUser = "You must select a user.";

std::vector<std::string> ToLines(const Nim::RightSeq& seq) {
  std::vector<std::string> lines;
  for (CORBA::ULong i = 0; i < seq.length(); ++i) lines.emplace_back(seq[i].in());
  return lines;
}

// Builds the record that Save sends. The sequence needs its length before its elements are
// assigned, and the const char* assignments copy the text, so the record does not depend on the
// row afterwards.
Nim::UserProfile ToRecord(const UserProfileRow& row) {
  Nim::UserProfile profile;
  profile.user = row.user.c_str();
  profile.pwd = row.pwd.c_str();
  profile.rights.length(static_cast<CORBA::ULong>(row.rights.size()));
  for (size_t i = 0; i < row.rights.size(); ++i) profile.rights[static_cast<CORBA::ULong>(i)] = row.rights[i].c_str();
  profile.bDirty = row.bDirty;
  profile.bDeleted = row.bDeleted;
  return profile;
}

}  // namespace

std::vector<std::string> DefaultRights() {
  return {"CFG.EXPORT=1",          "DSM.LIFE.ACTIVATE=1",    "DSM.LIFE.ATTACH=1",     "DSM.LIFE.DETACH=1",
          "DSM.LIFE.REINIT=1",     "DSM.LIFE.RUNALL=0",      "DSM.LIFE.SHUTDOWN=1",   "DSM.LIFE.SYNC=1",
          "MAPS.MAPPING.OPEN=1",   "REF.LIST=1",             "SE.LIFE.ACTIVATE=1",    "SE.LIFE.REINIT=1",
          "SE.LIFE.SHUTDOWN=1",    "REF.TOP=1",              "CFG.DEF.ADD=0",         "CFG.DEF.DEL=0",
          "CFG.DETAILS.SAVE=0",    "CFG.IMPORT=0",           "CFG.OK=0",              "DSM.DEF.DEFINE=0",
          "DSM.DEF.MODIFY=0",      "DSM.DEF.REMOVE=0",       "LOGS.PURGE=0",          "LOGS.SETMAILTARGETS=0",
          "MAPS.MAPPING.SAVE=0",   "MAPS.MAPPING.SAVEAS=0",  "GWTYPES.ADD=0",         "GWTYPES.MODIFY=0",
          "GWTYPES.DELETE=0",      "GWTYPES.ELEMENT.ADD=0",  "GWTYPES.ELEMENT.DELETE=0", "REF.ADD=0",
          "REF.DEL=0",             "REF.MOD=0",              "SE.DEF.DEFINE=0",       "SE.DEF.MODIFY=0",
          "SE.DEF.REMOVE=0",       "SEC.ADDUSER=0",          "SEC.CHGPWD=0",          "SEC.DELUSER=0",
          "SEC.PROFILE=0",         "SEC.ULIST=0",            "SCHED.TOP=0",           "SEC.TOP=0",
          "SCHED.EVENT.ADD=0",     "SCHED.GROUP.ADD=0",      "SCHED.ITEM.ADD=0",      "SCHED.NODE.DELETE=0",
          "SCHED.SAVE=0",          "SCHED.SET=0",            "SCHED.TREE=0",          "CFG.SEC.ADD=0",
          "CFG.SEC.MOD=0",         "CFG.SEC.DEL=0",          "SCHED.GONOW=0",         "DSM.LIFE.RUN=1",
          "DSM.WIZARD=0"};
}

// The names come from the rights table, so a right added there reaches new superusers without a
// change here; DefaultRights is a fixed list and has to be extended by hand.
std::vector<std::string> SuperuserRights(const CSecurityRights& table) {
  std::vector<std::string> names;
  table.GetNames(&names);
  for (std::string& name : names) name += "=1";
  return names;
}

// The checks run in this order and the first failure wins, so an empty name is reported before an
// empty password. Names are compared exactly: "Ann" is accepted beside "ann".
std::string CheckNewUser(const NewUserEntry& entry, const std::vector<std::string>& namesInUse) {
  if (entry.user.empty()) return "Please provide a user name!";
  if (entry.password.empty()) return "Please provide a password!";
  if (std::find(namesInUse.begin(), namesInUse.end(), entry.user) != namesInUse.end()) {
    return "The selected name is in use. Try another!";
  }
  return "";
}

std::string CheckNewPassword(const std::string& newPassword) {
  // The service keeps the old password when it is given an empty one.
  return newPassword.empty() ? "Please provide a password!" : "";
}

// _duplicate takes a reference of the model's own, which securityMgr_ releases at destruction. The
// prompt and the rights table are held by reference and must outlive the model.
CUserProfilesModel::CUserProfilesModel(Nim::SecurityMgr_ptr securityMgr, UserPrompt& prompt,
                                       const CSecurityRights& rights)
    : securityMgr_(Nim::SecurityMgr::_duplicate(securityMgr)), prompt_(prompt), rights_(rights) {}

// Meant for a fresh model: rows and names are appended, and ShowProfile adds to a text that is
// still empty. With a nil manager it succeeds with no names and the selection stays at -1.
bool CUserProfilesModel::Load() {
  if (!available()) return true;
  try {
    const Nim::SecurityMgr_var security = securityMgr_;
    Nim::UserProfileSeq_var list =
        RemoteSequence<Nim::UserProfileSeq>("the user profiles", [security] { return security->listProfiles(); });
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      UserProfileRow row;
      row.user = list[i].user.in();
      row.pwd = list[i].pwd.in();
      row.rights = ToLines(list[i].rights);
      row.listed = true;
      names_.push_back(row.user);
      profiles_.push_back(std::move(row));
    }
  } catch (const CORBA::SystemException& ex) {
    prompt_.Show("Error connecting to Security service: " + GetExceptionId(ex), "", PromptButtons::kOk,
                 PromptIcon::kNone);
    return false;
  } catch (...) {
    prompt_.Show("Error connecting to Security service:", "", PromptButtons::kOk, PromptIcon::kNone);
    return false;
  }
  // The names are sorted while profiles_ keeps the order of the listing, so an index into one does
  // not fit the other. AddUser's binary search relies on this sort.
  std::sort(names_.begin(), names_.end());
  if (!names_.empty()) {
    selected_ = 0;
    currentUser_ = names_[0];
    ShowProfile();
  }
  edited_ = false;
  return true;
}

std::vector<std::string> CUserProfilesModel::SplitProfileText(const std::string& text) { return SplitLines(text); }

// Skipping deleted rows lets a deleted name be added again: the old row and the new one share the
// name, and the live one is found. The pointer goes stale once profiles_ grows.
UserProfileRow* CUserProfilesModel::Find(const std::string& user) {
  for (UserProfileRow& row : profiles_) {
    if (!row.bDeleted && row.user == user) return &row;
  }
  return nullptr;
}

void CUserProfilesModel::ShowProfile() {
  const UserProfileRow* row = Find(currentUser_);
  if (row == nullptr) return;
  // Sorts a copy, so looking at a profile neither reorders nor dirties its row. Rights {"B=1",
  // "A=0"} are shown as "A=0", then "B=1".
  std::vector<std::string> sorted = row->rights;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& line : sorted) text_ += line + "\r\n";
}

// The text replaces all rights of the row, so a line the operator removed is gone from the
// profile. When the current user has no live row, the edit is dropped and the flag is still
// cleared.
void CUserProfilesModel::SaveProfileEdits() {
  if (edited_) {
    if (UserProfileRow* row = Find(currentUser_); row != nullptr) {
      row->rights = SplitProfileText(text_);
      row->bDirty = true;
    }
  }
  edited_ = false;
}

void CUserProfilesModel::EditText(const std::string& text) {
  text_ = text;
  edited_ = true;
}

void CUserProfilesModel::SelectUser(int index) {
  // The edit belongs to the user being left, so it is stored while currentUser_ still names that
  // user. The text is then cleared because ShowProfile appends; otherwise two users' rights would
  // run together.
  SaveProfileEdits();
  text_.clear();
  if (index < 0 || index >= static_cast<int>(names_.size())) {
    selected_ = -1;
    currentUser_.clear();
    return;
  }
  selected_ = index;
  currentUser_ = names_[index];
  ShowProfile();
}

std::optional<bool> CUserProfilesModel::StoredAtService(const std::string& user, std::string* failure) {
  const Nim::SecurityMgr_var security = securityMgr_;
  return ListedAtService<Nim::UserProfileSeq>(
      "the user profiles", [security] { return security->listProfiles(); },
      [](const Nim::UserProfile& row) { return std::string(row.user.in()); }, user, failure);
}

bool CUserProfilesModel::AddUser(AddUserEditor& editor) {
  NewUserEntry entry;
  if (!editor.Run(entry, names_)) return false;
  // addUserProfile replaces a stored user's password and rights: a new user
  // takes only a name the service does not hold, asked now (another console
  // may have added it since the list was read). A user deleted here first
  // may come back.
  const bool deletedHere = std::any_of(profiles_.begin(), profiles_.end(), [&entry](const UserProfileRow& row) {
    return row.bDeleted && row.listed && row.user == entry.user;
  });
  if (available() && !deletedHere) {
    std::string failure;
    const std::optional<bool> stored = StoredAtService(entry.user, &failure);
    if (!stored) {
      prompt_.Show("The stored user profiles could not be read, so the name " + entry.user +
                       " could not be checked: no user is added.\n" + failure,
                   "Error!", PromptButtons::kOk, PromptIcon::kWarning);
      return false;
    }
    if (*stored) {
      prompt_.Show("A user named " + entry.user + " is stored already: no user is added.", "Error!",
                   PromptButtons::kOk, PromptIcon::kWarning);
      return false;
    }
  }
  UserProfileRow row;
  row.user = entry.user;
  row.pwd = entry.password;
  row.rights = entry.superuser ? SuperuserRights(rights_) : DefaultRights();
  row.bDirty = true;
  profiles_.push_back(std::move(row));
  // Inserting at the sorted place keeps names_ ordered without another sort. With amy, bob and
  // eve, adding carl gives index 2 and moves eve to 3. SelectUser may follow the insertion because
  // pending edits are stored by name, not by the shifted index.
  const auto at = std::upper_bound(names_.begin(), names_.end(), entry.user);
  const int index = static_cast<int>(at - names_.begin());
  names_.insert(at, entry.user);
  SelectUser(index);
  return true;
}

bool CUserProfilesModel::DeleteUser() {
  if (selected_ < 0) {
    prompt_.Show(kSelectUser, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    return false;
  }
  const std::string name = names_[selected_];
  if (prompt_.Show("Delete " + name + "?", "Confirm!", PromptButtons::kYesNo, PromptIcon::kQuestion) !=
      PromptAnswer::kYes) {
    return false;
  }
  const int count = static_cast<int>(names_.size());
  const int a = selected_;
  int next = -1;
  // The selection stays on the same line, which then holds the following name, or moves up from
  // the last line. Of three names, deleting index 1 selects 1 again, deleting index 2 selects 1; a
  // sole name leaves nothing selected.
  if (count > 1) next = a == count - 1 ? count - 2 : a;
  // Marked before SelectUser runs, so that Find no longer sees this row and a pending edit of the
  // deleted user is discarded, not stored.
  if (UserProfileRow* row = Find(name); row != nullptr) row->bDeleted = true;
  names_.erase(names_.begin() + a);
  if (next >= 0) {
    SelectUser(next);
  } else {
    edited_ = false;
    selected_ = -1;
    currentUser_.clear();
    text_.clear();
  }
  return true;
}

bool CUserProfilesModel::ChangePassword(PasswordEditor& editor) {
  if (selected_ < 0) {
    prompt_.Show(kSelectUser, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    return false;
  }
  // The row pointer is held while the editor runs, so the editor must not cause profiles to be
  // added.
  UserProfileRow* row = Find(names_[selected_]);
  if (row == nullptr) {
    prompt_.Show("Unable to process request.", "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    return false;
  }
  // The service lists no passwords, so there is no current one to show.
  std::string current;
  std::string newPassword;
  if (!editor.Run(current, newPassword)) return false;
  row->pwd = newPassword;
  // Marks the whole profile for sending, rights included. A pending text edit is left alone and
  // joins the row at the next SaveProfileEdits.
  row->bDirty = true;
  return true;
}

// The text still on screen is stored first, or the last edit would be missed. A listed row marked
// deleted is removed, a live dirty row is added or replaced, and the others are skipped.
void CUserProfilesModel::Save() {
  SaveProfileEdits();
  if (!available()) return;
  std::string errors;
  for (const UserProfileRow& row : profiles_) {
    // A profile added and deleted in this visit was never at the service.
    if (row.bDeleted && !row.listed) continue;
    if (!row.bDeleted && !row.bDirty) continue;
    // The try is inside the loop, so a failure on one user is noted and the remaining rows are
    // still sent.
    try {
      const Nim::UserProfile record = ToRecord(row);
      const Nim::SecurityMgr_var security = securityMgr_;
      const bool remove = row.bDeleted;
      const bool done = RemoteCall<bool>("the user profile " + row.user, [security, record, remove] {
        return static_cast<bool>(remove ? security->removeUserProfile(record) : security->addUserProfile(record));
      });
      // A false result is a refusal without an exception, so it gets its own line, with the user's
      // name.
      if (!done) errors += row.user + ": refused by the service\n";
    } catch (const CORBA::SystemException& ex) {
      errors += GetExceptionId(ex) + "\n";
    } catch (...) {
      errors += "Unknown Error.\n";
    }
  }
  if (!errors.empty()) prompt_.Show(errors, "Errors!", PromptButtons::kOk, PromptIcon::kWarning);
}

}  // namespace nim::varnel

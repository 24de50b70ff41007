/*
 * Keeps macros as rows of three tables: a header, its items and their arguments, tied together by
 * profile name and item number. Loading reads the header first, then each item with its arguments;
 * saving deletes everything under the name and inserts it anew within one transaction. Each public
 * method opens its own connection, catches whatever the database throws, shows one fixed message
 * and turns the failure into its return value.
 */
#include "profile_store.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "admin/db/scoped_transaction.h"
#include "client_view_model.h"
#include "odbc/odbc.h"

namespace nim::varnel {
namespace {

// A column without a value reads as empty text, which NumberOf then turns into 0.
std::string TextOf(nim::odbc::Statement& statement, int column) {
  return statement.GetText(column).value_or(std::string());
}

// A number column as the record set transfers it; a value that is not a
// number, or lies outside the column's range, reads as 0.
long NumberOf(nim::odbc::Statement& statement, int column, long low, long high) {
  const std::string text = TextOf(statement, column);
  // strtol sets errno on overflow but never clears it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // With the range -32768 to 32767, "12" gives 12, while "12a" (end stops at the a) and "40000"
  // give 0. The errno test is needed besides the range: where long has 32 bits, an overflow is
  // clamped to INT32_MAX, which the range would accept.
  if (text.empty() || errno != 0 || (end && *end != '\0') || value < low || value > high) return 0;
  return value;
}

// Deletes from the arguments up to the header, so no remaining row belongs to a header already
// gone. It commits nothing itself; callers open the transaction first, so that the three deletes
// stand or fall together.
void DeleteRows(nim::odbc::Connection& db, const std::string& name) {
  for (const char* table : {"Arguments", "ProfileItem", "Profiles"}) {
    db.Execute(std::string("DELETE FROM ") + table + " WHERE ProfileName = ?", {name});
  }
}

}  // namespace

CProfileStore::CProfileStore(UserPrompt& prompt, std::string dataSource)
    : prompt_(prompt), dataSource_(std::move(dataSource)) {}

void CProfileStore::ReportFailure() { prompt_.Show(kAccessError, kAppTitle, PromptButtons::kOk, PromptIcon::kNone); }

std::vector<std::string> CProfileStore::ListProfiles() {
  std::vector<std::string> texts;
  try {
    nim::odbc::Connection db(nim::odbc::DsnConnectString(dataSource_));
    nim::odbc::Statement rows(db, "SELECT ProfileName, Description FROM Profiles ORDER BY ProfileName");
    rows.Execute();
    while (rows.Fetch()) texts.push_back(TextOf(rows, 1) + ":" + TextOf(rows, 2));
  } catch (...) {
    ReportFailure();
    // Drops the rows already fetched, so a list cut short is not taken for the full one.
    return {};
  }
  return texts;
}

ActionProfile CProfileStore::LoadProfile(const std::string& name) {
  ActionProfile profile;
  try {
    nim::odbc::Connection db(nim::odbc::DsnConnectString(dataSource_));
    {
      nim::odbc::Statement head(db, "SELECT ProfileName, Description FROM Profiles WHERE ProfileName = ?");
      head.BindText(1, name);
      head.Execute();
      // Without a header row the macro counts as not stored: no failure is shown, and items left
      // under that name are not read.
      if (!head.Fetch()) return profile;
      profile.name = TextOf(head, 1);
      profile.description = TextOf(head, 2);
    }
    nim::odbc::Statement items(db,
                               "SELECT ProfileName, IDNumber, ActionCode, DeviceClass, DeviceName, Critical "
                               "FROM ProfileItem WHERE ProfileName = ?");
    items.BindText(1, name);
    items.Execute();
    // Arguments belong to an item by name and number, so two items of one
    // number both get the arguments of both.
    nim::odbc::Statement args(db, "SELECT Argument FROM Arguments WHERE ProfileName = ? AND IDNumber = ?");
    while (items.Fetch()) {
      ActionItem item;
      item.idNumber = NumberOf(items, 2, INT32_MIN, INT32_MAX);
      item.actionCode = NumberOf(items, 3, SHRT_MIN, SHRT_MAX);
      item.deviceClass = TextOf(items, 4);
      item.deviceName = TextOf(items, 5);
      // Only 1 means critical; any other number, or an unreadable value, reads as false, and a
      // later save writes it back as 0.
      item.critical = NumberOf(items, 6, SHRT_MIN, SHRT_MAX) == 1;
      args.BindText(1, TextOf(items, 1));
      args.BindInteger(2, item.idNumber);
      args.Execute();
      while (args.Fetch()) item.args.push_back(TextOf(args, 1));
      // The one prepared statement serves every item, so its cursor has to be closed before the
      // next pass binds and executes it again.
      args.CloseCursor();
      profile.items.push_back(std::move(item));
    }
  } catch (...) {
    ReportFailure();
    return ActionProfile();
  }
  return profile;
}

std::optional<bool> CProfileStore::IsStored(const std::string& name) {
  try {
    nim::odbc::Connection db(nim::odbc::DsnConnectString(dataSource_));
    nim::odbc::Statement head(db, "SELECT ProfileName FROM Profiles WHERE ProfileName = ?");
    head.BindText(1, name);
    head.Execute();
    return head.Fetch();
  } catch (...) {
    ReportFailure();
  }
  return std::nullopt;
}

bool CProfileStore::SaveProfile(const ActionProfile& profile) {
  if (profile.name.empty()) return false;
  try {
    nim::odbc::Connection db(nim::odbc::DsnConnectString(dataSource_));
    // Has to be open before the first delete: if a later insert throws, the scope is left without
    // Commit and the old rows remain.
    nim::admin::ScopedTransaction transaction(db);
    DeleteRows(db, profile.name);
    db.Execute("INSERT INTO Profiles (ProfileName, Description) VALUES (?, ?)", {profile.name, profile.description});
    nim::odbc::Statement item(db,
                              "INSERT INTO ProfileItem (ProfileName, IDNumber, ActionCode, DeviceClass, DeviceName, "
                              "Critical) VALUES (?, ?, ?, ?, ?, ?)");
    nim::odbc::Statement argument(db, "INSERT INTO Arguments (ProfileName, IDNumber, ArgNo, Argument) VALUES (?, ?, ?, ?)");
    for (const ActionItem& entry : profile.items) {
      item.BindText(1, profile.name);
      item.BindInteger(2, entry.idNumber);
      item.BindInteger(3, entry.actionCode);
      item.BindText(4, entry.deviceClass);
      item.BindText(5, entry.deviceName);
      item.BindInteger(6, entry.critical ? 1 : 0);
      item.Execute();
      // Argument numbers start again at 1 for each item: an item with the arguments "a" and "b"
      // stores them as 1 and 2.
      long number = 1;
      for (const std::string& text : entry.args) {
        argument.BindText(1, profile.name);
        argument.BindInteger(2, entry.idNumber);
        argument.BindInteger(3, number++);
        argument.BindText(4, text);
        argument.Execute();
      }
    }
    // A commit that throws lands in the handler below, so true is returned only once the commit
    // has succeeded.
    transaction.Commit();
    return true;
  } catch (...) {
    ReportFailure();
    return false;
  }
}

bool CProfileStore::DeleteProfile(const ActionProfile& profile) {
  try {
    nim::odbc::Connection db(nim::odbc::DsnConnectString(dataSource_));
    nim::admin::ScopedTransaction transaction(db);
    // Only the name of the profile is used, so its items need not be loaded. Deletes that match no
    // row are no error.
    DeleteRows(db, profile.name);
    transaction.Commit();
    return true;
  } catch (...) {
    ReportFailure();
    return false;
  }
}

}  // namespace nim::varnel

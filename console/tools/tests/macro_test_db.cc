/*
 * Rebuilds the macro tables in the shared ODBC sandbox whenever a fixture is constructed, then
 * lets a test count rows or make one insert fail. The constructor drops the old tables first and
 * adds the counting trigger last, once both tables it touches exist.
 */
#include "macro_test_db.h"

#include "admin/db/installer.h"
#include "support/odbc_sandbox.h"

namespace nim::varnel::testing {
namespace {

std::string SandboxConnect() {
  // The returned value is discarded; the call comes first so that the sandbox is there before its
  // data source is named.
  nim::test::OdbcSandbox::Get();
  return nim::odbc::DsnConnectString(nim::test::OdbcSandbox::DataSource());
}

}  // namespace

MacroTestDb::MacroTestDb() : db_(SandboxConnect()) {
  // Dropping a table also drops its triggers, so an earlier test's FailArgument does not carry
  // over.
  for (const char* table : {"Arguments", "ProfileItem", "Profiles", "ProfileWrites"})
    db_.Execute(std::string("DROP TABLE IF EXISTS ") + table);
  for (const std::string& statement : nim::admin::MacroSchemaStatements()) db_.Execute(statement);
  db_.Execute("CREATE TABLE ProfileWrites (ProfileName TEXT)");
  db_.Execute(
      "CREATE TRIGGER CountProfileWrites AFTER INSERT ON Profiles BEGIN "
      "INSERT INTO ProfileWrites VALUES (NEW.ProfileName); END");
}

const char* MacroTestDb::DataSource() { return nim::test::OdbcSandbox::DataSource(); }
const char* MacroTestDb::BrokenDataSource() { return nim::test::OdbcSandbox::BrokenDataSource(); }

int MacroTestDb::Count(const std::string& table) {
  nim::odbc::Statement count(db_, "SELECT COUNT(*) FROM " + table);
  count.Execute();
  count.Fetch();
  return std::stoi(count.GetText(1).value_or("0"));
}

void MacroTestDb::FailArgument(const std::string& text) {
  db_.Execute("CREATE TRIGGER FailArgument BEFORE INSERT ON Arguments WHEN NEW.Argument = '" + text +
              "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
}

}  // namespace nim::varnel::testing

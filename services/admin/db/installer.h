#pragma once
// The install step: the only code that creates the administration tables.

#include <ostream>
#include <string>
#include <vector>

namespace nim::admin {

// The statements of a schema text: ";"-terminated, "--" comment lines left out.
std::vector<std::string> SchemaStatements(const std::string& schema);

// Creates `<root>/Varnel.mdb` with the tables of `schema`, readable by this
// user only, and the data source "VARNEL" over it. An existing database is
// left as it is (only the data source is checked). Progress and failures are
// written to `report`; false on failure, and a database it began is removed.
bool InstallAdminDatabase(const std::string& root, const std::string& schema, std::ostream& report);

// The console's macro database: the file and the data source the console
// reaches it through.
constexpr const char* kMacroDatabaseFile = "Macros.mdb";
constexpr const char* kMacroDataSource = "ZEVAZAVURI";

// The macro tables (Profiles, ProfileItem, Arguments) as statements.
std::vector<std::string> MacroSchemaStatements();

// Creates `<root>/Macros.mdb` with the macro tables, readable by this user
// only, and the data source "ZEVAZAVURI" over it, as InstallAdminDatabase
// does for the administration database. An existing file keeps its rows.
bool InstallMacroDatabase(const std::string& root, std::ostream& report);

}  // namespace nim::admin

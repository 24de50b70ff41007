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

}  // namespace nim::admin

#include "admin/db/installer.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "admin/db/data_source.h"
#include "admin/db/scoped_transaction.h"
#include "odbc/data_sources.h"
#include "odbc/odbc.h"
#include "text/ascii_case.h"

namespace nim::admin {
namespace {

// The path goes into a connect string; these would end or forge its attributes.
bool UsableInConnectString(const std::string& path) { return path.find_first_of(";{}") == std::string::npos; }

bool CreateTables(const std::string& path, const std::vector<std::string>& statements, std::ostream& report) {
  try {
    // The default rollback journal while building: the file is renamed
    // afterwards and must not leave a write-ahead log behind under its old
    // name. The data source switches it to WAL on every connect.
    odbc::Connection connection(std::string("DRIVER=") + kDriverName + ";Database=" + path +
                                ";Timeout=" + std::to_string(kBusyTimeoutMs));
    ScopedTransaction transaction(connection);
    for (const std::string& statement : statements) connection.Execute(statement);
    transaction.Commit();
    return true;
  } catch (const odbc::DbError& e) {
    report << "cannot create the tables of " << path << ": " << e.what() << "\n";
    return false;
  }
}

// Creates the database file at `path` with the tables of `statements`,
// unless it exists. False on failure, with nothing left behind.
bool CreateDatabaseFile(const std::string& root, const std::string& path,
                        const std::vector<std::string>& statements, std::ostream& report) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    report << path << " exists; its tables are left as they are\n";
    return true;
  }
  if (!fs::is_directory(root, ec)) {
    report << "the folder " << root << " does not exist\n";
    return false;
  }
  // Built under another name and renamed into place, so that an install
  // killed half-way never leaves a database without its tables.
  const std::string building = path + ".installing";
  const auto discard = [&building] {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(building + suffix, ignored);
  };
  discard();
  // The file is made private before the first byte of data reaches it.
  std::ofstream(building, std::ios::binary).close();
  fs::permissions(building, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec || !fs::exists(building)) {
    report << "cannot create " << building << "\n";
    discard();
    return false;
  }
  std::string reason;
  if (!RegisterDriver(&reason)) {
    report << reason << "\n";
    discard();
    return false;
  }
  if (!CreateTables(building, statements, report)) {
    discard();
    return false;
  }
  fs::rename(building, path, ec);
  if (ec) {
    report << "cannot move " << building << " to " << path << ": " << ec.message() << "\n";
    discard();
    return false;
  }
  report << "created " << path << "\n";
  return true;
}

// The absolute path of `file` in `root`; empty when it cannot be placed in a
// connect string.
std::string PlaceInRoot(const std::string& root, const std::string& file, std::ostream& report) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string path = fs::absolute(root, ec).lexically_normal().string() + "/" + file;
  if (ec || !UsableInConnectString(path)) {
    report << "cannot place the database at " << path << "\n";
    return std::string();
  }
  return path;
}

// Whether the driver manager lists a system data source of that name, in any case.
bool HasSystemDataSource(const std::string& wanted) {
  odbc::SystemDataSources sources;
  if (!sources.ready()) return false;
  std::string name;
  std::string description;
  while (sources.Next(&name, &description) == odbc::SystemDataSources::Step::kEntry) {
    if (text::IEquals(name, wanted)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> SchemaStatements(const std::string& schema) {
  std::vector<std::string> statements;
  std::istringstream lines(schema);
  std::string line;
  std::string current;
  while (std::getline(lines, line)) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line.compare(first, 2, "--") == 0) continue;
    current += line + "\n";
    const size_t last = line.find_last_not_of(" \t\r");
    if (line[last] == ';') {
      current.erase(current.find_last_of(';'));
      statements.push_back(current);
      current.clear();
    }
  }
  if (current.find_first_not_of(" \t\r\n") != std::string::npos) statements.push_back(current);
  return statements;
}

bool InstallAdminDatabase(const std::string& root, const std::string& schema, std::ostream& report) {
  const std::string path = PlaceInRoot(root, kDatabaseFile, report);
  if (path.empty() || !CreateDatabaseFile(root, path, SchemaStatements(schema), report)) return false;
  if (!CheckAdminDataSource(std::filesystem::path(path).parent_path().string())) {
    report << "the data source VARNEL could not be found or created\n";
    return false;
  }
  report << "data source VARNEL ready\n";
  return true;
}

std::vector<std::string> MacroSchemaStatements() {
  // Text columns TEXT and numbers INTEGER, in the order the console reads them.
  return {
      "CREATE TABLE Profiles (\n  ProfileName TEXT,\n  Description TEXT\n)",
      "CREATE INDEX Profiles_ProfileName ON Profiles (ProfileName)",
      "CREATE TABLE ProfileItem (\n  ProfileName TEXT,\n  IDNumber INTEGER,\n  ActionCode INTEGER,\n"
      "  DeviceClass TEXT,\n  DeviceName TEXT,\n  Critical INTEGER\n)",
      "CREATE INDEX ProfileItem_ProfileName ON ProfileItem (ProfileName)",
      "CREATE TABLE Arguments (\n  ProfileName TEXT,\n  IDNumber INTEGER,\n  ArgNo INTEGER,\n  Argument TEXT\n)",
      "CREATE INDEX Arguments_ProfileName ON Arguments (ProfileName, IDNumber)",
  };
}

bool InstallMacroDatabase(const std::string& root, std::ostream& report) {
  const std::string path = PlaceInRoot(root, kMacroDatabaseFile, report);
  if (path.empty() || !CreateDatabaseFile(root, path, MacroSchemaStatements(), report)) return false;
  // An entry that is there already is the administrator's: left alone.
  std::string reason;
  if (!HasSystemDataSource(kMacroDataSource) && !CreateDataSource(kMacroDataSource, path, &reason)) {
    report << "the data source " << kMacroDataSource << " could not be created: " << reason << "\n";
    return false;
  }
  report << "data source " << kMacroDataSource << " ready\n";
  return true;
}

}  // namespace nim::admin

#include "admin/installer.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "admin/data_source.h"
#include "admin/scoped_transaction.h"
#include "odbc/odbc.h"

namespace nim::admin {
namespace {

// The path goes into a connect string; these would end or forge its attributes.
bool UsableInConnectString(const std::string& path) { return path.find_first_of(";{}") == std::string::npos; }

bool CreateTables(const std::string& path, const std::string& schema, std::ostream& report) {
  try {
    // The default rollback journal while building: the file is renamed
    // afterwards and must not leave a write-ahead log behind under its old
    // name. The data source switches it to WAL on every connect.
    odbc::Connection connection(std::string("DRIVER=") + kDriverName + ";Database=" + path +
                                ";Timeout=" + std::to_string(kBusyTimeoutMs));
    ScopedTransaction transaction(connection);
    for (const std::string& statement : SchemaStatements(schema)) connection.Execute(statement);
    transaction.Commit();
    return true;
  } catch (const odbc::DbError& e) {
    report << "cannot create the tables of " << path << ": " << e.what() << "\n";
    return false;
  }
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
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string path = DatabasePath(fs::absolute(root, ec).lexically_normal().string());
  if (ec || !UsableInConnectString(path)) {
    report << "cannot place the database at " << path << "\n";
    return false;
  }
  if (fs::exists(path, ec)) {
    report << path << " exists; its tables are left as they are\n";
  } else {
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
    if (!CreateTables(building, schema, report)) {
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
  }
  if (!CheckAdminDataSource(fs::path(path).parent_path().string())) {
    report << "the data source VARNEL could not be found or created\n";
    return false;
  }
  report << "data source VARNEL ready\n";
  return true;
}

}  // namespace nim::admin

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
    odbc::Connection connection(std::string("DRIVER=") + kDriverName + ";Database=" + path +
                                ";JournalMode=WAL;Timeout=" + std::to_string(kBusyTimeoutMs));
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
    // The file is made private before the first byte of data reaches it.
    std::ofstream(path, std::ios::binary).close();
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    if (ec || !fs::exists(path)) {
      report << "cannot create " << path << "\n";
      return false;
    }
    std::string reason;
    if (!RegisterDriver(&reason)) {
      report << reason << "\n";
      fs::remove(path, ec);
      return false;
    }
    if (!CreateTables(path, schema, report)) {
      fs::remove(path, ec);
      fs::remove(path + "-wal", ec);
      fs::remove(path + "-shm", ec);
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

#pragma once
// The shipped tables, empty, in the test process's sandbox database.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admin/db/installer.h"
#include "odbc/odbc.h"
#include "support/odbc_sandbox.h"

namespace nim::admin::test {

// Both make the sandbox first: a servant made before it would fix the
// driver manager's configuration on the process's own.
inline std::string SandboxConnect() {
  nim::test::OdbcSandbox::Get();
  return odbc::DsnConnectString(nim::test::OdbcSandbox::DataSource());
}
inline std::string BrokenConnect() {
  nim::test::OdbcSandbox::Get();
  return odbc::DsnConnectString(nim::test::OdbcSandbox::BrokenDataSource());
}

// Drops and recreates every shipped table; returns a connection to the database.
inline std::unique_ptr<odbc::Connection> FreshAdminTables() {
  nim::test::OdbcSandbox::Get();
  std::ifstream in(ADMIN_SCHEMA, std::ios::binary);
  std::ostringstream schema;
  schema << in.rdbuf();
  auto db = std::make_unique<odbc::Connection>(SandboxConnect());
  const std::vector<std::string> statements = SchemaStatements(schema.str());
  const std::string create = "CREATE TABLE ";
  for (const std::string& sql : statements) {
    if (sql.compare(0, create.size(), create) != 0) continue;
    const std::string table = sql.substr(create.size(), sql.find_first_of(" (", create.size()) - create.size());
    db->Execute("DROP TABLE IF EXISTS " + table);
  }
  for (const std::string& sql : statements) db->Execute(sql);
  return db;
}

}  // namespace nim::admin::test

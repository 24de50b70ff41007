/*
 * Copies the system's driver list into a temporary folder, writes two data sources beside it and
 * points the driver manager there through the environment.
 */
#include "support/odbc_sandbox.h"

#include <cstdlib>
#include <stdexcept>

namespace nim::test {

OdbcSandbox& OdbcSandbox::Get() {
  // Built by the first call; if the constructor throws, the next call tries again.
  static OdbcSandbox sandbox;
  return sandbox;
}

OdbcSandbox::OdbcSandbox() : dir_("odbc") {
  const std::string drivers = ReadFile("/etc/odbcinst.ini");
  if (drivers.find("[SQLite3]") == std::string::npos) {
    throw std::runtime_error("the SQLite3 ODBC driver is not registered in /etc/odbcinst.ini");
  }
  dir_.Write("odbcinst.ini", drivers);
  dir_.Write("odbc.ini", std::string("[") + DataSource() + "]\nDriver=SQLite3\nDatabase=" + DatabasePath() +
                             "\nTimeout=2000\n\n[" + BrokenDataSource() +
                             "]\nDriver=SQLite3\nDatabase=" + dir_.File("missing/none.db") + "\n");
  setenv("ODBCSYSINI", dir_.path().c_str(), 1);
  setenv("ODBCINI", dir_.File("odbc.ini").c_str(), 1);
}

}  // namespace nim::test

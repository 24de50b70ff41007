#pragma once
#include <string>

#include "support/temp_dir.h"

namespace nim::test {

// A private ODBC configuration for the test process. The driver manager reads
// ODBCSYSINI and ODBCINI once, so the sandbox is made once per process, before
// the first ODBC call: a temporary folder with the system's driver list and
// two data sources over the SQLite driver, one working and one whose
// database cannot be opened.
class OdbcSandbox {
 public:
  static OdbcSandbox& Get();

  // A data source over an SQLite file in the sandbox; tests create their
  // own tables in it.
  static const char* DataSource() { return "NIMTEST"; }
  // A data source whose database lies in a folder that does not exist.
  static const char* BrokenDataSource() { return "NIMBROKEN"; }
  std::string DatabasePath() const { return dir_.File("nimtest.db"); }

 private:
  OdbcSandbox();
  TempDir dir_;
};

}  // namespace nim::test

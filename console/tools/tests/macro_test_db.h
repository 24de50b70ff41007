#pragma once
// The macro tables, as the install step makes them, in the test process's
// ODBC sandbox; emptied for each test. A write counter records every row
// written to Profiles, so a test can tell that nothing was written.

#include <string>

#include "odbc/odbc.h"

namespace nim::varnel::testing {

class MacroTestDb {
 public:
  MacroTestDb();
  // The sandbox's data source, which the store is pointed at.
  static const char* DataSource();
  static const char* BrokenDataSource();

  // Rows of a table, and the rows written to Profiles since the start.
  int Count(const std::string& table);
  int ProfileWrites() { return Count("ProfileWrites"); }
  // Makes the next insert of an argument with this text fail.
  void FailArgument(const std::string& text);
  nim::odbc::Connection& db() { return db_; }

 private:
  nim::odbc::Connection db_;
};

}  // namespace nim::varnel::testing

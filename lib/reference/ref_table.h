#pragma once
// The reference table "reftab" (scope, major code, minor code, value) of the
// administration database, read over ODBC. Codes are always bound as
// parameters, never pasted into the SQL text.

#include <memory>
#include <string>

namespace nim::odbc {
class Connection;
class Statement;
}  // namespace nim::odbc

namespace nim::reference {

class CRefTable {
 public:
  CRefTable();
  ~CRefTable();
  CRefTable(const CRefTable&) = delete;
  CRefTable& operator=(const CRefTable&) = delete;

  void SetDSN(const std::string& name) { dsn_ = name; }
  const std::string& DSN() const { return dsn_; }
  // "ODBC;DSN=VARNEL" while no data source is set, else "ODBC;DSN=" + name.
  std::string GetDefaultConnect() const;
  std::string GetDefaultSQL() const { return "[reftab]"; }

  // Connects (once) and selects the rows of the three codes, positioned on
  // the first; closes a result that is still open first. Throws
  // odbc::DbError when the data source cannot be reached or the query fails.
  void Open(const std::string& scope, const std::string& majorCode, const std::string& minorCode);
  bool IsOpen() const { return open_; }
  // True when the result holds no (further) row.
  bool IsEOF() const { return eof_; }
  void MoveNext();
  void Close();

  // The bound fields of the current row; empty after construction.
  std::string m_scope;
  std::string m_majorCode;
  std::string m_minorCode;
  std::string m_value;

 private:
  void ReadRow();

  std::string dsn_;
  std::unique_ptr<odbc::Connection> connection_;
  std::unique_ptr<odbc::Statement> statement_;
  bool open_ = false;
  bool eof_ = true;
};

// The data source of the reference table for the whole process (the key
// "_lookup_" of the section "ROUTERHOME"); empty means "VARNEL". Set when the
// sync engine is initialised, read by every lookup; guarded by its own lock.
void SetReferenceDataSource(const std::string& name);
std::string ReferenceDataSource();

// The rule language's reference lookup: the value of the first row of the
// three codes, or " " when no row matches or the value is empty. Writes the
// query to the error stream. Throws odbc::DbError on a database failure.
std::string LookupReference(const std::string& dataSource, const std::string& scope,
                            const std::string& majorCode, const std::string& minorCode);

}  // namespace nim::reference

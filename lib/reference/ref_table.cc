/*
 * Looks up one value by its three codes in a table read over ODBC, and keeps one data source name
 * for the whole process. LookupReference drives a CRefTable through SetDSN, Open, IsEOF and Close;
 * Open runs the query and has MoveNext load the first row into the public m_ fields. CRefTable
 * does not consult the process-wide name: it has to be handed in as dataSource, and an empty one
 * becomes "VARNEL" on connecting.
 */
#include "reference/ref_table.h"

#include <iostream>
#include <mutex>

#include "odbc/odbc.h"

namespace nim::reference {

namespace {

std::mutex& DataSourceLock() {
  static std::mutex lock;
  return lock;
}

std::string& DataSourceName() {
  static std::string name;  // guarded by DataSourceLock()
  return name;
}

constexpr const char* kSelect =
    "SELECT scope, major_code, minor_code, value FROM reftab "
    "WHERE scope = ? AND major_code = ? AND minor_code = ?";

}  // namespace

CRefTable::CRefTable() = default;
CRefTable::~CRefTable() = default;

std::string CRefTable::GetDefaultConnect() const {
  return "ODBC;DSN=" + (dsn_.empty() ? std::string("VARNEL") : dsn_);
}

void CRefTable::Open(const std::string& scope, const std::string& majorCode, const std::string& minorCode) {
  if (open_) Close();
  // The connection survives Close, so a name given to SetDSN after the first connect does not
  // redirect later queries.
  if (!connection_) {
    connection_ = std::make_unique<odbc::Connection>(odbc::DsnConnectString(dsn_.empty() ? "VARNEL" : dsn_));
  }
  if (!statement_) statement_ = std::make_unique<odbc::Statement>(*connection_, kSelect);
  statement_->BindText(1, scope);
  statement_->BindText(2, majorCode);
  statement_->BindText(3, minorCode);
  statement_->Execute();
  // Set only once Execute has returned: if it throws, IsOpen stays false and MoveNext fetches
  // nothing.
  open_ = true;
  MoveNext();
}

void CRefTable::MoveNext() {
  if (!open_ || !statement_->Fetch()) {
    eof_ = true;
    m_scope.clear();
    m_majorCode.clear();
    m_minorCode.clear();
    m_value.clear();
    return;
  }
  eof_ = false;
  ReadRow();
}

void CRefTable::ReadRow() {
  // Column numbers follow the SELECT list of kSelect, so both must change together. A NULL column
  // is read as an empty string.
  m_scope = statement_->GetText(1).value_or("");
  m_majorCode = statement_->GetText(2).value_or("");
  m_minorCode = statement_->GetText(3).value_or("");
  m_value = statement_->GetText(4).value_or("");
}

void CRefTable::Close() {
  if (open_) statement_->CloseCursor();
  // A fresh statement per open keeps no bound value of the last query.
  statement_.reset();
  open_ = false;
  eof_ = true;
}

void SetReferenceDataSource(const std::string& name) {
  std::lock_guard<std::mutex> hold(DataSourceLock());
  DataSourceName() = name;
}

std::string ReferenceDataSource() {
  std::lock_guard<std::mutex> hold(DataSourceLock());
  return DataSourceName();
}

std::string LookupReference(const std::string& dataSource, const std::string& scope,
                            const std::string& majorCode, const std::string& minorCode) {
  // The filter line shows what is looked up; the query itself binds the codes.
  std::cerr << "PyLookUp query string: scope='" << scope << "' AND major_code='" << majorCode
            << "' AND minor_code='" << minorCode << "'" << std::endl;
  CRefTable table;
  table.SetDSN(dataSource);
  table.Open(scope, majorCode, minorCode);
  std::string value = table.IsEOF() ? std::string() : table.m_value;
  table.Close();
  return value.empty() ? " " : value;
}

}  // namespace nim::reference

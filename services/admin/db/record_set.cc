/*
 * Builds SELECT, INSERT and DELETE text for one table, with a "?" for each value, and binds a
 * match to those marks. RecordSet prepares the text, binds, then executes, so the SQL builders and
 * BindMatch must walk the match in the same order. Column names given by a caller go through Find
 * before they reach a statement.
 */
#include "admin/db/record_set.h"

#include "odbc/odbc.h"

namespace nim::admin {

std::string AdminConnectString() { return odbc::DsnConnectString(kAdminDataSource); }

namespace detail {

// own_ is declared before connection_, so the connection exists when its address is taken.
TableAccess::TableAccess(std::string table, std::vector<Column> columns, const std::string& connect)
    : table_(std::move(table)),
      columns_(std::move(columns)),
      own_(std::make_unique<odbc::Connection>(connect)),
      connection_(own_.get()) {}

TableAccess::TableAccess(std::string table, std::vector<Column> columns, odbc::Connection& shared)
    : table_(std::move(table)), columns_(std::move(columns)), connection_(&shared) {}

// The comparison is case-sensitive, stricter than SQL: "dstype" does not find "DSType".
const TableAccess::Column& TableAccess::Find(const std::string& name) const {
  for (const Column& column : columns_) {
    if (column.name == name) return column;
  }
  // Column names come from our own code, never from outside; a wrong one is a bug
  // that must not turn into text spliced into a statement.
  throw odbc::DbError("table " + table_ + " has no column \"" + name + "\"");
}

std::string TableAccess::SelectSql(const Match& where, const std::vector<std::string>& orderBy) const {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < columns_.size(); ++i) sql += (i ? ", " : "") + columns_[i].name;
  sql += " FROM " + table_;
  for (size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : " WHERE ") + Find(where[i].first).name + " = ?";
  for (size_t i = 0; i < orderBy.size(); ++i) sql += (i ? ", " : " ORDER BY ") + Find(orderBy[i]).name;
  return sql;
}

std::string TableAccess::InsertSql() const {
  std::string sql = "INSERT INTO " + table_ + " (";
  std::string marks;
  for (size_t i = 0; i < columns_.size(); ++i) {
    sql += (i ? ", " : "") + columns_[i].name;
    marks += i ? ", ?" : "?";
  }
  return sql + ") VALUES (" + marks + ")";
}

// An empty match adds no WHERE, so the statement deletes every row of the table.
std::string TableAccess::DeleteSql(const Match& where) const {
  std::string sql = "DELETE FROM " + table_;
  for (size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : " WHERE ") + Find(where[i].first).name + " = ?";
  return sql;
}

// Two conditions bound from 1 take parameters 1 and 2 and return 3.
int TableAccess::BindMatch(odbc::Statement& statement, const Match& where, int first) const {
  int index = first;
  for (const auto& [name, value] : where) {
    switch (Find(name).kind) {
      case Kind::kText:
        statement.BindText(index, value);
        break;
      case Kind::kBinary:
        statement.BindBinary(index, value);
        break;
      case Kind::kFlag:
      case Kind::kNumber:
        // strtol yields 0 for text without leading digits, so a match on "" looks for 0.
        statement.BindInteger(index, std::strtol(value.c_str(), nullptr, 10));
        break;
    }
    ++index;
  }
  return index;
}

}  // namespace detail
}  // namespace nim::admin

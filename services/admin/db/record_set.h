#pragma once
// The record-set layer over ODBC: a table's rows as plain structs, read and
// written through explicit column lists with every value bound as a
// parameter. Failures throw odbc::DbError; each caller catches them and
// answers for itself.

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "admin/db/scoped_transaction.h"
#include "odbc/odbc.h"

namespace nim::admin {

// The administration data source and the connect string every record set
// uses unless it is given another connection.
constexpr const char* kAdminDataSource = "VARNEL";
std::string AdminConnectString();

// How a column is bound: text and binary as bytes, flags as 0/1, numbers.
template <class Row>
using ColumnMember = std::variant<std::string Row::*, bool Row::*, short Row::*, long Row::*>;

template <class Row>
struct ColumnBinding {
  const char* name;
  ColumnMember<Row> member;
  bool binary = false;
};

// Rows whose named columns equal the given values (a value for a number or
// flag column is its decimal text).
using Match = std::vector<std::pair<std::string, std::string>>;

namespace detail {

// The untyped part: statements built from checked column names only.
class TableAccess {
 public:
  enum class Kind { kText, kBinary, kFlag, kNumber };
  struct Column {
    std::string name;
    Kind kind;
  };

  TableAccess(std::string table, std::vector<Column> columns, const std::string& connect);
  TableAccess(std::string table, std::vector<Column> columns, odbc::Connection& shared);

  odbc::Connection& connection() { return *connection_; }
  const std::string& table() const { return table_; }

  // SELECT of every bound column; the caller binds `where` with BindMatch.
  std::string SelectSql(const Match& where, const std::vector<std::string>& orderBy) const;
  std::string InsertSql() const;
  std::string DeleteSql(const Match& where) const;
  // Binds the values of `where` from parameter `first` on; returns the next free index.
  int BindMatch(odbc::Statement& statement, const Match& where, int first) const;
  const std::vector<Column>& columns() const { return columns_; }

 private:
  const Column& Find(const std::string& name) const;

  std::string table_;
  std::vector<Column> columns_;
  std::unique_ptr<odbc::Connection> own_;
  odbc::Connection* connection_;
};

}  // namespace detail

// The record set of one table. A record set opened without a connection
// connects by itself; one given a connection shares it (it must outlive the
// record set). One thread at a time.
template <class Row>
class RecordSet {
 public:
  RecordSet(std::string table, std::vector<ColumnBinding<Row>> bindings, const std::string& connect)
      : bindings_(std::move(bindings)), access_(std::move(table), Columns(bindings_), connect) {}
  RecordSet(std::string table, std::vector<ColumnBinding<Row>> bindings, odbc::Connection& shared)
      : bindings_(std::move(bindings)), access_(std::move(table), Columns(bindings_), shared) {}

  // The rows that match, ordered by the given columns (byte order for text).
  std::vector<Row> Select(const Match& where = {}, const std::vector<std::string>& orderBy = {}) {
    odbc::Statement statement(access_.connection(), access_.SelectSql(where, orderBy));
    access_.BindMatch(statement, where, 1);
    statement.Execute();
    std::vector<Row> rows;
    while (statement.Fetch()) rows.push_back(ReadRow(statement));
    return rows;
  }

  void Add(const Row& row) {
    odbc::Statement statement(access_.connection(), access_.InsertSql());
    BindRow(statement, row);
    statement.Execute();
  }

  void Delete(const Match& where) {
    odbc::Statement statement(access_.connection(), access_.DeleteSql(where));
    access_.BindMatch(statement, where, 1);
    statement.Execute();
  }

  // Deletes the rows that match `key` and adds `rows`, as one transaction:
  // on any failure the previous rows stay.
  void Replace(const Match& key, const std::vector<Row>& rows) {
    ScopedTransaction transaction(access_.connection());
    Delete(key);
    for (const Row& row : rows) Add(row);
    transaction.Commit();
  }

  odbc::Connection& connection() { return access_.connection(); }

 private:
  static std::vector<detail::TableAccess::Column> Columns(const std::vector<ColumnBinding<Row>>& bindings) {
    using Kind = detail::TableAccess::Kind;
    std::vector<detail::TableAccess::Column> columns;
    for (const auto& b : bindings) {
      Kind kind = Kind::kNumber;
      if (std::holds_alternative<std::string Row::*>(b.member)) kind = b.binary ? Kind::kBinary : Kind::kText;
      if (std::holds_alternative<bool Row::*>(b.member)) kind = Kind::kFlag;
      columns.push_back({b.name, kind});
    }
    return columns;
  }

  Row ReadRow(odbc::Statement& statement) const {
    Row row{};
    int column = 1;
    for (const auto& b : bindings_) {
      if (auto text = std::get_if<std::string Row::*>(&b.member)) {
        auto value = b.binary ? statement.GetBinary(column) : statement.GetText(column);
        row.*(*text) = value ? *value : std::string();
      } else {
        const auto value = statement.GetText(column);
        const long number = value && !value->empty() ? std::strtol(value->c_str(), nullptr, 10) : 0;
        if (auto flag = std::get_if<bool Row::*>(&b.member)) row.*(*flag) = number != 0;
        if (auto small = std::get_if<short Row::*>(&b.member)) row.*(*small) = static_cast<short>(number);
        if (auto wide = std::get_if<long Row::*>(&b.member)) row.*(*wide) = number;
      }
      ++column;
    }
    return row;
  }

  void BindRow(odbc::Statement& statement, const Row& row) const {
    int index = 1;
    for (const auto& b : bindings_) {
      if (auto text = std::get_if<std::string Row::*>(&b.member)) {
        if (b.binary) {
          statement.BindBinary(index, row.*(*text));
        } else {
          statement.BindText(index, row.*(*text));
        }
      } else if (auto flag = std::get_if<bool Row::*>(&b.member)) {
        statement.BindInteger(index, row.*(*flag) ? 1 : 0);
      } else if (auto small = std::get_if<short Row::*>(&b.member)) {
        statement.BindInteger(index, row.*(*small));
      } else if (auto wide = std::get_if<long Row::*>(&b.member)) {
        statement.BindInteger(index, row.*(*wide));
      }
      ++index;
    }
  }

  std::vector<ColumnBinding<Row>> bindings_;
  detail::TableAccess access_;
};

}  // namespace nim::admin

#pragma once
// A thin layer over the ODBC driver manager (unixODBC here): one connection,
// prepared statements whose values are always bound as parameters, and text
// and binary columns read whole. Failures throw DbError, the way database record sets
// report them to their callers.

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>

namespace nim::odbc {

class DbError : public std::runtime_error {
 public:
  DbError(const std::string& what, std::string sqlState = {})
      : std::runtime_error(what), sql_state_(std::move(sqlState)) {}
  // Five-character SQLSTATE of the first diagnostic record, empty when none.
  const std::string& sql_state() const { return sql_state_; }

 private:
  std::string sql_state_;
};

// The connect string with every password value replaced by "***", for
// messages and logs.
std::string RedactConnectString(const std::string& connect);

// Builds "DSN=<name>" after checking that the name cannot smuggle further
// attributes into the connect string.
std::string DsnConnectString(const std::string& dsn);

class Statement;

// One connection to a data source. Not shared between threads: each user
// opens its own.
class Connection {
 public:
  // Connects without prompting; throws DbError when the data source cannot
  // be reached within loginTimeoutSeconds (0 leaves the driver's default).
  explicit Connection(const std::string& connectString, int loginTimeoutSeconds = 10);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a statement that returns no rows, binding each value in order.
  void Execute(const std::string& sql, std::initializer_list<std::string> params = {});

  // Manual transactions: SetAutoCommit(false), work, then Commit or Rollback.
  void SetAutoCommit(bool on);
  bool auto_commit() const { return auto_commit_; }
  void Commit();
  void Rollback();

  void* native_handle() const { return dbc_; }

 private:
  void* env_ = nullptr;
  void* dbc_ = nullptr;
  bool connected_ = false;
  bool auto_commit_ = true;
};

// A prepared statement on a connection; the connection must outlive it.
class Statement {
 public:
  Statement(Connection& connection, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds parameter number `index` (from 1) as text; the value is copied and
  // kept until the statement goes.
  void BindText(int index, const std::string& value);
  // Binds bytes, 0x00 included, for a binary column.
  void BindBinary(int index, const std::string& bytes);
  void BindInteger(int index, long value);
  void Execute();
  // Moves to the next row; false after the last one.
  bool Fetch();
  // Column `column` (from 1) of the current row as text; nullopt for NULL.
  std::optional<std::string> GetText(int column);
  // Column `column` of the current row as bytes; nullopt for NULL.
  std::optional<std::string> GetBinary(int column);
  // Whether the driver describes the column as binary, for callers that
  // read any column.
  bool IsBinaryColumn(int column);
  // The number of columns of the result; 0 for a statement without one.
  int ColumnCount();
  // Closes the open cursor so the statement can run again.
  void CloseCursor();

 private:
  void* stmt_ = nullptr;
  std::deque<std::string> values_;  // deque: bound addresses must stay put
  std::deque<long> lengths_;
  std::deque<long> integers_;
};

}  // namespace nim::odbc

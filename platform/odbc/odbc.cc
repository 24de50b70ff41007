/*
 * Wraps ODBC connections and prepared statements so that a failing call becomes a DbError carrying
 * the diagnostic text and the first SQLSTATE. A Connection owns the environment and connection
 * handles; a Statement is allocated on it and owns its own handle, so statements must be gone
 * before their connection is. The usual path is prepare, bind, Execute, then Fetch and the column
 * getters for each row. Check sends nearly every return code to Throw, and places where a failure
 * or SQL_NO_DATA is an ordinary answer deal with it first.
 */
#include "odbc/odbc.h"

#include <sql.h>
#include <sqlext.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "text/ascii_case.h"

namespace nim::odbc {

static_assert(std::is_same_v<SQLLEN, long>, "length indicators are kept as long");

namespace {

// Collects the diagnostic records of a handle into one message.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string* firstState) {
  std::string text;
  // Records are numbered from 1 and read until none is left, giving text such as "08001: first;
  // HY000: second". With no record the text is empty and firstState is not touched.
  for (SQLSMALLINT rec = 1;; ++rec) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR message[512] = {0};
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRec(type, handle, rec, state, &native, message,
                                       static_cast<SQLSMALLINT>(sizeof message), &length);
    if (!SQL_SUCCEEDED(rc)) break;
    if (rec == 1 && firstState) *firstState = reinterpret_cast<char*>(state);
    if (!text.empty()) text += "; ";
    text += reinterpret_cast<char*>(state);
    text += ": ";
    text += reinterpret_cast<char*>(message);
  }
  return text;
}

// Drivers such as the SQLite one load the driver manager's installer library
// on every connect to read their data-source settings and unload it after;
// each unload leaks the library's settings cache. Holding it loaded for the
// life of the process makes their loads share one copy.
void PinInstallerLibrary() {
  // The static is initialised once, even when several threads connect together. RTLD_NODELETE
  // keeps the library mapped whatever closes follow. If neither name loads, the pointer is null
  // and connecting goes on without the pin.
  static void* const pinned = [] {
    void* h = dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_NODELETE);
    if (!h) h = dlopen("libodbcinst.so", RTLD_NOW | RTLD_NODELETE);
    return h;
  }();
  (void)pinned;
}

// The diagnostics must be read before any other call on the same handle, since a new call clears
// them. A null handle gives the bare message and an empty state.
[[noreturn]] void Throw(const std::string& what, SQLSMALLINT type, SQLHANDLE handle) {
  std::string state;
  std::string diag = handle ? Diagnostics(type, handle, &state) : std::string();
  throw DbError(diag.empty() ? what : what + ": " + diag, state);
}

// SQL_SUCCESS_WITH_INFO passes as success. SQL_NO_DATA does not, so callers for whom it is normal
// must test for it before coming here.
void Check(SQLRETURN rc, const char* what, SQLSMALLINT type, SQLHANDLE handle) {
  if (!SQL_SUCCEEDED(rc)) Throw(what, type, handle);
}

}  // namespace

// Rebuilds the string part by part so it can appear in error messages: "DSN=a;PWD=x" becomes
// "DSN=a;PWD=***". Keys are compared without regard to case but keep their own spelling in the
// output.
std::string RedactConnectString(const std::string& connect) {
  std::string out;
  size_t pos = 0;
  while (pos <= connect.size()) {
    size_t end = connect.find(';', pos);
    if (end == std::string::npos) end = connect.size();
    std::string part = connect.substr(pos, end - pos);
    const size_t eq = part.find('=');
    if (eq != std::string::npos) {
      const std::string key = text::AsciiLowerCopy(part.substr(0, eq));
      if (key == "pwd" || key == "password") part = part.substr(0, eq + 1) + "***";
    }
    out += part;
    if (end < connect.size()) out += ';';
    pos = end + 1;
  }
  return out;
}

std::string DsnConnectString(const std::string& dsn) {
  // These characters have a meaning in a connect string: a name like "a;UID=b" would add a second
  // attribute instead of naming a source.
  if (dsn.empty() || dsn.find_first_of(";{}=") != std::string::npos) {
    throw DbError("invalid data source name \"" + dsn + "\"");
  }
  return "DSN=" + dsn;
}

Connection::Connection(const std::string& connectString, int loginTimeoutSeconds) {
  PinInstallerLibrary();
  SQLHANDLE env = SQL_NULL_HANDLE;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    throw DbError("cannot allocate an ODBC environment");
  }
  env_ = env;
  // The destructor does not run for an object whose constructor throws, so the handles made so far
  // are freed here. The version has to be set before a connection can be allocated on the
  // environment.
  try {
    Check(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
          "cannot select ODBC 3", SQL_HANDLE_ENV, env);
    SQLHANDLE dbc = SQL_NULL_HANDLE;
    Check(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc), "cannot allocate a connection", SQL_HANDLE_ENV, env);
    // Stored at once, so that the catch block frees it if connecting fails.
    dbc_ = dbc;
    if (loginTimeoutSeconds > 0) {
      // A driver that does not support the attribute only loses the bound.
      SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(loginTimeoutSeconds)), 0);
    }
    SQLCHAR out[1024];
    SQLSMALLINT outLength = 0;
    const SQLRETURN rc = SQLDriverConnect(
        dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(connectString.c_str())),
        SQL_NTS, out, static_cast<SQLSMALLINT>(sizeof out), &outLength, SQL_DRIVER_NOPROMPT);
    Check(rc, ("cannot connect to \"" + RedactConnectString(connectString) + "\"").c_str(),
          SQL_HANDLE_DBC, dbc);
    connected_ = true;
  } catch (...) {
    if (dbc_) SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    throw;
  }
}

// The order is fixed by ODBC: a connection must be disconnected before its handle is freed, and an
// environment can be freed only after its connections.
Connection::~Connection() {
  if (connected_) SQLDisconnect(dbc_);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

// Parameters go in as text, the first one to marker 1. The statement lives only for this call, so
// any rows it produces are dropped.
void Connection::Execute(const std::string& sql, std::initializer_list<std::string> params) {
  Statement st(*this, sql);
  int index = 1;
  for (const auto& p : params) st.BindText(index++, p);
  st.Execute();
}

void Connection::SetAutoCommit(bool on) {
  Check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0),
        "cannot change auto-commit", SQL_HANDLE_DBC, dbc_);
  // Reached only when the driver accepted the change, so the flag keeps its old value after a
  // failure.
  auto_commit_ = on;
}

void Connection::Commit() {
  Check(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_COMMIT), "commit failed", SQL_HANDLE_DBC, dbc_);
}

void Connection::Rollback() {
  Check(SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK), "rollback failed", SQL_HANDLE_DBC, dbc_);
}

Statement::Statement(Connection& connection, const std::string& sql) {
  SQLHANDLE stmt = SQL_NULL_HANDLE;
  Check(SQLAllocHandle(SQL_HANDLE_STMT, connection.native_handle(), &stmt), "cannot allocate a statement",
        SQL_HANDLE_DBC, connection.native_handle());
  stmt_ = stmt;
  const SQLRETURN rc = SQLPrepare(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
  if (!SQL_SUCCEEDED(rc)) {
    std::string state;
    // The diagnostics belong to the handle and vanish with it, so they are collected before it is
    // freed. It must be freed here because the destructor will not run.
    const std::string diag = Diagnostics(SQL_HANDLE_STMT, stmt, &state);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    throw DbError("cannot prepare \"" + sql + "\": " + diag, state);
  }
}

Statement::~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }

// The driver gets addresses, not copies, and reads them only at SQLExecute. The value and its
// length are therefore kept in the statement, and must stay at the same address until it has run.
void Statement::BindText(int index, const std::string& value) {
  values_.push_back(value);
  std::string& stored = values_.back();
  lengths_.push_back(static_cast<SQLLEN>(stored.size()));
  SQLLEN& length = lengths_.back();
  // Drivers may refuse a column size of 0, so an empty string declares 1. Its length stays 0,
  // which sends an empty value and not NULL.
  const SQLULEN columnSize = stored.empty() ? 1 : stored.size();
  Check(SQLBindParameter(stmt_, static_cast<SQLUSMALLINT>(index), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                         columnSize, 0, const_cast<char*>(stored.data()), length, &length),
        "cannot bind a parameter", SQL_HANDLE_STMT, stmt_);
}

// Bound by address like BindText. The explicit length lets zero bytes inside the value through.
void Statement::BindBinary(int index, const std::string& bytes) {
  values_.push_back(bytes);
  std::string& stored = values_.back();
  lengths_.push_back(static_cast<SQLLEN>(stored.size()));
  SQLLEN& length = lengths_.back();
  const SQLULEN columnSize = stored.empty() ? 1 : stored.size();
  Check(SQLBindParameter(stmt_, static_cast<SQLUSMALLINT>(index), SQL_PARAM_INPUT, SQL_C_BINARY,
                         SQL_LONGVARBINARY, columnSize, 0, const_cast<char*>(stored.data()), length, &length),
        "cannot bind a binary parameter", SQL_HANDLE_STMT, stmt_);
}

void Statement::BindInteger(int index, long value) {
  integers_.push_back(value);
  long& stored = integers_.back();
  Check(SQLBindParameter(stmt_, static_cast<SQLUSMALLINT>(index), SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0,
                         0, &stored, 0, nullptr),
        "cannot bind an integer parameter", SQL_HANDLE_STMT, stmt_);
}

void Statement::Execute() {
  const SQLRETURN rc = SQLExecute(stmt_);
  // A searched update or delete that touches no row answers SQL_NO_DATA.
  if (rc == SQL_NO_DATA) return;
  Check(rc, "statement failed", SQL_HANDLE_STMT, stmt_);
}

bool Statement::Fetch() {
  const SQLRETURN rc = SQLFetch(stmt_);
  // Tested before Check, which would turn the normal end of the rows into an exception.
  if (rc == SQL_NO_DATA) return false;
  Check(rc, "fetch failed", SQL_HANDLE_STMT, stmt_);
  return true;
}

// SQL NULL gives nullopt, which differs from an empty string. Long values arrive in parts: 1200
// bytes are appended as 511, 511 and 178, while the indicator tells what was left before each
// part: 1200, 689, 178.
std::optional<std::string> Statement::GetText(int column) {
  std::string value;
  char buffer[512];
  for (;;) {
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, buffer,
                                    sizeof buffer, &indicator);
    if (rc == SQL_NO_DATA) break;  // every part already read
    Check(rc, "cannot read a column", SQL_HANDLE_STMT, stmt_);
    if (indicator == SQL_NULL_DATA) return std::nullopt;
    // Each part but the last fills the buffer less its terminating zero.
    const size_t avail = sizeof buffer - 1;
    const bool unknown = indicator == SQL_NO_TOTAL || indicator < 0;
    // SQL_SUCCESS_WITH_INFO alone may be an unrelated warning, so a known length must also exceed
    // what the buffer holds before another part is read.
    const bool more = rc == SQL_SUCCESS_WITH_INFO && (unknown || indicator > static_cast<SQLLEN>(avail));
    if (more) {
      value.append(buffer, avail);
      continue;
    }
    value.append(buffer, unknown ? std::strlen(buffer) : std::min(avail, static_cast<size_t>(indicator)));
    break;
  }
  return value;
}

// Works in parts like GetText, but with the whole buffer as data: 5000 bytes come as 4096 and then
// 904. A value of exactly 4096 bytes fits, answers SQL_SUCCESS and ends after one part.
std::optional<std::string> Statement::GetBinary(int column) {
  std::string value;
  char buffer[4096];
  for (;;) {
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(column), SQL_C_BINARY, buffer,
                                    sizeof buffer, &indicator);
    if (rc == SQL_NO_DATA) break;  // every part already read
    Check(rc, "cannot read a binary column", SQL_HANDLE_STMT, stmt_);
    if (indicator == SQL_NULL_DATA) return std::nullopt;
    // Binary parts carry no terminating zero: a full buffer means more may follow.
    const bool unknown = indicator == SQL_NO_TOTAL || indicator < 0;
    const size_t got = unknown ? sizeof buffer : std::min(sizeof buffer, static_cast<size_t>(indicator));
    value.append(buffer, got);
    if (rc != SQL_SUCCESS_WITH_INFO) break;
  }
  return value;
}

// Goes by the type the driver reports for the column, not by its contents. A column name too long
// for the buffer is only cut short with a warning, which Check accepts.
bool Statement::IsBinaryColumn(int column) {
  SQLCHAR name[256];
  SQLSMALLINT nameLength = 0;
  SQLSMALLINT type = 0;
  SQLULEN size = 0;
  SQLSMALLINT digits = 0;
  SQLSMALLINT nullable = 0;
  Check(SQLDescribeCol(stmt_, static_cast<SQLUSMALLINT>(column), name, static_cast<SQLSMALLINT>(sizeof name),
                       &nameLength, &type, &size, &digits, &nullable),
        "cannot describe a column", SQL_HANDLE_STMT, stmt_);
  return type == SQL_BINARY || type == SQL_VARBINARY || type == SQL_LONGVARBINARY;
}

// A statement that yields no result set, such as an update, counts 0 columns.
int Statement::ColumnCount() {
  SQLSMALLINT count = 0;
  Check(SQLNumResultCols(stmt_, &count), "cannot count the columns", SQL_HANDLE_STMT, stmt_);
  return count;
}

// Drops the rows not yet fetched but keeps the prepared statement and its bindings, so it can be
// executed again. Closing when no cursor is open does no harm.
void Statement::CloseCursor() { SQLFreeStmt(stmt_, SQL_CLOSE); }

}  // namespace nim::odbc

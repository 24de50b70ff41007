/*
 * Runs SQL text over one ODBC connection and turns each odbc::DbError into a return code plus a
 * saved message. ExecuteSQL leaves its statement open, Fetch steps through that statement's rows,
 * and GetColumn reads from the current row through a per-row cache. Replacing the statement or
 * moving to another row empties the cache, so a value cannot outlive its row.
 */
#include "admin/db/sql_query.h"

#include "admin/db/scoped_transaction.h"
#include "odbc/odbc.h"

namespace nim::admin {
namespace {

constexpr int kLoginTimeoutSeconds = 5;

std::string WithoutTrailingSpace(std::string text) {
  // "ab \r\n" has its last kept character at index 1, so erasing starts at 2 and leaves "ab"; text
  // of white space alone gives npos and becomes empty.
  const size_t end = text.find_last_not_of(" \t\r\n\v\f");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

}  // namespace

CSQLQuery::CSQLQuery(const std::string& dataSource) {
  try {
    connection_ = std::make_unique<odbc::Connection>(odbc::DsnConnectString(dataSource), kLoginTimeoutSeconds);
  } catch (const odbc::DbError& e) {
    Fail(e.what());
  }
}

CSQLQuery::~CSQLQuery() {
  // The open statement goes before an unfinished transaction rolls back.
  statement_.reset();
  // Its rollback still uses the connection, a member destroyed only after this body.
  transaction_.reset();
}

int CSQLQuery::BeginTransaction() {
  if (!connection_) return kInvalidHandle;
  // Refused rather than nested: a ScopedTransaction opened now would join the first, and its
  // Commit would do nothing.
  if (transaction_) return kError;
  try {
    transaction_ = std::make_unique<ScopedTransaction>(*connection_);
    return kSuccess;
  } catch (const odbc::DbError& e) {
    Fail(e.what());
    return kError;
  }
}

int CSQLQuery::CommitTransaction() {
  if (!transaction_) return connection_ ? kError : kInvalidHandle;
  statement_.reset();
  columns_.clear();
  // Moved out so that the member is empty whatever the commit does; the local's destructor then
  // restores auto-commit, and BeginTransaction can be called again.
  std::unique_ptr<ScopedTransaction> transaction = std::move(transaction_);
  try {
    transaction->Commit();
    return kSuccess;
  } catch (const odbc::DbError& e) {
    Fail(e.what());
    return kError;
  }
}

void CSQLQuery::Fail(const std::string& text) { last_error_ = text; }

int CSQLQuery::ExecuteSQL(const std::string& sql, const std::vector<std::string>& params) {
  // Dropped before anything can fail, so Fetch never returns rows of an earlier query.
  statement_.reset();
  columns_.clear();
  last_sql_ = sql;
  if (!connection_) return kInvalidHandle;
  try {
    statement_ = std::make_unique<odbc::Statement>(*connection_, sql);
    int index = 1;
    for (const std::string& value : params) statement_->BindText(index++, value);
    statement_->Execute();
    return kSuccess;
  } catch (const odbc::DbError& e) {
    statement_.reset();
    Fail(e.what());
    return kError;
  }
}

int CSQLQuery::Fetch() {
  columns_.clear();
  if (!statement_) return connection_ ? kError : kInvalidHandle;
  try {
    return statement_->Fetch() ? kSuccess : kNoData;
  } catch (const odbc::DbError& e) {
    Fail(e.what());
    return kError;
  }
}

std::string CSQLQuery::GetColumn(int n) {
  const auto cached = columns_.find(n);
  if (cached != columns_.end()) return cached->second;
  if (!statement_) return std::string();
  std::string text;
  try {
    const bool binary = statement_->IsBinaryColumn(n);
    const auto value = binary ? statement_->GetBinary(n) : statement_->GetText(n);
    if (value) text = binary ? *value : WithoutTrailingSpace(*value);
  } catch (const odbc::DbError& e) {
    Fail(e.what());
    return std::string();
  }
  // NULL is cached as "" too, while a failed read is not cached and is tried again.
  columns_[n] = text;
  return text;
}

// Success does not clear the text, so the return code alone tells whether the latest call failed.
std::string CSQLQuery::GetLastError() const { return last_error_.empty() ? std::string() : "  " + last_error_; }

}  // namespace nim::admin

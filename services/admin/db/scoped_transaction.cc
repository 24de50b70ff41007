#include "admin/db/scoped_transaction.h"

namespace nim::admin {

ScopedTransaction::ScopedTransaction(odbc::Connection& connection)
    : connection_(connection), joined_(!connection.auto_commit()) {
  if (!joined_) connection_.SetAutoCommit(false);
}

ScopedTransaction::~ScopedTransaction() {
  if (joined_) return;
  // A destructor must not throw; a connection that cannot roll back is lost
  // anyway and its open transaction ends with it.
  try {
    if (!done_) connection_.Rollback();
  } catch (const odbc::DbError&) {
  }
  try {
    connection_.SetAutoCommit(true);
  } catch (const odbc::DbError&) {
  }
}

void ScopedTransaction::Commit() {
  if (joined_) return;
  try {
    connection_.Commit();
  } catch (const odbc::DbError&) {
    try {
      connection_.Rollback();
    } catch (const odbc::DbError&) {
    }
    done_ = true;
    throw;
  }
  done_ = true;
}

}  // namespace nim::admin

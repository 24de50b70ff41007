#pragma once
// One unit of work on a connection: every delete-then-insert runs inside one,
// so that a failure half-way leaves the rows as they were.

#include "odbc/odbc.h"

namespace nim::admin {

// Switches the connection to manual commits for its life. Commit() makes the
// work durable; leaving the scope without it rolls the work back. Either way
// the connection returns to auto-commit. A scope opened while another is
// open on the same connection joins it: its work commits or rolls back with
// the outer scope's.
class ScopedTransaction {
 public:
  explicit ScopedTransaction(odbc::Connection& connection);
  ~ScopedTransaction();
  ScopedTransaction(const ScopedTransaction&) = delete;
  ScopedTransaction& operator=(const ScopedTransaction&) = delete;

  // Throws odbc::DbError when the commit fails; the work is then rolled back.
  void Commit();

 private:
  odbc::Connection& connection_;
  bool joined_ = false;
  bool done_ = false;
};

}  // namespace nim::admin

#pragma once
// The connection and transaction of one servant operation. A define opens a
// unit; the sister delete that it calls through the servant on the same
// thread finds the unit and works inside its transaction, so that the
// delete and the inserts commit or roll back together.

#include <memory>
#include <optional>
#include <string>

#include "admin/db/scoped_transaction.h"
#include "odbc/odbc.h"

namespace nim::admin {

class UnitOfWork {
 public:
  // Connects and begins the transaction; the unit is this thread's for
  // `owner` until it goes. Throws odbc::DbError when it cannot connect.
  UnitOfWork(const void* owner, const std::string& connect);
  // Rolls back unless committed.
  ~UnitOfWork();
  UnitOfWork(const UnitOfWork&) = delete;
  UnitOfWork& operator=(const UnitOfWork&) = delete;

  odbc::Connection& connection() { return *connection_; }
  void Commit();

 private:
  friend class OperationConnection;
  const void* owner_;
  UnitOfWork* previous_;
  std::unique_ptr<odbc::Connection> connection_;
  std::optional<ScopedTransaction> transaction_;
};

// The connection of the unit `owner` runs on this thread, or else one of
// its own.
class OperationConnection {
 public:
  OperationConnection(const void* owner, const std::string& connect);
  odbc::Connection& get() { return *connection_; }

 private:
  std::unique_ptr<odbc::Connection> own_;
  odbc::Connection* connection_;
};

}  // namespace nim::admin

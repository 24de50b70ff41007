#pragma once
// The administration database connection the configuration reads share.
// The driver's connections are not for concurrent use, so every use holds
// the connection's lock for its whole run.

#include <memory>
#include <mutex>
#include <string>

#include "odbc/odbc.h"

namespace nim::admin {

// lock_ guards connection_ and every use of it.
class SharedConnection {
 public:
  explicit SharedConnection(std::string connect);
  ~SharedConnection();
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  // The connection, locked for the life of the lease.
  class Lease {
   public:
    odbc::Connection* connection() const { return connection_; }
    explicit operator bool() const { return connection_ != nullptr; }
    // A connection that failed during the lease is opened afresh by the next.
    void Discard();

   private:
    friend class SharedConnection;
    Lease(SharedConnection& owner, std::unique_lock<std::mutex> held, odbc::Connection* connection)
        : owner_(&owner), held_(std::move(held)), connection_(connection) {}
    SharedConnection* owner_;
    std::unique_lock<std::mutex> held_;
    odbc::Connection* connection_;
  };

  // Opens the connection on first use (and after a failed open or a
  // discard); a lease without a connection when it cannot be opened, with
  // "Could not open Configuration database!" logged.
  Lease Open();

 private:
  const std::string connect_;
  std::mutex lock_;
  std::unique_ptr<odbc::Connection> connection_;
};

}  // namespace nim::admin

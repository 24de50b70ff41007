/*
 * Opens one database connection when it is first needed and lends it to one caller at a time. The
 * mutex travels inside the Lease, so a thread must let its lease go before it calls Open again.
 */
#include "admin/config/shared_connection.h"

#include <exception>
#include <utility>

#include "protocol/messenger.h"

namespace nim::admin {

SharedConnection::SharedConnection(std::string connect) : connect_(std::move(connect)) {}

SharedConnection::~SharedConnection() = default;

void SharedConnection::Lease::Discard() {
  if (connection_ == nullptr) return;
  // The lease still holds the lock here, so no other user can have the connection being destroyed.
  owner_->connection_.reset();
  connection_ = nullptr;
}

SharedConnection::Lease SharedConnection::Open() {
  std::unique_lock<std::mutex> held(lock_);
  if (!connection_) {
    try {
      connection_ = std::make_unique<odbc::Connection>(connect_);
    } catch (const std::exception&) {
      protocol::ConvertMessage(protocol::msg::MSG_ERROR, "%s", "Could not open Configuration database!");
      return Lease(*this, std::move(held), nullptr);
    }
  }
  return Lease(*this, std::move(held), connection_.get());
}

}  // namespace nim::admin

/*
 * Keeps a per-thread stack of open units, linked through previous_, so that nested calls can find
 * the transaction of their owner. Units must end in reverse order of their creation, on the thread
 * that made them.
 */
#include "admin/config/unit_of_work.h"

namespace nim::admin {
namespace {

thread_local UnitOfWork* t_current = nullptr;

}  // namespace

UnitOfWork::UnitOfWork(const void* owner, const std::string& connect)
    : owner_(owner), previous_(t_current), connection_(std::make_unique<odbc::Connection>(connect)) {
  transaction_.emplace(*connection_);
  // Done last: if connecting or beginning throws, the thread's stack is unchanged.
  t_current = this;
}

UnitOfWork::~UnitOfWork() {
  t_current = previous_;
  transaction_.reset();
}

void UnitOfWork::Commit() { transaction_->Commit(); }

OperationConnection::OperationConnection(const void* owner, const std::string& connect) : connection_(nullptr) {
  for (UnitOfWork* unit = t_current; unit != nullptr; unit = unit->previous_) {
    if (unit->owner_ == owner) {
      connection_ = unit->connection_.get();
      return;
    }
  }
  own_ = std::make_unique<odbc::Connection>(connect);
  connection_ = own_.get();
}

}  // namespace nim::admin

/*
 * Keeps incoming message texts in a list shared with whoever else holds the pointer, and mail
 * targets in a table of its own. Messages arrive in batches and push out the oldest once the list
 * is full; targets are merged by IDNumber. Each store has its own mutex, and no method here takes
 * both.
 */
#include "admin/gw_msg_listener_impl.h"

#include <algorithm>
#include <utility>

namespace nim::admin {

GWMsgListener_impl::GWMsgListener_impl(std::shared_ptr<GWMessageList> messages) : messages_(std::move(messages)) {
  // The list can outlive a listener, so a new one drops what it finds there.
  std::lock_guard<std::mutex> lock(messages_->lock);
  messages_->messages.clear();
}

GWMsgListener_impl::~GWMsgListener_impl() = default;

void GWMsgListener_impl::ReceiveMessages(const vizideru::msgList& batch) {
  for (CORBA::ULong i = 0; i < batch.length(); ++i) {
    const char* text = batch[i].in();
    // Taken per message, so other users of the list can get in between two messages of a batch.
    std::lock_guard<std::mutex> lock(messages_->lock);
    if (messages_->messages.size() >= kMaxMessages) messages_->messages.pop_front();
    messages_->messages.emplace_back(text != nullptr ? text : "");
  }
}

bool GWMsgListener_impl::ClearMessages() {
  std::lock_guard<std::mutex> lock(messages_->lock);
  messages_->messages.clear();
  return true;
}

void GWMsgListener_impl::ListMailTargets(std::vector<Nim::MailTarget>& out) {
  std::lock_guard<std::mutex> lock(targets_lock_);
  out = targets_;
}

bool GWMsgListener_impl::SaveMailTargets(const Nim::MailTargetSeq& targets) {
  std::lock_guard<std::mutex> lock(targets_lock_);
  for (CORBA::ULong i = 0; i < targets.length(); ++i) {
    const Nim::MailTarget& target = targets[i];
    // Skipped without affecting the result, which is true regardless.
    if (target.IDNumber == 0) continue;
    auto held = std::find_if(targets_.begin(), targets_.end(),
                             [&](const Nim::MailTarget& t) { return t.IDNumber == target.IDNumber; });
    // An ID repeated within one batch is appended first, then updated in place.
    if (held == targets_.end()) {
      targets_.push_back(target);
      continue;
    }
    // The console's editing marks stay with the held target.
    const CORBA::Boolean dirty = held->bDirty;
    // Both marks must be read before the assignment overwrites them.
    const CORBA::Boolean deleted = held->bDeleted;
    *held = target;
    held->bDirty = dirty;
    held->bDeleted = deleted;
  }
  return true;
}

void GWMsgListener_impl::RemoveMailTarget(const Nim::MailTarget& target) {
  std::lock_guard<std::mutex> lock(targets_lock_);
  targets_.erase(std::remove_if(targets_.begin(), targets_.end(),
                                [&](const Nim::MailTarget& t) { return t.IDNumber == target.IDNumber; }),
                 targets_.end());
}

}  // namespace nim::admin

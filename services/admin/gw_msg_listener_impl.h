#pragma once
// GWMsgListener_impl: the administration service's listener at the monitor.
// It keeps the latest system messages in memory for GetGWMessages and the
// console's mail targets; storing both in the database and mailing are not
// built yet.

#include <vizideru.hh>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admin/admin_idl.h"

namespace nim::admin {

// The latest system messages, oldest first. `lock` guards `messages`; the
// listener and the ConfigMgr servant share the list, so it lives as long as
// the longer lived of the two.
struct GWMessageList {
  std::mutex lock;
  std::deque<std::string> messages;
};

// targets_lock_ guards targets_.
class GWMsgListener_impl : public POA_vizideru::listener {
 public:
  // The list keeps at most this many messages: the oldest goes first.
  static constexpr size_t kMaxMessages = 100;

  explicit GWMsgListener_impl(std::shared_ptr<GWMessageList> messages);
  ~GWMsgListener_impl() override;

  void ReceiveMessages(const vizideru::msgList& batch) override;

  // Empties the list; true.
  bool ClearMessages();
  // Copies of the targets, in list order.
  void ListMailTargets(std::vector<Nim::MailTarget>& out);
  // Adds each target whose IDNumber is not 0, or replaces the one with its
  // IDNumber in place; an empty sequence changes nothing. True.
  bool SaveMailTargets(const Nim::MailTargetSeq& targets);
  // Drops every target with the IDNumber.
  void RemoveMailTarget(const Nim::MailTarget& target);

 private:
  std::shared_ptr<GWMessageList> messages_;
  std::mutex targets_lock_;
  std::vector<Nim::MailTarget> targets_;
};

}  // namespace nim::admin

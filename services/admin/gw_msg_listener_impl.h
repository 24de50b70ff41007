#pragma once
// GWMsgListener_impl: the administration service's listener at the monitor.
// It keeps the latest system messages in memory and in the table
// GWMessages, keeps the mail targets in memory and in the table
// MailTargets, and hands every message to the mail queue once for each
// target whose filter it passes.

#include <vizideru.hh>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admin/admin_idl.h"
#include "admin/mail/mail_queue.h"
#include "admin/mail/message_filter.h"
#include "admin/record_set.h"

namespace nim::admin {

// The latest system messages, oldest first. `lock` guards `messages`; the
// listener and the ConfigMgr servant share the list, so it lives as long as
// the longer lived of the two.
struct GWMessageList {
  std::mutex lock;
  std::deque<std::string> messages;
};

// Whether a message passes a target's filter: the target's type is -1 or
// the message's, the message is at least as severe, and the source ids
// match (case ignored) or the target's class is "All".
bool MatchesTarget(const Nim::MailTarget& target, const ParsedMessage& message);

struct ListenerOptions {
  // The administration database.
  std::string connect = AdminConnectString();
  size_t mailQueueCapacity = MailQueue::kDefaultCapacity;
  // Sends one job; MailSender over the installation's layout when empty.
  MailQueue::Sender sender;
};

// Locks: the message-list lock (messages_->lock) guards the list and is
// taken before table_lock_, which serialises the writes to GWMessages (a
// batch holds both while it is stored);
// targets_lock_ guards targets_ and is never held with another.
class GWMsgListener_impl : public POA_vizideru::listener {
 public:
  // The list and the table keep at most this many messages: the oldest goes first.
  static constexpr size_t kMaxMessages = 100;

  // Loads the newest stored messages and the mail targets.
  GWMsgListener_impl(std::shared_ptr<GWMessageList> messages, ListenerOptions options);
  explicit GWMsgListener_impl(std::shared_ptr<GWMessageList> messages);
  ~GWMsgListener_impl() override;

  // Stores and keeps every line in order, and queues its mails.
  void ReceiveMessages(const vizideru::msgList& batch) override;

  // Deletes every stored message, in the table and in memory; false, and
  // nothing changed, when the table could not be emptied.
  bool ClearMessages();
  // Copies of the targets, in list order.
  void ListMailTargets(std::vector<Nim::MailTarget>& out);
  // Merges the targets (IDNumber 0 skipped, an existing one replaced in
  // place, a new one appended) and rewrites the table in one transaction;
  // false when that failed, the previous table then kept.
  bool SaveMailTargets(const Nim::MailTargetSeq& targets);
  // Deletes the target with its IDNumber from the table, then from the list.
  void RemoveMailTarget(const Nim::MailTarget& target);

  MailQueue& mail_queue() { return *mail_; }

 private:
  void LoadMessages();
  void LoadMailTargets();
  void PutMailTarget(const Nim::MailTarget& target);
  // Stores the batch's lines (empty ones are not stored) and deletes the
  // rows older than the newest kMaxMessages, all in one transaction.
  void saveMsg(const std::vector<std::string>& lines);

  const std::string connect_;
  std::shared_ptr<GWMessageList> messages_;
  std::mutex table_lock_;
  std::mutex targets_lock_;
  std::vector<Nim::MailTarget> targets_;
  std::unique_ptr<MailQueue> mail_;
};

}  // namespace nim::admin

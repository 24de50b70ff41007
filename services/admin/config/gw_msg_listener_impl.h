#pragma once
// GWMsgListener_impl: the administration service's listener at the monitor.
// It keeps the latest system messages in memory and in the table
// GWMessages, keeps the mail targets in memory and in the table
// MailTargets, and hands every message to the mail queue once for each
// target whose filter it passes.

#include <vizideru.hh>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin_idl.h"
#include "admin/db/record_set.h"
#include "admin/mail/mail_queue.h"
#include "admin/mail/message_filter.h"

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
  // A line whose text was mailed to a target is not mailed to that target
  // again within this time (its date, time and thread id aside, the same
  // text of the same severity from the same server counts as a repeat).
  std::chrono::milliseconds repeatHoldBack{std::chrono::minutes(15)};
  // Sends one job; MailSender over the installation's layout when empty.
  MailQueue::Sender sender;
};

// The text by which repeats of a system-message line are known: its tag
// (the severity) and the line without its date and time in front and its
// thread id at the end.
std::string RepeatKey(const std::string& line);

// Locks: the message-list lock (messages_->lock) guards the list and is
// taken before table_lock_, which serialises the writes to GWMessages (a
// batch holds both while it is stored);
// targets_lock_ guards targets_ and mailed_, and is never held with another.
//
// The mailer's own failure reports, which come back from the monitor when
// the service logs to it, are stored like every line but never mailed
// (MailerReports), and a repeat of a line already mailed to a target is
// held back for ListenerOptions::repeatHoldBack: a burst of one error
// gives one mail per target.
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

  // Whether the line may be mailed to the target now; notes it as mailed
  // when it may. Under targets_lock_.
  bool TakeMailSlot(CORBA::Long target, const std::string& key);

  const std::string connect_;
  const std::chrono::milliseconds repeat_hold_back_;
  std::shared_ptr<GWMessageList> messages_;
  std::mutex table_lock_;
  std::mutex targets_lock_;
  std::vector<Nim::MailTarget> targets_;
  // When each text was last mailed to each target (by IDNumber).
  std::map<std::pair<CORBA::Long, std::string>, std::chrono::steady_clock::time_point> mailed_;
  std::unique_ptr<MailQueue> mail_;
};

}  // namespace nim::admin

/*
 * Takes batches of system messages from the monitor, keeps the newest in a shared list and in
 * table GWMessages, and mails them to the targets they match. ReceiveMessages first stores a batch
 * in both places, then parses each line, tests it against the held targets, applies the repeat
 * hold-back and hands the job to the mail queue. Where the message list's lock and table_lock_ are
 * both needed, the list's lock is taken first; targets_lock_ covers the mail targets and the
 * memory of mailed texts. Database failures are logged, so a batch that cannot be saved is still
 * listed and mailed.
 */
#include "admin/config/gw_msg_listener_impl.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <new>
#include <utility>

#include "admin/admin_messages.h"
#include "admin/db/record_sets.h"
#include "admin/db/scoped_transaction.h"
#include "admin/mail/mailer_reports.h"
#include "protocol/messenger.h"
#include "text/ascii_case.h"

namespace nim::admin {
namespace {

Nim::MailTarget FromRow(const MailTargetRow& row) {
  Nim::MailTarget target;
  target.IDNumber = row.IDNumber;
  target.recipientName = row.Name.c_str();
  target.address = row.Address.c_str();
  target.msgType = row.Type;
  target.severity = row.Severity;
  target.srcClass = row.SourceClass.c_str();
  target.srcID = row.SourceID.c_str();
  target.bDirty = false;
  target.bDeleted = false;
  return target;
}

// The editing marks are not carried into the row; FromRow starts them at false again.
MailTargetRow ToRow(const Nim::MailTarget& target) {
  MailTargetRow row;
  row.IDNumber = target.IDNumber;
  row.Name = target.recipientName.in();
  row.Address = target.address.in();
  row.Type = target.msgType;
  row.Severity = target.severity;
  row.SourceClass = target.srcClass.in();
  row.SourceID = target.srcID.in();
  return row;
}

// Deletes every row but the newest `keep`, by id.
void KeepNewestMessages(odbc::Connection& connection, size_t keep) {
  // The LIMIT has to apply before MIN, hence the inner select. With ids 1 to 7 and keep 5 it
  // yields 7 down to 3, MIN is 3, and 1 and 2 go. With fewer rows than keep, MIN is the lowest id
  // and nothing goes; on an empty table MIN is NULL and matches nothing.
  connection.Execute(
      "DELETE FROM GWMessages WHERE MessageID < (SELECT MIN(MessageID) FROM "
      "(SELECT MessageID FROM GWMessages ORDER BY MessageID DESC LIMIT " +
      std::to_string(keep) + ") newest)");
}

}  // namespace

// Reduces a line to what stays the same when the message is repeated: "-E:12/13/26-04:01:02 disk
// full|TID:7" becomes "-E disk full". A line without the tag form keeps its start unchanged.
std::string RepeatKey(const std::string& line) {
  size_t begin = 0;
  std::string tag;
  // "-E:12/13/26-04:01:02 text|...": the tag, the date and the time end at
  // the first blank. The tag stays: an error is no repeat of a warning.
  if (line.size() > 3 && line[0] == '-' && line[2] == ':') {
    const size_t blank = line.find(' ');
    if (blank != std::string::npos) {
      begin = blank + 1;
      tag = line.substr(0, 2) + " ";
    }
  }
  size_t end = line.rfind("|TID:");
  // A marker that lies before the text would make end - begin wrap around, so it is treated like a
  // missing one and the rest of the line is kept.
  if (end == std::string::npos || end < begin) end = line.size();
  return tag + line.substr(begin, end - begin);
}

// All three tests must pass. A msgType of -1 takes every type, and the target's severity is a
// minimum: with 3, a message of 2 is refused and one of 3 passes. The source fits by its ID, or
// through the class "All", both without regard to case.
bool MatchesTarget(const Nim::MailTarget& target, const ParsedMessage& message) {
  if (target.msgType != -1 && target.msgType != message.msgType) return false;
  if (message.severity < target.severity) return false;
  return text::IEquals(target.srcID.in(), message.srcID) || text::IEquals(target.srcClass.in(), "All");
}

GWMsgListener_impl::GWMsgListener_impl(std::shared_ptr<GWMessageList> messages)
    : GWMsgListener_impl(std::move(messages), ListenerOptions{}) {}

GWMsgListener_impl::GWMsgListener_impl(std::shared_ptr<GWMessageList> messages, ListenerOptions options)
    : connect_(std::move(options.connect)), repeat_hold_back_(options.repeatHoldBack), messages_(std::move(messages)) {
  RegisterAdminTexts();
  MailQueue::Sender sender = std::move(options.sender);
  // A sender given in the options replaces the real mailing. The default one reads the mailer
  // environment once, here, and every later job uses that copy.
  if (!sender) {
    sender = [environment = MailerEnvironment::FromLayout()](const MailJob& job) { MailSender(job, environment); };
  }
  mail_ = std::make_unique<MailQueue>(options.mailQueueCapacity, std::move(sender));
  // The two loads are independent: one failing leaves the other.
  LoadMessages();
  LoadMailTargets();
}

GWMsgListener_impl::~GWMsgListener_impl() = default;

void GWMsgListener_impl::LoadMessages() {
  std::lock_guard<std::mutex> lock(messages_->lock);
  messages_->messages.clear();
  try {
    odbc::Connection connection(connect_);
    // The table keeps what the list keeps: the newest, in order of arrival.
    KeepNewestMessages(connection, kMaxMessages);
    // Oldest reads from the low end of the table, so it is the trim before it that makes these
    // rows the newest ones.
    CMessageSet3 rows(connection);
    for (const MessageRow& row : rows.Oldest(static_cast<long>(kMaxMessages))) {
      messages_->messages.push_back(row.Message);
    }
  } catch (...) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, "Error loading saved messages from VARNEL.MDB.");
  }
}

void GWMsgListener_impl::LoadMailTargets() {
  std::lock_guard<std::mutex> lock(targets_lock_);
  targets_.clear();
  try {
    CMailSet set(connect_);
    for (const MailTargetRow& row : set.Select()) targets_.push_back(FromRow(row));
    // Stable, so rows that share an IDNumber keep the order in which the table gave them.
    std::stable_sort(targets_.begin(), targets_.end(),
                     [](const Nim::MailTarget& a, const Nim::MailTarget& b) { return a.IDNumber < b.IDNumber; });
  } catch (...) {
    // A failure part-way leaves no targets rather than some of them.
    targets_.clear();
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, "Error loading mail targets from VARNEL.MDB.");
  }
}

void GWMsgListener_impl::ReceiveMessages(const vizideru::msgList& batch) {
  std::vector<std::string> lines;
  lines.reserve(batch.length());
  // A null element becomes an empty string, since constructing a std::string from null is
  // undefined.
  for (CORBA::ULong i = 0; i < batch.length(); ++i) lines.emplace_back(batch[i].in() != nullptr ? batch[i].in() : "");
  {
    // The list and the table take the batch together, so that a reader or a
    // clear never sees one without the other.
    std::lock_guard<std::mutex> listLock(messages_->lock);
    // ClearMessages takes the two locks in this same order; reversing it in one place could
    // deadlock the two.
    std::lock_guard<std::mutex> tableLock(table_lock_);
    for (const std::string& line : lines) {
      // Making room before the push keeps the list from growing past kMaxMessages, even within one
      // large batch.
      if (messages_->messages.size() >= kMaxMessages) messages_->messages.pop_front();
      std::fputs("GMGR: saving message\n", stderr);
      messages_->messages.push_back(line);
    }
    saveMsg(lines);
  }
  uint64_t dropped = 0;
  // The mail work runs after the list and table locks are released, so readers of the messages do
  // not wait for it.
  for (const std::string& line : lines) {
    // A report of the mailer about itself: mailing it would feed the loop.
    if (MailerReports::Get().IsReport(line)) continue;
    const ParsedMessage parsed = ParseMessage(line);
    const std::string key = RepeatKey(line);
    // Taken anew for each line, so a change of the targets can take effect between two lines of a
    // batch. TakeMailSlot relies on this lock being held.
    std::lock_guard<std::mutex> lock(targets_lock_);
    for (const Nim::MailTarget& target : targets_) {
      if (!MatchesTarget(target, parsed)) continue;
      if (!TakeMailSlot(target.IDNumber, key)) {
        protocol::ConvertMessage(protocol::msg::MSG_TRACE, "Mail of a repeated message to target %ld held back.",
                                 static_cast<long>(target.IDNumber));
        continue;
      }
      if (!mail_->Submit({target.address.in(), line, target.recipientName.in(), std::to_string(target.IDNumber)})) {
        ++dropped;
      }
    }
  }
  // One report per batch, however many jobs were refused, made when targets_lock_ is no longer
  // held.
  if (dropped > 0) {
    ReportMailProblem(protocol::msg::MSG_ERROR, "%llu mail job(s) dropped: the mail queue is full.",
                      static_cast<unsigned long long>(dropped));
  }
}

// Decides whether this text may be mailed to this target now, and if so notes the time. The caller
// holds targets_lock_, which guards mailed_. The steady clock keeps changes of the system time
// from stretching or shortening the hold-back.
bool GWMsgListener_impl::TakeMailSlot(CORBA::Long target, const std::string& key) {
  constexpr size_t kMaxRemembered = 4096;
  const auto now = std::chrono::steady_clock::now();
  auto [slot, added] = mailed_.try_emplace({target, key}, now);
  if (!added) {
    // The time is that of the last mail allowed, and a held-back repeat does not move it. With a
    // hold-back of 10 minutes, repeats at minutes 0, 4, 8 and 12 are mailed at 0 and 12. A
    // hold-back of zero holds nothing back.
    if (now - slot->second < repeat_hold_back_) return false;
    slot->second = now;
    return true;
  }
  // Only a newly added text makes the map grow, so the limit is checked on this path alone. A text
  // that is forgotten early may be mailed again before its hold-back is over.
  if (mailed_.size() > kMaxRemembered) {
    // Forget the texts whose hold-back is over; with none over, the oldest.
    for (auto it = mailed_.begin(); it != mailed_.end();) {
      it = now - it->second >= repeat_hold_back_ ? mailed_.erase(it) : std::next(it);
    }
    while (mailed_.size() > kMaxRemembered) {
      auto oldest = mailed_.begin();
      for (auto it = mailed_.begin(); it != mailed_.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      mailed_.erase(oldest);
    }
  }
  return true;
}

// Takes no lock itself: the caller holds table_lock_. The connection is opened in a try block of
// its own, so that failing to connect is logged under another number than failing to write.
void GWMsgListener_impl::saveMsg(const std::vector<std::string>& lines) {
  std::unique_ptr<odbc::Connection> connection;
  try {
    connection = std::make_unique<odbc::Connection>(connect_);
  } catch (...) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, 24061);
    return;
  }
  try {
    // One transaction per batch: a burst costs one durable write, not one a line.
    ScopedTransaction transaction(*connection);
    CMessageSet3 rows(*connection);
    for (const std::string& line : lines) {
      // Empty lines get no row, though ReceiveMessages puts them in the list.
      if (!line.empty()) rows.Add(line);
    }
    // Trimming inside the transaction means that the new rows and the removal of the old ones are
    // committed together.
    KeepNewestMessages(*connection, kMaxMessages);
    transaction.Commit();
  } catch (const odbc::DbError&) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, 24062);
  } catch (const std::bad_alloc&) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, 24063);
  } catch (...) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, 24062);
  }
}

bool GWMsgListener_impl::ClearMessages() {
  std::lock_guard<std::mutex> listLock(messages_->lock);
  std::lock_guard<std::mutex> tableLock(table_lock_);
  try {
    odbc::Connection connection(connect_);
    connection.Execute("DELETE FROM GWMessages");
  } catch (...) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, 24065);
    return false;
  }
  // The list is emptied only after the table's delete has succeeded; on failure both keep their
  // messages and the caller gets false.
  messages_->messages.clear();
  return true;
}

void GWMsgListener_impl::ListMailTargets(std::vector<Nim::MailTarget>& out) {
  std::lock_guard<std::mutex> lock(targets_lock_);
  // Handing out a copy lets the caller go through the targets without holding the lock.
  out = targets_;
}

// The caller holds targets_lock_. IDNumber alone decides between updating a held target and
// appending a new one.
void GWMsgListener_impl::PutMailTarget(const Nim::MailTarget& target) {
  auto held = std::find_if(targets_.begin(), targets_.end(),
                           [&](const Nim::MailTarget& t) { return t.IDNumber == target.IDNumber; });
  if (held == targets_.end()) {
    targets_.push_back(target);
    return;
  }
  // The console's editing marks stay with the held target.
  held->recipientName = target.recipientName;
  held->address = target.address;
  held->msgType = target.msgType;
  held->severity = target.severity;
  held->srcClass = target.srcClass;
  held->srcID = target.srcID;
}

// Merges the given targets into the held ones: a target that the argument leaves out stays, and
// one with IDNumber 0 is skipped. Removing a target takes RemoveMailTarget.
bool GWMsgListener_impl::SaveMailTargets(const Nim::MailTargetSeq& targets) {
  std::lock_guard<std::mutex> lock(targets_lock_);
  for (CORBA::ULong i = 0; i < targets.length(); ++i) {
    if (targets[i].IDNumber != 0) PutMailTarget(targets[i]);
  }
  std::unique_ptr<CMailSet> set;
  try {
    set = std::make_unique<CMailSet>(connect_);
  } catch (...) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, 24057);
    return false;
  }
  try {
    std::vector<MailTargetRow> rows;
    rows.reserve(targets_.size());
    // Replace is given no condition and so renews the whole table; the rows must therefore come
    // from all held targets, not just those in the argument.
    for (const Nim::MailTarget& target : targets_) rows.push_back(ToRow(target));
    // One transaction: a failure half-way keeps the previous table.
    set->Replace({}, rows);
  } catch (const odbc::DbError& ex) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, 24060, ex.what());
    return false;
  } catch (const std::exception& ex) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, 24060, ex.what());
    return false;
  }
  return true;
}

void GWMsgListener_impl::RemoveMailTarget(const Nim::MailTarget& target) {
  std::lock_guard<std::mutex> lock(targets_lock_);
  try {
    CMailSet set(connect_);
    set.Delete({{"IDNumber", std::to_string(target.IDNumber)}});
  } catch (...) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, 24064);
    // Returning before the list is touched keeps the target in memory when its row could not be
    // deleted.
    return;
  }
  auto held = std::find_if(targets_.begin(), targets_.end(),
                           [&](const Nim::MailTarget& t) { return t.IDNumber == target.IDNumber; });
  if (held != targets_.end()) targets_.erase(held);
}

}  // namespace nim::admin

/*
 * Turns one request body into one reply frame, working on the state of a single connection.
 * answer() reads the request code, dispatch() picks the handler, and the reply functions at the
 * top build the frame. Creates and deletes are only queued in pending_ once START has been sent;
 * view() lays them over a snapshot of the shared store so that this connection sees them, and
 * finish() hands them over together or discards them. Fetches that can match several triggers copy
 * them into cursor_, which later FETCH_NEXT requests walk through.
 */
#include "agent_session.h"

#include "trigger/exceptions.h"
#include "trigger/kwep_request.h"
#include "trigger/message_buffer.h"
#include "trigger/message_reader.h"
#include "trigger/trigger_record.h"
#include "trigger/trigger_words.h"

using nim::trigger::decodeTriggerRecord;
using nim::trigger::encodeTriggerRecord;
using nim::trigger::EventType;
using nim::trigger::eventTypeFromName;
using nim::trigger::IOException;
using nim::trigger::KWEP_COMMIT;
using nim::trigger::KWEP_CREATE_TRIGGER;
using nim::trigger::KWEP_DELETE_ALL_TRIGGERS;
using nim::trigger::KWEP_DELETE_TRIGGER;
using nim::trigger::KWEP_FETCH_ALL_TRIGGERS;
using nim::trigger::KWEP_FETCH_DN_TRIGGERS;
using nim::trigger::KWEP_FETCH_NEXT;
using nim::trigger::KWEP_FETCH_TRIGGER;
using nim::trigger::KWEP_FETCH_TYPE_TRIGGERS;
using nim::trigger::KWEP_LOGIN;
using nim::trigger::KWEP_ROLLBACK;
using nim::trigger::KWEP_START;
using nim::trigger::MemoryException;
using nim::trigger::MessageBuffer;
using nim::trigger::MessageReader;
using nim::trigger::operationFromName;
using nim::trigger::OperationType;
using nim::trigger::Trigger;

namespace sim {
namespace {

// finish() has to run before data() and size() are read. The size is passed along because fields
// end in NUL bytes, where a plain C string would stop.
std::string frameOf(MessageBuffer& buffer) {
  buffer.finish();
  return std::string(buffer.data(), buffer.size());
}

}  // namespace

std::string statusReply(int status, const std::string& text) {
  MessageBuffer buffer;
  buffer.appendNumber(status);
  buffer.appendString(text);
  return frameOf(buffer);
}

// Status 0 doubles as plain success: login, START, COMMIT and queued changes answer with it, and
// so does a fetch that finds nothing.
std::string noTriggerReply() {
  MessageBuffer buffer;
  buffer.appendNumber(0);
  return frameOf(buffer);
}

// Status 1 says that a trigger record follows. The refusals in AgentStatus start at 2, so they
// cannot be mistaken for it.
std::string triggerReply(const Trigger& trigger) {
  MessageBuffer buffer;
  buffer.appendNumber(1);
  encodeTriggerRecord(buffer, trigger);
  return frameOf(buffer);
}

// Each body gets its own reader, so bytes a handler leaves unread never spill into the next
// request. A body that cannot be decoded is answered with kBadRequest and leaves login,
// transaction and fetch position as they were.
std::string AgentSession::answer(const std::vector<char>& body) {
  MessageReader reader(body.data(), body.size());
  try {
    const int code = reader.nextNumber();
    return dispatch(code, reader);
  } catch (const IOException& e) {
    return statusReply(kBadRequest, "Bad request: " + e.text);
  } catch (const MemoryException&) {
    return statusReply(kBadRequest, "Bad request: a text too long for its field");
  }
}

std::string AgentSession::dispatch(int code, MessageReader& reader) {
  // Tested before logged_in_, so a client may log in again at any time. The new result replaces
  // the old one: a wrong password on a logged-in connection shuts it out until the next good
  // login.
  if (code == KWEP_LOGIN) return login(reader);
  if (!logged_in_) return statusReply(kNotLoggedIn, "Not logged in");
  switch (code) {
    case KWEP_START:
      if (in_transaction_) return statusReply(kTransactionOpen, "Transaction already open");
      in_transaction_ = true;
      return noTriggerReply();
    case KWEP_COMMIT:
      return finish(true);
    case KWEP_ROLLBACK:
      return finish(false);
    case KWEP_CREATE_TRIGGER:
      return create(reader);
    case KWEP_DELETE_TRIGGER:
      return remove(reader);
    case KWEP_DELETE_ALL_TRIGGERS:
      if (!in_transaction_) return statusReply(kNoTransaction, "No open transaction");
      pending_.push_back({PendingChange::kDeleteAll, "", {}});
      return noTriggerReply();
    case KWEP_FETCH_ALL_TRIGGERS: {
      std::vector<Trigger> all;
      // view() returns a copy that lives until the loop ends, so its triggers can be moved out
      // without touching the store.
      for (auto& entry : view()) all.push_back(std::move(entry.second));
      return beginFetch(std::move(all));
    }
    case KWEP_FETCH_DN_TRIGGERS:
    case KWEP_FETCH_TYPE_TRIGGERS: {
      const std::string key = reader.nextString();
      const OperationType operation = operationFromName(reader.nextString());
      const EventType event = eventTypeFromName(reader.nextString());
      const TriggerMap triggers = view();
      return beginFetch(code == KWEP_FETCH_DN_TRIGGERS
                            ? triggersOnDn(triggers, key, operation, event)
                            : triggersOfType(triggers, key, operation, event));
    }
    case KWEP_FETCH_TRIGGER: {
      const TriggerMap triggers = view();
      // A lookup by name leaves cursor_ and next_ alone, so it may come between two FETCH_NEXT
      // requests.
      const auto found = triggers.find(reader.nextString());
      return found == triggers.end() ? noTriggerReply() : triggerReply(found->second);
    }
    case KWEP_FETCH_NEXT:
      // Also covers FETCH_NEXT with no fetch before it, as 0 >= 0.
      if (next_ >= cursor_.size()) return noTriggerReply();
      return triggerReply(cursor_[next_++]);
    default:
      return statusReply(kBadRequest, "Unknown request " + std::to_string(code));
  }
}

std::string AgentSession::login(MessageReader& reader) {
  const std::string user = reader.nextString();
  const std::string password = reader.nextString();
  // An unset user or password matches anything; with only the user set, that name passes with any
  // password.
  const bool accepted = (!user_ || *user_ == user) && (!password_ || *password_ == password);
  logged_in_ = accepted;
  if (!accepted) return statusReply(kLoginFailed, "Login failed");
  return noTriggerReply();
}

std::string AgentSession::create(MessageReader& reader) {
  if (!in_transaction_) return statusReply(kNoTransaction, "No open transaction");
  std::unique_ptr<Trigger> trigger = decodeTriggerRecord(reader);
  // The view includes pending_, so a second create of T1 within one transaction is already refused
  // here.
  if (view().count(trigger->name) != 0) {
    return statusReply(kTriggerExists, "Trigger exists: " + trigger->name);
  }
  pending_.push_back({PendingChange::kCreate, trigger->name, {*trigger}});
  return noTriggerReply();
}

std::string AgentSession::remove(MessageReader& reader) {
  if (!in_transaction_) return statusReply(kNoTransaction, "No open transaction");
  const std::string name = reader.nextString();
  if (view().count(name) == 0) return statusReply(kNoSuchTrigger, "No such trigger: " + name);
  pending_.push_back({PendingChange::kDelete, name, {}});
  return noTriggerReply();
}

std::string AgentSession::finish(bool commit) {
  if (!in_transaction_) return statusReply(kNoTransaction, "No open transaction");
  // The transaction ends before the outcome is known. After a conflict or a failed save, pending_
  // is empty too, and the client has to send START and its changes again.
  in_transaction_ = false;
  std::vector<PendingChange> changes;
  changes.swap(pending_);
  if (!commit) return noTriggerReply();
  // Another connection may have committed in between: the whole
  // transaction is refused rather than applied in part.
  std::string save_error;
  if (const PendingChange* failed = store_.commit(changes, &save_error)) {
    return failed->kind == PendingChange::kCreate
               ? statusReply(kTriggerExists, "Trigger exists: " + failed->name)
               : statusReply(kNoSuchTrigger, "No such trigger: " + failed->name);
  }
  if (!save_error.empty()) return statusReply(kNotSaved, "Triggers not saved: " + save_error);
  return noTriggerReply();
}

// Replaces the former cursor even when nothing matched. With T1 and T2 the reply is T1 and next_
// becomes 1; FETCH_NEXT then gives T2, and after that status 0.
std::string AgentSession::beginFetch(std::vector<Trigger> matches) {
  cursor_ = std::move(matches);
  next_ = 0;
  if (cursor_.empty()) return noTriggerReply();
  return triggerReply(cursor_[next_++]);
}

TriggerMap AgentSession::view() const {
  TriggerMap triggers = store_.snapshot();
  // Changes were checked against the view when they were queued, so they
  // apply; a conflict with another connection shows only at commit.
  applyChanges(triggers, pending_);
  return triggers;
}

}  // namespace sim

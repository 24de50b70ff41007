/*
 * Runs a thread that polls for event records, filters and merges them, and queues the remaining
 * changes as notifications for the subscriber handler. The control methods start and join that
 * thread under control_lock_; while it runs, pending_ and the two time marks belong to it. A
 * record goes from Poll through HandleEvent and Coalesce to Queue. One change is held back in
 * pending_ so that later events of the same subscriber can be folded into it, and it goes out at
 * the latest when a poll brings no event or the thread stops. The time marks date what is reported
 * as lost.
 */
#include "driver/vomax_listener.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

#include "driver/vomax_messages.h"
#include "driver/vomax_object_handler.h"
#include "framework/ds_driver_base.h"
#include "protocol/ds_protocol_types.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"

using nim::protocol::CContext;
using nim::protocol::ConvertMessage;
using nim::protocol::CWinConfigEx;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolResult;
using nim::protocol::DSProtocolStatus;
using nim::protocol::DS_INDETERMINATE;
using nim::protocol::MT_AGENT_OPENED;
using nim::protocol::MT_HELD_CHANGES;
namespace msg = nim::protocol::msg;

namespace nim::voicemail {
namespace {

constexpr int kErrNoMoreEntries = 32;
// The event check's failure when the event socket dropped datagrams.
constexpr int kErrClientSystem = 66;
constexpr int kAllMailboxes = 1;

// A millisecond key of the section; negative or missing values give the
// default.
uint32_t Milliseconds(CWinConfigEx* config, const std::string& section, const char* key, uint32_t def) {
  if (config == nullptr) return def;
  const int value = config->GetInt(section.c_str(), key, static_cast<int>(def));
  return value < 0 ? def : static_cast<uint32_t>(value);
}

// strnlen bounds the read to the array, so a field filled to its last byte needs no terminator.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// A queued change: the handler of "solvaneSubscriber" reads it back and
// hands it to the host, tried again after a pause when that fails.
class VomaxNotification : public nim::dsdriver::NotificationItem {
 public:
  // The event is copied, because Queue clears pending_ right after pushing the item made from it.
  VomaxNotification(const PendingEvent& event, nim::dsdriver::DSDriverBase* driver) : event_(event), driver_(driver) {}

  int Run(const std::string& key) override { return Process(key); }

  // Returns 1 when the item is finished with and 0 to have it tried again. A driver without the
  // subscriber handler gets 1 at once, with no attempt counted.
  int Process(const std::string& key) {
    auto* handler =
        driver_ == nullptr ? nullptr : dynamic_cast<VomaxObjectHandler*>(driver_->FindObjectHandler(kSubscriberType, false));
    if (handler == nullptr) return 1;
    if (handler->ProcessNotification(event_.extension, event_.change_type, event_.subscriber_id) == 0) return 1;
    // attempts_ counts the failures: with a limit of 4, the first three return 0 and the fourth
    // goes on to give up.
    if (++attempts_ < kNotificationAttempts) return 0;
    ConvertMessage(msg::MSG_ERROR, "The notification %s could not be processed after %d attempts.\n", key.c_str(),
                   attempts_);
    // Given up, the change would reach nobody: it is a lost event, marked
    // and synchronised as the events the socket drops are.
    ConvertMessage(msg::MSG_WARNING,
                   "The change of %s is taken as lost: the host is told that the subscribers are out of step since "
                   "its event came, and synchronises them in full.\n",
                   key.c_str());
    // The heard time is from before the event was read, so the span reported as out of step covers
    // this change.
    ReportLostChanges(driver_, event_.heard);
    driver_->SetAgentState(DSProtocolStatus::CONN_OPEN, 0);
    driver_->Notify(MT_AGENT_OPENED, nullptr, nullptr);
    return 1;
  }

 private:
  PendingEvent event_;
  nim::dsdriver::DSDriverBase* driver_;
  int attempts_ = 0;
};

}  // namespace

VomaxListener::VomaxListener(nim::dsdriver::DSDriverBase* owner, CWinConfigEx* config, const std::string& section,
                             std::chrono::milliseconds retryPause)
    : DSListener(owner, section), VomaxConnector(owner, config, section), driver_(owner), retry_pause_(retryPause) {
  // Losing the listener's own session closes the agent, not the device.
  NotifyOwnerOnLoss(false);
  // The member's initial value serves as the default, so a missing or negative key leaves it as it
  // is; for the registration that is 43200000 ms, or 12 hours.
  registration_timeout_ms_ = Milliseconds(config, section, "RegistrationTimeout", registration_timeout_ms_);
  poll_timeout_ms_ = Milliseconds(config, section, "PollTimeout", poll_timeout_ms_);
  latency_timeout_ms_ = Milliseconds(config, section, "LatencyTimeout", latency_timeout_ms_);
  if (config != nullptr) {
    trusted_server_name_ = config->GetString(section.c_str(), "TrustedServerName", "");
    trusted_server_login_ = config->GetString(section.c_str(), "TrustedServerLogin", "");
    trusted_server_pwd_ = config->GetString(section.c_str(), "TrustedServerPwd", "");
  }
}

VomaxListener::~VomaxListener() {
  std::lock_guard<std::mutex> hold(control_lock_);
  // The thread works on this object and pushes to the queue, so it is joined before the queue is
  // released and the members go.
  StopThreadLocked();
  ReleaseQueueLocked();
}

// Returns at once while a numbered session is logged in. Otherwise it connects, and a
// DSProtocolException becomes a warning and a plain false for the callers.
bool VomaxListener::ConnectSession() {
  if (IsLoggedIn() && Session() >= 0) return true;
  bool ok = false;
  try {
    ok = Connect();
  } catch (const DSProtocolException& e) {
    ConvertMessage(msg::MSG_WARNING, "The voice-mail listener could not open its session: %s", e.Remarks());
    ok = false;
  }
  connected_ = ok;
  return ok;
}

bool VomaxListener::Attach(bool listen) {
  std::lock_guard<std::mutex> hold(control_lock_);
  if (listening_) return false;
  if (!ConnectSession()) return false;
  return listen ? ListenLocked(true) : true;
}

bool VomaxListener::Detach() {
  std::lock_guard<std::mutex> hold(control_lock_);
  // The join comes first: as it ends, the thread still queues its pending change and sends the
  // closing requests, which need the queue and the session.
  StopThreadLocked();
  const bool result = Disconnect();
  connected_ = false;
  ReleaseQueueLocked();
  return result;
}

bool VomaxListener::Listen(bool on) {
  std::lock_guard<std::mutex> hold(control_lock_);
  return ListenLocked(on);
}

void VomaxListener::StopThreadLocked() {
  {
    // The flag is cleared under wake_lock_ so that Pause cannot see it still set, miss the
    // notification and then sleep its full time.
    std::lock_guard<std::mutex> wake(wake_lock_);
    listening_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void VomaxListener::ReleaseQueueLocked() {
  if (queue_ != nullptr) {
    queue_->Release(true);
    // The null pointer makes the next ListenLocked create and start a new queue.
    queue_ = nullptr;
  }
}

bool VomaxListener::ListenLocked(bool on) {
  if (!on) {
    // Only the thread ends here. The session and the queue stay for the next start, until Detach
    // or the destructor.
    StopThreadLocked();
    return true;
  }
  if (thread_running_) return listening_;
  // A thread that ended on a failure of its own is joined before the next.
  if (thread_.joinable()) thread_.join();
  if (!ConnectSession()) return false;
  if (queue_ == nullptr) {
    queue_ = new nim::dsdriver::NotificationQueue(retry_pause_);
    queue_->Start();
  }
  // Both flags are set before the thread exists, because Run tests listening_ and clears
  // thread_running_ when it ends. Set afterwards, they could overwrite what a thread that ended
  // early had written.
  listening_ = true;
  thread_running_ = true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    ConvertMessage(msg::MSG_ERROR, "The voice-mail listener thread could not be started: %s", e.what());
    // The half-made start is undone in full, so that a later call begins again with a new session
    // and queue.
    thread_running_ = false;
    listening_ = false;
    ReleaseQueueLocked();
    Disconnect();
    connected_ = false;
    return false;
  }
  return true;
}

DSProtocolResult VomaxListener::ExecCommand(const char*, CContext&) { return DS_INDETERMINATE; }

int VomaxListener::GetState() {
  if (listening_) return kListening;
  return connected_ ? kStopped : 0;
}

void VomaxListener::Pause(uint32_t ms) {
  std::unique_lock<std::mutex> wake(wake_lock_);
  // The predicate is tested before sleeping and after each wake-up, so a flag cleared earlier
  // returns at once and a spurious wake-up does not end the pause.
  wake_.wait_for(wake, std::chrono::milliseconds(ms), [this] { return !listening_; });
}

bool VomaxListener::Register() {
  const FennorApi& api = Api();
  mbox all{};
  std::strcpy(all.mbox, "*");
  const FenlibEventMailboxList list{kAllMailboxes, &all};
  short ignored = 0;
  if (api.T_vomax_register_event_notification(Context(), listen_session_, &list, 4, &ignored) != 0) {
    const std::string text = GetErrorText();
    ConvertMessage(msg::MSG_ERROR, "%s", messages::FormatText(messages::IDS_REGISTER_FAILED, text.c_str()).c_str());
    return false;
  }
  // This part is optional: a refused trusted login or request does not change the result, which
  // depends on the flag 4 request alone.
  if (!trusted_server_login_.empty()) {
    const int trusted = LoginTrustedServer(trusted_server_name_.c_str(), trusted_server_login_.c_str(),
                                           trusted_server_pwd_.c_str());
    if (trusted >= 0) {
      if (api.T_vomax_register_event_notification(Context(), trusted, &list, 0, &ignored) != 0) {
        ConvertMessage(msg::MSG_WARNING, "%s",
                       messages::FormatText(messages::IDS_NOTIFY_FAILED, "T_vomax_register_event_notification", "0",
                                            GetErrorText().c_str())
                           .c_str());
      }
      // The trusted session serves this one request and is logged out whether or not the request
      // succeeded.
      LogoutTrustedServer(trusted);
    }
  }
  return true;
}

bool VomaxListener::Reopen() {
  if (ConnectSession()) return true;
  // A connection that was lost under a login is closed and made anew.
  Disconnect();
  return ConnectSession();
}

void VomaxListener::SendRegistration(int mailboxFlag, int adminFlag) {
  const bool renewal = mailboxFlag == 2;
  auto warn = [](int flag, const std::string& text) {
    ConvertMessage(msg::MSG_WARNING, "%s",
                   messages::FormatText(messages::IDS_NOTIFY_FAILED, "T_vomax_register_event_notification",
                                        std::to_string(flag).c_str(), text.c_str())
                       .c_str());
  };
  // Comparing the number before and after Reopen shows whether the session was replaced. Only an
  // unchanged session can have its registration renewed or closed.
  const int before = listen_session_;
  if (!Reopen()) {
    warn(mailboxFlag, "the listener's session could not be reopened");
    return;
  }
  listen_session_ = Session();
  if (listen_session_ != before) {
    // A new session holds no registration: a renewal registers anew, and
    // there is nothing to close.
    if (renewal) Register();
    return;
  }
  const FennorApi& api = Api();
  mbox all{};
  std::strcpy(all.mbox, "*");
  const FenlibEventMailboxList list{kAllMailboxes, &all};
  // The mailbox flag goes with the list and the administration flag without one: a renewal sends 2
  // with the list, then 3 with null. A failure of the first request does not hold back the second.
  for (int flag : {mailboxFlag, adminFlag}) {
    short ignored = 0;
    const bool withList = flag == mailboxFlag;
    if (api.T_vomax_register_event_notification(Context(), listen_session_, withList ? &list : nullptr, flag, &ignored) !=
        0) {
      // GetErrorText also forgets the session when the error means it is lost; the Session() test
      // after the loop relies on that.
      warn(flag, GetErrorText());
    }
  }
  // A renewal that found the session gone registers on a new one at once.
  if (renewal && Session() < 0 && Reopen()) {
    listen_session_ = Session();
    Register();
  }
}

void VomaxListener::Run() {
  ConvertMessage(msg::MSG_TRACE, "%s", messages::FormatText(messages::IDS_LISTENER_STARTED).c_str());
  if (!ConnectSession()) {
    ConvertMessage(msg::MSG_ERROR, "%s", messages::FormatText(messages::IDS_NOT_CONNECTED).c_str());
    thread_running_ = false;
    return;
  }
  // The session is held from here to the end of the thread, so each way out below has to release
  // it.
  listen_session_ = AcquireSession();
  if (!Register()) {
    ReleaseSession(listen_session_);
    thread_running_ = false;
    return;
  }
  // The session stays open while listening: the server keeps a
  // registration with the session that made it.
  auto last_registration = std::chrono::steady_clock::now();
  // No check has been made yet, so both marks start from the moment after registering.
  heard_all_until_ = std::chrono::system_clock::now();
  nothing_waiting_at_ = heard_all_until_;
  pending_ = PendingEvent();
  while (listening_) {
    // The renewal interval goes by the steady clock, which a change of the system time does not
    // shift. The time marks use the system clock because they are reported as a date and time.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_registration >= std::chrono::milliseconds(registration_timeout_ms_)) {
      SendRegistration(2, 3);
      last_registration = std::chrono::steady_clock::now();
    }
    FenlibEventRecord event{};
    if (!Poll(&event)) {
      // A poll without an event ends the wait for more events of the same subscriber, so the held
      // change goes out before the thread sleeps.
      if (!pending_.extension.empty()) Queue(pending_);
      Pause(poll_timeout_ms_);
      continue;
    }
    bool handled = false;
    HandleEvent(event, &handled);
    while (listening_) {
      FenlibEventRecord next{};
      if (!Poll(&next)) break;
      HandleEvent(next, &handled);
    }
    // The short pause lets follow-up events arrive and be merged before the next poll can send
    // pending_ out: with the defaults after 500 ms, not 2000 ms.
    if (handled) Pause(latency_timeout_ms_);
  }
  // What is still pending is not lost with the stop.
  if (!pending_.extension.empty()) Queue(pending_);
  SendRegistration(1, 5);
  // A renewal may have replaced the number acquired at the start; ReleaseSession then goes by the
  // holding thread.
  ReleaseSession(listen_session_);
  thread_running_ = false;
}

bool VomaxListener::Poll(FenlibEventRecord* event) {
  // Taken before the check, so that an event arriving during the check falls after the mark.
  const auto checked = std::chrono::system_clock::now();
  if (Api().T_vomax_check_event(Context(), event) == 0) {
    // An event that was read does not show that no other is waiting, so nothing_waiting_at_ stays
    // where it is.
    heard_all_until_ = checked;
    return true;
  }
  int error = 0;
  const std::string text = GetErrorText(nullptr, &error);
  // This is the ordinary answer when no event waits, so it moves both marks and is not warned of.
  if (error == kErrNoMoreEntries) {
    heard_all_until_ = checked;
    nothing_waiting_at_ = checked;
    return false;
  }
  ConvertMessage(msg::MSG_WARNING, "%s",
                 messages::FormatText(messages::IDS_NOTIFY_FAILED, "T_vomax_check_event", "a", text.c_str()).c_str());
  // The failed check has not moved heard_all_until_. With good checks at 10:00:00 and 10:00:02 and
  // this failure at 10:00:04, the loss is reported since 10:00:02.
  if (error == kErrClientSystem) ReportLostEvents();
  return false;
}

void ReportLostChanges(nim::dsdriver::DSDriverBase* driver, std::chrono::system_clock::time_point since) {
  if (driver == nullptr) return;
  const std::time_t when = std::chrono::system_clock::to_time_t(since);
  std::tm local{};
  // localtime_r fills a buffer of the caller's own, which matters because the listener thread and
  // the queue's worker both come through here.
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  auto context = std::make_unique<CContext>();
  context->Set("_unsyncedSince", stamp);
  context->Set("_unsyncedTypes", kSubscriberType);
  // release() gives up ownership with the call, so the context must not be used here afterwards.
  driver->Notify(MT_HELD_CHANGES, nullptr, context.release());
}

void VomaxListener::ReportLostEvents() { ReportLostChanges(driver_, heard_all_until_); }

// Only a mailbox administration event with an extension and a tag other than the driver's own
// reaches Coalesce; the others are traced and dropped. *handled is set but never cleared here, so
// it speaks for all events of one drain.
void VomaxListener::HandleEvent(const FenlibEventRecord& event, bool* handled) {
  auto trace = [](const std::string& kind, const std::string& what, const std::string& tag) {
    ConvertMessage(msg::MSG_TRACE, "%s",
                   messages::FormatText(messages::IDS_EVENT_RECEIVED, kind.c_str(), what.c_str(), tag.c_str()).c_str());
  };
  // Going through unsigned char keeps a byte above 127 positive where char is signed: 200 is
  // traced as 200, not as -56.
  const int type = static_cast<unsigned char>(event.event_type);
  if (type == kMailboxEvent) {
    trace("API_MAILBOX_EVENT", FieldText(event.u.mailbox_event.mailbox), "n/a");
    return;
  }
  if (type != kAdministrationEvent) {
    trace("UNKNOWN TYPE " + std::to_string(type), "??", "n/a");
    return;
  }
  const auto& admin = event.u.admin_event;
  const std::string tag = FieldText(admin.appl_tag);
  const int kind = static_cast<unsigned char>(admin.admin_type);
  if (kind == kCosAdministration) {
    trace("API_COS_ADMIN", "COS#" + std::to_string(admin.what.cos.cos_number), tag);
    return;
  }
  if (kind != kMailboxAdministration) {
    trace("UNKNOWN ADMIN TYPE " + std::to_string(kind), "??", tag);
    return;
  }
  PendingEvent change;
  change.extension = FieldText(admin.what.extension);
  change.change_type = admin.change_type;
  change.subscriber_id = admin.sid;
  // The event may have waited a while. If the last empty check was at 10:00:00 and the event is
  // read at 10:00:02, the change may be from any moment between, so the earlier time is kept.
  change.heard = nothing_waiting_at_;
  trace(change.change_type == kNewMailbox       ? "API_ADMIN_NEW_MBOX"
        : change.change_type == kMailboxRemoved ? "API_ADMIN_REMOVED"
                                                : "API_ADMIN_CHANGE_",
        change.extension, tag);
  if (IsNamed(tag.c_str())) return;  // the driver's own change
  // An event that names no mailbox cannot be read back or keyed.
  if (change.extension.empty()) {
    ConvertMessage(msg::MSG_WARNING, "An administration event without an extension (id=%d) is ignored",
                   static_cast<int>(change.subscriber_id));
    return;
  }
  *handled = true;
  Coalesce(change);
}

// pending_ is the one change that can still absorb others: new, change, change for one id becomes
// a single new-mailbox notification. Only neighbouring events merge, since an event of another id
// sends the pending one out first, which also keeps the order.
void VomaxListener::Coalesce(const PendingEvent& event) {
  if (!pending_.extension.empty() && pending_.subscriber_id == event.subscriber_id) {
    if (event.change_type == kMailboxRemoved) {
      // A pending new mailbox is queued ahead of its removal, so both are passed on in order. A
      // pending plain change is dropped, as the removal makes it pointless.
      if (pending_.change_type == kNewMailbox) Queue(pending_);
      pending_ = PendingEvent();
      Queue(event);
    }
    // Any other change is covered by the pending one.
    return;
  }
  if (!pending_.extension.empty()) Queue(pending_);
  // pending_ is already empty here, because Queue clears it when given pending_ itself. A removal
  // is queued at once instead of being held for merging.
  if (event.change_type == kMailboxRemoved) Queue(event);
  else pending_ = event;
}

void VomaxListener::Queue(const PendingEvent& event) {
  const std::string key = std::string(kSubscriberType) + "::" + event.extension;
  if (queue_ != nullptr) queue_->Push(key, new VomaxNotification(event, driver_));
  // Compared by address, because Coalesce also passes events that are not pending_. The clearing
  // has to follow the push, since event then refers to pending_ and would be emptied too.
  if (&event == &pending_) pending_ = PendingEvent();
}

}  // namespace nim::voicemail

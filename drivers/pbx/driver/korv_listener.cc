#include "driver/korv_listener.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "driver/korv_driver.h"
#include "driver/korv_messages.h"
#include "driver/korv_object_handler.h"
#include "framework/ds_driver_iterator.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"
#include "text/ascii_case.h"

using nim::protocol::CContext;
using nim::protocol::ConvertMessage;
using nim::protocol::DSProtocolResult;
using nim::protocol::DSProtocolStatus;
using nim::protocol::MT_AGENT_CLOSED;
using nim::protocol::MT_AGENT_OPENED;
namespace msg = nim::protocol::msg;

namespace nim::pbx {
namespace {

// Whether the driver's command session is open: a notification is read
// back through it.
bool DeviceOpen(nim::dsdriver::DSDriverBase* driver) {
  return driver != nullptr && driver->GetStatus().ConnectionStatus() == DSProtocolStatus::CONN_OPEN;
}

// One queued notification: the handler reads the object back and tells
// the host. While the command session is down, or the host takes no
// changes, the item waits at the head of the queue; a read-back that fails
// otherwise is tried again a few times, then reported.
class KorvNotificationItem : public nim::dsdriver::NotificationItem {
 public:
  KorvNotificationItem(KorvObjectHandler* handler, const KorvHistoryRecord& record, nim::dsdriver::DSDriverBase* driver)
      : handler_(handler), record_(record), driver_(driver) {}

  int Run(const std::string& /*text*/) override {
    if (driver_ != nullptr && !DeviceOpen(driver_)) return 0;
    if (handler_->ProcessNotification(record_) == 0) return handler_->LastNotificationRefused() ? 0 : 1;
    // The session went while the object was read: not the change's fault.
    if (handler_->LastNotificationLostSession() || (driver_ != nullptr && !DeviceOpen(driver_))) return 0;
    if (++attempts_ < kNotificationAttempts) return 0;
    ConvertMessage(msg::MSG_ERROR, "The %s change of %s<%s> from the switch could not be read after %d attempts.\n",
                   record_.verb.c_str(), handler_->GetName(0).c_str(), record_.qualifier.c_str(), attempts_);
    if (driver_ != nullptr) {
      driver_->SetAgentState(DSProtocolStatus::CONN_OPEN, 0);
      driver_->Notify(MT_AGENT_OPENED, nullptr, nullptr);
    }
    return 1;
  }

 private:
  KorvObjectHandler* handler_;
  KorvHistoryRecord record_;
  nim::dsdriver::DSDriverBase* driver_;
  int attempts_ = 0;
};

}  // namespace

// Notifications that found the queue full: the history is read again from
// the first of them once the queue has worked off what came before.
struct KorvListener::Resync {
  KorvObjectHandler* handler = nullptr;
  std::string reference;
  std::set<std::string> types;
};

namespace {

class KorvResyncItem : public nim::dsdriver::NotificationItem {
 public:
  KorvResyncItem(KorvListener* listener, nim::dsdriver::DSDriverBase* driver) : listener_(listener), driver_(driver) {}

  int Run(const std::string& /*text*/) override {
    if (!DeviceOpen(driver_)) return 0;
    if (!request_) request_ = listener_->TakeResync();
    if (!request_) return 1;
    if (records_.empty() && !listed_) {
      nim::dsdriver::DSDriverIterator iterator(driver_);
      iterator.SetStatus(nim::dsdriver::kStatusDone);
      if (request_->handler->ReadChangesSince(driver_->GetConnector(), request_->reference, request_->types, &records_,
                                              &iterator) != 0 ||
          iterator.GetStatus() != nim::dsdriver::kStatusDone) {
        records_.clear();
        if (!DeviceOpen(driver_)) return 0;
        if (++attempts_ < kNotificationAttempts) return 0;
        ConvertMessage(msg::MSG_ERROR,
                       "The switch's changes since %s could not be read again: the types named remain out of step "
                       "with the switch until they are synchronised: %s\n",
                       request_->reference.c_str(), iterator.GetMessage().c_str());
        return 1;
      }
      listed_ = true;
      // The history comes newest first; the host hears the changes in the
      // order they were made.
      std::reverse(records_.begin(), records_.end());
    }
    while (next_ < records_.size()) {
      KorvHistoryRecord& record = records_[next_];
      if (!DeviceOpen(driver_)) return 0;
      if (!checked_) {
        // The driver's own changes among them are still its own.
        record.own_login = driver_->MatchesConnector(record.login.c_str());
        if (!record.handler->AcceptNotification(record) || record.blocked) {
          ++next_;
          continue;
        }
        checked_ = true;
      }
      if (record.handler->ProcessNotification(record) != 0) {
        if (record.handler->LastNotificationLostSession() || !DeviceOpen(driver_)) return 0;
        ConvertMessage(msg::MSG_ERROR, "The %s change of %s<%s> read again from the switch's history failed.\n",
                       record.verb.c_str(), record.handler->GetName(0).c_str(), record.qualifier.c_str());
      } else if (record.handler->LastNotificationRefused()) {
        return 0;
      }
      ++next_;
      checked_ = false;
    }
    ConvertMessage(msg::MSG_INFO, "The switch's changes since %s were read again from its history (%d records).\n",
                   request_->reference.c_str(), static_cast<int>(records_.size()));
    return 1;
  }

 private:
  KorvListener* listener_;
  nim::dsdriver::DSDriverBase* driver_;
  std::unique_ptr<KorvListener::Resync> request_;
  std::vector<KorvHistoryRecord> records_;
  bool listed_ = false;
  bool checked_ = false;
  size_t next_ = 0;
  int attempts_ = 0;
};

}  // namespace

KorvListener::KorvListener(nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config,
                           const std::string& section, const KorvListenerTimings& timings)
    : DSListener(owner, section), KorvConnector(owner, config, section, timings.session), driver_(owner),
      timings_(timings) {
  // The listener's own session: losing it closes the agent, not the device.
  NotifyOwnerOnLoss(false);
  if (config != nullptr) {
    const std::string zepl = config->GetString(section.c_str(), "ListenerZEPL", "-1");
    if (zepl != "-1") SetZeplSuffix(zepl);
    heartbeat_timeout_ms_ = config->GetInt(section.c_str(), "HeartBeatTimeout", 120000);
    ssh_ = nim::text::IEquals(config->GetString("_connection_", "protocol", "telnet"), "SSH");
  }
  stopper_.Start([this] { RunStopper(); });
}

KorvListener::~KorvListener() {
  stopper_.StopAndJoin();
  Detach();
  ReleaseQueue();
  // The receive thread is joined here, before the members it reaches go.
  Close();
}

bool KorvListener::ConnectSession() {
  if (!IsLoggedIn()) {
    if (!Connect()) {
      std::lock_guard<std::mutex> lock(state_lock_);
      attached_ = false;
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(state_lock_);
  attached_ = true;
  SetLogoffOnClose(true);
  return true;
}

bool KorvListener::Attach(bool on) {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (listening_) {
      paused_ = !on;
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> control(control_lock_);
    if (!ConnectSession()) return false;
  }
  return on ? Listen(true) : true;
}

bool KorvListener::Listen(bool on) {
  std::unique_lock<std::mutex> control(control_lock_);
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (listening_) {
      paused_ = !on;
      return true;
    }
  }
  if (!on) return true;
  if (!ConnectSession()) return false;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (queue_ == nullptr) {
      queue_ = new nim::dsdriver::NotificationQueue(timings_.retry_pause);
      queue_->Start();
    }
    // What waited while the agent was detached goes on now.
    queue_->Resume();
  }
  // An earlier generation's heartbeat has ended or ends at once.
  if (heartbeat_) {
    beat_.notify_all();
    heartbeat_->Join();
    heartbeat_.reset();
  }
  unsigned generation;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    generation = ++generation_;
    listening_ = true;
    paused_ = false;
  }
  bool started = SendCommand(this, kNotifyCommand);
  if (started) {
    SetLogoffOnClose(false);
    ClearResponseTimeout(true);
    if (heartbeat_timeout_ms_ != 0 && !ssh_) {
      heartbeat_ = std::make_unique<nim::thread::WorkerThread>();
      started = heartbeat_->Start([this, generation] { Heartbeat(generation); });
    }
  }
  if (started) return true;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    listening_ = false;
    ++generation_;
    if (queue_ != nullptr) queue_->Hold();
  }
  Disconnect();
  return false;
}

bool KorvListener::Detach() {
  std::lock_guard<std::mutex> control(control_lock_);
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    listening_ = false;
    ++generation_;
  }
  beat_.notify_all();
  if (heartbeat_) {
    heartbeat_->Join();
    heartbeat_.reset();
  }
  {
    // The changes already received are kept for the next attach: the
    // switch will not report them again.
    std::lock_guard<std::mutex> lock(state_lock_);
    if (queue_ != nullptr) queue_->Hold();
  }
  const bool result = Disconnect();
  std::lock_guard<std::mutex> lock(state_lock_);
  attached_ = false;
  return result;
}

void KorvListener::ReleaseQueue() {
  nim::dsdriver::NotificationQueue* queue;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    queue = queue_;
    queue_ = nullptr;
  }
  if (queue == nullptr) return;
  const size_t left = queue->Count();
  if (left > 0) {
    ConvertMessage(msg::MSG_ERROR,
                   "%d changes received from the switch were not yet passed on when the driver stopped; the switch "
                   "and the directory are out of step until the next synchronisation.\n",
                   static_cast<int>(left));
  }
  queue->Release(true);
}

std::unique_ptr<KorvListener::Resync> KorvListener::TakeResync() {
  std::lock_guard<std::mutex> lock(state_lock_);
  return std::move(resync_);
}

void KorvListener::QueueRecord(const KorvHistoryRecord& record) {
  if (queue_ == nullptr) return;
  const std::string key = record.time + "." + record.handler->GetName(0) + "::" + record.qualifier;
  // Once a record found the queue full, the later ones wait for the
  // re-read as well, so that none of them overtakes an earlier one.
  if (!resync_) {
    auto* item = new KorvNotificationItem(record.handler, record, driver_);
    if (queue_->TryPush(key, item, timings_.queue_limit)) return;
    delete item;
    resync_ = std::make_unique<Resync>();
    resync_->handler = record.handler;
    resync_->reference = BuildTimestamp(record.date, record.time, SystemLocalTime, nullptr);
    ConvertMessage(msg::MSG_ERROR,
                   "OUT OF SYNC: %d changes from the switch wait already; the %s change of %s<%s> at %s and those "
                   "after it are read again from the switch's history once the queue has room.\n",
                   static_cast<int>(timings_.queue_limit), record.verb.c_str(), record.handler->GetName(0).c_str(),
                   record.qualifier.c_str(), resync_->reference.c_str());
    queue_->Push("resync", new KorvResyncItem(this, driver_));
  }
  resync_->types.insert(record.handler->GetName(0));
}

DSProtocolResult KorvListener::ExecCommand(const char* /*command*/, CContext& /*context*/) {
  // The switch takes no commands for its history stream.
  return static_cast<DSProtocolResult>(5);
}

int KorvListener::GetState() {
  std::lock_guard<std::mutex> lock(state_lock_);
  if (listening_ && !paused_) return 1;
  if (paused_ || attached_) return 4;
  return 0;
}

std::string KorvListener::LastDate() {
  std::lock_guard<std::mutex> lock(state_lock_);
  return last_date_;
}

size_t KorvListener::OnReply(const char* text, size_t length, bool& /*done*/) {
  unsigned generation;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    generation = generation_;
    if (text == nullptr) {
      if (listening_) RequestStop(StopKind::kKeepSession, generation);
      return 0;
    }
    if (!listening_) return length;
  }
  bool ended = false;
  const size_t at = WalkHistoryLines(
      text, length,
      [this](const std::string& line) {
        if (!line.empty() && line[0] == 'd') ProcessRecord(line);
      },
      &ended);
  if (ended) RequestStop(StopKind::kDisconnect, generation);
  return at;
}

void KorvListener::ProcessRecord(const std::string& line) {
  KorvHistoryRecord record(dynamic_cast<KorvDriver*>(driver_));
  const int parsed = record.Parse(line);
  // A record the reader cannot take, or one whose date or time is no plain
  // pair of numbers, is passed over; the stream goes on.
  if (parsed < 0 || (parsed == 0 && !record.HasPlainDateAndTime())) {
    ConvertMessage(msg::MSG_WARNING, "Skipped a malformed notification record: %s\n", line.c_str());
    return;
  }
  bool paused;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if (parsed == 1) {
      if (!record.date.empty()) last_date_ = record.date;
      beat_seen_ = true;
      beat_.notify_all();
      return;
    }
    if (record.date.empty()) {
      record.date = last_date_;
    } else {
      last_date_ = record.date;
    }
    beat_seen_ = true;
    beat_.notify_all();
    paused = paused_;
  }
  ConvertMessage(msg::MSG_TRACE, "Received Notif: Date/Time: %s/%s; Login: %s; Op: %s; Type: %s; ID: %s %s.\n",
                 record.date.c_str(), record.time.c_str(), record.login.c_str(), record.verb.c_str(),
                 record.object.c_str(), record.qualifier.c_str(), record.blocked ? "<<BLOCKED NOTIFICATION>>" : "");
  if (record.handler == nullptr || paused) return;
  record.own_login = driver_ != nullptr && driver_->MatchesConnector(record.login.c_str());
  if (!record.handler->AcceptNotification(record) || record.blocked) return;
  std::lock_guard<std::mutex> lock(state_lock_);
  QueueRecord(record);
}

void KorvListener::RequestStop(StopKind kind, unsigned generation) {
  std::lock_guard<std::mutex> lock(stop_lock_);
  stop_pending_ = true;
  stop_kind_ = kind;
  stop_generation_ = generation;
  stop_wake_.notify_all();
}

void KorvListener::RunStopper() {
  for (;;) {
    StopKind kind;
    unsigned generation;
    {
      std::unique_lock<std::mutex> lock(stop_lock_);
      stop_wake_.wait(lock, [this] { return stop_pending_ || stopper_.StopRequested(); });
      if (stopper_.StopRequested()) return;
      stop_pending_ = false;
      kind = stop_kind_;
      generation = stop_generation_;
    }
    std::lock_guard<std::mutex> control(control_lock_);
    {
      std::lock_guard<std::mutex> lock(state_lock_);
      // A detach or a new listen since the request makes it stale.
      if (generation != generation_) continue;
    }
    Stop(kind);
  }
}

void KorvListener::Stop(StopKind kind) {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    listening_ = false;
    paused_ = false;
    ++generation_;
  }
  beat_.notify_all();
  if (kind == StopKind::kDisconnect) Disconnect();
  if (driver_ == nullptr) return;
  driver_->SetAgentState(DSProtocolStatus::CONN_CLOSED, 0);
  driver_->Notify(MT_AGENT_CLOSED, nullptr, nullptr);
}

void KorvListener::Heartbeat(unsigned generation) {
  std::unique_lock<std::mutex> lock(state_lock_);
  const auto timeout = std::chrono::milliseconds(heartbeat_timeout_ms_);
  while (generation_ == generation && listening_) {
    beat_seen_ = false;
    if (beat_.wait_for(lock, timeout, [&] { return beat_seen_ || generation_ != generation || !listening_; })) continue;
    if (generation_ == generation && listening_) {
      ConvertMessage(msg::MSG_ERROR, messages::IDS_HEARTBEAT_TIMEOUT);
      lock.unlock();
      RequestStop(StopKind::kDisconnect, generation);
      return;
    }
  }
}

}  // namespace nim::pbx

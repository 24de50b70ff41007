#include "driver/korv_listener.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "driver/korv_driver.h"
#include "driver/korv_messages.h"
#include "driver/korv_object_handler.h"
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

// One queued notification: the handler reads the object back and tells
// the host. A failing read-back is tried again a few times, then reported.
class KorvNotificationItem : public nim::dsdriver::NotificationItem {
 public:
  KorvNotificationItem(KorvObjectHandler* handler, const KorvHistoryRecord& record, nim::dsdriver::DSDriverBase* driver)
      : handler_(handler), record_(record), driver_(driver) {}

  int Run(const std::string& /*text*/) override {
    if (handler_->ProcessNotification(record_) == 0) return 1;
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
  }
  ReleaseQueue();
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
  ReleaseQueue();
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
  if (queue != nullptr) queue->Release(true);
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
  const std::string key = record.time + "." + record.handler->GetName(0) + "::" + record.qualifier;
  std::lock_guard<std::mutex> lock(state_lock_);
  if (queue_ != nullptr) queue_->Push(key, new KorvNotificationItem(record.handler, record, driver_));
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

#include "driver/korv_listener.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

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
  KorvNotificationItem(KorvObjectHandler* handler, const KorvHistoryRecord& record, nim::dsdriver::DSDriverBase* driver,
                       KorvListener* listener, std::string stamp)
      : handler_(handler), record_(record), driver_(driver), listener_(listener), stamp_(std::move(stamp)) {
    listener_->Holding(stamp_);
  }
  ~KorvNotificationItem() override { listener_->Settled(stamp_, passed_on_); }
  // The change will not run from this item: a re-read of the history that
  // holds its stamp has taken its place.
  void Withdraw() { passed_on_ = true; }

  int Run(const std::string& /*text*/) override {
    const int answer = Attempt();
    if (answer == 1) passed_on_ = true;
    return answer;
  }

 private:
  int Attempt() {
    if (driver_ != nullptr && !DeviceOpen(driver_)) {
      listener_->ReportHeld();
      return 0;
    }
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

  KorvObjectHandler* handler_;
  KorvHistoryRecord record_;
  nim::dsdriver::DSDriverBase* driver_;
  KorvListener* listener_;
  const std::string stamp_;
  int attempts_ = 0;
  bool passed_on_ = false;
};

}  // namespace

// Notifications that found the queue full: the history is read again from
// the first of them once the queue has worked off what came before.
struct KorvListener::Resync {
  using Position = std::pair<std::string, int>;
  KorvObjectHandler* handler = nullptr;
  std::string reference;
  std::set<std::string> types;
  // The history is read from the minute of the first record that did not
  // fit, but only the records from that one to the last one that did not
  // fit are taken: those before it were queued, those after the hand-over
  // are queued again. Positions between them that the stream passed over
  // (the driver's own changes, blocked records, other types, a paused
  // listener) are passed over again.
  Position first;
  Position last;
  std::set<Position> passed;
  int diverted = 0;
  // A re-read asked for by the host for what an earlier run held when it
  // ended: every record from the reference on that this stream did not
  // report itself.
  bool earlier_run = false;
};

namespace {

class KorvResyncItem : public nim::dsdriver::NotificationItem {
 public:
  KorvResyncItem(KorvListener* listener, nim::dsdriver::DSDriverBase* driver, const std::string& reference,
                 std::unique_ptr<KorvListener::Resync> request = nullptr)
      : listener_(listener), driver_(driver), request_(std::move(request)), reference_(reference) {
    listener_->Holding(reference_);
  }
  ~KorvResyncItem() override {
    if (request_ && request_->earlier_run) listener_->EarlierRunEnded();
    listener_->Settled(reference_, passed_on_);
  }

  int Run(const std::string& text) override {
    const int answer = Attempt(text);
    if (answer == 1) passed_on_ = true;
    return answer;
  }

 private:
  int Attempt(const std::string& /*text*/) {
    if (!DeviceOpen(driver_)) {
      listener_->ReportHeld();
      return 0;
    }
    if (!request_) request_ = listener_->TakeResync();
    if (!request_) return 1;
    if (records_.empty() && !listed_) {
      if (std::chrono::steady_clock::now() < due_) return nim::dsdriver::kRunAfterWaiting;
      nim::dsdriver::DSDriverIterator iterator(driver_);
      iterator.SetStatus(nim::dsdriver::kStatusDone);
      request_->handler->PrepareHistoryReading({});
      if (request_->handler->ReadChangesSince(driver_->GetConnector(), request_->reference, nullptr, &records_,
                                              &iterator) != 0 ||
          iterator.GetStatus() != nim::dsdriver::kStatusDone) {
        records_.clear();
        if (!DeviceOpen(driver_)) return 0;
        if (++attempts_ < kNotificationAttempts) return 0;
        // Not passed on: the host keeps its mark. The changes after them
        // go on meanwhile; the reading is tried again later, less often
        // each time.
        attempts_ = 0;
        ConvertMessage(msg::MSG_ERROR,
                       "The switch's changes since %s could not be read from its history: %s; they stay marked as "
                       "out of step and are read again in %d s.\n",
                       request_->reference.c_str(), iterator.GetMessage().c_str(),
                       static_cast<int>(backoff_.count() / 1000));
        due_ = std::chrono::steady_clock::now() + backoff_;
        backoff_ = std::min(backoff_ * 2, listener_->Timings().reread_pause_max);
        return nim::dsdriver::kRunAfterWaiting;
      }
      listed_ = true;
      if (!request_->handler->HistoryReachedReference()) ReportForgotten();
      // The history comes newest first; the host hears the changes in the
      // order they were made.
      std::reverse(records_.begin(), records_.end());
      Select();
    }
    while (next_ < records_.size()) {
      KorvHistoryRecord& record = records_[next_];
      if (!DeviceOpen(driver_)) return 0;
      // Each was accepted when the stream brought it: the echoes of the
      // driver's own changes were recognised then and are not among them.
      if (record.handler->ProcessNotification(record) != 0) {
        if (record.handler->LastNotificationLostSession() || !DeviceOpen(driver_)) return 0;
        ConvertMessage(msg::MSG_ERROR, "The %s change of %s<%s> read again from the switch's history failed.\n",
                       record.verb.c_str(), record.handler->GetName(0).c_str(), record.qualifier.c_str());
      } else if (record.handler->LastNotificationRefused()) {
        return 0;
      }
      ++next_;
    }
    ConvertMessage(msg::MSG_INFO, "The switch's changes since %s were read again from its history (%d records).\n",
                   request_->reference.c_str(), static_cast<int>(records_.size()));
    return 1;
  }

  // Keeps the records the stream diverted: numbered within their minute as
  // the stream numbered them. For an earlier run's changes: the records
  // before the first minute this stream reported, and of that minute those
  // before the ones it reported.
  void Select() {
    std::vector<KorvHistoryRecord> chosen;
    std::map<std::string, int> perMinute;
    std::vector<std::string> stamps;
    for (const KorvHistoryRecord& record : records_) {
      stamps.push_back(NormaliseTimestamp(BuildTimestamp(record.date, record.time, SystemLocalTime, nullptr)));
      ++perMinute[stamps.back()];
    }
    const std::pair<std::string, int> start = listener_->StreamStart();
    std::string minute;
    int count = 0;
    for (size_t i = 0; i < records_.size(); ++i) {
      KorvHistoryRecord& record = records_[i];
      const std::string& stamp = stamps[i];
      if (stamp != minute) {
        minute = stamp;
        count = 0;
      }
      const KorvListener::Resync::Position position{stamp, ++count};
      if (request_->earlier_run) {
        if (stamp < request_->reference) continue;
        if (!start.first.empty() &&
            (start.first < stamp || (stamp == start.first && count > perMinute[stamp] - start.second)))
          continue;
      } else if (position < request_->first || request_->last < position || request_->passed.count(position) != 0) {
        continue;
      }
      if (request_->earlier_run) {
        // Not seen by this run's stream. The driver's own changes came from
        // the router and do not go back to it.
        record.own_login = driver_->MatchesConnector(record.login.c_str());
        if (record.own_login || record.handler == nullptr || !record.handler->AcceptNotification(record) ||
            record.blocked)
          continue;
        chosen.push_back(std::move(record));
        continue;
      }
      if (record.handler == nullptr || request_->types.count(record.handler->GetName(0)) == 0 || record.blocked)
        continue;
      record.own_login = driver_->MatchesConnector(record.login.c_str());
      chosen.push_back(std::move(record));
    }
    if (!request_->earlier_run && static_cast<int>(chosen.size()) != request_->diverted) {
      ConvertMessage(msg::MSG_WARNING,
                     "The switch's history since %s holds %d of the %d changes that did not fit the queue; the "
                     "history is taken as it stands.\n",
                     request_->reference.c_str(), static_cast<int>(chosen.size()), request_->diverted);
    }
    records_.swap(chosen);
  }

  // The switch no longer holds its history back to the reference: what
  // it forgot cannot be read again, only a full synchronisation of the
  // types brings it. The host marks them for one.
  void ReportForgotten() {
    std::string types;
    const std::set<std::string> named = request_->earlier_run ? listener_->ServedTypes() : request_->types;
    for (const std::string& type : named) types += (types.empty() ? "" : ",") + type;
    ConvertMessage(msg::MSG_WARNING,
                   "The switch's history no longer reaches back to %s: changes of %s made since then may be lost; "
                   "the types stay marked for a full synchronisation.\n",
                   request_->reference.c_str(), types.c_str());
    auto context = std::make_unique<CContext>();
    context->Set("_unsyncedSince", request_->reference);
    context->Set("_unsyncedTypes", types);
    driver_->Notify(nim::protocol::MT_HELD_CHANGES, nullptr, context.release());
  }

  KorvListener* listener_;
  nim::dsdriver::DSDriverBase* driver_;
  std::unique_ptr<KorvListener::Resync> request_;
  const std::string reference_;
  std::vector<KorvHistoryRecord> records_;
  bool listed_ = false;
  size_t next_ = 0;
  int attempts_ = 0;
  // When a reading that failed is tried again, and the pause after the next
  // failure.
  std::chrono::steady_clock::time_point due_{};
  std::chrono::milliseconds backoff_ = listener_->Timings().reread_pause;
  bool passed_on_ = false;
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
    stream_minute_.clear();
    stream_minute_count_ = 0;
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

std::pair<std::string, int> KorvListener::TakePosition(const KorvHistoryRecord& record) {
  const std::string stamp = NormaliseTimestamp(BuildTimestamp(record.date, record.time, SystemLocalTime, nullptr));
  if (stamp != minute_) {
    minute_ = stamp;
    minute_count_ = 0;
  }
  if (stream_minute_.empty()) stream_minute_ = stamp;
  if (stamp == stream_minute_) ++stream_minute_count_;
  return {stamp, ++minute_count_};
}

void KorvListener::QueueRecord(const KorvHistoryRecord& record, const std::pair<std::string, int>& position) {
  if (queue_ == nullptr) return;
  const std::string key = record.time + "." + record.handler->GetName(0) + "::" + record.qualifier;
  // Once a record found the queue full, the later ones wait for the
  // re-read as well, so that none of them overtakes an earlier one.
  if (!resync_) {
    auto* item = new KorvNotificationItem(record.handler, record, driver_, this, position.first);
    if (queue_->TryPush(key, item, timings_.queue_limit)) return;
    resync_ = std::make_unique<Resync>();
    resync_->handler = record.handler;
    resync_->reference = BuildTimestamp(record.date, record.time, SystemLocalTime, nullptr);
    resync_->first = position;
    ConvertMessage(msg::MSG_ERROR,
                   "OUT OF SYNC: %d changes from the switch wait already; the %s change of %s<%s> at %s and those "
                   "after it are read again from the switch's history once the queue has room.\n",
                   static_cast<int>(timings_.queue_limit), record.verb.c_str(), record.handler->GetName(0).c_str(),
                   record.qualifier.c_str(), resync_->reference.c_str());
    queue_->Push("resync", new KorvResyncItem(this, driver_, position.first));
    // The re-read holds the change's stamp from here on.
    item->Withdraw();
    delete item;
  }
  resync_->types.insert(record.handler->GetName(0));
  resync_->last = position;
  ++resync_->diverted;
}

void KorvListener::Holding(const std::string& stamp) {
  std::lock_guard<std::mutex> lock(holding_lock_);
  holding_.insert(stamp);
}

void KorvListener::Settled(const std::string& stamp, bool passedOn) {
  // What the driver drops as it stops stays held: the host's mark stays.
  if (!passedOn) return;
  {
    std::lock_guard<std::mutex> lock(holding_lock_);
    auto it = holding_.find(stamp);
    if (it != holding_.end()) holding_.erase(it);
    if (!holding_.empty() || !held_reported_) return;
    held_reported_ = false;
  }
  if (driver_ != nullptr) driver_->Notify(nim::protocol::MT_HELD_CHANGES, nullptr, new CContext());
}

void KorvListener::EarlierRunEnded() {
  std::lock_guard<std::mutex> lock(holding_lock_);
  earlier_run_pending_ = false;
}

void KorvListener::ReportHeld() {
  auto context = std::make_unique<CContext>();
  {
    std::lock_guard<std::mutex> lock(holding_lock_);
    if (held_reported_ || holding_.empty()) return;
    held_reported_ = true;
    context->Set("_heldSince", *holding_.begin());
    context->Set("_heldCount", std::to_string(holding_.size()));
  }
  if (driver_ != nullptr) driver_->Notify(nim::protocol::MT_HELD_CHANGES, nullptr, context.release());
}

bool KorvListener::QueueHeld() {
  std::lock_guard<std::mutex> lock(state_lock_);
  return queue_ != nullptr && queue_->IsHeld();
}

std::set<std::string> KorvListener::ServedTypes() {
  return driver_ != nullptr ? driver_->TypeNames() : std::set<std::string>();
}

std::pair<std::string, int> KorvListener::StreamStart() {
  std::lock_guard<std::mutex> lock(state_lock_);
  return {stream_minute_, stream_minute_count_};
}

DSProtocolResult KorvListener::ExecCommand(const char* command, CContext& context) {
  const std::string name = command != nullptr ? command : "";
  if (name == kHeldChangesCommand) {
    // What this run took from the switch and has not passed on: a later
    // run reads the history from the oldest of them.
    std::lock_guard<std::mutex> lock(holding_lock_);
    if (holding_.empty()) return nim::protocol::DS_IGNORED;
    // The host marks its store now: it hears when nothing is held any more.
    held_reported_ = true;
    context.Set("_heldSince", *holding_.begin());
    context.Set("_heldCount", std::to_string(holding_.size()));
    return nim::protocol::DS_SUCCESS;
  }
  if (name == kReadChangesCommand) {
    const std::string since = NormaliseTimestamp(context.Get("_heldSince"));
    if (!IsPaddedTimestamp(since)) {
      ConvertMessage(msg::MSG_ERROR, "Cannot read the switch's changes since '%s': not a time stamp.\n",
                     context.Get("_heldSince").c_str());
      return nim::protocol::DS_FAILURE;
    }
    std::lock_guard<std::mutex> lock(state_lock_);
    if (queue_ == nullptr || !listening_) return nim::protocol::DS_FAILURE;
    auto request = std::make_unique<Resync>();
    request->reference = since;
    request->earlier_run = true;
    // Any handler reads the history; each record goes to its own.
    request->handler =
        driver_ != nullptr ? dynamic_cast<KorvObjectHandler*>(driver_->FindObjectHandler(nullptr, false)) : nullptr;
    if (request->handler == nullptr) return nim::protocol::DS_FAILURE;
    {
      std::lock_guard<std::mutex> held(holding_lock_);
      // One re-read at a time: the host asks each time the DSM runs again.
      if (earlier_run_pending_) return nim::protocol::DS_SUCCESS;
      earlier_run_pending_ = true;
      // The host keeps its mark until the re-read has passed everything on;
      // set before the re-read can end.
      held_reported_ = true;
    }
    ConvertMessage(msg::MSG_INFO, "The switch's changes since %s that an earlier run held are read again from its "
                   "history.\n", since.c_str());
    // Older than anything the stream brought since it started: first.
    queue_->PushFront("earlier run", new KorvResyncItem(this, driver_, since, std::move(request)));
    return nim::protocol::DS_SUCCESS;
  }
  // The switch takes no other commands for its history stream.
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
  std::pair<std::string, int> position;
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
    position = TakePosition(record);
  }
  ConvertMessage(msg::MSG_TRACE, "Received Notif: Date/Time: %s/%s; Login: %s; Op: %s; Type: %s; ID: %s %s.\n",
                 record.date.c_str(), record.time.c_str(), record.login.c_str(), record.verb.c_str(),
                 record.object.c_str(), record.qualifier.c_str(), record.blocked ? "<<BLOCKED NOTIFICATION>>" : "");
  bool taken = record.handler != nullptr && !paused;
  if (taken) {
    record.own_login = driver_ != nullptr && driver_->MatchesConnector(record.login.c_str());
    taken = record.handler->AcceptNotification(record) && !record.blocked;
  }
  std::lock_guard<std::mutex> lock(state_lock_);
  if (taken) {
    QueueRecord(record, position);
  } else if (resync_ && record.handler != nullptr) {
    // Passed over now, so passed over when the history is read again.
    resync_->passed.insert(position);
  }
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

/*
 * Queues log lines and passes them in batches to the registered listener from a dispatcher thread.
 * SendMessage logs a line and adds it to batch_; the thread wakes when the batch is full or the
 * wait runs out, takes the whole batch and delivers it. mutex_ guards the batch, its full flag and
 * the registrations, and is not held during the remote call.
 */
#include "monitor/monitor_servant.h"

#include "orb/call_timeout.h"
#include "server/process_log.h"
#include "server/server_log.h"

namespace nim::monitor {

MonitorServant::MonitorServant(DispatchSettings settings)
    : settings_(settings) {
  dispatcher_.Start([this] { DispatchThread(); });
}

MonitorServant::~MonitorServant() {
  dispatcher_.StopAndJoin();
}

void MonitorServant::SendMessage(const char* line) {
  // A std::string cannot be built from a null pointer, as AddMessage would need.
  if (line == nullptr) return;
  nim::server::LogServerText(nim::server::kTrace, line);
  AddMessage(line);
}

CORBA::Short MonitorServant::RegisterListener(vizideru::listener_ptr receiver,
                                              CORBA::Short /*option*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  const CORBA::Short id = next_id_;
  // Ids stay positive and are not reused until the counter wraps.
  next_id_ = next_id_ == 32767 ? 1 : static_cast<CORBA::Short>(next_id_ + 1);
  // A new registration replaces the one before, so at most one listener is held.
  listeners_.clear();
  ListenerEntry entry;
  entry.listener = vizideru::listener::_duplicate(receiver);
  entry.id = id;
  listeners_.push_back(std::move(entry));
  return id;
}

void MonitorServant::UnregisterListener(CORBA::Short id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->id == id) {
      listeners_.erase(it);
      return;
    }
  }
}

void MonitorServant::AddMessage(const std::string& line) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The size is read before the line is added: with a threshold of 10, the first ten lines only
    // queue and the eleventh wakes the dispatcher.
    wake = static_cast<int>(batch_.size()) >= settings_.threshold;
    batch_.push_back(line);
    if (wake) batch_full_ = true;
  }
  if (wake) batch_ready_.notify_one();
}

bool MonitorServant::WaitForMessages() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!dispatcher_.StopRequested()) {
    // The flag keeps a wake-up that comes while the thread is still delivering. A plain timeout
    // also returns true, so a part-filled batch waits no longer than this.
    batch_ready_.wait_for(lock, settings_.wait, [&] { return batch_full_ || dispatcher_.StopRequested(); });
  }
  batch_full_ = false;
  return !dispatcher_.StopRequested();
}

void MonitorServant::DispatchMessages() {
  vizideru::msgList batch;
  std::vector<ListenerEntry> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch_full_ = false;
    if (batch_.empty()) return;
    batch.length(static_cast<CORBA::ULong>(batch_.size()));
    for (CORBA::ULong i = 0; i < batch.length(); ++i) batch[i] = batch_[i].c_str();
    // Cleared even with no listener registered, so unread lines do not pile up.
    batch_.clear();
    for (const auto& entry : listeners_) {
      ListenerEntry copy;
      // The copy owns its own reference, so the listener may be unregistered or replaced during
      // delivery.
      copy.listener = vizideru::listener::_duplicate(entry.listener.in());
      copy.id = entry.id;
      targets.push_back(std::move(copy));
    }
  }
  for (const auto& target : targets) {
    if (Deliver(target.listener.in(), batch)) continue;
    bool dropped = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the registration that failed goes; a newer one stays.
      for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        if (it->id == target.id) {
          listeners_.erase(it);
          dropped = true;
          break;
        }
      }
    }
    if (dropped) {
      nim::server::LogServerMessage(nim::server::kInformation,
                                    "Listener %d dropped after failed delivery.", target.id);
    }
  }
}

// With three attempts there are two pauses, none before the first call. False, also for a nil
// listener or a stop during a pause, makes the caller drop the registration.
bool MonitorServant::Deliver(vizideru::listener_ptr listener, const vizideru::msgList& batch) {
  if (CORBA::is_nil(listener)) return false;
  for (int attempt = 0; attempt < settings_.attempts; ++attempt) {
    if (attempt > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The pause ends early when the monitor stops.
      batch_ready_.wait_for(lock, settings_.retry_pause, [&] { return dispatcher_.StopRequested(); });
      if (dispatcher_.StopRequested()) return false;
    }
    try {
      listener->ReceiveMessages(batch);
      return true;
    } catch (const CORBA::Exception&) {
    }
  }
  return false;
}

void MonitorServant::DispatchThread() {
  nim::orb::SetCallTimeoutMs(settings_.call_timeout_ms);
  while (WaitForMessages()) DispatchMessages();
}

}  // namespace nim::monitor

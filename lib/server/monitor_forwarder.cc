#include "server/monitor_forwarder.h"

#include "orb/call_timeout.h"

namespace nim::server {
namespace {
constexpr const char* kFailureText = "monitor connection failure!\n";
}

MonitorForwarder::MonitorForwarder(vizideru::monitor_ptr monitor, std::FILE* console,
                                   size_t max_queued, unsigned long call_timeout_ms)
    : monitor_(vizideru::monitor::_duplicate(monitor)),
      console_(console),
      max_queued_(max_queued),
      call_timeout_ms_(call_timeout_ms) {
  thread_.Start([this] { Run(); });
}

MonitorForwarder::~MonitorForwarder() {
  thread_.StopAndJoin();
}

void MonitorForwarder::ReportFailure() {
  std::fputs(kFailureText, console_);
}

void MonitorForwarder::Send(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() < max_queued_) {
      queue_.push_back(line);
      wake_.notify_one();
      return;
    }
  }
  ReportFailure();
}

bool MonitorForwarder::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return queue_.empty() && !sending_; });
}

void MonitorForwarder::Run() {
  nim::orb::SetCallTimeoutMs(call_timeout_ms_);
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return thread_.StopRequested() || !queue_.empty(); });
    if (queue_.empty()) break;
    const std::string line = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    bool sent = true;
    try {
      // SendMessage is oneway: sent through a reference that the activator
      // forwards, it would reach the activator, which answers with the
      // monitor's address, and that answer is never read. A two-way call
      // first follows the forward, and later lines go where it led.
      if (!located_) {
        monitor_->_non_existent();
        located_ = true;
      }
      monitor_->SendMessage(line.c_str());
    } catch (...) {
      // Forwarding stays on: the next line tries again, from the reference
      // as it was given (the monitor may have moved).
      sent = false;
      located_ = false;
      ReportFailure();
    }
    lock.lock();
    sending_ = false;
    if (!sent && thread_.StopRequested()) queue_.clear();
    if (queue_.empty()) idle_.notify_all();
  }
  lock.unlock();
  // The reference must go while the ORB still exists.
  monitor_ = vizideru::monitor::_nil();
}

}  // namespace nim::server

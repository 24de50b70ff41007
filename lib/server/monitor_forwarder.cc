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
  // SendMessage is oneway, and the monitor's reference normally names the
  // activator, which answers a request with the monitor's current address:
  // a oneway request cannot carry that answer back and would be lost. A
  // two-way call first lets the ORB follow the activator to the monitor
  // (starting it when it is down); the oneways then go straight there. It is
  // made again after each pause and after a failure, since a restarted
  // monitor has a new address.
  bool located = false;
  while (true) {
    if (queue_.empty()) located = false;
    wake_.wait(lock, [&] { return thread_.StopRequested() || !queue_.empty(); });
    if (queue_.empty()) break;
    const std::string line = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    lock.unlock();
    bool sent = true;
    try {
      if (!located && monitor_->_non_existent()) throw CORBA::OBJECT_NOT_EXIST();
      located = true;
      monitor_->SendMessage(line.c_str());
    } catch (...) {
      // Forwarding stays on: the next line tries again.
      sent = false;
      located = false;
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

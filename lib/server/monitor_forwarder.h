#pragma once
// Hands warning and error lines to the monitor service from a thread of its
// own, so that a slow or missing monitor never holds up the thread that
// logged.

#include <vizideru.hh>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "thread/worker_thread.h"

namespace nim::server {

// mutex_ guards queue_, sending_ and the sending thread's stop request; monitor_ is used by the sending
// thread alone once it runs.
class MonitorForwarder {
 public:
  // Lines beyond max_queued are dropped (the monitor is then far behind or
  // gone); each send is bounded by call_timeout_ms.
  MonitorForwarder(vizideru::monitor_ptr monitor, std::FILE* console,
                   size_t max_queued = 10000, unsigned long call_timeout_ms = 5000);
  // Sends what is still queued, giving up at the first failure, then ends
  // the thread.
  ~MonitorForwarder();
  MonitorForwarder(const MonitorForwarder&) = delete;
  MonitorForwarder& operator=(const MonitorForwarder&) = delete;

  void Send(const std::string& line);
  // Waits until every queued line was handed to the ORB; false when the
  // time ran out first.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void Run();
  void ReportFailure();

  vizideru::monitor_var monitor_;
  std::FILE* console_;
  const size_t max_queued_;
  const unsigned long call_timeout_ms_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool sending_ = false;
  bool located_ = false;  // used by the sending thread alone
  nim::thread::WorkerThread thread_{mutex_, wake_};
};

}  // namespace nim::server

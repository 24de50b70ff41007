#pragma once
// Threads that run jobs handed to them. With one thread, jobs run one at a
// time in the order they were posted (the router's attaches and detaches,
// which must never overtake each other). Without a limit, a job never waits
// for another: an idle thread takes it, or a new one starts (the calls to
// subscribers, which the pump may stop waiting for while they go on).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "thread/worker_thread.h"

namespace nim::lumbra {

// lock_ guards jobs_ and idle_, and the threads' stop request is set under
// it.
class JobThreads {
 public:
  static constexpr size_t kUnlimited = 0;

  explicit JobThreads(size_t maxThreads) : max_threads_(maxThreads) {}
  // Runs the jobs already posted, then ends the threads.
  ~JobThreads() { Stop(); }
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  // False, dropping the job, once the threads have stopped.
  bool Post(std::function<void()> job);
  void Stop();
  // Stops taking jobs and waits at most `bound` for those posted to end;
  // false when some are still running (Stop or the destructor waits for
  // them). milliseconds::max(): as Stop.
  bool StopWithin(std::chrono::milliseconds bound);

 private:
  void Run();

  const size_t max_threads_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable ended_;  // a job ended
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  size_t running_ = 0;
  nim::thread::WorkerGroup threads_{lock_, wake_};
};

}  // namespace nim::lumbra

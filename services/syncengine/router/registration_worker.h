#pragma once
// The thread that completes attaches and carries out detaches, one job at a
// time in the order the calls arrived, so that an attach and a detach of
// one DSM never overtake each other.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace nim::lumbra {

// lock_ guards jobs_ and stop_.
class RegistrationWorker {
 public:
  RegistrationWorker();
  // Runs the jobs already queued, then ends the thread.
  ~RegistrationWorker();
  RegistrationWorker(const RegistrationWorker&) = delete;
  RegistrationWorker& operator=(const RegistrationWorker&) = delete;

  // False, dropping the job, once the worker has stopped.
  bool Post(std::function<void()> job);
  void Stop();

 private:
  void Run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace nim::lumbra

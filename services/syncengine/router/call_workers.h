#pragma once
// Threads on which the pump makes its calls to subscribers, so that it can
// stop waiting for an answer while the call itself goes on and its late
// answer is still seen. A worker is reused once its call is over; a new one
// starts only while every worker is busy.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nim::lumbra {

// lock_ guards jobs_, idle_, stopping_ and threads_.
class CallWorkers {
 public:
  CallWorkers() = default;
  ~CallWorkers() { Stop(); }
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  // Runs the job on a worker; after Stop, on the calling thread.
  void Run(std::function<void()> job);
  // Lets the workers finish the jobs handed to them and joins them.
  void Stop();

 private:
  void Loop();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace nim::lumbra

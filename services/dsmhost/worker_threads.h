#pragma once
// Short-lived worker threads owned by one object: each is joined, either
// when a later worker starts after it ended or when the owner stops them
// all, so no worker outlives what it uses.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace nim::dsmhost {

// mutex_ guards stopping_ and workers_.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads() { StopAndJoin(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs the body on a new thread; false (and nothing runs) once stopping.
  bool Start(std::function<void()> body);
  // Sleeps for the duration; answers false at once when the workers are
  // being stopped.
  bool SleepUnlessStopping(std::chrono::milliseconds duration);
  // Wakes every sleeping worker, refuses new ones and joins them all.
  void StopAndJoin();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void JoinFinished();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::list<Worker> workers_;
};

}  // namespace nim::dsmhost

#include "dsmhost/worker_threads.h"

#include <utility>

namespace nim::dsmhost {

bool WorkerThreads::Start(std::function<void()> body) {
  JoinFinished();
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done] {
    body();
    done->store(true);
  });
  workers_.push_back(Worker{std::move(thread), std::move(done)});
  return true;
}

void WorkerThreads::JoinFinished() {
  std::list<Worker> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        finished.splice(finished.end(), workers_, it++);
      } else {
        ++it;
      }
    }
  }
  // A finished worker has left its body, so joining it does not wait on
  // anything it holds.
  for (auto& worker : finished) worker.thread.join();
}

bool WorkerThreads::SleepUnlessStopping(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, duration, [this] { return stopping_; });
}

void WorkerThreads::StopAndJoin() {
  std::list<Worker> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    all.swap(workers_);
  }
  wake_.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& worker : all) {
    if (worker.thread.get_id() == self) {
      // Stopping from inside a worker: that worker ends by itself.
      worker.thread.detach();
    } else {
      worker.thread.join();
    }
  }
}

}  // namespace nim::dsmhost

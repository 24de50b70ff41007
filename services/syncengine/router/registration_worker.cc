/*
 * Runs posted jobs on a thread of its own: Post queues a job and wakes Run, and Stop lets Run
 * empty the queue before joining.
 */
#include "router/registration_worker.h"

namespace nim::lumbra {

RegistrationWorker::RegistrationWorker() : thread_([this] { Run(); }) {}

RegistrationWorker::~RegistrationWorker() { Stop(); }

bool RegistrationWorker::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stop_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void RegistrationWorker::Stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RegistrationWorker::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return stop_ || !jobs_.empty(); });
    // The queue can be empty here only when stop_ is set; a stop with jobs left keeps the loop
    // going.
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked so that a job may itself call Post.
    hold.unlock();
    job();
    hold.lock();
  }
}

}  // namespace nim::lumbra

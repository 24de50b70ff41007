#include "router/job_threads.h"

namespace nim::lumbra {

bool JobThreads::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (stop_) return false;
    jobs_.push_back(std::move(job));
    const bool room = max_threads_ == kUnlimited || threads_.size() < max_threads_;
    if (idle_ < jobs_.size() && room) threads_.emplace_back(&JobThreads::Run, this);
  }
  wake_.notify_one();
  return true;
}

void JobThreads::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void JobThreads::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++idle_;
    wake_.wait(hold, [this] { return stop_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    hold.unlock();
    job();
    hold.lock();
  }
}

}  // namespace nim::lumbra

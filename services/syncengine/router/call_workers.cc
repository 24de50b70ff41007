/*
 * Run queues a job for a Loop thread; Stop takes the threads out under the lock but joins them
 * after releasing it, because Loop needs it to finish.
 */
#include "router/call_workers.h"

namespace nim::lumbra {

void CallWorkers::Run(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      // A notified worker counts as idle until it wakes, hence the comparison with the queue: one
      // idle worker and two jobs start a thread.
      if (idle_ < jobs_.size()) threads_.emplace_back(&CallWorkers::Loop, this);
      wake_.notify_one();
      return;
    }
  }
  job();
}

void CallWorkers::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void CallWorkers::Loop() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++idle_;
    wake_.wait(hold, [this] { return stopping_ || !jobs_.empty(); });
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

#include "router/job_threads.h"

#include "check/invariant.h"

namespace nim::lumbra {

bool JobThreads::Post(std::function<void()> job) {
  // An empty job would end the thread that takes it.
  NIM_ASSERT(job != nullptr);
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (threads_.StopRequested()) return false;
    jobs_.push_back(std::move(job));
    const bool room = max_threads_ == kUnlimited || threads_.Size() < max_threads_;
    if (idle_ < jobs_.size() && room) threads_.Start([this] { Run(); });
  }
  wake_.notify_one();
  return true;
}

void JobThreads::Stop() { threads_.StopAndJoin(); }

void JobThreads::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++idle_;
    wake_.wait(hold, [this] { return threads_.StopRequested() || !jobs_.empty(); });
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

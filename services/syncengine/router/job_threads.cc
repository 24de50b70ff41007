/*
 * Post queues a job, and Run's threads take jobs from the front until a stop is requested and the
 * queue is empty. StopWithin requests the stop but joins nothing.
 */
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
    // With one idle thread and two queued jobs a thread starts, unless the limit is reached; then
    // the job waits.
    if (idle_ < jobs_.size() && room) threads_.Start([this] { Run(); });
  }
  wake_.notify_one();
  return true;
}

void JobThreads::Stop() { threads_.StopAndJoin(); }

bool JobThreads::StopWithin(std::chrono::milliseconds bound) {
  if (bound == std::chrono::milliseconds::max()) {
    Stop();
    return true;
  }
  threads_.RequestStop();
  std::unique_lock<std::mutex> hold(lock_);
  // A running job has left jobs_, so running_ is checked too.
  return ended_.wait_for(hold, bound, [this] { return jobs_.empty() && running_ == 0; });
}

void JobThreads::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++idle_;
    wake_.wait(hold, [this] { return threads_.StopRequested() || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    hold.unlock();
    job();
    hold.lock();
    --running_;
    ended_.notify_all();
  }
}

}  // namespace nim::lumbra

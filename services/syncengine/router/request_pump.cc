#include "router/request_pump.h"

#include <cstdio>

#include "check/invariant.h"

namespace nim::lumbra {

RequestPump::RequestPump(Dispatch dispatch, const RouterTimings& timings)
    : dispatch_(std::move(dispatch)), timings_(timings) {
  NIM_ASSERT(dispatch_ != nullptr);
}

RequestPump::~RequestPump() { Stop(); }

void RequestPump::Start() { thread_.Start([this] { PumpThread(); }); }

void RequestPump::Enqueue(std::unique_ptr<PropagatorRequest> request) {
  if (!request) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (thread_.StopRequested()) return;
    queue_.push_back(std::move(request));
    signalled_ = true;
  }
  wake_.notify_one();
}

void RequestPump::Stop() {
  thread_.StopAndJoin();
  std::lock_guard<std::mutex> hold(lock_);
  queue_.clear();
}

size_t RequestPump::Queued() {
  std::lock_guard<std::mutex> hold(lock_);
  return queue_.size();
}

void RequestPump::Pause(std::unique_lock<std::mutex>& hold, std::chrono::milliseconds pause) {
  if (pause.count() > 0) thread_.SleepUnlessStopping(hold, pause);
}

void RequestPump::PumpThread() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return signalled_ || thread_.StopRequested(); });
    signalled_ = false;
    // Drain everything: a request queued during a dispatch is taken in the
    // same pass.
    for (;;) {
      if (thread_.StopRequested()) {
        std::fputs("Pump detecting Stop flag == TRUE\n", stderr);
        break;
      }
      if (queue_.empty()) break;
      std::unique_ptr<PropagatorRequest> request = std::move(queue_.front());
      queue_.pop_front();
      hold.unlock();
      try {
        dispatch_(std::move(request));
      } catch (...) {
        // One faulty transaction must not end the pump.
        std::fputs("Dispatch raised; the pump goes on\n", stderr);
      }
      hold.lock();
      Pause(hold, timings_.afterRequest);
    }
    if (thread_.StopRequested()) {
      std::fputs("Pumper stopped with stop flag!\n", stderr);
      return;
    }
    Pause(hold, timings_.afterRequest);
  }
}

}  // namespace nim::lumbra

#pragma once
// The router's transaction queue and its one pump thread: requests are
// dispatched one at a time, in the order they were queued.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "router/propagator_request.h"
#include "router/router_timing.h"
#include "thread/worker_thread.h"

namespace nim::lumbra {

// lock_ guards queue_ and signalled_, and the thread's stop request is set
// under it; it is held only while a request is appended or taken, never
// during a dispatch.
class RequestPump {
 public:
  using Dispatch = std::function<void(std::unique_ptr<PropagatorRequest>)>;

  RequestPump(Dispatch dispatch, const RouterTimings& timings);
  // Stops the thread and waits for it; queued requests are dropped.
  ~RequestPump();
  RequestPump(const RequestPump&) = delete;
  RequestPump& operator=(const RequestPump&) = delete;

  void Start();
  // Takes ownership; a null request is ignored.
  void Enqueue(std::unique_ptr<PropagatorRequest> request);
  // Lets the dispatch in progress finish, then ends the thread.
  void Stop();
  size_t Queued();
  // In a dispatch: sleeps the pause; false, at once or as soon as it comes,
  // when a stop is requested.
  bool SleepUnlessStopping(std::chrono::milliseconds pause) { return thread_.SleepUnlessStopping(pause); }

 private:
  void PumpThread();
  // Sleeps the pause unless a stop comes first.
  void Pause(std::unique_lock<std::mutex>& hold, std::chrono::milliseconds pause);

  Dispatch dispatch_;
  RouterTimings timings_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<PropagatorRequest>> queue_;
  bool signalled_ = false;
  nim::thread::WorkerThread thread_{lock_, wake_};
};

}  // namespace nim::lumbra

#pragma once
// The router's transaction queue and its one pump thread: requests are
// dispatched one at a time, in the order they were queued.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "router/propagator_request.h"
#include "router/router_timing.h"
#include "thread/worker_thread.h"

namespace nim::lumbra {

// lock_ guards queue_, held_ and signalled_, and the thread's stop request
// is set under it; it is held only while a request is appended, taken or
// held back, never during a dispatch.
//
// Requests held back wait beside the queue under a key (the name of the
// master they wait for), in the order they were held; the others go on.
// A key's requests go back to the front of the queue, in their order, when
// the key is released or its retry time comes; that happens only between
// two dispatches, so a dispatch that finds the key held joins its end.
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
  // Whether a stop was requested.
  bool Stopping() { return thread_.StopRequested(); }
  // On the pump thread, in a dispatch: holds the request back under the
  // key until Release or the retry time (time_point::max(): none).
  void Hold(const std::string& key, std::unique_ptr<PropagatorRequest> request,
            std::chrono::steady_clock::time_point retryAt);
  // Whether requests are held back under the key.
  bool Holds(const std::string& key);
  // Any thread: the key's requests (all keys' requests) go on before the
  // next dispatch.
  void Release(const std::string& key);
  void ReleaseAll();
  size_t Held();
  // In a dispatch: sleeps the pause; false, at once or as soon as it comes,
  // when a stop is requested.
  bool SleepUnlessStopping(std::chrono::milliseconds pause) { return thread_.SleepUnlessStopping(pause); }

 private:
  void PumpThread();
  // Sleeps the pause unless a stop comes first.
  void Pause(std::unique_lock<std::mutex>& hold, std::chrono::milliseconds pause);
  // Caller holds lock_: puts the requests of released or due keys back at
  // the front of the queue; answers the earliest retry time left.
  std::chrono::steady_clock::time_point ReleaseDue();

  struct HeldBack {
    std::deque<std::unique_ptr<PropagatorRequest>> requests;
    std::chrono::steady_clock::time_point retryAt = std::chrono::steady_clock::time_point::max();
    bool released = false;
  };

  Dispatch dispatch_;
  RouterTimings timings_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<PropagatorRequest>> queue_;
  std::map<std::string, HeldBack> held_;
  bool signalled_ = false;
  nim::thread::WorkerThread thread_{lock_, wake_};
};

}  // namespace nim::lumbra

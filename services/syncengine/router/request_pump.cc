/*
 * Feeds queued requests to dispatch_ on a single thread. Enqueue appends and wakes PumpThread,
 * which takes one request at a time and lets go of lock_ while it is dispatched, so a dispatch may
 * call back into the pump. A request given to Hold waits in held_ until Release, ReleaseAll or its
 * retry time lets ReleaseDue return it to the queue. Nothing is dispatched before Start, and Stop
 * drops what is still queued or held.
 */
#include "router/request_pump.h"

#include <algorithm>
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
    // Checked under lock_, so a request is either in the queue before Stop clears it or dropped
    // here.
    if (thread_.StopRequested()) return;
    queue_.push_back(std::move(request));
    signalled_ = true;
  }
  wake_.notify_one();
}

void RequestPump::Stop() {
  // Joins before taking lock_: the pump needs that mutex to leave its loop, so joining while
  // holding it would deadlock.
  thread_.StopAndJoin();
  std::lock_guard<std::mutex> hold(lock_);
  queue_.clear();
  held_.clear();
}

void RequestPump::Hold(const std::string& key, std::unique_ptr<PropagatorRequest> request,
                       std::chrono::steady_clock::time_point retryAt) {
  if (!request) return;
  std::lock_guard<std::mutex> hold(lock_);
  HeldBack& held = held_[key];
  held.requests.push_back(std::move(request));
  // The key keeps its earliest retry time: requests held for 10 s and then for 5 s both go back
  // after 5 s. No wake is needed, as the pump calls ReleaseDue again once the dispatch returns.
  held.retryAt = std::min(held.retryAt, retryAt);
}

bool RequestPump::Holds(const std::string& key) {
  std::lock_guard<std::mutex> hold(lock_);
  return held_.count(key) != 0;
}

void RequestPump::Release(const std::string& key) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = held_.find(key);
    if (it == held_.end()) return;
    it->second.released = true;
    // The pump's wait looks at queue_ and not at held_, so without this flag it would sleep on
    // through the wake.
    signalled_ = true;
  }
  wake_.notify_one();
}

void RequestPump::ReleaseAll() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (held_.empty()) return;
    for (auto& entry : held_) entry.second.released = true;
    signalled_ = true;
  }
  wake_.notify_one();
}

size_t RequestPump::Held() {
  std::lock_guard<std::mutex> hold(lock_);
  size_t count = 0;
  for (const auto& entry : held_) count += entry.second.requests.size();
  return count;
}

// Walks each key's requests backwards because push_front reverses them: with A and B held and C
// queued, B goes in first, then A, giving A, B, C.
std::chrono::steady_clock::time_point RequestPump::ReleaseDue() {
  const auto now = std::chrono::steady_clock::now();
  auto earliest = std::chrono::steady_clock::time_point::max();
  for (auto it = held_.begin(); it != held_.end();) {
    HeldBack& held = it->second;
    if (!held.released && held.retryAt > now) {
      earliest = std::min(earliest, held.retryAt);
      ++it;
      continue;
    }
    // Before anything queued meanwhile, in the order they were held.
    for (auto r = held.requests.rbegin(); r != held.requests.rend(); ++r) queue_.push_front(std::move(*r));
    it = held_.erase(it);
  }
  return earliest;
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
    const auto retryAt = ReleaseDue();
    auto woken = [this] { return signalled_ || !queue_.empty() || thread_.StopRequested(); };
    // max() means that no held key has a retry time, so only a wake can end the wait.
    if (retryAt == std::chrono::steady_clock::time_point::max()) {
      wake_.wait(hold, woken);
    } else {
      wake_.wait_until(hold, retryAt, woken);
    }
    // Cleared before the drain, so a Release during a dispatch sets it again and the next wait
    // returns at once.
    signalled_ = false;
    // Drain everything: a request queued during a dispatch is taken in the
    // same pass.
    for (;;) {
      if (thread_.StopRequested()) {
        std::fputs("Pump detecting Stop flag == TRUE\n", stderr);
        break;
      }
      ReleaseDue();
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

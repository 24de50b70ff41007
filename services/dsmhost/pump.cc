/*
 * Runs one thread that hands queued items, front first, to a callback. Other threads change the
 * queue and the gates under mutex_; changes that may give the thread work also set signalled_ and
 * wake it. It then drains until the queue is empty, a gate closes or a stop is requested. Hold and
 * Block are separate gates, and never_hold_ overrides only the first.
 */
#include "dsmhost/pump.h"

#include <cstdio>
#include <thread>
#include <utility>

#include "check/invariant.h"

namespace nim::dsmhost {

Pump::Pump(Callback callback, std::chrono::milliseconds pacing,
           std::chrono::milliseconds start_pause)
    : callback_(std::move(callback)), pacing_(pacing) {
  NIM_ASSERT(callback_ != nullptr);
  thread_.Start([this] { Run(); });
  std::this_thread::sleep_for(start_pause);
}

Pump::~Pump() { Stop(); }

template <typename Fn>
void Pump::ChangeAndWake(Fn&& change) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    // Set under the mutex, so a change made while the thread is not yet waiting is still seen by
    // its next wait.
    signalled_ = true;
  }
  wake_.notify_all();
}

void Pump::PushBack(ItemPtr item) {
  // The thread hands every queued item to the callback, which takes it as given.
  NIM_ASSERT(item != nullptr);
  ChangeAndWake([&] { queue_.push_back(std::move(item)); });
}

void Pump::PushFront(ItemPtr item) {
  NIM_ASSERT(item != nullptr);
  ChangeAndWake([&] { queue_.push_front(std::move(item)); });
}

void Pump::Hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = true;
}

// Opens both gates, whereas Unblock leaves a hold in force.
void Pump::Release() {
  ChangeAndWake([this] {
    hold_ = false;
    blocked_ = false;
  });
}

void Pump::Block() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocked_ = true;
}

void Pump::Unblock() {
  ChangeAndWake([this] { blocked_ = false; });
}

void Pump::SetNeverHold() {
  std::lock_guard<std::mutex> lock(mutex_);
  never_hold_ = true;
}

// Hands the items over front to back; one already passed to the callback is no longer in the queue
// and is not among them.
std::vector<ItemPtr> Pump::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<ItemPtr> items;
  items.reserve(queue_.size());
  for (ItemPtr& item : queue_) items.push_back(std::move(item));
  queue_.clear();
  return items;
}

ItemPtr Pump::TakeIf(const std::function<bool(const QueueItem&)>& test) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    // Only non-null items are ever queued.
    NIM_ASSERT(*it != nullptr);
    if (!*it || !test(**it)) continue;
    ItemPtr item = std::move(*it);
    queue_.erase(it);
    return item;
  }
  return nullptr;
}

void Pump::Stop() { thread_.StopAndJoin(); }

bool Pump::IsHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocked_ || (hold_ && !never_hold_);
}

size_t Pump::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void Pump::Pace(std::unique_lock<std::mutex>& lock) {
  thread_.SleepUnlessStopping(lock, pacing_);
}

void Pump::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return signalled_ || thread_.StopRequested(); });
    // Cleared before draining: a push during a callback sets it again, which costs at most an
    // empty pass but loses no item.
    signalled_ = false;
    while (!thread_.StopRequested() && !blocked_ && !(hold_ && !never_hold_) && !queue_.empty()) {
      ItemPtr item = std::move(queue_.front());
      queue_.pop_front();
      // The callback runs unlocked, so it and other threads can queue items or close a gate
      // meanwhile; the loop tests the gates again before the next item.
      lock.unlock();
      callback_(std::move(item));
      lock.lock();
      Pace(lock);
    }
    if (thread_.StopRequested()) {
      std::fprintf(stderr, "Pumper stopped with stop flag!\n");
      return;
    }
    Pace(lock);
  }
}

}  // namespace nim::dsmhost

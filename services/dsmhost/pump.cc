#include "dsmhost/pump.h"

#include <cstdio>
#include <utility>

namespace nim::dsmhost {

Pump::Pump(Callback callback, std::chrono::milliseconds pacing,
           std::chrono::milliseconds start_pause)
    : callback_(std::move(callback)), pacing_(pacing) {
  thread_ = std::thread([this] { Run(); });
  std::this_thread::sleep_for(start_pause);
}

Pump::~Pump() { Stop(); }

template <typename Fn>
void Pump::ChangeAndWake(Fn&& change) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    signalled_ = true;
  }
  wake_.notify_all();
}

void Pump::PushBack(ItemPtr item) {
  ChangeAndWake([&] { queue_.push_back(std::move(item)); });
}

void Pump::PushFront(ItemPtr item) {
  ChangeAndWake([&] { queue_.push_front(std::move(item)); });
}

void Pump::Hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = true;
}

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
    if (!*it || !test(**it)) continue;
    ItemPtr item = std::move(*it);
    queue_.erase(it);
    return item;
  }
  return nullptr;
}

void Pump::Stop() {
  ChangeAndWake([this] { stop_ = true; });
  if (thread_.joinable()) thread_.join();
}

bool Pump::IsHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocked_ || (hold_ && !never_hold_);
}

size_t Pump::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void Pump::Pace(std::unique_lock<std::mutex>& lock) {
  wake_.wait_for(lock, pacing_, [this] { return stop_; });
}

void Pump::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return signalled_ || stop_; });
    signalled_ = false;
    while (!stop_ && !blocked_ && !(hold_ && !never_hold_) && !queue_.empty()) {
      ItemPtr item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      callback_(std::move(item));
      lock.lock();
      Pace(lock);
    }
    if (stop_) {
      std::fprintf(stderr, "Pumper stopped with stop flag!\n");
      return;
    }
    Pace(lock);
  }
}

}  // namespace nim::dsmhost

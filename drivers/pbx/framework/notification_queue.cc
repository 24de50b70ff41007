/*
 * Runs queued notification items one at a time on a worker thread, while other threads push, hold
 * or release the queue. The pushing methods and Work meet in items_ under lock_, and wake_ signals
 * each change the worker waits for. An item runs with the lock free, so pushes go on meanwhile;
 * its answer decides whether it is requeued, deleted or left alone. Release ends the queue, and
 * either the releasing thread or the worker deletes it, so no caller may use it afterwards.
 */
#include "framework/notification_queue.h"

#include "protocol/messenger.h"
#include "thread/worker_thread.h"

namespace msg = nim::protocol::msg;

namespace nim::dsdriver {
namespace {

// The workers of every queue. A queue may end on its own worker (after a
// release without force), where it cannot join its thread; the group joins
// finished threads whenever another starts, and the rest at exit.
nim::thread::WorkerGroup& Workers() {
  static nim::thread::WorkerGroup workers;
  return workers;
}

}  // namespace

NotificationQueue::NotificationQueue(std::chrono::milliseconds retryPause) : retry_pause_(retryPause) {}

NotificationQueue::~NotificationQueue() { Clear(); }

bool NotificationQueue::Start() {
  std::lock_guard<std::mutex> lock(lock_);
  if (started_) return true;
  if (!Workers().Start([this] { Work(); })) {
    nim::protocol::ConvertMessage(msg::MSG_ERROR, "Error starting thread for Notification Queue!\n");
    return false;
  }
  // Set only after the worker has started: a failed start can be tried again, and Release then has
  // no worker to wait for.
  started_ = true;
  return true;
}

int NotificationQueue::Push(const std::string& text, NotificationItem* item) {
  std::lock_guard<std::mutex> lock(lock_);
  items_.push_back({text, item});
  wake_.notify_all();
  return static_cast<int>(items_.size());
}

int NotificationQueue::PushFront(const std::string& text, NotificationItem* item) {
  std::lock_guard<std::mutex> lock(lock_);
  items_.push_front({text, item});
  wake_.notify_all();
  return static_cast<int>(items_.size());
}

bool NotificationQueue::TryPush(const std::string& text, NotificationItem* item, size_t limit) {
  std::lock_guard<std::mutex> lock(lock_);
  // With a limit of 3, two waiting items and one running make 2 + 1, so the push is refused.
  if (items_.size() + (running_ ? 1 : 0) >= limit) return false;
  items_.push_back({text, item});
  wake_.notify_all();
  return true;
}

size_t NotificationQueue::Count() {
  std::lock_guard<std::mutex> lock(lock_);
  return items_.size();
}

void NotificationQueue::Hold() {
  std::lock_guard<std::mutex> lock(lock_);
  held_ = true;
}

bool NotificationQueue::IsHeld() {
  std::lock_guard<std::mutex> lock(lock_);
  return held_;
}

void NotificationQueue::Resume() {
  std::lock_guard<std::mutex> lock(lock_);
  held_ = false;
  wake_.notify_all();
}

NotificationItem* NotificationQueue::Pop(std::string* text) {
  std::lock_guard<std::mutex> lock(lock_);
  if (items_.empty()) return nullptr;
  Entry entry = std::move(items_.front());
  items_.pop_front();
  if (text != nullptr) *text = std::move(entry.text);
  return entry.item;
}

bool NotificationQueue::IsEmpty() {
  std::lock_guard<std::mutex> lock(lock_);
  return items_.empty();
}

void NotificationQueue::WaitForItems() {
  std::unique_lock<std::mutex> lock(lock_);
  wake_.wait(lock, [this] { return !items_.empty(); });
}

void NotificationQueue::Clear() {
  std::deque<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(lock_);
    dropped.swap(items_);
  }
  // Deleted after the lock is given up, so an item's destructor may call the queue without
  // deadlock.
  for (Entry& entry : dropped) delete entry.item;
}

int NotificationQueue::Release(bool force) {
  std::unique_lock<std::mutex> lock(lock_);
  if (!started_) {
    lock.unlock();
    delete this;
    return 0;
  }
  if (!force) {
    delete_on_end_ = true;
    // A held worker would never reach the end mark.
    held_ = false;
    items_.push_back({"_Me_", nullptr});
    wake_.notify_all();
    return 1;
  }
  stop_ = true;
  std::deque<Entry> dropped;
  dropped.swap(items_);
  wake_.notify_all();
  lock.unlock();
  for (Entry& entry : dropped) delete entry.item;
  lock.lock();
  // The item in progress ends in its own time; nothing is freed under it.
  wake_.wait(lock, [this] { return worker_ended_; });
  lock.unlock();
  delete this;
  return 1;
}

void NotificationQueue::Work() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock<std::mutex> lock(lock_);
      // A stop overrides the gate, so a forced release also ends a held worker.
      wake_.wait(lock, [this] { return stop_ || (!held_ && !items_.empty()); });
      if (stop_) break;
      entry = std::move(items_.front());
      items_.pop_front();
      running_ = entry.item != nullptr;
    }
    if (entry.item == nullptr) break;
    const int answer = entry.item->Run(entry.text);
    if (answer == 0 || answer == kRunAfterWaiting) {
      bool others = false;
      {
        std::lock_guard<std::mutex> lock(lock_);
        running_ = false;
        // Read before the item goes back, or it would count itself as another.
        others = answer == kRunAfterWaiting && !items_.empty();
        if (!stop_) {
          if (answer == 0) {
            items_.push_front(std::move(entry));
          } else {
            items_.push_back(std::move(entry));
          }
          // The queue holds the item again, so the delete below does nothing; after a stop it is
          // not requeued and is deleted there.
          entry.item = nullptr;
        }
      }
      delete entry.item;
      if (others) continue;
      std::unique_lock<std::mutex> lock(lock_);
      // Only a stop cuts the pause short; a push wakes the wait, but the condition sends it back.
      wake_.wait_for(lock, retry_pause_, [this] { return stop_; });
    } else {
      {
        std::lock_guard<std::mutex> lock(lock_);
        running_ = false;
      }
      if (answer == 1) delete entry.item;
    }
  }
  bool deleteSelf = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    worker_ended_ = true;
    // If a forced release follows an unforced one, the waiting releaser deletes the queue, not the
    // worker.
    deleteSelf = delete_on_end_ && !stop_;
    wake_.notify_all();
  }
  // Runs after the guard's scope, since the mutex is destroyed with the queue.
  if (deleteSelf) delete this;
}

}  // namespace nim::dsdriver

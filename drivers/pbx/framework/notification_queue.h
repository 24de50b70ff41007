#pragma once
// Decouples the thread that receives change notifications from the thread
// that processes them: the receiver pushes one item per notification and
// the queue's own worker runs the items one at a time, in arrival order,
// so a slow read-back never blocks the stream that delivers them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace nim::dsdriver {

// The queue's job. Run answers 0 to be run again before anything newer, 1
// when done (the queue then deletes the item), kRunAfterWaiting to be run
// again after the items that wait now (after the retry pause when none
// waits), any other value when done with the item staying with its owner.
constexpr int kRunAfterWaiting = 3;

class NotificationItem {
 public:
  virtual ~NotificationItem() = default;
  virtual int Run(const std::string& text) = 0;
};

// Made with new: a queue ends by Release, which deletes it (at once, after
// the items queued before it, or after the item in progress). lock_ guards
// the items, the worker's flags and the stop request.
class NotificationQueue {
 public:
  // The pause before an item that asked for a retry runs again; tests
  // shorten it.
  explicit NotificationQueue(std::chrono::milliseconds retryPause = std::chrono::milliseconds(500));
  NotificationQueue(const NotificationQueue&) = delete;
  NotificationQueue& operator=(const NotificationQueue&) = delete;

  // Starts the worker once; false when it could not be started (the queue
  // then only holds items).
  bool Start();
  // Both answer the new count; the queue owns the item from here on.
  int Push(const std::string& text, NotificationItem* item);
  int PushFront(const std::string& text, NotificationItem* item);
  // Push within the limit: false, with the item left to the caller, when
  // `limit` items wait already, the one the worker is running among them.
  bool TryPush(const std::string& text, NotificationItem* item, size_t limit);
  size_t Count();
  // The run gate: while held, the worker takes no new item (the one in
  // progress ends); the items wait. A new queue's gate is open.
  void Hold();
  void Resume();
  bool IsHeld();
  // Null when empty; otherwise the first item, which the caller now owns.
  NotificationItem* Pop(std::string* text);
  bool IsEmpty();
  void WaitForItems();
  // Deletes every queued item.
  void Clear();
  // Without a worker: deletes the queue at once and answers 0. With force:
  // drops the queued items, waits for the item in progress to end, ends the
  // worker and deletes the queue (answers 1). Otherwise the worker runs
  // what is queued, then deletes the queue; answers 1 at once.
  int Release(bool force);

 private:
  struct Entry {
    std::string text;
    NotificationItem* item;  // null: the end mark of a release
  };
  ~NotificationQueue();
  void Work();

  std::chrono::milliseconds retry_pause_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Entry> items_;
  bool started_ = false;
  bool held_ = false;
  bool stop_ = false;
  bool worker_ended_ = false;
  // Whether the worker is running an item taken from items_; it counts
  // against TryPush's limit, including between its tries.
  bool running_ = false;
  // Whether the worker deletes the queue when it ends.
  bool delete_on_end_ = false;
};

}  // namespace nim::dsdriver

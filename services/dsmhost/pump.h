#pragma once
// A queue with a thread of its own that hands its items, one at a time and
// paced, to a callback: the DSM's road to the router for one kind of item.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dsmhost/queue_item.h"
#include "thread/worker_thread.h"

namespace nim::dsmhost {

// mutex_ guards the queue and every flag, and the thread's stop request is
// set under it; it is never held while the callback runs. The thread is
// joined by Stop (and the destructor), and the items still queued are
// freed after it.
class Pump {
 public:
  // The callback takes the item over; an item it cannot deliver it pushes
  // back at the front.
  using Callback = std::function<void(ItemPtr)>;

  // Starts the thread, then pauses for the start pause.
  Pump(Callback callback, std::chrono::milliseconds pacing,
       std::chrono::milliseconds start_pause);
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  void PushBack(ItemPtr item);
  // An item that failed to go out: it goes first when the pump runs again.
  void PushFront(ItemPtr item);
  // The thread takes no items while held (unless told never to hold).
  void Hold();
  // Clears the hold and the block and wakes the thread, so that what was
  // queued meanwhile goes out at once.
  void Release();
  // Keeps the items back until the next Unblock or Release, even in a pump
  // that never holds: its last item could not be delivered.
  void Block();
  // Clears the block (not the hold) and wakes the thread.
  void Unblock();
  // From now on Hold has no effect (Block still has).
  void SetNeverHold();
  // Empties the queue and hands the items over.
  std::vector<ItemPtr> Clear();
  // Removes and hands over the first queued item the test accepts (null
  // when none does); the test runs under the queue lock.
  ItemPtr TakeIf(const std::function<bool(const QueueItem&)>& test);
  // Ends the thread after the item in hand and joins it.
  void Stop();

  bool IsHeld();
  size_t Size();

 private:
  void Run();
  // Makes the change under the lock, then wakes the thread.
  template <typename Fn>
  void ChangeAndWake(Fn&& change);
  // Sleeps for the pacing unless the pump is being stopped.
  void Pace(std::unique_lock<std::mutex>& lock);

  const Callback callback_;
  const std::chrono::milliseconds pacing_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ItemPtr> queue_;
  bool signalled_ = false;  // the auto-reset wake-up
  bool hold_ = false;
  bool blocked_ = false;
  bool never_hold_ = false;
  nim::thread::WorkerThread thread_{mutex_, wake_};
};

}  // namespace nim::dsmhost

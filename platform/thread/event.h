#pragma once
// A waitable event with the two reset modes drivers rely on: an auto-reset
// event wakes one waiter and clears itself, a manual-reset event stays set
// (waking every waiter) until it is reset.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nim::thread {

// The signalled flag is guarded by mutex_.
class Event {
 public:
  enum class Reset { kAuto, kManual };

  Event(Reset mode, bool signalled);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void ResetEvent();
  bool IsSet() const;
  // True when the event was (or became) signalled within the wait; an
  // auto-reset event is cleared by the waiter that takes it.
  bool Wait(std::chrono::milliseconds timeout);
  void Wait();

 private:
  const Reset mode_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool signalled_;
};

}  // namespace nim::thread

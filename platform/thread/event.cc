/*
 * Keeps a flag under mutex_ and pairs it with a condition variable, so a Set made before anyone
 * waits is not lost.
 */
#include "thread/event.h"

namespace nim::thread {

Event::Event(Reset mode, bool signalled) : mode_(mode), signalled_(signalled) {}

void Event::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  // One wake-up is enough here, since the first waiter through clears the flag for the others.
  if (mode_ == Reset::kAuto) {
    wake_.notify_one();
  } else {
    wake_.notify_all();
  }
}

void Event::ResetEvent() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signalled_;
}

bool Event::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!wake_.wait_for(lock, timeout, [this] { return signalled_; })) return false;
  // Still under the lock that saw the flag set, so two waiters cannot both take one Set.
  if (mode_ == Reset::kAuto) signalled_ = false;
  return true;
}

void Event::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait(lock, [this] { return signalled_; });
  if (mode_ == Reset::kAuto) signalled_ = false;
}

}  // namespace nim::thread

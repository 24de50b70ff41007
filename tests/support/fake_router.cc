/*
 * Stands in for a router: Attach, Detach and Notify each append to their own list and then pass
 * through Answer, which holds, delays or fails the call as the test has set for that operation.
 * One mutex guards the lists and settings. One condition variable serves both the held calls and
 * the waiting test, so it is signalled with notify_all and each waiter checks its own condition.
 */
#include "support/fake_router.h"

#include <thread>

namespace nim::test {
namespace {

// Indexes behaviour_, which has three slots, so a new Operation needs a larger array.
int Index(FakeRouter::Operation op) { return static_cast<int>(op); }

}  // namespace

FakeRouter::~FakeRouter() { ReleaseHeld(); }

// Runs after the call is recorded, so failed calls count too. It may give up the lock while
// holding or sleeping, so callers take their id from the shared state beforehand.
void FakeRouter::Answer(std::unique_lock<std::mutex>& lock, Operation op) {
  Behaviour& b = behaviour_[Index(op)];
  changed_.notify_all();
  if (b.never && !released_) {
    // Counted before the second notify so that WaitUntilHolding sees it. A held call skips the
    // delay but can still fail afterwards.
    ++b.holding;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    --b.holding;
  } else if (b.delay.count() > 0) {
    const auto delay = b.delay;
    lock.unlock();
    std::this_thread::sleep_for(delay);
    lock.lock();
  }
  if (b.fail_next > 0) {
    --b.fail_next;
    throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
  }
}

void FakeRouter::AnswerQueueEmpty(bool empty) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_empty_ = empty;
}

Nim::SubscriberID FakeRouter::Attach(Nim::DSMCallback_ptr callback,
                                     const Nim::SubscriptionSeq& subscriptions,
                                     CORBA::Boolean& queue_empty, const char* dsm_name) {
  std::unique_lock<std::mutex> lock(mutex_);
  attaches_.push_back(AttachCall{Nim::DSMCallback::_duplicate(callback), subscriptions,
                                 dsm_name != nullptr ? dsm_name : ""});
  // Failed attaches use up an id too: after FailNext(kAttach, 1) on a new router, the first raises
  // and the second answers 2.
  const auto id = static_cast<Nim::SubscriberID>(attaches_.size());
  Answer(lock, Operation::kAttach);
  // Read after Answer, so a value set while the call was held is the one returned.
  queue_empty = queue_empty_;
  return id;
}

void FakeRouter::Detach(Nim::SubscriberID subscriber, CORBA::Boolean queue_at_router) {
  std::unique_lock<std::mutex> lock(mutex_);
  detaches_.push_back(DetachCall{subscriber, queue_at_router != 0});
  Answer(lock, Operation::kDetach);
}

Nim::TransID FakeRouter::Notify(Nim::SubscriberID subscriber, const Nim::ChangeDescriptor& cd) {
  std::unique_lock<std::mutex> lock(mutex_);
  notifies_.push_back(NotifyCall{subscriber, cd});
  const Nim::TransID id = next_transaction_++;
  Answer(lock, Operation::kNotify);
  return id;
}

void FakeRouter::AnswerLate(Operation op, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_[Index(op)].delay = delay;
}

void FakeRouter::AnswerNever(Operation op) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_[Index(op)].never = true;
  released_ = false;
}

void FakeRouter::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    // released_ is shared by the operations. Clearing each never keeps a later AnswerNever, which
    // resets released_, from holding operations it did not name.
    for (auto& b : behaviour_) b.never = false;
  }
  changed_.notify_all();
}

void FakeRouter::FailNext(Operation op, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_[Index(op)].fail_next = count;
}

std::vector<FakeRouter::AttachCall> FakeRouter::Attaches() {
  std::lock_guard<std::mutex> lock(mutex_);
  return attaches_;
}

std::vector<FakeRouter::DetachCall> FakeRouter::Detaches() {
  std::lock_guard<std::mutex> lock(mutex_);
  return detaches_;
}

std::vector<FakeRouter::NotifyCall> FakeRouter::Notifies() {
  std::lock_guard<std::mutex> lock(mutex_);
  return notifies_;
}

// Callers must hold mutex_.
size_t FakeRouter::CountLocked(Operation op) const {
  switch (op) {
    case Operation::kAttach: return attaches_.size();
    case Operation::kDetach: return detaches_.size();
    case Operation::kNotify: return notifies_.size();
  }
  return 0;
}

bool FakeRouter::WaitForCalls(Operation op, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return CountLocked(op) >= count; });
}

bool FakeRouter::WaitUntilHolding(Operation op, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return behaviour_[Index(op)].holding > 0; });
}

}  // namespace nim::test

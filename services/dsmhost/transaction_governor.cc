#include "dsmhost/transaction_governor.h"

#include <algorithm>
#include <string>

#include "dsmhost/dsm_log.h"

namespace nim::dsmhost {

TransactionGovernor::TransactionGovernor(int limit, std::chrono::milliseconds wait)
    : limit_(static_cast<size_t>(std::max(limit, 1))), wait_(wait) {}

TransactionGovernor::Admission TransactionGovernor::Check(long number,
                                                          const std::atomic<bool>* cancel) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto cancelled = [&] { return shut_down_ || (cancel != nullptr && cancel->load()); };
  // Only what was outstanding when the wait began can be blamed for it.
  const std::vector<long> waited_for = outstanding_;
  const bool room = room_.wait_for(lock, wait_, [&] {
    return cancelled() || outstanding_.size() < limit_;
  });
  if (cancelled()) return Admission::kCancelled;
  Admission admission = Admission::kAdmitted;
  if (!room) {
    LogMessage(2, "*** Transaction governer timed out waiting for End-of-transaction notification (%ld)",
               number);
    outstanding_.erase(std::remove_if(outstanding_.begin(), outstanding_.end(),
                                      [&](long n) {
                                        return std::find(waited_for.begin(), waited_for.end(), n) !=
                                               waited_for.end();
                                      }),
                       outstanding_.end());
    // Places taken by others meanwhile still count: the oldest of them
    // give way too, so the limit holds.
    while (outstanding_.size() >= limit_) outstanding_.erase(outstanding_.begin());
    admission = Admission::kTimedOut;
  }
  outstanding_.push_back(number);
  return admission;
}

void TransactionGovernor::RemoveIf(bool (*drop)(long outstanding, long number), long number) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outstanding_.erase(std::remove_if(outstanding_.begin(), outstanding_.end(),
                                      [&](long n) { return drop(n, number); }),
                       outstanding_.end());
  }
  room_.notify_all();
}

void TransactionGovernor::Release(long number) {
  RemoveIf([](long n, long closed) { return n <= closed; }, number);
}

void TransactionGovernor::Forget(long number) {
  RemoveIf([](long n, long forgotten) { return n == forgotten; }, number);
}

void TransactionGovernor::Reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outstanding_.clear();
  }
  room_.notify_all();
}

void TransactionGovernor::Interrupt() {
  // Taking the lock orders the flag the waiter reads before its wake-up.
  { std::lock_guard<std::mutex> lock(mutex_); }
  room_.notify_all();
}

void TransactionGovernor::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_down_ = true;
  }
  room_.notify_all();
}

int TransactionGovernor::Outstanding() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(outstanding_.size());
}

}  // namespace nim::dsmhost

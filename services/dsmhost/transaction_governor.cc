/*
 * Limits how many numbers are outstanding, using two lists under one mutex. Check blocks until
 * their joint size is below the limit and adds its number to reserved_; Sent moves it to
 * in_flight_; Release, Forget and Reset take numbers out and wake the waiters through room_. Check
 * must come before Sent for the limit to hold, as Sent itself never waits.
 */
#include "dsmhost/transaction_governor.h"

#include <algorithm>
#include <string>

#include "dsmhost/dsm_log.h"

namespace nim::dsmhost {
namespace {

// Removes the first match only and keeps the order of the rest, on which Release depends.
bool Erase(std::vector<long>& numbers, long number) {
  auto it = std::find(numbers.begin(), numbers.end(), number);
  if (it == numbers.end()) return false;
  numbers.erase(it);
  return true;
}

}  // namespace

// A limit of 0 would leave Check without room for good, so it is raised to 1. A probe interval of
// 0 would make the waiting loop spin, so it is at least 1 ms.
TransactionGovernor::TransactionGovernor(int limit, std::chrono::milliseconds wait,
                                         std::chrono::milliseconds probe_interval)
    : limit_(static_cast<size_t>(std::max(limit, 1))),
      wait_(wait),
      probe_interval_(std::max(probe_interval, std::chrono::milliseconds(1))) {}

TransactionGovernor::Admission TransactionGovernor::Check(long number, const std::atomic<bool>* cancel,
                                                          const Probe& probe) {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto cancelled = [&] { return shut_down_ || (cancel != nullptr && cancel->load()); };
  // Also true on cancellation, so that one predicate ends the wait; the test after the loop tells
  // the two apart.
  const auto room = [&] { return cancelled() || TakenLocked() < limit_; };
  Admission admission = Admission::kAdmitted;
  // Only what was in flight when a wait began can be blamed for it.
  std::vector<long> waited_for = in_flight_;
  auto deadline = Clock::now() + wait_;
  for (;;) {
    if (room()) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      LogMessage(log::kWarning, "*** Transaction governer timed out waiting for End-of-transaction notification (%ld)",
                 number);
      // With limit 2, 1 in flight and 2 reserved when the wait begins, a Sent(2) during the wait
      // leaves 2 in place: only 1 is dropped.
      in_flight_.erase(std::remove_if(in_flight_.begin(), in_flight_.end(),
                                      [&](long n) {
                                        return std::find(waited_for.begin(), waited_for.end(), n) !=
                                               waited_for.end();
                                      }),
                       in_flight_.end());
      // This result sticks, even if a later round finds room through a Release.
      admission = Admission::kTimedOut;
      room_.notify_all();
      if (room()) break;
      // Every place is held by an item still in this host: waiting on is
      // the only way to keep the limit.
      waited_for = in_flight_;
      deadline = Clock::now() + wait_;
      continue;
    }
    auto until = deadline;
    if (probe) until = std::min(until, now + probe_interval_);
    if (room_.wait_until(lock, until, room)) break;
    // The lock is dropped for the probe, so the lists may change meanwhile; the loop therefore
    // tests for room again.
    if (probe && Clock::now() < deadline) {
      lock.unlock();
      const bool keep_waiting = probe();
      lock.lock();
      if (!keep_waiting) return Admission::kCancelled;
    }
  }
  if (cancelled()) return Admission::kCancelled;
  reserved_.push_back(number);
  return admission;
}

void TransactionGovernor::Sent(long number) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An item whose place was given up meanwhile is still outstanding at the
  // router once sent, so it counts all the same.
  Erase(reserved_, number);
  in_flight_.push_back(number);
}

void TransactionGovernor::Release(long number) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(in_flight_.begin(), in_flight_.end(), number);
    if (it == in_flight_.end()) return;
    // Goes by position, not by value: after Sent(9) and Sent(8), Release(9) leaves 8 in flight.
    in_flight_.erase(in_flight_.begin(), it + 1);
  }
  room_.notify_all();
}

void TransactionGovernor::Forget(long number) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!Erase(reserved_, number)) Erase(in_flight_, number);
  }
  room_.notify_all();
}

std::vector<long> TransactionGovernor::Reset() {
  std::vector<long> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(in_flight_);
  }
  room_.notify_all();
  return dropped;
}

void TransactionGovernor::Interrupt() {
  // Taking the lock orders the flag the waiter reads before its wake-up.
  { std::lock_guard<std::mutex> lock(mutex_); }
  room_.notify_all();
}

// The flag is never cleared again, and places already taken stay counted.
void TransactionGovernor::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shut_down_ = true;
  }
  room_.notify_all();
}

int TransactionGovernor::Outstanding() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(TakenLocked());
}

int TransactionGovernor::InFlight() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(in_flight_.size());
}

}  // namespace nim::dsmhost

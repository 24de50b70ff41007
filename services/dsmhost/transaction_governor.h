#pragma once
// Keeps the number of changes the router has not yet closed (with endTrans)
// at a limit: a change waits for room before it is sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace nim::dsmhost {

// mutex_ guards outstanding_ and shut_down_. Waiting and taking the place
// happen under the one lock, so the limit holds however many threads wait.
class TransactionGovernor {
 public:
  enum class Admission {
    kAdmitted,  // there was room in time
    kTimedOut,  // the wait ran out; the transactions waited for were dropped
    kCancelled, // the cancel flag was set, or the governor shut down: not added
  };

  TransactionGovernor(int limit, std::chrono::milliseconds wait);

  // Waits for room and takes a place for the number. When the wait runs
  // out, the transactions that were outstanding through the whole wait are
  // taken for lost (their endTrans will not come): they are forgotten, the
  // time-out line is logged and the number takes its place. A set `cancel`
  // (checked whenever Interrupt is called) ends the wait without a place.
  Admission Check(long number, const std::atomic<bool>* cancel = nullptr);
  // endTrans of the number: closes it and every older one.
  void Release(long number);
  // Gives up the place of this number alone (its item was not sent).
  void Forget(long number);
  // Closes every outstanding transaction.
  void Reset();
  // Lets every waiter look at its cancel flag again.
  void Interrupt();
  // Every wait, now and later, ends at once without a place.
  void Shutdown();

  int Outstanding();

 private:
  void RemoveIf(bool (*drop)(long outstanding, long number), long number);

  const size_t limit_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::vector<long> outstanding_;
  bool shut_down_ = false;
};

}  // namespace nim::dsmhost

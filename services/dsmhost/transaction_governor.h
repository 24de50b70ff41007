#pragma once
// Keeps the number of changes the router has not yet closed (with endTrans)
// at a limit: a change waits for room before it is sent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace nim::dsmhost {

// A place is taken by Check for an item that is about to go out, and is in
// flight from Sent until its endTrans. Places of items not yet sent (held
// in a paused pump, say) count against the limit like those in flight, but
// only places in flight can be given up for lost: the item of a reserved
// place is still in this host and will be sent.
//
// mutex_ guards reserved_, in_flight_ and shut_down_. Waiting and taking a
// place happen under the one lock, so the limit holds however many threads
// wait.
class TransactionGovernor {
 public:
  enum class Admission {
    kAdmitted,   // there was room in time
    kTimedOut,   // a wait ran out; transactions in flight through it were given up
    kCancelled,  // the cancel flag was set, the governor shut down, or the probe gave up
  };

  // Asked while a wait goes on, with no lock held; false ends the wait
  // without a place (the router the transactions went to is gone).
  using Probe = std::function<bool()>;

  TransactionGovernor(int limit, std::chrono::milliseconds wait,
                      std::chrono::milliseconds probe_interval = std::chrono::milliseconds(5000));

  // Waits for room and reserves a place for the number. Each time the wait
  // runs out, the time-out line is logged and the transactions in flight
  // through the whole wait are taken for lost (their endTrans will not
  // come); when only reserved places fill the limit, the wait goes on. A
  // set `cancel` (checked whenever Interrupt is called) ends the wait
  // without a place; so does a `probe` that answers false.
  Admission Check(long number, const std::atomic<bool>* cancel = nullptr, const Probe& probe = {});
  // The item of the number is going out now: its place is in flight.
  void Sent(long number);
  // endTrans of the number: closes it and every transaction sent before
  // it (the router closes transactions in the order it received them). A
  // number not in flight closes nothing.
  void Release(long number);
  // Gives up the place of this number alone (its item was not sent).
  void Forget(long number);
  // Gives up every place in flight and answers their numbers, oldest first;
  // reserved places stay with their items.
  std::vector<long> Reset();
  // Lets every waiter look at its cancel flag again.
  void Interrupt();
  // Every wait, now and later, ends at once without a place.
  void Shutdown();

  // Places taken, reserved and in flight.
  int Outstanding();
  int InFlight();

 private:
  size_t TakenLocked() const { return reserved_.size() + in_flight_.size(); }

  const size_t limit_;
  const std::chrono::milliseconds wait_;
  const std::chrono::milliseconds probe_interval_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::vector<long> reserved_;
  std::vector<long> in_flight_;  // in the order sent
  bool shut_down_ = false;
};

}  // namespace nim::dsmhost
